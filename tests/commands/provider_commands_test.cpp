// check_provider, list_provider_models and open_external through the router,
// against the fake model vendors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/provider.hpp"
#include "commands/vendors_fixture.hpp"

namespace vrem::test {
namespace {

using nlohmann::json;

// A loopback port nothing listens on.
constexpr const char* kRefused = "http://127.0.0.1:1";

// Runs the two provider commands as the interface would, through the router. A command that fails
// comes back as text starting with "ERR: ", while a check that ran and found a problem comes back
// as JSON with ok false, so the tests below expect both forms.
class ProviderCommands : public FakeVendorsApp {
 protected:
  // Without force the forceRefresh key is left out altogether, not sent as null or false, so the
  // command is also tested with the argument absent.
  std::string check(json config, std::optional<bool> force = std::nullopt) {
    json args{{"providerConfig", config}};
    if (force) args["forceRefresh"] = *force;
    return env.text("check_provider", args.dump());
  }
  // ok, kind and message of a check.
  std::string verdict(json config) {
    // An "ERR: " text is not JSON and json::parse would throw on it, so it is returned as it is
    // before parsing.
    std::string r = check(std::move(config));
    if (r.starts_with("ERR: ")) return r;
    json j = json::parse(r);
    // fmt writes a bool as true or false, so a good check reads "true ok OpenAI API autenticada"
    // and can be compared as one string.
    return fmt::format("{} {} {}", j["ok"].get<bool>(), j["kind"].get<std::string>(), j["message"].get<std::string>());
  }
  std::string models(json config) { return env.text("list_provider_models", json{{"providerConfig", config}}.dump()); }
};

TEST_F(ProviderCommands, ChecksOfTheHttpProviders) {
  // The Ollama case without an address expects this URL in its message, so the fixture's default
  // address has to lead to the same fake server.
  std::string base = llm.url();
  struct Case {
    const char* what;
    json config;
    std::string want;
  };
  // A missing or unknown type is an error of the command, whereas an unreachable server or an
  // absent key is a result with ok false and a kind. An empty key and no key at all give the same
  // message.
  const std::vector<Case> cases = {
      {"none", {{"type", "none"}}, "ERR: Nenhum provider selecionado"},
      {"unknown", {{"type", "foo"}}, "ERR: Provider desconhecido: foo"},
      {"ollama", {{"type", "ollama"}}, "true ok Ollama disponivel em " + base},
      {"ollama trailing slash asks //api/tags", {{"type", "ollama"}, {"ollamaUrl", base + "/"}}, "false exec_failed Ollama retornou 404"},
      {"lm studio slashes trimmed for the probe only",
       {{"type", "lm_studio"}, {"lmStudioUrl", base + "/lmstudio/v1//"}},
       "true ok LM Studio disponivel em " + base + "/lmstudio/v1//"},
      {"lm studio down", {{"type", "lm_studio"}, {"lmStudioUrl", kRefused}}, std::string("false not_running LM Studio nao respondeu em ") + kRefused},
      {"openai", {{"type", "openai_api"}, {"apiKey", "sk-1"}}, "true ok OpenAI API autenticada"},
      {"anthropic", {{"type", "anthropic_api"}, {"apiKey", "sk-ant"}}, "true ok Anthropic API autenticada"},
      {"empty key", {{"type", "openai_api"}, {"apiKey", ""}}, "false bad_credentials API key nao configurada. Insira sua key abaixo."},
      {"no key", {{"type", "anthropic_api"}}, "false bad_credentials API key nao configurada. Insira sua key abaixo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(c.config), c.want);
  }
  // A "none" check fails even when forced to forget the tool cache.
  EXPECT_EQ(check({{"type", "none"}}, true), "ERR: Nenhum provider selecionado");
  // The trailing slash went to the Ollama server as it is.
  bool doubled = false;
  // The address ending in "/" joined with "/api/tags" gives "//api/tags". The whole log is
  // searched because the other cases left their requests in it too.
  for (const auto& r : llm.http().requests()) doubled = doubled || r.target == "//api/tags";
  EXPECT_TRUE(doubled);
  // The key probes: OpenAI's models with a bearer, Anthropic's one-token message.
  auto openai = llm.model_requests(Vendor::openai);
  // Two openai_api cases ran above but one request is expected: the empty key must be turned down
  // before anything is sent. The assert also guards the index below.
  ASSERT_EQ(openai.size(), 1u);
  EXPECT_EQ(openai[0].header("Authorization"), "Bearer sk-1");
  auto anthropic = llm.requests_to(Vendor::anthropic);
  ASSERT_EQ(anthropic.size(), 1u);
  // The body is compared as text, so the order of the keys and the spacing count as well as the
  // values.
  EXPECT_EQ(anthropic[0].body, R"({"model":"claude-haiku-4-5","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(anthropic[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(anthropic[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(anthropic[0].header("content-type"), "application/json");
}

TEST_F(ProviderCommands, KeyProbeStatuses) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // Success is not simply any 2xx: 204 fails, and its text ends after the colon because an HTTP
  // 204 carries no body. A 429 passes, since the key was recognised before the limit applied.
  const std::vector<Case> cases = {
      {Reply::json("{}", 401), "false bad_credentials API key invalida"},
      {Reply::json("{}", 403), "false bad_credentials API key sem permissao"},
      {Reply::json("{}", 429), "true ok OpenAI API autenticada (rate limited, mas key valida)"},
      {Reply::json("{}", 204), "false exec_failed OpenAI retornou 204: "},
      // A body that echoes the key never shows it.
      {Reply::json(R"({"error":"bad key sk-secret-9"})", 500),
       R"(false exec_failed OpenAI retornou 500: {"error":"bad key [credencial omitida]"})"},
  };
  for (const auto& c : cases) {
    // Replaces the reply of the previous case, so each status is seen by exactly the check that
    // follows it.
    llm.models(Vendor::openai, c.reply);
    EXPECT_EQ(verdict({{"type", "openai_api"}, {"apiKey", "sk-secret-9"}}), c.want);
  }
  llm.reset(Vendor::openai);
  llm.refuse_key(Vendor::anthropic);
  EXPECT_EQ(verdict({{"type", "anthropic_api"}, {"apiKey", "k"}}), "false bad_credentials API key invalida");
}

TEST_F(ProviderCommands, KeyProbeThatCannotConnect) {
  // The key providers take their address from the settings, not from providerConfig as Ollama
  // does, so it has to be changed before the app starts.
  env.adjust = [](app::config::Settings& s) { s.openai_url = kRefused; };
  ASSERT_TRUE(env.start());
  EXPECT_EQ(verdict({{"type", "openai_api"}, {"apiKey", "k"}}),
            std::string("false exec_failed Falha na conexao: error sending request for url (") + kRefused + "/v1/models)");
}

// A vendor address that redirects elsewhere ends the key probe and the key
// model lists there: the 3xx is an answer like any other, and the other
// server hears nothing, the key least of all.
TEST_F(ProviderCommands, KeyRequestsFollowNoRedirect) {
  // Both methods get a good reply here, so a client that followed the redirect would report
  // success and fail the comparisons below. A 307 keeps the method and body, so the Anthropic
  // probe would arrive as a POST.
  FakeHttp other;
  other.on("GET", "/elsewhere", Reply::json(R"({"data":[]})"));
  other.on("POST", "/elsewhere", Reply::json("{}"));
  Reply moved = Reply::redirect(other.url("/elsewhere"), 307);
  moved.body = "moved";
  llm.models(Vendor::openai, moved);
  llm.models(Vendor::anthropic, moved);
  // Anthropic's check posts a message while its list reads the models, so both routes must
  // redirect.
  llm.answer(Vendor::anthropic, moved);
  EXPECT_EQ(verdict({{"type", "openai_api"}, {"apiKey", "sk-1"}}), "false exec_failed OpenAI retornou 307: moved");
  EXPECT_EQ(verdict({{"type", "anthropic_api"}, {"apiKey", "sk-ant"}}),
            "false exec_failed Anthropic retornou 307: moved");
  // The list error gives the status alone; the check above also quotes the body, "moved".
  EXPECT_EQ(models({{"type", "openai_api"}, {"apiKey", "sk-1"}}), "ERR: OpenAI retornou 307");
  EXPECT_EQ(models({{"type", "anthropic_api"}, {"apiKey", "sk-ant"}}), "ERR: Anthropic retornou 307");
  // One request from the check and one from the list: neither is retried after the 307.
  EXPECT_EQ(llm.model_requests(Vendor::openai).size(), 2u);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(ProviderCommands, ModelListsOfTheHttpProviders) {
  struct Case {
    const char* what;
    json config;
    std::string want;
  };
  std::string base = llm.url();
  // Providers without an HTTP model list give an empty list, not an error. Each entry is a pair of
  // id and shown name. The OpenAI order is descending by text, so "o3-mini" comes before "gpt-4o"
  // and "chatgpt-4o-latest" is last.
  const std::vector<Case> cases = {
      {"none", {{"type", "none"}}, "[]"},
      {"claude code", {{"type", "claude_code"}}, "[]"},
      {"copilot", {{"type", "copilot"}}, "[]"},
      {"openai: chat models, newest names first", {{"type", "openai_api"}, {"apiKey", "k"}},
       R"([["o3-mini","o3-mini"],["gpt-4o","gpt-4o"],["chatgpt-4o-latest","chatgpt-4o-latest"]])"},
      {"anthropic: display names, id when none", {{"type", "anthropic_api"}, {"apiKey", "k"}},
       R"([["claude-sonnet-4-5","Claude Sonnet 4.5"],["claude-haiku-4-5","claude-haiku-4-5"]])"},
      {"ollama", {{"type", "ollama"}}, R"([["llama3:latest","llama3:latest"],["qwen2.5","qwen2.5"]])"},
      {"lm studio /v1/", {{"type", "lm_studio"}, {"lmStudioUrl", base + "/lmstudio/v1/"}},
       R"([["qwen2.5-7b-instruct","qwen2.5-7b-instruct"]])"},
      {"no key", {{"type", "openai_api"}, {"apiKey", ""}}, "ERR: API key nao configurada"},
      {"ollama down", {{"type", "ollama"}, {"ollamaUrl", kRefused}}, std::string("ERR: Ollama nao respondeu em ") + kRefused},
      {"lm studio down", {{"type", "lm_studio"}, {"lmStudioUrl", kRefused}},
       std::string("ERR: LM Studio nao respondeu em ") + kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(models(c.config), c.want);
  }
  auto anthropic = llm.model_requests(Vendor::anthropic);
  ASSERT_EQ(anthropic.size(), 1u);
  EXPECT_EQ(anthropic[0].target, "/v1/models?limit=100");
  EXPECT_EQ(anthropic[0].header("anthropic-version"), "2023-06-01");
  // The configured address ended in "/v1/", yet the path has a single slash before "models", so
  // the trailing one was trimmed.
  EXPECT_EQ(llm.model_requests(Vendor::lm_studio).at(0).target, "/lmstudio/v1/models");

  // Failures of the answers.
  llm.models(Vendor::ollama, Reply::json(R"({"other":[]})"));
  // Valid JSON without the expected "models" key counts as no models; only a bad status or an
  // unreadable body is an error.
  EXPECT_EQ(models({{"type", "ollama"}}), "[]");
  llm.models(Vendor::ollama, Reply::json("{}", 500));
  EXPECT_EQ(models({{"type", "ollama"}}), "ERR: Ollama retornou 500");
  llm.models(Vendor::openai, Reply::text("not json"));
  EXPECT_EQ(models({{"type", "openai_api"}, {"apiKey", "k"}}),
            "ERR: error decoding response body for url (" + base + "/v1/models)");
  llm.refuse_key(Vendor::anthropic);
  EXPECT_EQ(models({{"type", "anthropic_api"}, {"apiKey", "k"}}), "ERR: Anthropic retornou 401");
}

// Needs no fixture, as the parser works on the text alone.
TEST(ProviderModels, CodexCatalog) {
  using commands::provider::ModelList;
  auto list = commands::provider::parse_codex_catalog(
      R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},{"slug":"hidden","visibility":"hide"},)"
      R"({"slug":"plain","visibility":"list"},{"display_name":"no slug","visibility":"list"},{"slug":"x","visibility":"LIST"}]})");
  ASSERT_TRUE(list);
  // Three entries drop out: one hidden, one without a slug, and one whose "LIST" fails the
  // case-sensitive match. "plain" has no display name, so its slug serves as both.
  EXPECT_EQ(*list, (ModelList{{"gpt-5", "GPT-5"}, {"plain", "plain"}}));
  // A "models" that is not an array yields an empty list, while text that is not JSON, as below,
  // is an error.
  EXPECT_EQ(commands::provider::parse_codex_catalog(R"({"models":{}})").value(), ModelList{});
  auto bad = commands::provider::parse_codex_catalog("Error: not logged in");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Catalogo do Codex ilegivel: ")) << bad.error();
}

TEST_F(ProviderCommands, OpenExternalOnlyHandsOnSecureAddresses) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://docs.vrem.app/x?a=1 b", true}, {"https://", true},        {"http://vrem.app", false},
      {"mailto:a@b.c", false},                 {"/etc/passwd", false},    {"HTTPS://vrem.app", false},
      {" https://vrem.app", false},
  };
  // The cast is unchecked and holds only while the test app runs on the headless backend, which
  // records addresses instead of opening them.
  auto& headless = static_cast<platform::shell::Headless&>(env.app().backend());
  std::vector<std::string> want_opened;
  for (const auto& c : cases) {
    std::string r = env.text("open_external", json{{"url", c.url}}.dump());
    EXPECT_EQ(r, c.opened ? "null" : "ERR: URL nao permitida: " + c.url);
    if (c.opened) want_opened.push_back(c.url);
  }
  // Comparing the full lists checks order and exact text, including the unescaped space in the
  // first address, and would expose a refused address that was opened anyway.
  EXPECT_EQ(headless.opened_urls(), want_opened);
}

}  // namespace
}  // namespace vrem::test
