// The view's walk of recurring events against the same rules walked from
// DTSTART: generated rules of every frequency and BY part, each viewed near
// its start, near its last instance and years later.
#include "calendar/recurrence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "calendar/rule_walks.hpp"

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

}  // namespace
}  // namespace vrem::calendar
