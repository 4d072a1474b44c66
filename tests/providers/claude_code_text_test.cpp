// Claude Code text runs against the fake: the command line without tools,
// the text on standard input, the JSON result, failures and the time limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "agents_fixture.hpp"
#include "platform/runtime.hpp"
#include "providers/claude_code_text.hpp"

namespace vrem::providers::claude_code_text {
namespace {

using nlohmann::json;
using testing::FakeAgents;
using namespace std::chrono_literals;

Result<std::string> run(const FakeAgents& fakes, std::string_view system, std::string_view user,
                        std::optional<std::string_view> model = {}, platform::Duration limit = 30s) {
  auto exe = fakes.path("claude");
  return platform::block_on(complete(system, user, exe, model, limit));
}

TEST(ClaudeCodeText, CommandLineWithoutToolsAndTextOnInput) {
  FakeAgents fakes;
  fakes.scenario({{"claude", {{"stdout", R"({"result":" the answer ","is_error":false})"}}}});
  auto got = run(fakes, "  ", "hello -p", std::string_view(" sonnet "));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, " the answer ");  // the caller trims
  auto r = fakes.last();
  EXPECT_EQ(r["stdin"], "hello -p");
  EXPECT_EQ(r["argv"], json::parse(R"(["-p","--output-format","json","--tools","","--disallowedTools",
    "Bash,BashOutput,KillShell,Read,Edit,MultiEdit,Write,NotebookEdit,WebFetch,WebSearch,Glob,Grep,Task,Agent,TodoWrite,Skill,SlashCommand",
    "--strict-mcp-config","--mcp-config","{\"mcpServers\":{}}","--no-session-persistence","--disable-slash-commands",
    "--system-prompt","  ","--model","sonnet"])"));
  EXPECT_EQ(std::string(R"({"mcpServers":{}})").size(), 17u);
  EXPECT_EQ(r["cwd"], isolated_cwd()->string());
  EXPECT_EQ(no_tools_args("s", std::string_view("  ")).back(), "s");  // a blank model adds nothing
}

TEST(ClaudeCodeText, ParseResultTable) {
  std::string long_text(400, 'r');
  struct Case {
    std::string out;
    Result<std::string> want;
  } cases[] = {
      {R"( {"result":"ok"} )", std::string("ok")},
      {R"({"result":5})", std::string()},
      {R"({"result":"no","is_error":true})", fail("O Claude Code recusou o pedido (no).")},
      {R"({"result":")" + long_text + R"(","is_error":true})",
       fail("O Claude Code recusou o pedido (" + long_text.substr(0, 300) + ").")},
      {R"({"result":"yes","is_error":"true"})", std::string("yes")},
      {"", fail("O Claude Code não devolveu uma resposta legível.")},
      {"partial {", fail("O Claude Code não devolveu uma resposta legível.")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.out), c.want) << c.out;
}

TEST(ClaudeCodeText, FailuresAndTheTimeLimit) {
  FakeAgents fakes;
  struct Case {
    json scenario;
    Result<std::string> want;
  } cases[] = {
      {{{"stderr", " bad flag \n"}, {"exit", 2}}, fail("O Claude Code falhou (saída 2): bad flag")},
      {{{"stderr", "gone"}, {"signal", 9}}, fail("O Claude Code falhou (saída -1): gone")},
      {{{"stdout", R"({"result":"kept"})"}, {"exit", 1}}, std::string("kept")},
      {{{"stdout", ""}}, fail("O Claude Code não devolveu uma resposta legível.")},
  };
  for (const auto& c : cases) {
    fakes.scenario({{"claude", c.scenario}});
    EXPECT_EQ(run(fakes, "s", "u"), c.want) << c.scenario.dump();
  }
  // Time enough for the fake to start and record itself on a loaded machine;
  // the call must end long before the agent would.
  fakes.scenario({{"claude", {{"sleep", 600}}}});
  auto started = std::chrono::steady_clock::now();
  auto got = run(fakes, "s", "u", {}, 5s);
  EXPECT_EQ(got, Result<std::string>(fail("O Claude Code não respondeu em 5 s.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  auto record = fakes.last();
  ASSERT_TRUE(record.contains("pid")) << "the fake agent never started: " << record.dump();
  EXPECT_NE(::kill(record["pid"].get<int>(), 0), 0);

  auto missing = platform::block_on(complete("s", "u", std::string_view("/nonexistent/claude"), {}, 1s));
  EXPECT_EQ(missing, Result<std::string>(
                         fail("Claude Code não encontrado. Configure o caminho em Configurações › Provedor de IA.")));
}

TEST(ClaudeCodeText, OutputIsDrainedWhileTheInputIsWritten) {
  // The fake fills its output pipe before it reads: writing first and
  // reading afterwards would never end.
  FakeAgents fakes;
  fakes.scenario({{"claude", {{"before_stdin", 1 << 20}, {"slow_stdin", true}}}});
  std::string user(1 << 20, 'u');
  auto got = run(fakes, "s", user);
  EXPECT_EQ(got, Result<std::string>(fail("O Claude Code não devolveu uma resposta legível.")));
  EXPECT_EQ(fakes.last()["stdin"].get<std::string>().size(), user.size());
}

}  // namespace
}  // namespace vrem::providers::claude_code_text
