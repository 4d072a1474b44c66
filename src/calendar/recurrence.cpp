#include "calendar/recurrence.hpp"

#include <algorithm>
#include <bitset>
#include <cstdint>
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

// libical walks no rule past this year. The Gregorian calendar repeats itself
// every 400 years (146,097 days, a whole number of weeks), so a walk beyond it
// runs 400 years earlier, as many times as needed, and is moved back.
constexpr int kLastWalkedYear = 2582;
constexpr std::int64_t kCycleDays = 146'097;

struct RecurFree {
  void operator()(icalrecur_iterator* i) const { icalrecur_iterator_free(i); }
};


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
  const std::string* kind = first_param(params, "VALUE");
  if ((kind && *kind == "DATE") || value.size() == 8) {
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

// A whole number of a rule's cycles: some days, or some months. A rule has
// one when it gives the same instances in every cycle from its DTSTART, in
// the same places: a daily or weekly rule whose BYDAY names weekdays only
// (its cycle seven of its periods); a monthly or yearly rule whose days
// exist in every month (BYMONTHDAY or the nth weekday within 28 days of
// either end of the month, all counted from the same end; else DTSTART's
// day, not past the 28th). BYSETPOS, BYYEARDAY and BYWEEKNO have none, nor
// has a rule of hours, minutes or seconds (walked over its grid instead).
struct Cycle {
  std::int64_t seconds = 0;
  std::int64_t months = 0;
  std::int64_t each = 0;  // the instances a cycle holds where RFC 5545 counts them alone, else 0
};

std::optional<Cycle> cycle_of(const icalrecurrencetype& r, const WallTime& start) {
  if (!unset(r.by_set_pos) || !unset(r.by_year_day) || !unset(r.by_week_no)) return std::nullopt;
  if (r.rscale && !shared::text::ascii_iequals(r.rscale, "GREGORIAN")) return std::nullopt;
  const std::int64_t interval = std::max<short>(r.interval, 1);
  auto same_side = [](const short* by, std::size_t size, int lo, int hi) {
    bool negative = false, positive = false;
    for (std::size_t i = 0; i < size && by[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      const int v = by[i];
      if (v < -hi || v > hi || (v > -lo && v < lo)) return false;
      (v < 0 ? negative : positive) = true;
    }
    return !(negative && positive);
  };
  std::vector<short> positions;
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    positions.push_back(static_cast<short>(icalrecurrencetype_day_position(r.by_day[i])));
  const bool weekdays_only = std::all_of(positions.begin(), positions.end(), [](short p) { return p == 0; });
  const bool nth_in_month = !positions.empty() && same_side(positions.data(), positions.size(), 1, 4);
  const bool days_in_month = same_side(r.by_month_day, ICAL_BY_MONTHDAY_SIZE, 1, 28);
  const shared::civil::Date d = shared::civil::civil_from_days(shared::civil::day_of(start.seconds));
  switch (r.freq) {
    case ICAL_DAILY_RECURRENCE:
    case ICAL_WEEKLY_RECURRENCE: {
      if (!weekdays_only || !unset(r.by_month) || !unset(r.by_month_day)) return std::nullopt;
      Cycle c{7 * interval * kDaySeconds, 0, 0};
      // Where DTSTART is one of the rule's own instances and no BY part
      // names a time of day, a cycle holds each named weekday once a week
      // of the rule (weekly), or each of its seven days that falls on one
      // (daily); otherwise its first two cycles are counted.
      std::bitset<7> named;  // 0: Sunday
      for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        named.set(static_cast<std::size_t>(icalrecurrencetype_day_day_of_week(r.by_day[i]) - 1) % 7);
      auto weekday = [](std::int64_t day) { return static_cast<std::size_t>(((day + 4) % 7 + 7) % 7); };
      const std::int64_t first = shared::civil::day_of(start.seconds);
      if (!unset(r.by_hour) || !unset(r.by_minute) || !unset(r.by_second) || (named.any() && !named[weekday(first)]))
        return c;
      if (r.freq == ICAL_WEEKLY_RECURRENCE) {
        c.each = named.any() ? static_cast<std::int64_t>(named.count()) : 1;
      } else {
        for (std::int64_t k = 0; k < 7; ++k) c.each += !named.any() || named[weekday(first + k * interval)];
      }
      return c;
    }
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE: {
      if (d.day > 28) return std::nullopt;
      if (!unset(r.by_month_day) ? !positions.empty() || !days_in_month
                                 : !positions.empty() && !(nth_in_month && (r.freq == ICAL_MONTHLY_RECURRENCE ||
                                                                            !unset(r.by_month))))
        return std::nullopt;
      if (r.freq == ICAL_YEARLY_RECURRENCE) return Cycle{0, 12 * interval};
      return Cycle{0, unset(r.by_month) ? interval : std::lcm<std::int64_t>(interval, 12)};
    }
    default: return std::nullopt;
  }
}

// Wall-clock seconds `months` later on the calendar, at the same day and time of day.
std::int64_t months_after(std::int64_t wall, std::int64_t months) {
  namespace civil = shared::civil;
  const std::int64_t day = civil::day_of(wall);
  const civil::Date d = civil::civil_from_days(day);
  const std::int64_t m = d.year * 12 + (d.month - 1) + months;
  const std::int64_t y = m >= 0 ? m / 12 : (m - 11) / 12;
  return civil::days_from_civil(y, static_cast<unsigned>(m - y * 12 + 1), d.day) * kDaySeconds + (wall - day * kDaySeconds);
}

// Moves a COUNT rule's walk from DTSTART to the last whole cycle before
// `lo`, taking the instances of the cycles passed over off `left`. The
// first two cycles are walked to learn how many instances a cycle holds;
// where they differ (a rule libical reads otherwise than by its cycle) or
// no cycle is known, the walk stays at DTSTART. False once `steps` ran out.
bool skip_cycles(const icalrecurrencetype& rule, const WallTime& start, std::int64_t lo, std::int64_t& origin,
                 std::int64_t& left, std::int64_t& steps) {
  const std::optional<Cycle> cycle = cycle_of(rule, start);
  if (!cycle) return true;
  auto after = [&](std::int64_t n) {
    return cycle->months ? months_after(start.seconds, n * cycle->months) : start.seconds + n * cycle->seconds;
  };
  // The cycles wholly before `lo`.
  std::int64_t k = 0;
  if (cycle->months) {
    const auto a = shared::civil::civil_from_days(shared::civil::day_of(start.seconds));
    const auto b = shared::civil::civil_from_days(shared::civil::day_of(lo));
    k = ((b.year - a.year) * 12 + (static_cast<std::int64_t>(b.month) - a.month)) / cycle->months;
    while (k > 0 && after(k) > lo) --k;
  } else {
    k = (lo - start.seconds) / cycle->seconds;
  }
  if (k < 2) return true;
  std::int64_t per_cycle = cycle->each;
  if (per_cycle == 0) {
    const std::int64_t first = after(1), second = after(2);
    if (shared::civil::civil_from_days(shared::civil::day_of(second)).year > kLastWalkedYear) return true;
    std::unique_ptr<icalrecur_iterator, RecurFree> it(icalrecur_iterator_new(rule, ical_wall(start.seconds, start.is_date)));
    if (!it) return true;
    std::int64_t counts[2] = {0, 0};
    while (true) {
      if (--steps < 0) return false;
      const icaltimetype at = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(at)) return true;
      const std::int64_t wall = wall_seconds(at);
      if (wall >= second) break;
      ++counts[wall >= first ? 1 : 0];
    }
    if (counts[0] != counts[1]) return true;
    per_cycle = counts[0];
  }
  std::int64_t passed = 0;
  if (per_cycle == 0 || __builtin_mul_overflow(k, per_cycle, &passed) || passed >= left) {
    left = 0;  // every instance comes before the window
    return true;
  }
  left -= passed;
  origin = after(k);
  return true;
}

// A rule of hours, minutes or seconds with BY parts as RFC 5545 (section
// 3.3.10) reads it: the steps of its interval from DTSTART on the wall
// clock, each kept when BYMONTH, BYMONTHDAY, BYYEARDAY, BYDAY, BYHOUR,
// BYMINUTE and BYSECOND all allow it (BYDAY by weekday; each period holds
// one step, which a BYSETPOS of 1 or -1 keeps). The walk passes over a
// month, day, hour or minute that a part excludes at the cost of one step.
class Grid {
 public:
  // None for a rule this walk does not read (BYWEEKNO, another calendar).
  static std::optional<Grid> of(const icalrecurrencetype& r, std::int64_t start, std::int64_t step) {
    if (!unset(r.by_week_no) || (r.rscale && !shared::text::ascii_iequals(r.rscale, "GREGORIAN"))) return std::nullopt;
    Grid g;
    g.start_ = start;
    g.step_ = step;
    auto bits = [](const short* by, std::size_t size, auto& out, int base) {
      if (unset(by)) {
        out.set();
        return;
      }
      for (std::size_t i = 0; i < size && by[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (by[i] - base >= 0 && static_cast<std::size_t>(by[i] - base) < out.size())
          out.set(static_cast<std::size_t>(by[i] - base));
    };
    bits(r.by_month, ICAL_BY_MONTH_SIZE, g.months_, 1);
    bits(r.by_hour, ICAL_BY_HOUR_SIZE, g.hours_, 0);
    bits(r.by_minute, ICAL_BY_MINUTE_SIZE, g.minutes_, 0);
    bits(r.by_second, ICAL_BY_SECOND_SIZE, g.seconds_, 0);
    if (unset(r.by_day)) g.weekdays_.set();
    for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      g.weekdays_.set(static_cast<std::size_t>(icalrecurrencetype_day_day_of_week(r.by_day[i]) - 1) % 7);
    for (std::size_t i = 0; i < ICAL_BY_MONTHDAY_SIZE && r.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      g.monthdays_.push_back(r.by_month_day[i]);
    for (std::size_t i = 0; i < ICAL_BY_YEARDAY_SIZE && r.by_year_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      g.yeardays_.push_back(r.by_year_day[i]);
    if (!unset(r.by_set_pos)) {
      g.none_ = true;
      for (std::size_t i = 0; i < ICAL_BY_SETPOS_SIZE && r.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (r.by_set_pos[i] == 1 || r.by_set_pos[i] == -1) g.none_ = false;
    }
    return g;
  }

  // The first step at or after wall-clock seconds `t`.
  std::int64_t step_at(std::int64_t t) const {
    return t <= start_ ? start_ : start_ + (t - start_ + step_ - 1) / step_ * step_;
  }
  // The first instance at or after step `t`, none past `hi`; `steps` pays
  // for each step and each span passed over (none once it ran out: `spent`).
  std::optional<std::int64_t> next(std::int64_t t, std::int64_t hi, std::int64_t& steps, bool& spent) const {
    namespace civil = shared::civil;
    if (none_) return std::nullopt;
    while (t <= hi) {
      if (--steps < 0) {
        spent = true;
        return std::nullopt;
      }
      const std::int64_t day = civil::day_of(t);
      const civil::Date d = civil::civil_from_days(day);
      if (!months_[d.month - 1]) {
        t = step_at(civil::days_from_civil(d.month == 12 ? d.year + 1 : d.year, d.month == 12 ? 1 : d.month + 1, 1) *
                    kDaySeconds);
        continue;
      }
      if (!day_allowed(day, d)) {
        t = step_at((day + 1) * kDaySeconds);
        continue;
      }
      const std::int64_t second = t - day * kDaySeconds;
      const std::int64_t hour = second / 3600, minute = second / 60 % 60;
      if (!hours_[static_cast<std::size_t>(hour)]) {
        t = step_at(day * kDaySeconds + (hour + 1) * 3600);
        continue;
      }
      if (!minutes_[static_cast<std::size_t>(minute)]) {
        t = step_at(day * kDaySeconds + hour * 3600 + (minute + 1) * 60);
        continue;
      }
      if (!seconds_[static_cast<std::size_t>(second % 60)]) {
        t += step_;
        continue;
      }
      return t;
    }
    return std::nullopt;
  }
  std::int64_t step() const { return step_; }
  std::int64_t start() const { return start_; }
  // Whether only the time of day and the weekday limit the steps, so that
  // the instances repeat every whole number of weeks that holds whole steps.
  bool weekly() const { return monthdays_.empty() && yeardays_.empty() && months_.all(); }
  // Whether every step is an instance.
  bool every_step() const {
    return weekly() && weekdays_.all() && hours_.all() && minutes_.all() && seconds_.all() && !none_;
  }

 private:
  bool day_allowed(std::int64_t day, const shared::civil::Date& d) const {
    namespace civil = shared::civil;
    if (!weekdays_[static_cast<std::size_t>(((day + 4) % 7 + 7) % 7)]) return false;  // 1970-01-01: Thursday
    if (!monthdays_.empty()) {
      const std::int64_t first = civil::days_from_civil(d.year, d.month, 1);
      const std::int64_t length =
          civil::days_from_civil(d.month == 12 ? d.year + 1 : d.year, d.month == 12 ? 1 : d.month + 1, 1) - first;
      const std::int64_t n = day - first + 1;
      if (std::none_of(monthdays_.begin(), monthdays_.end(),
                       [&](int md) { return md > 0 ? md == n : length + md + 1 == n; }))
        return false;
    }
    if (!yeardays_.empty()) {
      const std::int64_t first = civil::days_from_civil(d.year, 1, 1);
      const std::int64_t length = civil::days_from_civil(d.year + 1, 1, 1) - first;
      const std::int64_t n = day - first + 1;
      if (std::none_of(yeardays_.begin(), yeardays_.end(),
                       [&](int yd) { return yd > 0 ? yd == n : length + yd + 1 == n; }))
        return false;
    }
    return true;
  }

  std::int64_t start_ = 0, step_ = 1;
  std::bitset<12> months_;
  std::bitset<7> weekdays_;  // 0: Sunday
  std::bitset<24> hours_;
  std::bitset<60> minutes_;
  std::bitset<61> seconds_;
  std::vector<int> monthdays_, yeardays_;
  bool none_ = false;  // a BYSETPOS that keeps no step
};

// Moves a COUNT walk of the grid from DTSTART to the last whole cycle
// before `lo`, as `skip_cycles` does for libical's rules: the instances of a
// grid limited by the time of day and weekday only repeat every
// lcm(step, week), counted over two such cycles when they are at most a
// year long; where every step is one, a cycle is a step. False once `steps`
// ran out.
bool skip_grid_cycles(const Grid& grid, std::int64_t lo, std::int64_t& origin, std::int64_t& left,
                      std::int64_t& steps) {
  constexpr std::int64_t kWeek = 7 * kDaySeconds;
  if (!grid.weekly()) return true;
  const std::int64_t cycle = grid.every_step() ? grid.step() : std::lcm(grid.step(), kWeek);
  if (cycle > 366 * kDaySeconds) return true;
  const std::int64_t k = (lo - grid.start()) / cycle;
  if (k < 2) return true;
  std::int64_t counts[2] = {1, 1};
  bool spent = false;
  for (int c = 0; c < 2 && !grid.every_step(); ++c) {
    counts[c] = 0;
    const std::int64_t end = grid.start() + (c + 1) * cycle - 1;
    for (std::int64_t t = grid.start() + c * cycle;;) {
      const std::optional<std::int64_t> at = grid.next(t, end, steps, spent);
      if (spent) return false;
      if (!at) break;
      ++counts[c];
      t = *at + grid.step();
    }
  }
  std::int64_t passed = 0;
  if (counts[0] == 0 || __builtin_mul_overflow(k, counts[0], &passed) || passed >= left) {
    left = 0;
    return true;
  }
  left -= passed;
  origin = grid.start() + k * cycle;
  return true;
}

// The occurrences of one RRULE from `start`, within the window, in order.
void walk_rule(const std::string& text, const WallTime& start, const Length& length, const SeriesZone& zone,
               const Excluded& excluded, Walk& walk, std::vector<Occurrence>& out) {
  ReadRule read(text);  // outlives the iterators below, which share its RSCALE text
  icalrecurrencetype& rule = read.rule;
  if (rule.freq == ICAL_NO_RECURRENCE) return;
  // UNTIL is compared here, in the time it is written in: libical would
  // compare a UTC UNTIL with the series' wall clock.
  const icaltimetype until_value = rule.until;
  rule.until = icaltime_null_time();
  std::optional<WallTime> until;
  if (!icaltime_is_null_time(until_value)) {
    until = WallTime{until_value.is_date != 0, icaltime_is_utc(until_value) != 0, wall_seconds(until_value)};
  }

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

  // A rule of hours, minutes or seconds steps from DTSTART on the wall clock.
  std::int64_t step = 0;
  if (!start.is_date) {
    const std::int64_t interval = std::max<short>(rule.interval, 1);
    if (rule.freq == ICAL_HOURLY_RECURRENCE) step = interval * 3600;
    if (rule.freq == ICAL_MINUTELY_RECURRENCE) step = interval * 60;
    if (rule.freq == ICAL_SECONDLY_RECURRENCE) step = interval;
  }
  // COUNT is counted here (`left`: the instances the rule still gives), so
  // that the walk may start past instances known by their number alone.
  std::optional<std::int64_t> left;
  if (rule.count > 0) left = rule.count;
  rule.count = 0;

  // The walk starts at the window. Without COUNT, a rule of hours, minutes
  // or seconds starts at the first step at the window, as a walk from
  // DTSTART would reach it, whether or not its interval divides a day; any
  // other from the window itself. With COUNT, it starts at DTSTART or at a
  // whole number of the rule's cycles after it (`origin`), the instances of
  // the cycles passed over taken off `left`.
  std::int64_t origin = start.seconds;  // the DTSTART the iterator is given
  bool set_start = false;               // the iterator moves on to `lo` first
  // A rule of hours, minutes or seconds is walked here, over its grid.
  const std::optional<Grid> grid = step > 0 ? Grid::of(rule, start.seconds, step) : std::nullopt;
  if (grid) {
    if (lo && *lo > start.seconds) {
      if (!left) {
        origin = grid->step_at(*lo);
      } else if (!skip_grid_cycles(*grid, *lo, origin, *left, walk.steps)) {
        walk.budget.cut = true;
        return;
      }
      if (left && *left <= 0) return;
    }
  } else if (lo && *lo > start.seconds) {
    if (!left && step > 0) {
      origin = start.seconds + (*lo - start.seconds + step - 1) / step * step;
    } else if (!left) {
      set_start = true;
    } else if (!skip_cycles(rule, start, *lo, origin, *left, walk.steps)) {
      walk.budget.cut = true;
      return;
    }
    if (left && *left <= 0) return;
  }
  // One beyond libical's last year is run some 400 years earlier.
  const std::int64_t begin = set_start ? *lo : origin;
  std::int64_t shift = 0;  // seconds added to the real times for libical
  if (const auto year = shared::civil::civil_from_days(shared::civil::day_of(begin)).year;
      !grid && year > kLastWalkedYear) {
    const std::int64_t cycles = (year - kLastWalkedYear + 399) / 400;
    shift = -cycles * kCycleDays * kDaySeconds;
    if (shared::civil::civil_from_days(shared::civil::day_of(origin + shift)).year < 1) return;
  }
  // From another origin, the walk is the same rule from there: no part of
  // such a rule is taken from DTSTART but what every cycle keeps.
  std::unique_ptr<icalrecur_iterator, RecurFree> it;
  if (!grid) {
    it.reset(icalrecur_iterator_new(rule, ical_wall(origin + shift, start.is_date)));
    if (!it) return;
    if (set_start && !icalrecur_iterator_set_start(it.get(), ical_wall(begin + shift, start.is_date))) return;
  }
  // The grid's walk ends with the last second of year 9999.
  const std::int64_t last = shared::civil::days_from_civil(10000, 1, 1) * kDaySeconds - 1;
  std::int64_t cursor = origin;  // the grid's next step
  auto next = [&]() -> std::optional<std::int64_t> {
    if (grid) {
      bool spent = false;
      const std::optional<std::int64_t> at = grid->next(cursor, std::min(hi.value_or(last), last), walk.steps, spent);
      if (spent) walk.budget.cut = true;
      if (at) cursor = *at + step;
      return at;
    }
    const icaltimetype at = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(at)) return std::nullopt;
    return wall_seconds(at) - shift;
  };

  while (true) {
    if (walk.steps <= 0) {
      walk.budget.cut = true;
      return;
    }
    --walk.steps;
    const std::optional<std::int64_t> at = next();
    if (!at) return;
    if (left && (*left)-- <= 0) return;
    Occurrence o;
    o.wall = *at;
    if (hi && o.wall > *hi) return;
    if (!start.is_date) {
      o.utc = zone.to_utc(o.wall);
      if (!o.utc) continue;  // a time its zone cannot place is never shown misplaced
    }
    if (until) {
      if (until->is_date ? shared::civil::day_of(o.wall) > shared::civil::day_of(until->seconds)
                         : (until->utc && o.utc ? *o.utc > until->seconds : o.wall > until->seconds))
        return;
    }
    if (lo && o.wall < *lo) continue;
    // Only what meets the window counts against the budget.
    const std::int64_t begins = o.utc.value_or(o.wall);
    if (o.utc) o.end_utc = length.nominal_end(o.wall, zone);
    const std::int64_t ends = std::max(o.end_utc.value_or(begins + length.exact), begins);
    if (walk.to && begins >= *walk.to) continue;
    if (walk.from && ends <= *walk.from && !(ends == begins && begins >= *walk.from)) continue;
    if (excluded.has(o.wall, o.utc)) continue;
    if (out.size() >= walk.budget.events) {
      walk.budget.cut = true;
      return;
    }
    out.push_back(o);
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

// Each instance of a master with RRULE or RDATE in the window, to `sink`.
void expand(std::string_view id, Component& master, Resource& resource, const std::vector<const Component*>& overrides,
            Walk& walk, const std::function<void(const model::GEvent&)>& sink) {
  if (!master.start) return;
  const std::optional<WallTime> start = read_wall(master.start->params, master.start->value);
  if (!start) return;
  const SeriesZone zone =
      start->utc ? SeriesZone{} : SeriesZone::of(first_param(master.start->params, "TZID"), resource.zones);
  model::GEvent& event = master.reading.event;

  // How long each instance lasts: the master's exact span (days for a DATE
  // series), or its DURATION's days on the series' wall clock.
  Length length;
  if (start->is_date) {
    auto first = day_of_text(event.start.date);
    auto last = day_of_text(event.end.date);
    if (!first) return;
    length.exact = last ? (*last - *first) * kDaySeconds : kDaySeconds;
  } else {
    auto first = seconds_of(event.start.date_time);
    if (!first) return;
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
}

std::optional<std::int64_t> utc_seconds(const std::optional<model::Instant>& at) {
  if (!at) return std::nullopt;
  return at->days * kDaySeconds + at->second;
}

}  // namespace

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
    if (meets(e, recurring ? walk.from : std::nullopt, recurring ? walk.to : std::nullopt)) give(e, e);
  }
  for (Component* master : masters) {
    model::GEvent& event = master->reading.event;
    if (master->rules.empty() && master->rdates.empty()) {
      if (meets(event, walk.from, walk.to)) give(event, event);
      continue;
    }
    expand(id, *master, resource, overrides, walk, [&](const model::GEvent& e) { give(e, event); });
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
