#pragma once
// The fixed table of the command-line coding agents the assistant can run.
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vrem::shared::cli_agent {

struct CliAgent {
  std::string_view id;
  std::string_view label;
  std::string_view title;
  std::string_view description;
  std::string_view executable;  // file name looked up by the tool resolver
  std::string_view install_unix;
  std::string_view install_windows;
  std::string_view bin_dir_unix;
  std::string_view bin_dir_windows;
  std::string_view docs_url;
  std::string_view note_key;
  std::span<const std::pair<std::string_view, std::string_view>> models;  // (id, label)
  std::optional<std::span<const std::string_view>> text_args;  // "{out}" stands for the answer file
  std::optional<std::string_view> text_prompt_flag;
  std::optional<std::span<const std::string_view>> chat_args;
  std::optional<std::string_view> chat_prompt_flag;
  bool needs_mcp = false;
};

// The five rows in table order: claude_code, codex, copilot, gemini, antigravity.
std::span<const CliAgent> all();
// The row whose id equals `id` byte for byte, or nullptr.
const CliAgent* cli_agent(std::string_view id);

}  // namespace vrem::shared::cli_agent
