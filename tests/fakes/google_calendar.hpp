#pragma once
// A fake Google Calendar API v3 on the scripted HTTP server, at base() =
// url("/calendar/v3"):
//   GET    /users/me/calendarList[?pageToken]                  calendar list pages
//   POST   /calendars {"summary"}                               a new owned calendar
//   GET    /calendars/{cal}/events                              full listing (no cancelled
//          events), incremental listing with syncToken (changes since, cancelled
//          ones as {"id","status":"cancelled"}), or with timeMin/timeMax by start
//   POST   /calendars/{cal}/events                              insert
//   PATCH  /calendars/{cal}/events/{id}                         RFC 7386 merge (so
//          extendedProperties.private merges key by key)
//   DELETE /calendars/{cal}/events/{id}                         204; 410 when deleted; 404 unknown
// Pages hold min(maxResults, page size) items, "nextPageToken" on all but
// the last, "nextSyncToken" on the last; with short_pages(true) they hold
// fewer, some none at all, as Google allows. Every event carries an "etag"
// that each write changes; a PATCH or DELETE whose "If-Match" names another
// is answered 412. A token from before
// expire_sync_tokens() is answered 410. Every write advances "updated" on a
// clock of whole seconds. Any bearer token but token() is answered 401.
// Failures beyond these (403, 500 with "/error/message", a page cut off
// mid-body) come from intercept().
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace vrem::test {

class FakeGoogleCalendar {
 public:
  using Interceptor = std::function<std::optional<Reply>(const Recorded&)>;

  FakeGoogleCalendar();
  FakeGoogleCalendar(const FakeGoogleCalendar&) = delete;
  FakeGoogleCalendar& operator=(const FakeGoogleCalendar&) = delete;

  std::string base() const { return http_.url("/calendar/v3"); }
  FakeHttp& http() { return http_; }
  static std::string token() { return "g-token"; }

  // A calendar list entry (must hold "id"); its events start empty.
  void add_calendar(nlohmann::json entry);
  // Adds an event (an "id" is made when missing), answers it as stored.
  nlohmann::json add_event(const std::string& calendar_id, nlohmann::json event);
  // Changes an event as another client would.
  void edit_event(const std::string& calendar_id, const std::string& id, const nlohmann::json& patch);
  void delete_event(const std::string& calendar_id, const std::string& id);
  // The stored event (deleted ones with status "cancelled").
  std::optional<nlohmann::json> event(const std::string& calendar_id, const std::string& id) const;
  // The live events of a calendar.
  std::vector<nlohmann::json> live_events(const std::string& calendar_id) const;

  void set_page_size(std::size_t n);
  void short_pages(bool on);
  void set_clock(std::int64_t unix_seconds);
  void expire_sync_tokens();
  void intercept(Interceptor interceptor);

  // Requests under the base whose path (after base) is `path`.
  std::vector<Recorded> requests_to(const std::string& path) const;

 private:
  struct Stored {
    nlohmann::json resource;
    std::uint64_t seq = 0;  // when it last changed
  };
  struct Calendar {
    nlohmann::json entry;
    std::map<std::string, Stored> events;
  };
  Reply answer(const Recorded& r);
  Reply list_events(const Recorded& r, Calendar& cal);
  std::string tick();
  void touch(Stored& s);
  Calendar* find(const std::string& id);

  mutable std::mutex mu_;
  std::vector<Calendar> calendars_;
  Interceptor interceptor_;
  std::size_t page_size_ = 250;
  bool short_pages_ = false;
  std::int64_t clock_ = 1704067200;  // 2024-01-01T00:00:00Z
  std::uint64_t seq_ = 0;
  std::uint64_t generation_ = 1;
  std::uint64_t next_id_ = 1;
  FakeHttp http_;
};

}  // namespace vrem::test
