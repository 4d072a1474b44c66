// The patcher edits the event the reader reads and nothing else, refuses a
// resource whose structure it cannot follow, and carries a move to every
// time of the series.
#include "calendar/patch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/recurring_cases.hpp"
#include "calendar/recurrence.hpp"
#include "calendar/rule_walks.hpp"
#include "calendar/second_walk.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

// The tests search for text with plain "\n" line ends, so a patched resource that ends its lines
// with CRLF has its CRs dropped first. Without this, a search for a whole line with its line end
// would miss.
std::string lf_of(std::string_view text) {
  std::string out(text);
  std::erase(out, '\r');
  return out;
}

// Zones are placed ahead of the events, so in components() a resource with one zone has the zone
// at index 0 and its first event at index 1.
std::string calendar_of(std::string_view events, std::string_view zones = "") {
  return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\n" + std::string(zones) + std::string(events) +
         "END:VCALENDAR\n";
}

// Every component's lines, "BEGIN:X" to "END:X", in order; what a patch
// changed is then seen per component.
std::vector<std::string> components(std::string_view text) {
  // depth counts the open BEGINs. VCALENDAR takes it from 0 to 1 and opens nothing; a BEGIN met at
  // depth 1 starts a new entry; a VALARM met at depth 2 stays inside its event's entry.
  std::vector<std::string> out;
  int depth = 0;
  for (const std::string& l : unfold(text)) {
    if (l.starts_with("BEGIN:") && depth++ == 1) out.emplace_back();
    if (depth >= 2) out.back() += l + "\n";
    // The depth drops after the line is appended, so a component keeps its own END line, while
    // END:VCALENDAR, met at depth 1, lands nowhere.
    if (l.starts_with("END:")) --depth;
  }
  return out;
}

// "start end title" of each instance of a window (2024 unless told), sorted.
std::vector<std::string> shown(std::string_view text, const char* from = "2024-01-01T00:00:00Z",
                               const char* to = "2025-01-01T00:00:00Z") {
  // Sorting makes two results comparable whatever order the instances come in. The strings start
  // with the start time, so within one form of time the order is by start.
  std::vector<std::string> out;
  for (const auto& e : instances("r", text, model::parse_rfc3339(from), model::parse_rfc3339(to))) {
    // A timed instance shows its date_time and an all-day one its date, so a change from one kind
    // to the other is visible in the string itself.
    auto s = e.start.date_time ? *e.start.date_time : e.start.date.value_or("");
    auto t = e.end.date_time ? *e.end.date_time : e.end.date.value_or("");
    out.push_back(s + " " + t + " " + e.summary);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A time `seconds` later; a day by the whole days of them.
std::string later(const std::string& rfc3339, std::int64_t seconds) {
  // Ten characters is the length of "2024-03-04", a day without a time. The division drops any
  // part of a day, so 7200 seconds would leave a day as it is. The text has to parse, as the
  // results are dereferenced unchecked.
  if (rfc3339.size() == 10)
    return model::format_day(*model::add_days(*model::parse_day(rfc3339, "%Y-%m-%d"), seconds / 86400), "%Y-%m-%d");
  std::string out = model::rfc3339(*model::add_seconds(*model::parse_rfc3339(rfc3339), seconds));
  // The comparison is between strings, so UTC has to be spelled one way: an ending of "+00:00",
  // six characters, becomes "Z", and other offsets stay as they are.
  if (out.ends_with("+00:00")) out.replace(out.size() - 6, 6, "Z");
  return out;
}

// Each instance `seconds` later, but those of the titles that keep their own times.
std::vector<std::string> moved(const std::vector<std::string>& before, std::int64_t seconds,
                               const std::vector<std::string>& own_times) {
  // Works on the strings that shown() makes, or others of the same "start end title" form, and
  // builds what a correct move should show.
  std::vector<std::string> out;
  for (const std::string& line : before) {
    // The first two spaces bound the start and the end; the rest is the title, which may hold
    // spaces of its own, as "Sala 2" does.
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    const std::string title = line.substr(b + 1);
    if (std::find(own_times.begin(), own_times.end(), title) != own_times.end()) {
      out.push_back(line);
      continue;
    }
    out.push_back(later(line.substr(0, a), seconds) + " " + later(line.substr(a + 1, b - a - 1), seconds) + " " + title);
  }
  // Lines that kept their own times may now stand on the other side of a shifted one, so the order
  // is made again before the comparison with shown().
  std::sort(out.begin(), out.end());
  return out;
}

// A body without start or end, so a patch with it has no move to carry and the exceptions must
// come out as they went in.
constexpr const char* kRename = R"({"summary":"Novo"})";

// Each row is patched with the same rename. An accepted one is compared component by component,
// then read back through to_gevent, so the patcher and the reader must agree on which event is the
// one edited.
TEST(CalendarPatchStructure, EditsTheEventTheReaderReadsOrRefuses) {
  // The master is the event without a RECURRENCE-ID; the override below shares its UID. Several
  // rows reuse the two in different orders, so the choice cannot rest on position alone.
  const std::string master = "BEGIN:VEVENT\nUID:s\nDTSTART:20240101T100000Z\nRRULE:FREQ=DAILY;COUNT=5\nSUMMARY:Série\nEND:VEVENT\n";
  const std::string override_ = "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240102T100000Z\nDTSTART:20240102T120000Z\n"
                                "SUMMARY:Exceção\nEND:VEVENT\n";
  struct Case {
    const char* what;
    std::string text;
    // An index into components(), so it counts zones as well as events: the master behind one zone
    // is 1, and so is the master behind one override.
    int changed;  // the component that takes the new title; -1: refused
  } cases[] = {
      {"the master alone", calendar_of(master), 0},
      {"an override first, as Google writes them", calendar_of(override_ + master), 1},
      {"the override after its master", calendar_of(master + override_), 0},
      {"two events: the first one", calendar_of(master + "BEGIN:VEVENT\nUID:t\nSUMMARY:Outro\nEND:VEVENT\n"), 0},
      {"an alarm inside it, closed",
       calendar_of("BEGIN:VEVENT\nUID:a\nSUMMARY:Com alarme\nBEGIN:VALARM\nDESCRIPTION:lembrete\nEND:VALARM\nEND:VEVENT\n"),
       0},
      {"a zone before it", calendar_of(master, recurring::kWindowsZone), 1},
      {"only overrides", calendar_of(override_), -1},
      {"an alarm never closed",
       calendar_of("BEGIN:VEVENT\nUID:a\nSUMMARY:Com alarme\nBEGIN:VALARM\nDESCRIPTION:lembrete\nEND:VEVENT\n"), -1},
      {"an alarm closed under another name",
       calendar_of("BEGIN:VEVENT\nUID:a\nSUMMARY:x\nBEGIN:VALARM\nDESCRIPTION:y\nEND:VTODO\nEND:VEVENT\n"), -1},
      {"an override's alarm never closed",
       calendar_of(master + "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240102T100000Z\nBEGIN:VALARM\nEND:VEVENT\n"), -1},
      {"an event never closed", calendar_of("BEGIN:VEVENT\nUID:a\nSUMMARY:x\n"), -1},
      {"an event inside an event",
       calendar_of("BEGIN:VEVENT\nUID:a\nSUMMARY:x\nBEGIN:VEVENT\nUID:b\nEND:VEVENT\nEND:VEVENT\n"), -1},
      {"no event", calendar_of(""), -1},
      {"nothing", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto patched = patch_resource(c.text, json::parse(kRename));
    // A refusal must carry the error for an unfollowable structure, so that a row refused for some
    // other reason does not pass.
    if (c.changed < 0) {
      ASSERT_FALSE(patched);
      EXPECT_EQ(patched.error(), kUnfollowable);
      continue;
    }
    ASSERT_TRUE(patched) << patched.error();
    const auto before = components(c.text), after = components(*patched);
    // The loop below indexes both lists with the same i, so their sizes have to agree before it
    // runs. It also shows that the patch added or dropped no component.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (static_cast<int>(i) != c.changed) {
        EXPECT_EQ(after[i], before[i]) << i;  // every other component whole
        continue;
      }
      EXPECT_NE(after[i].find("SUMMARY:Novo\n"), std::string::npos) << after[i];
      // Exactly one SUMMARY must remain: the new title takes the place of the old one. A patch
      // that wrote the new line beside the old would pass the search above and be caught by this
      // count.
      std::size_t titles = 0;
      for (auto at = after[i].find("SUMMARY:"); at != std::string::npos; at = after[i].find("SUMMARY:", at + 1)) ++titles;
      EXPECT_EQ(titles, 1u) << after[i];
    }
    // Read back, the event has the new title; its alarm still says its own.
    auto e = to_gevent("r", *patched);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->summary, "Novo");
    // Picks the row whose alarm has this description and is properly closed; the same alarm left
    // open is among the refused rows and has left the loop by now.
    if (c.text.find("DESCRIPTION:lembrete\nEND:VALARM") != std::string::npos)
      EXPECT_NE(lf_of(*patched).find("BEGIN:VALARM\nDESCRIPTION:lembrete\nEND:VALARM\n"), std::string::npos);
  }
}

// A weekly series of the Outlook zone moved an hour later, across summer
// time: its EXDATEs (in its zone, and one in UTC), an RDATE of a PERIOD, an
// override that stood in place and one moved on its own.
TEST(CalendarPatchMove, CarriesExceptionsRdatesAndOverrides) {
  // The series stands at 09:30 on the zone's clock, which is 08:30Z in January and 07:30Z in
  // summer; that is why the EXDATE of 10 June and the RECURRENCE-ID of 6 May, both in UTC, say
  // 07:30.
  const std::string text = calendar_of(
      "BEGIN:VEVENT\nUID:w\nDTSTART;TZID=\"W. Europe Standard Time\":20240108T093000\n"
      "DTEND;TZID=\"W. Europe Standard Time\":20240108T103000\nRRULE:FREQ=WEEKLY;COUNT=30\n"
      "EXDATE;TZID=\"W. Europe Standard Time\":20240122T093000,20240415T093000\nEXDATE:20240610T073000Z\n"
      "RDATE;VALUE=PERIOD:20240110T130000Z/20240110T140000Z\nSUMMARY:Semanal\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:w\nRECURRENCE-ID;TZID=\"W. Europe Standard Time\":20240205T093000\n"
      "DTSTART;TZID=\"W. Europe Standard Time\":20240205T093000\nDTEND;TZID=\"W. Europe Standard Time\":20240205T103000\n"
      "SUMMARY:Sala 2\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:w\nRECURRENCE-ID:20240506T073000Z\n"
      "DTSTART;TZID=\"W. Europe Standard Time\":20240507T150000\nDTEND;TZID=\"W. Europe Standard Time\":20240507T160000\n"
      "SUMMARY:Adiada\nEND:VEVENT\n",
      recurring::kWindowsZone);
  // The two overrides replace instances and add none, so they do not change the count. The
  // excluded times still use up the rule's COUNT.
  const auto before = shown(text);
  ASSERT_EQ(before.size(), 28u);  // 30, two excluded in the zone and one in UTC, one more by RDATE
  // The new start of 09:30Z is 10:30 on the zone's January clock, so the move is one hour from
  // 09:30. The series has to keep that hour on the wall clock, also after summer time begins.
  auto patched = patch_resource(
      text, json::parse(R"({"start":{"dateTime":"2024-01-08T09:30:00Z"},"end":{"dateTime":"2024-01-08T10:30:00Z"}})"));
  ASSERT_TRUE(patched) << patched.error();
  // "Adiada" had been put on another day by itself, so its times stay. "Sala 2" started exactly at
  // the time it replaces, so it goes along with the series.
  EXPECT_EQ(shown(*patched), moved(before, 3600, {"Adiada"}));
  const std::string out = lf_of(*patched);
  // Each value moves in the form it was written in: a zoned list stays zoned, UTC stays UTC, and a
  // PERIOD moves at both ends. The RECURRENCE-ID of "Adiada" moves although its DTSTART does not;
  // left at 07:30Z it would name no instance, and the series' own would show beside the override.
  for (const char* line : {"EXDATE;TZID=\"W. Europe Standard Time\":20240122T103000,20240415T103000\n",
                           "EXDATE:20240610T083000Z\n", "RDATE;VALUE=PERIOD:20240110T140000Z/20240110T150000Z\n",
                           "RECURRENCE-ID;TZID=\"W. Europe Standard Time\":20240205T103000\n",
                           "DTSTART;TZID=\"W. Europe Standard Time\":20240205T103000\n",
                           "RECURRENCE-ID:20240506T083000Z\n",
                           "DTSTART;TZID=\"W. Europe Standard Time\":20240507T150000\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// In the floating row the override lasts 90 minutes and the body says one hour: the override is
// shifted from 10:00-11:30 to 12:00-13:30 and keeps its length. In the last row the body runs from
// 16:00Z to 15:00Z the next day, 23 hours over the change to summer time in New York, yet from
// 11:00 to 11:00 on the clock, so it is still P1D.
TEST(CalendarPatchMove, KeepsEachFormAndTheSeriesDuration) {
  struct Case {
    const char* what;
    std::string events;
    const char* body;
    std::int64_t seconds;  // how much later each instance starts
    // Compared as whole unfolded lines, so parameters such as VALUE=DATE and TZID have to survive
    // as well as the value.
    std::vector<std::string> lines;  // lines the result holds
    // Set where the series gives a DURATION, which has to stay without a DTEND being written.
    bool keeps_duration = false;
  } cases[] = {
      {"floating: moved on its own wall clock",
       "BEGIN:VEVENT\nUID:f\nDTSTART:20240304T100000\nDTEND:20240304T110000\nRRULE:FREQ=DAILY;COUNT=10\n"
       "EXDATE:20240306T100000\nSUMMARY:Livre\nEND:VEVENT\n"
       "BEGIN:VEVENT\nUID:f\nRECURRENCE-ID:20240308T100000\nDTSTART:20240308T100000\nDTEND:20240308T113000\n"
       "SUMMARY:Mais longa\nEND:VEVENT\n",
       R"({"start":{"dateTime":"2024-03-04T12:00:00Z"},"end":{"dateTime":"2024-03-04T13:00:00Z"}})", 7200,
       {"EXDATE:20240306T120000", "RECURRENCE-ID:20240308T120000", "DTEND:20240308T133000"}},
      {"all-day: moved by days",
       "BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20240304\nDTEND;VALUE=DATE:20240305\nRRULE:FREQ=WEEKLY;COUNT=6\n"
       "EXDATE;VALUE=DATE:20240318\nSUMMARY:Folga\nEND:VEVENT\n",
       R"({"start":{"date":"2024-03-06"},"end":{"date":"2024-03-07"}})", 2 * 86400,
       {"EXDATE;VALUE=DATE:20240320", "DTSTART;VALUE=DATE:20240306"}},
      {"a day-long DURATION across summer time stays a day",
       "BEGIN:VEVENT\nUID:n\nDTSTART;TZID=America/New_York:20240309T100000\nDURATION:P1D\n"
       "RRULE:FREQ=WEEKLY;COUNT=4\nEXDATE;TZID=America/New_York:20240316T100000\nSUMMARY:Plantão\nEND:VEVENT\n",
       R"({"start":{"dateTime":"2024-03-09T16:00:00Z"},"end":{"dateTime":"2024-03-10T15:00:00Z"}})", 3600,
       {"DURATION:P1D", "DTSTART;TZID=America/New_York:20240309T110000", "EXDATE;TZID=America/New_York:20240316T110000"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = calendar_of(c.events);
    const auto before = shown(text);
    // With no instances before the move the comparison below would hold for an empty result too.
    ASSERT_FALSE(before.empty());
    auto patched = patch_resource(text, json::parse(c.body));
    ASSERT_TRUE(patched) << patched.error();
    // This branch shifts by two days written into the lambda, not by c.seconds, so another all-day
    // row with a different span would need its own count here. The list needs no new sort, since
    // every line moves by the same number of days.
    if (std::string(c.what).starts_with("all-day")) {
      // Days are shown as days: each two days later.
      std::vector<std::string> want;
      for (const std::string& line : before) {
        const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
        auto plus = [](const std::string& d) {
          return model::format_day(*model::add_days(*model::parse_day(d, "%Y-%m-%d"), 2), "%Y-%m-%d");
        };
        want.push_back(plus(line.substr(0, a)) + " " + plus(line.substr(a + 1, b - a - 1)) + line.substr(b));
      }
      EXPECT_EQ(shown(*patched), want);
    } else {
      EXPECT_EQ(shown(*patched), moved(before, c.seconds, {}));
    }
    const Lines lines = unfold(*patched);
    for (const std::string& l : c.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    // iCalendar does not allow DTEND and DURATION in one event.
    if (c.keeps_duration)  // and writes no end beside it
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DTEND"); }), 0);
  }
}

// Here the exceptions cannot simply be shifted: in the first part the series changes from days to
// times, in the second an exception has dashes that the iCalendar date form lacks.
TEST(CalendarPatchMove, ChangesOfKindMoveAndUnreadableTimesAreRefused) {
  const std::string series = "BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20240304\nRRULE:FREQ=WEEKLY;COUNT=6\n"
                             "EXDATE;VALUE=DATE:20240318\nSUMMARY:Folga\nEND:VEVENT\n";
  // An all-day series made a timed one: its exceptions keep their days.
  auto timed = patch_resource(calendar_of(series), json::parse(R"({"start":{"dateTime":"2024-03-04T12:00:00Z"},
    "end":{"dateTime":"2024-03-04T13:00:00Z"}})"));
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_NE(lf_of(*timed).find("EXDATE;VALUE=DATE:20240318\n"), std::string::npos);
  // Six weekly starts from 4 March less the one of 18 March make five, so the exception kept as a
  // DATE still takes out the instance that is now timed.
  EXPECT_EQ(shown(*timed).size(), 5u);
  // An exception that does not read.
  auto unread = patch_resource(calendar_of("BEGIN:VEVENT\nUID:x\nDTSTART:20240304T100000Z\nRRULE:FREQ=DAILY\n"
                                           "EXDATE:2024-03-05\nEND:VEVENT\n"),
                               json::parse(R"({"start":{"dateTime":"2024-03-04T12:00:00Z"},
    "end":{"dateTime":"2024-03-04T13:00:00Z"}})"));
  // Shifting the series while leaving an exception that cannot be read would lose track of what it
  // excludes, so the whole move is refused.
  ASSERT_FALSE(unread);
  // A rename of the same series goes through, its exceptions as they were.
  auto renamed = patch_resource(calendar_of(series), json::parse(kRename));
  ASSERT_TRUE(renamed);
  EXPECT_NE(lf_of(*renamed).find("EXDATE;VALUE=DATE:20240318\n"), std::string::npos);
}


// A move that changes the day the rule names: each BY part moved a day, and
// an hour across midnight, is rewritten so that the series keeps exactly its
// instances, each that much later, or the move is refused and nothing is
// written. The instances are read back by the view's walk and, where it is
// installed, by recurring-ical-events.
TEST(CalendarPatchMove, MovesTheRulesDaysOrRefuses) {
  // A null pointer in a row means that the move must be refused with kRuleCannotMove; kSame means
  // that it must be accepted with the rule text unchanged.
  constexpr const char* kRefused = nullptr;
  constexpr const char* kSame = "";  // the rule as it was
  // Why 2TU does not become 2WE: a second Tuesday falls on the 8th to the 14th, so a day later is
  // a Wednesday on the 9th to the 15th. In a month that begins on a Wednesday the second Wednesday
  // is the 8th, the day before the second Tuesday.
  struct Case {
    const char* what;
    const char* start;  // DTSTART's parameters and value; the event lasts an hour (or a day)
    // For the weekend rule with INTERVAL=2, Saturday and Sunday share a week that starts on
    // Monday. Moved to Sunday and Monday they would fall in two different weeks, one of them
    // skipped; with WKST=TU they share one again.
    const char* rule;
    // A day that some month lacks cannot be written: the 28th of January 2025 moved to the 29th
    // would skip February, while the old rule had an instance there. A last day, -1, can move on,
    // as it becomes the 1st.
    const char* a_day_later;  // the rule written, or refused
    // Rows starting at 23:30 cross midnight with one hour, so both columns often agree; those at
    // 10:00 stay on their day. With BYHOUR=9,23 on Mondays, 10:30 stays on Monday and 00:30 is
    // Tuesday, which one BYDAY with one BYHOUR cannot say. For São Paulo, 20:30 moves to 21:30 and
    // stays on Monday, though UNTIL in UTC passes midnight.
    const char* an_hour_later;
  } cases[] = {
      {"BYDAY of a weekly series", ":20240108T233000Z", "FREQ=WEEKLY;COUNT=8;BYDAY=MO", "FREQ=WEEKLY;COUNT=8;BYDAY=TU",
       "FREQ=WEEKLY;COUNT=8;BYDAY=TU"},
      {"BYDAY of every other weekend: the week starts a day later too", ":20240106T233000Z",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=8;BYDAY=SA,SU", "FREQ=WEEKLY;INTERVAL=2;COUNT=8;BYDAY=SU,MO;WKST=TU",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=8;BYDAY=SU,MO;WKST=TU"},
      {"BYDAY in a zone, across summer time", ";TZID=Europe/Berlin:20240318T233000", "FREQ=WEEKLY;COUNT=4;BYDAY=MO",
       "FREQ=WEEKLY;COUNT=4;BYDAY=TU", "FREQ=WEEKLY;COUNT=4;BYDAY=TU"},
      {"an nth weekday: its weekday on the days of the month it falls on, moved", ":20240109T233000Z",
       "FREQ=MONTHLY;COUNT=6;BYDAY=2TU", "FREQ=MONTHLY;COUNT=6;BYDAY=WE;BYMONTHDAY=9,10,11,12,13,14,15",
       "FREQ=MONTHLY;COUNT=6;BYDAY=WE;BYMONTHDAY=9,10,11,12,13,14,15"},
      {"an nth weekday of a month in a yearly rule", ":20240109T233000Z", "FREQ=YEARLY;COUNT=3;BYMONTH=1;BYDAY=2TU",
       "FREQ=YEARLY;COUNT=3;BYMONTH=1;BYDAY=WE;BYMONTHDAY=9,10,11,12,13,14,15",
       "FREQ=YEARLY;COUNT=3;BYMONTH=1;BYDAY=WE;BYMONTHDAY=9,10,11,12,13,14,15"},
      {"a fourth weekday moved past the 28th (January 2025 begins on a Wednesday)", ":20250128T100000Z",
       "FREQ=MONTHLY;COUNT=9;BYDAY=4TU", kRefused, kSame},
      {"a last weekday moved into the next month (31 May 2024)", ":20240126T233000Z",
       "FREQ=MONTHLY;COUNT=6;BYDAY=-1FR", kRefused, kRefused},
      {"BYMONTHDAY", ":20240115T233000Z", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=15", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=16",
       "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=16"},
      {"BYMONTHDAY from the month's end", ":20240130T233000Z", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=-2",
       "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=-1", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=-1"},
      {"the month's last day moved into the next month's first", ":20240131T233000Z",
       "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=-1", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=1", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=1"},
      {"BYMONTHDAY past every month's end", ":20240131T233000Z", "FREQ=MONTHLY;COUNT=6;BYMONTHDAY=31", kRefused,
       kRefused},
      {"BYMONTHDAY past February's end", ":20250128T233000Z", "FREQ=MONTHLY;COUNT=3;BYMONTHDAY=28", kRefused, kRefused},
      {"a day of the month that no BY part names, past a month's end", ":20240131T233000Z", "FREQ=MONTHLY;COUNT=4",
       kRefused, kRefused},
      {"BYYEARDAY", ":20240409T233000Z", "FREQ=YEARLY;COUNT=3;BYYEARDAY=100", "FREQ=YEARLY;COUNT=3;BYYEARDAY=101",
       "FREQ=YEARLY;COUNT=3;BYYEARDAY=101"},
      {"BYWEEKNO: a Sunday moved into the next week", ":20240114T233000Z", "FREQ=YEARLY;COUNT=3;BYWEEKNO=2;BYDAY=SU",
       "FREQ=YEARLY;COUNT=3;BYWEEKNO=3;BYDAY=MO", "FREQ=YEARLY;COUNT=3;BYWEEKNO=3;BYDAY=MO"},
      {"BYMONTH", ":20240131T233000Z", "FREQ=YEARLY;COUNT=3;BYMONTH=1", "FREQ=YEARLY;COUNT=3;BYMONTH=2",
       "FREQ=YEARLY;COUNT=3;BYMONTH=2"},
      {"BYHOUR and BYMINUTE", ":20240108T233000Z", "FREQ=DAILY;COUNT=5;BYHOUR=23;BYMINUTE=30", kSame,
       "FREQ=DAILY;COUNT=5;BYHOUR=0;BYMINUTE=30"},
      {"two hours of a weekday, only one of them across midnight", ":20240108T233000Z",
       "FREQ=WEEKLY;COUNT=6;BYDAY=MO;BYHOUR=9,23;BYMINUTE=30", "FREQ=WEEKLY;COUNT=6;BYDAY=TU;BYHOUR=9,23;BYMINUTE=30",
       kRefused},
      {"BYMINUTE and BYSECOND of an hourly rule: its grid moves with its start", ":20240108T233000Z",
       "FREQ=HOURLY;INTERVAL=12;COUNT=6;BYMINUTE=30;BYSECOND=0", kSame, kSame},
      {"BYSETPOS over moved days", ":20240131T100000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       kRefused, kSame},
      {"UNTIL in UTC", ":20240108T233000Z", "FREQ=DAILY;UNTIL=20240112T233000Z", "FREQ=DAILY;UNTIL=20240113T233000Z",
       "FREQ=DAILY;UNTIL=20240113T003000Z"},
      {"UNTIL in UTC of a zoned series", ";TZID=America/Sao_Paulo:20240108T203000",
       "FREQ=WEEKLY;UNTIL=20240205T233000Z;BYDAY=MO", "FREQ=WEEKLY;UNTIL=20240206T233000Z;BYDAY=TU",
       "FREQ=WEEKLY;UNTIL=20240206T003000Z;BYDAY=MO"},
      {"a series of days, UNTIL as a DATE", ";VALUE=DATE:20240108", "FREQ=WEEKLY;UNTIL=20240205;BYDAY=MO",
       "FREQ=WEEKLY;UNTIL=20240206;BYDAY=TU", nullptr},
  };
  // Every rule in the table has a COUNT or an UNTIL and ends before 2027, so the window holds
  // whole series and a move pushes no instance over its edge.
  constexpr const char* kFrom = "2024-01-01T00:00:00Z";
  constexpr const char* kTo = "2027-01-01T00:00:00Z";
  // Accepted moves are gathered here so that the second reader is asked once for all of them after
  // the loop.
  struct Written {
    std::string what, before, after;
    std::int64_t seconds;
  };
  std::vector<Written> written;
  for (const auto& c : cases) {
    const bool all_day = std::string_view(c.start).starts_with(";VALUE=DATE:");
    // The row's start is written both as DTSTART and as EXDATE, so every series begins with an
    // excluded instance. The start carries its own ":" or ";", which is why the format puts
    // nothing between.
    const std::string text = calendar_of(fmt::format("BEGIN:VEVENT\nUID:m\nDTSTART{}\nDURATION:{}\nRRULE:{}\n"
                                                     "EXDATE{}\nSUMMARY:Série\nEND:VEVENT\n",
                                                     c.start, all_day ? "P1D" : "PT1H", c.rule, c.start));
    // The body is built from the start as the reader gives it, which turns a zoned DTSTART into an
    // instant. Adding 86400 seconds is a wall-clock day here, as no row's own start is moved over
    // a clock change.
    const std::optional<model::GEvent> read = to_gevent("r", text);
    ASSERT_TRUE(read) << c.what;
    const auto before = shown(text, kFrom, kTo);
    for (const auto& [seconds, want] : {std::pair<std::int64_t, const char*>{86400, c.a_day_later},
                                        {3600, c.an_hour_later}}) {
      // A series of days cannot move by an hour, so the last column of such a row is not looked
      // at.
      if (all_day && seconds < 86400) continue;
      SCOPED_TRACE(fmt::format("{}, {} s later", c.what, seconds));
      json body;
      if (all_day) {
        body = {{"start", {{"date", later(*read->start.date, seconds)}}},
                {"end", {{"date", later(*read->end.date, seconds)}}}};
      } else {
        // The end is an hour after the new start, the same as the DURATION written above, so the
        // body moves the event and does not stretch it.
        body = {{"start", {{"dateTime", later(*read->start.date_time, seconds)}}},
                {"end", {{"dateTime", later(*read->start.date_time, seconds + 3600)}}}};
      }
      auto patched = patch_resource(text, body);
      if (!want) {
        ASSERT_FALSE(patched) << *patched;
        // The error must be the rule's own, so a row refused because its structure was not
        // followed would fail here.
        EXPECT_EQ(patched.error(), kRuleCannotMove);
        continue;
      }
      ASSERT_TRUE(patched) << patched.error();
      const Lines lines = unfold(*patched);
      // The whole line is compared, so the order of the parts counts too: a part that is added,
      // such as WKST or BYMONTHDAY, comes last.
      const std::string rule = std::string("RRULE:") + (*want ? want : c.rule);
      EXPECT_NE(std::find(lines.begin(), lines.end(), rule), lines.end()) << *patched;
      // The EXDATE on DTSTART still names the first instance, which stays out.
      const auto after = shown(*patched, kFrom, kTo);
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(after, moved(before, seconds, {}));
      written.push_back({fmt::format("{}, {} s later", c.what, seconds), text, *patched, seconds});
    }
  }
  // The view's checks have run by now and any failure among them stands; the skip leaves out just
  // the reading by the second walk.
  if (!second_walk::available()) GTEST_SKIP() << "recurring-ical-events is not installed";
  std::vector<std::string> texts;
  for (const Written& w : written) {
    texts.push_back(w.before);
    texts.push_back(w.after);
  }
  // The texts go in as pairs, so the answers are read with the resource before the move at 2 * i
  // and the one after it at 2 * i + 1.
  const std::vector<json> theirs = second_walk::shown(texts, kFrom, kTo);
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].what);
    const json &before = theirs[2 * i], &after = theirs[2 * i + 1];
    // An answer that is not an array is printed in the failure message, instead of the conversion
    // below throwing.
    ASSERT_TRUE(before.is_array() && after.is_array()) << before << after;
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(after.get<std::vector<std::string>>(), moved(before.get<std::vector<std::string>>(), written[i].seconds, {}));
    // And both walks read the same instances.
    EXPECT_EQ(after.get<std::vector<std::string>>(), shown(written[i].after, kFrom, kTo));
  }
}


// Moves by whole weeks and days back: an nth weekday becomes the nth that
// many weeks later while every month has it, and one moved by days names
// its weekday on the days of the month it then falls on. A move is taken
// only when the moved rule gives the old instances moved and names the new
// DTSTART itself. Read back by the view and by recurring-ical-events.
TEST(CalendarPatchMove, NthWeekdaysMoveByWeeksAndDays) {
  // Moves by whole weeks keep the weekday and change its number: 4TU two weeks earlier is 2TU, and
  // -2FR a week later is -1FR. Moves by days need the days of the month: a last Friday is day -7
  // to -1 from the end, so the Thursday before it is -8 to -2.
  struct Case {
    const char* what;
    const char* start;
    const char* rule;
    // Whole days, negative for a move back. The starts are all in UTC, where a day is 86400
    // seconds.
    std::int64_t days;
    const char* want;  // null: refused
  } cases[] = {
      {"the 2nd Tuesday a week later", "20240109T100000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=2TU", 7,
       "FREQ=MONTHLY;COUNT=6;BYDAY=3TU"},
      {"the 4th Tuesday two weeks earlier", "20240123T100000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=4TU", -14,
       "FREQ=MONTHLY;COUNT=6;BYDAY=2TU"},
      {"the 2nd Tuesday, 9 times from 14 January 2025, a day later: the 15th is January's third Wednesday",
       "20250114T100000Z", "FREQ=MONTHLY;COUNT=9;BYDAY=2TU", 1,
       "FREQ=MONTHLY;COUNT=9;BYDAY=WE;BYMONTHDAY=9,10,11,12,13,14,15"},
      {"the second-to-last Friday a week later", "20240119T100000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=-2FR", 7,
       "FREQ=MONTHLY;COUNT=6;BYDAY=-1FR"},
      {"the 4th Tuesday a week later: not every month has a 5th", "20240123T100000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=4TU",
       7, nullptr},
      {"the last Friday a day earlier", "20240126T100000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=-1FR", -1,
       "FREQ=MONTHLY;COUNT=6;BYDAY=TH;BYMONTHDAY=-8,-7,-6,-5,-4,-3,-2"},
      {"the 1st Sunday until a date, three days later", "20240107T100000Z",
       "FREQ=MONTHLY;UNTIL=20240707T100000Z;BYDAY=1SU", 3,
       "FREQ=MONTHLY;UNTIL=20240710T100000Z;BYDAY=WE;BYMONTHDAY=4,5,6,7,8,9,10"},
      {"a 20th Monday of the year a week later", "20240513T100000Z", "FREQ=YEARLY;COUNT=3;BYDAY=20MO", 7,
       "FREQ=YEARLY;COUNT=3;BYDAY=21MO"},
      {"two nth weekdays a day later, where January 2025 begins on a Wednesday", "20250114T100000Z",
       "FREQ=MONTHLY;COUNT=1;BYDAY=2TU,4TU", 1, nullptr},
  };
  constexpr const char* kFrom = "2024-01-01T00:00:00Z";
  constexpr const char* kTo = "2027-01-01T00:00:00Z";
  // Two entries for each accepted move, before and after, against one in spans. A refused row adds
  // to neither, so the two lists stay in step.
  std::vector<std::string> texts;
  std::vector<std::int64_t> spans;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = calendar_of(fmt::format(
        "BEGIN:VEVENT\nUID:w\nDTSTART:{}\nDURATION:PT1H\nRRULE:{}\nSUMMARY:Mensal\nEND:VEVENT\n", c.start, c.rule));
    const std::optional<model::GEvent> read = to_gevent("r", text);
    ASSERT_TRUE(read);
    const std::int64_t seconds = c.days * 86400;
    const json body = {{"start", {{"dateTime", later(*read->start.date_time, seconds)}}},
                       {"end", {{"dateTime", later(*read->start.date_time, seconds + 3600)}}}};
    auto patched = patch_resource(text, body);
    if (!c.want) {
      ASSERT_FALSE(patched) << *patched;
      EXPECT_EQ(patched.error(), kRuleCannotMove);
      continue;
    }
    ASSERT_TRUE(patched) << patched.error();
    const Lines lines = unfold(*patched);
    // UNTIL moves with the days: the first Sundays until 7 July, three days later, must run until
    // 10 July, or the last instance would be lost.
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("RRULE:") + c.want), lines.end()) << *patched;
    const auto before = shown(text, kFrom, kTo);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(shown(*patched, kFrom, kTo), moved(before, seconds, {}));
    texts.push_back(text);
    texts.push_back(*patched);
    spans.push_back(seconds);
  }
  if (!second_walk::available()) GTEST_SKIP() << "recurring-ical-events is not installed";
  const std::vector<json> theirs = second_walk::shown(texts, kFrom, kTo);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const json &before = theirs[2 * i], &after = theirs[2 * i + 1];
    ASSERT_TRUE(before.is_array() && after.is_array()) << before << after;
    EXPECT_EQ(after.get<std::vector<std::string>>(), moved(before.get<std::vector<std::string>>(), spans[i], {}))
        << texts[2 * i + 1];
  }
}

// Generated bounded series (every FREQ and BY part, COUNT and UNTIL in each
// form, zones with summer time, all-day, with EXDATEs, RDATEs and
// overrides) moved by random spans of their wall clock: each move is
// written so that recurring-ical-events reads every instance the same span
// later, or refused (the round then takes the calendar's times back). A
// moved rule that left DTSTART off it would show an instance more or less.
TEST(CalendarPatchMove, GeneratedSeriesMoveExactlyOrAreRefused) {
  // Unlike in the tests above, the skip comes first: the instances are compared here by the second
  // walk alone, so without it there would be little to check.
  if (!second_walk::available()) GTEST_SKIP() << "recurring-ical-events is not installed";
  // Fixed seeds, so that a failing series comes back on the next run. The engine's numbers are
  // fixed by the C++ standard, but those of uniform_int_distribution are not, so another standard
  // library may draw other spans.
  walks::Generator generator(20'251'217);
  std::mt19937_64 rng(83);
  auto range = [&rng](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  // range(0, 7) below draws the index, so a span added here needs that bound raised. The sign is
  // drawn separately.
  static constexpr std::int64_t kSpans[] = {86400, 7 * 86400, 14 * 86400, 3600, 86400 + 3600, 3 * 86400, 28 * 86400, 1800};
  struct Moved {
    std::string before, after, rule;
    std::int64_t delta;
  };
  std::vector<Moved> accepted;
  std::size_t tried = 0, refused = 0;
  // Series passed over before ++tried do not count towards the 200. One that leaves later, at a
  // wall time its zone skips, does count but is neither accepted nor refused, so those two may add
  // up to less than tried.
  while (tried < 200) {
    walks::Generated g = generator.next();
    // Bounded, and of days or longer periods: the whole series is compared.
    if (g.rule.find("COUNT=") == std::string::npos && g.rule.find("UNTIL=") == std::string::npos) continue;
    if (g.rule.find("FREQ=HOURLY") != std::string::npos || g.rule.find("FREQ=MINUTELY") != std::string::npos ||
        g.rule.find("FREQ=SECONDLY") != std::string::npos)
      continue;
    // Takes the first line that begins with DTSTART as the series' own, so nothing with a DTSTART
    // may stand ahead of it in a generated resource. The 2 steps over the CRLF in the search text.
    const std::size_t at = g.resource.find("\r\nDTSTART") + 2;
    const std::string line = g.resource.substr(at, g.resource.find("\r\n", at) - at);
    // The value holds no colon, so the last one on the line ends the parameters. The 7 is the
    // length of "DTSTART"; for a zoned series params is then ";TZID=" and the name.
    const std::size_t colon = line.rfind(':');
    const std::string params = line.substr(7, colon - 7), value = line.substr(colon + 1);
    const bool all_day = params == ";VALUE=DATE";
    std::int64_t delta = kSpans[range(0, 7)] * (range(0, 1) ? 1 : -1);
    // Cuts the span to whole days towards zero: 90000 seconds become 86400, and an hour or half an
    // hour become 0, in which case the series is passed over.
    if (all_day) delta = delta / 86400 * 86400;
    if (delta == 0) continue;
    ++tried;
    json body;
    if (all_day) {
      const auto day = model::parse_day(value, "%Y%m%d");
      ASSERT_TRUE(day) << value;
      const auto starts = model::add_days(*day, delta / 86400);
      // The expected ends are shifted by the same span as the starts, so the body has to keep the
      // event's length, two days for P2D and one otherwise.
      const auto ends = model::add_days(*starts, g.resource.find("DURATION:P2D") != std::string::npos ? 2 : 1);
      body = {{"start", {{"date", model::format_day(*starts, "%Y-%m-%d")}}},
              {"end", {{"date", model::format_day(*ends, "%Y-%m-%d")}}}};
    } else {
      // The new start on the series' wall clock, as the instant the ERP would send.
      const std::string wall = value.substr(0, 15);
      // The wall time is read as if it were UTC, so that adding delta moves the clock's reading
      // with no zone in the way. For a start at 10:00 the day before summer time begins, a day
      // later is 10:00 again, though just 23 hours have passed.
      const auto was = model::parse_rfc3339(wall.substr(0, 4) + "-" + wall.substr(4, 2) + "-" + wall.substr(6, 2) + "T" +
                                            wall.substr(9, 2) + ":" + wall.substr(11, 2) + ":" + wall.substr(13, 2) + "Z");
      ASSERT_TRUE(was) << value;
      const std::string moved_wall = model::format_instant(*model::add_seconds(*was, delta), "%Y%m%dT%H%M%S");
      Params zone;
      if (params.starts_with(";TZID=")) zone.emplace_back("TZID", params.substr(6));
      // The moved reading is turned into an instant by the series' own zone. With no TZID it is
      // taken as UTC, for a floating start as well.
      const model::GTime starts = parse_time(zone, zone.empty() ? moved_wall + "Z" : moved_wall);
      if (!starts.date_time) continue;  // a wall time the zone skips
      const auto begins = model::parse_rfc3339(*starts.date_time);
      // The end must keep the event's length here too, as the comparison moves ends and starts
      // alike.
      body = {{"start", {{"dateTime", *starts.date_time}}},
              {"end", {{"dateTime", model::rfc3339(*model::add_seconds(*begins, 45 * 60))}}}};
    }
    auto patched = patch_resource(g.resource, body);
    if (!patched) {
      // Refusing is allowed, but just for these two reasons.
      EXPECT_TRUE(patched.error() == kRuleCannotMove || patched.error() == kUnfollowable) << patched.error();
      ++refused;
      continue;
    }
    accepted.push_back({g.resource, *patched, g.rule, delta});
  }
  // A patcher that refused everything would meet every check above, so more than half of the 200
  // tries must have been accepted.
  ASSERT_GT(accepted.size(), tried / 2);
  std::vector<std::string> texts;
  for (const Moved& m : accepted) {
    texts.push_back(m.before);
    texts.push_back(m.after);
  }
  // The window runs from 1900 to 2300 so that a bounded series is compared whole, with no instance
  // lost at an edge when it moves.
  const std::vector<json> theirs = second_walk::shown(texts, "1900-01-01T00:00:00Z", "2300-01-01T00:00:00Z", true);
  std::size_t exact = 0;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const json &before = theirs[2 * i], &after = theirs[2 * i + 1];
    ASSERT_TRUE(before.is_array() && after.is_array()) << before << after << accepted[i].before;
    const auto want = moved(before.get<std::vector<std::string>>(), accepted[i].delta, {});
    EXPECT_EQ(after.get<std::vector<std::string>>(), want)
        << accepted[i].rule << " moved " << accepted[i].delta << " s\n" << accepted[i].before << "\n" << accepted[i].after;
    // Counts the exact matches for the report below; the expectation above it does not stop the
    // loop, so one run shows every series that went wrong.
    exact += after.get<std::vector<std::string>>() == want;
  }
  // These go into the test's result record, where a rise in refusals can be seen while the test
  // still passes.
  RecordProperty("accepted", static_cast<int>(accepted.size()));
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("exact", static_cast<int>(exact));
}

// A series without end moves when its rule can follow: walked over a
// century, in a zone its resource defines as in an IANA one, each instance
// of the view a day later.
TEST(CalendarPatchMove, ASeriesWithoutEndMovesItsRule) {
  // The same series is tried with a zone that the resource defines itself, under a quoted name,
  // and with an IANA name that has no definition in the resource.
  for (const auto& [zones, tzid] : {std::pair<std::string_view, const char*>{recurring::kWindowsZone,
                                                                              "\"W. Europe Standard Time\""},
                                    {"", "Europe/Berlin"}}) {
    SCOPED_TRACE(tzid);
    const std::string text = calendar_of(fmt::format("BEGIN:VEVENT\nUID:e\nDTSTART;TZID={0}:20240108T093000\n"
                                                     "DTEND;TZID={0}:20240108T103000\nRRULE:FREQ=WEEKLY;BYDAY=MO\n"
                                                     "SUMMARY:Sempre\nEND:VEVENT\n",
                                                     tzid),
                                         zones);
    // 08:30Z is 09:30 on either zone's January clock, so the move is from Monday 8 January to
    // Tuesday the 9th at the same hour.
    auto patched = patch_resource(
        text, json::parse(R"({"start":{"dateTime":"2024-01-09T08:30:00Z"},"end":{"dateTime":"2024-01-09T09:30:00Z"}})"));
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_NE(lf_of(*patched).find("RRULE:FREQ=WEEKLY;BYDAY=TU\n"), std::string::npos) << *patched;
    const auto before = shown(text), after = shown(*patched);
    // The Mondays of 2024 from 8 January to 30 December are 52. A day later the last is 31
    // December, still inside the window, so an endless series can be compared here without an
    // instance falling off its end.
    ASSERT_EQ(before.size(), 52u);
    EXPECT_EQ(after, moved(before, 86400, {}));
  }
}

}  // namespace
}  // namespace vrem::calendar::ics
