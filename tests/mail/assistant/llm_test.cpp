// The mail assistant's one-shot run: the provider check (Antigravity's
// settings under a temporary HOME), the HTTP road with its temperature retry
// against the fake model server, the text runs of fake agents, the limit,
// and blank and padded answers.
#include "mail/assistant/llm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/llm.hpp"
#include "platform/runtime.hpp"
#include "providers/agents_fixture.hpp"
#include "shared/text.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace llm = vrem::mail::llm;
using vrem::providers::Endpoints;
using vrem::providers::ProviderConfig;
using vrem::test::FakeLlm;
using vrem::test::Recorded;
using vrem::test::Reply;
using vrem::test::Vendor;

// Every kind gets the same key and model, so a test that needs one missing clears it afterwards,
// as the Anthropic key test does.
ProviderConfig config_of(std::string type) {
  ProviderConfig c;
  c.type = std::move(type);
  c.api_key = "sk-test";
  c.model = "m1";
  return c;
}

std::string openai_answer(std::string_view content) {
  // The extra braces around the choice make `choices` an array of one. Without them the JSON
  // library would read the list of string-first pairs as an object.
  return nlohmann::json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// Points all the HTTP vendors at one fake server, so the vendor under test is chosen by the
// config's type alone. The system and user texts are fixed, which lets the tests look for them in
// the recorded requests.
class MailLlm : public ::testing::Test {
 protected:
  Endpoints endpoints() const { return {fake.openai_host(), fake.anthropic_host(), fake.ollama_url(), fake.lm_studio_url()}; }
  vrem::Result<std::string> run(ProviderConfig c, llm::Timings t = {}) {
    return vrem::platform::block_on(llm::complete(std::move(c), endpoints(), "sistema", "usuário", t));
  }
  FakeLlm fake;
};

TEST_F(MailLlm, NoProviderIsRefusedBeforeAnyRequest) {
  for (std::string type : {"", "none"})
    EXPECT_EQ(run(config_of(type)).error(), "Nenhum provedor de IA configurado. Vá em Configurações › Provedor de IA.");
  EXPECT_EQ(fake.http().request_count(), 0u);
  EXPECT_TRUE(llm::check_provider(config_of("openai_api")));
  EXPECT_TRUE(llm::check_provider(config_of("claude_code")));  // no text_args, but a text run of its own
  // The check does not vouch for the kind. An unknown one passes here and fails later, when
  // `complete` tries to build the provider, with the `Provider desconhecido` text tested further
  // down.
  EXPECT_TRUE(llm::check_provider(config_of("unknown_kind")));
}

TEST_F(MailLlm, AsksOnceWithTheTemperatureAndNoTools) {
  fake.answer(Vendor::openai, Reply::json(openai_answer("  Olá, Rui.\n\n")));
  auto r = run(config_of("openai_api"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "  Olá, Rui.\n\n");  // untrimmed: each command cleans it
  auto reqs = fake.requests_to(Vendor::openai);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  // Compared as a float with a small tolerance, since 0.2 has no exact binary form and may be
  // written out from either precision.
  EXPECT_FLOAT_EQ(body.at("temperature").get<float>(), 0.2f);
  EXPECT_FALSE(body.contains("tools"));
  // Holds both when `stream` is absent and when it is sent as false.
  EXPECT_FALSE(body.value("stream", false));
  EXPECT_EQ(body.at("messages").size(), 2u);
  EXPECT_EQ(body.at("messages")[0].at("content"), "sistema");
  EXPECT_EQ(body.at("messages")[1].at("role"), "user");
  EXPECT_EQ(body.at("messages")[1].at("content"), "usuário");
}

// The retry depends on the error's text: the replies spell the word `Temperature` and
// `TEMPERATURE`, so the match must ignore case. The first half has the second request succeed, the
// other half has it fail too.
TEST_F(MailLlm, ARefusedTemperatureIsAskedOnceMoreWithoutIt) {
  std::atomic<int> calls{0};
  fake.http().on("POST", std::string(FakeLlm::path(Vendor::openai)), [&](const Recorded& r) {
    ++calls;
    // The quotes are part of the search, so it finds the JSON key and not the word inside some
    // text.
    if (r.body.find("\"temperature\"") != std::string::npos)
      return Reply::json(R"({"error":{"message":"Unsupported value: 'Temperature' does not support 0.2"}})", 400);
    return Reply::json(openai_answer("sem temperatura"));
  });
  auto r = run(config_of("openai_api"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "sem temperatura");
  EXPECT_EQ(calls.load(), 2);

  // Refused both times: no third request, the second text reported.
  calls = 0;
  // Takes the place of the first handler. It gives the two attempts different messages, which
  // shows whose error the caller gets.
  fake.http().on("POST", std::string(FakeLlm::path(Vendor::openai)), [&](const Recorded& r) {
    ++calls;
    bool with = r.body.find("\"temperature\"") != std::string::npos;
    return Reply::json(with ? R"({"error":{"message":"bad TEMPERATURE"}})" : R"({"error":{"message":"segunda"}})", 400);
  });
  r = run(config_of("openai_api"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("A IA falhou: ")) << r.error();
  // The first refusal's text is dropped; the retry's own error is what the user reads.
  EXPECT_NE(r.error().find("segunda"), std::string::npos) << r.error();
  EXPECT_EQ(calls.load(), 2);
}

// A 307 asks the client to repeat the same method and body elsewhere, so following it would hand
// the e-mail's text to another server. The redirect must end as an ordinary error instead.
TEST_F(MailLlm, ARedirectIsReportedAndTheOtherServerHearsNothing) {
  vrem::test::FakeHttp other;
  other.on("POST", "/v1/messages", Reply::json("{}"));
  Reply moved = Reply::redirect(other.url("/v1/messages"), 307);
  // The error quotes the reply's body after the status, so the body needs a text that can be
  // recognised.
  moved.body = "moved";
  fake.answer(Vendor::anthropic, moved);
  auto r = run(config_of("anthropic_api"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A IA falhou: Anthropic 307 \xE2\x80\x94 moved");
  EXPECT_EQ(fake.requests_to(Vendor::anthropic).size(), 1u);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(MailLlm, OtherErrorsFailAtOnceCutTo300Characters) {
  // 400 letters and 200 two-byte characters: 600 characters in 800 bytes, well over the limit by
  // either count.
  std::string long_text(400, 'x');
  for (int i = 0; i < 200; ++i) long_text += "é";
  fake.answer(Vendor::openai, Reply::json(nlohmann::json{{"error", {{"message", long_text}}}}.dump(), 500));
  auto r = run(config_of("openai_api"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().starts_with("A IA falhou: ")) << r.error();
  // The 300 characters are counted after the prefix `A IA falhou: `, which comes on top. This is a
  // view into `r`, so `r` must not be reassigned while `kept` is in use.
  std::string_view kept = std::string_view(r.error()).substr(std::string_view("A IA falhou: ").size());
  std::size_t chars = 0;
  // Steps by the size of each decoded character, so it counts characters and not bytes.
  for (std::size_t i = 0; i < kept.size(); i += vrem::shared::text::decode_utf8(kept, i).size) ++chars;
  EXPECT_EQ(chars, 300u);
  EXPECT_TRUE(vrem::shared::text::valid_utf8(kept));
  // A single request: an error that does not speak of the temperature is not tried again.
  EXPECT_EQ(fake.requests_to(Vendor::openai).size(), 1u);

  // The factory's own texts arrive the same way.
  EXPECT_EQ(run(config_of("unknown_kind")).error(), "A IA falhou: Provider desconhecido: unknown_kind");
  auto no_key = config_of("anthropic_api");
  no_key.api_key = "";
  EXPECT_EQ(run(no_key).error(), "A IA falhou: API key da Anthropic nao configurada");
}

TEST_F(MailLlm, BlankAnswersFail) {
  // The reply is a valid success whose content is spaces and line breaks. It must be refused as no
  // answer, although an answer with some text keeps its padding.
  fake.answer(Vendor::ollama, Reply::json(R"({"message":{"role":"assistant","content":"  \n \n"},"done":true})"));
  EXPECT_EQ(run(config_of("ollama")).error(), "A IA não respondeu nada. Tente de novo.");
}

// The reply is held back for 20 s and the limit is 150 ms, so finishing inside 10 s proves that
// the run did not wait for the server. The message says 1 s because a limit below one second must
// not be shown as 0.
TEST_F(MailLlm, TheLimitDropsTheRequestInFlight) {
  Reply slow = Reply::json(openai_answer("tarde"));
  slow.head_delay = std::chrono::seconds(20);
  fake.answer(Vendor::openai, slow);
  llm::Timings t;
  t.limit = std::chrono::milliseconds(150);
  auto started = std::chrono::steady_clock::now();
  auto r = run(config_of("openai_api"), t);
  EXPECT_EQ(r.error(), "A IA não respondeu em 1 s. Tente de novo.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Returning early is not enough: the connection has to be closed as well, or the request would
  // go on in the background.
  EXPECT_TRUE(fake.http().wait_for_client_close(1, std::chrono::seconds(10)));
}

// ---------------------------------------------------------------- the provider check

TEST(MailLlmCheck, AntigravitySettingsUnderHome) {
  using vrem::providers::testing::ScopedEnv;
  // The `{}` in these texts stands for the full path of the offending file and is filled in by the
  // loop below.
  const std::string approval = "O Antigravity está configurado para liberar ferramentas sem pedir ({}). Remova as "
                               "regras `permissions.allow` ou o modo `always-proceed`, ou escolha outro provedor em "
                               "Configurações › Provedor de IA.";
  const std::string unreadable = "Não consegui ler {}: confira o arquivo antes de usar o Antigravity no e-mail.";
  const std::string servers = "O Antigravity tem servidores MCP configurados ({}): as ferramentas deles ficariam à "
                              "disposição do e-mail. Remova-os ou escolha outro provedor em Configurações › Provedor de IA.";
  const std::string settings = ".gemini/antigravity-cli/settings.json";
  const std::string config_mcp = ".gemini/config/mcp_config.json";
  const std::string home_mcp = ".gemini/mcp_config.json";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // path under HOME -> content
    std::string refusal;                        // template; empty: passes
    std::string names;                          // the file the refusal names
  };
  // An MCP entry passes when it has both the name `vrem-api` and the switch among its args. The
  // cases below take away one or the other, and each time the file is refused.
  const std::string bridge = R"({"mcpServers":{"vrem-api":{"command":"/opt/vrem","args":["x","--agy-mcp-bridge"]}}})";
  // Settings are refused for an allow rule beyond the own one, even a number, or for
  // `always-proceed` as a value at any depth; as a key it passes. An MCP file passes when blank,
  // an empty object, without servers or with the own bridge. Files are judged in the order
  // settings, config, home, and the first offender is named. The deep nesting must end in a
  // refusal, not exhaust the stack. `R"j(` is needed where a rule ends in `)"`, which would close
  // a plain raw string.
  std::vector<Case> cases = {
      {"no files at all", {}, "", ""},
      {"settings of zero bytes", {{settings, ""}}, unreadable, settings},
      {"settings not JSON", {{settings, "{permissions"}}, unreadable, settings},
      {"empty allow list", {{settings, R"({"permissions":{"allow":[]}})"}}, "", ""},
      {"only the own rule", {{settings, R"j({"permissions":{"allow":["mcp(vrem-api/finance_dre)"]}})j"}}, "", ""},
      {"own rule and another", {{settings, R"j({"permissions":{"allow":["mcp(vrem-api/finance_dre)","shell(*)"]}})j"}},
       approval, settings},
      {"a number among the rules", {{settings, R"j({"permissions":{"allow":["mcp(vrem-api/finance_dre)",1]}})j"}}, approval,
       settings},
      {"allow of another type", {{settings, R"j({"permissions":{"allow":"shell(*)"}})j"}}, "", ""},
      {"permissions not an object", {{settings, R"({"permissions":["x"]})"}}, "", ""},
      {"always-proceed deep in a list", {{settings, R"({"a":[{"b":[1,{"mode":"always-proceed"}]}]})"}}, approval,
       settings},
      {"always-proceed only as a key", {{settings, R"({"always-proceed":true})"}}, "", ""},
      {"MCP file of white space", {{config_mcp, " \n\t"}}, "", ""},
      {"MCP empty object", {{config_mcp, "{}"}}, "", ""},
      {"MCP empty server list", {{config_mcp, R"({"mcpServers":{},"x":1})"}}, "", ""},
      {"MCP only another key", {{home_mcp, R"({"other":1})"}}, servers, home_mcp},
      {"MCP not JSON", {{home_mcp, "mcpServers:"}}, servers, home_mcp},
      {"settings nested 100,000 deep", {{settings, std::string(100000, '[') + std::string(100000, ']')}}, unreadable,
       settings},
      {"MCP file nested 100,000 deep", {{home_mcp, "{\"mcpServers\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}},
       servers, home_mcp},
      {"own bridge", {{config_mcp, bridge}}, "", ""},
      {"vrem-api without the switch",
       {{config_mcp, R"({"mcpServers":{"vrem-api":{"command":"/opt/vrem","args":["--other"]}}})"}}, servers, config_mcp},
      {"vrem-api without args", {{config_mcp, R"({"mcpServers":{"vrem-api":{"command":"/opt/vrem"}}})"}}, servers,
       config_mcp},
      {"a server of another name",
       {{config_mcp, R"({"mcpServers":{"files":{"command":"x","args":["--agy-mcp-bridge"]}}})"}}, servers, config_mcp},
      {"both MCP files offend", {{config_mcp, R"({"a":1})"}, {home_mcp, R"({"b":1})"}}, servers, config_mcp},
      {"settings checked before MCP files", {{settings, R"({"m":"always-proceed"})"}, {config_mcp, R"({"a":1})"}},
       approval, settings},
  };
  for (const auto& c : cases) {
    // Each case gets an empty home, so files of one cannot decide the next. `home` is declared
    // before `env` and so outlives it.
    vrem::test::TempDir home("home");
    ScopedEnv env;
    env.set("HOME", home.path().string());
    for (const auto& [path, content] : c.files) {
      // The files sit several folders down, and a case lists just the files, so their folders are
      // made first.
      std::filesystem::create_directories((home.path() / path).parent_path());
      vrem::test::write_file(home.path() / path, content);
    }
    auto r = llm::check_provider(config_of("antigravity"));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      // `fmt::runtime` is needed because the template comes from the case and is not a constant
      // the compiler could check.
      EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.refusal), (home.path() / c.names).string())) << c.name;
    }
  }
  // A folder in the place of any of the three files is a missing file.
  {
    vrem::test::TempDir home("home");
    ScopedEnv env;
    env.set("HOME", home.path().string());
    // Creates folders that bear the files' names, so each path exists but cannot be read as a
    // file.
    for (const auto& path : {settings, config_mcp, home_mcp}) std::filesystem::create_directories(home.path() / path);
    auto r = llm::check_provider(config_of("antigravity"));
    EXPECT_TRUE(r) << r.error();
  }
  // Without HOME nothing is read and the check passes.
  ScopedEnv env;
  // `std::nullopt` removes the variable, which is not the same as setting it to an empty string.
  env.set("HOME", std::nullopt);
  EXPECT_TRUE(llm::check_provider(config_of("antigravity")));
  // Other agents are not looked at.
  vrem::test::TempDir home("home");
  env.set("HOME", home.path().string());
  std::filesystem::create_directories(home.path() / ".gemini/antigravity-cli");
  // The same empty settings file that gets `antigravity` refused above, so passing here shows that
  // the type decides whether the files are read.
  vrem::test::write_file(home.path() / settings, "");
  EXPECT_TRUE(llm::check_provider(config_of("gemini")));
}

// ---------------------------------------------------------------- the text runs

class MailLlmAgents : public ::testing::Test {
 protected:
  // The path is stored under the provider's type, which can differ from the program's name:
  // `claude_code` runs `claude`. The spaces around it are deliberate, since a path pasted into the
  // settings with padding must still start the program.
  ProviderConfig agent(std::string type, std::string binary) {
    ProviderConfig c;
    c.type = std::move(type);
    c.cli_paths[c.type] = "  " + fakes.path(binary) + " ";
    return c;
  }
  vrem::Result<std::string> run(ProviderConfig c, llm::Timings t = {}) {
    // The endpoints stay empty because these providers run a local program and need no HTTP
    // address.
    return vrem::platform::block_on(llm::complete(std::move(c), {}, "sistema", "usuário", t));
  }
  vrem::providers::testing::FakeAgents fakes;
};

TEST_F(MailLlmAgents, AgentsAnswerThroughTheirTextRuns) {
  fakes.scenario({{"codex", {{"stdout", "  resposta do codex \n"}}},
                  {"claude", {{"stdout", R"({"type":"result","result":"  resposta do claude ","is_error":false})" "\n"}}}});
  // Compares the whole result, so it fails on an error as well as on a wrong text. Codex prints
  // plain text and its answer arrives trimmed; Claude's comes out of the JSON `result` field with
  // its spaces kept.
  EXPECT_EQ(run(agent("codex", "codex")), "resposta do codex");
  // Codex gets both texts on its stdin, system first, with a ruled line between them. Claude's
  // stdin holds the user text alone.
  EXPECT_EQ(fakes.last()["stdin"], "sistema\n\n---\n\nusuário");
  EXPECT_EQ(run(agent("claude_code", "claude")), "  resposta do claude ");
  EXPECT_EQ(fakes.last()["stdin"], "usuário");

  // A text run's failure arrives unchanged; a blank answer is refused here.
  fakes.scenario({{"codex", {{"stderr", "quebrou"}, {"exit", 3}}}, {"claude", {{"stdout", R"({"type":"result","result":" \n"})" "\n"}}}});
  auto failed = run(agent("codex", "codex"));
  ASSERT_FALSE(failed);
  // Unlike the HTTP failures, an agent's error has no `A IA falhou: ` in front, because its text
  // already names the program.
  EXPECT_TRUE(failed.error().starts_with("O Codex falhou (saída 3)")) << failed.error();
  EXPECT_EQ(run(agent("claude_code", "claude")).error(), "A IA não respondeu nada. Tente de novo.");

  // A refused key ends the draft at once, well inside the limit, as the
  // key's own failure.
  fakes.scenario({{"claude", {{"replay", "claude_key_refused"}, {"line_pause", 2}}}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(agent("claude_code", "claude")).error(),
            "Claude Code: API key invalida (401). Confira a chave ou entre de novo rodando `claude`.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The fake sleeps for 60 s against a limit of 3 s, so an end before 30 s can come neither from the
// agent finishing nor from a wait for it.
TEST_F(MailLlmAgents, TheLimitKillsTheAgent) {
  fakes.scenario({{"codex", {{"sleep", 60}}}});
  llm::Timings t;
  t.limit = std::chrono::seconds(3);  // room for the fake to start and log itself
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(agent("codex", "codex"), t).error(), "A IA não respondeu em 3 s. Tente de novo.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  auto last = fakes.last();
  // The pid comes from the fake's own log, so the limit must leave it time to write one before it
  // is killed.
  ASSERT_TRUE(last.contains("pid"));
  // Signal 0 sends nothing and just tests whether the process exists. A killed child that nobody
  // has waited for would still be found, so this also requires that the run reaped it.
  EXPECT_NE(::kill(last["pid"].get<int>(), 0), 0);  // the child is gone
}

}  // namespace
