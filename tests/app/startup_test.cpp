// Start-up: the bridge switch, the order of services and state objects, a
// failing setup hook, the built-in settings, the packed page, and the IPC
// driver that tests use to run the whole back end by command name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "app/app.hpp"
#include "app/assets.hpp"
#include "calendar/caldav.hpp"
#include "commands/calendar_state.hpp"
#include "commands/chat.hpp"
#include "commands/identity.hpp"
#include "commands/jobs.hpp"
#include "commands/mail/state.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "providers/providers.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace shell = vrem::platform::shell;

namespace {

// Runs `cmd` through the shell and returns what it wrote to standard output; standard error is not
// collected unless `cmd` redirects it. If the shell cannot be started, `*status` is left as the
// caller set it, which is why callers begin with -1.
std::string run_capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and yields a wait status, not an exit code: on Linux an exit with
  // 3 arrives as 768 and is unpacked to 3. An end by signal has no exit code and becomes -1.
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Startup, BridgeSwitchIsMatchedExactlyOnTheFirstArgumentOnly) {
  struct Case {
    std::vector<const char*> argv;
    bool bridge;
  };
  // Each refused case breaks one rule: a value attached with "=", other letter case, one letter
  // short, the switch in second place, an empty argument. Arguments after a matching switch do not
  // undo the match.
  std::vector<Case> cases = {
      {{"vrem-client"}, false},
      {{"vrem-client", "--agy-mcp-bridge"}, true},
      {{"vrem-client", "--agy-mcp-bridge", "extra", "--more"}, true},
      {{"vrem-client", "--agy-mcp-bridge=1"}, false},
      {{"vrem-client", "--AGY-MCP-BRIDGE"}, false},
      {{"vrem-client", "--agy-mcp-bridg"}, false},
      {{"vrem-client", "x", "--agy-mcp-bridge"}, false},
      {{"vrem-client", ""}, false},
  };
  // Without a chat's session the bridge ends at once with status 2.
  ::unsetenv("VREM_AGY_MCP_URL");
  ::unsetenv("VREM_AGY_MCP_TOKEN");
  for (const auto& c : cases) {
    EXPECT_EQ(vrem::app::is_bridge_switch(c.argv), c.bridge) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    // An empty optional means the arguments do not ask for the bridge; a value is the bridge's
    // exit status. The two variables are cleared above so that the status is 2 whatever
    // environment the tests run in.
    EXPECT_EQ(vrem::app::agy_bridge_from_args(c.argv), c.bridge ? std::optional<std::int32_t>(2) : std::nullopt);
  }
}

TEST(Startup, ServicesAndStateObjectsInOrder) {
  shell::App app(std::make_unique<shell::Headless>());
  // The Graph root is changed before assemble runs, so the check further down can tell that the
  // mail state was built from these settings and not from the built-in ones.
  auto settings = vrem::app::config::built_in();
  settings.graph_url = "http://127.0.0.1:9/v1.0";
  vrem::app::assemble(app, settings);
  using S = shell::Service;
  EXPECT_EQ(app.services(), (std::vector<S>{S::opener, S::store, S::notification, S::dialog, S::process, S::updater}));
  // std::type_index makes the registration order comparable as plain values. A state object that
  // is added, dropped or moved in assemble has to be changed here too.
  std::vector<std::type_index> want = {
      typeid(vrem::api::rest_client::RestClient), typeid(vrem::commands::jobs::JobStreamRegistry),
      typeid(vrem::commands::chat::ClaudeSessionRegistry), typeid(vrem::commands::identity::DualState),
      typeid(vrem::commands::mail::MailState), typeid(vrem::commands::calendar::CalState),
      typeid(vrem::providers::Endpoints)};
  EXPECT_EQ(app.state_order(), want);
  // base_url is asynchronous, so block_on waits for its result here.
  EXPECT_EQ(vrem::platform::block_on(app.state<vrem::api::rest_client::RestClient>().base_url()), settings.api_base_url);
  EXPECT_EQ(app.updater().endpoint, settings.update_endpoint);
  // Only the length of the key is checked, so a key cut short on its way from the settings would
  // show.
  EXPECT_EQ(app.updater().public_key.size(), 152u);
  // Graph sends go to the configured root.
  EXPECT_EQ(app.state<vrem::commands::mail::MailState>().sending.graph.root, "http://127.0.0.1:9/v1.0");
  // Each type is registered once.
  EXPECT_FALSE(app.manage(std::make_shared<vrem::commands::identity::DualState>()));
  // A second identity never survives a restart: the state starts empty.
  auto st = vrem::commands::identity::identity_status(app.state<vrem::commands::identity::DualState>());
  EXPECT_FALSE(st.has_secondary || st.secondary_active || st.impersonated);
}

// The built-in CalDAV service is a scheme and host: the client's
// "/calendar/dav/" paths go straight under it, and the hrefs the service
// writes (absolute paths under "/calendar/dav/") name their calendars.
TEST(Startup, BuiltInCalDavAddressesAreTheServicesLayout) {
  shell::App app(std::make_unique<shell::Headless>());
  vrem::app::assemble(app, vrem::app::config::built_in());
  const std::string base = app.state<vrem::commands::calendar::CalState>().caldav_url;
  EXPECT_EQ(base, "https://www.google.com");
  using vrem::calendar::caldav::CalDav;
  CalDav dav{base, "ana@gmail.com", "app password"};
  EXPECT_EQ(dav.base_url() + CalDav::home_path(dav.user()), "https://www.google.com/calendar/dav/ana%40gmail.com/");
  EXPECT_EQ(dav.base_url() + CalDav::events_path("abc123@group.calendar.google.com"),
            "https://www.google.com/calendar/dav/abc123%40group.calendar.google.com/events/");
  // calendar_id_of goes the other way from events_path: it takes the path segment before
  // "/events/" and decodes it, so the identifier put in above comes back unchanged. A path that
  // ends in "/user/" names no calendar and gives nullopt.
  EXPECT_EQ(vrem::calendar::caldav::calendar_id_of("/calendar/dav/abc123%40group.calendar.google.com/events/"),
            "abc123@group.calendar.google.com");
  EXPECT_EQ(vrem::calendar::caldav::calendar_id_of("/calendar/dav/ana%40gmail.com/events/"), "ana@gmail.com");
  EXPECT_EQ(vrem::calendar::caldav::calendar_id_of("/calendar/dav/ana%40gmail.com/user/"), std::nullopt);
}

TEST(Startup, FailingSetupHookStopsStartUpWithStatus101) {
  shell::App app(std::make_unique<shell::Headless>());
  vrem::app::assemble(app, vrem::app::config::built_in());
  bool command_ran = false;
  // The router only notes that it was reached, so the last check can show that no command was
  // handled once the setup hook had failed.
  app.set_router([&](shell::Call&) { return command_ran = true; });
  app.set_setup([](shell::App&) -> vrem::Status { return vrem::fail("Permission denied (os error 13)"); });
  // The capture surrounds run_app alone, because the whole text is compared below, including its
  // line end: any further output on standard error during start-up would fail the test.
  testing::internal::CaptureStderr();
  int status = vrem::app::run_app(app);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: Permission denied (os error 13)\n");
  EXPECT_FALSE(command_ran);
}

TEST(Startup, SettingsFollowTheEnvironment) {
  setenv("VREM_API_URL", "http://127.0.0.1:9", 1);
  setenv("VREM_MICROSOFT_CLIENT_ID", "", 1);
  setenv("VREM_GOOGLE_APIS_URL", "http://127.0.0.1:10", 1);
  // The settings are read once into `s`, and the variables are removed straight afterwards, so
  // later tests in this process do not inherit them. The checks below look at the values already
  // read.
  auto s = vrem::app::config::from_environment();
  unsetenv("VREM_API_URL");
  unsetenv("VREM_MICROSOFT_CLIENT_ID");
  unsetenv("VREM_GOOGLE_APIS_URL");
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(s.microsoft_client_id, "");
  EXPECT_EQ(s.google_calendar_api(), "http://127.0.0.1:10/calendar/v3");
  auto b = vrem::app::config::built_in();
  EXPECT_TRUE(b.api_base_url.starts_with("https://"));
  EXPECT_TRUE(b.update_endpoint.ends_with("/downloads/update.json"));
  // No variable was set for the update address, so it has to equal the built-in one: overriding
  // some settings leaves the others alone.
  EXPECT_EQ(s.update_endpoint, b.update_endpoint);
}

TEST(Startup, ProviderEndpointsFollowTheSettings) {
  auto b = vrem::app::provider_endpoints(vrem::app::config::built_in());
  EXPECT_TRUE(b.openai_url.starts_with("https://"));
  EXPECT_TRUE(b.anthropic_url.starts_with("https://"));
  EXPECT_EQ(b.ollama_url, "http://localhost:11434");
  EXPECT_EQ(b.lm_studio_url, "http://localhost:1234/v1");
  // Each provider gets a port of its own, 1 to 4, so two addresses swapped between settings and
  // endpoints would not pass.
  setenv("VREM_OPENAI_URL", "http://127.0.0.1:1", 1);
  setenv("VREM_ANTHROPIC_URL", "http://127.0.0.1:2", 1);
  setenv("VREM_OLLAMA_URL", "http://127.0.0.1:3", 1);
  setenv("VREM_LMSTUDIO_URL", "http://127.0.0.1:4/v1", 1);
  auto e = vrem::app::provider_endpoints(vrem::app::config::from_environment());
  for (auto v : {"VREM_OPENAI_URL", "VREM_ANTHROPIC_URL", "VREM_OLLAMA_URL", "VREM_LMSTUDIO_URL"}) unsetenv(v);
  EXPECT_EQ(e.openai_url, "http://127.0.0.1:1");
  EXPECT_EQ(e.anthropic_url, "http://127.0.0.1:2");
  EXPECT_EQ(e.ollama_url, "http://127.0.0.1:3");
  EXPECT_EQ(e.lm_studio_url, "http://127.0.0.1:4/v1");
}

TEST(Startup, PackedPageMatchesFrontendAndPolicy) {
  int status = -1;
  // The path is joined to the command as adjacent string literals, so VREM_SOURCE_DIR has to be
  // defined as a quoted string.
  std::string fresh = run_capture("/usr/bin/python3 " VREM_SOURCE_DIR "/frontend/pack.py --print", &status);
  // Stops here when the script fails; comparing its partial output would wrongly report the packed
  // file as stale.
  ASSERT_EQ(status, 0);
  // Compared inside EXPECT_TRUE so that a difference prints the short hint and not the full text
  // of both files.
  EXPECT_TRUE(fresh == read_file(VREM_SOURCE_DIR "/src/app/assets_packed.cpp"))
      << "src/app/assets_packed.cpp is stale: run frontend/pack.py";
  bool has_index = false;
  for (const auto& a : vrem::app::packed_assets()) has_index |= a.path == "index.html" && a.mime == "text/html";
  EXPECT_TRUE(has_index);
  auto icon = vrem::app::window_icon_png();
  ASSERT_GT(icon.size(), 24u);
  // PNG signature, then IHDR: 512 x 512, 8-bit RGBA.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.data()) + 1, 3), "PNG");
  // PNG stores its numbers with the high byte first: the bytes 0, 0, 2, 0 give 2 << 8, which is
  // 512.
  auto be32 = [&](size_t at) { return icon[at] << 24 | icon[at + 1] << 16 | icon[at + 2] << 8 | icon[at + 3]; };
  // The width begins at offset 16: 8 bytes of signature, 4 of chunk length and 4 of chunk type
  // come before it. The height follows at 20, the bit depth at 24 and the colour type at 25, where
  // 6 is RGBA.
  EXPECT_EQ(be32(16), 512);
  EXPECT_EQ(be32(20), 512);
  EXPECT_EQ(icon[24], 8);
  EXPECT_EQ(icon[25], 6);
  // Pins the length of the policy, so an edit that adds or removes characters has to be made here
  // as well.
  EXPECT_EQ(shell::content_security_policy().size(), 271u);
}

TEST(IpcDriver, RepliesEventsIdsAndDetachedCalls) {
  vrem::test::TempDir data("ipc-data");
  // One JSON object on each line, run from top to bottom. The cases cover a numeric, a text and an
  // array id, calls without an id, a name in the wrong letter case, a pause, a call that is not
  // waited for, and a payload given as base64 bytes.
  std::string input =
      R"({"cmd":"ping","id":1})"
      "\n"
      R"({"cmd":"spike_emit"})"
      "\n"
      R"({"cmd":"Ping","id":"x"})"
      "\n"
      R"({"sleep_ms":1})"
      "\n"
      R"({"cmd":"identity_status","args":{"unused":true},"id":[2],"wait":false})"
      "\n"
      R"({"cmd":"toggle_devtools","bytes":"AQI="})"
      "\n";
  std::string path = testing::TempDir() + "/vrem-ipc-input.jsonl";
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before the tool reads it.
  std::ofstream(path) << input;
  int status = -1;
  std::string out = run_capture(std::string("XDG_DATA_HOME=") + data.path().string() + " " VREM_IPC_BIN " < " + path, &status);
  EXPECT_EQ(status, 0);
  // Six input lines give six output lines: the pause prints nothing, while spike_emit prints its
  // event and then its reply. An id comes back as it was given, and a call without one gets a
  // reply without "id".
  EXPECT_EQ(out,
            "{\"ok\":\"Ponte OK — o processo nativo responde\",\"id\":1}\n"
            "{\"event\":\"spike_event\",\"payload\":\"Bridge OK — evento recebido via listen()\"}\n"
            "{\"ok\":null}\n"
            "{\"err\":\"Command Ping not found\",\"id\":\"x\"}\n"
            "{\"ok\":{\"has_secondary\":false,\"secondary_active\":false,\"impersonated\":false},\"id\":[2]}\n"
            "{\"ok\":null}\n");
}

TEST(IpcDriver, DialogStepsQueueTheNextAnswersOfTheirKind) {
  vrem::test::TempDir data("ipc-data");
  std::string dir = testing::TempDir() + "/vrem-ipc-dialogs";
  std::filesystem::create_directories(dir + "/pasta");
  std::ofstream(dir + "/a.txt") << "abc";
  nlohmann::json folder = std::vector<std::string>{dir + "/pasta"};
  nlohmann::json file = std::vector<std::string>{dir + "/a.txt"};
  // A brace pair with a text key builds a JSON object, and dump escapes the path. The first three
  // lines queue a folder, a cancelled dialog and a file as answers to open dialogs. The save
  // answer is of another kind, so the four calls below must not receive it.
  std::string input = nlohmann::json{{"open_dialog", folder}}.dump() + "\n" +
                      R"({"open_dialog":null})" "\n" +
                      nlohmann::json{{"open_dialog", file}}.dump() + "\n" +
                      R"({"save_dialog":"/never/used"})" "\n" +
                      R"({"cmd":"mail_pick_attachments","id":1})" "\n"
                      R"({"cmd":"mail_pick_attachments","id":2})" "\n"
                      R"({"cmd":"mail_pick_attachments","id":3})" "\n"
                      R"({"cmd":"mail_pick_attachments","id":4})" "\n";
  std::string path = testing::TempDir() + "/vrem-ipc-dialogs.jsonl";
  std::ofstream(path) << input;
  int status = -1;
  std::string out = run_capture(std::string("XDG_DATA_HOME=") + data.path().string() + " " VREM_IPC_BIN " < " + path, &status);
  EXPECT_EQ(status, 0);
  std::istringstream lines(out);
  std::vector<nlohmann::json> replies;
  // parse throws on a line that is not JSON, so stray text on standard output fails the test too.
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  // The replies are indexed below, so the count has to be certain first.
  ASSERT_EQ(replies.size(), 4u) << out;
  EXPECT_EQ(replies[0]["err"], dir + "/pasta não é um arquivo.");
  EXPECT_EQ(replies[1]["ok"], nlohmann::json::array());
  ASSERT_EQ(replies[2]["ok"].size(), 1u) << out;
  EXPECT_EQ(replies[2]["ok"][0]["filename"], "a.txt");
  // The file holds "abc", hence 3 bytes.
  EXPECT_EQ(replies[2]["ok"][0]["size"], 3);
  EXPECT_EQ(replies[3]["ok"], nlohmann::json::array());  // nothing queued: cancelled

  // A list with a number in it is not accepted as a save answer, and the tool must end with a
  // failure. `status` still holds 0 from the run above, so a command that could not be started
  // would fail this check as well.
  std::ofstream(path) << R"({"save_dialog":[1]})" "\n";
  run_capture(std::string("XDG_DATA_HOME=") + data.path().string() + " " VREM_IPC_BIN " < " + path + " 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}

namespace {

// vrem-ipc started on `data_home` with its standard input left open, so
// that it runs until it is killed; the first reply shows it has started.
struct RunningTool {
  // Stays -1 while there is no child, which makes kill and the destructor do nothing to processes.
  pid_t pid = -1;
  // The write end of the tool's standard input. As long as it is open the tool sees no end of
  // input and keeps running.
  int input = -1;
  FILE* output = nullptr;

  // Starts the tool with both standard streams on pipes. If a pipe cannot be made it returns early
  // with `pid` at -1, which the test checks before using the object.
  explicit RunningTool(const std::string& data_home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid = ::fork();
    // The child closes all four pipe ends once they are copied to 0 and 1; if it kept its own
    // write end of the input, it would never see that input end. 127 is the shell's usual status
    // for a program that could not be run.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      ::execl(VREM_IPC_BIN, VREM_IPC_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed the child's ends above. Without that, a read from `output` would not
    // see the end of the stream when the tool dies, because this process would still hold a write
    // end.
    input = in[1];
    output = ::fdopen(out[0], "r");
  }
  // The reply to a ping, once the tool is up.
  std::string ping() {
    const std::string line = "{\"cmd\":\"ping\",\"id\":1}\n";
    // A short or failed write gives an empty string, which no caller can take for a reply. The
    // read below waits for a full line or the end of the stream.
    if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    char buf[512];
    return output && std::fgets(buf, sizeof buf, output) ? buf : "";
  }
  // Waiting for the process after the signal means it is really gone when this returns, so a new
  // start does not race with it. Inside the struct the system call needs its "::", since this
  // method has the same name.
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Makes a second call harmless: the destructor calls kill again after the test has done so.
      pid = -1;
    }
  }
  ~RunningTool() {
    kill();
    if (input >= 0) ::close(input);
    if (output) std::fclose(output);
  }
};

}  // namespace

// One process of the product per data folder: a second one is refused
// before it reads or writes there, one on a folder of its own runs, and a
// holder killed outright leaves the folder free.
TEST(IpcDriver, OneProcessPerDataFolder) {
  vrem::test::TempDir data("ipc-data");
  vrem::test::TempDir other("ipc-other");
  const std::string ping = R"({"cmd":"ping","id":1})" "\n";
  const std::string pong = "{\"ok\":\"Ponte OK — o processo nativo responde\",\"id\":1}\n";
  RunningTool holder(data.path().string());
  ASSERT_GT(holder.pid, 0);
  // The reply has to arrive before the second process starts; otherwise that one could reach the
  // folder first and the roles would be reversed.
  ASSERT_EQ(holder.ping(), pong);

  auto second = vrem::test::run_command({VREM_IPC_BIN}, ping, {{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(second.exit_code, 1);
  // No output at all: the ping waiting on its input was not answered.
  EXPECT_EQ(second.output, "");
  EXPECT_NE(second.errors.find("another Vrem Client process is using the data folder " +
                               (data.path() / "com.vrem.client").string()),
            std::string::npos)
      << second.errors;

  // The same command on another folder succeeds, which shows that the refusal above depends on the
  // folder and not on a second process as such.
  auto elsewhere = vrem::test::run_command({VREM_IPC_BIN}, ping, {{"XDG_DATA_HOME", other.path().string()}});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.errors;
  EXPECT_EQ(elsewhere.output, pong);

  // SIGKILL leaves the holder no chance to tidy up, so the success below shows that freeing the
  // folder does not depend on its doing so.
  holder.kill();
  auto after = vrem::test::run_command({VREM_IPC_BIN}, ping, {{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(after.exit_code, 0) << after.errors;
  EXPECT_EQ(after.output, pong);
}
