// The records the calendar commands exchange with the web interface, with
// their JSON forms. The back end reads only `SyncScope` and writes the other
// four; every text and list is always written ("" and [] when unknown).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/codec.hpp"

namespace vrem::shared::calendar {

// The argument "scope" of `cal_sync_now`.
struct SyncScope {
  std::string user_id;  // replaced by the session's user id before use
  std::vector<std::string> card_ids;

  bool operator==(const SyncScope&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = SyncScope;
    return record<A>("SyncScope", field("user_id", &A::user_id), field("card_ids", &A::card_ids));
  }
};

// The reply of `cal_sync_now`.
struct SyncReport {
  std::uint32_t pushed = 0;
  std::uint32_t pulled = 0;
  std::uint32_t deleted = 0;
  std::uint32_t conflicts = 0;
  std::vector<std::string> errors;            // in the order the steps failed
  std::vector<std::string> synced_event_ids;  // ascending

  bool operator==(const SyncReport&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = SyncReport;
    return record<A>("SyncReport", field("pushed", &A::pushed), field("pulled", &A::pulled),
                     field("deleted", &A::deleted), field("conflicts", &A::conflicts), field("errors", &A::errors),
                     field("synced_event_ids", &A::synced_event_ids));
  }
};

// One calendar of the connected Google account.
struct GoogleCalendar {
  std::string id;
  std::string name;
  std::string color;  // "#rrggbb" as the server gives it, or ""
  bool dedicated = false;
  bool shown = false;  // never true for the dedicated calendar
  bool writable = false;

  bool operator==(const GoogleCalendar&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = GoogleCalendar;
    return record<A>("GoogleCalendar", field("id", &A::id), field("name", &A::name), field("color", &A::color),
                     field("dedicated", &A::dedicated), field("shown", &A::shown), field("writable", &A::writable));
  }
};

// The reply of the status and connection commands.
struct CalendarSyncStatus {
  bool available = false;
  bool connected = false;
  std::string email;
  std::vector<GoogleCalendar> calendars;
  std::string last_sync;  // RFC 3339, or ""
  std::string last_error;
  bool via_mail = false;

  bool operator==(const CalendarSyncStatus&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = CalendarSyncStatus;
    return record<A>("CalendarSyncStatus", field("available", &A::available), field("connected", &A::connected),
                     field("email", &A::email), field("calendars", &A::calendars),
                     field("last_sync", &A::last_sync), field("last_error", &A::last_error),
                     field("via_mail", &A::via_mail));
  }
};

// One event of a shown calendar in the calendar view.
struct GoogleEvent {
  std::string calendar_id;
  std::string id;
  std::string title;  // "(sem título)" for a blank summary
  std::string start;  // "%Y-%m-%d" all-day, else "%Y-%m-%dT%H:%M:%SZ"
  std::string end;    // all-day: the last day, inclusive
  bool all_day = false;
  std::string location;
  std::string html_link;

  bool operator==(const GoogleEvent&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = GoogleEvent;
    return record<A>("GoogleEvent", field("calendar_id", &A::calendar_id), field("id", &A::id),
                     field("title", &A::title), field("start", &A::start), field("end", &A::end),
                     field("all_day", &A::all_day), field("location", &A::location),
                     field("html_link", &A::html_link));
  }
};

}  // namespace vrem::shared::calendar
