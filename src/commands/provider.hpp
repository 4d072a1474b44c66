#pragma once
// The settings screen's provider commands: whether the configured provider
// is ready (`check_provider`), its models (`list_provider_models`), and links
// opened in the default browser (`open_external`).
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/rows_fwd.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "shared/provider.hpp"
#include "shared/result.hpp"

namespace vrem::providers {
struct ProviderConfig;
struct Endpoints;
}  // namespace vrem::providers

namespace vrem::commands::provider {

using shared::ProviderCheck;
using ModelList = std::vector<std::pair<std::string, std::string>>;  // (id, label)

// Bounds of the probes. The key probes and "--version" have none of their
// own in the settings' wording; running out of time reads as their failure.
struct Timings {
  platform::Duration local_server = std::chrono::seconds(5);  // Ollama, LM Studio
  platform::Duration api_key = std::chrono::seconds(10);      // OpenAI, Anthropic key probes
  platform::Duration api_models = std::chrono::seconds(10);
  platform::Duration agent_version = std::chrono::seconds(30);
  platform::Duration agent_models = std::chrono::seconds(30);
};
// The bounds the commands use (tests shrink them). Returns the previous.
Timings set_timings(Timings t);

// ---- check_provider --------------------------------------------------------------

asio::awaitable<Result<ProviderCheck>> check_provider(const providers::Endpoints& endpoints,
                                                      providers::ProviderConfig provider_config,
                                                      std::optional<bool> force_refresh);

// The verdict of a key probe's answer (`body` with the key hidden).
ProviderCheck api_key_verdict(int status, std::string_view body, std::string_view label, std::string_view type);

// ---- list_provider_models ----------------------------------------------------------

asio::awaitable<Result<ModelList>> list_provider_models(const providers::Endpoints& endpoints,
                                                        providers::ProviderConfig provider_config);

// The "models" of a Codex catalog whose "visibility" is "list": (slug,
// display name or slug), in catalog order; "Catalogo do Codex ilegivel: {}"
// when the text is not JSON.
Result<ModelList> parse_codex_catalog(std::string_view text);

// The ids an OpenAI account lists that are chat models, newest names first.
ModelList openai_chat_models(const std::vector<std::string>& ids);

// ---- open_external -------------------------------------------------------------------

// Opens an "https://" address in the default browser; anything else is
// "URL nao permitida: {}".
Status open_external(platform::shell::App& app, std::string url);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::provider
