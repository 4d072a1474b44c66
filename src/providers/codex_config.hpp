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

#include "shared/result.hpp"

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

// The model catalog `catalog_json` (what "codex debug models --bundled"
// writes: {"models": [...]}) with no tool of any model's own: no code mode
// ("tool_mode", whose "exec" nests apply_patch and the MCP resource
// readers), none of its experimental tools, no apply_patch and no tool
// search. These come with the model, and no feature switch of the command
// line turns them off; the rest of each entry (its instructions, reasoning
// levels, context window) stays as written. An error when the text is no
// catalog with at least one model.
Result<std::string> toolless_catalog(std::string_view catalog_json);

}  // namespace vrem::providers::codex_config
