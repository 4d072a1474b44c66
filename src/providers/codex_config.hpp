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
#include <utility>
#include <vector>

#include "shared/result.hpp"

namespace vrem::providers::codex_config {

// What a run is given of the user's endpoint: "-c" pairs, and variables of
// its environment.
struct Endpoint {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The endpoint settings of the configuration text `config_toml`, read as
// TOML (the keys "openai_base_url" and "model_provider", those of the
// profile that "profile" selects over the top level's, and the table of the
// chosen provider under "model_providers", in whatever layout the file
// writes them), and when it names no base address, `base_url_env`
// (OPENAI_BASE_URL) as "openai_base_url". A text that is no TOML sets
// nothing. Each value goes as one "-c key=value" in TOML, in the order of
// the keys' names. The provider's "experimental_bearer_token" and
// "http_headers" values travel in the environment (named by "env_key" and
// "env_http_headers"), never on the command line.
Endpoint endpoint(std::string_view config_toml, std::optional<std::string_view> base_url_env);

// The same for this user: $CODEX_HOME/config.toml, else ~/.codex/config.toml,
// and OPENAI_BASE_URL.
Endpoint user_endpoint();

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
