#include "calendar/ics.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <tuple>

#include "calendar/tzif.hpp"
#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;
using model::Day;
using model::Instant;

constexpr std::size_t kMaxOctets = 75;

bool is_begin_vevent(std::string_view line) { return shared::text::ascii_iequals(line, "BEGIN:VEVENT"); }
bool is_end_vevent(std::string_view line) { return shared::text::ascii_iequals(line, "END:VEVENT"); }

const std::string* first_param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Where a content line's name and parameters end: its first ":" outside
// double quotes (RFC 5545 section 3.1: a quoted parameter value may hold
// ":"). A line whose quotes never close ends at its first ":".
std::size_t head_end(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return first;
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos || quote > first) return first;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return i;
  }
  return first;
}

// A time value as read, before it becomes the texts of a `GTime`.
struct TimeValue {
  std::optional<Day> date;
  std::optional<Instant> at;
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

model::GTime to_gtime(const TimeValue& t) {
  model::GTime g;
  if (t.date) g.date = model::format_day(*t.date, "%Y-%m-%d");
  if (t.at) g.date_time = model::format_instant(*t.at, "%Y-%m-%dT%H:%M:%SZ");
  return g;
}

constexpr std::int64_t kDaySeconds = shared::civil::kSecondsPerDay;

// libical walks no rule past this year. The Gregorian calendar repeats itself
// every 400 years (146,097 days, a whole number of weeks), so a walk beyond it
// runs 400 years earlier, as many times as needed, and is moved back.
constexpr int kLastWalkedYear = 2582;
constexpr std::int64_t kCycleDays = 146'097;

struct RecurFree {
  void operator()(icalrecur_iterator* i) const { icalrecur_iterator_free(i); }
};

// A recurrence rule as libical reads it, which allocates the rule's RSCALE
// text for its caller to free.
struct ReadRule {
  icalrecurrencetype rule;
  explicit ReadRule(const std::string& text) : rule(icalrecurrencetype_from_string(text.c_str())) {}
  ReadRule(const ReadRule&) = delete;
  ReadRule& operator=(const ReadRule&) = delete;
  ~ReadRule() {
    if (rule.rscale) icalmemory_free_buffer(rule.rscale);
  }
};

icaltimetype ical_wall(std::int64_t seconds, bool is_date) {
  const std::int64_t day = shared::civil::day_of(seconds);
  const shared::civil::Date d = shared::civil::civil_from_days(day);
  const std::int64_t second = seconds - day * kDaySeconds;
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(d.year);
  t.month = static_cast<int>(d.month);
  t.day = static_cast<int>(d.day);
  if (is_date) {
    t.is_date = 1;
  } else {
    t.hour = static_cast<int>(second / 3600);
    t.minute = static_cast<int>(second / 60 % 60);
    t.second = static_cast<int>(second % 60);
  }
  return t;
}

std::int64_t wall_seconds(const icaltimetype& t) {
  return shared::civil::days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
             kDaySeconds +
         (t.is_date ? 0 : t.hour * 3600 + t.minute * 60 + t.second);
}

std::int64_t year_of(std::int64_t seconds) { return shared::civil::civil_from_days(shared::civil::day_of(seconds)).year; }

// A zone's yearly rule, as far as it names days: its months, days of the
// month, weekdays (the nth of the month or year, 0 for every one) and
// positions in the year's set (RFC 5545 section 3.3.10).
struct YearlyRule {
  std::vector<int> months, monthdays, setpos;
  std::vector<std::pair<int, int>> weekdays;  // (nth, weekday; 0: Sunday)
  std::int64_t interval = 1;
  int count = 0;
  icaltimetype until;
};

// A VTIMEZONE read as RFC 5545 (section 3.6.5) defines it: each observance
// (STANDARD or DAYLIGHT) puts its TZOFFSETTO in force at each of its onsets
// (its DTSTART, RDATEs and the occurrences of its RRULE, all in the local
// time before the onset), and at any instant the offset is that of the latest
// onset. The onsets are found year by year, only for the years asked about,
// and every day and year looked at is paid from the reader's allowance: past
// it, the zone places no more times.
class DefinedZone {
 public:
  // None when the text holds no observance this reader can follow. One
  // without its offsets or a DATE-TIME DTSTART, or with a rule that does not
  // change once or a few times a year at the observance's own time of day
  // (BYYEARDAY, BYWEEKNO, another hour), is left out.
  static std::unique_ptr<DefinedZone> read(std::string_view text);

  // The offset (seconds east of UTC) in force at a UTC instant; none once
  // the zone cost more than `steps` allowed.
  std::optional<std::int32_t> offset_at(std::int64_t utc, std::int64_t& steps);

  // The UTC seconds of wall-clock seconds in the zone. A time skipped by a
  // change takes the offset in force before the gap (RFC 5545 section
  // 3.3.5); a time that occurs twice, the earlier instant.
  std::optional<std::int64_t> to_utc(std::int64_t wall, std::int64_t& steps) {
    const auto before = offset_at(wall - kDaySeconds, steps);
    const auto after = offset_at(wall + kDaySeconds, steps);
    if (!before || !after) return std::nullopt;
    const std::int64_t first = wall - *before, second = wall - *after;
    const auto at_first = offset_at(first, steps), at_second = offset_at(second, steps);
    if (!at_first || !at_second) return std::nullopt;
    const bool first_holds = *at_first == *before, second_holds = *at_second == *after;
    if (first_holds && second_holds) return std::min(first, second);
    if (second_holds) return second;
    return first;  // holds, or the time lies in the gap
  }

 private:
  // A rule without COUNT, with the onsets of the years asked about so far.
  struct Rule {
    YearlyRule rule;
    std::map<std::int64_t, std::vector<std::int64_t>> years;
    // Every year from the first up to this one is known to hold no onset.
    std::int64_t silent_through = std::numeric_limits<std::int64_t>::min();
  };
  struct Observance {
    std::int64_t start = 0;  // DTSTART, local
    std::int32_t from = 0, to = 0;
    std::vector<Rule> rules;
    std::vector<std::int64_t> onsets;   // UTC: DTSTART, RDATEs, occurrences of rules with COUNT
    std::vector<YearlyRule> counted;    // rules with COUNT, walked once on first use
  };
  // The onsets of a UTC year and the two days around it, and the offset in force before them.
  struct Year {
    std::vector<std::pair<std::int64_t, std::int32_t>> onsets;  // (UTC, offset), in time order
    std::int32_t before = 0;
  };

  // Each occurrence of `rule` in local year `year`, as UTC onsets; every
  // year looked at costs a step, whether or not the rule's interval has it.
  bool rule_year(const Observance& o, Rule& rule, std::int64_t year, std::int64_t& steps,
                 std::vector<std::int64_t>& out) const;
  bool walk_counted(Observance& o, std::int64_t& steps);
  const Year* year(std::int64_t y, std::int64_t& steps);

  std::vector<Observance> observances_;
  std::map<std::int64_t, Year> years_;
  bool spent_ = false;
  bool counted_ = false;
};

// An offset as TZOFFSETFROM and TZOFFSETTO write it: [+-]HHMM[SS].
std::optional<std::int32_t> utc_offset(std::string_view raw) {
  std::string_view v = shared::text::trim_unicode(raw);
  if (v.size() != 5 && v.size() != 7) return std::nullopt;
  if (v[0] != '+' && v[0] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  for (std::size_t i = 1, k = 0; i < v.size(); i += 2, ++k) {
    if (v[i] < '0' || v[i] > '9' || v[i + 1] < '0' || v[i + 1] > '9') return std::nullopt;
    parts[k] = (v[i] - '0') * 10 + (v[i + 1] - '0');
  }
  if (parts[1] > 59 || parts[2] > 59) return std::nullopt;
  const std::int32_t seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return v[0] == '-' ? -seconds : seconds;
}

// The local seconds of a zone's own DTSTART or RDATE: its digits, whatever
// zone they claim (an observance's times are local by definition).
std::optional<std::int64_t> local_seconds(std::string_view raw, bool* utc = nullptr) {
  std::string_view v = shared::text::trim_unicode(raw);
  if (!v.empty() && v.back() == 'Z') {
    v.remove_suffix(1);
    if (utc) *utc = true;
  }
  auto at = model::parse_naive(v, "%Y%m%dT%H%M%S");
  if (!at) return std::nullopt;
  return at->days * kDaySeconds + at->second;
}

bool unset(const short* by) { return by[0] == ICAL_RECURRENCE_ARRAY_MAX; }
// An optional BYHOUR, BYMINUTE or BYSECOND that only restates one part of
// the observance's DTSTART, as Lotus Notes writes its zones.
bool restates(const short* by, std::int64_t part) { return unset(by) || (by[0] == part && by[1] == ICAL_RECURRENCE_ARRAY_MAX); }

std::unique_ptr<DefinedZone> DefinedZone::read(std::string_view text) {
  auto zone = std::make_unique<DefinedZone>();
  std::optional<Observance> current;
  std::optional<std::int32_t> from, to;
  std::optional<std::int64_t> start;
  std::vector<std::string> rules, rdates;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    std::optional<Prop> p = split_prop(line);
    if (!p) continue;
    const std::string value(shared::text::trim_unicode(p->value));
    const std::string upper = shared::text::ascii_upper(value);
    if (p->name == "BEGIN" && (upper == "STANDARD" || upper == "DAYLIGHT")) {
      current.emplace();
      from.reset(), to.reset(), start.reset();
      rules.clear(), rdates.clear();
      continue;
    }
    if (!current) continue;
    if (p->name == "END" && (upper == "STANDARD" || upper == "DAYLIGHT")) {
      // An observance this reader cannot follow is left out alone: the
      // zone's others still give their offsets.
      if (!from || !to || !start) {
        current.reset();
        continue;
      }
      Observance& o = *current;
      o.start = *start;
      o.from = *from;
      o.to = *to;
      o.onsets.push_back(o.start - o.from);
      const icaltimetype dtstart = ical_wall(o.start, false);
      bool odd = false;
      for (const std::string& r : rules) {
        const ReadRule read(r);
        const icalrecurrencetype& rule = read.rule;
        if (rule.freq != ICAL_YEARLY_RECURRENCE || !unset(rule.by_year_day) || !unset(rule.by_week_no) ||
            !restates(rule.by_hour, dtstart.hour) || !restates(rule.by_minute, dtstart.minute) ||
            !restates(rule.by_second, dtstart.second)) {
          odd = true;
          break;
        }
        YearlyRule y;
        auto list = [](const short* by, std::size_t size, std::vector<int>& out) {
          for (std::size_t i = 0; i < size && by[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(by[i]);
        };
        list(rule.by_month, ICAL_BY_MONTH_SIZE, y.months);
        list(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE, y.monthdays);
        list(rule.by_set_pos, ICAL_BY_SETPOS_SIZE, y.setpos);
        for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
          y.weekdays.emplace_back(icalrecurrencetype_day_position(rule.by_day[i]),
                                  static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1);
        y.interval = std::max<std::int64_t>(rule.interval, 1);
        y.count = rule.count;
        y.until = rule.until;
        if (y.count > 0) o.counted.push_back(std::move(y));
        else o.rules.push_back({std::move(y), {}});
      }
      if (odd) {
        current.reset();
        continue;
      }
      for (const std::string& r : rdates) {
        std::string_view list = r;
        while (true) {
          const std::size_t comma = list.find(',');
          const std::string_view one = list.substr(0, std::min(comma, list.find('/')));
          bool utc = false;
          if (auto at = local_seconds(one, &utc)) o.onsets.push_back(utc ? *at : *at - o.from);
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
      std::sort(o.onsets.begin(), o.onsets.end());
      zone->observances_.push_back(std::move(o));
      current.reset();
      continue;
    }
    if (p->name == "TZOFFSETFROM") from = utc_offset(value);
    else if (p->name == "TZOFFSETTO") to = utc_offset(value);
    else if (p->name == "DTSTART") start = local_seconds(value);
    else if (p->name == "RRULE") rules.push_back(value);
    else if (p->name == "RDATE") rdates.push_back(value);
  }
  if (zone->observances_.empty()) return nullptr;
  return zone;
}

// The days (day numbers) a yearly rule names in a year, in order, as RFC 5545
// expands BYMONTH, BYMONTHDAY and BYDAY for a yearly rule and BYSETPOS picks
// among them; the day and month a rule does not name are DTSTART's. `steps`
// pays for each day looked at.
std::vector<std::int64_t> days_in(const YearlyRule& r, std::int64_t year, int start_month, int start_day,
                                  std::int64_t& steps) {
  namespace civil = shared::civil;
  auto first_of = [&](int m) {
    return m > 12 ? civil::days_from_civil(year + 1, 1, 1) : civil::days_from_civil(year, static_cast<unsigned>(m), 1);
  };
  auto weekday_of = [](std::int64_t day) { return static_cast<int>(((day + 4) % 7 + 7) % 7); };  // 1970-01-01: Thursday
  std::vector<int> months = r.months;
  std::vector<std::int64_t> out;
  if (!r.monthdays.empty()) {
    if (months.empty()) months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int m : months) {
      const std::int64_t first = first_of(m), length = first_of(m + 1) - first;
      for (int d : r.monthdays) {
        const std::int64_t day = d > 0 ? first + d - 1 : first + length + d;
        --steps;
        if (day < first || day >= first + length) continue;
        if (r.weekdays.empty() || std::any_of(r.weekdays.begin(), r.weekdays.end(),
                                              [&](const auto& w) { return w.second == weekday_of(day); }))
          out.push_back(day);
      }
    }
  } else if (!r.weekdays.empty()) {
    // Each weekday within a month of BYMONTH, or else within the year.
    auto expand = [&](std::int64_t first, std::int64_t next) {
      for (const auto& [nth, weekday] : r.weekdays) {
        const std::int64_t head = first + (weekday - weekday_of(first) + 7) % 7;
        const std::int64_t tail = next - 1 - (weekday_of(next - 1) - weekday + 7) % 7;
        if (nth == 0) {
          for (std::int64_t day = head; day < next; day += 7, --steps) out.push_back(day);
        } else {
          const std::int64_t day = nth > 0 ? head + 7 * (nth - 1) : tail + 7 * (nth + 1);
          --steps;
          if (day >= first && day < next) out.push_back(day);
        }
      }
    };
    if (months.empty()) expand(first_of(1), first_of(13));
    for (int m : months) expand(first_of(m), first_of(m + 1));
  } else {
    if (months.empty()) months = {start_month};
    for (int m : months) {
      const std::int64_t first = first_of(m);
      --steps;
      if (first + start_day - 1 < first_of(m + 1)) out.push_back(first + start_day - 1);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (!r.setpos.empty()) {
    std::vector<std::int64_t> picked;
    const auto n = static_cast<std::int64_t>(out.size());
    for (int p : r.setpos) {
      const std::int64_t at = p > 0 ? p - 1 : n + p;
      if (at >= 0 && at < n) picked.push_back(out[static_cast<std::size_t>(at)]);
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    out = std::move(picked);
  }
  return out;
}

bool DefinedZone::rule_year(const Observance& o, Rule& rule, std::int64_t year, std::int64_t& steps,
                            std::vector<std::int64_t>& out) const {
  if (--steps <= 0) return false;
  if (auto known = rule.years.find(year); known != rule.years.end()) {
    out = known->second;
    return true;
  }
  const icaltimetype dtstart = ical_wall(o.start, false);
  out.clear();
  if (year < std::max(dtstart.year, 1) || year > 9999 || (year - dtstart.year) % rule.rule.interval != 0) return true;
  const std::int64_t time_of_day = o.start - shared::civil::day_of(o.start) * kDaySeconds;
  const icaltimetype& until = rule.rule.until;
  for (std::int64_t day : days_in(rule.rule, year, dtstart.month, dtstart.day, steps)) {
    const std::int64_t wall = day * kDaySeconds + time_of_day;
    if (wall < o.start) continue;
    if (!icaltime_is_null_time(until) &&
        (until.is_date ? day > shared::civil::day_of(wall_seconds(until))
                       : (icaltime_is_utc(until) ? wall - o.from > wall_seconds(until) : wall > wall_seconds(until))))
      break;
    out.push_back(wall - o.from);
  }
  rule.years.emplace(year, out);
  return steps > 0;
}

bool DefinedZone::walk_counted(Observance& o, std::int64_t& steps) {
  const icaltimetype dtstart = ical_wall(o.start, false);
  const std::int64_t time_of_day = o.start - shared::civil::day_of(o.start) * kDaySeconds;
  for (const YearlyRule& rule : o.counted) {
    int left = rule.count;
    for (std::int64_t year = std::max(dtstart.year, 1); year <= 9999 && left > 0; year += rule.interval) {
      for (std::int64_t day : days_in(rule, year, dtstart.month, dtstart.day, steps)) {
        const std::int64_t wall = day * kDaySeconds + time_of_day;
        if (wall < o.start) continue;
        o.onsets.push_back(wall - o.from);
        if (--left == 0) break;
      }
      if (--steps <= 0) return false;
    }
  }
  std::sort(o.onsets.begin(), o.onsets.end());
  return true;
}

const DefinedZone::Year* DefinedZone::year(std::int64_t y, std::int64_t& steps) {
  if (auto known = years_.find(y); known != years_.end()) return &known->second;
  if (spent_) return nullptr;
  if (!counted_) {
    for (Observance& o : observances_)
      if (!walk_counted(o, steps)) {
        spent_ = true;
        return nullptr;
      }
    counted_ = true;
  }
  // The onsets of the UTC year and two days on either side (no offset
  // reaches past a day), and for each observance its latest onset before them.
  const std::int64_t lo = shared::civil::days_from_civil(y, 1, 1) * kDaySeconds - 2 * kDaySeconds;
  const std::int64_t hi = shared::civil::days_from_civil(y + 1, 1, 1) * kDaySeconds + 2 * kDaySeconds;
  Year out;
  std::optional<std::pair<std::int64_t, std::int32_t>> latest;  // the latest onset before `lo`
  std::pair<std::int64_t, std::int32_t> earliest{std::numeric_limits<std::int64_t>::max(), 0};
  std::vector<std::int64_t> found;
  for (Observance& o : observances_) {
    std::optional<std::int64_t> last;  // this observance's latest onset before `lo`
    auto take = [&](std::int64_t at) {
      if (at < earliest.first) earliest = {at, o.from};
      if (at < lo) last = std::max(last.value_or(at), at);
      else if (at < hi) out.onsets.emplace_back(at, o.to);
    };
    for (std::int64_t at : o.onsets) take(at);
    for (Rule& rule : o.rules) {
      // The years that hold the window, then back from one year of the
      // rule's interval to the one before until an onset comes before it,
      // or down to the years known to hold none. A rule that ends has no
      // onset after its UNTIL's year.
      const std::int64_t base = year_of(o.start), first = std::max<std::int64_t>(base, 1);
      std::int64_t k = y + 1;
      if (!icaltime_is_null_time(rule.rule.until)) k = std::min<std::int64_t>(k, rule.rule.until.year + 1);
      if (k < first) continue;
      k = base + (k - base) / rule.rule.interval * rule.rule.interval;
      const std::int64_t top = k;
      bool before = false, any = false;
      for (; k >= first && k > rule.silent_through; k -= rule.rule.interval) {
        if (!rule_year(o, rule, k, steps, found)) {
          spent_ = true;
          return nullptr;
        }
        for (std::int64_t at : found) {
          take(at);
          before = before || at < lo;
        }
        any = any || !found.empty();
        if (before && k <= y - 1) break;
      }
      if (!any && !before) rule.silent_through = std::max(rule.silent_through, top);
    }
    if (last && (!latest || *last >= latest->first)) latest = {*last, o.to};
  }
  std::sort(out.onsets.begin(), out.onsets.end());
  // Before any onset, the offset the earliest one changes from.
  out.before = latest ? latest->second : earliest.second;
  return &years_.emplace(y, std::move(out)).first->second;
}

std::optional<std::int32_t> DefinedZone::offset_at(std::int64_t utc, std::int64_t& steps) {
  const Year* y = year(year_of(utc), steps);
  if (!y) return std::nullopt;
  auto after = std::upper_bound(y->onsets.begin(), y->onsets.end(), utc,
                                [](std::int64_t t, const auto& onset) { return t < onset.first; });
  return after == y->onsets.begin() ? y->before : std::prev(after)->second;
}

// The time zones a resource defines with VTIMEZONE components, by TZID; the
// zones of IANA names come from the system's zone data and never from here.
// Their reading has an allowance of its own, the same for every resource
// whatever else the view walked (a zone of a few observances takes some tens
// of steps a year).
class Zones {
 public:
  static constexpr std::int64_t kAllowance = 50'000;
  Zones() = default;
  Zones(const Zones&) = delete;
  Zones& operator=(const Zones&) = delete;

  // The VTIMEZONE's text, from its BEGIN line to its END line.
  void define(std::string tzid, std::string text) { texts_.emplace(std::move(tzid), std::move(text)); }
  bool empty() const { return texts_.empty(); }

  // The zone defined under that TZID, read on first use; null when none is.
  DefinedZone* find(const std::string& tzid) {
    auto known = parsed_.find(tzid);
    if (known != parsed_.end()) return known->second.get();
    std::unique_ptr<DefinedZone> zone;
    if (auto text = texts_.find(tzid); text != texts_.end()) zone = DefinedZone::read(text->second);
    return parsed_.emplace(tzid, std::move(zone)).first->second.get();
  }
  // Wall-clock seconds in a defined zone as UTC; none once the zone cost
  // more than its allowance (the time cannot be placed, and `spent` says so).
  std::optional<std::int64_t> to_utc(DefinedZone& zone, std::int64_t wall) {
    const std::optional<std::int64_t> utc = zone.to_utc(wall, allowance_);
    if (!utc) spent_ = true;
    return utc;
  }
  // Whether some time was left unplaced for the allowance.
  bool spent() const { return spent_; }

 private:
  std::int64_t allowance_ = kAllowance;
  bool spent_ = false;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, std::unique_ptr<DefinedZone>, std::less<>> parsed_;
};

// The UTC instant of a wall-clock time in an IANA zone. A time skipped by a
// change takes the offset in force before the gap (RFC 5545 section 3.3.5);
// a time that occurs twice, the earlier instant. None only when the zone data
// cannot answer.
std::optional<Instant> iana_to_utc(const date::time_zone* zone, const Instant& local) {
  try {
    const std::int64_t wall = local.days * 86400 + local.second;
    // Past the zone file's listed transitions, its footer's rule decides.
    if (auto beyond = tzif::beyond_listed(zone->name(), wall)) return model::add_seconds(local, -beyond->offset);
    const date::local_seconds tp{std::chrono::seconds{wall}};
    const date::local_info info = zone->get_info(tp);
    std::chrono::seconds offset = info.first.offset;
    switch (info.result) {
      case date::local_info::unique: break;
      case date::local_info::nonexistent: break;  // `first` is in force before the gap
      case date::local_info::ambiguous: offset = std::max(info.first.offset, info.second.offset); break;
    }
    return model::add_seconds(local, -offset.count());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const date::time_zone* iana_zone(const std::string& tzid) {
  try {
    return date::locate_zone(tzid);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The UTC instant of a wall-clock time in a named zone: an IANA name by the
// system's zone data, else a zone the resource defines, else the wall-clock
// time itself (floating). None when the zone cannot place it.
std::optional<Instant> zoned(const Instant& local, const std::string* tzid, Zones* zones) {
  if (!tzid) return local;
  if (const date::time_zone* zone = iana_zone(*tzid)) return iana_to_utc(zone, local);
  if (DefinedZone* defined = zones ? zones->find(*tzid) : nullptr) {
    const std::optional<std::int64_t> utc = zones->to_utc(*defined, local.days * 86400 + local.second);
    if (!utc) return std::nullopt;
    return model::from_unix(*utc, 0);
  }
  return local;
}

TimeValue read_time(const Params& params, std::string_view raw, Zones* zones = nullptr) {
  std::string_view value = shared::text::trim_unicode(raw);
  TimeValue t;
  const std::string* kind = first_param(params, "VALUE");
  if ((kind && *kind == "DATE") || value.size() == 8) {
    t.date = model::parse_day(value, "%Y%m%d");
    return t;
  }
  if (!value.empty() && value.back() == 'Z') {
    t.at = model::parse_naive(value.substr(0, value.size() - 1), "%Y%m%dT%H%M%S");
    return t;
  }
  if (std::optional<Instant> local = model::parse_naive(value, "%Y%m%dT%H%M%S")) {
    const std::string* tzid = first_param(params, "TZID");
    t.at = zoned(*local, tzid, zones);
    t.wall = local->days * kDaySeconds + local->second;
    if (tzid) t.tzid = *tzid;
  }
  return t;
}

// The number written right before the first `letter` of `part`; 0 when the
// letter is missing, has no digits before it or the digits do not fit.
std::int64_t designator(std::string_view part, char letter) {
  std::size_t at = part.find(letter);
  if (at == std::string_view::npos) return 0;
  std::size_t begin = at;
  while (begin > 0 && part[begin - 1] >= '0' && part[begin - 1] <= '9') --begin;
  if (begin == at) return 0;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data() + begin, part.data() + at, value);
  if (ec != std::errc() || ptr != part.data() + at) return 0;
  return value;
}

// "P" followed by D/W date designators and, after "T", H/M/S time
// designators; none for a value that does not begin with "P" or whose total
// does not fit.
std::optional<Span> read_span(std::string_view raw) {
  std::string_view value = shared::text::trim_unicode(raw);
  if (value.empty() || value.front() != 'P') return std::nullopt;
  value.remove_prefix(1);
  std::size_t t = value.find('T');
  std::string_view date_part = value.substr(0, t);
  std::string_view time_part = t == std::string_view::npos ? std::string_view() : value.substr(t + 1);
  const std::array<std::pair<std::int64_t, std::int64_t>, 5> terms{{
      {designator(date_part, 'D'), 86400},
      {designator(date_part, 'W'), 7 * 86400},
      {designator(time_part, 'H'), 3600},
      {designator(time_part, 'M'), 60},
      {designator(time_part, 'S'), 1},
  }};
  Span span;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto& [count, unit] = terms[i];
    std::int64_t part = 0;
    // A span too large for the time type is no span at all.
    if (__builtin_mul_overflow(count, unit, &part) || __builtin_add_overflow(span.total, part, &span.total)) {
      return std::nullopt;
    }
    if (i < 2) span.days += part / 86400;
    else span.seconds += part;
  }
  return span;
}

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

std::string time_text_of(std::string_view value) {
  model::GTime t = to_gtime(read_time({}, value));
  return t.date_time.value_or("");
}

// The UTC instant a span after a start in its zone: the days on its wall
// clock, then the exact seconds.
std::optional<Instant> after_span(const TimeValue& start, const Span& span, Zones* zones) {
  if (!start.at) return std::nullopt;
  if (span.days == 0 || !start.tzid) return model::add_seconds(*start.at, span.total);
  std::int64_t wall = 0;
  if (__builtin_add_overflow(start.wall, span.days * kDaySeconds, &wall)) return std::nullopt;
  std::optional<Instant> local = model::from_unix(wall, 0);
  std::optional<Instant> end = local ? zoned(*local, &*start.tzid, zones) : std::nullopt;
  return end ? model::add_seconds(*end, span.seconds) : std::nullopt;
}

void derive_end(Reading& r, Zones* zones = nullptr) {
  model::GEvent& e = r.event;
  if (e.end.date || e.end.date_time) return;
  r.end_from_span = r.span.has_value();
  if (r.start.date) {
    std::int64_t days = 1;
    if (r.span && r.span->total / 86400 >= 2) days = r.span->total / 86400;
    if (std::optional<Day> end = model::add_days(*r.start.date, days)) {
      e.end.date = model::format_day(*end, "%Y-%m-%d");
    }
  } else if (r.start.at) {
    std::optional<Instant> end = r.span ? after_span(r.start, *r.span, zones) : r.start.at;
    if (end) e.end.date_time = model::format_instant(*end, "%Y-%m-%dT%H:%M:%SZ");
  }
}

void apply(Reading& r, const Prop& p, Zones* zones = nullptr) {
  model::GEvent& e = r.event;
  const std::string& n = p.name;
  if (n == "SUMMARY") {
    e.summary = unescape(p.value);
  } else if (n == "DESCRIPTION") {
    e.description = unescape(p.value);
  } else if (n == "LOCATION") {
    e.location = unescape(p.value);
  } else if (n == "DTSTART") {
    r.start = read_time(p.params, p.value, zones);
    e.start = to_gtime(r.start);
  } else if (n == "DTEND") {
    e.end = to_gtime(read_time(p.params, p.value, zones));
  } else if (n == "DURATION") {
    r.span = read_span(p.value);
  } else if (n == "STATUS") {
    if (shared::text::ascii_iequals(p.value, "cancelled")) e.status = "cancelled";
  } else if (n == "LAST-MODIFIED") {
    e.updated = time_text_of(p.value);
  } else if (n == "DTSTAMP") {
    r.dtstamp = time_text_of(p.value);
  } else if (n == kVremIdProperty) {
    std::string_view id = shared::text::trim_unicode(p.value);
    if (id.empty()) {
      e.vrem_id.reset();
    } else {
      e.vrem_id = std::string(id);
    }
  }
}

// A member of an object, or null when the value is no object or lacks it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void time_line(std::vector<std::string>& lines, const json& body, const char* key, std::string_view name) {
  const json* boundary = member(body, key);
  if (!boundary) return;
  if (const json* d = member(*boundary, "date"); d && d->is_string()) {
    std::string day = d->get<std::string>();
    std::erase(day, '-');
    lines.push_back(std::string(name) + ";VALUE=DATE:" + day);
    return;
  }
  if (const json* dt = member(*boundary, "dateTime"); dt && dt->is_string()) {
    if (std::optional<Instant> at = model::parse_rfc3339(dt->get_ref<const std::string&>())) {
      lines.push_back(std::string(name) + ":" + model::format_instant(*at, "%Y%m%dT%H%M%SZ"));
    }
  }
}

std::string vrem_id_line(const std::string& id) { return std::string(kVremIdProperty) + ":" + id; }

// Appends one content line, folded, with its CR LF. Physical lines are cut
// out whole: the first holds up to 75 octets, the others up to 74 after their
// leading space.
void append_folded(std::string& out, std::string_view line) {
  std::size_t pos = 0;
  std::size_t room = kMaxOctets;
  while (line.size() - pos > room) {
    std::size_t end = pos;
    while (true) {
      // A byte that starts no whole character is cut out alone.
      std::size_t n = std::max<std::size_t>(shared::text::utf8_sequence(line, end), 1);
      if (end + n - pos > room) break;
      end += n;
    }
    out.append(line.substr(pos, end - pos));
    out += "\r\n ";
    pos = end;
    room = kMaxOctets - 1;
  }
  out.append(line.substr(pos));
  out += "\r\n";
}

std::size_t folded_size(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + l.size() / 74 * 3 + 2;
  return total;
}

std::vector<std::string_view> unfold_views(std::string_view text, std::deque<std::string>& joined);

// The VTIMEZONEs among a resource's lines, defined in `zones` by their TZID;
// `zones` when it defines any, else null.
Zones* define_zones(const std::vector<std::string_view>& lines, Zones& zones) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!shared::text::ascii_iequals(lines[i], "BEGIN:VTIMEZONE")) continue;
    std::string block, tzid;
    int depth = 0;
    for (; i < lines.size(); ++i) {
      block += lines[i];
      block += "\r\n";
      std::optional<Prop> p = split_prop(lines[i]);
      if (!p) continue;
      if (p->name == "BEGIN") ++depth;
      if (p->name == "END" && --depth == 0) break;
      if (depth == 1 && p->name == "TZID") tzid = std::string(shared::text::trim_unicode(p->value));
    }
    if (!tzid.empty()) zones.define(std::move(tzid), std::move(block));
  }
  return zones.empty() ? nullptr : &zones;
}

}  // namespace

std::vector<std::string> unfold(std::string_view text) {
  std::deque<std::string> joined;
  const std::vector<std::string_view> lines = unfold_views(text, joined);
  return {lines.begin(), lines.end()};
}

std::optional<Prop> split_prop(std::string_view line) {
  const std::size_t colon = head_end(line);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  Prop prop;
  prop.value = std::string(line.substr(colon + 1));
  // Parameters end at a ";" outside double quotes; a quoted value may hold
  // ";", ":" and "," (RFC 5545 section 3.1), and its quotes are not its own.
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t semi = pos;
    for (bool quoted = false; semi < head.size() && (quoted || head[semi] != ';'); ++semi)
      if (head[semi] == '"') quoted = !quoted;
    if (semi == head.size()) semi = std::string_view::npos;
    std::string_view piece = head.substr(pos, semi == std::string_view::npos ? head.size() - pos : semi - pos);
    if (first) {
      prop.name = shared::text::ascii_upper(piece);
      first = false;
    } else if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string value(piece.substr(eq + 1));
      std::erase(value, '"');
      prop.params.emplace_back(shared::text::ascii_upper(piece.substr(0, eq)), std::move(value));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return prop;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == value.size()) break;
    char next = value[i];
    out += next == 'n' || next == 'N' ? '\n' : next;
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out += "\\n";
          ++i;
        } else {
          out += c;
        }
        break;
      default: out += c; break;
    }
  }
  return out;
}

std::string fold(const std::vector<std::string>& lines) {
  std::string out;
  out.reserve(folded_size(lines));
  for (const std::string& line : lines) append_folded(out, line);
  return out;
}

model::GTime parse_time(const Params& params, std::string_view value) {
  return to_gtime(read_time(params, value));
}

std::optional<std::chrono::seconds> parse_duration(std::string_view raw) {
  std::optional<Span> span = read_span(raw);
  if (!span) return std::nullopt;
  return std::chrono::seconds{span->total};
}

// Keeps `nested`, the depth of the components inside a VEVENT (VALARM and
// the like); true for a line that belongs to one of them or closes one.
static bool inside_nested(const Prop& prop, int& nested) {
  if (prop.name == "BEGIN") {
    ++nested;
    return true;
  }
  if (prop.name == "END") {
    if (nested > 0) --nested;
    return true;
  }
  return nested > 0;
}

std::optional<model::GEvent> to_gevent(std::string_view id, std::string_view text) {
  std::deque<std::string> joined;
  const std::vector<std::string_view> lines = unfold_views(text, joined);
  // Times are read in the zones of the resource's VTIMEZONEs, as the view reads them.
  Zones defined;
  Zones* zones = define_zones(lines, defined);
  Reading r(id);
  bool complete = false;
  bool in_event = false;
  bool is_override = false;
  int nested = 0;  // depth of components inside the VEVENT (VALARM and the like)
  for (std::string_view line : lines) {
    if (is_begin_vevent(line)) {
      if (complete) break;
      in_event = true;
      nested = 0;
      continue;
    }
    if (is_end_vevent(line)) {
      if (!in_event) continue;
      in_event = false;
      nested = 0;
      if (is_override) {
        r = Reading(id);
        is_override = false;
      } else {
        complete = true;
      }
      continue;
    }
    if (!in_event) continue;
    std::optional<Prop> prop = split_prop(line);
    if (!prop) continue;
    if (inside_nested(*prop, nested)) continue;
    if (prop->name == "RECURRENCE-ID") {
      is_override = true;
      continue;
    }
    apply(r, *prop, zones);
  }
  if (!complete) return std::nullopt;
  if (r.event.updated.empty()) r.event.updated = r.dtstamp;
  derive_end(r, zones);
  return std::move(r.event);
}

std::optional<std::string> vrem_id_of(const json& body) {
  const json* ext = member(body, "extendedProperties");
  const json* priv = ext ? member(*ext, "private") : nullptr;
  const json* id = priv ? member(*priv, "vremEventId") : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::vector<std::string> owned_lines(const json& body) {
  std::vector<std::string> lines;
  if (const json* s = member(body, "summary"); s && s->is_string()) {
    lines.push_back("SUMMARY:" + escape(s->get_ref<const std::string&>()));
  }
  if (const json* d = member(body, "description"); d && d->is_string()) {
    const std::string& text = d->get_ref<const std::string&>();
    if (!shared::text::trim_unicode(text).empty()) lines.push_back("DESCRIPTION:" + escape(text));
  }
  time_line(lines, body, "start", "DTSTART");
  time_line(lines, body, "end", "DTEND");
  return lines;
}

std::string new_resource(std::string_view uid, const json& body, Instant now) {
  std::vector<std::string> lines{
      "BEGIN:VCALENDAR",
      "VERSION:2.0",
      std::string(kProdId),
      "BEGIN:VEVENT",
      "UID:" + std::string(uid),
      "DTSTAMP:" + model::format_instant(now, "%Y%m%dT%H%M%SZ"),
  };
  for (std::string& l : owned_lines(body)) lines.push_back(std::move(l));
  if (std::optional<std::string> id = vrem_id_of(body)) lines.push_back(vrem_id_line(*id));
  lines.emplace_back("END:VEVENT");
  lines.emplace_back("END:VCALENDAR");
  return fold(lines);
}

namespace {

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
    if (std::optional<std::int32_t> offset = defined->offset_at(utc, steps)) offsets.push_back(*offset);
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
  const std::string* kind = first_param(form->params, "VALUE");
  if ((kind && *kind == "DATE") || value.size() == 8 || value.empty() || value.back() == 'Z' ||
      !model::parse_naive(value, "%Y%m%dT%H%M%S")) {
    return time_line(lines, body, key, name);
  }
  const std::int64_t utc = at->days * kDaySeconds + at->second;
  std::optional<std::int64_t> wall = utc;  // floating: read as UTC
  if (const std::string* tzid = first_param(form->params, "TZID")) wall = wall_in(*tzid, utc, zones);
  std::optional<Instant> local = wall ? model::from_unix(*wall, 0) : std::nullopt;
  if (!local) return time_line(lines, body, key, name);
  // `like`'s parameters as written (quotes included), under the new name.
  const std::string_view head = std::string_view(*like).substr(0, head_end(*like));
  const std::size_t params = head.find(';');
  lines.push_back(std::string(name) + std::string(params == std::string_view::npos ? "" : head.substr(params)) + ":" +
                  model::format_instant(*local, "%Y%m%dT%H%M%S"));
}

}  // namespace

std::string patch_resource(std::string_view text, const json& body) {
  std::vector<std::string> lines = unfold(text);

  auto first_begin = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_begin_vevent(l); });
  auto first_end = std::find_if(first_begin, lines.end(), [](const std::string& l) { return is_end_vevent(l); });
  if (first_begin == lines.end() || first_end == lines.end()) return fold(lines);

  std::vector<std::string> removed;
  auto has = [&body](const char* key) { return member(body, key) != nullptr; };
  if (has("summary")) removed.emplace_back("SUMMARY");
  if (has("description")) removed.emplace_back("DESCRIPTION");
  if (has("start")) removed.emplace_back("DTSTART");
  if (has("end")) {
    removed.emplace_back("DTEND");
    removed.emplace_back("DURATION");
  }
  // New times take the form of the event's own DTSTART (the last one, as the
  // reader takes it), read with the resource's zones.
  const std::string* like = nullptr;
  {
    int nested = 0;
    for (auto it = first_begin + 1; it != first_end; ++it) {
      std::optional<Prop> prop = split_prop(*it);
      if (prop && !inside_nested(*prop, nested) && prop->name == "DTSTART") like = &*it;
    }
  }
  std::vector<std::string> inserted;
  {
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    Zones defined;
    define_zones(views, defined);
    json rest = body;  // summary and description, written as `owned_lines` writes them
    if (rest.is_object()) {
      rest.erase("start");
      rest.erase("end");
    }
    inserted = owned_lines(rest);
    zoned_time_line(inserted, body, "start", "DTSTART", like, defined);
    zoned_time_line(inserted, body, "end", "DTEND", like, defined);
  }
  if (std::optional<std::string> id = vrem_id_of(body)) {
    removed.emplace_back(kVremIdProperty);
    inserted.push_back(vrem_id_line(*id));
  }

  std::string out;
  out.reserve(folded_size(lines) + 80 * inserted.size());
  for (auto it = lines.begin(); it != first_begin + 1; ++it) append_folded(out, *it);
  int nested = 0;
  for (auto it = first_begin + 1; it != first_end; ++it) {
    std::optional<Prop> prop = split_prop(*it);
    if (prop) {
      if (prop->name == "BEGIN") {
        ++nested;
      } else if (prop->name == "END") {
        if (nested > 0) --nested;
      } else if (nested == 0 && std::find(removed.begin(), removed.end(), prop->name) != removed.end()) {
        continue;
      }
    }
    append_folded(out, *it);
  }
  for (const std::string& l : inserted) append_folded(out, l);
  for (auto it = first_end; it != lines.end(); ++it) append_folded(out, *it);
  return out;
}

// ---------------------------------------------------------------- recurrence

namespace {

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

// The content lines of `unfold`, as views: into the text where a line is not
// folded, into a string of `joined` where it is. A megabyte value is copied
// once, and no line that stands whole is copied at all.
std::vector<std::string_view> unfold_views(std::string_view text, std::deque<std::string>& joined) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view piece = text.substr(pos, stop - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) pieces.push_back(piece);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  auto continues = [](std::string_view p) { return p.front() == ' ' || p.front() == '\t'; };
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i + 1, size = pieces[i].size();
    while (j < pieces.size() && continues(pieces[j])) size += pieces[j++].size() - 1;
    if (j == i + 1) {
      lines.push_back(pieces[i]);
    } else {
      std::string& line = joined.emplace_back();
      line.reserve(size);
      line.append(pieces[i]);
      for (std::size_t k = i + 1; k < j; ++k) line.append(pieces[k].substr(1));
      lines.push_back(line);
    }
    i = j;
  }
  return lines;
}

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
