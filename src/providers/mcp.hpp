#pragma once
// The ERP's MCP endpoint and the signed-in user's token, as the command-line
// agents get them: the address, the two configuration texts that hand it to
// Claude Code and to Codex, and the scrubbing of the token out of any text
// that may reach the user.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vrem::api::rest_client {
class RestClient;
}

namespace vrem::providers::mcp {

// The name the MCP server is registered under in every agent.
inline constexpr std::string_view kServerName = "vrem-api";
// The one ERP tool the agents may call without asking.
inline constexpr std::string_view kReleasedTool = "finance_dre";
inline constexpr std::string_view kRedacted = "[credencial omitida]";
// Where Claude Code finds the token that its configuration names.
inline constexpr std::string_view kClaudeTokenVariable = "VREM_CLAUDE_MCP_TOKEN";

struct McpConnection {
  std::string url;    // the ERP API base URL without trailing "/", then "/mcp"
  std::string token;  // never empty

  // Nothing when the token is empty.
  static std::optional<McpConnection> make(std::string_view base_url, std::string token);

  // The connection for a chat turn with `kind`, or nothing: no agent, an
  // agent without MCP, or no signed-in user.
  static asio::awaitable<std::optional<McpConnection>> for_provider(std::string_view kind,
                                                                     const api::rest_client::RestClient& erp);

  // Claude Code's MCP configuration (compact JSON, keys sorted). It names
  // the token as "${VREM_CLAUDE_MCP_TOKEN}", which the agent expands from
  // its environment: the file holds no secret.
  std::string claude_config() const;
  // The "-c" override that hands the endpoint to Codex (the token travels in
  // VREM_CODEX_MCP_TOKEN).
  std::string codex_config() const;
  // `text` with every occurrence of the token replaced by "[credencial omitida]".
  std::string redact(std::string_view text) const;
};

// `text` through the connection's redact when there is one.
std::string redact(const std::optional<McpConnection>& mcp, std::string_view text);

}  // namespace vrem::providers::mcp
