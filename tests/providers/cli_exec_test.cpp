// Chat runs of the command-line agents against the fake agents: command
// lines, input, environment and working folder per agent, the failure texts,
// the token kept out of sight, and the private root left clean.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "agents_fixture.hpp"
#include "fakes/erp.hpp"
#include "helpers.hpp"
#include "platform/async.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "providers/agent_files.hpp"
#include "providers/cli_exec.hpp"
#include "providers/gemini.hpp"

namespace vrem::providers::cli_exec {
namespace {

namespace fs = std::filesystem;
using testing::leftovers;
using nlohmann::json;
using provider::Message;
using testing::FakeAgents;
using namespace std::chrono_literals;

// Both expected texts and searches rest on these two literals: the URL turns up in Gemini's
// settings, and the token is looked for in the command lines, so changing either one means
// changing the expectations too.
const mcp::McpConnection kConn{"http://erp.test/api/mcp", "tok-SECRET-1"};

// The lookup result is dereferenced unchecked, so a test must pass an id that cli_agent knows.
const shared::cli_agent::CliAgent& agent(std::string_view id) { return *shared::cli_agent::cli_agent(id); }

// Builds a provider whose executable is the fake. The connection defaults to kConn, so a test that
// wants an agent without one has to pass std::nullopt itself; paths are set by the Antigravity
// tests alone.
CliExecProvider make(const FakeAgents& fakes, std::string_view id, std::optional<std::string> model = {},
                     std::optional<mcp::McpConnection> conn = kConn, std::optional<AgentPaths> paths = {}) {
  // An agent that needs no MCP gets no connection even when the caller or the default supplies
  // one. This has to come before conn is moved into the provider.
  if (!agent(id).needs_mcp) conn.reset();
  // The fake is found by executable name, not by id: antigravity runs as agy, and the scenarios
  // must use that same name as their key.
  return CliExecProvider(agent(id), fakes.path(std::string(agent(id).executable)), std::move(model), std::move(conn),
                         std::move(paths));
}

// Reduces a run to its text or its error, so that tests can compare it with one Result. A failure
// returns before the response is read; a success is also held to ending with end_turn and carrying
// no session id and no usage, which every test calling this checks along the way.
Result<std::string> ask(const CliExecProvider& p, std::vector<Message> messages = {Message::user("Oi")},
                        std::optional<std::string> system = {}) {
  testing::Call call;
  call.messages = std::move(messages);
  call.system = std::move(system);
  auto out = testing::run(p, std::move(call));
  if (!out.response) return fail(out.response.error());
  EXPECT_EQ(out.response->stop_reason, "end_turn");
  EXPECT_FALSE(out.response->session_id);
  EXPECT_FALSE(out.response->usage);
  return out.response->text;
}


// The last message is the current question and the ones before it are history. The system message
// in the middle must vanish from that history, which leaves two entries: the question about the
// DRE and the assistant's reply.
const std::vector<Message> kTalk{Message::user("Qual o DRE?"), Message::assistant("De que mês?"),
                                 {"system", provider::MessageContent::text("skipped")}, Message::user("Novembro")};

// The prompt text has three outcomes: a failure for no messages, the bare text for a single one,
// and a JSON history followed by the current message for more.
TEST(CliExec, ConversationText) {
  EXPECT_EQ(conversation_text({}), Result<std::string>(fail("No messages")));
  std::vector<Message> one{Message::assistant("só eu")};
  // A lone message goes out without headings whatever its role is; here it is the assistant's.
  EXPECT_EQ(conversation_text(one), std::string("só eu"));
  EXPECT_EQ(conversation_text(kTalk),
            std::string("Histórico da conversa (JSON):\n"
                        R"([{"content":"Qual o DRE?","role":"user"},{"content":"De que mês?","role":"assistant"}])"
                        "\n\nMensagem atual do usuário:\nNovembro"));
  std::vector<Message> filtered{{"tool", provider::MessageContent::text("x")}, Message::user("u")};
  // Two messages went in and the tool one is filtered out, yet the headings stay, with an empty
  // array. The bare form is for a list that held one message from the start, not for one that
  // filtering reduced to one.
  EXPECT_EQ(conversation_text(filtered),
            std::string("Histórico da conversa (JSON):\n[]\n\nMensagem atual do usuário:\nu"));
  // Without a model and an output path alone, there is nothing to build on: the list is empty, and
  // the path is not added by itself.
  EXPECT_EQ(build_args(std::nullopt, "/o"), std::vector<std::string>{});
  // A missing model is quoted as an empty name, and the sentence around it stays the same.
  EXPECT_EQ(model_refused_message(std::nullopt),
            "O modelo \"\" não é aceito pela sua conta do Codex. Em Configurações › Provedor de IA, clique em "
            "\"Testar provider\" para atualizar a lista de modelos ou deixe o campo Modelo vazio para usar o padrão "
            "do Codex.");
}

TEST(CliExec, CommandLinesInputAndEnvironmentPerAgent) {
  FakeAgents fakes;
  // This folder is not created here, so the outcome does not depend on sign-ins or settings in the
  // home of whoever runs the tests.
  fakes.env().set("HOME", (fakes.dir() / "no-home").string());
  fakes.env().set("GEMINI_CLI_HOME", std::nullopt);
  // Set only to be missed later: the Gemini run must not inherit a model choice from the
  // surrounding environment.
  fakes.env().set("GEMINI_MODEL", std::string("pro"));
  // Each answer is padded with blanks to show the trimming. Codex writes to both places, so the
  // text "ignored" would surface if standard output won over the output file.
  fakes.scenario({{"codex", {{"out_file", " codex answer \n"}, {"stdout", "ignored"}}},
                  {"gemini", {{"stdout", R"({"response":" gemini answer "})"}}},
                  {"copilot", {{"stdout", "\n copilot answer \n"}}}});
  // The system prompt comes first, then a rule between blank lines, then the conversation. Codex
  // and Gemini must receive exactly this text.
  const std::string input = "Sys\n\n---\n\n" + *conversation_text(kTalk);

  // Codex: the prompt on standard input, the token in its environment only.
  ASSERT_EQ(ask(make(fakes, "codex", "M"), kTalk, "Sys"), std::string("codex answer"));
  // last() gives the record of the latest run, so it has to be read before the next agent is
  // asked.
  auto r = fakes.last();
  auto argv = r["argv"].get<std::vector<std::string>>();
  // Guards the index below: nine fixed arguments and -o take positions 0 to 9, which puts the
  // output path at 10.
  ASSERT_GE(argv.size(), 11u);
  // The path lies in a folder made for the run, so its name cannot be known beforehand. It is
  // taken from the command line, put into the expected list, and then checked by its parts: file
  // name, folder prefix, and the folder being the working directory.
  std::string out = argv[10];
  EXPECT_TRUE(fs::path(out).filename() == "response.txt") << out;
  std::vector<std::string> want{"exec", "--ignore-user-config", "--ignore-rules", "--ephemeral", "--skip-git-repo-check",
                                "--sandbox", "read-only", "--color", "never", "-o", out};
  for (const char* c : {"project_doc_max_bytes=0", "features.shell_tool=false", "features.apps=false",
                        "features.plugins=false", "features.remote_plugin=false", "features.hooks=false",
                        "features.codex_hooks=false", "features.plugin_hooks=false",
                        "features.skip_host_skill_discovery=true", "web_search=\"disabled\""})
    want.insert(want.end(), {"-c", c});
  // The closing dash makes Codex read its prompt from standard input, so it stays behind all the
  // options.
  want.insert(want.end(), {"-c", kConn.codex_config(), "--model", "M", "-"});
  EXPECT_EQ(argv, want);
  EXPECT_EQ(r["stdin"], input);
  EXPECT_EQ(r["env"].value("VREM_CODEX_MCP_TOKEN", ""), kConn.token);
  EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), fs::path(out).parent_path());
  EXPECT_TRUE(fs::path(out).parent_path().filename().string().starts_with("vrem-codex-"));

  // Gemini CLI: a session of its own, the prompt on standard input.
  ASSERT_EQ(ask(make(fakes, "gemini", ""), kTalk, "Sys"), std::string("gemini answer"));
  r = fakes.last();
  argv = r["argv"].get<std::vector<std::string>>();
  // Twelve arguments leave no room for a model option: an empty model name adds none. The size is
  // also checked before position 9 is read as the policy path.
  ASSERT_EQ(argv.size(), 12u);
  std::string policy = argv[9];
  EXPECT_EQ(argv, (std::vector<std::string>{"-o", "json", "-e", "none", "--approval-mode", "default",
                                            "--allowed-mcp-server-names", "vrem-api", "--policy", policy, "-p", ""}));
  EXPECT_EQ(r["stdin"], input);
  // The policy and the settings are compared as the fake recorded them during the run, because the
  // run's folder must be gone afterwards.
  EXPECT_EQ(r["policy"], gemini::chat_policy());
  EXPECT_TRUE(r["cwd"].get<std::string>().ends_with("/work"));
  auto env = r["env"];
  EXPECT_EQ(env["VREM_GEMINI_MCP_TOKEN"], kConn.token);
  EXPECT_EQ(env["GEMINI_CLI_HOME"], (fs::path(policy).parent_path() / "home").string());
  // The settings are the run home's own: Gemini CLI skips a system settings
  // file under the world-writable temporary folder, and then has no sign-in.
  EXPECT_FALSE(env.contains("GEMINI_CLI_SYSTEM_SETTINGS_PATH"));
  for (const char* k : {"NO_BROWSER", "GEMINI_CLI_TRUST_WORKSPACE", "GEMINI_CLI_NO_RELAUNCH"}) EXPECT_EQ(env[k], "true");
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_FALSE(env.contains("GEMINI_MODEL"));
  // The authorization header holds a variable reference, not the token, so the token itself is
  // never written to this file. The comparison is on the exact text, so key order counts: the keys
  // come out sorted.
  EXPECT_EQ(r["gemini_files"]["settings.json"],
            R"({"context":{"fileName":"VREM_SEM_CONTEXTO.md","includeDirectoryTree":false,"memoryBoundaryMarkers":[]},)"
            R"("general":{"enableAutoUpdate":false,"enableAutoUpdateNotification":false,"maxAttempts":3},)"
            R"("hooksConfig":{"enabled":false},"mcp":{"allowed":["vrem-api"]},"mcpServers":{"vrem-api":{"headers":)"
            R"({"Accept":"application/json, text/event-stream","Authorization":"Bearer ${VREM_GEMINI_MCP_TOKEN}"},)"
            R"("timeout":120000,"type":"http","url":"http://erp.test/api/mcp"}},"privacy":{"usageStatisticsEnabled":false},)"
            R"("security":{"auth":{"selectedType":"oauth-personal"}},"skills":{"enabled":false},"tools":{"core":[]}})");

  // Copilot: only the last message, as an argument; an empty input of its own.
  ASSERT_EQ(ask(make(fakes, "copilot", " "), kTalk, " "), std::string("copilot answer"));
  r = fakes.last();
  argv = r["argv"].get<std::vector<std::string>>();
  std::vector<std::string> want_copilot(agent("copilot").chat_args->begin(), agent("copilot").chat_args->end());
  // Model and system prompt are a single blank here and both are passed on as they stand; only an
  // empty model is left out, as in the Gemini run. The history is absent, since Copilot gets just
  // "Novembro" after the separator.
  want_copilot.insert(want_copilot.end(), {"--model", " ", "-p", " \n\n---\n\nNovembro"});
  EXPECT_EQ(argv, want_copilot);
  EXPECT_EQ(r["stdin"], "");
  EXPECT_FALSE(r["env"].contains("VREM_CODEX_MCP_TOKEN"));

  // Command lines can be seen by other processes on the machine, so the token must appear in no
  // argument of any run, not even inside a longer one.
  for (const auto& run : fakes.runs())
    for (const auto& a : run["argv"]) EXPECT_EQ(a.get<std::string>().find(kConn.token), std::string::npos) << a;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Each case pairs what the fake does with the exact text shown to the user. Codex's "first", "real
// cause" and trailing blank lines give "real cause", the last line with content. A {env:NAME} in a
// scenario stands for the value the agent sees in its environment, so those cases really print the
// token and expect it replaced.
TEST(CliExec, FailureTexts) {
  FakeAgents fakes;
  fakes.env().set("HOME", (fakes.dir() / "no-home").string());
  struct Case {
    const char* id;
    std::optional<std::string> model;
    json scenario;
    std::string want;
  } cases[] = {
      {"codex", {}, {{"stderr", "error: unexpected argument '--x'\n"}, {"exit", 2}},
       "Atualize o Codex CLI para conectar as ferramentas da Vrem com segurança. error: unexpected argument '--x'"},
      {"codex", "gpt-9", {{"stderr", "model is not supported"}, {"exit", 1}}, model_refused_message("gpt-9")},
      {"codex", {}, {{"stderr", "model is not supported"}, {"exit", 1}}, model_refused_message(std::nullopt)},
      {"codex", {}, {{"stdout", "first\nreal cause\n\n  \n"}, {"exit", 1}}, "Codex erro: real cause"},
      {"codex", {}, {{"exit", 1}}, "Codex erro: "},
      {"copilot", {}, {{"stderr", " down \n"}, {"signal", 9}}, "Copilot erro: down"},
      {"codex", {}, {{"out_file", "  \n"}, {"stdout", " "}}, "Codex retornou resposta vazia"},
      {"copilot", {}, json::object(), "Copilot retornou resposta vazia"},
      {"gemini", {}, {{"exit", 41}},
       "Entre no Gemini pelo terminal: rode `gemini`, faça login e tente de novo (ou configure GEMINI_API_KEY)."},
      {"gemini", {}, {{"stderr", "[ERROR] {\"error\":{\"message\":\"bad {env:VREM_GEMINI_MCP_TOKEN}\"}}"}, {"exit", 1}},
       "Gemini erro: bad [credencial omitida]"},
      {"gemini", {}, {{"stdout", R"({"error":{"message":"quota"}})"}}, "Gemini erro: quota"},
      {"codex", {}, {{"stderr", "leak {env:VREM_CODEX_MCP_TOKEN}"}, {"exit", 1}}, "Codex erro: leak [credencial omitida]"},
  };
  for (const auto& c : cases) {
    fakes.scenario({{std::string(agent(c.id).executable), c.scenario}});
    auto got = ask(make(fakes, c.id, c.model));
    // Reading error() below needs a failed result, so an unexpected answer stops the test here and
    // is printed.
    ASSERT_FALSE(got) << c.id << " answered " << *got;
    EXPECT_EQ(got.error(), c.want) << c.id << " " << c.scenario.dump();
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Refusals before any process.
  std::vector<Message> none;
  // The empty list is passed explicitly, because ask() would otherwise fill in its default
  // message.
  EXPECT_EQ(ask(make(fakes, "copilot"), none), Result<std::string>(fail("No messages")));
  EXPECT_EQ(ask(make(fakes, "codex"), none), Result<std::string>(fail("No messages")));
  EXPECT_EQ(ask(make(fakes, "codex", {}, std::nullopt)),
            Result<std::string>(fail("Conecte-se a uma empresa da Vrem antes de usar o Codex no chat.")));
  // Built by hand, since make() would always point at the fake.
  CliExecProvider missing(agent("gemini"), std::string("/nonexistent/gemini"), std::nullopt, kConn);
  EXPECT_EQ(ask(missing),
            Result<std::string>(fail("Gemini nao encontrado. Configure o caminho em Settings > Provedor de IA.")));
  // One run for each case and no more: the four refusals after the loop started no fake.
  EXPECT_EQ(fakes.runs().size(), std::size(cases));
}

// Failures as the released CLIs write them: one bounded line that says
// why, never the agent's banner or its echo of the prompt; a run that
// stops moving ends; a sign-in text only where there is no sign-in.
TEST(CliExec, ReleasedFailuresInALine) {
  FakeAgents fakes;
  fakes.env().set("HOME", (fakes.dir() / "no-home").string());
  // Exit 41 is read differently with a key present, so the variable is cleared here and set only
  // for the last Gemini run.
  fakes.env().set("GEMINI_API_KEY", std::nullopt);
  // Over 8000 characters, so that an echoed prompt would swamp the error line if it got through.
  const std::string system = "Você é o assistente da Vrem. " + std::string(8000, 's');

  fakes.scenario({{"codex", {{"replay", "codex_key_refused"}}}});
  auto refused = ask(make(fakes, "codex"), {Message::user("Qual o DRE?")}, system);
  EXPECT_EQ(refused, Result<std::string>(fail("Codex erro: ERROR: unexpected status 401 Unauthorized: Incorrect API "
                                              "key provided, url: http://127.0.0.1:9/v1/responses")));
  // Shows that the question did reach the fake, so its absence from the error above is the result
  // of choosing the right line.
  EXPECT_NE(test::read_file(fakes.dir().path() / "log.jsonl").find("Qual o DRE?"), std::string::npos);

  // With the model API down Codex waits for the network for good, saying so
  // again and again.
  auto saved = agent_files::timings();
  // The timings are shared by the whole process. They are put back right after the run, before any
  // expectation, so later runs do not inherit the one-second bound.
  agent_files::set_timings({1s});
  fakes.scenario({{"codex", {{"replay", "codex_network_down"}}}});
  auto started = std::chrono::steady_clock::now();
  auto stalled = ask(make(fakes, "codex"));
  agent_files::set_timings(saved);
  EXPECT_EQ(stalled, Result<std::string>(fail("O Codex parou de responder: nenhuma saída em 1 s.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still counts as existing, so this also shows that it was reaped.
  EXPECT_TRUE(::kill(fakes.last()["pid"].get<int>(), 0) != 0);

  // Copilot CLI without a sign-in: its error line and, in the same line, how
  // to sign in, as the release writes it.
  fakes.scenario({{"copilot",
                   {{"stderr",
                     "Error: No authentication information found.\n\nCopilot can be authenticated with GitHub using an "
                     "OAuth Token or a Fine-Grained Personal Access Token.\n\nTo authenticate, you can use any of the "
                     "following methods:\n  \u2022 Start 'copilot' and run the '/login' command\n  \u2022 Set the "
                     "COPILOT_GITHUB_TOKEN, GH_TOKEN, or GITHUB_TOKEN environment variable\n  \u2022 Run 'gh auth "
                     "login' to authenticate with the GitHub CLI\n"},
                    {"exit", 1}}}});
  // Line breaks and blank lines between the paragraphs become single spaces, and the bullets stay,
  // which turns the whole advice into one line.
  EXPECT_EQ(ask(make(fakes, "copilot")),
            Result<std::string>(fail(
                "Copilot erro: Error: No authentication information found. Copilot can be authenticated with GitHub "
                "using an OAuth Token or a Fine-Grained Personal Access Token. To authenticate, you can use any of the "
                "following methods: \u2022 Start 'copilot' and run the '/login' command \u2022 Set the "
                "COPILOT_GITHUB_TOKEN, GH_TOKEN, or GITHUB_TOKEN environment variable \u2022 Run 'gh auth login' to "
                "authenticate with the GitHub CLI")));
  // Other errors keep their one line: a usage text after it is no advice.
  fakes.scenario({{"copilot", {{"stderr", "error: unknown option '--x'\n\nUsage: copilot [options]\n"}, {"exit", 1}}}});
  EXPECT_EQ(ask(make(fakes, "copilot")), Result<std::string>(fail("Copilot erro: error: unknown option '--x'")));

  // Gemini's exit 41 with a key: its own reason, not a request to sign in.
  fakes.scenario({{"gemini", {{"stderr", "Invalid auth method selected.\n"}, {"exit", 41}}}});
  fakes.env().set("GEMINI_API_KEY", std::string("k-1"));
  EXPECT_EQ(ask(make(fakes, "gemini")), Result<std::string>(fail("Gemini erro: Invalid auth method selected.")));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Hiding the token is not limited to errors: an agent that repeats it in a successful answer has
// it replaced as well.
TEST(CliExec, TokenInTheAnswerIsHidden) {
  FakeAgents fakes;
  fakes.scenario({{"codex", {{"out_file", "token {env:VREM_CODEX_MCP_TOKEN} here"}}}});
  auto got = ask(make(fakes, "codex"));
  EXPECT_EQ(got.value_or(got.error()), "token [credencial omitida] here");
  // Without a usable output file, the output stream answers.
  fakes.scenario({{"codex", {{"stdout", "\n  from stdout  \n"}}}});
  EXPECT_EQ(ask(make(fakes, "codex")), std::string("from stdout"));
}

// Antigravity's quoted texts are cut at 300 characters; a token that
// crosses the cut shows no part of itself.
TEST(CliExec, AntigravityTextsHideTheTokenBeforeTheCut) {
  FakeAgents fakes;
  auto home = fakes.dir().make_dir("home");
  fakes.env().set("HOME", home.string());
  AgentPaths paths{home, VREM_CLIENT_BIN};
  const std::string a(295, 'a');
  // 295 letters plus the first five characters of the replacement text make 300. Cutting first
  // would leave "tok-S", a fragment that a search for the whole token no longer finds.
  const std::string kept = a + "[cred";  // 300 characters of the hidden text
  struct Case {
    json scenario;
    std::string want;
  } cases[] = {
      {{{"stdout", R"({"event":"result","result":{"status":"ERROR","error":")" + a +
                       R"({env:VREM_AGY_MCP_TOKEN} rest"}})" "\n"}},
       "Antigravity erro: " + kept},
      {{{"stderr", a + "{env:VREM_AGY_MCP_TOKEN} rest\n"}, {"exit", 1}}, "Antigravity erro: " + kept},
      {{{"stdout", a + "{env:VREM_AGY_MCP_TOKEN} rest"}}, "Antigravity devolveu saída ilegível: " + kept},
  };
  // One provider serves the three cases, which reach the cut by different ways: an error in a
  // result event, standard error, and output that cannot be parsed.
  auto provider = make(fakes, "antigravity", {}, kConn, paths);
  for (const auto& c : cases) {
    fakes.scenario({{"agy", c.scenario}});
    auto got = ask(provider);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.want) << c.scenario.dump();
  }
}

TEST(CliExec, DroppedRunKillsTheAgentAndLeavesNothing) {
  FakeAgents fakes;
  fakes.scenario({{"codex", {{"sleep", 600}}}});
  auto provider = make(fakes, "codex");
  // The run is dropped after time enough for the fake to start and record
  // itself on a loaded machine, long before the agent would answer.
  auto started = std::chrono::steady_clock::now();
  // The closure lasts until block_on returns, so what it captures by reference stays valid, and
  // the messages sit in the coroutine's own frame for as long as the send may read them. An empty
  // result from within() means that the time ran out.
  auto timed = platform::block_on([&]() -> asio::awaitable<bool> {
    std::vector<Message> m{Message::user("x")};
    auto r = co_await platform::within(10s, provider.send_message(m, std::nullopt, std::nullopt, nullptr, std::nullopt));
    co_return r.has_value();
  }());
  EXPECT_FALSE(timed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  // Proves that the agent had started and recorded its pid; otherwise a run that never began would
  // pass for one that was killed.
  ASSERT_EQ(fakes.runs().size(), 1u);
  ASSERT_TRUE(fakes.last().contains("pid"));
  EXPECT_NE(::kill(fakes.last()["pid"].get<int>(), 0), 0);
  // Cleanup must not depend on the run reaching its end: being dropped halfway has to remove the
  // private folder too.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Follows a tool call the whole way: the provider registers the bridge, the fake agent starts the
// real client binary as that bridge, and the bridge passes calls on to the fake ERP. The fake
// returns the bridge's replies as its answer, which is how the test gets to see them.
TEST(CliExec, AntigravityRunStartsTheRealBridgeAgainstTheErp) {
  test::FakeErp erp;
  FakeAgents fakes;
  auto home = fakes.dir().make_dir("home");
  fakes.env().set("HOME", home.string());
  mcp::McpConnection conn{erp.url("/mcp"), test::FakeErp::token_for("ana", "acme")};
  json dre = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", {{"name", "finance_dre"}, {"arguments", {{"period", "2026-10"}}}}}};
  json other = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "hr_payroll"}}}};
  // Two calls go through the bridge, one for a tool that is allowed and one for a tool that is
  // not.
  fakes.scenario({{"agy", {{"bridge", json::array({dre, other})}}}});
  AgentPaths paths{home, VREM_CLIENT_BIN};
  auto provider = make(fakes, "antigravity", "gemini-4-argon-medium", conn, paths);
  auto answer = ask(provider, {Message::user("DRE de outubro")}, "Sys");
  ASSERT_TRUE(answer) << answer.error();
  auto replies = json::parse(*answer);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"]["content"][0]["text"], R"(DRE {"period":"2026-10"})");
  EXPECT_EQ(replies[1]["error"]["message"], "A ferramenta hr_payroll não está liberada no Antigravity.");
  auto sent = erp.requests_to("/mcp");
  // Two calls were made but one request arrived: the bridge refused hr_payroll itself, without
  // asking the ERP. The allowed call arrives with the same JSON content.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), dre);

  auto runs = fakes.runs();
  // The first turn takes two processes, in this order: the registration of the bridge, then the
  // chat run that relies on it.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], json({"mcp", "add", "--type", "stdio", "vrem-api", "--", VREM_CLIENT_BIN, "--agy-mcp-bridge"}));
  EXPECT_EQ(runs[1]["argv"], json({"--input-format", "stream-json", "--output-format", "stream-json", "--model",
                                   "gemini-4-argon-medium", "--print", ""}));
  EXPECT_EQ(runs[1]["stdin"], R"({"event":"user","message":{"content":"Sys\n\n---\n\nDRE de outubro"}})" "\n");
  EXPECT_EQ(runs[1]["env"]["VREM_AGY_MCP_URL"], conn.url);
  EXPECT_EQ(runs[1]["env"]["VREM_AGY_MCP_TOKEN"], conn.token);
  // The permission list names the single tool finance_dre. The file belongs to the agent's home,
  // not to the run's private folder, so it is still there to be read after the run.
  EXPECT_EQ(test::read_file(home / ".gemini/antigravity-cli/settings.json"),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp(vrem-api/finance_dre)\"\n    ]\n  }\n}\n");

  // Registered once: the next turn runs the agent alone.
  ASSERT_TRUE(ask(provider, {Message::user("de novo")}));
  runs = fakes.runs();
  // Two runs from the first turn plus one: a second registration would make it four.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2]["argv"][0], "--input-format");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vrem::providers::cli_exec
