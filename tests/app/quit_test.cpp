// The end of the client, however it comes: the quit signals quit as closing
// the window does (exit 0, the temporary folder gone), and neither those nor
// a kill leave an agent or what it started running; a folder that a killed
// process left behind goes at the next start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/agents_fixture.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Whether the process has ended (a zombie that no one reaped has too).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

template <class Check>
bool within(std::chrono::seconds limit, Check check) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// This run's temporary folders under `tmp` ("vrem-<pid>-…").
std::vector<fs::path> roots_of(const fs::path& tmp, pid_t pid) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().starts_with("vrem-" + std::to_string(pid) + "-")) out.push_back(e.path());
  return out;
}

// vrem-ipc on its own data and temporary folders, its input left open.
struct Client {
  pid_t pid = -1;
  int input = -1;

  Client(const fs::path& data, const fs::path& tmp) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]), ::close(in[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::execl(VREM_IPC_BIN, VREM_IPC_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    input = in[1];
  }
  void send(const json& step) const {
    std::string line = step.dump() + "\n";
    (void)!::write(input, line.data(), line.size());
  }
  // The exit status once it has ended within `limit`.
  std::optional<int> ended(std::chrono::seconds limit) {
    int st = 0;
    bool done = within(limit, [&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
    if (!done) return std::nullopt;
    pid = -1;
    return st;
  }
  ~Client() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (input >= 0) ::close(input);
  }
};

// The agent's run as its log says, once it has started its own child.
std::optional<json> started_run(const vrem::providers::testing::FakeAgents& fakes) {
  std::optional<json> run;
  within(20s, [&] {
    std::ifstream log(fakes.dir().path() / "log.jsonl");
    std::string line;
    while (std::getline(log, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("child_pid")) run = j;
    }
    return run.has_value();
  });
  return run;
}

TEST(Quit, NoAgentOutlivesTheClientAndItsFilesGo) {
  struct Case {
    int signal;
    bool clean;  // a quit: exit 0 and the temporary folder removed at once
  } cases[] = {{SIGTERM, true}, {SIGHUP, true}, {SIGINT, true}, {SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    vrem::providers::testing::FakeAgents fakes;
    fakes.scenario({{"codex", {{"spawn_child", true}, {"sleep", 300}}}});
    vrem::test::TempDir dir("quit");
    auto data = dir.make_dir("data");
    auto tmp = dir.make_dir("tmp");
    Client client(data, tmp);
    ASSERT_GT(client.pid, 0);
    const pid_t client_pid = client.pid;
    // Listing Codex's models runs it in the client's temporary folder.
    client.send({{"cmd", "list_provider_models"},
                 {"args", {{"providerConfig", {{"type", "codex"}, {"cliPaths", {{"codex", fakes.path("codex")}}}}}}},
                 {"wait", false}});
    auto run = started_run(fakes);
    ASSERT_TRUE(run) << "the agent did not start";
    const pid_t agent = (*run)["pid"].get<pid_t>(), grandchild = (*run)["child_pid"].get<pid_t>();
    ASSERT_FALSE(roots_of(tmp, client_pid).empty());

    ::kill(client_pid, c.signal);
    auto status = client.ended(10s);
    ASSERT_TRUE(status) << "the client did not end";
    if (c.clean) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_TRUE(roots_of(tmp, client_pid).empty());
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status));
    }
    EXPECT_TRUE(within(10s, [&] { return gone(agent) && gone(grandchild); }))
        << "agent " << agent << " or its child " << grandchild << " still runs";

    // The next start removes what a killed process left; the folders of
    // processes that still run stay.
    auto alive = tmp / "vrem-1-abcdef";
    fs::create_directory(alive);
    fs::permissions(alive, fs::perms::owner_all);
    auto next = vrem::test::run_command({VREM_IPC_BIN}, R"({"cmd":"ping"})" "\n",
                                        {{"XDG_DATA_HOME", data.string()}, {"TMPDIR", tmp.string()}});
    EXPECT_EQ(next.exit_code, 0) << next.errors;
    EXPECT_TRUE(roots_of(tmp, client_pid).empty());
    EXPECT_TRUE(fs::exists(alive)) << "pid 1 still runs";
  }
}

// What earlier releases left: their temporary roots had no process id in the
// name ("vrem-XXXXXX") and held Claude Code's MCP configuration with the
// session's bearer token. The next start removes this user's private ones
// and keeps another user's, a link, a folder that is not private, and one
// that a live process still uses.
TEST(Quit, TheNextStartRemovesEarlierReleasesRootsButNoneInUseOrNotItsOwn) {
  vrem::test::TempDir dir("old-roots");
  auto data = dir.make_dir("data");
  auto tmp = dir.make_dir("tmp");
  auto private_root = [&](const std::string& name) {
    auto root = tmp / name;
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    return root;
  };
  // As the release before wrote them: the root, a run's MCP file, the
  // kept chat folder.
  auto old = private_root("vrem-Q3xk9Z");
  vrem::test::write_file(old / "vrem-claude-mcp-0a1b2c3d4e5f",
                         R"({"mcpServers":{"vrem":{"type":"http","url":"https://erp.example.com/mcp",)"
                         R"("headers":{"Authorization":"Bearer eyJhbGciOiJIUzI1NiJ9.old.token"}}}})");
  fs::create_directory(old / "vrem-client-claude-code-session");
  auto older = private_root("vrem-000000");
  auto open_one = private_root("vrem-0pen00");
  fs::permissions(open_one, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto foreign = private_root("vrem-N0b0dy");
  const bool as_root = ::geteuid() == 0;
  if (as_root) EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto target = dir.make_dir("elsewhere");
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  vrem::test::write_file(target / "keep", "x");
  fs::create_directory_symlink(target, tmp / "vrem-L1nked");
  // A live process (an agent of a client still running) works in this one.
  auto busy = private_root("vrem-Bu5y00");
  pid_t worker = ::fork();
  if (worker == 0) {
    if (::chdir(busy.c_str()) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(within(10s, [&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(worker) + "/cwd", ec) == busy;
  }));

  auto next = vrem::test::run_command({VREM_IPC_BIN}, R"({"cmd":"ping"})" "\n",
                                      {{"XDG_DATA_HOME", data.string()}, {"TMPDIR", tmp.string()}});
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  EXPECT_EQ(next.exit_code, 0) << next.errors;
  EXPECT_FALSE(fs::exists(old)) << "the old root and its token stayed";
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(open_one)) << "not a private folder of this user's";
  if (as_root) EXPECT_TRUE(fs::exists(foreign)) << "another user's";
  EXPECT_TRUE(fs::is_symlink(tmp / "vrem-L1nked"));
  EXPECT_TRUE(fs::exists(target / "keep"));
  EXPECT_TRUE(fs::exists(busy)) << "a live process works there";
}

}  // namespace
