// One-shot text runs against the fake agents: the command lines, input and
// environment each agent gets, the answers and failures, the time limit, and
// the private temporary root left with nothing but the kept folders.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "agents_fixture.hpp"
#include "platform/async.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "providers/agent_files.hpp"
#include "providers/claude_code_text.hpp"
#include "providers/cli_text.hpp"
#include "providers/gemini.hpp"
#include "shared/json.hpp"
#include "shared/agents.hpp"

namespace vrem::providers::cli_text {
namespace {

namespace fs = std::filesystem;
using testing::leftovers;
using nlohmann::json;
using testing::FakeAgents;
using namespace std::chrono_literals;

// The lookup's result is dereferenced unchecked, so a test must pass an id the table knows.
const shared::cli_agent::CliAgent& agent(std::string_view id) { return *shared::cli_agent::cli_agent(id); }

// Runs one text completion to its end on the calling thread. The coroutine captures the parameters
// and exe by reference, which holds because block_on returns only once it has finished, while they
// are still alive.
Result<std::string> run(const FakeAgents& fakes, std::string_view id, std::string_view system, std::string_view user,
                        std::optional<std::string> model = {}, platform::Duration limit = 30s, Env env = {}) {
  // The fakes are stored under the executable's name, which can differ from the id: "antigravity"
  // runs "agy".
  std::string exe = fakes.path(std::string(agent(id).executable));
  return platform::block_on([&]() -> asio::awaitable<Result<std::string>> {
    // The view points into model, which outlives the awaited call.
    std::optional<std::string_view> m;
    if (model) m = *model;
    co_return co_await complete(agent(id), system, user, env, exe, m, limit);
  }());
}


TEST(CliText, PromptJoinsANonBlankSystemText) {
  EXPECT_EQ(prompt("Sys", "User"), "Sys\n\n---\n\nUser");
  // A system text of nothing but white space drops the separator too, so the agent never sees a
  // prompt that opens with a bare rule.
  EXPECT_EQ(prompt(" \n", "User"), "User");
  // Blankness only decides whether to join; the system text itself goes in untrimmed, its outer
  // spaces kept.
  EXPECT_EQ(prompt(" S ", "U"), " S \n\n---\n\nU");
}

TEST(CliText, TextArgsPerAgent) {
  // The padded model name shows the trimming: "  gpt-x " must reach the command line as "gpt-x".
  auto codex = text_args(agent("codex"), std::string_view("  gpt-x "), "/o/response.txt", std::nullopt);
  std::vector<std::string> want_codex(agent("codex").text_args->begin(), agent("codex").text_args->end());
  // The last fixed Codex argument is a slot for the answer file, so the expected list replaces it
  // instead of adding to it.
  want_codex.back() = "/o/response.txt";
  // The lone "-" makes Codex read its prompt from standard input, and it has to stay last, after
  // the model.
  want_codex.insert(want_codex.end(), {"--model", "gpt-x", "-"});
  EXPECT_EQ(codex, want_codex);
  // A model name that is blank counts as none, so no "--model" appears, while the policy path goes
  // in ahead of the prompt flag.
  EXPECT_EQ(text_args(agent("gemini"), std::string_view(" "), "/o", std::string_view("/p.toml")),
            (std::vector<std::string>{"-o", "json", "-e", "none", "--approval-mode", "default", "--policy", "/p.toml",
                                      "-p", ""}));
  EXPECT_EQ(text_args(agent("antigravity"), std::nullopt, "/o", std::nullopt),
            (std::vector<std::string>{"--input-format", "stream-json", "--output-format", "stream-json", "--print",
                                      ""}));
  // Claude Code has no argument list here, and even a given model adds nothing to it.
  EXPECT_TRUE(text_args(agent("claude_code"), std::string_view("m"), "/o", std::nullopt).empty());
}

TEST(CliText, EachAgentGetsItsCommandLineInputAndEnvironment) {
  FakeAgents fakes;
  // HOME names a folder that is never made, so the settings and logins of the machine running the
  // test cannot change what the agents receive.
  fakes.env().set("HOME", (fakes.dir() / "no-home").string());
  fakes.env().set("GEMINI_CLI_HOME", std::nullopt);
  // These two are set so that the checks below can tell removal from absence: the Gemini run must
  // lose both, while the other agents still inherit GEMINI_MODEL.
  fakes.env().set("GEMINI_SYSTEM_MD", std::string("/x.md"));
  fakes.env().set("GEMINI_MODEL", std::string("pro"));
  // The answer comes back by a different route for each agent: a file for Codex, plain output for
  // Copilot, one JSON object for Gemini and a result event for Antigravity. The padding around the
  // texts must be gone from every answer.
  fakes.scenario({{"codex", {{"out_file", "codex answer\n"}}},
                  {"copilot", {{"stdout", "  copilot answer \n"}}},
                  {"gemini", {{"stdout", R"( {"response":"  gemini answer "} )"}}},
                  {"agy", {{"stdout", R"({"event":"result","result":{"status":"SUCCESS","response":" agy answer "}})"
                                      "\n"}}}});
  struct Case {
    const char* id;
    const char* answer;
    std::string input;
  } cases[] = {
      {"codex", "codex answer", "S\n\n---\n\nU"},
      {"copilot", "copilot answer", "S\n\n---\n\nU"},
      {"gemini", "gemini answer", "S\n\n---\n\nU"},
      {"antigravity", "agy answer", R"({"event":"user","message":{"content":"S\n\n---\n\nU"}})" "\n"},
  };
  for (const auto& c : cases) {
    auto got = run(fakes, c.id, "S", "U", std::string("m1"), 30s, {{"VREM_X", "1"}});
    ASSERT_TRUE(got) << c.id << ": " << got.error();
    EXPECT_EQ(*got, c.answer);
    // Codex starts two processes, the catalog call and then the text run, so the last record is
    // the one that holds the prompt.
    auto r = fakes.last();
    EXPECT_EQ(r["stdin"], c.input) << c.id;
    EXPECT_EQ(r["env"].value("VREM_X", ""), "1") << c.id;
    auto argv = r["argv"].get<std::vector<std::string>>();
    // The slice below starts up to four places before the end (two for the model, two for the
    // tail), so a shorter list would put its iterator before the beginning.
    ASSERT_GE(argv.size(), 4u);
    // The model comes right before the prompt flag and its empty argument,
    // or before "-" for Codex, which has no flag.
    std::size_t tail = std::string(c.id) == "codex" ? 1 : 2;
    // For Codex the list ends "--model", "m1", "-", so the slice runs from end - 3 to end - 1; for
    // the others it ends with a flag and "", so it runs from end - 4 to end - 2.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2 - tail, argv.end() - tail),
              (std::vector<std::string>{"--model", "m1"}))
        << c.id;
    std::string cwd = r["cwd"];
    EXPECT_TRUE(cwd.starts_with(platform::paths::temp_root()->string())) << cwd;
    if (std::string(c.id) == "gemini") {
      // Gemini works in a subfolder of its private folder, the others directly in the "vrem-text-"
      // one.
      EXPECT_TRUE(cwd.ends_with("/work")) << cwd;
      EXPECT_FALSE(r["env"].contains("GEMINI_SYSTEM_MD"));
      EXPECT_FALSE(r["env"].contains("GEMINI_MODEL"));
      EXPECT_EQ(r["env"].value("NO_BROWSER", ""), "true");
      EXPECT_EQ(r["env"].value("GEMINI_CLI_NO_RELAUNCH", ""), "true");
      EXPECT_FALSE(r["env"].contains("VREM_GEMINI_MCP_TOKEN"));
      EXPECT_EQ(r.value("policy", ""), gemini::text_policy());
      // The fake recorded the settings while it ran, since the folder holding them is gone by now.
      EXPECT_EQ(r["gemini_files"].value("settings.json", ""), shared::json::dump(gemini::base_settings("oauth-personal")));
    } else {
      EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("vrem-text-")) << cwd;
      EXPECT_EQ(r["env"].value("GEMINI_MODEL", ""), "pro");
    }
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A Codex text run gets the installed CLI's own model catalog with no
// model's tools, made by the same executable with the run's environment in
// the run's folder, and gone with it.
TEST(CliText, CodexRunsWithItsCatalogWithoutTools) {
  FakeAgents fakes;
  fakes.env().set("HOME", (fakes.dir() / "no-home").string());
  // With CODEX_HOME unset and no folder at HOME there is no config.toml to win over
  // OPENAI_BASE_URL, so the endpoint must come from the environment.
  fakes.env().set("CODEX_HOME", std::nullopt);
  fakes.env().set("OPENAI_BASE_URL", std::string("http://gw.local/v1"));
  fakes.scenario({{"codex", {{"out_file", "ok"}}}});
  ASSERT_EQ(run(fakes, "codex", "S", "U", std::string("m1"), 30s, {{"VREM_X", "1"}}), std::string("ok"));
  auto runs = fakes.runs();
  ASSERT_EQ(runs.size(), 2u);
  const auto& models = runs[0];
  const auto& text = runs[1];
  EXPECT_EQ(models["argv"], json({"debug", "models", "--bundled"}));
  EXPECT_EQ(models["cwd"], text["cwd"]);
  EXPECT_EQ(models["env"].value("VREM_X", ""), "1");
  auto argv = text["argv"].get<std::vector<std::string>>();
  const auto& fixed = *agent("codex").text_args;
  // Seven arguments follow the fixed ones: "-c" and the endpoint, "-c" and the catalog, "--model",
  // "m1" and "-". Checking this first keeps the indexes below in range.
  ASSERT_GT(argv.size(), fixed.size() + 6);
  // After the fixed options: the user's endpoint, the catalog, the model, "-".
  EXPECT_EQ(std::vector<std::string>(argv.begin() + static_cast<long>(fixed.size()), argv.begin() + static_cast<long>(fixed.size()) + 3),
            (std::vector<std::string>{"-c", R"(openai_base_url="http://gw.local/v1")", "-c"}));
  EXPECT_TRUE(argv[fixed.size() + 3].starts_with("model_catalog_json=\"" + text["cwd"].get<std::string>() + "/"))
      << argv[fixed.size() + 3];
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), (std::vector<std::string>{"--model", "m1", "-"}));
  // The catalog's text is compared from the fake's record because the file disappears with the
  // run's folder.
  ASSERT_TRUE(text["model_catalog"].is_string()) << text.dump();
  auto catalog = json::parse(text["model_catalog"].get<std::string>());
  ASSERT_EQ(catalog["models"].size(), 1u);
  const auto& model = catalog["models"][0];
  EXPECT_EQ(model["slug"], "gpt-6.3-astra");
  EXPECT_EQ(model["base_instructions"], "You are Codex.");
  // The mode is dropped as a key, while the other three tool settings stay present with values
  // that switch them off: an empty list, null and false.
  EXPECT_FALSE(model.contains("tool_mode"));
  EXPECT_EQ(model["experimental_supported_tools"], json::array());
  EXPECT_EQ(model["apply_patch_tool_type"], nullptr);
  EXPECT_EQ(model["supports_search_tool"], false);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // When the catalog cannot be had, Codex never runs with its tools.
  struct Case {
    json scenario;
    std::string want;
  } cases[] = {
      // A Codex that has no "debug models" yet.
      {{{"models_stderr", "error: unrecognized subcommand 'models'\n\nUsage: codex debug [OPTIONS] <COMMAND>\n"},
        {"models_exit", 2}},
       "Atualize o Codex CLI para conectar as ferramentas da Vrem com segurança. error: unrecognized subcommand "
       "'models'"},
      {{{"models_stderr", "Error: config\n"}, {"models_exit", 1}}, "O Codex falhou (saída 1): Error: config"},
      {{{"models_stdout", "WARNING: no catalog"}}, "Não consegui ler os modelos do Codex (nenhum modelo no catálogo)."},
      {{{"models_sleep", 600}}, "O Codex não respondeu em 5 s."},
  };
  for (const auto& c : cases) {
    fakes.scenario({{"codex", c.scenario}});
    // The count taken before the run proves that just one process was added, the catalog call, and
    // so that no text run followed its failure.
    auto before = fakes.runs().size();
    // The 5 s limit covers the catalog step as well: in the last case that call sleeps for 600 s
    // and the run still ends with the time limit's message.
    EXPECT_EQ(run(fakes, "codex", "S", "U", {}, 5s), Result<std::string>(fail(c.want))) << c.scenario.dump();
    auto after = fakes.runs();
    ASSERT_EQ(after.size(), before + 1) << c.scenario.dump();
    EXPECT_EQ(after.back()["argv"], json({"debug", "models", "--bundled"}));
    // Signal 0 delivers nothing and only tests whether the process exists. It succeeds for a
    // zombie too, so a failure here shows that the child was both ended and reaped.
    EXPECT_NE(::kill(after.back()["pid"].get<int>(), 0), 0);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(CliText, FailuresAreWordedPerAgent) {
  FakeAgents fakes;
  std::string long_err(400, 'e');
  // The cases fix where the reason is taken from. Codex's error output is trimmed and cut to 300
  // characters, Copilot's standard output serves when its error output is empty, and a death by
  // signal reads as exit -1. Gemini and Antigravity also fail on exit 0 when their output cannot
  // be parsed, or when Gemini's response is blank.
  struct Case {
    const char* id;
    json scenario;
    std::string want;
  } cases[] = {
      {"codex", {{"stderr", "  boom \n"}, {"exit", 3}}, "O Codex falhou (saída 3): boom"},
      {"copilot", {{"stdout", "\n only out \n\n"}, {"exit", 1}}, "O Copilot falhou (saída 1): only out"},
      {"codex", {{"stderr", long_err}, {"exit", 1}}, "O Codex falhou (saída 1): " + long_err.substr(0, 300)},
      {"codex", {{"stderr", "killed"}, {"signal", 9}}, "O Codex falhou (saída -1): killed"},
      // Codex 0.20.0, which knows none of today's options, and a model the
      // account does not offer.
      {"codex", {{"stderr", "error: unexpected argument '--ignore-user-config' found\n\nUsage: codex exec\n"}, {"exit", 2}},
       "Atualize o Codex CLI para conectar as ferramentas da Vrem com segurança. error: unexpected argument "
       "'--ignore-user-config' found"},
      {"codex", {{"stderr", "ERROR: model is not supported\n"}, {"exit", 1}}, model_refused_message(std::nullopt)},
      {"gemini", {{"stderr", "whatever"}, {"exit", 41}},
       "Entre no Gemini pelo terminal: rode `gemini`, faça login e tente de novo (ou configure GEMINI_API_KEY)."},
      {"gemini", {{"stderr", "[ERROR] {\"error\":{\"message\":\"quota\"}}\n    at x.js:1\n"}, {"exit", 1}},
       "Gemini erro: quota"},
      {"gemini", {{"stdout", "Error line\n  at stack\n"}}, "Gemini devolveu saída ilegível: Error line"},
      {"gemini", {{"stdout", R"({"response":"  "})"}}, "Gemini retornou resposta vazia"},
      {"antigravity", {{"stderr", "Authentication required\n"}, {"exit", 1}},
       "Entre no Antigravity pelo terminal: rode `agy`, faça login e tente de novo."},
      {"antigravity", {{"stderr", "first\nlast words\n\n"}, {"exit", 1}}, "Antigravity erro: last words"},
      {"antigravity", {{"stdout", "not json"}}, "Antigravity devolveu saída ilegível: not json"},
  };
  for (const auto& c : cases) {
    // Scenarios are keyed by executable name, so the id has to be translated first.
    fakes.scenario({{std::string(agent(c.id).executable), c.scenario}});
    auto got = run(fakes, c.id, "", "U");
    ASSERT_FALSE(got) << c.id << " answered " << *got;
    EXPECT_EQ(got.error(), c.want) << c.id;
  }
  // A blank answer is no error here.
  fakes.scenario({{"copilot", {{"stdout", "  \n"}}}});
  // Copilot's white space trims down to an empty success, unlike Gemini's blank response above,
  // which is a failure.
  EXPECT_EQ(run(fakes, "copilot", "", "U"), std::string());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(CliText, MissingExecutableAndMissingOverride) {
  // The path given is used as it stands, and a file that is not there yields the hint about the
  // settings page instead of a system error.
  auto got = platform::block_on(complete(agent("codex"), "", "U", {}, std::string_view("/nonexistent/codex"),
                                         std::nullopt, 5s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Codex não encontrado. Configure o caminho em Configurações › Provedor de IA.");
}

TEST(CliText, TimeLimitKillsTheAgentAndLeavesNothing) {
  FakeAgents fakes;
  fakes.scenario({{"codex", {{"sleep", 600}}}});
  // Time enough for the fake to start and record itself on a loaded machine;
  // the call must end long before the agent would.
  auto started = std::chrono::steady_clock::now();
  auto got = run(fakes, "codex", "", "U", {}, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "O Codex não respondeu em 5 s.");
  // The bound is loose for slow machines, yet far below the 600 s sleep, so passing it proves that
  // the agent was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  auto record = fakes.last();
  ASSERT_TRUE(record.contains("pid")) << "the fake agent never started: " << record.dump();
  EXPECT_NE(::kill(record["pid"].get<int>(), 0), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Failures as the released CLIs write them: one bounded line that says why,
// never the agent's banner or its echo of the e-mail; a run that stops
// moving ends before its time limit; a cancelled run ends at once.
TEST(CliText, ReleasedFailuresAStopAndACancelEndTheRun) {
  FakeAgents fakes;
  // The mail is long and starts with a recognisable greeting, so an echo of it in the error would
  // break the exact comparison below.
  const std::string email = "Prezado João, segue a proposta. " + std::string(8000, 'p');
  fakes.scenario({{"codex", {{"replay", "codex_key_refused"}}}});
  EXPECT_EQ(run(fakes, "codex", "Escreva a resposta.", email),
            Result<std::string>(fail("O Codex falhou (saída 1): ERROR: unexpected status 401 Unauthorized: Incorrect "
                                     "API key provided, url: http://127.0.0.1:9/v1/responses")));
  // The mail did reach the agent, which gives its absence from the error message a meaning.
  EXPECT_NE(fakes.last()["stdin"].get<std::string>().find("Prezado João"), std::string::npos);

  // With the model API down Codex waits for the network for good, saying so
  // again and again: the same line is no sign of life.
  auto saved = agent_files::timings();
  // The timings are shared by the whole process, so they are saved first and put back right after
  // the run, before any check. At 3 s the silence limit ends the run well ahead of its 90 s time
  // limit.
  agent_files::set_timings({3s});
  fakes.scenario({{"codex", {{"replay", "codex_network_down"}}}});
  auto started = std::chrono::steady_clock::now();
  auto stalled = run(fakes, "codex", "", "U", {}, 90s);
  agent_files::set_timings(saved);
  // The message names the 3 s of silence, not the 90 s limit, which shows which of the two clocks
  // ended the run.
  EXPECT_EQ(stalled, Result<std::string>(fail("O Codex parou de responder: nenhuma saída em 3 s.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_NE(::kill(fakes.last()["pid"].get<int>(), 0), 0);

  fakes.scenario({{"codex", {{"sleep", 600}}}});
  started = std::chrono::steady_clock::now();
  // Only a view of the path is passed on, so the string needs a name that lives until the call is
  // over.
  std::string exe = fakes.path("codex");
  auto cancelled = platform::block_on(
      platform::within(5s, complete(agent("codex"), "", "U", {}, std::string_view(exe), std::nullopt, 120s)));
  // The outer limit of 5 s fires long before the call's own 120 s, so there is no result at all,
  // not even an error; the process must still be gone afterwards.
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  auto record = fakes.last();
  ASSERT_TRUE(record.contains("pid")) << "the fake agent never started: " << record.dump();
  EXPECT_NE(::kill(record["pid"].get<int>(), 0), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(CliText, LargeOutputAndSlowlyReadInput) {
  FakeAgents fakes;
  // Both directions outgrow a pipe's buffer: 10,000,000 bytes come out while 1,048,576 go in to a
  // slow reader. Writing all the input before reading any output could leave both sides blocked,
  // each waiting for the other.
  fakes.scenario({{"copilot", {{"big_stdout", 10 * 1000 * 1000}, {"slow_stdin", true}}}});
  std::string user(1 << 20, 'u');
  auto got = run(fakes, "copilot", "", user);
  ASSERT_TRUE(got) << got.error();
  // The exact size shows that a large answer is neither cut nor capped.
  EXPECT_EQ(got->size(), 10u * 1000 * 1000);
  EXPECT_EQ(fakes.last()["stdin"].get<std::string>().size(), user.size());
}

TEST(CliText, AntigravityConversationIsForgotten) {
  FakeAgents fakes;
  // This test needs a real HOME, because the conversation's traces are looked for beneath it.
  auto home = fakes.dir().make_dir("home");
  fakes.env().set("HOME", home.string());
  // The same id names the files below and stands in the result event, which is how the run can
  // tell which conversation to remove.
  std::string id = "0123abcd-0000-4000-8000-00000000abcd";
  auto base = home / ".gemini/antigravity-cli";
  fakes.dir().write(base / "conversations" / (id + ".db"), "x");
  fakes.dir().write(base / "brain" / id / "notes.md", "x");
  fakes.dir().write(base / "presence" / (id + ".lock"), "x");
  fakes.scenario({{"agy", {{"stdout", json{{"event", "result"},
                                           {"result", {{"status", "SUCCESS"}, {"response", "ok"}, {"conversation_id", id}}}}
                                              .dump() +
                                          "\n"}}}});
  EXPECT_EQ(run(fakes, "antigravity", "", "U"), std::string("ok"));
  EXPECT_FALSE(fs::exists(base / "conversations" / (id + ".db")));
  // The folder still holds notes.md, so the removal has to be recursive.
  EXPECT_FALSE(fs::exists(base / "brain" / id));
  EXPECT_FALSE(fs::exists(base / "presence" / (id + ".lock")));
}

}  // namespace
}  // namespace vrem::providers::cli_text
