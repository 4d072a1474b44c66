// Provider selection: which provider each setting builds, or the exact text
// that says what is missing; the temperature reaches only the HTTP bodies.
#include <gtest/gtest.h>

#include "fakes/llm.hpp"
#include "helpers.hpp"
#include "providers/providers.hpp"
#include "shared/agents.hpp"

namespace vrem::providers {
namespace {

using namespace testing;
using test::FakeLlm;
using test::Vendor;

Endpoints endpoints_of(const FakeLlm& llm) {
  return {llm.openai_host(), llm.anthropic_host(), llm.ollama_url(), llm.lm_studio_url()};
}

TEST(CreateProvider, KindAndKeyTable) {
  FakeLlm llm;
  struct Case {
    const char* type;
    std::optional<std::string> key;
    std::string want;  // name() or the error text
    bool ok;
    bool connected = false;  // an MCP connection handed over
  } cases[] = {
      {"none", std::nullopt, "Nenhum provider configurado. Va em Configuracoes > Provedor de IA.", false},
      {"ollama", std::nullopt, "Ollama", true},
      {"lm_studio", "ignored", "LM Studio", true},
      {"openai_api", std::nullopt, "API key da OpenAI nao configurada", false},
      {"openai_api", "", "API key da OpenAI nao configurada", false},
      {"openai_api", " ", "OpenAI API", true},  // not trimmed
      {"anthropic_api", std::nullopt, "API key da Anthropic nao configurada", false},
      {"anthropic_api", "", "API key da Anthropic nao configurada", false},
      {"anthropic_api", "sk-ant", "Anthropic API", true},
      {"OPENAI_API", "k", "Provider desconhecido: OPENAI_API", false},
      {"Ollama", std::nullopt, "Provider desconhecido: Ollama", false},
      {"", std::nullopt, "Provider desconhecido: ", false},
      // Claude Code runs without the ERP tools when there is no connection;
      // the other agents that reach them are refused without one.
      {"claude_code", std::nullopt, "Claude Code", true},
      {"claude_code", std::nullopt, "Claude Code", true, true},
      {"codex", std::nullopt, "Conecte-se a uma empresa da Vrem antes de usar o Codex no chat.", false},
      {"gemini", std::nullopt, "Conecte-se a uma empresa da Vrem antes de usar o Gemini no chat.", false},
      {"antigravity", std::nullopt, "Conecte-se a uma empresa da Vrem antes de usar o Antigravity no chat.", false},
      {"codex", std::nullopt, "Codex", true, true},
      {"gemini", std::nullopt, "Gemini", true, true},
      {"antigravity", std::nullopt, "Antigravity", true, true},
      {"copilot", std::nullopt, "Copilot", true},
      {"Codex", std::nullopt, "Provider desconhecido: Codex", false, true},
  };
  for (const auto& c : cases) {
    ProviderConfig settings;
    settings.type = c.type;
    settings.api_key = c.key;
    std::optional<mcp::McpConnection> connection;
    if (c.connected) connection = mcp::McpConnection{"http://erp/mcp", "tok"};
    auto p = create_provider(settings, connection, endpoints_of(llm));
    if (c.ok) {
      ASSERT_TRUE(p) << c.type << ": " << p.error();
      EXPECT_EQ((*p)->name(), c.want);
      bool tools = std::string_view(c.type).ends_with("_api");
      EXPECT_EQ((*p)->supports_tools(), tools) << c.type;
      // Of the command-line agents only Claude Code streams.
      bool agent = shared::cli_agent::cli_agent(c.type) != nullptr;
      EXPECT_EQ((*p)->supports_streaming(), !agent || std::string_view(c.type) == "claude_code") << c.type;
    } else {
      ASSERT_FALSE(p) << c.type;
      EXPECT_EQ(p.error(), c.want);
    }
  }
}

TEST(CreateProvider, SettingsReachTheRequests) {
  FakeLlm llm;
  struct Case {
    const char* type;
    Vendor vendor;
    const char* with;     // in the body with a temperature of 0.2
  } cases[] = {
      {"ollama", Vendor::ollama, R"(,"options":{"temperature":0.2}})"},
      {"lm_studio", Vendor::lm_studio, R"(,"temperature":0.2})"},
      {"openai_api", Vendor::openai, R"(,"temperature":0.2})"},
      {"anthropic_api", Vendor::anthropic, R"(,"temperature":0.2})"},
  };
  for (const auto& c : cases) {
    for (std::optional<float> t : {std::optional<float>(0.2f), std::optional<float>()}) {
      ProviderConfig settings;
      settings.type = c.type;
      settings.api_key = "key";
      settings.model = "m-1";
      settings.temperature = t;
      auto p = create_provider(settings, std::nullopt, endpoints_of(llm));
      ASSERT_TRUE(p) << c.type;
      auto got = run(**p, {});
      ASSERT_TRUE(got.response) << c.type << ": " << got.response.error();
      auto body = llm.requests_to(c.vendor).back().body;
      EXPECT_EQ(body.ends_with(c.with), t.has_value()) << body;
      EXPECT_EQ(body.find("temperature") != std::string::npos, t.has_value()) << body;
      EXPECT_TRUE(body.starts_with(R"({"model":"m-1",)")) << body;
    }
  }
}

TEST(CreateProvider, BaseUrlSettings) {
  FakeLlm llm;
  ProviderConfig settings;
  settings.type = "lm_studio";
  settings.lm_studio_url = llm.url("/elsewhere/v1/");
  auto p = create_provider(settings, std::nullopt, endpoints_of(llm));
  ASSERT_TRUE(p);
  (void)run(**p, {});
  EXPECT_EQ(llm.http().last().path, "/elsewhere/v1/chat/completions");

  // An empty URL is a value: the request then fails in the provider.
  settings.type = "ollama";
  settings.ollama_url = "";
  p = create_provider(settings, std::nullopt, endpoints_of(llm));
  ASSERT_TRUE(p);
  auto got = run(**p, {});
  ASSERT_FALSE(got.response);
  EXPECT_TRUE(got.response.error().starts_with("Ollama request failed: ")) << got.response.error();
}

}  // namespace
}  // namespace vrem::providers
