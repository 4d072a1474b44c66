// What the parts of the iCalendar layer share: the pieces of the resource
// reader (times, spans, the event being read, content lines as views) that
// the zone reader, the recurrence walk and the patcher build on. Internal to
// the layer: callers outside it use ics.hpp, recurrence.hpp and patch.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/model.hpp"
#include "shared/civil.hpp"

namespace vrem::calendar::ics::detail {

class Zones;

constexpr std::int64_t kDaySeconds = shared::civil::kSecondsPerDay;

// Division rounded towards minus infinity, for a positive divisor.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// The weekday of a day number: 0 for Sunday (1970-01-01 was a Thursday).
inline int weekday_of(std::int64_t day) { return static_cast<int>(((day + 4) % 7 + 7) % 7); }
// The month of a day number, counted from year 0 (year * 12 + month - 1).
inline std::int64_t month_index(std::int64_t day) {
  const shared::civil::Date d = shared::civil::civil_from_days(day);
  return d.year * 12 + d.month - 1;
}

bool is_begin_vevent(std::string_view line);
bool is_end_vevent(std::string_view line);

// The value of the first parameter of that name; null when there is none.
const std::string* first_param(const Params& params, std::string_view name);

// Where a content line's name and parameters end: its first ":" outside
// double quotes (RFC 5545 section 3.1: a quoted parameter value may hold
// ":"). A line whose quotes never close ends at its first ":".
std::size_t head_end(std::string_view line);

// Keeps `nested`, the depth of the components inside a VEVENT (VALARM and
// the like); true for a line that belongs to one of them or closes one.
bool inside_nested(const Prop& prop, int& nested);

// Whether a DATE or DATE-TIME value is read as a day: one of 8 bytes, or
// one under "VALUE=DATE" unless it plainly is a date-time (a "T" after its
// date), as some exporters write a start there; such a value is read as the
// date-time it is.
bool read_as_day(const Params& params, std::string_view trimmed);

// A time value as read, before it becomes the texts of a `GTime`.
struct TimeValue {
  std::optional<model::Day> date;
  std::optional<model::Instant> at;
  std::int64_t wall = 0;            // a zoned time's wall clock, seconds since 1970
  std::optional<std::string> tzid;  // the zone of a local time
};

// A DURATION: its days (and weeks), which count on the wall clock of the
// start's zone, and its hours, minutes and seconds, which are exact
// (RFC 5545 sections 3.3.6 and 3.8.5.3).
struct Span {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t total = 0;  // both, as seconds
};

// A DATE or DATE-TIME value as `parse_time` reads it, a TZID that no IANA
// name holds read in `zones` (when given).
TimeValue read_time(const Params& params, std::string_view raw, Zones* zones = nullptr);
// A DURATION as `parse_duration` reads it, its days kept apart.
std::optional<Span> read_span(std::string_view raw);

// The event being read, with what `to_gevent` keeps beside it.
struct Reading {
  model::GEvent event;
  TimeValue start;
  std::optional<Span> span;
  bool end_from_span = false;  // no DTEND: the end is the start and the span
  std::string dtstamp;

  explicit Reading(std::string_view id) {
    event.id = std::string(id);
    event.status = "confirmed";
  }
};

// One property of the event into the reading.
void apply(Reading& r, const Prop& p, Zones* zones = nullptr);
// The end of an event that has none: from its start and DURATION.
void derive_end(Reading& r, Zones* zones = nullptr);

// The content lines of `unfold`, as views: into the text where a line is not
// folded, into a string of `joined` where it is.
std::vector<std::string_view> unfold_views(std::string_view text, std::deque<std::string>& joined);

// The VTIMEZONEs among a resource's lines, defined in `zones` by their TZID;
// `zones` when it defines any, else null.
Zones* define_zones(const std::vector<std::string_view>& lines, Zones& zones);

// A member of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, const char* key);
// The DTSTART or DTEND line of a body's boundary, as `owned_lines` writes it.
void time_line(std::vector<std::string>& lines, const nlohmann::json& body, const char* key, std::string_view name);
// The "X-VREM-EVENT-ID" line of an ERP event id.
std::string vrem_id_line(const std::string& id);
// Appends one content line, folded, with its CR LF.
void append_folded(std::string& out, std::string_view line);
// About the size of the folded lines, to reserve.
std::size_t folded_size(const std::vector<std::string>& lines);

// The wall-clock starts of one recurrence rule's instances from DTSTART
// `start` (a day's midnight when `is_date`) on, DTSTART first, in order, up
// to wall `last` and at most `most` of them; each is placed in the zone
// `tzid` of `zones` (null: UTC, or floating), and one its zone cannot place
// is left out. `cut` when the walk stopped short of `last` for its bounds.
// None when the rule does not read or is of another calendar scale.
struct RuleWalls {
  std::vector<std::int64_t> walls;
  bool cut = false;
};
std::optional<RuleWalls> rule_walls(const std::string& rule, std::int64_t start, bool is_date, const std::string* tzid,
                                    Zones& zones, std::int64_t last, std::size_t most);
// Whether the rule itself names DTSTART `start` (wall-clock seconds, a
// day's midnight when `is_date`) among its instances; RFC 5545 leaves a
// series whose DTSTART it does not name undefined.
bool rule_names_start(const std::string& rule, std::int64_t start, bool is_date);

// BYSETPOS (RFC 5545 section 3.3.10): the members of a rule's sorted set at
// those places, counted from its start (1, 2, ...) or its end (-1, -2, ...).
inline void pick_positions(const std::vector<int>& positions, std::vector<std::int64_t>& set) {
  if (positions.empty()) return;
  std::vector<std::int64_t> picked;
  const auto n = static_cast<std::int64_t>(set.size());
  for (int p : positions) {
    const std::int64_t at = p > 0 ? p - 1 : n + p;
    if (at >= 0 && at < n) picked.push_back(set[static_cast<std::size_t>(at)]);
  }
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  set = std::move(picked);
}

}  // namespace vrem::calendar::ics::detail
