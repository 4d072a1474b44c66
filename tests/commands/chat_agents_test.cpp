// The chat and the provider commands with the fake command-line agents:
// Claude Code sessions per conversation, agent checks and agent model lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/provider.hpp"
#include "commands/session_fixture.hpp"
#include "platform/paths.hpp"
#include "providers/agents_fixture.hpp"
#include "shared/encoding.hpp"

namespace vrem::test {
namespace {

using nlohmann::json;
using providers::testing::FakeAgents;

// Each item is dumped in compact form, where line breaks inside strings are escaped, so one item
// is exactly one output line. The last item gets its newline too, and an empty list gives an empty
// string.
std::string lines(std::initializer_list<json> items) {
  std::string out;
  for (const auto& j : items) out += j.dump() + "\n";
  return out;
}
// The id ties the call to its answer: tool_result puts the same value in tool_use_id, so a
// scenario has to pass equal ids to both helpers.
json tool_use(const std::string& id) {
  return {{"type", "assistant"},
          {"message", {{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "mcp__vrem-api__x"}, {"input", json::object()}}})}}}};
}
json tool_result(const std::string& id) {
  return {{"type", "user"},
          {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "r"}}})}}}};
}

// Members are built in declaration order and destroyed in reverse, so the fake agents exist before
// the app and outlive it. Each test gets fresh ones, while the timings belong to the provider
// commands and must be put back by hand.
class AgentCommands : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, yet TearDown still runs and restores
  // the timings.
  void SetUp() override { ASSERT_TRUE(env.start()); }
  void TearDown() override { commands::provider::set_timings(previous_); }
  std::string turn(const std::string& conversation, json extra = json::object()) {
    json args{{"userMessage", "oi"},
              {"domain", "vendas"},
              {"providerConfig", {{"type", "claude_code"}, {"cliPaths", {{"claude_code", fakes.path("claude")}}}}},
              {"requestId", "r"},
              {"conversationId", conversation}};
    // update replaces whole top-level keys and does not merge nested objects: an extra
    // providerConfig would drop the fake's path unless it repeats it.
    args.update(extra);
    return env.text("send_to_llm", args.dump());
  }
  // Payloads are stored as text and parsed here, in the order they were emitted. The static_cast
  // is unchecked, so the app must be running on the Headless backend.
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (auto& e : static_cast<platform::shell::Headless&>(env.app().backend()).events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
  // The latest run of a fake agent; a failure (and an empty object) when none ran.
  json last_run() {
    auto runs = fakes.runs();
    if (runs.empty()) {
      ADD_FAILURE() << "no fake agent ran";
      return json::object();
    }
    return runs.back();
  }
  // The default covers the empty object last_run returns when nothing ran: the test records that
  // failure and goes on with an empty list instead of throwing.
  std::vector<std::string> last_argv() { return last_run().value("argv", std::vector<std::string>{}); }
  // The flag and the id must be neighbours. Writing the bound as i + 1 < size keeps an empty argv
  // from wrapping around and a trailing --resume from reading past the end.
  static bool resumes(const std::vector<std::string>& argv, const std::string& id) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--resume" && argv[i + 1] == id) return true;
    return false;
  }
  // Flattens the reply to "ok kind message", for instance "true ok Codex ...", so one comparison
  // covers all three fields. Command errors are not JSON and are returned before parsing.
  std::string check(json config) {
    std::string r = env.text("check_provider", json{{"providerConfig", config}}.dump());
    if (r.starts_with("ERR: ")) return r;
    json j = json::parse(r);
    return fmt::format("{} {} {}", j["ok"].get<bool>(), j["kind"].get<std::string>(), j["message"].get<std::string>());
  }

  FakeAgents fakes;
  ErpApp env;
  // The initializer does two jobs: it installs default timings before SetUp runs and keeps the
  // returned ones for TearDown.
  commands::provider::Timings previous_ = commands::provider::set_timings({});
};

TEST_F(AgentCommands, ClaudeCodeSessionsAreResumedPerConversation) {
  fakes.scenario({{"claude",
                   {{"stdout", lines({{{"type", "system"}, {"session_id", "s-1"}}, tool_use("a"), tool_result("a"),
                                      tool_use("b"), tool_result("b"), tool_use("c"), tool_result("c"),
                                      {{"type", "result"}, {"result", "fim"}}})}}}});
  EXPECT_EQ(turn("conv"), R"({"text":"fim","tool_calls_count":0})");
  // The agent's own tool runs are shown with their indexes, not counted.
  std::vector<std::uint64_t> calls, results;
  // Numbering starts at 1, and a result carries the number of its call: a, b and c give 1, 2, 3 in
  // both lists.
  for (auto& e : events("chat:tool_call")) calls.push_back(e["index"]);
  for (auto& e : events("chat:tool_result")) results.push_back(e["index"]);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(results, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(resumes(last_argv(), "s-1"));

  // The next turn of the conversation resumes its session; another does not.
  fakes.scenario({{"claude", {{"stdout", lines({{{"type", "result"}, {"result", "ok"}}})}}}});
  // This output has no system line and so names no session. The stored s-1 has to survive it,
  // which the check after the failed turn relies on.
  EXPECT_EQ(turn("conv"), R"({"text":"ok","tool_calls_count":0})");
  EXPECT_TRUE(resumes(last_argv(), "s-1"));
  EXPECT_EQ(turn("other"), R"({"text":"ok","tool_calls_count":0})");
  EXPECT_FALSE(resumes(last_argv(), "s-1"));

  // A failed turn leaves the entry as it was.
  fakes.scenario({{"claude", {{"stderr", "quebrou"}, {"exit", 3}}}});
  EXPECT_TRUE(turn("conv").starts_with("ERR: "));
  fakes.scenario({{"claude", {{"stdout", lines({{{"type", "system"}, {"session_id", "s-2"}}, {{"type", "result"}, {"result", "ok"}}})}}}});
  // The id arrives in the output of a process already started with s-1, so s-2 can only show in
  // the arguments of the following turn.
  EXPECT_EQ(turn("conv"), R"({"text":"ok","tool_calls_count":0})");
  EXPECT_TRUE(resumes(last_argv(), "s-1"));
  EXPECT_EQ(turn("conv"), R"({"text":"ok","tool_calls_count":0})");
  EXPECT_TRUE(resumes(last_argv(), "s-2"));
}

TEST_F(AgentCommands, AttachmentFilesAreGoneAfterTheTurnWhateverItsEnd) {
  // The size counts the decoded bytes, 3 for "png", not the length of the base64 text.
  json attachments = json::array({{{"name", "foto.png"}, {"mime", "image/png"}, {"kind", "image"},
                                   {"data", shared::encoding::base64_encode("png")}, {"size", 3}}});
  // Both rounds print the same result line and differ only in exit code, covering a clean and a
  // failing end of the process.
  for (int exit_code : {0, 2}) {
    json scenario = {{"stdout", lines({{{"type", "result"}, {"result", "ok"}}})}, {"exit", exit_code}};
    fakes.scenario({{"claude", scenario}});
    (void)turn("c", {{"attachments", attachments}});
    // The whole run record is searched, so the test does not depend on where in it the path is
    // passed.
    std::string sent = last_run().dump();
    std::smatch m;
    std::string pattern = platform::paths::temp_root().value().string() + "/vrem-[^`\"]*foto.png";
    // The path must first be found in what the agent received. Without this, an empty match would
    // make the check for a missing file pass without proving anything.
    ASSERT_TRUE(std::regex_search(sent, m, std::regex(pattern))) << sent;
    EXPECT_FALSE(std::filesystem::exists(m.str())) << m.str();
  }
}

TEST_F(AgentCommands, AgentChecksByOverridePathAndVersionRun) {
  // Seconds for the fake to start and answer on a loaded machine; the
  // sleeping fake outlasts them by far.
  commands::provider::set_timings({.agent_version = std::chrono::seconds(10)});
  std::string codex = fakes.path("codex");
  json config{{"type", "codex"}, {"cliPaths", {{"codex", codex}}}};
  fakes.scenario({{"codex", {{"stdout", "codex-cli 0.9\n"}}}});
  EXPECT_EQ(check(config), "true ok Codex disponivel (" + codex + ") — codex-cli 0.9");
  EXPECT_EQ(last_run()["argv"], json::array({"--version"}));
  // The blanks and newline around the agent's stderr are trimmed before it goes into the message.
  fakes.scenario({{"codex", {{"stderr", "  falhou \n"}, {"exit", 1}}}});
  EXPECT_EQ(check(config), "false exec_failed Codex erro: falhou");
  fakes.scenario({{"codex", {{"sleep", 600}}}});
  EXPECT_EQ(check(config), "false exec_failed Codex em " + codex + " nao respondeu: tempo esgotado");
  // A configured path that does not exist is a configuration problem.
  EXPECT_EQ(check({{"type", "gemini"}, {"cliPaths", {{"gemini", " /nao/existe "}}}}),
            "false misconfigured O caminho configurado para Gemini nao existe: /nao/existe");
  // A path that cannot be examined is one that does not exist.
  const std::string too_long = "/" + std::string(5000, 'a');
  // At 5001 characters the path exceeds the usual system limits, so the lookup itself fails
  // instead of reporting a missing file.
  EXPECT_EQ(check({{"type", "codex"}, {"cliPaths", {{"codex", too_long}}}}),
            "false misconfigured O caminho configurado para Codex nao existe: " + too_long);
  auto loop = fakes.dir() / "loop";
  // A symlink may be created before its target exists. The two links then point at each other, so
  // resolving anything below them ends in an error.
  std::filesystem::create_symlink(fakes.dir() / "loop-back", loop);
  std::filesystem::create_symlink(loop, fakes.dir() / "loop-back");
  EXPECT_EQ(check({{"type", "codex"}, {"cliPaths", {{"codex", (loop / "codex").string()}}}}),
            "false misconfigured O caminho configurado para Codex nao existe: " + (loop / "codex").string());
  // Failures carry the install hint of the agent.
  fakes.scenario({{"codex", {{"exit", 1}}}});
  // The raw reply is parsed because check() drops every field but ok, kind and message.
  json failed = json::parse(env.text("check_provider", json{{"providerConfig", config}}.dump()));
  EXPECT_TRUE(failed.contains("hint") && failed["hint"].is_object()) << failed.dump();
}

TEST_F(AgentCommands, AgentModelLists) {
  commands::provider::set_timings({.agent_models = std::chrono::seconds(10)});
  // Type and executable are separate parameters because they can differ: antigravity runs agy.
  auto models = [&](const std::string& type, const std::string& exe) {
    return env.text("list_provider_models",
                    json{{"providerConfig", {{"type", type}, {"cliPaths", {{type, fakes.path(exe)}}}}}}.dump());
  };
  // Entries become pairs of slug and display name, and the one marked "hide" is left out.
  fakes.scenario({{"codex", {{"stdout", R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},{"slug":"h","visibility":"hide"}]})"}}}});
  EXPECT_EQ(models("codex", "codex"), R"([["gpt-5","GPT-5"]])");
  auto run = last_run();
  EXPECT_EQ(run["argv"], json::array({"debug", "models"}));
  EXPECT_EQ(run["cwd"], platform::paths::temp_root().value().string());
  fakes.scenario({{"codex", {{"stdout", "nao e json"}}}});
  // Only the prefix is compared, as the rest of the message varies with the parse failure.
  EXPECT_TRUE(models("codex", "codex").starts_with("ERR: Catalogo do Codex ilegivel: "));
  fakes.scenario({{"codex", {{"stderr", " sem login \n"}, {"exit", 2}}}});
  EXPECT_EQ(models("codex", "codex"), "ERR: Codex nao listou os modelos: sem login");
  fakes.scenario({{"codex", {{"sleep", 600}}}});
  EXPECT_EQ(models("codex", "codex"), "ERR: Codex nao listou os modelos em 30 s");
  fakes.scenario({{"agy", {{"exit", 0}}}});
  // No output with exit code 0 counts as an empty list here, not as an error.
  EXPECT_EQ(models("antigravity", "agy"), "[]");
  EXPECT_EQ(last_run()["argv"], json::array({"models"}));
  EXPECT_EQ(env.text("list_provider_models",
                     json{{"providerConfig", {{"type", "codex"}, {"cliPaths", {{"codex", "/nao/existe"}}}}}}.dump()),
            "ERR: Codex nao encontrado");
}

}  // namespace
}  // namespace vrem::test
