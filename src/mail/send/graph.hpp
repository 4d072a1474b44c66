#pragma once
// Sending through Microsoft Graph v1.0 for accounts that sign in with
// Microsoft OAuth. A message that fits one request is posted whole, as MIME,
// to "/me/sendMail"; a larger one goes by Graph's road for large files: a
// draft made from the MIME of what fits, an upload session per attachment
// left out of it (chunks of at most 4 MB), and the draft's send. Throttling
// (429, 503) is waited out a few times; an answer lost after the whole
// message went out is told as a send that may have happened. Also the
// account test's read of "/me?$select=id". Every Graph request is retried
// once with a token refreshed by force after a 401.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/error.hpp"
#include "mail/send/outbox.hpp"
#include "platform/http.hpp"

namespace vrem::mail::microsoft {
struct MicrosoftAuth;
enum class TokenPurpose;
}  // namespace vrem::mail::microsoft

namespace vrem::mail::graph {

struct Options {
  std::string root = "https://graph.microsoft.com/v1.0";  // the service root
  // A request ends when no byte moved either way for this long; an upload
  // that keeps moving on a slow link is never cut.
  std::chrono::steady_clock::duration stall = std::chrono::seconds(120);
  std::string extra_ca_file;  // tests: a CA trusted on top of the system store
  // The largest request body Graph takes (it answers 413 above it).
  std::size_t request_limit = 4 * 1024 * 1024;
  // The bytes of one upload-session PUT: 12 × 320 KiB, under 4 MB.
  std::size_t chunk = 12 * 320 * 1024;
  // Throttling (429, 503): sends of one request in all, the longest
  // Retry-After waited out, and the wait when the answer names none.
  int busy_tries = 4;
  std::chrono::steady_clock::duration busy_wait_max = std::chrono::seconds(30);
  std::chrono::steady_clock::duration busy_wait = std::chrono::seconds(2);
};

template <class T>
using GraphResult = std::expected<T, MailError>;

// A new client for one request; a Final error with the client's text when
// it cannot be built.
GraphResult<platform::http::Client> http(const Options& options);

// Which of the files go to a draft by upload sessions so that the MIME of
// the rest (and of a text body of `body_bytes`) fits one request: none when
// the whole message fits; else the largest first, forwarded messages last.
// The flags follow the files' order.
std::vector<bool> by_upload(const std::vector<outbox::OutgoingFile>& files, std::size_t body_bytes,
                            const Options& options = {});

// One POST of the MIME bytes (standard Base64) to "/me/sendMail", with the
// waits of throttling.
asio::awaitable<GraphResult<void>> send_mime(std::string token, std::string_view mime, const Options& options);
// One GET of "/me?$select=id".
asio::awaitable<GraphResult<void>> check(std::string token, const Options& options);

// Runs `op` with the account's Graph token; after an Auth-kind failure (a
// 401) once more with a token refreshed by force. A failing token request
// is the result.
using TokenOp = std::function<asio::awaitable<GraphResult<void>>(std::string token)>;
asio::awaitable<GraphResult<void>> with_token(const microsoft::MicrosoftAuth& auth, TokenOp op);

// The message: `mime` whole when `uploads` is empty; else `mime` as a draft
// with each of `uploads` attached to it by an upload session, then the
// draft's send. The draft road asks for its own grant before any byte goes
// out; a draft left by a failure before its send is deleted.
asio::awaitable<GraphResult<void>> send(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                        const Options& options = {});
asio::awaitable<GraphResult<void>> send(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                        std::span<const outbox::OutgoingFile> uploads, const Options& options = {});
asio::awaitable<GraphResult<void>> test(const microsoft::MicrosoftAuth& auth, const Options& options = {});

// The refusal of a Graph answer: 401 (kind Auth), 403, 413, any other status.
MailError graph_error(std::uint16_t status, std::string_view body);

}  // namespace vrem::mail::graph
