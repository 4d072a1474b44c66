// The CalDAV client of a profile in CalDAV mode (Google's CalDAV service,
// signed with a mail account's address and app password through HTTP Basic
// authentication), its XML side, and `DavDedicated`, the dedicated calendar
// of a sync round on top of it.
//
//   calendar::caldav::CalDav dav{base, "ana@example.com", app_password};
//   auto list = co_await dav.calendars();          // (GoogleCalendar, writable)
//   calendar::caldav::DavDedicated side{dav, calendar_id};
//
// Every failure is an `ApiError` of the Calendar API client's kinds, so the
// callers treat both modes alike; CalDAV never yields `ApiError::Auth` (a
// refused app password has its own text). The credentials travel only to
// the base address's origin (scheme, host and port). A request refused for
// quota (429, or 403 naming "rateLimitExceeded") or failed by the server
// (5xx) is sent again as the Calendar API client sends it (`Backoff`, with
// the wait "Retry-After" asks for); a PUT that creates is not sent again
// after a 5xx, which may have stored it. Quota or server trouble that
// outlasts the tries is ApiError::Busy, with the Calendar API's texts.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/google_api.hpp"
#include "calendar/model.hpp"
#include "calendar/sync.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "shared/calendar.hpp"

namespace vrem::calendar::caldav {

using google_api::ApiError;
using google_api::ApiResult;
using shared::calendar::GoogleCalendar;

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::string_view kCalDavNs = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kAppleNs = "http://apple.com/ns/ical/";

// The request bodies; "{}" marks where a value goes (see the builders below).
inline constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
    R"(xmlns:a="http://apple.com/ns/ical/"><d:prop><d:displayname/><d:resourcetype/><a:calendar-color/>)"
    R"(<d:current-user-privilege-set/></d:prop></d:propfind>)";
std::string sync_body(std::string_view token);
std::string multiget_body(const std::vector<std::string>& hrefs);
// Start and end as iCalendar UTC times ("%Y%m%dT%H%M%SZ"), or "".
std::string query_body(std::string_view start, std::string_view end);

// One "response" element of a multistatus reply.
struct Item {
  std::string href;
  std::string etag;
  std::string calendar_data;
  std::string display_name;
  std::string calendar_color;
  bool ok = false;           // its own status is missing, empty or holds " 200"
  bool is_calendar = false;  // resourcetype holds a CalDAV "calendar"
  bool writable = false;     // privileges include "all", "write" or "write-content"
  bool gone = false;         // its own status holds " 404"
  bool cut = false;          // its own status holds " 507": a listing cut short there
  bool operator==(const Item&) const = default;
};

struct Multistatus {
  std::vector<Item> items;  // document order
  std::optional<std::string> sync_token;
  bool operator==(const Multistatus&) const = default;
};

// "&" "<" ">" and the double quote as entities; the apostrophe stays.
std::string xml_escape(std::string_view text);
// A reply that is not well-formed or carries a document type declaration
// fails with "O Google Agenda respondeu um XML inválido.".
ApiResult<Multistatus> parse_multistatus(std::string_view text);
// "#rrggbbaa" loses its alpha; any other value stays.
std::string color(std::string_view value);
// The decoded id of an href ".../calendar/dav/{id}/events..."; none for any other.
std::optional<std::string> calendar_id_of(std::string_view href);
// The form in which two hrefs of one resource compare equal however the
// server spells them: the path only (an absolute URL loses its scheme and
// host, and any query), percent-decoded, so the case of escapes and "%40"
// against "@" no longer matter.
std::string href_key(std::string_view href);
// "O Google Agenda respondeu {}." for a status outside 2xx that has no kind of its own.
std::string status_message(int status);
// The tombstone of a resource deleted on the server.
model::GEvent removed(std::string_view href);

struct Options {
  platform::Duration timeout = std::chrono::seconds(30);  // per request, body included
  google_api::Backoff backoff{};
};

// A resource as a GET read it: its text and the "ETag" of that version ("" when none).
struct Fetched {
  std::string text;
  std::string etag;
};

// A multiget's resource: its href, text and the etag of that version.
struct Versioned {
  std::string href;
  std::string text;
  std::string etag;
  bool operator==(const Versioned&) const = default;
};

// What a sync report lists.
struct SyncList {
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  std::optional<std::string> next_token;
  bool operator==(const SyncList&) const = default;
};

using Hrefs = std::vector<std::string>;
using Resources = std::vector<std::pair<std::string, std::string>>;  // (href, iCalendar text)

class CalDav {
 public:
  // The base loses every trailing "/"; the password every white-space character.
  CalDav(std::string_view base_url, std::string user, std::string_view password, Options options = {});

  // "/calendar/dav/{}/events/" with the id as one percent-encoded path
  // segment (an id made only of dots is encoded too, so it cannot climb).
  static std::string events_path(std::string_view calendar_id);
  // "/calendar/dav/{}/", the user's calendar home, the same way.
  static std::string home_path(std::string_view user);

  // The one place requests leave from: (status, body) of a 2xx answer.
  // `whole_body`: a 2xx body that cannot be read in full fails instead of
  // reading as empty. A request that carries "If-Match" and is answered 412
  // fails as ApiError::changed(). `etag`, when given, receives the answer's "ETag".
  asio::awaitable<ApiResult<std::pair<int, std::string>>> send(std::string method, std::string path,
                                                               std::optional<std::string> depth,
                                                               platform::http::Headers headers,
                                                               std::optional<std::string> body,
                                                               bool whole_body = false,
                                                               std::string* etag = nullptr) const;
  asio::awaitable<ApiResult<Multistatus>> xml(std::string method, std::string path, std::string depth,
                                              std::string body) const;
  asio::awaitable<ApiResult<std::string>> get(std::string href) const;
  // The text and the version of a resource.
  asio::awaitable<ApiResult<Fetched>> fetch(std::string href) const;
  // `if_match` (not with `create`): only while the resource has that etag.
  asio::awaitable<ApiResult<void>> put(std::string href, std::string text, bool create,
                                       std::string if_match = {}) const;
  // A deletion; with an etag only while the resource has it. A resource
  // already gone (404, 410) counts as deleted.
  asio::awaitable<ApiResult<void>> remove(std::string href, std::string if_match = {}) const;
  // The calendars of the user's home, each with its writable flag.
  asio::awaitable<ApiResult<std::vector<std::pair<GoogleCalendar, bool>>>> calendars() const;
  // Resources of a calendar within the two RFC 3339 bounds, recurrences expanded.
  asio::awaitable<ApiResult<Resources>> query(std::string calendar_id, std::string time_min,
                                              std::string time_max) const;
  // What changed since the token (everything without one). A reply the
  // server cut short (the collection's own response with status 507, RFC
  // 6578 section 3.6) is followed with the token it carries until a reply
  // that is not cut, each member in the state its last reply gave; one cut
  // without a new token, or past kMaxSyncReplies, fails with
  // kListingUnended, since its members past the cut are unknown.
  asio::awaitable<ApiResult<SyncList>> sync(std::string calendar_id, std::optional<std::string> token) const;
  // The texts of the hrefs, kMultigetBatch per request, one request after another.
  asio::awaitable<ApiResult<Resources>> multiget(std::string calendar_id, Hrefs hrefs) const;
  // The same with the etag of each.
  asio::awaitable<ApiResult<std::vector<Versioned>>> multiget_versions(std::string calendar_id, Hrefs hrefs) const;

  static constexpr std::size_t kMultigetBatch = 50;
  static constexpr int kMaxSyncReplies = 20000;

  const std::string& base_url() const { return base_url_; }
  const std::string& user() const { return user_; }

 private:
  std::string base_url_;
  std::string user_;
  std::string password_;
  google_api::Backoff backoff_;
  platform::http::Client client_;
};

// The dedicated calendar of a sync round in CalDAV mode; an event's id is
// its href and its etag the version the listing or a GET read. A rewrite
// and a deletion are made only on the version the round read (If-Match):
// one that changed since answers as changed, for the round to settle. Once
// a request ends in quota or server trouble the side is held off: the
// round ends. Borrows the client for the round.
class DavDedicated final : public sync::GoogleSide {
 public:
  DavDedicated(const CalDav& dav, std::string calendar_id) : dav_(dav), calendar_id_(std::move(calendar_id)) {}

  asio::awaitable<std::expected<sync::GoogleChanges, sync::GoogleFail>> changes(
      std::optional<std::string> sync_token) override;
  asio::awaitable<Result<model::GEvent>> insert(nlohmann::json body) override;
  asio::awaitable<Result<model::GEvent>> patch(std::string id, nlohmann::json body) override;
  asio::awaitable<Status> delete_event(std::string id) override;
  // The rewrite reads the resource and writes it back only while both the
  // read and the stored version are `etag` (when given).
  asio::awaitable<Result<std::optional<model::GEvent>>> patch_if(std::string id, nlohmann::json body,
                                                                 std::string etag) override;
  asio::awaitable<Result<bool>> delete_if(std::string id, std::string etag) override;
  std::string id_key(std::string_view id) const override { return href_key(id); }
  // The event the server now holds at the href, with its etag.
  asio::awaitable<Result<model::GEvent>> read(std::string href) override;
  bool held_off() const override { return held_off_; }

 private:
  // The failure text of a request, noting quota or server trouble.
  std::string failed(const ApiError& e);

  const CalDav& dav_;
  std::string calendar_id_;
  bool held_off_ = false;
};

}  // namespace vrem::calendar::caldav
