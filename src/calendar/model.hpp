// The two event forms of the calendar sync and every conversion between them:
// `VremEvent` (a document of the ERP's events collection) and `GEvent` with its
// `GTime` boundaries (an event of the dedicated calendar, in the terms of the
// Google Calendar API v3 event resource). Plain functions on values; none
// fails, none keeps state. `google_body` reads the clock only for its "now"
// fallbacks.
//
// Every time here is UTC: a text without an offset is read as UTC, never in
// the local zone.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrem::calendar::model {

// A UTC instant: a day (days since 1970-01-01), a second of that day and a
// fraction in nanoseconds. Holds any year the date library represents
// (-32767..32767), far past the 2262 limit of 64-bit nanoseconds.
struct Instant {
  std::int64_t days = 0;    // days since 1970-01-01
  std::int32_t second = 0;  // 0..86399
  std::int32_t nanos = 0;   // 0..999'999'999
  auto operator<=>(const Instant&) const = default;
};

// A calendar day, days since 1970-01-01.
struct Day {
  std::int64_t days = 0;
  auto operator<=>(const Day&) const = default;
};

// --- Clock, arithmetic and text forms of instants and days ---------------------

Instant now_utc();
Day today_utc();
// Days since 1970-01-01 of a proleptic Gregorian date; none when the date
// does not exist or leaves the representable years.
std::optional<Day> make_day(std::int64_t year, unsigned month, unsigned day);
// Instant plus (or minus) whole seconds; none when the result leaves the
// representable years.
std::optional<Instant> add_seconds(Instant at, std::int64_t seconds);
std::optional<Day> add_days(Day day, std::int64_t days);
// The instant from seconds since the epoch (floor) and a nanosecond remainder.
std::optional<Instant> from_unix(std::int64_t seconds, std::int32_t nanos);

// Reads the whole text by a strftime-style format of %Y (1 to 4 digits),
// %m %d %H %M %S (1 or 2 digits each) and literal characters; none when the
// text does not match or names no real date or time.
std::optional<Instant> parse_naive(std::string_view text, std::string_view format);
std::optional<Day> parse_day(std::string_view text, std::string_view format);
// RFC 3339 with "Z" or a numeric offset, fractional seconds allowed.
std::optional<Instant> parse_rfc3339(std::string_view text);

// RFC 3339 in UTC with the offset "+00:00", a fraction only when not zero.
std::string rfc3339(Instant at);
// Formats with %Y %m %d %H %M %S and literal characters (whole seconds).
std::string format_instant(Instant at, std::string_view format);
std::string format_day(Day day, std::string_view format);

// The first 10 bytes of a text as "%Y-%m-%d", when the text has at least 10
// bytes and they do not end inside a UTF-8 character.
std::optional<Day> leading_day(std::string_view text);

// --- Records --------------------------------------------------------------------

// One boundary of a `GEvent`. Each member is present exactly when the
// boundary object holds it as a string (an empty string included).
struct GTime {
  std::optional<std::string> date;       // "date", "%Y-%m-%d" for all-day events
  std::optional<std::string> date_time;  // "dateTime", RFC 3339
  // "timeZone": the IANA zone in which the calendar keeps the time (and
  // expands a recurring event). The initialiser keeps two-member braces valid.
  std::optional<std::string> time_zone = std::nullopt;
  bool operator==(const GTime&) const = default;
};

// One event of the dedicated calendar.
struct GEvent {
  std::string id;
  std::string status;  // "cancelled" marks a deleted event
  std::string summary;
  std::string description;
  GTime start;
  GTime end;  // all-day events: the day after the last one
  std::string updated;
  std::optional<std::string> vrem_id;  // private extended property "vremEventId"
  std::string location;
  std::string html_link;
  std::string etag;  // the version a conditional write names ("" when not given)
  bool operator==(const GEvent&) const = default;

  // Reads a Calendar API event resource; members of another type take their
  // defaults, every other member is ignored.
  static GEvent from_json(const nlohmann::json& resource);
};

// One ERP event.
struct VremEvent {
  std::string id;  // never empty
  std::string name;
  std::string description;
  std::string start;  // as the ERP stores it
  std::string end;
  bool all_day = false;
  std::string created_by;
  std::string updated;
  std::vector<std::string> card_ids;  // linked kanban cards, in document order
  bool is_trash = false;
  nlohmann::json raw;  // the whole document as read
  bool operator==(const VremEvent&) const = default;

  // None when the document has no usable "_id"; members of unexpected types
  // never make it unreadable, the affected fields keep their defaults.
  static std::optional<VremEvent> from_doc(const nlohmann::json& doc);
  // The same, taking the document over as `raw`.
  static std::optional<VremEvent> from_doc(nlohmann::json&& doc);
  // Created by that user (a non-empty id) or linked to one of those cards.
  bool in_scope(std::string_view user_id, const std::vector<std::string>& card_ids) const;
};

// The ERP's times of a calendar event.
struct VremTimes {
  std::string start;
  std::string end;
  bool all_day = false;
  bool operator==(const VremTimes&) const = default;
};

// --- Conversions ----------------------------------------------------------------

GTime gtime(const nlohmann::json* boundary);
inline GTime gtime(const std::optional<nlohmann::json>& boundary) {
  return gtime(boundary ? &*boundary : nullptr);
}
// All-day: "{}T00:00:00Z" of the first day and of the last (inclusive) day.
// Timed: "%Y-%m-%dT%H:%M:%SZ" of start and end (start plus an hour when the
// end is unreadable; the end when the start is; "" for both when neither reads).
VremTimes vrem_times(const GEvent& event);
// The "event" object to store in the ERP: a copy of the stored document's
// "event" (when given and an object) with "start", "end", "all_day" and
// "description" set from the calendar event.
nlohmann::json vrem_event_detail(const nlohmann::json* stored, const GEvent& event);
// The Calendar API event body: "summary", "description", "start", "end" and
// "extendedProperties.private.vremEventId", nothing else.
//
// With `current`, the calendar event the body rewrites: when the ERP times
// are the ones `vrem_times` gives for that event, the body holds no "start"
// and no "end", so that the event keeps its own times, in its own zone, as it
// wrote them (a rename changes the name only). Otherwise both go out, each
// with the "timeZone" of the calendar event's boundary (or its other one)
// where it has one, so that a recurring event keeps expanding in its zone.
nlohmann::json google_body(const VremEvent& event, const GEvent* current = nullptr);

// A string, or the string "$oid" of an object; else "".
std::string oid(const nlohmann::json& value);
// A date as the ERP writes it: a string as it stands, or "$date" as a string,
// as {"$numberLong": "..."} or as an integer of milliseconds (RFC 3339, UTC).
std::string date_str(const nlohmann::json* value);
// RFC 3339 with offset; else "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%dT%H:%M" as UTC;
// else midnight UTC of the leading "%Y-%m-%d".
std::optional<Instant> instant(std::string_view text);

}  // namespace vrem::calendar::model
