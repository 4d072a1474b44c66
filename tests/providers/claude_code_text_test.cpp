// Claude Code text runs against the fake: the command line without tools,
// the text on standard input, the stream-json result, failures as the
// released CLI writes them, a run that stops moving, a cancel and the time
// limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "agents_fixture.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "providers/agent_files.hpp"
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

std::string lines(std::initializer_list<json> items) {
  std::string out;
  for (const auto& j : items) out += j.dump() + "\n";
  return out;
}

const std::string kRefused = "Claude Code: API key invalida (401). Confira a chave ou entre de novo rodando `claude`.";

TEST(ClaudeCodeText, CommandLineWithoutToolsAndTextOnInput) {
  // A draft as Claude Code 2.1 writes it in stream-json: the whole message,
  // then the result line, whose text is the answer as it stands (the caller
  // trims); the message's usage is that of its start, the result's the
  // totals.
  const std::string draft = " Olá, João!\n\nSegue a cotação às 15h — ação e preço: R$ 1.234,56. ";
  FakeAgents fakes;
  fakes.scenario({{"claude", {{"stdout", lines({{{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}},
                                                {{"type", "assistant"},
                                                 {"message", {{"role", "assistant"},
                                                              {"content", {{{"type", "text"}, {"text", "Olá, João!"}}}},
                                                              {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}},
                                                {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                                                 {"result", draft},
                                                 {"usage", {{"input_tokens", 9}, {"output_tokens", 31}}}}})}}}});
  auto got = run(fakes, "  ", "hello -p", std::string_view(" sonnet "));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, draft);
  auto r = fakes.last();
  EXPECT_EQ(r["stdin"], "hello -p");
  EXPECT_EQ(r["argv"], json::parse(R"(["-p","--output-format","stream-json","--verbose","--tools","","--disallowedTools",
    "Bash,BashOutput,KillShell,Read,Edit,MultiEdit,Write,NotebookEdit,WebFetch,WebSearch,Glob,Grep,Task,Agent,TodoWrite,Skill,SlashCommand",
    "--strict-mcp-config","--mcp-config","{\"mcpServers\":{}}","--no-session-persistence","--disable-slash-commands",
    "--system-prompt","  ","--model","sonnet"])"));
  EXPECT_EQ(std::string(R"({"mcpServers":{}})").size(), 17u);
  EXPECT_EQ(r["cwd"], isolated_cwd()->string());
  EXPECT_EQ(no_tools_args("s", std::string_view("  ")).back(), "s");  // a blank model adds nothing
}

// The lines a run writes: the result line's text, or the failure the lines
// tell, never the text of an error as a draft.
TEST(ClaudeCodeText, TheAnswerOfTheOutputLines) {
  std::string long_text(1000, 'r');
  json synthetic = {{"type", "assistant"},
                    {"message", {{"model", "<synthetic>"},
                                 {"content", {{{"type", "text"}, {"text", "Invalid API key · Fix external API key"}}}}}},
                    {"error", "authentication_failed"}};
  json result_error = {{"type", "result"}, {"subtype", "success"}, {"is_error", true},
                       {"result", "Invalid API key · Fix external API key"}};
  json retry = {{"type", "system"}, {"subtype", "api_retry"}, {"attempt", 1}, {"error_status", 401},
                {"error", "authentication_failed"}};
  struct Case {
    std::string out;
    Result<std::string> want;
  } cases[] = {
      {R"( {"type":"result","result":"ok"} )", std::string("ok")},
      {"not json\n" R"({"type":"result","result":"ok"})", std::string("ok")},
      {R"({"type":"result","result":"no","is_error":true})", fail("Claude Code erro: no")},
      {R"({"type":"result","result":")" + long_text + R"(","is_error":true})",
       fail("Claude Code erro: " + long_text.substr(0, 800) + "...")},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true})", fail("Claude Code erro: error_max_turns")},
      {R"({"type":"result","result":"yes","is_error":"true"})", std::string("yes")},
      {lines({synthetic, result_error}), fail("Claude Code erro: Invalid API key · Fix external API key")},
      {lines({synthetic}), fail("Claude Code erro: Invalid API key · Fix external API key")},
      {lines({retry, synthetic, result_error}), fail(kRefused)},
      {R"({"type":"result","result":5})", fail("O Claude Code não devolveu uma resposta legível.")},
      {R"({"result":"no type"})", fail("O Claude Code não devolveu uma resposta legível.")},
      {"", fail("O Claude Code não devolveu uma resposta legível.")},
      {"partial {", fail("O Claude Code não devolveu uma resposta legível.")},
  };
  FakeAgents fakes;
  for (const auto& c : cases) {
    fakes.scenario({{"claude", {{"stdout", c.out}}}});
    EXPECT_EQ(run(fakes, "s", "u"), c.want) << c.out;
  }
}

TEST(ClaudeCodeText, FailuresAndTheTimeLimit) {
  FakeAgents fakes;
  struct Case {
    json scenario;
    Result<std::string> want;
  } cases[] = {
      {{{"stderr", " bad flag \n"}, {"exit", 2}}, fail("O Claude Code falhou (saída 2): bad flag")},
      {{{"stderr", "gone"}, {"signal", 9}}, fail("O Claude Code falhou (saída -1): gone")},
      {{{"stdout", R"({"type":"result","result":"kept"})"}, {"exit", 1}}, std::string("kept")},
      // Claude Code 1.0.30, which knows none of today's options.
      {{{"replay", "claude_too_old"}},
       fail("Atualize o Claude Code para conectar as ferramentas da Vrem com segurança. error: unknown option "
            "'--strict-mcp-config'")},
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

// A refused key as Claude Code 2.1.349 meets it: ten retries minutes
// apart. The first retry line ends the run, long before its time limit,
// with the text the chat gives.
TEST(ClaudeCodeText, ARefusedKeyEndsTheRunAtOnce) {
  FakeAgents fakes;
  fakes.scenario({{"claude", {{"replay", "claude_key_refused"}, {"line_pause", 2}}}});
  auto started = std::chrono::steady_clock::now();
  auto got = run(fakes, "s", "Rascunhe a resposta.", {}, 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(got, Result<std::string>(fail(kRefused)));
  auto record = fakes.last();
  ASSERT_TRUE(record.contains("pid")) << record.dump();
  EXPECT_NE(::kill(record["pid"].get<int>(), 0), 0);
}

// A run that writes nothing for the stall bound ends with a text that says
// so, before its time limit; one that keeps writing goes on past the bound;
// a cancelled run ends at once, its agent with it.
TEST(ClaudeCodeText, ARunThatStopsMovingOrIsCancelledEnds) {
  FakeAgents fakes;
  auto saved = agent_files::timings();
  agent_files::set_timings({3s});
  fakes.scenario({{"claude", {{"sleep", 120}}}});
  auto started = std::chrono::steady_clock::now();
  auto stalled = run(fakes, "s", "u", {}, 90s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(stalled, Result<std::string>(fail("O Claude Code parou de responder: nenhuma saída em 3 s.")));
  auto quiet = fakes.last();
  ASSERT_TRUE(quiet.contains("pid")) << "the fake agent never started: " << quiet.dump();
  EXPECT_NE(::kill(quiet["pid"].get<int>(), 0), 0);

  // Twelve lines 0.4 s apart: longer than the bound, never silent for it.
  std::string out;
  for (int i = 0; i < 12; ++i) out += json{{"type", "system"}, {"subtype", "status"}, {"n", i}}.dump() + "\n";
  fakes.scenario({{"claude", {{"stdout", out + lines({{{"type", "result"}, {"result", "ação"}}})}, {"line_pause", 0.4}}}});
  auto kept = run(fakes, "s", "u");
  agent_files::set_timings(saved);
  EXPECT_EQ(kept, Result<std::string>(std::string("ação")));

  fakes.scenario({{"claude", {{"sleep", 600}}}});
  started = std::chrono::steady_clock::now();
  auto exe = fakes.path("claude");
  auto cancelled = platform::block_on(platform::within(5s, complete("s", "u", exe, {}, 120s)));
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  auto record = fakes.last();
  ASSERT_TRUE(record.contains("pid")) << "the fake agent never started: " << record.dump();
  EXPECT_NE(::kill(record["pid"].get<int>(), 0), 0);
}

}  // namespace
}  // namespace vrem::providers::claude_code_text
