#pragma once
// The rule of a time zone beyond the transitions listed in its zone file.
//
// A TZif file (RFC 8536) lists the zone's transitions up to some year (2037
// in the system's files) and ends with a footer: a POSIX TZ string such as
// "EST5EDT,M3.2.0,M11.1.0" that states the rule for every instant after the
// last listed transition (RFC 8536 section 3.3). The tz database reader we
// use stops at the last transition, so a summer-time instant of 2040 would
// come out in standard time; this reads the footer and answers for wall-clock
// times past the last transition.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vrem::calendar::tzif {

// A POSIX TZ rule: a standard offset and, optionally, a summer-time offset
// with the two yearly changes. Offsets are seconds east of UTC.
struct PosixRule {
  // A yearly change: the day by one of the three POSIX forms, and the
  // wall-clock time of that day (in the time in force before the change;
  // may be negative or past 24 hours) at which it happens.
  struct Change {
    enum class Form : std::uint8_t { julian_no_leap, zero_based, month_week_day };
    Form form = Form::month_week_day;
    int day = 0;    // Jn: 1 to 365; n: 0 to 365; Mm.w.d: d, 0 (Sunday) to 6
    int month = 0;  // Mm.w.d only, 1 to 12
    int week = 0;   // Mm.w.d only, 1 to 5 (5: the last)
    std::int32_t time = 7200;
  };
  std::int32_t std_offset = 0;
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  Change start, end;  // into summer time, back to standard time
};

// Reads a POSIX TZ string as RFC 8536 allows it in a footer (including the
// extended hours of version 3). Nothing for a text that does not read, or
// names summer time without its rule.
std::optional<PosixRule> parse_posix(std::string_view tz);

// What a wall-clock time is in UTC under a rule.
struct Local {
  bool exists = true;       // false: skipped by a change into summer time
  std::int32_t offset = 0;  // of the earlier instant when the time occurs twice,
                            // the one in force before the gap when it is skipped
};
// `wall`: the wall-clock time as seconds since 1970-01-01T00:00:00 of the
// zone's own calendar.
Local local_offset(const PosixRule& rule, std::int64_t wall);

// The offset of wall-clock time `wall` in the zone of that name, when the
// time lies past the last transition listed in the system's zone file (by
// more than 26 hours, so that only the footer's rule decides); nothing when the
// listed transitions decide, or the zone file or its footer cannot be read.
// `zone` must be a name the tz database knows (it becomes a file path under
// the system's zone folder). Zone files are read once per process.
std::optional<Local> beyond_listed(std::string_view zone, std::int64_t wall);

}  // namespace vrem::calendar::tzif
