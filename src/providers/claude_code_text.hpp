#pragma once
// One-shot text runs of Claude Code in print mode with every tool, every MCP
// server and session persistence switched off.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "shared/result.hpp"

namespace vrem::providers::claude_code_text {

// The shared work folder of the text runs ("vrem-client-mail-ai" in the
// private temporary root), created when missing.
Result<std::filesystem::path> isolated_cwd();

std::vector<std::string> no_tools_args(std::string_view system, std::optional<std::string_view> model);

// Writes the user text to Claude Code's input while its output lines are
// read; the answer is the stream-json result line's text, exact, or the
// error text its lines tell. The limit counts from the end of the writing. A refused key ends the
// run at once, and so does a silence of the agents' stall bound.
asio::awaitable<Result<std::string>> complete(std::string_view system, std::string_view user,
                                              std::optional<std::string_view> override_path,
                                              std::optional<std::string_view> model, platform::Duration limit);

}  // namespace vrem::providers::claude_code_text
