#include "calendar/patch.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include <date/tz.h>

#include "calendar/ics.hpp"
#include "calendar/ics_detail.hpp"
#include "calendar/tzif.hpp"
#include "calendar/zones.hpp"
#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;
using model::Instant;
using namespace detail;

// The wall-clock seconds that write the UTC second `utc` in a zone so that
// the reader gives `utc` back: an IANA zone by the system's zone data (its
// file's footer rule past the listed changes), else a zone the resource
// defines. None when the zone is neither, when the reader cannot follow it,
// or when the instant has no wall time of its own there (the second pass of
// an hour repeated when summer time ends, which the reader takes as the first).
std::optional<std::int64_t> wall_in(const std::string& tzid, std::int64_t utc, Zones& zones) {
  std::vector<std::int64_t> offsets;
  if (const date::time_zone* zone = iana_zone(tzid)) {
    try {
      const std::int64_t offset = zone->get_info(date::sys_seconds{std::chrono::seconds{utc}}).offset.count();
      offsets.push_back(offset);
      if (auto beyond = tzif::beyond_listed(zone->name(), utc + offset)) offsets.push_back(beyond->offset);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else if (DefinedZone* defined = zones.find(tzid)) {
    std::int64_t steps = Zones::kAllowance;
    if (std::optional<std::int32_t> offset = offset_at(*defined, utc, steps)) offsets.push_back(*offset);
  }
  for (std::int64_t offset : offsets) {
    const std::int64_t wall = utc + offset;
    std::optional<Instant> local = model::from_unix(wall, 0);
    std::optional<Instant> back = local ? zoned(*local, &tzid, &zones) : std::nullopt;
    if (back && back->days * kDaySeconds + back->second == utc) return wall;
  }
  return std::nullopt;
}

// The DTSTART or DTEND line of a body's boundary, written in the form of the
// event's DTSTART line `like` (none: the event had none). A DATE is written
// as a DATE. A DATE-TIME keeps `like`'s zone: in a zone the resource can read
// (IANA, or its own VTIMEZONE) it is that zone's wall time under `like`'s
// parameters, TZID included as written; floating, it stays floating, at the
// wall time the reader gives the instant. After a UTC time, a DATE, or a zone
// that cannot be read or cannot say the instant, it is written in UTC.
void zoned_time_line(std::vector<std::string>& lines, const json& body, const char* key, std::string_view name,
                     const std::string* like, Zones& zones) {
  const json* boundary = member(body, key);
  const json* dt = boundary ? member(*boundary, "dateTime") : nullptr;
  const json* d = boundary ? member(*boundary, "date") : nullptr;
  std::optional<Instant> at;
  if (!(d && d->is_string()) && dt && dt->is_string()) at = model::parse_rfc3339(dt->get_ref<const std::string&>());
  std::optional<Prop> form = at && like ? split_prop(*like) : std::nullopt;
  if (!form) return time_line(lines, body, key, name);
  const std::string_view value = shared::text::trim_unicode(form->value);
  if (read_as_day(form->params, value) || value.empty() || value.back() == 'Z' ||
      !model::parse_naive(value, "%Y%m%dT%H%M%S")) {
    return time_line(lines, body, key, name);
  }
  const std::int64_t utc = at->days * kDaySeconds + at->second;
  std::optional<std::int64_t> wall = utc;  // floating: read as UTC
  if (const std::string* tzid = first_param(form->params, "TZID")) wall = wall_in(*tzid, utc, zones);
  std::optional<Instant> local = wall ? model::from_unix(*wall, 0) : std::nullopt;
  if (!local) return time_line(lines, body, key, name);
  // `like`'s parameters as written (quotes included), under the new name;
  // a "VALUE=DATE" that stood before a date-time is not written again.
  const std::string_view head = std::string_view(*like).substr(0, head_end(*like));
  std::string params;
  for (std::size_t at = head.find(';'); at != std::string_view::npos;) {
    std::size_t next = at + 1;
    for (bool quoted = false; next < head.size() && (quoted || head[next] != ';'); ++next)
      if (head[next] == '"') quoted = !quoted;
    const std::string_view piece = head.substr(at, next - at);
    if (!shared::text::ascii_iequals(piece, ";VALUE=DATE")) params += piece;
    at = next < head.size() ? next : std::string_view::npos;
  }
  lines.push_back(std::string(name) + params + ":" + model::format_instant(*local, "%Y%m%dT%H%M%S"));
}

// ---------------------------------------------------------------- structure

// One VEVENT of a resource among its content lines.
struct EventSpan {
  std::size_t begin = 0, end = 0;  // its BEGIN:VEVENT and END:VEVENT lines
  bool override = false;           // carries RECURRENCE-ID: one occurrence of a series
  std::string uid;
};

// The VEVENTs of a resource, or none when its structure cannot be followed:
// a VEVENT never closed or opened inside another, or a component inside a
// VEVENT (a VALARM and the like) never closed or closed under another name.
// Lines outside the VEVENTs are not looked at.
std::optional<std::vector<EventSpan>> events_of(const std::vector<std::string>& lines) {
  std::vector<EventSpan> out;
  std::optional<EventSpan> open;
  std::vector<std::string_view> nested;  // the components open inside it, by name
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (is_begin_vevent(line)) {
      if (open) return std::nullopt;
      open = EventSpan{.begin = i, .end = 0, .override = false, .uid = {}};
      nested.clear();
      continue;
    }
    if (is_end_vevent(line)) {
      if (!open) continue;  // closes nothing; the reader passes over it too
      if (!nested.empty()) return std::nullopt;
      open->end = i;
      out.push_back(std::move(*open));
      open.reset();
      continue;
    }
    if (!open) continue;
    // Only the lines that shape the structure or name the event are split.
    const std::string_view name = std::string_view(line).substr(0, std::min(line.find(':'), line.find(';')));
    if (!shared::text::ascii_iequals(name, "BEGIN") && !shared::text::ascii_iequals(name, "END") &&
        !shared::text::ascii_iequals(name, "RECURRENCE-ID") && !shared::text::ascii_iequals(name, "UID"))
      continue;
    std::optional<Prop> prop = split_prop(line);
    if (!prop) continue;
    const std::string_view value = shared::text::trim_unicode(std::string_view(line).substr(head_end(line) + 1));
    if (prop->name == "BEGIN") {
      nested.push_back(value);
    } else if (prop->name == "END") {
      if (nested.empty() || !shared::text::ascii_iequals(nested.back(), value)) return std::nullopt;
      nested.pop_back();
    } else if (nested.empty() && prop->name == "RECURRENCE-ID") {
      open->override = true;
    } else if (nested.empty() && prop->name == "UID") {
      open->uid = std::string(value);
    }
  }
  if (open) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- moving a series

// A DATE or DATE-TIME value as written: a day, a UTC time, or a local time
// (of its own TZID, or floating).
struct Written {
  enum class Kind { date, utc, local } kind = Kind::local;
  std::int64_t seconds = 0;              // of the day's midnight, of UTC, or of the wall clock
  const std::string* tzid = nullptr;     // a local time's own zone

  static std::optional<Written> read(const Params& params, std::string_view raw) {
    const std::string_view value = shared::text::trim_unicode(raw);
    if (read_as_day(params, value)) {
      auto day = model::parse_day(value, "%Y%m%d");
      if (!day) return std::nullopt;
      return Written{Kind::date, day->days * kDaySeconds, nullptr};
    }
    const bool utc = !value.empty() && value.back() == 'Z';
    auto at = model::parse_naive(utc ? value.substr(0, value.size() - 1) : value, "%Y%m%dT%H%M%S");
    if (!at) return std::nullopt;
    return Written{utc ? Kind::utc : Kind::local, at->days * kDaySeconds + at->second,
                   utc ? nullptr : first_param(params, "TZID")};
  }
};

// The wall clock a series is written on: its DTSTART's zone when the
// resource can read it, else UTC (a UTC or floating start, and a zone
// nobody defines, all read as UTC). Every time of the series moves on it,
// so that a move keeps each occurrence's place in the series whatever its
// own form, in winter and in summer.
struct SeriesClock {
  const std::string* tzid = nullptr;
  Zones& zones;
  std::int64_t start_of_day = 0;  // the series' start, seconds into its day

  std::optional<std::int64_t> wall_of(std::int64_t utc) const {
    return tzid ? wall_in(*tzid, utc, zones) : std::optional<std::int64_t>(utc);
  }
  std::optional<std::int64_t> utc_of(std::int64_t wall, const std::string* zone) const {
    if (!zone) return wall;
    std::optional<Instant> local = model::from_unix(wall, 0);
    std::optional<Instant> at = local ? zoned(*local, zone, &zones) : std::nullopt;
    if (!at) return std::nullopt;
    return at->days * kDaySeconds + at->second;
  }
  // Whether a local time of this zone (none: floating) is written on the
  // series' own clock. One of a zone that nobody defines reads as UTC.
  bool own(const std::string* zone) const { return !zone || (tzid && *zone == *tzid); }
  bool known(const std::string& zone) const { return iana_zone(zone) || zones.find(zone); }

  // A written time on the series' clock.
  std::optional<std::int64_t> on_clock(const Written& t) const {
    switch (t.kind) {
      case Written::Kind::date: return t.seconds + start_of_day;
      case Written::Kind::utc: return wall_of(t.seconds);
      case Written::Kind::local: break;
    }
    if (own(t.tzid)) return t.seconds;
    std::optional<std::int64_t> utc = utc_of(t.seconds, t.tzid);
    return utc ? wall_of(*utc) : std::nullopt;
  }
  // A time of the series' clock, written in the form of `like`.
  std::optional<std::string> written_as(const Written& like, std::int64_t wall) const {
    std::optional<std::int64_t> seconds;
    switch (like.kind) {
      case Written::Kind::date:
        seconds = shared::civil::day_of(wall) * kDaySeconds;
        break;
      case Written::Kind::utc:
        seconds = utc_of(wall, tzid);
        break;
      case Written::Kind::local:
        if (own(like.tzid)) {
          seconds = wall;
        } else if (std::optional<std::int64_t> utc = utc_of(wall, tzid)) {
          seconds = known(*like.tzid) ? wall_in(*like.tzid, *utc, zones) : utc;
        }
        break;
    }
    std::optional<Instant> at = seconds ? model::from_unix(*seconds, 0) : std::nullopt;
    if (!at) return std::nullopt;
    switch (like.kind) {
      case Written::Kind::date: return model::format_instant(*at, "%Y%m%d");
      case Written::Kind::utc: return model::format_instant(*at, "%Y%m%dT%H%M%SZ");
      case Written::Kind::local: break;
    }
    return model::format_instant(*at, "%Y%m%dT%H%M%S");
  }
  // One value moved by `delta` seconds of the series' clock; none when it
  // cannot be read or placed.
  std::optional<std::string> moved(const Params& params, std::string_view raw, std::int64_t delta) const {
    std::optional<Written> t = Written::read(params, raw);
    std::optional<std::int64_t> wall = t ? on_clock(*t) : std::nullopt;
    if (!wall) return std::nullopt;
    return written_as(*t, *wall + delta);
  }
  // A property's line with each of its values moved (an RDATE's PERIOD by its
  // start, and by its end unless that is a DURATION); none when one cannot be.
  std::optional<std::string> moved_line(const std::string& line, const Prop& prop, std::int64_t delta) const {
    std::string values;
    std::string_view rest = prop.value;
    for (bool first = true;; first = false) {
      const std::size_t comma = rest.find(',');
      const std::string_view value = rest.substr(0, comma);
      if (!first) values += ',';
      const std::size_t slash = value.find('/');
      std::optional<std::string> from = moved(prop.params, value.substr(0, slash), delta);
      if (!from) return std::nullopt;
      values += *from;
      if (slash != std::string_view::npos) {
        const std::string_view to = shared::text::trim_unicode(value.substr(slash + 1));
        values += '/';
        if (!to.empty() && (to.front() == 'P' || to.front() == '+' || to.front() == '-')) {
          values += to;
        } else if (std::optional<std::string> until = moved(prop.params, to, delta)) {
          values += *until;
        } else {
          return std::nullopt;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return line.substr(0, head_end(line)) + ":" + values;
  }
};

// ---------------------------------------------------------------- moving a rule

// A recurrence rule's parts as written, in order: (name as written, value).
using RuleParts = std::vector<std::pair<std::string, std::string>>;

RuleParts parts_of(std::string_view rule) {
  RuleParts out;
  for (std::size_t at = 0; at <= rule.size();) {
    std::size_t semi = rule.find(';', at);
    if (semi == std::string_view::npos) semi = rule.size();
    const std::string_view piece = rule.substr(at, semi - at);
    const std::size_t eq = piece.find('=');
    if (!piece.empty()) out.emplace_back(piece.substr(0, eq), eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    at = semi + 1;
  }
  return out;
}

std::string text_of(const RuleParts& parts) {
  std::string out;
  for (const auto& [name, value] : parts) {
    if (!out.empty()) out += ';';
    out += name + "=" + value;
  }
  return out;
}

std::pair<std::string, std::string>* part(RuleParts& parts, std::string_view name) {
  for (auto& p : parts)
    if (shared::text::ascii_iequals(p.first, name)) return &p;
  return nullptr;
}

constexpr std::string_view kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

std::optional<int> weekday_code(std::string_view code) {
  for (int i = 0; i < 7; ++i)
    if (shared::text::ascii_iequals(code, kWeekdays[i])) return i;
  return std::nullopt;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t n) { return a - floor_div(a, n) * n; }

// Each value of a comma-separated list rewritten by `each`; none when one cannot be.
template <class F>
std::optional<std::string> each_value(std::string_view list, F each) {
  std::string out;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::optional<std::string> v = each(shared::text::trim_unicode(list.substr(at, comma - at)));
    if (!v) return std::nullopt;
    if (!out.empty()) out += ',';
    out += *v;
    at = comma + 1;
  }
  return out;
}

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t v = 0;
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || begin == ptr) return std::nullopt;
  return v;
}

// A BY part's numbers moved by `by`, each staying on its own side of zero
// and within `limit` (a day of the month past its end names no day).
std::optional<std::string> shifted_numbers(std::string_view list, std::int64_t by, std::int64_t limit) {
  return each_value(list, [&](std::string_view v) -> std::optional<std::string> {
    const std::optional<std::int64_t> n = integer(v);
    if (!n || *n == 0) return std::nullopt;
    const std::int64_t moved = *n + by;
    if ((*n > 0) != (moved > 0) || moved == 0 || moved > limit || moved < -limit) return std::nullopt;
    return std::to_string(moved);
  });
}

// A BY part's days of the month moved by `by` days. A day counted from the
// month's end that moves past it becomes one counted from the next month's
// start (the last day and a day later: the 1st), and one counted from the
// start that moves before it one counted from the previous month's end;
// no day moves past the 28th or before the 28th from the end, which not
// every month has.
std::optional<std::string> shifted_month_days(std::string_view list, std::int64_t by) {
  return each_value(list, [&](std::string_view v) -> std::optional<std::string> {
    const std::optional<std::int64_t> n = integer(v);
    if (!n || *n == 0 || *n > 31 || *n < -31) return std::nullopt;
    std::int64_t moved = *n + by;
    if (*n > 0 && moved <= 0) moved -= 1;  // 0 is the previous month's last day, -1
    else if (*n < 0 && moved >= 0) moved += 1;  // 0 is the next month's first day, 1
    if ((*n > 0) == (moved > 0) ? (moved > 31 || moved < -31) : (moved > 28 || moved < -28)) return std::nullopt;
    return std::to_string(moved);
  });
}

// A BY part's times of day moved by `by` around their clock of `size`.
std::optional<std::string> shifted_clock(std::string_view list, std::int64_t by, std::int64_t size) {
  return each_value(list, [&](std::string_view v) -> std::optional<std::string> {
    const std::optional<std::int64_t> n = integer(v);
    if (!n || *n < 0 || *n >= size) return std::nullopt;
    return std::to_string(floor_mod(*n + by, size));
  });
}

// The rule of a series whose start moves from wall `from` to wall `to` (a
// DATE series at its day's midnight): UNTIL the same span later, in its own
// form; the weekdays, days of the month and of the year, weeks and months
// its BY parts name moved as the start's day moved, and, in a series of
// times, its hours, minutes and seconds as the start's time of day did.
// Whether the rule then gives the same instances is for the walk to say.
// Fails with kUnfollowable when a value does not read, with kRuleCannotMove
// when one would leave its range.
Result<std::string> moved_rule(std::string_view rule, std::int64_t from, std::int64_t to, bool timed,
                               const SeriesClock& clock) {
  RuleParts parts = parts_of(rule);
  const std::int64_t day0 = shared::civil::day_of(from), day1 = shared::civil::day_of(to);
  const std::int64_t days = day1 - day0;
  const std::int64_t time0 = from - day0 * kDaySeconds, time1 = to - day1 * kDaySeconds;
  int wkst = 1;
  if (auto* w = part(parts, "WKST")) {
    std::optional<int> code = weekday_code(shared::text::trim_unicode(w->second));
    if (!code) return fail(kUnfollowable);
    wkst = *code;
  }
  const auto* freq = part(parts, "FREQ");
  auto freq_is = [&](std::string_view f) {
    return freq && shared::text::ascii_iequals(shared::text::trim_unicode(freq->second), f);
  };
  const bool weekly = freq_is("WEEKLY");
  // Where an nth weekday counts: within the month, within the year, or not at all.
  const bool in_month = freq_is("MONTHLY") || (freq_is("YEARLY") && part(parts, "BYMONTH"));
  const bool in_year = freq_is("YEARLY") && !in_month && !part(parts, "BYWEEKNO");
  const std::int64_t nth_limit = in_month ? 4 : in_year ? 52 : 0;  // an nth weekday every month or year has
  // One nth weekday (2TU) and nothing else naming days: the days of the
  // month it falls on (8 to 14) and its weekday, moved together, name it
  // the same span later (the Wednesday of the 9th to the 15th), when every
  // month has those days.
  std::optional<std::string> nth_days;
  if (auto* by_day = part(parts, "BYDAY"); by_day && in_month && !part(parts, "BYMONTHDAY") &&
                                           !part(parts, "BYYEARDAY") && !part(parts, "BYSETPOS") &&
                                           !part(parts, "BYWEEKNO") && days != 0) {
    const std::string_view v = shared::text::trim_unicode(by_day->second);
    const std::optional<int> code = v.size() > 2 ? weekday_code(v.substr(v.size() - 2)) : std::nullopt;
    const std::optional<std::int64_t> nth = code ? integer(v.substr(0, v.size() - 2)) : std::nullopt;
    if (nth && *nth != 0 && *nth >= -4 && *nth <= 4 && v.find(',') == std::string_view::npos) {
      const std::int64_t moved_nth = *nth + days / 7;
      if (floor_mod(days, 7) == 0 && moved_nth != 0 && (moved_nth > 0) == (*nth > 0) && moved_nth <= 4 &&
          moved_nth >= -4) {
        // Whole weeks: the nth weekday becomes another nth of the same weekday.
      } else {
        const std::int64_t lo = *nth > 0 ? 7 * (*nth - 1) + 1 + days : 7 * *nth + days;
        const std::int64_t hi = lo + 6;
        if ((*nth > 0 && lo >= 1 && hi <= 28) || (*nth < 0 && lo >= -28 && hi <= -1)) {
          std::string list;
          for (std::int64_t d = lo; d <= hi; ++d) list += (list.empty() ? "" : ",") + std::to_string(d);
          nth_days = std::move(list);
          by_day->second = std::string(kWeekdays[floor_mod(*code + days, 7)]);
        }
      }
    }
  }
  const auto* interval = part(parts, "INTERVAL");
  const std::optional<std::int64_t> every = interval ? integer(shared::text::trim_unicode(interval->second)) : 1;
  if (!every) return fail(kUnfollowable);

  for (auto& [name, value] : parts) {
    std::optional<std::string> moved;
    auto is = [&name](std::string_view n) { return shared::text::ascii_iequals(name, n); };
    if (is("UNTIL")) {
      moved = clock.moved({}, value, to - from);
      if (!moved) return fail(kUnfollowable);
      value = *moved;
      continue;
    }
    if (is("BYDAY") && nth_days) {
      continue;  // rewritten above
    } else if (is("BYDAY") && floor_mod(days, 7) == 0 && days != 0 && nth_limit > 0) {
      // Whole weeks: an nth weekday is the nth that many weeks later, while
      // every month (or year) has it.
      moved = each_value(value, [&](std::string_view v) -> std::optional<std::string> {
        if (v.size() < 2 || !weekday_code(v.substr(v.size() - 2))) return std::nullopt;
        if (v.size() == 2) return std::string(v);
        const std::optional<std::int64_t> nth = integer(v.substr(0, v.size() - 2));
        if (!nth || *nth == 0) return std::nullopt;
        const std::int64_t n = *nth + days / 7;
        if (n == 0 || (n > 0) != (*nth > 0) || n > nth_limit || n < -nth_limit) return std::nullopt;
        return std::to_string(n) + std::string(v.substr(v.size() - 2));
      });
    } else if (is("BYDAY") && floor_mod(days, 7) != 0) {
      moved = each_value(value, [&](std::string_view v) -> std::optional<std::string> {
        if (v.size() < 2) return std::nullopt;
        std::optional<int> code = weekday_code(v.substr(v.size() - 2));
        if (!code) return std::nullopt;
        return std::string(v.substr(0, v.size() - 2)) + std::string(kWeekdays[floor_mod(*code + days, 7)]);
      });
      if (!moved) return fail(kUnfollowable);
    } else if (is("BYMONTHDAY") && days != 0) {
      moved = shifted_month_days(value, days);
    } else if (is("BYYEARDAY") && days != 0) {
      moved = shifted_numbers(value, days, 366);
    } else if (is("BYWEEKNO")) {
      // The weeks (from WKST) the start's day moved across.
      const std::int64_t weeks = floor_div(floor_mod(weekday_of(day0) - wkst, 7) + days, 7);
      if (weeks == 0) continue;
      moved = shifted_numbers(value, weeks, 53);
    } else if (is("BYMONTH")) {
      const std::int64_t months = month_index(day1) - month_index(day0);
      if (months == 0) continue;
      moved = each_value(value, [&](std::string_view v) -> std::optional<std::string> {
        const std::optional<std::int64_t> m = integer(v);
        if (!m || *m < 1 || *m > 12) return std::nullopt;
        return std::to_string(floor_mod(*m - 1 + months, 12) + 1);
      });
    } else if (timed && is("BYHOUR") && time1 / 3600 != time0 / 3600) {
      moved = shifted_clock(value, time1 / 3600 - time0 / 3600, 24);
    } else if (timed && is("BYMINUTE") && time1 / 60 % 60 != time0 / 60 % 60) {
      moved = shifted_clock(value, time1 / 60 % 60 - time0 / 60 % 60, 60);
    } else if (timed && is("BYSECOND") && time1 % 60 != time0 % 60) {
      moved = shifted_clock(value, time1 % 60 - time0 % 60, 60);
    } else {
      continue;
    }
    if (!moved) return fail(kRuleCannotMove);
    value = *moved;
  }
  if (nth_days) {
    // Right after BYDAY, where a reader looks for what limits it.
    auto at = std::find_if(parts.begin(), parts.end(),
                           [](const auto& p) { return shared::text::ascii_iequals(p.first, "BYDAY"); });
    parts.insert(at + 1, {"BYMONTHDAY", *nth_days});
  }
  // A weekly rule groups its days into weeks from WKST: where that grouping
  // shows (every other week, or a BYSETPOS within the week) the week's first
  // day moves with them.
  if (weekly && floor_mod(days, 7) != 0 && (*every > 1 || part(parts, "BYSETPOS"))) {
    const std::string moved(kWeekdays[floor_mod(wkst + days, 7)]);
    if (auto* w = part(parts, "WKST")) w->second = moved;
    else parts.emplace_back("WKST", moved);
  }
  return text_of(parts);
}

// Whether rule `after` from `to` gives exactly the instances of rule `before`
// from `from`, each moved by `to - from` on the series' wall clock: walked
// over the whole series, or a century of it where it has no end.
bool same_instances_moved(const std::string& before, std::int64_t from, bool was_date, const std::string& after,
                          std::int64_t to, bool is_date, const SeriesClock& clock) {
  constexpr std::int64_t kHorizon = 100 * 366 * kDaySeconds;
  constexpr std::size_t kMost = 50'000;
  const std::int64_t delta = to - from;
  const std::optional<RuleWalls> old_walls = rule_walls(before, from, was_date, clock.tzid, clock.zones, from + kHorizon, kMost);
  const std::optional<RuleWalls> new_walls = rule_walls(after, to, is_date, clock.tzid, clock.zones, to + kHorizon, kMost);
  if (!old_walls || !new_walls) return false;
  // Where a walk stopped at its bounds, the two are compared up to there.
  std::int64_t last = to + kHorizon;
  if (old_walls->cut && !old_walls->walls.empty()) last = std::min(last, old_walls->walls.back() + delta);
  if (new_walls->cut && !new_walls->walls.empty()) last = std::min(last, new_walls->walls.back());
  std::size_t i = 0, j = 0;
  const std::vector<std::int64_t>&a = old_walls->walls, &b = new_walls->walls;
  for (; i < a.size() && a[i] + delta <= last; ++i, ++j)
    if (j >= b.size() || b[j] != a[i] + delta) return false;
  return j >= b.size() || b[j] > last;
}

// The instant a start or RECURRENCE-ID names, or its day, to compare two of them.
std::optional<std::int64_t> point_of(const Prop& prop, Zones& zones) {
  TimeValue t = read_time(prop.params, prop.value, &zones);
  if (t.date) return t.date->days * kDaySeconds;
  if (t.at) return t.at->days * kDaySeconds + t.at->second;
  return std::nullopt;
}

// The new start of a body on the series' clock: a day at its midnight, a
// time at the wall time of its instant. A series made all-day or timed
// moves the same way: its exceptions keep naming their occurrences, which
// are then matched by day.
std::optional<std::int64_t> new_start(const json& body, const SeriesClock& clock) {
  const json* start = member(body, "start");
  const json* d = start ? member(*start, "date") : nullptr;
  const json* dt = start ? member(*start, "dateTime") : nullptr;
  if (d && d->is_string()) {
    auto day = model::parse_day(d->get_ref<const std::string&>(), "%Y-%m-%d");
    if (!day) return std::nullopt;
    return day->days * kDaySeconds;
  }
  if (!dt || !dt->is_string()) return std::nullopt;
  auto at = model::parse_rfc3339(dt->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  return clock.wall_of(at->days * kDaySeconds + at->second);
}

// A span in seconds between a boundary pair of a body, or of an event as read.
std::optional<std::int64_t> length_of(const model::GTime& start, const model::GTime& end) {
  if (start.date && end.date) {
    auto s = model::parse_day(*start.date, "%Y-%m-%d");
    auto e = model::parse_day(*end.date, "%Y-%m-%d");
    if (s && e) return (e->days - s->days) * kDaySeconds;
    return std::nullopt;
  }
  if (!start.date_time || !end.date_time) return std::nullopt;
  auto s = model::parse_rfc3339(*start.date_time);
  auto e = model::parse_rfc3339(*end.date_time);
  if (!s || !e) return std::nullopt;
  return (e->days - s->days) * kDaySeconds + (e->second - s->second);
}

}  // namespace

Result<std::string> patch_resource(std::string_view text, const json& body) {
  std::vector<std::string> lines = unfold(text);
  std::optional<std::vector<EventSpan>> events = events_of(lines);
  if (!events) return fail(kUnfollowable);
  // The event is the one the reader reads: the first VEVENT that is no override.
  auto target = std::find_if(events->begin(), events->end(), [](const EventSpan& e) { return !e.override; });
  if (target == events->end()) return fail(kUnfollowable);

  const std::vector<std::string_view> views(lines.begin(), lines.end());
  Zones zones;
  define_zones(views, zones);

  // The series' own lines, outside the components nested in it: the last
  // DTSTART (as the reader takes it), the times of its recurrence, and
  // whether it lasts by DURATION.
  const std::string* like = nullptr;
  std::optional<Prop> start_prop;
  std::vector<std::size_t> recurrence;  // EXDATE and RDATE lines
  std::vector<std::size_t> rules;       // RRULE and EXRULE lines
  bool has_dtend = false, nominal_duration = false;
  {
    int nested = 0;
    for (std::size_t i = target->begin + 1; i < target->end; ++i) {
      std::optional<Prop> prop = split_prop(lines[i]);
      if (!prop || inside_nested(*prop, nested)) continue;
      if (prop->name == "DTSTART") {
        like = &lines[i];
        start_prop = std::move(prop);
      } else if (prop->name == "EXDATE" || prop->name == "RDATE") {
        recurrence.push_back(i);
      } else if (prop->name == "RRULE" || prop->name == "EXRULE") {
        rules.push_back(i);
      } else if (prop->name == "DTEND") {
        has_dtend = true;
      } else if (prop->name == "DURATION") {
        const std::optional<Span> span = read_span(prop->value);
        nominal_duration = span && span->days != 0;
      }
    }
  }

  auto has = [&body](const char* key) { return member(body, key) != nullptr; };
  // An event that lasts some days by DURATION keeps it while the ERP keeps
  // its length: those days count on the wall clock (a day across a change of
  // summer time is 23 or 25 hours), which an end in UTC would not.
  bool keep_duration = false;
  if (has("start") && has("end") && nominal_duration && !has_dtend) {
    const model::GEvent wanted = model::GEvent::from_json(json{{"start", body["start"]}, {"end", body["end"]}});
    if (std::optional<model::GEvent> now = to_gevent("", text)) {
      auto was = length_of(now->start, now->end);
      keep_duration = was && was == length_of(wanted.start, wanted.end);
    }
  }

  std::vector<std::string> removed;
  if (has("summary")) removed.emplace_back("SUMMARY");
  if (has("description")) removed.emplace_back("DESCRIPTION");
  if (has("start")) removed.emplace_back("DTSTART");
  if (has("end") && !keep_duration) {
    removed.emplace_back("DTEND");
    removed.emplace_back("DURATION");
  }
  // New times take the form of the event's own DTSTART, read with the resource's zones.
  json rest = body;  // summary and description, written as `owned_lines` writes them
  if (rest.is_object()) {
    rest.erase("start");
    rest.erase("end");
  }
  std::vector<std::string> inserted = owned_lines(rest);
  zoned_time_line(inserted, body, "start", "DTSTART", like, zones);
  if (!keep_duration) zoned_time_line(inserted, body, "end", "DTEND", like, zones);
  if (std::optional<std::string> id = vrem_id_of(body)) {
    removed.emplace_back(kVremIdProperty);
    inserted.push_back(vrem_id_line(*id));
  }

  // A move carries the series with it: its EXDATEs and RDATEs, the
  // RECURRENCE-IDs of its overrides, and the times of each override that
  // stood where its occurrence stood, all by the same span of the series'
  // wall clock, each in its own form. An override moved on its own keeps
  // its times.
  std::map<std::size_t, std::string> replaced;
  std::vector<const EventSpan*> overrides;
  for (const EventSpan& e : *events)
    if (e.override && e.uid == target->uid) overrides.push_back(&e);
  if (has("start") && start_prop && (!recurrence.empty() || !overrides.empty() || !rules.empty())) {
    const std::optional<Written> was = Written::read(start_prop->params, start_prop->value);
    if (!was) return fail(kUnfollowable);
    const std::string* tzid = first_param(start_prop->params, "TZID");
    SeriesClock clock{was->kind == Written::Kind::local && tzid && (iana_zone(*tzid) || zones.find(*tzid)) ? tzid
                                                                                                          : nullptr,
                      zones};
    const std::optional<std::int64_t> from = clock.on_clock(*was);
    const std::optional<std::int64_t> to = new_start(body, clock);
    if (!from || !to) return fail(kUnfollowable);
    const std::int64_t delta = *to - *from;
    clock.start_of_day = *from - shared::civil::day_of(*from) * kDaySeconds;
    auto move = [&](std::size_t i, const Prop& prop) {
      std::optional<std::string> line = clock.moved_line(lines[i], prop, delta);
      if (line) replaced[i] = std::move(*line);
      return line.has_value();
    };
    if (delta != 0) {
      // Each rule names the old instances on their new days and times, or
      // the move is refused.
      const bool was_date = was->kind == Written::Kind::date;
      const json* new_day = member(body["start"], "date");
      const bool is_date = new_day && new_day->is_string();
      for (std::size_t i : rules) {
        const Prop rule = *split_prop(lines[i]);
        Result<std::string> rewritten = moved_rule(rule.value, *from, *to, !was_date, clock);
        if (!rewritten) return fail(std::move(rewritten.error()));
        if (!same_instances_moved(rule.value, *from, was_date, *rewritten, *to, is_date, clock))
          return fail(kRuleCannotMove);
        // A DTSTART its rule does not name leaves the series undefined (the
        // readers then count it apart): a rule that named it names it moved.
        if (rule.name == "RRULE" && rule_names_start(rule.value, *from, was_date) &&
            !rule_names_start(*rewritten, *to, is_date))
          return fail(kRuleCannotMove);
        if (*rewritten != rule.value) replaced[i] = lines[i].substr(0, head_end(lines[i])) + ":" + *rewritten;
      }
      for (std::size_t i : recurrence)
        if (!move(i, *split_prop(lines[i]))) return fail(kUnfollowable);
      for (const EventSpan* o : overrides) {
        std::optional<std::size_t> rid_at, start_at;
        std::vector<std::size_t> times;  // its DTSTART and DTEND lines
        int nested = 0;
        for (std::size_t i = o->begin + 1; i < o->end; ++i) {
          std::optional<Prop> prop = split_prop(lines[i]);
          if (!prop || inside_nested(*prop, nested)) continue;
          if (prop->name == "RECURRENCE-ID") rid_at = i;
          if (prop->name == "DTSTART") start_at = i;
          if (prop->name == "DTSTART" || prop->name == "DTEND") times.push_back(i);
        }
        if (!rid_at) continue;
        const Prop rid = *split_prop(lines[*rid_at]);
        const std::optional<std::int64_t> stood = start_at ? point_of(*split_prop(lines[*start_at]), zones) : std::nullopt;
        const bool in_place = stood && stood == point_of(rid, zones);
        if (!move(*rid_at, rid)) return fail(kUnfollowable);
        if (in_place)
          for (std::size_t i : times)
            if (!move(i, *split_prop(lines[i]))) return fail(kUnfollowable);
      }
    }
  }

  std::string out;
  out.reserve(folded_size(lines) + 80 * inserted.size());
  int nested = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == target->end)
      for (const std::string& l : inserted) append_folded(out, l);
    if (i > target->begin && i < target->end) {
      std::optional<Prop> prop = split_prop(lines[i]);
      if (prop && !inside_nested(*prop, nested) &&
          std::find(removed.begin(), removed.end(), prop->name) != removed.end())
        continue;
    }
    auto moved = replaced.find(i);
    append_folded(out, moved == replaced.end() ? lines[i] : moved->second);
  }
  return out;
}

}  // namespace vrem::calendar::ics
