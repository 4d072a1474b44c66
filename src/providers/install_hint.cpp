/*
 * Chooses the hint for a provider that lacks a key, does not answer or is not installed. Each
 * lookup compares the kind and fills the result through hint(); a kind it does not know gives
 * nothing. For a command-line agent, not_installed() joins the agent's install line, path_fix()
 * and a version check into one command.
 */
#include "providers/install_hint.hpp"

#include <fmt/format.h>

#include "shared/agents.hpp"

namespace vrem::providers::install_hint {

// Without a command the hint offers just the page and the note.
shared::InstallHint hint(std::optional<std::string> command, std::string_view docs_url, std::string_view docs_label,
                         std::string_view note) {
  shared::InstallHint h;
  h.shell = "Terminal";
  h.command = std::move(command);
  h.docs_url = std::string(docs_url);
  h.docs_label = std::string(docs_label);
  h.note = std::string(note);
  return h;
}

std::optional<shared::InstallHint> credentials(std::string_view kind) {
  if (kind == "openai_api")
    return hint(std::nullopt, pages::openai_keys, "settings.provider.open_console", "settings.provider.note_paste_key");
  if (kind == "anthropic_api")
    return hint(std::nullopt, pages::anthropic_keys, "settings.provider.open_console",
                "settings.provider.note_paste_key");
  return std::nullopt;
}

std::optional<shared::InstallHint> not_running(std::string_view kind) {
  if (kind == "ollama")
    return hint(std::string("ollama serve"), pages::ollama_download, "settings.provider.open_download",
                "settings.provider.note_keep_running");
  if (kind == "lm_studio")
    return hint(std::nullopt, pages::lm_studio_server_docs, "settings.provider.open_docs",
                "settings.provider.note_lmstudio_server");
  return std::nullopt;
}

// The first export acts on the open terminal, the rest on later ones. Single quotes keep "$HOME"
// literal both in the search and in the appended line, so pasting the command again finds the
// earlier entry and adds no second one.
std::string path_fix(std::string_view dir) {
  return fmt::format(
      R"(export PATH="{0}:$PATH"; rc="$HOME/.zshrc"; [ -n "$BASH_VERSION" ] && rc="$HOME/.bashrc"; grep -qs '{0}' "$rc" || echo 'export PATH="{0}:$PATH"' >> "$rc")",
      dir);
}

std::optional<shared::InstallHint> not_installed(std::string_view kind) {
  if (const auto* agent = shared::cli_agent::cli_agent(kind)) {
    // The path is fixed before the version check so that the new executable is found in the same
    // terminal. Semicolons let the later steps run even when an earlier one fails.
    auto command = fmt::format("{}; {}; {} --version", agent->install_unix, path_fix(agent->bin_dir_unix),
                               agent->executable);
    return hint(std::move(command), agent->docs_url, "settings.provider.open_docs", agent->note_key);
  }
  if (kind == "ollama")
    return hint(std::string("brew install ollama; ollama serve"), pages::ollama_download,
                "settings.provider.open_download", "settings.provider.note_keep_running");
  if (kind == "lm_studio")
    return hint(std::nullopt, pages::lm_studio_download, "settings.provider.open_download",
                "settings.provider.note_lmstudio_server");
  return std::nullopt;
}

}  // namespace vrem::providers::install_hint
