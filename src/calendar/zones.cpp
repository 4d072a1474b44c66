#include "calendar/zones.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "calendar/ical_rule.hpp"
#include "calendar/ics.hpp"
#include "calendar/ics_detail.hpp"
#include "calendar/tzif.hpp"
#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics::detail {
namespace {

using model::Instant;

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

}  // namespace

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

namespace {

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

// An optional BYHOUR, BYMINUTE or BYSECOND that only restates one part of
// the observance's DTSTART, as Lotus Notes writes its zones.
bool restates(const short* by, std::int64_t part) { return unset(by) || (by[0] == part && by[1] == ICAL_RECURRENCE_ARRAY_MAX); }

}  // namespace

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

namespace {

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
  pick_positions(r.setpos, out);
  return out;
}

}  // namespace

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

std::optional<std::int32_t> offset_at(DefinedZone& zone, std::int64_t utc, std::int64_t& steps) {
  return zone.offset_at(utc, steps);
}

Zones::Zones() = default;
Zones::~Zones() = default;

DefinedZone* Zones::find(const std::string& tzid) {
  auto known = parsed_.find(tzid);
  if (known != parsed_.end()) return known->second.get();
  std::unique_ptr<DefinedZone> zone;
  if (auto text = texts_.find(tzid); text != texts_.end()) zone = DefinedZone::read(text->second);
  return parsed_.emplace(tzid, std::move(zone)).first->second.get();
}

std::optional<std::int64_t> Zones::to_utc(DefinedZone& zone, std::int64_t wall) {
  const std::optional<std::int64_t> utc = zone.to_utc(wall, allowance_);
  if (!utc) spent_ = true;
  return utc;
}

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

}  // namespace vrem::calendar::ics::detail
