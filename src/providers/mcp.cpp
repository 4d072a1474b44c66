/*
 * Pairs the MCP server's URL with a token and writes the pair as each agent's configuration.
 * make() refuses an empty token, and for_provider() goes through it once the agent is known to
 * need the server. The configurations name an environment variable in place of the token, so
 * whoever starts the agent must set it; redact() removes the token from text.
 */
#include "providers/mcp.hpp"

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "shared/agents.hpp"
#include "shared/json.hpp"

namespace vrem::providers::mcp {

// "host" and "host//" both give "host/mcp".
std::optional<McpConnection> McpConnection::make(std::string_view base_url, std::string token) {
  if (token.empty()) return std::nullopt;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return McpConnection{std::string(base_url) + "/mcp", std::move(token)};
}

// An unknown kind, an agent without need of MCP and a failed or empty token all give the same
// empty result, so the caller cannot tell them apart.
asio::awaitable<std::optional<McpConnection>> McpConnection::for_provider(std::string_view kind,
                                                                           const api::rest_client::RestClient& erp) {
  const auto* agent = shared::cli_agent::cli_agent(kind);
  if (!agent || !agent->needs_mcp) co_return std::nullopt;
  auto token = co_await erp.get_jwt();
  if (!token || token->empty()) co_return std::nullopt;
  auto base = co_await erp.base_url();
  co_return make(base, std::move(*token));
}

std::string McpConnection::claude_config() const {
  nlohmann::json server = {
      {"headers", {{"Accept", "application/json, text/event-stream"}, {"Authorization", "Bearer ${" + std::string(kClaudeTokenVariable) + "}"}}},
      {"type", "http"},
      {"url", url}};
  nlohmann::json top = {{"mcpServers", {{std::string(kServerName), std::move(server)}}}};
  return shared::json::dump(top);
}

// The URL is dumped as JSON to get its quotes and escapes. The four closing braces end
// finance_dre, tools, vrem-api and mcp_servers.
std::string McpConnection::codex_config() const {
  std::string out = "mcp_servers={vrem-api={url=";
  out += shared::json::dump(nlohmann::json(url));
  out += ",bearer_token_env_var=\"VREM_CODEX_MCP_TOKEN\",required=true,tools={finance_dre={approval_mode=";
  out += "\"approve\"}}}}";
  return out;
}

std::string McpConnection::redact(std::string_view text) const {
  // An empty token would match at every position without moving `pos`, and the loop below would
  // not end.
  if (token.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(token, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kRedacted);
    // Continues behind the match, so the inserted replacement is not searched again.
    pos = hit + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact(const std::optional<McpConnection>& mcp, std::string_view text) {
  return mcp ? mcp->redact(text) : std::string(text);
}

}  // namespace vrem::providers::mcp
