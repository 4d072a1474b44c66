#pragma once
// The stdio MCP server the Antigravity agent starts ("--agy-mcp-bridge"):
// JSON-RPC messages read one per line from standard input are forwarded to
// the ERP's MCP endpoint and its replies written one per line to standard
// output. Only the released tool is listed and may be called; calls of any
// other tool are refused here, without reaching the endpoint.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrem::platform::http {
class Client;
class Response;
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
  // Lets go of the last exchange that forward kept (its transfer and buffers),
  // once its replies are out: the clean-up is not in the way of the answer.
  void release_last();

 private:
  std::unique_ptr<platform::http::Client> http_;
  std::unique_ptr<platform::http::Response> last_;
  std::string url_;
  std::string token_;
  std::optional<std::string> session_id_;
};

// Sends one message on and gives its replies (Upstream::forward, or a stand-in).
using Forward = std::function<asio::awaitable<std::vector<nlohmann::json>>(const nlohmann::json&)>;

// The replies to one incoming value (a message or a batch), as the lines to
// write: a local refusal, the endpoint's replies, or for a batch one array.
// Only objects are handed to `forward`: any other value, alone or as an
// element of a batch, is answered here as an invalid request.
asio::awaitable<std::vector<nlohmann::json>> handle(const Forward& forward, const nlohmann::json& incoming);

// What to write for one input line (its line break removed; valid UTF-8):
// each reply's compact text followed by "\n", or nothing for a line that is
// not JSON (a blank line, a value nested too deeply) or has no reply.
asio::awaitable<std::string> answer_line(const Forward& forward, std::string_view line);

// Keeps only the released tool in a "tools/list" result.
void filter_tools(nlohmann::json& reply);
// The JSON values of a Server-Sent Events body.
std::vector<nlohmann::json> sse_messages(std::string_view body);
// A JSON-RPC error reply, code -32000.
nlohmann::json error_response(const nlohmann::json& id, std::string_view text);
// The JSON-RPC 2.0 answer to a value that is not a request object: code
// -32600, id null.
nlohmann::json invalid_request();

}  // namespace vrem::providers::agy_bridge
