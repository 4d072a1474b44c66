#pragma once
// The endpoint settings of the user's own Codex configuration, handed to a
// run that otherwise ignores that configuration: which model provider it
// uses and where that provider lives (a gateway, Azure, a proxy), so that
// the run goes where the user's Codex goes and nothing else of theirs
// applies.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrem::providers::codex_config {

// "-c" pairs for the endpoint settings of the configuration text
// `config_toml` (the keys "openai_base_url" and "model_provider", and the
// table of the chosen provider under "model_providers"), and when the text
// names no base address, `base_url_env` (OPENAI_BASE_URL) as
// "openai_base_url". Lines that are no single-line "key = value" are passed
// over.
std::vector<std::string> endpoint_args(std::string_view config_toml, std::optional<std::string_view> base_url_env);

// The same for this user: $CODEX_HOME/config.toml, else ~/.codex/config.toml,
// and OPENAI_BASE_URL.
std::vector<std::string> user_endpoint_args();

}  // namespace vrem::providers::codex_config
