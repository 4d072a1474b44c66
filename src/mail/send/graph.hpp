#pragma once
// Sending through Microsoft Graph v1.0 for accounts that sign in with
// Microsoft OAuth: the whole MIME message posted to "/me/sendMail", and the
// account test's read of "/me?$select=id", with one forced Graph token
// refresh after a 401.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "mail/error.hpp"
#include "platform/http.hpp"

namespace vrem::mail::microsoft {
struct MicrosoftAuth;
}

namespace vrem::mail::graph {

struct Options {
  std::string root = "https://graph.microsoft.com/v1.0";  // the service root
  // A request ends when no byte moved either way for this long; an upload
  // that keeps moving on a slow link is never cut.
  std::chrono::steady_clock::duration stall = std::chrono::seconds(120);
  std::string extra_ca_file;  // tests: a CA trusted on top of the system store
};

template <class T>
using GraphResult = std::expected<T, MailError>;

// A new client for one request; a Final error with the client's text when
// it cannot be built.
GraphResult<platform::http::Client> http(const Options& options);

// One POST of the MIME bytes (standard Base64) to "/me/sendMail".
asio::awaitable<GraphResult<void>> send_mime(std::string token, std::string_view mime, const Options& options);
// One GET of "/me?$select=id".
asio::awaitable<GraphResult<void>> check(std::string token, const Options& options);

// Runs `op` with the account's Graph token; after an Auth-kind failure (a
// 401) once more with a token refreshed by force. A failing token request
// is the result.
using TokenOp = std::function<asio::awaitable<GraphResult<void>>(std::string token)>;
asio::awaitable<GraphResult<void>> with_token(const microsoft::MicrosoftAuth& auth, TokenOp op);

asio::awaitable<GraphResult<void>> send(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                        const Options& options = {});
asio::awaitable<GraphResult<void>> test(const microsoft::MicrosoftAuth& auth, const Options& options = {});

// The refusal of a Graph answer: 401 (kind Auth), 403, any other status.
MailError graph_error(std::uint16_t status, std::string_view body);

}  // namespace vrem::mail::graph
