/*
 * Builds the back end that the settings' type names, or returns an error text when the type is
 * "none" or unknown, or when a required key or connection is missing. The HTTP back ends are
 * tested first and receive the temperature and the stall setting; the command-line agents follow
 * and receive the MCP connection and an optional program path instead. The caller owns the
 * provider it gets.
 */
#include "providers/providers.hpp"

#include "providers/anthropic.hpp"
#include "providers/claude_code.hpp"
#include "providers/cli_exec.hpp"
#include "providers/lm_studio.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"
#include "shared/agents.hpp"
#include "shared/text.hpp"

namespace vrem::providers {

std::optional<std::string_view> ProviderConfig::cli_path(std::string_view kind) const {
  if (cli_paths.empty()) return std::nullopt;
  auto it = cli_paths.find(std::string(kind));
  if (it == cli_paths.end()) return std::nullopt;
  // A path of blanks alone counts as not set. The result is a view into `cli_paths`, valid only
  // while that entry is unchanged.
  auto path = shared::text::trim(it->second);
  if (path.empty()) return std::nullopt;
  return path;
}

Result<std::unique_ptr<provider::LlmProvider>> create_provider(const ProviderConfig& settings,
                                                               std::optional<mcp::McpConnection> connection,
                                                               const Endpoints& endpoints) {
  const std::string& type = settings.type;
  if (type == "none") return fail("Nenhum provider configurado. Va em Configuracoes > Provedor de IA.");
  if (type == "ollama") {
    auto p = std::make_unique<ollama::OllamaProvider>(settings.ollama_url, settings.model, endpoints.ollama_url);
    p->set_temperature(settings.temperature);
    p->set_stall(endpoints.stall);
    return p;
  }
  if (type == "lm_studio") {
    auto p = std::make_unique<lm_studio::LmStudioProvider>(settings.lm_studio_url, settings.model,
                                                           endpoints.lm_studio_url);
    p->set_temperature(settings.temperature);
    p->set_stall(endpoints.stall);
    return p;
  }
  // An empty key counts as missing. The local servers above need none, so they are handled before
  // this.
  bool has_key = settings.api_key && !settings.api_key->empty();
  if (type == "openai_api") {
    if (!has_key) return fail("API key da OpenAI nao configurada");
    auto p = std::make_unique<openai::OpenAiProvider>(*settings.api_key, settings.model, endpoints.openai_url);
    p->set_temperature(settings.temperature);
    p->set_stall(endpoints.stall);
    return p;
  }
  if (type == "anthropic_api") {
    if (!has_key) return fail("API key da Anthropic nao configurada");
    auto p = std::make_unique<anthropic::AnthropicProvider>(*settings.api_key, settings.model,
                                                            endpoints.anthropic_url);
    p->set_temperature(settings.temperature);
    p->set_stall(endpoints.stall);
    return p;
  }
  // Copies the path, so the provider does not depend on the lifetime of `settings`.
  auto override_of = [&](std::string_view kind) -> std::optional<std::string> {
    if (auto p = settings.cli_path(kind)) return std::string(*p);
    return std::nullopt;
  };
  // Has its own class, so it is handled before the agent table, and it is built even without a
  // connection.
  if (type == "claude_code")
    return std::make_unique<claude_code::ClaudeCodeProvider>(std::move(connection), override_of(type), settings.model);
  const auto* agent = shared::cli_agent::cli_agent(type);
  if (!agent) return fail("Provider desconhecido: " + type);
  // Tested before the connection is moved into the provider.
  if (agent->needs_mcp && !connection)
    return fail("Conecte-se a uma empresa da Vrem antes de usar o " + std::string(agent->label) + " no chat.");
  // An agent that is in the table but has no chat arguments gets the same answer as an unknown
  // type.
  if (!agent->chat_args) return fail("Provider desconhecido: " + type);
  return std::make_unique<cli_exec::CliExecProvider>(*agent, override_of(type), settings.model, std::move(connection));
}

}  // namespace vrem::providers
