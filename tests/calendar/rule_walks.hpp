// Generated recurring events, and the two ways the view may walk them: from
// the window, as the view does, and from DTSTART to the window's end. The
// two must show the same instances in every window; the differential test
// and its fuzz target both use these.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "calendar/model.hpp"
#include "calendar/recurrence.hpp"
#include "shared/civil.hpp"

namespace vrem::calendar::walks {

struct Shown {
  std::vector<std::string> items;  // "id start end" of each instance, in the view's order
  bool cut = false;                // something was left out for the view's bound
};

inline std::string text_of(const model::GTime& t) { return t.date_time.value_or(t.date.value_or("")); }

// The view of [from, to), as the calendar view reads the resource.
inline Shown view(const std::string& text, model::Instant from, model::Instant to) {
  Shown out;
  ics::ViewBudget budget;
  ics::each_instance("r", text, from, to, budget, [&](const model::GEvent& e) {
    out.items.push_back(fmt::format("{} {} {}", e.id, text_of(e.start), text_of(e.end)));
  });
  out.cut = budget.cut;
  return out;
}

// The same window walked from DTSTART, with a bound far past the view's:
// every instance up to `to`, then those that meet [from, to).
inline Shown from_start(const std::string& text, model::Instant from, model::Instant to) {
  Shown out;
  ics::ViewBudget budget;
  budget.events = 50'000'000;
  budget.steps = 200'000'000;
  const std::string lo = model::format_instant(from, "%Y-%m-%dT%H:%M:%SZ");
  const std::string hi = model::format_instant(to, "%Y-%m-%dT%H:%M:%SZ");
  ics::each_instance("r", text, std::nullopt, to, budget, [&](const model::GEvent& e) {
    // Meets the window: starts before its end and ends after its start (an
    // instance of no length, at or after its start). Day texts compare as
    // their midnights.
    auto at = [](const model::GTime& t) {
      return t.date_time ? *t.date_time : (t.date ? *t.date + "T00:00:00Z" : std::string());
    };
    const std::string start = at(e.start), end = std::max(at(e.end), at(e.start));
    if (!(start < hi)) return;
    if (end <= lo && !(end == start && start >= lo)) return;
    out.items.push_back(fmt::format("{} {} {}", e.id, text_of(e.start), text_of(e.end)));
  });
  out.cut = budget.cut;
  return out;
}

// One generated resource and the windows to view it in.
struct Generated {
  std::string rule;      // the RRULE's value
  std::string resource;  // the whole resource
  std::vector<std::pair<model::Instant, model::Instant>> windows;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Generated next() {
    Generated g;
    const int kind = pick({20, 25, 20, 20, 8, 5, 2});  // YEARLY, MONTHLY, WEEKLY, DAILY, HOURLY, MINUTELY, SECONDLY
    static constexpr const char* kFreqs[] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"};
    const bool sub_daily = kind >= 4;
    // DTSTART: a day of 1990 to 2030 at a time of day, as a DATE, in UTC,
    // floating or in a zone.
    const std::int64_t day = shared::civil::days_from_civil(1990, 1, 1) + range(0, 40 * 365);
    const std::int64_t second = range(0, 23) * 3600 + (chance(50) ? 0 : range(0, 59) * 60) + (chance(90) ? 0 : range(0, 59));
    const int form = sub_daily ? pick({0, 50, 20, 30}) : pick({15, 45, 15, 25});  // DATE, UTC, floating, zoned
    static constexpr const char* kZones[] = {"America/New_York", "Europe/Berlin", "Australia/Sydney", "America/Sao_Paulo"};
    const std::string zone = kZones[range(0, 3)];
    const std::int64_t start = day * 86400 + (form == 0 ? 0 : second);
    auto written = [&](std::int64_t wall, bool utc) {
      const auto at = *model::from_unix(wall, 0);
      return form == 0 ? model::format_instant(at, "%Y%m%d")
                       : model::format_instant(at, utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S");
    };
    const std::string params = form == 0 ? ";VALUE=DATE" : form == 3 ? ";TZID=" + zone : "";

    std::string rule = fmt::format("FREQ={}", kFreqs[kind]);
    const std::int64_t interval = chance(55) ? 1 : sub_daily ? range(2, 50) : range(2, 4);
    if (interval > 1 || chance(10)) rule += fmt::format(";INTERVAL={}", interval);
    // How far the rule is looked at: its periods are what a walk costs.
    static constexpr std::int64_t kHorizons[] = {60 * 366 * 86400, 40 * 366 * 86400, 30 * 366 * 86400, 8 * 366 * 86400,
                                                 120 * 86400,      5 * 86400,        2 * 3600};
    const std::int64_t horizon = kHorizons[kind];
    std::optional<std::int64_t> until;
    if (const int end = pick({45, 20, 35}); end == 0) {
      rule += fmt::format(";COUNT={}", sub_daily ? range(1, 3000) : range(1, 400));
    } else if (end == 1) {
      until = start + range(1, horizon) / (chance(30) ? 4 : 1);
      rule += form == 0 ? fmt::format(";UNTIL={}", written(*until, false))
                        : fmt::format(";UNTIL={}", model::format_instant(*model::from_unix(*until, 0), "%Y%m%dT%H%M%SZ"));
    }
    static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    auto days = [&](bool nth, int most) {
      std::string out;
      for (int i = 0, n = static_cast<int>(range(1, most)); i < n; ++i) {
        if (!out.empty()) out += ",";
        if (nth) out += fmt::format("{}", (chance(50) ? 1 : -1) * range(1, kind == 0 && chance(30) ? 53 : 5));
        out += kDays[range(0, 6)];
      }
      return out;
    };
    auto values = [&](std::int64_t lo, std::int64_t hi, bool negative, int most) {
      std::string out;
      for (int i = 0, n = static_cast<int>(range(1, most)); i < n; ++i)
        out += fmt::format("{}{}", out.empty() ? "" : ",", (negative && chance(40) ? -1 : 1) * range(lo, hi));
      return out;
    };
    bool named_days = false;
    if (kind == 0 && chance(20)) {
      rule += ";BYWEEKNO=" + values(1, 53, true, 2);
      named_days = true;
    }
    if (kind == 0 && chance(10)) {
      rule += ";BYYEARDAY=" + values(1, 366, true, 2);
      named_days = true;
    }
    if ((kind == 0 && chance(50)) || (kind != 0 && chance(12))) rule += ";BYMONTH=" + values(1, 12, false, 3);
    if ((kind <= 1 && chance(30)) || (kind >= 3 && chance(8))) {
      rule += ";BYMONTHDAY=" + values(1, 31, true, 2);
      named_days = true;
    }
    if (kind <= 1 ? chance(45) : kind == 2 ? chance(70) : chance(20)) {
      rule += ";BYDAY=" + days(kind <= 1 && chance(60), kind == 2 ? 3 : 2);
      named_days = true;
    }
    if (!sub_daily && chance(12)) rule += ";BYHOUR=" + values(0, 23, false, 2);
    if (kind == 4 && chance(30)) rule += ";BYHOUR=" + values(0, 23, false, 6);
    if (kind == 5 && chance(40)) rule += ";BYHOUR=" + values(0, 23, false, 4);
    if ((kind == 4 || kind == 5) && chance(25)) rule += ";BYMINUTE=" + values(0, 59, false, 3);
    if (named_days && kind <= 2 && chance(20)) rule += ";BYSETPOS=" + values(1, 3, true, 2);
    if (chance(25)) rule += fmt::format(";WKST={}", kDays[range(0, 6)]);
    g.rule = rule;

    auto text = [&](const std::string& extra) {
      return fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Gen//EN\r\nBEGIN:VEVENT\r\nUID:g\r\n"
                         "DTSTAMP:20240101T000000Z\r\nDTSTART{}:{}\r\n{}RRULE:{}\r\nSUMMARY:G\r\n{}END:VCALENDAR\r\n",
                         params, written(start, form == 1),
                         form == 0 ? fmt::format("DURATION:P{}D\r\n", range(1, 2)) : "DURATION:PT45M\r\n", rule, extra);
    };
    const auto first = *model::from_unix(start - 2 * 86400, 0);
    const std::int64_t span = sub_daily ? horizon : 92 * 86400;
    const auto near = *model::from_unix(start + std::max<std::int64_t>(span, 3600), 0);
    // Some instances of the plain series give its EXDATE, an override and an RDATE.
    std::string extra = "END:VEVENT\r\n";
    const Shown plain = from_start(text(extra), first, near);
    std::vector<std::string> ids;
    for (const std::string& item : plain.items) ids.push_back(item.substr(2, item.find(' ') - 2));
    std::string in_master;
    if (ids.size() > 2 && chance(40)) {
      in_master += fmt::format("EXDATE{}:{}\r\n", params, ids[static_cast<std::size_t>(range(0, 2))]);
    }
    if (ids.size() > 3 && chance(30)) {
      const std::string& moved = ids[static_cast<std::size_t>(range(1, 3))];
      extra += fmt::format("BEGIN:VEVENT\r\nUID:g\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID{0}:{1}\r\n"
                           "DTSTART{0}:{1}\r\nSUMMARY:Movida\r\nEND:VEVENT\r\n",
                           params, moved);
    }
    if (chance(20)) in_master += fmt::format("RDATE{}:{}\r\n", params, written(start + range(1, 60) * 86400 + 3600 * (form != 0), form == 1));
    g.resource = text(in_master + extra);

    // Windows of 7, 31 and 92 days (hours and minutes for rules of such
    // periods): near DTSTART, near the series' last instance, years later.
    const std::int64_t lengths[] = {7 * 86400, 31 * 86400, 92 * 86400};
    auto window_at = [&](std::int64_t at) {
      std::int64_t length = lengths[range(0, 2)];
      if (kind >= 5) length = kind == 5 ? range(1, 48) * 3600 : range(10, 600);
      if (kind == 4 && chance(50)) length = range(1, 72) * 3600;
      at = std::clamp<std::int64_t>(at, shared::civil::days_from_civil(1900, 1, 1) * 86400,
                                    shared::civil::days_from_civil(2300, 1, 1) * 86400);
      g.windows.emplace_back(*model::from_unix(at, 0), *model::from_unix(at + length, 0));
    };
    window_at(start - range(0, 3) * 86400);
    window_at(start + range(0, horizon / 8));
    if (const Shown all = from_start(g.resource, first, *model::from_unix(start + horizon, 0));
        !all.items.empty() && !all.cut) {
      const std::string& last = all.items.back();
      const std::string begins = last.substr(last.find(' ') + 1, last.find(' ', last.find(' ') + 1) - last.find(' ') - 1);
      if (auto at = begins.size() == 10 ? model::parse_rfc3339(begins + "T00:00:00Z") : model::parse_rfc3339(begins))
        window_at(at->days * 86400 + at->second - range(0, 20) * (kind >= 5 ? 60 : 86400));
    }
    window_at(start + horizon / range(1, 4) - range(0, 30) * (kind >= 5 ? 60 : 86400));
    return g;
  }

 private:
  std::int64_t range(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }
  bool chance(int percent) { return range(0, 99) < percent; }
  int pick(std::initializer_list<int> weights) {
    std::discrete_distribution<int> d(weights.begin(), weights.end());
    return d(rng_);
  }

  std::mt19937_64 rng_;
};

}  // namespace vrem::calendar::walks
