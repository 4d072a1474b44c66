#pragma once
// The one ERP REST client. A RestClient is four shared pointers: the HTTP
// connection pool, the base URL, the session token and the locale, each value
// behind an asynchronous read-write lock. Copies share all four; a detached
// client shares the pool, the base URL and the locale and has its own token.
//
// Every request goes to base URL + path (plain concatenation), carries the
// shared headers, counts only 2xx as success and decodes the answer as JSON.
// Failures are single texts:
//   "Request failed: {}"              nothing could be sent or no answer came
//   "{} — {}"                         non-2xx: status, then the whole body
//                                     (within limits::kErrorBody)
//   "Read failed: {}"                 a 2xx body could not be read
//   "Parse failed: {} — body: {}"     a 2xx body is not JSON of the wanted shape
//   "Connection failed: {}"           health(): no answer within its time-out
// Nothing is retried, and a failure leaves the client unchanged. No lock is
// held across a network wait.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::api::rest_client {

namespace http = platform::http;

struct Timings {
  platform::Duration health = std::chrono::seconds(5);  // the whole /health exchange
  // Every request ends when no byte has moved for this long.
  platform::Duration stall = platform::limits::kErpStall;
  // get_retried_once: the longest Retry-After waited for, and the wait when
  // the answer names none.
  platform::Duration retry_wait_max = std::chrono::seconds(10);
  platform::Duration retry_wait = std::chrono::seconds(1);
};

// Texts longer than this are quoted cut, followed by "…".
inline constexpr std::size_t kQuoteBytes = 400;

// Whether a token or locale may become a header value.
bool header_value_allowed(std::string_view text);

class RestClient {
 public:
  // A new connection pool; the base URL stored as given; no token, no locale.
  // The pool fails only when TLS cannot be initialised: start-up then stops.
  explicit RestClient(std::string base_url, Timings timings = {});
  static Result<RestClient> create(std::string base_url, Timings timings = {});

  // Same pool, base URL and locale; a token lock of its own holding `token`.
  RestClient detached(std::optional<std::string> token) const;
  // Same pool and locale; a base URL and a token lock of its own, so that
  // its requests go to `base_url` whatever the shared one becomes.
  RestClient pinned(std::string base_url, std::optional<std::string> token) const;

  asio::awaitable<void> set_base_url(std::string url) const;
  asio::awaitable<std::string> base_url() const;
  asio::awaitable<void> set_jwt(std::optional<std::string> token) const;
  // Runs `change` on the token under its write lock, so that a decision
  // taken elsewhere and the token it sets form one step for every request.
  // `change` must not block or suspend.
  using JwtChange = std::function<void(std::optional<std::string>&)>;
  asio::awaitable<void> change_jwt(const JwtChange& change) const;
  // An empty token counts as present.
  asio::awaitable<bool> has_jwt() const;
  asio::awaitable<std::optional<std::string>> get_jwt() const;
  asio::awaitable<void> set_locale(std::optional<std::string> locale) const;
  asio::awaitable<std::optional<std::string>> locale() const;

  // "Content-Type: application/json", then "Authorization: Bearer {token}"
  // and "Accept-Language" when present and allowed as header values.
  asio::awaitable<http::Headers> build_headers() const;

  template <class T = nlohmann::json>
  asio::awaitable<Result<T>> get(std::string path) const {
    auto r = co_await send("GET", std::move(path), http::Body::none(), {});
    if (!r) co_return fail(std::move(r.error()));
    co_return co_await decode_json<T>(*r);
  }
  // get() asked once more when the server is throttled or failing (429, 502,
  // 503, 504) or no answer came: after the answer's Retry-After in seconds
  // (at most Timings::retry_wait_max; Timings::retry_wait when it names
  // none). The second outcome is the answer.
  template <class T = nlohmann::json>
  asio::awaitable<Result<T>> get_retried_once(std::string path) const {
    auto r = co_await send("GET", std::move(path), http::Body::none(), {}, true);
    if (!r) co_return fail(std::move(r.error()));
    co_return co_await decode_json<T>(*r);
  }
  // Pairs with an empty value are dropped; the rest appended form-encoded.
  template <class T = nlohmann::json>
  asio::awaitable<Result<T>> get_with_query(std::string path, http::Pairs query) const {
    auto r = co_await send("GET", std::move(path), http::Body::none(), std::move(query));
    if (!r) co_return fail(std::move(r.error()));
    co_return co_await decode_json<T>(*r);
  }
  // POST with `body` written as compact JSON.
  template <class T = nlohmann::json, class B>
  asio::awaitable<Result<T>> post(std::string path, const B& body) const {
    auto r = co_await send("POST", std::move(path), http::Body::json(shared::to_json_text(body)), {});
    if (!r) co_return fail(std::move(r.error()));
    co_return co_await decode_json<T>(*r);
  }
  // POST with an application/x-www-form-urlencoded body, pairs in order.
  template <class T = nlohmann::json>
  asio::awaitable<Result<T>> post_form(std::string path, http::Pairs form) const {
    auto r = co_await send("POST", std::move(path), http::Body::form(std::move(form)), {});
    if (!r) co_return fail(std::move(r.error()));
    co_return co_await decode_json<T>(*r);
  }

  // Reads the whole body as text (at most limits::kErpAnswer bytes) and
  // parses it as T.
  template <class T = nlohmann::json>
  static asio::awaitable<Result<T>> decode_json(http::Response& response) {
    auto text = co_await response.text(platform::limits::kErpAnswer);
    if (!text) co_return fail("Read failed: " + text.error());
    auto v = shared::from_json_text<T>(*text);
    if (!v) co_return fail(parse_failure(v.error(), *text));
    co_return std::move(*v);
  }

  // GET base URL + "/health" without the shared headers: whether the status
  // is 2xx, or "Connection failed: {}".
  asio::awaitable<Result<bool>> health() const;

  // The connection pool, for callers that build requests of their own.
  const http::Client& pool() const;

  struct PoolBox;
  struct UrlBox;
  struct OptBox;

 private:
  RestClient() = default;
  // Sends the request and answers the 2xx response; any other status, and a
  // failure before the head, as the client's failure text.
  asio::awaitable<Result<http::Response>> send(std::string method, std::string path, http::Body body,
                                               http::Pairs query, bool retry_once = false) const;
  static std::string parse_failure(const std::string& description, std::string_view body);

  std::shared_ptr<PoolBox> pool_;     // the HTTP client and the timings
  std::shared_ptr<UrlBox> base_url_;
  std::shared_ptr<OptBox> token_;
  std::shared_ptr<OptBox> locale_;
};

}  // namespace vrem::api::rest_client

namespace vrem::api {
using rest_client::RestClient;
}  // namespace vrem::api
