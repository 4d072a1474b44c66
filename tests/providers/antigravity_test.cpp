// Antigravity support: the input line, the stream reading, the bridge
// registration check, the allow rule, the conversation clean-up, models and
// the registration run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "agents_fixture.hpp"
#include "providers/agent_files.hpp"
#include "platform/runtime.hpp"
#include "providers/antigravity.hpp"

namespace vrem::providers::antigravity {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgents;

// Both parse_stream and failure_message have to give this exact text, so it is kept in one place.
// It is also the one failure here without the "Antigravity erro: " or "Antigravity ..." prefix.
const std::string kLogin = "Entre no Antigravity pelo terminal: rode `agy`, faça login e tente de novo.";

// Builds the envelope parse_stream looks for. The closing newline lets rows be joined with + into
// a stream of several lines.
std::string result_line(const json& result) { return json{{"event", "result"}, {"result", result}}.dump() + "\n"; }

// The prompt's own line break has to leave as a backslash and an n, because the one real newline
// marks the end of the message. A raw one would cut the JSON into two broken input lines.
TEST(Antigravity, StdinLineIsOneLine) {
  EXPECT_EQ(stdin_line("diz \"oi\"\nna linha 2"),
            "{\"event\":\"user\",\"message\":{\"content\":\"diz \\\"oi\\\"\\nna linha 2\"}}\n");
}

// The rows cover what ends a run: a good answer, a blank one, a login problem, another error, a
// result without a body and output that is not JSON at all. The first result line decides: in the
// first row " ok " is trimmed to "ok" and the later "later" changes nothing.
TEST(Antigravity, ParseStreamTable) {
  std::string id = "11111111-2222-3333-4444-555555555555";
  // Longer than the 300 characters an unreadable output is quoted with, so the last row also shows
  // the cut.
  std::string long_text(500, 'z');
  // The id and the seen flag are checked apart from the answer, because a failed answer can still
  // belong to a conversation: the blank response in the second row keeps its id. An empty
  // conversation_id counts as none.
  struct Case {
    std::string out;
    Result<std::string> answer;
    std::optional<std::string> id;
    bool seen;
  } cases[] = {
      {"{\"event\":\"progress\"}\n" + result_line({{"status", "SUCCESS"}, {"response", " ok "}, {"conversation_id", id}}) +
           result_line({{"status", "SUCCESS"}, {"response", "later"}}),
       std::string("ok"), id, true},
      {result_line({{"status", "SUCCESS"}, {"response", "  "}, {"conversation_id", id}}),
       fail("Antigravity retornou resposta vazia"), id, true},
      {result_line({{"status", "ERROR"}, {"error", "needs authentication now"}, {"conversation_id", ""}}), fail(kLogin),
       std::nullopt, true},
      {result_line({{"status", "ERROR"}, {"error", " Authentication failed "}}),
       fail("Antigravity erro: Authentication failed"), std::nullopt, true},
      {"{\"event\":\"result\"}\n", fail("Antigravity erro: "), std::nullopt, true},
      {long_text, fail("Antigravity devolveu saída ilegível: " + long_text.substr(0, 300)), std::nullopt, false},
  };
  // The whole input is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) {
    auto r = parse_stream(c.out);
    EXPECT_EQ(r.answer, c.answer) << c.out;
    EXPECT_EQ(r.conversation_id, c.id) << c.out;
    EXPECT_EQ(r.result_seen, c.seen) << c.out;
  }
  // The login text is recognised on a line of its own after other output. Any other failure is
  // told by its last line that is not blank, trimmed: "two" here, past the line holding a single
  // space.
  EXPECT_EQ(failure_message("x\nAuthentication required\n"), kLogin);
  EXPECT_EQ(failure_message("one\n two \n \n"), "Antigravity erro: two");
  std::string accents, cut;
  // Each "é" takes two bytes in UTF-8, so 310 of them are 620 bytes. A cut at 300 bytes would
  // leave 150 characters, while the expected 300 characters are 600 bytes. The blanks around the
  // text are dropped before counting.
  for (int i = 0; i < 310; ++i) accents += "é";
  for (int i = 0; i < 300; ++i) cut += "é";
  EXPECT_EQ(clip("  " + accents + " "), cut);  // characters, not bytes
}

// Three outcomes steer the registration: true means nothing to do, false means the app's entry has
// to be added, and a failure means the file is unreadable or the name is taken by somebody else's
// server.
TEST(Antigravity, BridgeInstalledTable) {
  const std::string exe = "/opt/vrem/vrem-client";
  // Puts one entry under the app's server name. A braced list holding a single string, as in the
  // args of the rows, becomes a JSON array with one element.
  auto config = [](const json& entry) { return json{{"mcpServers", {{"vrem-api", entry}}}}.dump(); };
  const std::string theirs =
      "Já existe um servidor MCP \"vrem-api\" seu no Antigravity, que não é o do app. Remova-o (`agy mcp remove "
      "vrem-api`) para usar as ferramentas da Vrem.";
  // What makes an entry the app's own is the bridge argument, not the command. With the argument,
  // "/old/path" is a stale registration and gives false, so it can be written anew; without it,
  // even the right executable is treated as the user's. A disabled entry also counts as not
  // installed.
  struct Case {
    std::string text;
    Result<bool> want;
  } cases[] = {
      {"  \n", false},
      {"{nope", fail("mcp_config.json ilegível")},
      {R"({"mcpServers":{"other":{}}})", false},
      {config({{"command", exe}, {"args", {"--agy-mcp-bridge"}}}), true},
      {config({{"command", exe}, {"args", {"--agy-mcp-bridge"}}, {"disabled", false}}), true},
      {config({{"command", exe}, {"args", {"--agy-mcp-bridge"}}, {"disabled", true}}), false},
      {config({{"command", "/old/path"}, {"args", {"--agy-mcp-bridge"}}}), false},
      {config({{"command", "npx"}, {"args", {"vrem-mcp"}}}), fail(theirs)},
      {config({{"command", exe}}), fail(theirs)},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_installed(c.text, exe), c.want) << c.text;
}

// The wanted value has three forms: a new text to write, an empty optional when the rule is
// already there and the file can stay as it is, or a failure that leaves the user's file alone.
TEST(Antigravity, AllowRulesTable) {
  // A rewritten file has two-space indentation, sorted keys and a closing newline, so "z" moves
  // behind "permissions" while its value stays. The rule goes after the user's own entries. A null
  // "permissions" is filled in like a missing one, but an array there, or a string as "allow", is
  // refused rather than replaced.
  struct Case {
    std::string text;
    Result<std::optional<std::string>> want;
  } cases[] = {
      {"", std::optional<std::string>("{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp(vrem-api/finance_dre)\"\n    ]\n  }\n}\n")},
      {R"j({"z":1,"permissions":{"allow":["mcp(vrem-api/finance_dre)"]}})j", std::optional<std::string>()},
      {R"({"z":1,"a":{"y":2,"b":3},"permissions":{"allow":["x"],"deny":[]}})",
       std::optional<std::string>("{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"permissions\": {\n    \"allow\": [\n"
                                  "      \"x\",\n      \"mcp(vrem-api/finance_dre)\"\n    ],\n    \"deny\": []\n  },\n"
                                  "  \"z\": 1\n}\n")},
      {R"j({"permissions":{"allow":"mcp(vrem-api/finance_dre)"}})j", fail("`permissions.allow` não é uma lista")},
      {R"({"permissions":null})", std::optional<std::string>(
                                      "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp(vrem-api/finance_dre)\"\n    ]\n  }\n}\n")},
      {"{bad", fail("settings.json ilegível")},
      {"[1,2]", fail("settings.json ilegível")},
      {R"({"permissions":[]})", fail("settings.json ilegível")},
  };
  for (const auto& c : cases) EXPECT_EQ(with_allow_rules(c.text), c.want) << c.text;
  // One rule per tool, in the order the tools were given.
  std::vector<std::string_view> tools{"a", "b"};
  EXPECT_EQ(own_rules(tools), (std::vector<std::string>{"mcp(vrem-api/a)", "mcp(vrem-api/b)"}));
}

TEST(Antigravity, MentionsAndModels) {
  // The search goes down through arrays and objects but looks at values: the same word as a key,
  // in the next check, does not count.
  EXPECT_TRUE(mentions(json::parse(R"({"a":[1,{"b":"always-proceed"}]})")));
  EXPECT_FALSE(mentions(json::parse(R"({"always-proceed":1,"x":[true,null,2]})")));
  // A model line needs a tab with an id before it. That drops the heading, the line starting with
  // a tab and "plain". Both sides are trimmed, which also removes the "\r", and a blank name is
  // kept as an empty string.
  EXPECT_EQ(parse_models("Available models:\nflash\tGemini Flash\r\n\tno id\n  argon \t \nplain\n"),
            (std::vector<std::pair<std::string, std::string>>{{"flash", "Gemini Flash"}, {"argon", ""}}));
}

TEST(Antigravity, ForgetRemovesOnlyAWellFormedConversation) {
  test::TempDir tmp("agy");
  testing::ScopedEnv env;
  // The conversation folders are looked up under HOME, so this has to be set before forget runs,
  // or it would work on the real ones.
  env.set("HOME", tmp.path().string());
  auto base = tmp / ".gemini/antigravity-cli";
  // Lays out all that one conversation leaves behind: the database with its two companion files, a
  // folder with nested content, an annotation and a lock.
  auto plant = [&](const std::string& id) {
    for (const char* ext : {".db", ".db-wal", ".db-shm"}) tmp.write(base / "conversations" / (id + ext), "x");
    tmp.write(base / "brain" / id / "deep/file", "x");
    tmp.write(base / "annotations" / (id + ".pbtxt"), "x");
    tmp.write(base / "presence" / (id + ".lock"), "x");
  };
  std::string id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  plant(id);
  // A neighbour in the same folder shows that removal goes by id and does not empty the folder.
  tmp.write(base / "conversations/keep.db", "x");
  forget(id);
  EXPECT_FALSE(fs::exists(base / "conversations" / (id + ".db-wal")));
  EXPECT_FALSE(fs::exists(base / "brain" / id));
  EXPECT_FALSE(fs::exists(base / "annotations" / (id + ".pbtxt")));
  EXPECT_FALSE(fs::exists(base / "presence" / (id + ".lock")));
  EXPECT_TRUE(fs::exists(base / "conversations/keep.db"));

  // Another length, or a slash among 36 characters: nothing is touched.
  tmp.write(base / "brain/short/x", "x");
  // The folder really exists, so its survival shows that the id was refused and not just that
  // there was nothing to remove.
  forget("short");
  EXPECT_TRUE(fs::exists(base / "brain/short/x"));
  std::string slashed = "../../../aaaaaaaa-bbbb-cccc-dddd-eee";
  // Nine characters of "../" steps plus 27 make 36, the length of a real id. With any other length
  // the call would be turned down for its size and the slash rule would go untested.
  ASSERT_EQ(slashed.size(), 36u);
  forget(slashed);
  EXPECT_TRUE(fs::exists(tmp / ".gemini"));
}

// One home folder is used from start to end, and each step changes the files the next call to
// ensure reads, so the order of the steps matters.
TEST(Antigravity, EnsureMcpRegistersOnceAndKeepsTheSettingsFile) {
  FakeAgents fakes;
  auto home = fakes.dir().make_dir("home");
  fakes.env().set("HOME", home.string());
  // The settings live elsewhere behind a link, with their own mode.
  auto real = fakes.dir().write("dotfiles/agy-settings.json", R"({"theme":"dark"})");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(home / ".gemini/antigravity-cli");
  fs::create_symlink(real, home / ".gemini/antigravity-cli/settings.json");

  // Runs the coroutine to its end. What a call finds depends on what is on disk and on the fake's
  // current scenario.
  auto ensure = [&] { return platform::block_on(ensure_mcp(fakes.path("agy"), home, "/opt/vrem/vrem-client")); };
  ASSERT_TRUE(ensure());
  // The second call has to recognise the finished registration: a single run of the fake is
  // recorded for both.
  ASSERT_TRUE(ensure());
  auto runs = fakes.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The "--" ends agy's own options, so the bridge flag that follows is taken as an argument of
  // the registered server.
  EXPECT_EQ(runs[0]["argv"], json({"mcp", "add", "--type", "stdio", "vrem-api", "--", "/opt/vrem/vrem-client",
                                   "--agy-mcp-bridge"}));
  // Saving must go through the link to its target. Putting a plain file in the link's place would
  // cut the user's own settings file off.
  EXPECT_TRUE(fs::is_symlink(home / ".gemini/antigravity-cli/settings.json"));
  EXPECT_EQ(test::read_file(real),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp(vrem-api/finance_dre)\"\n    ]\n  },\n"
            "  \"theme\": \"dark\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must still be 0640 after
  // the rewrite.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A failing registration and an unreadable settings file are reported.
  test::write_file(home / ".gemini/config/mcp_config.json", "");
  // The configuration emptied above makes the app's entry missing again, so agy is run and its
  // exit code matters. Its error text is trimmed before it is shown.
  fakes.scenario({{"agy", {{"mcp_add_exit", 1}, {"mcp_add_stderr", "  no permission  \n"}}}});
  EXPECT_EQ(ensure(), Status(fail("Não consegui configurar o MCP do Antigravity: no permission")));
  // One that stops moving ends once it has written nothing for the bound.
  auto saved = agent_files::timings();
  // These timings are shared by the whole process, so the old ones are put back right after the
  // call, before any check can leave the test early.
  agent_files::set_timings({std::chrono::seconds(3)});
  test::write_file(home / ".gemini/config/mcp_config.json", "");
  // The fake would sleep for 120 s. Ending in under 60 s therefore shows that the bound stopped it
  // and not its own exit.
  fakes.scenario({{"agy", {{"mcp_add_sleep", 120}}}});
  auto started = std::chrono::steady_clock::now();
  auto stopped = ensure();
  agent_files::set_timings(saved);
  EXPECT_EQ(stopped, Status(fail("O Antigravity parou de responder: nenhuma saída em 3 s.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  auto hung = fakes.last();
  ASSERT_TRUE(hung.contains("pid")) << hung.dump();
  // Signal 0 sends nothing and just asks whether the process exists. A child that was killed but
  // not waited for would still answer 0, so this also checks that it was reaped.
  EXPECT_NE(::kill(hung["pid"].get<int>(), 0), 0);
  fakes.scenario(json::object());
  test::write_file(real, "{oops");
  auto settings_path = (home / ".gemini/antigravity-cli/settings.json").string();
  // The broken text was written to the link's target, yet the message names the path in the home
  // folder.
  EXPECT_EQ(ensure(), Status(fail("settings.json ilegível (" + settings_path + "): confira o arquivo.")));
  test::write_file(home / ".gemini/config/mcp_config.json", R"({"mcpServers":{"vrem-api":{"command":"x"}}})");
  auto theirs = ensure();
  // The settings file is still broken at this point, so getting this error shows that the
  // registration is checked before the settings are read.
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().starts_with("Já existe um servidor MCP")) << theirs.error();
}

// A folder where the settings file should be reads as a missing file: the
// rule is added to empty settings, whose write then fails as any write does.
TEST(Antigravity, EnsureMcpTakesAFolderForAMissingFile) {
  FakeAgents fakes;
  auto home = fakes.dir().make_dir("home");
  fakes.env().set("HOME", home.string());
  // Creates the last part of the path as a folder too, under the name the settings file should
  // have.
  fs::create_directories(home / ".gemini/antigravity-cli/settings.json");
  auto got = platform::block_on(ensure_mcp(fakes.path("agy"), home, "/opt/vrem/vrem-client"));
  ASSERT_FALSE(got);
  auto settings_path = (home / ".gemini/antigravity-cli/settings.json").string();
  // The check stops at the opening bracket, because the reason inside it is not fixed by this
  // test.
  EXPECT_TRUE(got.error().starts_with("Não consegui gravar " + settings_path + " (")) << got.error();
  auto runs = fakes.runs();
  // The registration had already run when the settings could not be written: the failed write
  // comes second.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"][0], "mcp");
}

}  // namespace
}  // namespace vrem::providers::antigravity
