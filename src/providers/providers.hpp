#pragma once
// The user's provider settings, as the interface sends them with every
// assistant command, and the provider they name.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/limits.hpp"
#include "platform/runtime.hpp"
#include "providers/mcp.hpp"
#include "providers/provider.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::providers {

struct ProviderConfig {
  // "none", "ollama", "lm_studio", "openai_api", "anthropic_api",
  // "claude_code" or a command-line agent id.
  std::string type;
  std::optional<std::string> api_key;        // "apiKey"
  std::optional<std::string> model;          // absent: the provider's default
  std::optional<std::string> ollama_url;     // "ollamaUrl"
  std::optional<std::string> lm_studio_url;  // "lmStudioUrl"
  std::map<std::string, std::string> cli_paths;  // "cliPaths": executable overrides by kind
  // Never read from JSON: the sampling temperature of the HTTP providers.
  std::optional<float> temperature;

  // The override executable of `kind`, trimmed (Unicode white space), or
  // nothing when there is none or it is blank.
  std::optional<std::string_view> cli_path(std::string_view kind) const;

  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = ProviderConfig;
    return record<A>("ProviderConfig", field("type", &A::type), field("apiKey", &A::api_key),
                     field("model", &A::model), field("ollamaUrl", &A::ollama_url),
                     field("lmStudioUrl", &A::lm_studio_url), defaulted("cliPaths", &A::cli_paths));
  }
};

// The vendors' addresses, filled from the application's built-in settings.
struct Endpoints {
  std::string openai_url;     // scheme and host of the OpenAI API
  std::string anthropic_url;  // scheme and host of the Anthropic API
  std::string ollama_url;     // default Ollama base URL
  std::string lm_studio_url;  // default LM Studio base URL (its path included)
  // An HTTP provider's call ends when its server has sent nothing for this long.
  platform::Duration stall = platform::limits::kModelStall;
};

// The provider the settings name, or the text that tells the user what is
// missing. Contacts no server and starts no process. The temperature reaches
// the HTTP providers. `connection` is the ERP's MCP endpoint for the agents
// that reach the ERP's tools (the chat builds it; the mail assistant passes
// none); a provider that does not keep it drops it.
Result<std::unique_ptr<provider::LlmProvider>> create_provider(const ProviderConfig& settings,
                                                               std::optional<mcp::McpConnection> connection,
                                                               const Endpoints& endpoints);

}  // namespace vrem::providers
