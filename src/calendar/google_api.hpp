// The Google Calendar API v3 client. The calendar commands list calendars,
// read events of shown calendars and create the dedicated calendar through
// it; a sync reaches the dedicated calendar through `Dedicated`, the
// calendar side over this client. One `CalendarApi` per process, shared by
// every task without a lock: it holds nothing that changes, and each call
// takes the access token to use. A request refused for quota (403
// "rateLimitExceeded" or "userRateLimitExceeded", 429) or failed by the
// server (5xx) is sent again after the wait Google asks for ("Retry-After")
// or a growing one with jitter, a few times within a bound (`Backoff`);
// an insert is not sent again after a 5xx, which may have stored it. The
// client renews no token: `Dedicated` does, once, when one is refused.
//
// Ids go into paths percent-encoded as one segment each (an id made only of
// dots is encoded too, so it cannot climb the path).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/model.hpp"
#include "shared/calendar.hpp"
#include "calendar/sync.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::google_api {

using shared::calendar::GoogleCalendar;
using shared::calendar::GoogleEvent;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A failure of the calendar side (the CalDAV client maps into the same kinds).
struct ApiError {
  // Busy: quota or server trouble that outlasted the retries (the text is
  // ready); Changed: a conditional write found a newer version (412).
  enum class Kind { Auth, NotFound, Gone, Busy, Changed, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other: the ready message

  static ApiError auth() { return {Kind::Auth, {}}; }
  static ApiError not_found() { return {Kind::NotFound, {}}; }
  static ApiError gone() { return {Kind::Gone, {}}; }
  static ApiError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static ApiError busy(std::string text) { return {Kind::Busy, std::move(text)}; }
  static ApiError changed() { return {Kind::Changed, {}}; }
  // The text for the user.
  std::string message() const;
  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A view listing (calendars, the events of a time range) holds at most this
// many pages of kPageSize entries; what lies past them is left out.
inline constexpr int kMaxPages = 20;
inline constexpr int kPageSize = 250;
// The sync's listing asks pages of kSyncPageSize and follows "nextPageToken"
// however short the pages come; only a server that never ends reaches
// kMaxSyncPages.
inline constexpr int kSyncPageSize = 2500;
inline constexpr int kMaxSyncPages = 20000;

// The waits between the tries of one request that Google refused for quota
// or failed (429, 403 for rate limits, 5xx).
struct Backoff {
  int tries = 5;                                          // requests in all, the first included
  platform::Duration first = std::chrono::seconds(1);     // the first wait; each next one doubles
  platform::Duration longest = std::chrono::seconds(20);  // no wait longer (a "Retry-After" past it ends the tries)
  platform::Duration budget = std::chrono::seconds(40);   // the waits of one request in all
  // How a wait is made (none: a timer); tests note the waits instead.
  std::function<asio::awaitable<void>(platform::Duration)> wait;
};

// The text of a listing whose last page or reply did not say it ended.
inline constexpr const char* kListingUnended =
    "O Google Agenda mandou a lista da agenda do Vrem sem o seu fim. A sincronização continua mais tarde.";
// The text of quota trouble that outlasted its waits, and what follows the
// text of server trouble that did.
inline constexpr const char* kRateLimited =
    "O Google Agenda atingiu o limite de pedidos por agora. A sincronização continua mais tarde.";
inline constexpr const char* kLaterToo = " A sincronização continua mais tarde.";

// The tries of one request under `Backoff`, shared by both calendar clients:
// after each refused try, the wait before the next one, or none when the
// tries are over (their number, a "Retry-After" past the longest wait, or
// the budget of the waits).
class Retry {
 public:
  explicit Retry(const Backoff& backoff) : backoff_(backoff) {}
  // After a refused try; `asked`: the wait its answer asked for.
  std::optional<platform::Duration> next(std::optional<platform::Duration> asked);
  // Waits as `Backoff::wait` says (a timer without one).
  asio::awaitable<void> wait(platform::Duration wait) const;

 private:
  const Backoff& backoff_;
  int tries_ = 1;
  platform::Duration waited_{};
};

// The failure of a request whose quota or server trouble outlasted its
// tries: the quota text, or the server's answer (a sentence) and kLaterToo.
ApiError busy_error(bool quota, std::string_view server_text);

struct Options {
  platform::Duration timeout = std::chrono::seconds(30);  // whole exchange, body included
  std::string web_url;  // the calendar web application, for day links
  Backoff backoff{};
};

class CalendarApi {
 public:
  // `base_url` (the API host followed by "/calendar/v3") loses its trailing
  // "/"; a client that cannot be built is replaced by a default one.
  explicit CalendarApi(std::string_view base_url, Options options = {});

  // One request (tried again as `Backoff` says); the JSON of a 2xx answer
  // (null when empty or not JSON). `if_match`: sent as "If-Match"; a 412
  // answers ApiError::changed().
  // `whole_body` (listings, whose cut or foreign page would pass for the last
  // one): a 2xx body that cannot be read in full, or that is not a JSON
  // object, fails as "Não consegui falar com o Google Agenda ({})."
  asio::awaitable<ApiResult<nlohmann::json>> send(std::string method, std::string path, std::string token,
                                                  Pairs query, std::optional<nlohmann::json> body,
                                                  bool whole_body = false, std::string if_match = {}) const;
  // The "items" of up to kMaxPages pages; entries past them are left out
  // (and a diagnostic line says so).
  asio::awaitable<ApiResult<std::vector<nlohmann::json>>> list_all(std::string token, std::string path,
                                                                   Pairs query) const;
  // The account's calendars (not deleted) with their "accessRole".
  asio::awaitable<ApiResult<std::vector<std::pair<GoogleCalendar, std::string>>>> calendars(std::string token) const;
  // The single events of a calendar between the two times, not cancelled.
  asio::awaitable<ApiResult<std::vector<GoogleEvent>>> events(std::string token, std::string calendar_id,
                                                              std::string time_min, std::string time_max) const;
  asio::awaitable<ApiResult<std::string>> create_calendar(std::string token, std::string name) const;
  // Every event changed since the token (cancelled ones included), or every
  // live event without one, and the next token; fails rather than answer a
  // listing cut at kMaxSyncPages, one whose page token repeats, or one whose
  // last page carries no "nextSyncToken" (kListingUnended: Google leaves out
  // "nextPageToken" only on the page that gives it).
  asio::awaitable<ApiResult<sync::GoogleChanges>> changes(std::string token, std::string calendar_id,
                                                          std::optional<std::string> sync_token) const;
  asio::awaitable<ApiResult<model::GEvent>> insert_event(std::string token, std::string calendar_id,
                                                         nlohmann::json body) const;
  // With an etag: only while the event still has it.
  asio::awaitable<ApiResult<model::GEvent>> patch_event(std::string token, std::string calendar_id,
                                                        std::string event_id, nlohmann::json body,
                                                        std::string etag = {}) const;
  asio::awaitable<ApiResult<model::GEvent>> get_event(std::string token, std::string calendar_id,
                                                      std::string event_id) const;
  // An event already gone (404, 410) counts as deleted. With an etag: only
  // while the event still has it.
  asio::awaitable<ApiResult<void>> delete_event(std::string token, std::string calendar_id,
                                                std::string event_id, std::string etag = {}) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& web_url() const { return web_url_; }

 private:
  std::string base_url_;
  std::string web_url_;
  Backoff backoff_;
  platform::http::Client client_;
};

// The `GoogleEvent` the calendar view draws; a day link of the web
// application at `web_url` when the event has no "htmlLink".
GoogleEvent layer_event(std::string_view calendar_id, const model::GEvent& event, std::string_view web_url);

// A fresh access token, asked when Google refused the one in use; fails
// with the text for the user (the reconnect text when the grant is gone).
using Renew = std::function<asio::awaitable<Result<std::string>>()>;

// The calendar side of one sync on the dedicated calendar. A request whose
// token Google refuses (401) is sent again once with a renewed one; a
// renewed token refused at once fails as ApiError::auth(). Once a request
// ends in quota or server trouble the side is held off: the round ends.
class Dedicated final : public sync::GoogleSide {
 public:
  Dedicated(const CalendarApi& api, std::string token, std::string calendar_id, Renew renew = {})
      : api_(api), token_(std::move(token)), calendar_id_(std::move(calendar_id)), renew_(std::move(renew)) {}

  asio::awaitable<std::expected<sync::GoogleChanges, sync::GoogleFail>> changes(
      std::optional<std::string> sync_token) override;
  asio::awaitable<Result<model::GEvent>> insert(nlohmann::json body) override;
  asio::awaitable<Result<model::GEvent>> patch(std::string id, nlohmann::json body) override;
  asio::awaitable<Result<model::GEvent>> read(std::string id) override;
  asio::awaitable<Status> delete_event(std::string id) override;
  asio::awaitable<Result<std::optional<model::GEvent>>> patch_if(std::string id, nlohmann::json body,
                                                                 std::string etag) override;
  asio::awaitable<Result<bool>> delete_if(std::string id, std::string etag) override;
  bool held_off() const override { return held_off_; }

 private:
  // `op(token)` with the token renewed once after a 401.
  template <class T, class Op>
  asio::awaitable<ApiResult<T>> call(Op op);

  const CalendarApi& api_;
  std::string token_;
  std::string calendar_id_;
  Renew renew_;
  bool fresh_ = false;  // the token was just renewed and not yet taken
  bool held_off_ = false;
};

}  // namespace vrem::calendar::google_api
