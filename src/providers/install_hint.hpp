#pragma once
// What the provider check shows when a provider cannot work: a command to
// paste into a terminal, a page to open and a note (both translation keys).
#include <optional>
#include <string>
#include <string_view>

#include "shared/provider.hpp"

namespace vrem::providers::install_hint {

// The vendors' pages the hints open.
namespace pages {
inline constexpr std::string_view openai_keys = "https://platform.openai.com/api-keys";
inline constexpr std::string_view anthropic_keys = "https://console.anthropic.com/settings/keys";
inline constexpr std::string_view ollama_download = "https://ollama.com/download";
inline constexpr std::string_view lm_studio_server_docs = "https://lmstudio.ai/docs/app/api";
inline constexpr std::string_view lm_studio_download = "https://lmstudio.ai/download";
}  // namespace pages

shared::InstallHint hint(std::optional<std::string> command, std::string_view docs_url, std::string_view docs_label,
                         std::string_view note);

// A missing or refused API key ("openai_api", "anthropic_api").
std::optional<shared::InstallHint> credentials(std::string_view kind);
// A local server that does not answer ("ollama", "lm_studio").
std::optional<shared::InstallHint> not_running(std::string_view kind);
// A missing executable (an agent id, "ollama", "lm_studio").
std::optional<shared::InstallHint> not_installed(std::string_view kind);

// The shell line that puts `bin_dir` ("$HOME" unexpanded) in front of PATH
// now and in the shell's start-up file once.
std::string path_fix(std::string_view bin_dir);

}  // namespace vrem::providers::install_hint
