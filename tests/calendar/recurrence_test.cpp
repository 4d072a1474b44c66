// The view's walk of recurring events against the same rules walked from
// DTSTART: generated rules of every frequency and BY part, each viewed near
// its start, near its last instance and years later.
#include "calendar/recurrence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "calendar/recurring_cases.hpp"
#include "calendar/rule_walks.hpp"
#include "calendar/second_walk.hpp"

namespace vrem::calendar {
namespace {

TEST(CalendarRecurrence, EveryWindowShowsWhatTheWalkFromDtstartShows) {
  walks::Generator generator(20'240'601);
  int failures = 0;
  for (int i = 0; i < 800 && failures < 5; ++i) {
    const walks::Generated g = generator.next();
    for (const auto& [from, to] : g.windows) {
      const walks::Shown shown = walks::view(g.resource, from, to);
      if (shown.cut) continue;  // a view of more than its bound: nothing to compare
      const walks::Shown walked = walks::from_start(g.resource, from, to);
      ASSERT_FALSE(walked.cut) << g.resource;
      if (shown.items == walked.items) continue;
      ++failures;
      ADD_FAILURE() << g.rule << " in [" << model::rfc3339(from) << ", " << model::rfc3339(to) << ")\n"
                    << g.resource << "\nview:\n"
                    << testing::PrintToString(shown.items) << "\nfrom DTSTART:\n"
                    << testing::PrintToString(walked.items);
    }
  }
}


// A time written against its own value type (a date-time under VALUE=DATE,
// as some exporters write a start) is read as what it is, in every property
// that names a time; a start that reads in no form leaves its event out, and
// says so. recurring-ical-events, where installed, shows the same.
TEST(CalendarRecurrence, ATimeWrittenAgainstItsValueTypeIsReadAsWhatItIs) {
  struct Case {
    const char* what;
    std::string body;  // the VEVENT's lines, then other VEVENTs
    std::vector<std::string> shown;
    std::size_t unreadable = 0;
  } cases[] = {
      {"a start alone", "DTSTART;VALUE=DATE:20110804T120000\nSUMMARY:t\n",
       {"2011-08-04T12:00:00Z 2011-08-04T12:00:00Z t"}},
      {"a start and an end", "DTSTART;VALUE=DATE:20110804T120000\nDTEND;VALUE=DATE:20110804T133000\nSUMMARY:t\n",
       {"2011-08-04T12:00:00Z 2011-08-04T13:30:00Z t"}},
      {"a start in a zone", "DTSTART;VALUE=DATE;TZID=America/Sao_Paulo:20110804T120000\nDURATION:PT1H\nSUMMARY:t\n",
       {"2011-08-04T15:00:00Z 2011-08-04T16:00:00Z t"}},
      {"a series, its EXDATE and its override in the same form",
       "DTSTART;VALUE=DATE:20110804T120000\nDURATION:PT1H\nRRULE:FREQ=DAILY;COUNT=4\n"
       "EXDATE;VALUE=DATE:20110805T120000\nSUMMARY:t\nEND:VEVENT\nBEGIN:VEVENT\nUID:u\n"
       "RECURRENCE-ID;VALUE=DATE:20110806T120000\nDTSTART;VALUE=DATE:20110806T150000\nDURATION:PT1H\nSUMMARY:o\n",
       {"2011-08-04T12:00:00Z 2011-08-04T13:00:00Z t", "2011-08-06T15:00:00Z 2011-08-06T16:00:00Z o",
        "2011-08-07T12:00:00Z 2011-08-07T13:00:00Z t"}},
      {"an RDATE in that form", "DTSTART;VALUE=DATE:20110804T120000\nRDATE;VALUE=DATE:20110810T090000\nSUMMARY:t\n",
       {"2011-08-04T12:00:00Z 2011-08-04T12:00:00Z t", "2011-08-10T09:00:00Z 2011-08-10T09:00:00Z t"}},
      {"a day is still a day", "DTSTART;VALUE=DATE:20110804\nDTEND;VALUE=DATE:20110805\nRRULE:FREQ=DAILY;COUNT=2\nSUMMARY:d\n",
       {"2011-08-04 2011-08-05 d", "2011-08-05 2011-08-06 d"}},
      {"a start that reads in no form", "DTSTART:2011-08-04\nSUMMARY:x\n", {}, 1},
      {"a series whose start reads in no form", "DTSTART;VALUE=DATE:2011080\nRRULE:FREQ=DAILY;COUNT=2\nSUMMARY:x\n",
       {}, 1},
  };
  const auto from = model::parse_rfc3339("2011-08-01T00:00:00Z"), to = model::parse_rfc3339("2011-09-01T00:00:00Z");
  std::vector<std::string> resources;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resources.push_back(recurring::resource("u", c.body));
    ics::ViewBudget budget;
    std::vector<std::string> shown;
    ics::each_instance("r", resources.back(), from, to, budget, [&](const model::GEvent& e) {
      shown.push_back(e.start.date_time.value_or(e.start.date.value_or("")) + " " +
                      e.end.date_time.value_or(e.end.date.value_or("")) + " " + e.summary);
    });
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(budget.unreadable, c.unreadable);
  }
  if (!second_walk::available()) GTEST_SKIP() << "recurring-ical-events is not installed";
  const std::vector<nlohmann::json> theirs = second_walk::shown(resources, "2011-08-01T00:00:00Z", "2011-09-01T00:00:00Z");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].unreadable) continue;  // recurring-ical-events fails on those
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(theirs[i].is_array()) << theirs[i];
    EXPECT_EQ(theirs[i].get<std::vector<std::string>>(), cases[i].shown);
  }
}

}  // namespace
}  // namespace vrem::calendar
