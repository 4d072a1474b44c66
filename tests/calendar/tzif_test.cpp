// Wall-clock times past the zone files' listed transitions (2037 in the
// system's files), where the files' POSIX footer states the rule.
#include "calendar/tzif.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "calendar/ics.hpp"
#include "shared/civil.hpp"

namespace vrem::calendar::tzif {
namespace {

using Utc = std::optional<std::string>;

TEST(CalendarZones, SummerAndWinterTimeBeforeAndAfter2037) {
  struct Case {
    const char* zone;
    const char* local;
    Utc want;
  } cases[] = {
      // Before 2037: the listed transitions, as before.
      {"America/New_York", "20300715T120000", "2030-07-15T16:00:00Z"},
      {"America/New_York", "20300115T120000", "2030-01-15T17:00:00Z"},
      {"Europe/Berlin", "20300715T120000", "2030-07-15T10:00:00Z"},
      {"Australia/Sydney", "20300115T120000", "2030-01-15T01:00:00Z"},
      {"Australia/Sydney", "20300715T120000", "2030-07-15T02:00:00Z"},
      // After 2037: summer time still starts and ends.
      {"America/New_York", "20400715T120000", "2040-07-15T16:00:00Z"},
      {"America/New_York", "20400115T120000", "2040-01-15T17:00:00Z"},
      {"America/New_York", "21000715T120000", "2100-07-15T16:00:00Z"},
      {"Europe/Berlin", "20400715T120000", "2040-07-15T10:00:00Z"},
      {"Europe/Berlin", "20401215T120000", "2040-12-15T11:00:00Z"},
      {"Australia/Sydney", "20400115T120000", "2040-01-15T01:00:00Z"},  // southern summer
      {"Australia/Sydney", "20400715T120000", "2040-07-15T02:00:00Z"},
      {"America/Sao_Paulo", "20400115T120000", "2040-01-15T15:00:00Z"},  // no summer time any more
      // The hours skipped and repeated in 2040: the offset before the gap,
      // and the earlier instant.
      {"America/New_York", "20400311T023000", "2040-03-11T07:30:00Z"},
      {"America/New_York", "20400311T013000", "2040-03-11T06:30:00Z"},
      {"America/New_York", "20400311T033000", "2040-03-11T07:30:00Z"},
      {"America/New_York", "20401104T013000", "2040-11-04T05:30:00Z"},
      {"America/New_York", "20401104T023000", "2040-11-04T07:30:00Z"},
      {"Europe/Berlin", "20400325T023000", "2040-03-25T01:30:00Z"},
      {"Europe/Berlin", "20401028T023000", "2040-10-28T00:30:00Z"},
      {"Australia/Sydney", "20401007T023000", "2040-10-06T16:30:00Z"},
      {"Australia/Sydney", "20400401T023000", "2040-03-31T15:30:00Z"},
      // A change at a negative hour (23:00 of the day before the last Sunday of March).
      {"America/Nuuk", "20400324T223000", "2040-03-25T00:30:00Z"},
      {"America/Nuuk", "20400324T233000", "2040-03-25T01:30:00Z"},
      {"America/Nuuk", "20400715T120000", "2040-07-15T13:00:00Z"},
  };
  for (const auto& c : cases) {
    model::GTime got = ics::parse_time({{"TZID", c.zone}}, c.local);
    EXPECT_EQ(got.date_time, c.want) << c.zone << " " << c.local;
    EXPECT_FALSE(got.date) << c.zone << " " << c.local;
  }
}

TEST(CalendarZones, PosixRulesAsFootersWriteThem) {
  using Form = PosixRule::Change::Form;
  {
    auto r = parse_posix("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->std_offset, -5 * 3600);
    EXPECT_TRUE(r->has_dst);
    EXPECT_EQ(r->dst_offset, -4 * 3600);  // one hour ahead when not given
    EXPECT_EQ(r->start.form, Form::month_week_day);
    EXPECT_EQ(r->start.month, 3);
    EXPECT_EQ(r->start.week, 2);
    EXPECT_EQ(r->start.day, 0);
    EXPECT_EQ(r->start.time, 7200);  // 02:00 when not given
    EXPECT_EQ(r->end.month, 11);
  }
  {
    auto r = parse_posix("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->std_offset, -2 * 3600);
    EXPECT_EQ(r->dst_offset, -1 * 3600);
    EXPECT_EQ(r->start.time, -3600);
    EXPECT_EQ(r->end.time, 0);
  }
  {
    auto r = parse_posix("<+0545>-5:45");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->std_offset, 5 * 3600 + 45 * 60);
    EXPECT_FALSE(r->has_dst);
  }
  {
    auto r = parse_posix("AAA3BBB2:30,J60/167,300/-167");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dst_offset, -(2 * 3600 + 1800));
    EXPECT_EQ(r->start.form, Form::julian_no_leap);
    EXPECT_EQ(r->start.day, 60);
    EXPECT_EQ(r->start.time, 167 * 3600);
    EXPECT_EQ(r->end.form, Form::zero_based);
    EXPECT_EQ(r->end.day, 300);
    EXPECT_EQ(r->end.time, -167 * 3600);
  }
  for (const char* bad : {"", "EST", "ES5", "EST5EDT", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0",
                          "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J365",
                          "EST5EDT,0,366", "EST5EDT,M3.2.0/168,M11.1.0", "EST25", "EST5:60",
                          "EST5EDT,M3.2.0,M11.1.0x", "<-03", "<ab>3"})
    EXPECT_FALSE(parse_posix(bad)) << bad;
}

TEST(CalendarZones, OffsetsUnderUnusualRules) {
  namespace civil = shared::civil;
  auto wall = [](std::int64_t y, unsigned m, unsigned d, int h) {
    return civil::days_from_civil(y, m, d) * civil::kSecondsPerDay + h * 3600;
  };
  struct Case {
    const char* what;
    const char* rule;
    std::int64_t wall;
    Local want;
  } cases[] = {
      // Dublin: summer time is the standard, winter the "daylight" time one hour back.
      {"negative summer time, July", "IST-1GMT0,M10.5.0,M3.5.0/1", wall(2040, 7, 15, 12), {true, 3600}},
      {"negative summer time, January", "IST-1GMT0,M10.5.0,M3.5.0/1", wall(2040, 1, 15, 12), {true, 0}},
      // Summer time all year: the change back and the next change in meet.
      {"all year, January 1", "EST5EDT,0/0,J365/25", wall(2040, 1, 1, 0) + 1800, {true, -4 * 3600}},
      {"all year, July", "EST5EDT,0/0,J365/25", wall(2040, 7, 15, 12), {true, -4 * 3600}},
      {"all year, December 31", "EST5EDT,0/0,J365/25", wall(2040, 12, 31, 23), {true, -4 * 3600}},
      // Jn never counts February 29; n does.
      {"J60 is March 1 in a leap year", "AAA0BBB,J60/0,J300/0", wall(2040, 2, 29, 12), {true, 0}},
      {"J60 is March 1 in a leap year (after)", "AAA0BBB,J60/0,J300/0", wall(2040, 3, 1, 12), {true, 3600}},
      {"59 is February 29 in a leap year", "AAA0BBB,59/0,300/0", wall(2040, 2, 29, 12), {true, 3600}},
      {"59 is March 1 in other years", "AAA0BBB,59/0,300/0", wall(2041, 2, 28, 12), {true, 0}},
      // Week 5 is the last such weekday of the month, in a month of five
      // (Saturdays of March 2040) or of four (Thursdays of February 2040).
      {"M3.5.6: the 31st", "AAA0BBB,M3.5.6/0,M10.5.0/0", wall(2040, 3, 31, 12), {true, 3600}},
      {"M3.5.6: the day before", "AAA0BBB,M3.5.6/0,M10.5.0/0", wall(2040, 3, 30, 12), {true, 0}},
      {"M2.5.4: the 23rd", "AAA0BBB,M2.5.4/0,M10.5.0/0", wall(2040, 2, 23, 12), {true, 3600}},
      {"M2.5.4: the day before", "AAA0BBB,M2.5.4/0,M10.5.0/0", wall(2040, 2, 22, 12), {true, 0}},
      {"no summer time", "<+0545>-5:45", wall(2040, 7, 15, 12), {true, 5 * 3600 + 45 * 60}},
  };
  for (const auto& c : cases) {
    auto r = parse_posix(c.rule);
    ASSERT_TRUE(r) << c.rule;
    Local got = local_offset(*r, c.wall);
    EXPECT_EQ(got.exists, c.want.exists) << c.what;
    EXPECT_EQ(got.offset, c.want.offset) << c.what;
  }
}

TEST(CalendarZones, ListedTransitionsDecideUpToTheLastOne) {
  // 2030 is listed in the system's files; 2040 is not.
  EXPECT_FALSE(beyond_listed("America/New_York", 1'900'000'000));  // 2030
  auto after = beyond_listed("America/New_York", 2'225'000'000);    // 2040-07
  ASSERT_TRUE(after);
  EXPECT_EQ(after->offset, -4 * 3600);
  // Names that are no plain relative path are never opened.
  for (const char* name : {"../zoneinfo/America/New_York", "/usr/share/zoneinfo/UTC", "America//New_York", "", "America/./X"})
    EXPECT_FALSE(beyond_listed(name, 2'225'000'000)) << name;
}

}  // namespace
}  // namespace vrem::calendar::tzif
