// The Google Calendar API v3 client. The calendar commands list calendars,
// read events of shown calendars and create the dedicated calendar through
// it; a sync reaches the dedicated calendar through `Dedicated`, the
// calendar side over this client. One `CalendarApi` per process, shared by
// every task without a lock: it holds nothing that changes, and each call
// takes the access token to use. Nothing is retried, no token is renewed.
//
// Ids go into paths percent-encoded as one segment each (an id made only of
// dots is encoded too, so it cannot climb the path).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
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
  enum class Kind { Auth, NotFound, Gone, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other: the ready message

  static ApiError auth() { return {Kind::Auth, {}}; }
  static ApiError not_found() { return {Kind::NotFound, {}}; }
  static ApiError gone() { return {Kind::Gone, {}}; }
  static ApiError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // The text for the user.
  std::string message() const;
  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A listing holds at most this many pages of kPageSize entries.
inline constexpr int kMaxPages = 20;
inline constexpr int kPageSize = 250;

struct Options {
  platform::Duration timeout = std::chrono::seconds(30);  // whole exchange, body included
  std::string web_url;  // the calendar web application, for day links
};

class CalendarApi {
 public:
  // `base_url` (the API host followed by "/calendar/v3") loses its trailing
  // "/"; a client that cannot be built is replaced by a default one.
  explicit CalendarApi(std::string_view base_url, Options options = {});

  // One request; the JSON of a 2xx answer (null when empty or not JSON).
  // `whole_body` (listings, whose cut or foreign page would pass for the last
  // one): a 2xx body that cannot be read in full, or that is not a JSON
  // object, fails as "Não consegui falar com o Google Agenda ({})."
  asio::awaitable<ApiResult<nlohmann::json>> send(std::string method, std::string path, std::string token,
                                                  Pairs query, std::optional<nlohmann::json> body,
                                                  bool whole_body = false) const;
  // The "items" of up to kMaxPages pages; entries past them are left out.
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
  // listing cut at kMaxPages.
  asio::awaitable<ApiResult<sync::GoogleChanges>> changes(std::string token, std::string calendar_id,
                                                          std::optional<std::string> sync_token) const;
  asio::awaitable<ApiResult<model::GEvent>> insert_event(std::string token, std::string calendar_id,
                                                         nlohmann::json body) const;
  asio::awaitable<ApiResult<model::GEvent>> patch_event(std::string token, std::string calendar_id,
                                                        std::string event_id, nlohmann::json body) const;
  asio::awaitable<ApiResult<model::GEvent>> get_event(std::string token, std::string calendar_id,
                                                      std::string event_id) const;
  // An event already gone (404, 410) counts as deleted.
  asio::awaitable<ApiResult<void>> delete_event(std::string token, std::string calendar_id,
                                                std::string event_id) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& web_url() const { return web_url_; }

 private:
  std::string base_url_;
  std::string web_url_;
  platform::http::Client client_;
};

// The `GoogleEvent` the calendar view draws; a day link of the web
// application at `web_url` when the event has no "htmlLink".
GoogleEvent layer_event(std::string_view calendar_id, const model::GEvent& event, std::string_view web_url);

// The calendar side of one sync on the dedicated calendar.
class Dedicated final : public sync::GoogleSide {
 public:
  Dedicated(const CalendarApi& api, std::string token, std::string calendar_id)
      : api_(api), token_(std::move(token)), calendar_id_(std::move(calendar_id)) {}

  asio::awaitable<std::expected<sync::GoogleChanges, sync::GoogleFail>> changes(
      std::optional<std::string> sync_token) override;
  asio::awaitable<Result<model::GEvent>> insert(nlohmann::json body) override;
  asio::awaitable<Result<model::GEvent>> patch(std::string id, nlohmann::json body) override;
  asio::awaitable<Result<model::GEvent>> read(std::string id) override;
  asio::awaitable<Status> delete_event(std::string id) override;

 private:
  const CalendarApi& api_;
  std::string token_;
  std::string calendar_id_;
};

}  // namespace vrem::calendar::google_api
