#pragma once
// The stdio MCP server the Antigravity agent starts ("--agy-mcp-bridge"):
// JSON-RPC messages read one per line from standard input are forwarded to
// the ERP's MCP endpoint and its replies written one per line to standard
// output. Only the released tool is listed and may be called; calls of any
// other tool are refused here, without reaching the endpoint.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrem::platform::http {
class Client;
}

namespace vrem::providers::agy_bridge {

// Reads VREM_AGY_MCP_URL and VREM_AGY_MCP_TOKEN and serves until standard
// input ends: 0 then (or when reading or writing fails), 2 without a
// session, 1 when the runtime cannot start.
std::int32_t run();

// The same loop over any pair of descriptors, for tests.
std::int32_t serve(int in_fd, int out_fd, std::string url, std::string token);

class Upstream {
 public:
  Upstream(std::string url, std::string token);
  ~Upstream();
  Upstream(Upstream&&) noexcept;

  // The replies to write for one message (possibly none).
  asio::awaitable<std::vector<nlohmann::json>> forward(const nlohmann::json& message);
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  std::unique_ptr<platform::http::Client> http_;
  std::string url_;
  std::string token_;
  std::optional<std::string> session_id_;
};

// The replies to one incoming value (a message or a batch), as the lines to
// write: a local refusal, the endpoint's replies, or for a batch one array.
asio::awaitable<std::vector<nlohmann::json>> handle(Upstream& upstream, const nlohmann::json& incoming);

// Keeps only the released tool in a "tools/list" result.
void filter_tools(nlohmann::json& reply);
// The JSON values of a Server-Sent Events body.
std::vector<nlohmann::json> sse_messages(std::string_view body);
// A JSON-RPC error reply, code -32000.
nlohmann::json error_response(const nlohmann::json& id, std::string_view text);

}  // namespace vrem::providers::agy_bridge
