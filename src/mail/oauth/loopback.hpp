#pragma once
// The minimal HTTP server that receives the one browser redirect of an OAuth
// sign-in on 127.0.0.1. It serves only "/", accepts the redirect only with the
// state the sign-in issued, answers the browser with a small page and hands
// the code (or the provider's refusal as a user message) to the flow.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "shared/result.hpp"

namespace vrem::mail::loopback {

struct Timings {
  // The whole request head of one connection, from its accept: a connection
  // that trickles its bytes gets no more time than a silent one.
  platform::Duration read = std::chrono::seconds(5);
  platform::Duration accept_pause = std::chrono::milliseconds(100);   // after a failed accept
  // Connections served at once; one more closes the oldest of them.
  std::size_t connections = 16;
};

// (error code, error description) -> the message shown to the user.
using Describer = std::function<std::string(std::string_view code, std::string_view description)>;

struct RequestLine {
  std::string path;                           // as sent, not decoded
  std::map<std::string, std::string> params;  // decoded; a repeated key keeps its last value
};

// A listener on 127.0.0.1 and a port the system chooses.
Result<asio::ip::tcp::acceptor> bind_listener();
// The listener's port. Both fail, never throw, with "Não consegui abrir a
// porta local do login ({})." and the system's error text.
Result<std::uint16_t> port_of(const asio::ip::tcp::acceptor& listener);

// Serves connections side by side, each within its head bound, until a
// redirect with the expected state brings a code (the value) or an error
// (the describer's message as the failure): a slow or silent connection of
// another program never holds up the browser's. Dropping the wait closes the
// listener and every connection.
asio::awaitable<Result<std::string>> wait_for_code(asio::ip::tcp::acceptor listener, std::string state,
                                                   Describer describe, Timings timings = {});

// The request head, or nothing when the connection failed, had not sent its
// whole head within `read_limit`, or sent bytes that are not UTF-8.
asio::awaitable<std::optional<std::string>> read_head(asio::ip::tcp::socket& connection,
                                                      platform::Duration read_limit);
std::optional<RequestLine> parse_request_line(std::string_view head);
// Writes one answer and shuts the sending side; failures are ignored.
asio::awaitable<void> respond(asio::ip::tcp::socket& connection, std::string_view status, std::string_view body);
std::string page(std::string_view title, std::string_view message);
std::string google_error(std::string_view code, std::string_view description);

}  // namespace vrem::mail::loopback
