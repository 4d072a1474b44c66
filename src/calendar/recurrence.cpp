#include "calendar/recurrence.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>

#include <date/tz.h>
#include <fmt/format.h>

#include "calendar/ical_rule.hpp"
#include "calendar/ics.hpp"
#include "calendar/ics_detail.hpp"
#include "calendar/zones.hpp"
#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics {
namespace {

using model::Instant;
using namespace detail;

// One VEVENT of a resource, read once: its fields as `to_gevent` reads them,
// and the properties of its recurrence.
struct Component {
  Reading reading;
  std::optional<Prop> start, recurrence_id;
  std::vector<std::string> rules;
  std::vector<Prop> rdates, exdates;
  explicit Component(std::string_view id) : reading(id) {}
};

// The VEVENTs of a resource in order (their nested components left out), the
// VTIMEZONEs it defines, and nothing else.
struct Resource {
  std::vector<Component> events;
  Zones zones;
};

// The properties of a VEVENT that the view reads; the others (an HTML body
// of megabytes among them) are passed over unsplit.
bool read_here(std::string_view line) {
  static constexpr std::string_view kNames[] = {
      "BEGIN", "END",   "SUMMARY", "DESCRIPTION", "LOCATION", "DTSTART",       "DTEND", "DURATION", "STATUS",
      "LAST-MODIFIED", "DTSTAMP", kVremIdProperty, "RRULE", "RDATE", "EXDATE", "RECURRENCE-ID"};
  const std::string_view name = line.substr(0, std::min(line.find(':'), line.find(';')));
  for (std::string_view n : kNames)
    if (shared::text::ascii_iequals(name, n)) return true;
  return false;
}

void read_resource(std::string_view id, std::string_view text, Resource& out) {
  std::deque<std::string> joined;
  const std::vector<std::string_view> lines = unfold_views(text, joined);
  // The VTIMEZONEs first, so that the events' times are read in them.
  Zones* zones = define_zones(lines, out.zones);
  Component* current = nullptr;
  int nested = 0;
  for (std::string_view line : lines) {
    if (is_begin_vevent(line)) {
      if (!current) {
        current = &out.events.emplace_back(id);
        nested = 0;
      } else {
        ++nested;
      }
      continue;
    }
    if (is_end_vevent(line) && current && nested == 0) {
      derive_end(current->reading, zones);
      current = nullptr;
      continue;
    }
    if (!current || !read_here(line)) continue;
    if (nested == 0) {
      // A text value (a description may run to megabytes) is unescaped
      // straight from the line, as `apply` would after splitting it.
      const std::size_t colon = head_end(line);
      const std::string_view head = line.substr(0, colon);
      const std::string_view name = head.substr(0, head.find(';'));
      std::string* field = shared::text::ascii_iequals(name, "DESCRIPTION") ? &current->reading.event.description
                           : shared::text::ascii_iequals(name, "SUMMARY")   ? &current->reading.event.summary
                           : shared::text::ascii_iequals(name, "LOCATION")  ? &current->reading.event.location
                                                                             : nullptr;
      if (field && colon != std::string_view::npos) {
        *field = unescape(line.substr(colon + 1));
        continue;
      }
    }
    std::optional<Prop> prop = split_prop(line);
    if (!prop) continue;
    if (inside_nested(*prop, nested)) continue;
    const std::string& n = prop->name;
    if (n == "RRULE") {
      current->rules.push_back(prop->value);
    } else if (n == "RDATE") {
      current->rdates.push_back(std::move(*prop));
    } else if (n == "EXDATE") {
      current->exdates.push_back(std::move(*prop));
    } else if (n == "RECURRENCE-ID") {
      current->recurrence_id = std::move(*prop);
    } else {
      if (n == "DTSTART") current->start = *prop;
      apply(current->reading, *prop, zones);
    }
  }
  // An event never closed is no event.
  if (current) out.events.pop_back();
  for (Component& c : out.events)
    if (c.reading.event.updated.empty()) c.reading.event.updated = c.reading.dtstamp;
}

// A recurrence time as written: a day, or a wall-clock time with its zone.
struct WallTime {
  bool is_date = false;
  bool utc = false;         // written with "Z"
  std::int64_t seconds = 0; // of the wall clock (of midnight for a day), since 1970-01-01
};

std::optional<WallTime> read_wall(const Params& params, std::string_view raw) {
  std::string_view value = shared::text::trim_unicode(raw);
  if (read_as_day(params, value)) {
    auto day = model::parse_day(value, "%Y%m%d");
    if (!day) return std::nullopt;
    return WallTime{true, false, day->days * kDaySeconds};
  }
  const bool utc = !value.empty() && value.back() == 'Z';
  if (utc) value.remove_suffix(1);
  auto at = model::parse_naive(value, "%Y%m%dT%H%M%S");
  if (!at) return std::nullopt;
  return WallTime{false, utc, at->days * kDaySeconds + at->second};
}

// The zone a series' times are read in: an IANA zone, one the resource
// defines, or none (UTC, and floating times read as UTC).
struct SeriesZone {
  const date::time_zone* iana = nullptr;
  DefinedZone* defined = nullptr;
  Zones* zones = nullptr;

  static SeriesZone of(const std::string* tzid, Zones& zones) {
    SeriesZone z;
    if (!tzid) return z;
    z.iana = iana_zone(*tzid);
    if (!z.iana) z.defined = zones.find(*tzid);
    if (z.defined) z.zones = &zones;
    return z;
  }
  std::optional<std::int64_t> to_utc(std::int64_t wall) const {
    if (defined) return zones->to_utc(*defined, wall);
    if (!iana) return wall;
    auto local = model::from_unix(wall, 0);
    if (!local) return std::nullopt;
    auto at = iana_to_utc(iana, *local);
    if (!at) return std::nullopt;
    return at->days * kDaySeconds + at->second;
  }
};

// The UTC seconds of a recurrence time: "Z" as written, a TZID of its own,
// else the series' zone (a floating time names the series' wall clock).
std::optional<std::int64_t> utc_of(const WallTime& t, const Params& params, const SeriesZone& series, Zones& zones) {
  if (t.utc) return t.seconds;
  if (const std::string* tzid = first_param(params, "TZID")) return SeriesZone::of(tzid, zones).to_utc(t.seconds);
  return series.to_utc(t.seconds);
}

// The values of a property that may list several, each with the property's parameters.
std::vector<std::string_view> values_of(const Prop& p) {
  std::vector<std::string_view> out;
  std::string_view rest = p.value;
  while (true) {
    std::size_t comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The occurrences a series leaves out: its EXDATEs and the instances its
// overrides replace, looked up by UTC instant (a DATE-TIME series) or by day.
struct Excluded {
  std::vector<std::int64_t> instants;  // UTC seconds
  std::vector<std::int64_t> days;      // day numbers, of the wall clock

  void add(const Prop& p, std::string_view value, bool series_is_date, const SeriesZone& zone, Zones& zones) {
    std::optional<WallTime> t = read_wall(p.params, value);
    if (!t) return;
    if (t->is_date || series_is_date) {
      days.push_back(shared::civil::day_of(t->seconds));
    } else if (auto at = utc_of(*t, p.params, zone, zones)) {
      instants.push_back(*at);
    }
  }
  void seal() {
    std::sort(instants.begin(), instants.end());
    std::sort(days.begin(), days.end());
  }
  bool has(std::int64_t wall, std::optional<std::int64_t> utc) const {
    if (utc && std::binary_search(instants.begin(), instants.end(), *utc)) return true;
    return std::binary_search(days.begin(), days.end(), shared::civil::day_of(wall));
  }
};

// One instance of a series, before it becomes an event.
struct Occurrence {
  std::int64_t wall = 0;                // its start on the series' wall clock
  std::optional<std::int64_t> utc;      // its start in UTC (DATE-TIME series)
  std::optional<std::int64_t> end_utc;  // a PERIOD's own end
  bool operator<(const Occurrence& o) const { return utc.value_or(wall) < o.utc.value_or(o.wall); }
};

// How long each instance of a series lasts: the master's exact span, or a
// DURATION whose days count on the series' wall clock.
struct Length {
  std::int64_t exact = 0;
  std::optional<Span> nominal;  // a DURATION with days, of a DATE-TIME series

  // The UTC end of an instance that starts at `wall`, when its days are nominal.
  std::optional<std::int64_t> nominal_end(std::int64_t wall, const SeriesZone& zone) const {
    if (!nominal) return std::nullopt;
    std::int64_t end = 0;
    if (__builtin_add_overflow(wall, nominal->days * kDaySeconds, &end)) return std::nullopt;
    auto at = zone.to_utc(end);
    if (!at || __builtin_add_overflow(*at, nominal->seconds, &end)) return std::nullopt;
    return end;
  }
};

// The window on a series' wall clock and in UTC, with what the view may
// still take and what the resource may still walk.
struct Walk {
  std::optional<std::int64_t> from, to;  // UTC seconds
  ViewBudget& budget;
  std::int64_t steps = 0;
};

// The first and last wall-clock seconds a walk reaches: years 1 to 9999.
constexpr std::int64_t kFirstWall = shared::civil::days_from_civil(1, 1, 1) * kDaySeconds;
constexpr std::int64_t kLastWall = shared::civil::days_from_civil(10000, 1, 1) * kDaySeconds - 1;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The first day of month `m` counted from year 0 (year * 12 + month - 1).
std::int64_t month_start(std::int64_t m) {
  const std::int64_t y = floor_div(m, 12);
  return shared::civil::days_from_civil(y, static_cast<unsigned>(m - y * 12 + 1), 1);
}
std::int64_t year_start(std::int64_t y) { return shared::civil::days_from_civil(y, 1, 1); }

enum class Freq { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

// A recurrence rule as RFC 5545 (section 3.3.10) writes it, its values in
// range; libical only reads the text.
struct Rule {
  Freq freq = Freq::Daily;
  std::int64_t interval = 1;
  std::optional<std::int64_t> count;
  std::optional<WallTime> until;
  int wkst = 1;  // 0: Sunday
  std::vector<int> seconds, minutes, hours, monthdays, yeardays, weeknos, months, setpos;
  std::vector<std::pair<int, int>> weekdays;  // (nth, weekday; 0: Sunday), nth 0 for every one
  bool never = false;                         // a BY part none of whose values can be: no instance
  bool never_at = false;                      // the same of BYHOUR, BYMINUTE or BYSECOND
  bool other_scale = false;                   // a calendar scale other than the Gregorian
};

// None for a text that reads as no rule.
std::optional<Rule> read_rule(const std::string& text) {
  const ReadRule read(text);
  const icalrecurrencetype& r = read.rule;
  Rule out;
  switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE: out.freq = Freq::Secondly; break;
    case ICAL_MINUTELY_RECURRENCE: out.freq = Freq::Minutely; break;
    case ICAL_HOURLY_RECURRENCE: out.freq = Freq::Hourly; break;
    case ICAL_DAILY_RECURRENCE: out.freq = Freq::Daily; break;
    case ICAL_WEEKLY_RECURRENCE: out.freq = Freq::Weekly; break;
    case ICAL_MONTHLY_RECURRENCE: out.freq = Freq::Monthly; break;
    case ICAL_YEARLY_RECURRENCE: out.freq = Freq::Yearly; break;
    default: return std::nullopt;
  }
  out.other_scale = r.rscale && !shared::text::ascii_iequals(r.rscale, "GREGORIAN");
  out.interval = std::max<std::int64_t>(r.interval, 1);
  if (r.count > 0) out.count = r.count;
  if (!icaltime_is_null_time(r.until))
    out.until = WallTime{r.until.is_date != 0, icaltime_is_utc(r.until) != 0, wall_seconds(r.until)};
  if (r.week_start >= ICAL_SUNDAY_WEEKDAY && r.week_start <= ICAL_SATURDAY_WEEKDAY)
    out.wkst = static_cast<int>(r.week_start) - 1;
  // The values of a BY part within [lo, hi], or [-hi, -lo] too where it
  // counts from the end, in order; a part none of whose values is in range
  // allows nothing.
  auto list = [](const short* by, std::size_t size, int lo, int hi, bool from_end, std::vector<int>& to, bool& never) {
    if (unset(by)) return;
    for (std::size_t i = 0; i < size && by[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      if ((by[i] >= lo && by[i] <= hi) || (from_end && by[i] <= -lo && by[i] >= -hi)) to.push_back(by[i]);
    std::sort(to.begin(), to.end());
    to.erase(std::unique(to.begin(), to.end()), to.end());
    if (to.empty()) never = true;
  };
  list(r.by_second, ICAL_BY_SECOND_SIZE, 0, 59, false, out.seconds, out.never_at);
  list(r.by_minute, ICAL_BY_MINUTE_SIZE, 0, 59, false, out.minutes, out.never_at);
  list(r.by_hour, ICAL_BY_HOUR_SIZE, 0, 23, false, out.hours, out.never_at);
  list(r.by_month_day, ICAL_BY_MONTHDAY_SIZE, 1, 31, true, out.monthdays, out.never);
  list(r.by_year_day, ICAL_BY_YEARDAY_SIZE, 1, 366, true, out.yeardays, out.never);
  list(r.by_week_no, ICAL_BY_WEEKNO_SIZE, 1, 53, true, out.weeknos, out.never);
  list(r.by_set_pos, ICAL_BY_SETPOS_SIZE, 1, 366, true, out.setpos, out.never);
  if (!unset(r.by_month)) {
    for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      if (icalrecurrencetype_month_is_leap(r.by_month[i])) continue;  // a leap month is of another calendar
      const int m = icalrecurrencetype_month_month(r.by_month[i]);
      if (m >= 1 && m <= 12) out.months.push_back(m);
    }
    std::sort(out.months.begin(), out.months.end());
    out.months.erase(std::unique(out.months.begin(), out.months.end()), out.months.end());
    if (out.months.empty()) out.never = true;
  }
  if (!unset(r.by_day)) {
    for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int day = static_cast<int>(icalrecurrencetype_day_day_of_week(r.by_day[i]));
      const int nth = icalrecurrencetype_day_position(r.by_day[i]);
      if (day >= 1 && day <= 7 && nth >= -53 && nth <= 53) out.weekdays.emplace_back(nth, day - 1);
    }
    std::sort(out.weekdays.begin(), out.weekdays.end());
    out.weekdays.erase(std::unique(out.weekdays.begin(), out.weekdays.end()), out.weekdays.end());
    if (out.weekdays.empty()) out.never = true;
  }
  return out;
}

bool has(const std::vector<int>& values, int v) { return std::binary_search(values.begin(), values.end(), v); }

// Whether the values all count from the same end, none past `limit` from it.
bool one_side_within(const std::vector<int>& values, int limit) {
  if (values.empty()) return true;
  const bool negative = values.front() < 0;
  return std::all_of(values.begin(), values.end(),
                     [&](int v) { return (v < 0) == negative && v >= -limit && v <= limit; });
}

// The instances of a rule, period by period: the years, months, weeks (from
// WKST), days, hours, minutes or seconds of its interval, counted from the
// one that holds DTSTART. Each period's set is what RFC 5545 (section
// 3.3.10) makes of it: the BY parts expand or limit as the rule's frequency
// has them, the parts the rule leaves out are DTSTART's, and BYSETPOS picks
// among the set. DTSTART itself, the first instance, is the walk's to add.
class Periods {
 public:
  Periods(Rule rule, std::int64_t start) : r_(std::move(rule)) {
    const std::int64_t day = shared::civil::day_of(start);
    const shared::civil::Date d = shared::civil::civil_from_days(day);
    const std::int64_t second = start - day * kDaySeconds;
    if (r_.weeknos.empty() && r_.yeardays.empty() && r_.monthdays.empty() && r_.weekdays.empty()) {
      if (r_.freq == Freq::Yearly) {
        if (r_.months.empty()) r_.months = {static_cast<int>(d.month)};
        r_.monthdays = {static_cast<int>(d.day)};
      } else if (r_.freq == Freq::Monthly) {
        r_.monthdays = {static_cast<int>(d.day)};
      } else if (r_.freq == Freq::Weekly) {
        r_.weekdays = {{0, weekday_of(day)}};
      }
    }
    if (r_.freq > Freq::Hourly && r_.hours.empty()) r_.hours = {static_cast<int>(second / 3600)};
    if (r_.freq > Freq::Minutely && r_.minutes.empty()) r_.minutes = {static_cast<int>(second / 60 % 60)};
    if (r_.freq > Freq::Secondly && r_.seconds.empty()) r_.seconds = {static_cast<int>(second % 60)};
    // An nth weekday counts within the month or the year; BYWEEKNO makes it
    // every such weekday of its weeks, and so does any shorter period.
    if (r_.freq == Freq::Monthly || (r_.freq == Freq::Yearly && !r_.months.empty())) scope_ = Scope::Month;
    else if (r_.freq == Freq::Yearly && r_.weeknos.empty()) scope_ = Scope::Year;
    nth_only_ = scope_ != Scope::Plain && !r_.weekdays.empty() &&
                std::all_of(r_.weekdays.begin(), r_.weekdays.end(), [](const auto& w) { return w.first != 0; });
    unit_ = r_.freq == Freq::Hourly ? 3600 : r_.freq == Freq::Minutely ? 60 : 1;
    first_ = unit_of(start);
  }

  const Rule& rule() const { return r_; }

  // The period that holds wall-clock seconds `wall` (before DTSTART's: negative).
  std::int64_t at(std::int64_t wall) const {
    if (r_.freq == Freq::Weekly) return floor_div((unit_of(wall) - first_) / 7, r_.interval);
    return floor_div(unit_of(wall) - first_, r_.interval);
  }
  // Where period `j` begins, in wall-clock seconds.
  std::int64_t begins(std::int64_t j) const {
    const std::int64_t u = first_ + j * r_.interval * (r_.freq == Freq::Weekly ? 7 : 1);
    switch (r_.freq) {
      case Freq::Yearly: return year_start(u) * kDaySeconds;
      case Freq::Monthly: return month_start(u) * kDaySeconds;
      case Freq::Weekly:
      case Freq::Daily: return u * kDaySeconds;
      default: return u * unit_;
    }
  }

  // The day after the last of period `j` of days, weeks, months or years.
  std::int64_t day_after(std::int64_t j) const {
    const std::int64_t u = first_ + j * r_.interval * (r_.freq == Freq::Weekly ? 7 : 1);
    switch (r_.freq) {
      case Freq::Yearly: return year_start(u + 1);
      case Freq::Monthly: return month_start(u + 1);
      case Freq::Weekly: return u + 7;
      default: return u + 1;
    }
  }

  // The instances of period `j` in order, into `out`; each day and time
  // looked at costs a step. Answers the next period that may hold any.
  std::int64_t instances(std::int64_t j, std::int64_t& steps, std::vector<std::int64_t>& out) const {
    out.clear();
    if (r_.never) return j + 1;
    const std::int64_t from = begins(j);
    if (r_.freq < Freq::Daily) return times_of(j, from, steps, out);
    const std::int64_t first = shared::civil::day_of(from), next = day_after(j);
    if (r_.freq == Freq::Daily && !r_.months.empty() &&
        !has(r_.months, static_cast<int>(shared::civil::civil_from_days(first).month))) {
      --steps;
      return std::max(j + 1, period_from((month_start(month_index(first) + 1)) * kDaySeconds));
    }
    days_.clear();
    days_of(first, next, steps);
    for (std::int64_t day : days_)
      for (int h : r_.hours)
        for (int m : r_.minutes)
          for (int s : r_.seconds) out.push_back(day * kDaySeconds + h * 3600 + m * 60 + s);
    steps -= static_cast<std::int64_t>(out.size());
    pick(out);
    return j + 1;
  }

  // A whole number of periods, from the first, after which every such run
  // holds as many instances as the one before; none where the calendar
  // makes them differ (a day that some months or years lack, a weekday that
  // comes four or five times, a week that spans two years, BY parts whose
  // values may fall on the same day in some periods and not in others).
  std::optional<std::int64_t> cycle() const {
    const bool limited = !r_.months.empty() || !r_.monthdays.empty() || !r_.yeardays.empty() || !r_.weeknos.empty();
    std::vector<int> nths;
    for (const auto& [nth, day] : r_.weekdays) nths.push_back(nth);
    std::sort(nths.begin(), nths.end());
    const bool plain = std::all_of(nths.begin(), nths.end(), [](int n) { return n == 0; });
    const bool nth = !nths.empty() && std::none_of(nths.begin(), nths.end(), [](int n) { return n == 0; });
    switch (r_.freq) {
      case Freq::Yearly:
        if (!r_.weeknos.empty()) {
          const bool inside = one_side_within(r_.weeknos, 51) && !has(r_.weeknos, 1) && !has(r_.weeknos, -1);
          if (inside && plain && r_.yeardays.empty() && r_.monthdays.empty() && r_.months.empty()) return 1;
        } else if (!r_.yeardays.empty()) {
          if (one_side_within(r_.yeardays, 365) && r_.months.empty() && r_.monthdays.empty() && r_.weekdays.empty())
            return 1;
        } else if (!r_.monthdays.empty()) {
          if (one_side_within(r_.monthdays, 28) && r_.weekdays.empty()) return 1;
        } else if (nth && one_side_within(nths, r_.months.empty() ? 52 : 4)) {
          return 1;
        }
        return std::nullopt;
      case Freq::Monthly: {
        if (!r_.yeardays.empty() || !r_.weeknos.empty()) return std::nullopt;
        const bool days = !r_.monthdays.empty() ? one_side_within(r_.monthdays, 28) && r_.weekdays.empty()
                                                : nth && one_side_within(nths, 4);
        if (!days) return std::nullopt;
        return r_.months.empty() ? 1 : 12 / std::gcd<std::int64_t>(12, r_.interval);
      }
      case Freq::Weekly: return limited ? std::nullopt : std::optional<std::int64_t>(1);
      case Freq::Daily:
        if (limited) return std::nullopt;
        return r_.weekdays.empty() ? 1 : 7;
      default: {
        if (limited) return std::nullopt;
        const bool coarse = !r_.weekdays.empty() || !r_.hours.empty() ||
                            (r_.freq < Freq::Hourly && !r_.minutes.empty()) ||
                            (r_.freq < Freq::Minutely && !r_.seconds.empty());
        if (!coarse) return 1;
        // The time of the week (or of the day) repeats every so many periods.
        const std::int64_t period = unit_ * r_.interval;
        const std::int64_t length = std::lcm(period, r_.weekdays.empty() ? kDaySeconds : 7 * kDaySeconds) / period;
        if (length > 20'000) return std::nullopt;
        return length;
      }
    }
  }

 private:
  enum class Scope { Plain, Month, Year };

  std::int64_t unit_of(std::int64_t wall) const {
    const std::int64_t day = shared::civil::day_of(wall);
    switch (r_.freq) {
      case Freq::Yearly: return shared::civil::civil_from_days(day).year;
      case Freq::Monthly: return month_index(day);
      case Freq::Weekly: return day - (weekday_of(day) - r_.wkst + 7) % 7;
      case Freq::Daily: return day;
      default: return floor_div(wall, unit_);
    }
  }
  // The first period that begins at or after wall-clock seconds `wall`.
  std::int64_t period_from(std::int64_t wall) const {
    return ceil_div(ceil_div(wall, r_.freq == Freq::Daily ? kDaySeconds : unit_) - first_, r_.interval);
  }

  // The period of hours, minutes or seconds `j`, which begins at `from`.
  std::int64_t times_of(std::int64_t j, std::int64_t from, std::int64_t& steps, std::vector<std::int64_t>& out) const {
    --steps;
    const std::int64_t day = shared::civil::day_of(from);
    const shared::civil::Date d = shared::civil::civil_from_days(day);
    if (!r_.months.empty() && !has(r_.months, static_cast<int>(d.month)))
      return std::max(j + 1, period_from(month_start(month_index(day) + 1) * kDaySeconds));
    if (!day_allowed(day)) return std::max(j + 1, period_from((day + 1) * kDaySeconds));
    const std::int64_t second = from - day * kDaySeconds;
    const int hour = static_cast<int>(second / 3600), minute = static_cast<int>(second / 60 % 60);
    if (!r_.hours.empty() && !has(r_.hours, hour))
      return std::max(j + 1, period_from(day * kDaySeconds + (hour + 1) * 3600));
    if (r_.freq < Freq::Hourly && !r_.minutes.empty() && !has(r_.minutes, minute))
      return std::max(j + 1, period_from(day * kDaySeconds + hour * 3600 + (minute + 1) * 60));
    if (r_.freq == Freq::Hourly) {
      for (int m : r_.minutes)
        for (int s : r_.seconds) out.push_back(from + m * 60 + s);
    } else if (r_.freq == Freq::Minutely) {
      for (int s : r_.seconds) out.push_back(from + s);
    } else if (r_.seconds.empty() || has(r_.seconds, static_cast<int>(second % 60))) {
      out.push_back(from);
    }
    steps -= static_cast<std::int64_t>(out.size());
    pick(out);
    return j + 1;
  }

  // The days of [first, next) that the rule names, in order, into `days_`.
  void days_of(std::int64_t first, std::int64_t next, std::int64_t& steps) const {
    // Within the months of BYMONTH (or the whole period), the days that the
    // most telling BY part names, each then checked against all of them.
    auto segment = [&](std::int64_t a, std::int64_t b) {
      auto push = [&](std::int64_t day) {
        --steps;
        if (day >= a && day < b && day_allowed(day)) days_.push_back(day);
      };
      if (!r_.monthdays.empty()) {
        for (std::int64_t m = month_index(a); month_start(m) < b; ++m) {
          const std::int64_t start = month_start(m), length = month_start(m + 1) - start;
          for (int md : r_.monthdays)
            if (std::abs(md) <= length) push(md > 0 ? start + md - 1 : start + length + md);
        }
      } else if (!r_.yeardays.empty()) {
        for (std::int64_t y = shared::civil::civil_from_days(a).year; year_start(y) < b; ++y) {
          const std::int64_t start = year_start(y), length = year_start(y + 1) - start;
          for (int yd : r_.yeardays)
            if (std::abs(yd) <= length) push(yd > 0 ? start + yd - 1 : start + length + yd);
        }
      } else if (nth_only_) {
        for (const auto& [nth, weekday] : r_.weekdays) {
          const auto [lo, hi] = range_of(a);
          const std::int64_t head = lo + (weekday - weekday_of(lo) + 7) % 7;
          const std::int64_t tail = hi - 1 - (weekday_of(hi - 1) - weekday + 7) % 7;
          push(nth > 0 ? head + 7 * (nth - 1) : tail + 7 * (nth + 1));
        }
      } else {
        for (std::int64_t day = a; day < b; ++day) push(day);
      }
    };
    if (r_.months.empty()) {
      segment(first, next);
    } else {
      for (std::int64_t m = month_index(first); month_start(m) < next; ++m)
        if (has(r_.months, static_cast<int>(m - floor_div(m, 12) * 12 + 1)))
          segment(std::max(first, month_start(m)), std::min(next, month_start(m + 1)));
    }
    std::sort(days_.begin(), days_.end());
    days_.erase(std::unique(days_.begin(), days_.end()), days_.end());
  }

  // The month or year within which an nth weekday of `day` counts.
  std::pair<std::int64_t, std::int64_t> range_of(std::int64_t day) const {
    if (scope_ == Scope::Month) {
      const std::int64_t m = month_index(day);
      return {month_start(m), month_start(m + 1)};
    }
    const std::int64_t y = shared::civil::civil_from_days(day).year;
    return {year_start(y), year_start(y + 1)};
  }

  // The first day of week 1 of year `y`: the first week (from WKST) with at
  // least four days of the year.
  std::int64_t week_one(std::int64_t y) const {
    const std::int64_t jan1 = year_start(y);
    const std::int64_t start = jan1 - (weekday_of(jan1) - r_.wkst + 7) % 7;
    return jan1 - start <= 3 ? start : start + 7;
  }

  bool day_allowed(std::int64_t day) const {
    const shared::civil::Date d = shared::civil::civil_from_days(day);
    if (!r_.months.empty() && !has(r_.months, static_cast<int>(d.month))) return false;
    if (!r_.weeknos.empty()) {
      std::int64_t y = d.year;
      if (day < week_one(y)) --y;
      else if (day >= week_one(y + 1)) ++y;
      const std::int64_t begin = week_one(y);
      const int week = static_cast<int>((day - begin) / 7 + 1);
      const int weeks = static_cast<int>((week_one(y + 1) - begin) / 7);
      if (!has(r_.weeknos, week) && !has(r_.weeknos, week - weeks - 1)) return false;
    }
    if (!r_.yeardays.empty()) {
      const std::int64_t start = year_start(d.year);
      const int n = static_cast<int>(day - start + 1), length = static_cast<int>(year_start(d.year + 1) - start);
      if (!has(r_.yeardays, n) && !has(r_.yeardays, n - length - 1)) return false;
    }
    if (!r_.monthdays.empty()) {
      const std::int64_t m = month_index(day);
      const int length = static_cast<int>(month_start(m + 1) - month_start(m));
      if (!has(r_.monthdays, static_cast<int>(d.day)) && !has(r_.monthdays, static_cast<int>(d.day) - length - 1))
        return false;
    }
    if (!r_.weekdays.empty()) {
      const int weekday = weekday_of(day);
      const auto [lo, hi] = scope_ == Scope::Plain ? std::pair<std::int64_t, std::int64_t>{0, 0} : range_of(day);
      const bool named = std::any_of(r_.weekdays.begin(), r_.weekdays.end(), [&](const auto& w) {
        if (w.second != weekday) return false;
        if (w.first == 0 || scope_ == Scope::Plain) return true;
        return w.first > 0 ? (day - lo) / 7 + 1 == w.first : (hi - 1 - day) / 7 + 1 == -w.first;
      });
      if (!named) return false;
    }
    return true;
  }

  // BYSETPOS: the members of the period's set at those places.
  void pick(std::vector<std::int64_t>& set) const { pick_positions(r_.setpos, set); }

  Rule r_;
  std::int64_t unit_ = 1;   // seconds of a period's unit, for hours, minutes and seconds
  std::int64_t first_ = 0;  // DTSTART's year, month, week's first day, day, hour, minute or second
  Scope scope_ = Scope::Plain;
  bool nth_only_ = false;
  mutable std::vector<std::int64_t> days_;
};

// Moves a COUNT walk past the whole cycles of the rule's periods (`cycle`)
// that end before `lo`, to period `j`, taking their instances off `left`:
// the first cycle (DTSTART and what follows it) and the second are walked,
// every later one holds as many as the second. No cycle, no skip. False
// once `steps` ran out.
bool skip_cycles(const Periods& periods, std::int64_t start, std::int64_t lo, std::int64_t& j, std::int64_t& left,
                 std::int64_t& steps) {
  const std::optional<std::int64_t> cycle = periods.cycle();
  if (!cycle) return true;
  const std::int64_t k = periods.at(lo) / *cycle;
  if (k < 2) return true;
  std::int64_t counts[2] = {1, 0};  // the first holds DTSTART
  std::vector<std::int64_t> found;
  for (int c = 0; c < 2; ++c) {
    for (std::int64_t p = c * *cycle; p < (c + 1) * *cycle;) {
      if (steps <= 0) return false;
      --steps;
      p = periods.instances(p, steps, found);
      counts[c] += std::count_if(found.begin(), found.end(), [&](std::int64_t w) { return w > start; });
    }
  }
  std::int64_t passed = 0;
  if (counts[1] == 0 || __builtin_mul_overflow(k - 1, counts[1], &passed) ||
      __builtin_add_overflow(passed, counts[0], &passed) || passed >= left) {
    left = 0;  // every instance comes before the window
    return true;
  }
  left -= passed;
  j = k * *cycle;
  return true;
}

// The occurrences of one RRULE from `start`, within the window, in order.
void walk_rule(const std::string& text, const WallTime& start, const Length& length, const SeriesZone& zone,
               const Excluded& excluded, Walk& walk, std::vector<Occurrence>& out) {
  std::optional<Rule> rule = read_rule(text);
  if (!rule) return;
  if (rule->other_scale) {  // walked by no calendar here: left out, and said
    walk.budget.cut = true;
    return;
  }
  if (start.seconds < kFirstWall || start.seconds > kLastWall) return;
  // A series of days has no times of day to name (RFC 5545 section 3.3.10).
  if (start.is_date) {
    rule->hours.clear();
    rule->minutes.clear();
    rule->seconds.clear();
  } else if (rule->never_at) {
    rule->never = true;
  }
  const std::optional<WallTime> until = rule->until;
  std::optional<std::int64_t> left = rule->count;
  const bool by_times = start.is_date && rule->freq < Freq::Daily;
  const Periods periods(std::move(*rule), start.seconds);

  // The window on the series' wall clock. A series in UTC or floating reads
  // its wall clock as UTC. In a zone, whose offsets stay within a day of
  // UTC, the window's ends are taken a day further out on the wall clock at
  // the zone's offset there, or two days where the zone gives none.
  const bool in_zone = zone.iana || zone.defined;
  auto wall_near = [&](std::int64_t utc, std::int64_t away) -> std::int64_t {
    if (!in_zone) return utc;
    const std::optional<std::int64_t> back = zone.to_utc(utc);
    return back ? utc + (utc - *back) + away : utc + 2 * away;
  };
  const std::optional<std::int64_t> lo =
      walk.from ? std::optional(wall_near(*walk.from - std::max<std::int64_t>(length.exact, 0), -kDaySeconds))
                : std::nullopt;
  const std::optional<std::int64_t> hi = walk.to ? std::optional(wall_near(*walk.to, kDaySeconds)) : std::nullopt;

  // The walk starts at the window: without COUNT at the period that holds
  // it, with COUNT at DTSTART or past whole cycles of periods whose
  // instances are known by their number alone.
  std::int64_t j = 0;
  if (lo && *lo > start.seconds) {
    if (!left) {
      j = std::max<std::int64_t>(periods.at(*lo), 0);
    } else if (!skip_cycles(periods, start.seconds, *lo, j, *left, walk.steps)) {
      walk.budget.cut = true;
      return;
    }
    if (left && *left <= 0) return;
  }

  std::optional<std::int64_t> last_day;  // a DATE series of a rule of times: one instance a day
  // False once the walk is over.
  auto take = [&](std::int64_t wall) {
    if (left && (*left)-- <= 0) return false;
    if (by_times) {
      const std::int64_t day = shared::civil::day_of(wall);
      if (last_day == day) return true;
      last_day = day;
      wall = day * kDaySeconds;
    }
    Occurrence o;
    o.wall = wall;
    if (hi && o.wall > *hi) return false;
    if (!start.is_date) {
      o.utc = zone.to_utc(o.wall);
      if (!o.utc) return true;  // a time its zone cannot place is never shown misplaced
    }
    if (until) {
      if (until->is_date ? shared::civil::day_of(o.wall) > shared::civil::day_of(until->seconds)
                         : (until->utc && o.utc ? *o.utc > until->seconds : o.wall > until->seconds))
        return false;
    }
    if (lo && o.wall < *lo) return true;
    // Only what meets the window counts against the budget.
    const std::int64_t begins = o.utc.value_or(o.wall);
    if (o.utc) o.end_utc = length.nominal_end(o.wall, zone);
    const std::int64_t ends = std::max(o.end_utc.value_or(begins + length.exact), begins);
    if (walk.to && begins >= *walk.to) return true;
    if (walk.from && ends <= *walk.from && !(ends == begins && begins >= *walk.from)) return true;
    if (excluded.has(o.wall, o.utc)) return true;
    if (out.size() >= walk.budget.events) {
      walk.budget.cut = true;
      return false;
    }
    out.push_back(o);
    return true;
  };

  // DTSTART is the first instance, whether or not the rule names it
  // (RFC 5545 section 3.8.5.3), and counts as one.
  if (j == 0 && !take(start.seconds)) return;
  if (periods.rule().never) return;
  std::vector<std::int64_t> found;
  while (true) {
    const std::int64_t begins = periods.begins(j);
    if (begins > kLastWall || (hi && begins > *hi)) return;
    if (walk.steps <= 0) {
      walk.budget.cut = true;
      return;
    }
    --walk.steps;
    const std::int64_t next = periods.instances(j, walk.steps, found);
    for (std::int64_t wall : found) {
      if (wall <= start.seconds) continue;
      if (wall > kLastWall || !take(wall)) return;
    }
    j = next;
  }
}

// The RDATEs of a series: its DATE-TIMEs, DATEs and PERIODs.
void add_rdates(const Component& c, const WallTime& start, const SeriesZone& zone, Zones& zones,
                const Excluded& excluded, std::vector<Occurrence>& out) {
  for (const Prop& p : c.rdates) {
    const std::string* kind = first_param(p.params, "VALUE");
    for (std::string_view value : values_of(p)) {
      std::string_view first = value.substr(0, value.find('/'));
      Params params = p.params;
      if (kind && *kind == "PERIOD") std::erase_if(params, [](const auto& kv) { return kv.first == "VALUE"; });
      std::optional<WallTime> t = read_wall(params, first);
      if (!t) continue;
      Occurrence o;
      if (start.is_date) {
        o.wall = shared::civil::day_of(t->seconds) * kDaySeconds;
      } else if (t->is_date) {
        continue;  // a day in a series of times names no time
      } else {
        auto utc = utc_of(*t, params, zone, zones);
        if (!utc) continue;
        o.utc = utc;
        o.wall = t->seconds;
        if (std::size_t slash = value.find('/'); slash != std::string_view::npos) {
          std::string_view second = value.substr(slash + 1);
          if (!second.empty() && second.front() == 'P') {
            if (auto span = parse_duration(second)) o.end_utc = *utc + span->count();
          } else if (auto until = read_wall(params, second); until && !until->is_date) {
            o.end_utc = utc_of(*until, params, zone, zones);
          }
        }
      }
      if (!excluded.has(o.wall, o.utc)) out.push_back(o);
    }
  }
}

std::optional<std::int64_t> seconds_of(const std::optional<std::string>& rfc3339) {
  if (!rfc3339) return std::nullopt;
  auto at = model::parse_rfc3339(*rfc3339);
  if (!at) return std::nullopt;
  return at->days * kDaySeconds + at->second;
}

std::optional<std::int64_t> day_of_text(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  auto day = model::parse_day(*date, "%Y-%m-%d");
  if (!day) return std::nullopt;
  return day->days;
}

// Whether an event meets the window [from, to): it starts before `to` and
// ends after `from`; one without a readable start meets none. An event that
// lasts no time meets the window it starts in.
bool meets(const model::GEvent& e, const std::optional<std::int64_t>& from, const std::optional<std::int64_t>& to) {
  std::optional<std::int64_t> start = seconds_of(e.start.date_time);
  std::optional<std::int64_t> end = seconds_of(e.end.date_time);
  if (!start) {
    auto day = day_of_text(e.start.date);
    if (!day) return false;
    start = *day * kDaySeconds;
    auto last = day_of_text(e.end.date);
    end = last ? std::optional(*last * kDaySeconds) : std::nullopt;
  }
  const std::int64_t stop = std::max(end.value_or(*start), *start);
  if (to && !(*start < *to)) return false;
  if (from && stop <= *from && !(stop == *start && *start >= *from)) return false;
  return true;
}

// An event's start in UTC seconds (a day's at its midnight), for ordering.
std::int64_t start_key(const model::GEvent& e) {
  if (auto at = seconds_of(e.start.date_time)) return *at;
  if (auto day = day_of_text(e.start.date)) return *day * kDaySeconds;
  return std::numeric_limits<std::int64_t>::max();
}

std::string utc_text(std::int64_t seconds, std::string_view format) {
  auto at = model::from_unix(seconds, 0);
  return at ? model::format_instant(*at, format) : std::string();
}

// The text an instance's id carries: its start as the series writes it.
std::string recurrence_text(std::int64_t wall, const WallTime& start) {
  if (start.is_date) return utc_text(wall, "%Y%m%d");
  return utc_text(wall, start.utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S");
}

// Each instance of a master with RRULE or RDATE in the window, to `sink`;
// false when the master's start does not read.
bool expand(std::string_view id, Component& master, Resource& resource, const std::vector<const Component*>& overrides,
            Walk& walk, const std::function<void(const model::GEvent&)>& sink) {
  if (!master.start) return false;
  const std::optional<WallTime> start = read_wall(master.start->params, master.start->value);
  if (!start) return false;
  const SeriesZone zone =
      start->utc ? SeriesZone{} : SeriesZone::of(first_param(master.start->params, "TZID"), resource.zones);
  model::GEvent& event = master.reading.event;

  // How long each instance lasts: the master's exact span (days for a DATE
  // series), or its DURATION's days on the series' wall clock.
  Length length;
  if (start->is_date) {
    auto first = day_of_text(event.start.date);
    auto last = day_of_text(event.end.date);
    if (!first) return false;
    length.exact = last ? (*last - *first) * kDaySeconds : kDaySeconds;
  } else {
    auto first = seconds_of(event.start.date_time);
    if (!first) return false;
    length.exact = seconds_of(event.end.date_time).value_or(*first) - *first;
    const Reading& r = master.reading;
    if (r.end_from_span && r.span && r.span->days != 0 && !start->utc) length.nominal = r.span;
  }

  Excluded excluded;
  for (const Prop& p : master.exdates)
    for (std::string_view v : values_of(p)) excluded.add(p, v, start->is_date, zone, resource.zones);
  for (const Component* o : overrides) excluded.add(*o->recurrence_id, o->recurrence_id->value, start->is_date, zone, resource.zones);
  excluded.seal();

  // Each rule walks to the bound on its own; together they keep their
  // earliest instances, once each (RFC 5545 section 3.8.5.3).
  std::vector<Occurrence> found;
  for (const std::string& rule : master.rules) {
    std::vector<Occurrence> one;
    walk_rule(rule, *start, length, zone, excluded, walk, one);
    found.insert(found.end(), one.begin(), one.end());
  }
  if (!master.rdates.empty() || master.rules.size() > 1) {
    // The first instance is DTSTART itself (RFC 5545 section 3.8.5.2), also without a rule.
    if (master.rules.empty()) {
      Occurrence first{start->seconds, start->is_date ? std::nullopt : zone.to_utc(start->seconds), std::nullopt};
      if (!excluded.has(first.wall, first.utc)) found.push_back(first);
    }
    add_rdates(master, *start, zone, resource.zones, excluded, found);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Occurrence& a, const Occurrence& b) { return !(a < b) && !(b < a); }),
                found.end());
  }

  const std::string base_id(id);
  const model::GTime master_start = event.start, master_end = event.end;
  for (const Occurrence& o : found) {
    if (start->is_date) {
      const std::int64_t day = shared::civil::day_of(o.wall);
      event.start = model::GTime{utc_text(day * kDaySeconds, "%Y-%m-%d"), std::nullopt};
      event.end = model::GTime{utc_text(day * kDaySeconds + length.exact, "%Y-%m-%d"), std::nullopt};
    } else {
      if (!o.utc) continue;
      const std::optional<std::int64_t> end = o.end_utc ? o.end_utc : length.nominal_end(o.wall, zone);
      event.start = model::GTime{std::nullopt, utc_text(*o.utc, "%Y-%m-%dT%H:%M:%SZ")};
      event.end = model::GTime{std::nullopt, utc_text(end.value_or(*o.utc + length.exact), "%Y-%m-%dT%H:%M:%SZ")};
    }
    if (!meets(event, walk.from, walk.to)) continue;
    event.id = fmt::format("{}#{}", base_id, recurrence_text(o.wall, *start));
    sink(event);
  }
  event.id = base_id;
  event.start = master_start;
  event.end = master_end;
  return true;
}

// Whether an event has a start that reads, as a day or as an instant.
bool readable(const model::GEvent& e) { return start_key(e) != std::numeric_limits<std::int64_t>::max(); }

std::optional<std::int64_t> utc_seconds(const std::optional<model::Instant>& at) {
  if (!at) return std::nullopt;
  return at->days * kDaySeconds + at->second;
}

}  // namespace

namespace detail {

std::optional<RuleWalls> rule_walls(const std::string& rule, std::int64_t start, bool is_date, const std::string* tzid,
                                    Zones& zones, std::int64_t last, std::size_t most) {
  const std::optional<Rule> read = read_rule(rule);
  if (!read || read->other_scale) return std::nullopt;
  // Each instance costs a few steps of a period's days and times.
  ViewBudget budget{.events = most, .steps = 40 * static_cast<std::int64_t>(most), .cut = false};
  Walk walk{std::nullopt, last + 2 * kDaySeconds, budget, budget.steps};
  std::vector<Occurrence> found;
  walk_rule(rule, WallTime{is_date, false, start}, Length{}, SeriesZone::of(tzid, zones), Excluded{}, walk, found);
  RuleWalls out;
  out.cut = budget.cut;
  for (const Occurrence& o : found)
    if (o.wall <= last) out.walls.push_back(o.wall);
  return out;
}

bool rule_names_start(const std::string& rule, std::int64_t start, bool is_date) {
  std::optional<Rule> read = read_rule(rule);
  if (!read || read->other_scale) return false;
  if (is_date) {
    // A series of days with a rule of times keeps one instance a day: its day is named when any time of it is.
    if (read->freq < Freq::Daily) return true;
    read->hours.clear();
    read->minutes.clear();
    read->seconds.clear();
  } else if (read->never_at) {
    return false;
  }
  if (read->never) return false;
  const Periods periods(std::move(*read), start);
  std::int64_t steps = 100'000;
  std::vector<std::int64_t> found;
  periods.instances(0, steps, found);
  return std::find(found.begin(), found.end(), start) != found.end();
}

}  // namespace detail

void each_instance(std::string_view id, std::string_view text, std::optional<model::Instant> from,
                   std::optional<model::Instant> to, ViewBudget& budget,
                   const std::function<void(const model::GEvent&)>& sink) {
  Resource resource;
  read_resource(id, text, resource);
  // Whatever its zones leave unplaced is left out, and said.
  struct Unplaced {
    const Zones& zones;
    ViewBudget& budget;
    ~Unplaced() {
      if (zones.spent()) budget.cut = true;
    }
  } unplaced{resource.zones, budget};
  std::vector<Component*> masters;
  std::vector<const Component*> overrides;
  for (Component& c : resource.events) {
    if (c.recurrence_id) overrides.push_back(&c);
    else masters.push_back(&c);
  }
  const bool recurring = std::any_of(masters.begin(), masters.end(),
                                     [](const Component* c) { return !c->rules.empty() || !c->rdates.empty(); });
  Walk walk{utc_seconds(from), utc_seconds(to), budget, budget.steps};
  if (!recurring && overrides.empty()) {  // a single event, read as `to_gevent` reads it
    std::optional<model::GEvent> e;
    if (resource.zones.empty()) e = to_gevent(id, text);
    else if (!masters.empty()) e = masters.front()->reading.event;
    // One without a readable start belongs to no window.
    if (e && !readable(*e)) ++budget.unreadable;
    if (e && meets(*e, std::nullopt, std::nullopt)) {
      if (budget.events == 0) budget.cut = true;
      else sink(*e);
    }
    return;
  }
  // The resource's earliest instances, at most `budget.events` of them: each
  // series walks that many at most, and what they give together is cut to
  // it. An instance is kept as what it does not share with its component
  // (a description may run to megabytes).
  struct Given {
    std::int64_t start;
    std::size_t order;       // the order given, between equal starts
    model::GEvent* of;       // the component's event
    std::string id;
    model::GTime begins, ends;
  };
  std::vector<Given> kept;
  auto in_time_order = [&] {
    std::sort(kept.begin(), kept.end(),
              [](const Given& a, const Given& b) { return std::tie(a.start, a.order) < std::tie(b.start, b.order); });
  };
  auto trim = [&](std::size_t keep) {
    if (kept.size() <= keep) return;
    in_time_order();
    kept.resize(keep);
    budget.cut = true;
  };
  std::size_t given = 0;
  auto give = [&](const model::GEvent& e, model::GEvent& of) {
    kept.push_back({start_key(e), given++, &of, e.id, e.start, e.end});
    if (kept.size() > 2 * std::max<std::size_t>(budget.events, 1)) trim(budget.events);
  };
  for (Component& c : resource.events) {
    if (!c.recurrence_id) continue;
    model::GEvent& e = c.reading.event;
    e.id = fmt::format("{}#{}", id, shared::text::trim_unicode(c.recurrence_id->value));
    if (!readable(e)) ++budget.unreadable;
    if (meets(e, recurring ? walk.from : std::nullopt, recurring ? walk.to : std::nullopt)) give(e, e);
  }
  for (Component* master : masters) {
    model::GEvent& event = master->reading.event;
    if (master->rules.empty() && master->rdates.empty()) {
      if (!readable(event)) ++budget.unreadable;
      if (meets(event, walk.from, walk.to)) give(event, event);
      continue;
    }
    if (!expand(id, *master, resource, overrides, walk, [&](const model::GEvent& e) { give(e, event); }))
      ++budget.unreadable;
  }
  trim(budget.events);
  in_time_order();
  for (Given& g : kept) {
    model::GEvent& e = *g.of;
    std::swap(e.id, g.id);
    std::swap(e.start, g.begins);
    std::swap(e.end, g.ends);
    sink(e);
    std::swap(e.id, g.id);
    std::swap(e.start, g.begins);
    std::swap(e.end, g.ends);
  }
}

std::vector<model::GEvent> instances(std::string_view id, std::string_view text, std::optional<model::Instant> from,
                                     std::optional<model::Instant> to) {
  std::vector<model::GEvent> out;
  ViewBudget budget;
  each_instance(id, text, from, to, budget, [&out](const model::GEvent& e) { out.push_back(e); });
  return out;
}

}  // namespace vrem::calendar::ics
