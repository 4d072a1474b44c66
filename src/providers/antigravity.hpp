#pragma once
// What the application knows of the Antigravity agent ("agy"): its one
// stream-json input line, the reading of its stream-json output and error
// texts, the check and registration of the application's stdio MCP bridge as
// its MCP server "vrem-api", the allow rule for the released ERP tool, the
// clean-up of a finished conversation, and its model listing.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/mcp.hpp"
#include "shared/result.hpp"

namespace vrem::providers::antigravity {

// The one line, ending in "\n", that carries `prompt` on the agent's input.
std::string stdin_line(std::string_view prompt);

struct Reply {
  Result<std::string> answer;
  std::optional<std::string> conversation_id;
  bool result_seen = false;
};

// Both hide the connection's token (when one is given) before they cut what
// they quote, so that no part of it survives the cut.
Reply parse_stream(std::string_view output, const std::optional<mcp::McpConnection>& connection = std::nullopt);
std::string failure_message(std::string_view stderr_text,
                            const std::optional<mcp::McpConnection>& connection = std::nullopt);
// Trimmed, then at most 300 characters.
std::string clip(std::string_view text);

// Whether the MCP configuration registers this program (`exe`) as the
// bridge; an error when it is unreadable or "vrem-api" is someone else's.
Result<bool> bridge_installed(std::string_view config_text, std::string_view exe);
// The settings with the allow rules added; nothing when they are there.
Result<std::optional<std::string>> with_allow_rules(std::string_view settings_text);
std::vector<std::string> own_rules(std::span<const std::string_view> tools);
bool mentions(const nlohmann::json& value);
// Removes the files of a finished conversation under $HOME (ids of 36
// hexadecimal digits and dashes only).
void forget(std::string_view conversation_id);
std::vector<std::pair<std::string, std::string>> parse_models(std::string_view listing);

// Registers the bridge (`bridge_exe` "--agy-mcp-bridge") with the agent when
// it is not, and adds the allow rule to the agent's settings.
asio::awaitable<Status> ensure_mcp(const std::filesystem::path& agent_exe, const std::filesystem::path& home,
                                   const std::filesystem::path& bridge_exe);

}  // namespace vrem::providers::antigravity
