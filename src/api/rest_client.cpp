/*
 * Turns a path, a body and a query into one HTTP exchange and reduces the outcome to either a 2xx
 * response or one error text. The state lives in heap boxes behind shared pointers, so the setters
 * can be const and a change made through one copy reaches the clients sharing that box. send()
 * first copies the address, token and locale out under short read locks, then works on its own
 * copies, asking a second time if the caller allows it. The typed calls in the header decode what
 * send() returns, while health() goes to the pool directly.
 */
#include "api/rest_client.hpp"

#include <charconv>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "platform/async.hpp"
#include "shared/text.hpp"

namespace vrem::api::rest_client {

// Has no lock, unlike the other boxes: create() fills it once and the methods here only read it
// afterwards.
struct RestClient::PoolBox {
  http::Client client;
  Timings timings;
};

struct RestClient::UrlBox {
  platform::AsyncRwLock lock;
  std::string value;
};

struct RestClient::OptBox {
  platform::AsyncRwLock lock;
  std::optional<std::string> value;
};

bool header_value_allowed(std::string_view text) { return http::valid_header_value(text); }

Result<RestClient> RestClient::create(std::string base_url, Timings timings) {
  auto client = http::Client::create({.stall = timings.stall});
  if (!client) return fail(std::move(client.error()));
  // The default constructor leaves the four pointers null, and the other methods dereference them
  // unchecked, so each one must be set before the client is handed out.
  RestClient c;
  c.pool_ = std::make_shared<PoolBox>(PoolBox{std::move(*client), timings});
  c.base_url_ = std::make_shared<UrlBox>();
  c.base_url_->value = std::move(base_url);
  c.token_ = std::make_shared<OptBox>();
  c.locale_ = std::make_shared<OptBox>();
  return c;
}

// For callers that cannot go on without a client: a failure of create() ends the process here
// instead of being returned.
RestClient::RestClient(std::string base_url, Timings timings) {
  auto c = create(std::move(base_url), timings);
  if (!c) {
    std::fprintf(stderr, "%s\n", fmt::format("failed to create the ERP client: {}", c.error()).c_str());
    std::terminate();
  }
  *this = std::move(*c);
}

RestClient RestClient::pinned(std::string base_url, std::optional<std::string> token) const {
  RestClient c = detached(std::move(token));
  // A new box has to replace the shared one before the address is written. Writing through the
  // pointer taken over from detached() would redirect the other clients too.
  c.base_url_ = std::make_shared<UrlBox>();
  c.base_url_->value = std::move(base_url);
  return c;
}

RestClient RestClient::detached(std::optional<std::string> token) const {
  RestClient c;
  c.pool_ = pool_;
  c.base_url_ = base_url_;
  // The box is shared, not its current text, so a later set_locale() on either client shows in
  // both.
  c.locale_ = locale_;
  c.token_ = std::make_shared<OptBox>();
  c.token_->value = std::move(token);
  return c;
}

const http::Client& RestClient::pool() const { return pool_->client; }

asio::awaitable<void> RestClient::set_base_url(std::string url) const {
  auto guard = co_await base_url_->lock.write();
  base_url_->value = std::move(url);
}

asio::awaitable<std::string> RestClient::base_url() const {
  auto guard = co_await base_url_->lock.read();
  // The result is copied while the guard is still alive, so the caller gets a string that a later
  // set_base_url() cannot alter.
  co_return base_url_->value;
}

asio::awaitable<void> RestClient::set_jwt(std::optional<std::string> token) const {
  auto guard = co_await token_->lock.write();
  token_->value = std::move(token);
}

asio::awaitable<void> RestClient::change_jwt(const JwtChange& change) const {
  auto guard = co_await token_->lock.write();
  change(token_->value);
}

asio::awaitable<bool> RestClient::has_jwt() const {
  auto guard = co_await token_->lock.read();
  co_return token_->value.has_value();
}

asio::awaitable<std::optional<std::string>> RestClient::get_jwt() const {
  auto guard = co_await token_->lock.read();
  co_return token_->value;
}

asio::awaitable<void> RestClient::set_locale(std::optional<std::string> locale) const {
  auto guard = co_await locale_->lock.write();
  locale_->value = std::move(locale);
}

asio::awaitable<std::optional<std::string>> RestClient::locale() const {
  auto guard = co_await locale_->lock.read();
  co_return locale_->value;
}

// Token and locale are read under separate locks, one after the other, so the two need not come
// from the same moment.
asio::awaitable<http::Headers> RestClient::build_headers() const {
  http::Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  // A token or locale that cannot be a header value is left out silently.
  if (auto token = co_await get_jwt()) {
    std::string bearer = "Bearer " + *token;
    if (header_value_allowed(bearer)) headers.emplace_back("Authorization", std::move(bearer));
  }
  if (auto loc = co_await locale(); loc && header_value_allowed(*loc))
    headers.emplace_back("Accept-Language", std::move(*loc));
  co_return headers;
}

namespace {

// A status that asks to come back later, or a proxy that found no ERP.
bool worth_asking_again(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// The wait the answer's Retry-After asks for, at most `max`; `otherwise` when
// it names none.
platform::Duration retry_after(const http::Response& r, platform::Duration otherwise, platform::Duration max) {
  auto asked = r.retry_after();
  // The cap applies to the server's figure alone: with a maximum of 10 s, a Retry-After of 60
  // waits 10 s and one of 3 waits 3 s. The fallback is returned uncapped.
  return asked ? std::min(*asked, max) : otherwise;
}

}  // namespace

asio::awaitable<Result<http::Response>> RestClient::send(std::string method, std::string path, http::Body body,
                                                         http::Pairs query, bool retry_once) const {
  std::string url = co_await base_url();
  url += path;
  http::Request req;
  req.method = std::move(method);
  req.headers = co_await build_headers();
  // build_headers() has already put the JSON type in, so it is overwritten in place; appending
  // would send two Content-Type headers.
  if (std::holds_alternative<http::Body::Form>(body.value))
    for (auto& [name, value] : req.headers)
      if (name == "Content-Type") value = "application/x-www-form-urlencoded";
  if (!query.empty()) {
    // Pairs a=1 and b= leave just a=1 in the URL.
    http::Pairs kept;
    for (auto& p : query)
      if (!p.second.empty()) kept.push_back(std::move(p));
    url = http::with_query(std::move(url), kept);
  }
  req.url = std::move(url);
  req.body = std::move(body);

  // Only bodiless requests are asked again (no copy of a body is kept).
  std::optional<http::Request> again;
  // The copy must be taken before the move below empties req. It repeats the same URL and headers,
  // so a token changed during the wait does not reach the second attempt.
  if (retry_once && std::holds_alternative<std::monostate>(req.body.value)) again = req;
  auto resp = co_await pool_->client.send(std::move(req));
  if (again && (!resp || worth_asking_again(resp->status()))) {
    platform::Duration wait = pool_->timings.retry_wait;
    // Without any response there is no Retry-After to read, and the plain retry_wait stands.
    if (resp) wait = retry_after(*resp, pool_->timings.retry_wait, pool_->timings.retry_wait_max);
    resp = fail(std::string());  // the first answer's connection goes before the wait
    co_await platform::sleep_for(wait);
    // This outcome replaces the first and goes through the same checks below, so a second 503 is
    // reported as a failure without a third attempt.
    resp = co_await pool_->client.send(std::move(*again));
  }
  if (!resp) co_return fail("Request failed: " + resp.error());
  if (resp->is_success()) co_return std::move(*resp);
  std::string error_body = co_await resp->error_summary();
  co_return fail(fmt::format("{} \u2014 {}", resp->status(), error_body));
}

std::string RestClient::parse_failure(const std::string& description, std::string_view body) {
  return fmt::format("Parse failed: {} \u2014 body: {}", description, shared::text::cut_bytes_ellipsis(body, kQuoteBytes));
}

// An answer with a status outside 2xx is a successful result holding false; an error means that no
// answer came. A server replying 503 therefore gives false.
asio::awaitable<Result<bool>> RestClient::health() const {
  http::Request req;
  req.method = "GET";
  req.url = co_await base_url();
  req.url += "/health";
  // Set on this request alone, so a probe gives up sooner than an ordinary call, which is bound by
  // the pool's stall limit.
  req.timeout = pool_->timings.health;
  auto resp = co_await pool_->client.send(std::move(req));
  if (!resp) co_return fail("Connection failed: " + resp.error());
  co_return resp->is_success();
}

}  // namespace vrem::api::rest_client
