// A recurrence rule's text read by libical, and libical's times as the
// wall-clock seconds the iCalendar layer counts in. Internal to the layer,
// and kept out of its other headers.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <string>

#include "shared/civil.hpp"

namespace vrem::calendar::ics::detail {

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

// Whether a BY part of a rule is absent.
inline bool unset(const short* by) { return by[0] == ICAL_RECURRENCE_ARRAY_MAX; }

inline icaltimetype ical_wall(std::int64_t seconds, bool is_date) {
  constexpr std::int64_t kDay = shared::civil::kSecondsPerDay;
  const std::int64_t day = shared::civil::day_of(seconds);
  const shared::civil::Date d = shared::civil::civil_from_days(day);
  const std::int64_t second = seconds - day * kDay;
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

inline std::int64_t wall_seconds(const icaltimetype& t) {
  return shared::civil::days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
             shared::civil::kSecondsPerDay +
         (t.is_date ? 0 : t.hour * 3600 + t.minute * 60 + t.second);
}

}  // namespace vrem::calendar::ics::detail
