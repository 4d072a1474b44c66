// The calendar's shared rules: unfit calendars, marking and layers, and
// finding or creating the dedicated calendar.
#include "calendar/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "calendar/recurring_cases.hpp"
#include "fakes/google_calendar.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::service {
namespace {

using namespace std::chrono_literals;

const std::string kPrimary =
    "A agenda principal mistura o pessoal com o Vrem. Escolha ou crie uma agenda só para o Vrem.";
const std::string kClassroom =
    "Agendas do Google Sala de Aula são compartilhadas com a turma. Escolha ou crie uma agenda só para o Vrem.";

TEST(CalendarService, UnfitCalendars) {
  struct Case {
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"Ana@Example.com", kPrimary},       {"ana@example.com", kPrimary},
      {"ana@example.co", std::nullopt},    {"classroom1234@group.calendar.google.com", kClassroom},
      {"Classroom1234", std::nullopt},     {"class", std::nullopt},
      {"", std::nullopt},                  {"ana@exämple.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unfit_for_vrem(c.id, "ana@example.com"), c.want) << c.id;
}

TEST(CalendarService, MarkAndLayers) {
  CalProfile p;
  p.calendar_id = "C";
  p.shown = {"A", "C"};
  std::vector<GoogleCalendar> listed(3);
  listed[0].id = "A";
  listed[1].id = "B";
  listed[2].id = "C";
  listed[1].writable = true;
  listed[1].shown = true;  // overwritten
  auto marked = mark(listed, p);
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked[0].id, "C");
  EXPECT_TRUE(marked[0].dedicated);
  EXPECT_FALSE(marked[0].shown);
  EXPECT_EQ(marked[1].id, "A");
  EXPECT_TRUE(marked[1].shown);
  EXPECT_EQ(marked[2].id, "B");
  EXPECT_FALSE(marked[2].shown || marked[2].dedicated);
  EXPECT_TRUE(marked[2].writable);

  p.calendar_id = "D";
  p.shown = {"X", "D", "Y", "X"};
  EXPECT_EQ(layer_ids(p), (std::vector<std::string>{"X", "Y", "X"}));
}

TEST(CalendarService, EnsureDedicatedFindsOrCreates) {
  test::FakeGoogleCalendar google;
  google_api::CalendarApi api{
      google.base(), google_api::Options{.timeout = 5s,
                                         .web_url = "",
                                         .backoff = {.wait = [](platform::Duration) -> asio::awaitable<void> { co_return; }}}};
  const std::string token = test::FakeGoogleCalendar::token();
  google.add_calendar({{"id", "shared"}, {"summary", "Vrem · Acme"}, {"accessRole", "writer"}});
  google.add_calendar({{"id", "renamed"}, {"summary", "Outro nome"}, {"accessRole", "reader"}});

  // Only shared with the user: a new one of the same name is created.
  auto made = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Acme"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(made->first, "shared");
  ASSERT_EQ(made->second.size(), 3u);
  EXPECT_EQ(made->second.back().id, made->first);
  EXPECT_EQ(made->second.back().name, "Vrem · Acme");

  // Now owned: found by name, nothing created.
  auto found = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Acme"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, made->first);
  EXPECT_EQ(found->second.size(), 3u);

  // The stored id wins whatever its name or role; an unknown one falls back to the name.
  auto by_id = platform::block_on(ensure_dedicated(api, token, "renamed", "Vrem · Acme"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->first, "renamed");
  auto lost = platform::block_on(ensure_dedicated(api, token, "deleted", "Vrem · Acme"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, made->first);

  // A calendar list that could not be read is no empty account: nothing is created.
  for (auto page : {test::Reply::text("<html>portal</html>", "text/html", 200), test::Reply::json("[]"),
                    test::Reply::status_only(500)}) {
    google.intercept([&page](const test::Recorded& r) -> std::optional<test::Reply> {
      if (r.method == "GET") return page;
      return std::nullopt;
    });
    auto failed = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Novo"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().kind, google_api::ApiError::Kind::NotFound);
  }
  google.intercept(nullptr);
  auto after = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Novo"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second.size(), 4u);  // the one created now, and no other before it
}

// Adds one calendar's resources to a CalDAV view of a window.
void add(DavView& view, const std::vector<std::string>& resources, const char* from, const char* to,
         const char* calendar = "team") {
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < resources.size(); ++i) found.emplace_back(fmt::format("/e/{}.ics", i), resources[i]);
  view.add(calendar, found, model::parse_rfc3339(from), model::parse_rfc3339(to), "https://cal.example");
}

// The CalDAV view of one calendar's resources in a window.
std::vector<std::string> view(const std::vector<std::string>& resources, const char* from, const char* to,
                              bool* cut = nullptr) {
  DavView v;
  add(v, resources, from, to);
  if (cut) *cut = v.cut();
  return recurring::shown(v.take());
}

// A rule is walked from the view's window, whatever lies before it, and up
// to the first and the last four-digit years.
TEST(CalendarServiceView, ShowsTheWindowOfRulesFarFromToday) {
  bool cut = true;
  auto minutes = view({recurring::resource("m", "DTSTART:20230601T000000Z\nDURATION:PT1M\nRRULE:FREQ=MINUTELY\n"
                                                "SUMMARY:Minuto\n")},
                      "2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z", &cut);
  ASSERT_EQ(minutes.size(), 1440u);
  EXPECT_EQ(minutes.front(), "2024-06-01T00:00:00Z 2024-06-01T00:01:00Z Minuto");
  EXPECT_EQ(minutes.back(), "2024-06-01T23:59:00Z 2024-06-02T00:00:00Z Minuto");
  EXPECT_FALSE(cut);

  EXPECT_EQ(view({recurring::resource("y1", "DTSTART:00010101T120000Z\nDTEND:00010101T130000Z\n"
                                            "RRULE:FREQ=YEARLY\nSUMMARY:Ano 1\n")},
                 "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
            (std::vector<std::string>{"2024-01-01T12:00:00Z 2024-01-01T13:00:00Z Ano 1"}));
  EXPECT_EQ(view({recurring::resource("y9999", "DTSTART:99991231T200000Z\nRRULE:FREQ=HOURLY\nSUMMARY:Fim\n")},
                 "9999-12-31T00:00:00Z", "9999-12-31T23:59:59Z"),
            (std::vector<std::string>{"9999-12-31T20:00:00Z 9999-12-31T20:00:00Z Fim",
                                      "9999-12-31T21:00:00Z 9999-12-31T21:00:00Z Fim",
                                      "9999-12-31T22:00:00Z 9999-12-31T22:00:00Z Fim",
                                      "9999-12-31T23:00:00Z 9999-12-31T23:00:00Z Fim"}));
}

// One view answers at most a Calendar API listing's worth of events over all
// its calendars, and says it cut. What it keeps does not depend on the order
// of calendars and resources: the resources with the most instances are cut
// first, each keeping its earliest ones.
TEST(CalendarServiceView, SharesTheBoundOfAWholeView) {
  constexpr std::size_t kBound = google_api::kMaxPages * google_api::kPageSize;
  ASSERT_EQ(view_budget().events, kBound);
  const std::string minutes =
      recurring::resource("m", "DTSTART:20240601T000000Z\nRRULE:FREQ=MINUTELY\nSUMMARY:Minuto\n");
  const std::string seconds =
      recurring::resource("s", "DTSTART:20240601T000000Z\nRRULE:FREQ=SECONDLY\nSUMMARY:Segundo\n");
  const std::string one = recurring::resource("o", "DTSTART:20240620T100000Z\nSUMMARY:Outra\n");
  const std::string daily =
      recurring::resource("d", "DTSTART:20240601T090000Z\nRRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Dia\n");
  constexpr const char* kFrom = "2024-06-01T00:00:00Z";
  constexpr const char* kTo = "2024-07-01T00:00:00Z";
  auto count = [](const std::vector<std::string>& shown, std::string_view title) {
    return std::count_if(shown.begin(), shown.end(), [&](const std::string& s) { return s.ends_with(title); });
  };

  // A resource of every minute listed before or after an ordinary event of
  // the same month, in one calendar or in two: the event is always shown.
  std::vector<std::vector<std::string>> answers;
  for (const auto& order : {std::vector{minutes, one}, std::vector{one, minutes}}) {
    bool cut = false;
    answers.push_back(view(order, kFrom, kTo, &cut));
    EXPECT_TRUE(cut);
  }
  for (bool minutes_first : {true, false}) {
    DavView v;
    add(v, {minutes_first ? minutes : one}, kFrom, kTo, "a");
    add(v, {minutes_first ? one : minutes}, kFrom, kTo, "b");
    EXPECT_TRUE(v.cut());
    answers.push_back(recurring::shown(v.take()));
  }
  for (const auto& shown : answers) {
    ASSERT_EQ(shown.size(), kBound);
    EXPECT_EQ(count(shown, " Outra"), 1);
    EXPECT_EQ(shown.front(), "2024-06-01T00:00:00Z 2024-06-01T00:00:00Z Minuto");
    EXPECT_EQ(shown.back(), "2024-06-20T10:00:00Z 2024-06-20T10:00:00Z Outra");
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[2], answers[3]);

  // The small resource keeps everything; the two large ones share the rest,
  // the one-instance tie going to the earlier instance (the seconds').
  for (const auto& order : {std::vector{seconds, daily, minutes}, std::vector{minutes, seconds, daily}}) {
    const auto shown = view(order, kFrom, kTo);
    ASSERT_EQ(shown.size(), kBound);
    EXPECT_EQ(count(shown, " Dia"), 3);
    EXPECT_EQ(count(shown, " Segundo"), 2'499);
    EXPECT_EQ(count(shown, " Minuto"), 2'498);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "2024-06-02T17:37:00Z 2024-06-02T17:37:00Z Minuto"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "2024-06-01T00:41:38Z 2024-06-01T00:41:38Z Segundo"), shown.end());
  }

  // A master of two rules keeps the earliest instances of both, in either
  // order of its rules: every hour until June 20, then every minute (the
  // hours among them once).
  for (const auto& rules : {std::pair{"FREQ=MINUTELY;BYMONTHDAY=20,21,22,23", "FREQ=HOURLY"},
                            std::pair{"FREQ=HOURLY", "FREQ=MINUTELY;BYMONTHDAY=20,21,22,23"}}) {
    SCOPED_TRACE(rules.first);
    bool cut = false;
    const auto shown = view({recurring::resource("two", fmt::format("DTSTART:20240601T000000Z\nRRULE:{}\n"
                                                                     "RRULE:{}\nSUMMARY:Duas\n",
                                                                     rules.first, rules.second))},
                            kFrom, kTo, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(shown.size(), kBound);
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& s) { return s < "2024-06-20"; }), 456);
    EXPECT_EQ(shown[455], "2024-06-19T23:00:00Z 2024-06-19T23:00:00Z Duas");
    EXPECT_EQ(shown[456], "2024-06-20T00:00:00Z 2024-06-20T00:00:00Z Duas");
    EXPECT_EQ(shown[457], "2024-06-20T00:01:00Z 2024-06-20T00:01:00Z Duas");
    EXPECT_EQ(shown.back(), "2024-06-23T03:43:00Z 2024-06-23T03:43:00Z Duas");
  }
}

// A VTIMEZONE costs the view what the years it asks about cost, whatever
// its rules: one that changes every few days since year 1, and one of 2,000
// yearly observances, are read; one whose rule must be counted from year 1
// past its allowance places none of its times, and its events are left out
// (never shown at their wall clock read as UTC).
TEST(CalendarServiceView, ReadsAnyZoneWithinTheViewsBudget) {
  auto weekly = [](std::string_view tzid, const std::string& zone) {
    return recurring::resource("w", fmt::format("DTSTART;TZID={0}:20240101T100000\nDTEND;TZID={0}:20240101T110000\n"
                                                "RRULE:FREQ=WEEKLY\nSUMMARY:Semana\n",
                                                tzid),
                               zone);
  };
  auto changing = [](std::string_view rule) {
    return fmt::format("BEGIN:VTIMEZONE\nTZID:Oscila\nBEGIN:STANDARD\nDTSTART:00010101T030000\nTZOFFSETFROM:+0200\n"
                       "TZOFFSETTO:+0100\nRRULE:FREQ=YEARLY;BYDAY=MO,WE,FR,SU{}\nEND:STANDARD\n"
                       "BEGIN:DAYLIGHT\nDTSTART:00010102T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
                       "RRULE:FREQ=YEARLY;BYDAY=TU,TH,SA\nEND:DAYLIGHT\nEND:VTIMEZONE\n",
                       rule);
  };
  std::string many = "BEGIN:VTIMEZONE\nTZID:Muitas\n";
  for (int i = 0; i < 2'000; ++i) {
    const bool summer = i % 2 == 0;
    many += fmt::format("BEGIN:{0}\nDTSTART:{1:04}{2}T020000\nTZOFFSETFROM:{3}\nTZOFFSETTO:{4}\n"
                        "RRULE:FREQ=YEARLY;BYMONTH={5};BYDAY=-1SU\nEND:{0}\n",
                        summer ? "DAYLIGHT" : "STANDARD", i + 1, summer ? "0325" : "1025",
                        summer ? "+0100" : "+0200", summer ? "+0200" : "+0100", summer ? 3 : 10);
  }
  many += "END:VTIMEZONE\n";

  constexpr const char* kFrom = "2024-01-01T00:00:00Z";
  constexpr const char* kTo = "2025-01-01T00:00:00Z";
  // Every Monday, standard time has come back at 03:00.
  auto shown = view({weekly("Oscila", changing(""))}, kFrom, kTo);
  ASSERT_EQ(shown.size(), 53u);
  EXPECT_EQ(shown.front(), "2024-01-01T09:00:00Z 2024-01-01T10:00:00Z Semana");
  EXPECT_EQ(shown.back(), "2024-12-30T09:00:00Z 2024-12-30T10:00:00Z Semana");

  shown = view({weekly("Muitas", many)}, kFrom, kTo);
  ASSERT_EQ(shown.size(), 53u);
  EXPECT_EQ(shown[12], "2024-03-25T09:00:00Z 2024-03-25T10:00:00Z Semana");
  EXPECT_EQ(shown[13], "2024-04-01T08:00:00Z 2024-04-01T09:00:00Z Semana");
  EXPECT_EQ(shown[42], "2024-10-21T08:00:00Z 2024-10-21T09:00:00Z Semana");
  EXPECT_EQ(shown[43], "2024-10-28T09:00:00Z 2024-10-28T10:00:00Z Semana");

  bool cut = false;
  shown = view({weekly("Oscila", changing(";COUNT=100000000"))}, kFrom, kTo, &cut);
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(cut);
}

// Each resource walks within a share of its own: however much the resources
// listed before it walked, an event in a zone of its resource's VTIMEZONE
// shows at its own time, and a resource that spends its whole share hides
// no other.
TEST(CalendarServiceView, NoResourceSpendsAnothersShare) {
  std::vector<std::string> costly;
  costly.push_back(recurring::resource("s", "DTSTART:20120101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=50000000\n"
                                            "SUMMARY:Segundo\n"));
  for (int i = 0; i < 20; ++i)
    costly.push_back(recurring::resource(fmt::format("d{}", i), "DTSTART:20120101T080000Z\nDURATION:PT15M\n"
                                                                "RRULE:FREQ=DAILY;COUNT=5000\nSUMMARY:Diaria\n"));
  std::vector<std::string> zoned;
  for (int i = 0; i < 20; ++i)
    zoned.push_back(recurring::resource(fmt::format("z{}", i),
                                        fmt::format("DTSTART;TZID=\"W. Europe Standard Time\":202407{:02}T093000\n"
                                                    "DTEND;TZID=\"W. Europe Standard Time\":202407{:02}T103000\n"
                                                    "SUMMARY:Zona {}\n",
                                                    i + 1, i + 1, i),
                                        recurring::kWindowsZone));
  zoned.push_back(recurring::resource("w", "DTSTART;TZID=\"W. Europe Standard Time\":20240318T100000\n"
                                           "DTEND;TZID=\"W. Europe Standard Time\":20240318T110000\n"
                                           "RRULE:FREQ=WEEKLY\nSUMMARY:Semanal\n",
                                      recurring::kWindowsZone));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i)
    want.push_back(fmt::format("2024-07-{0:02}T07:30:00Z 2024-07-{0:02}T08:30:00Z Zona {1}", i + 1, i));
  for (int day : {1, 8, 15, 22, 29})
    want.push_back(fmt::format("2024-07-{0:02}T08:00:00Z 2024-07-{0:02}T09:00:00Z Semanal", day));
  std::sort(want.begin(), want.end());

  for (bool costly_first : {true, false}) {
    SCOPED_TRACE(costly_first ? "the costly resources listed first" : "listed last");
    std::vector<std::string> all = costly_first ? costly : zoned;
    for (const auto& r : costly_first ? zoned : costly) all.push_back(r);
    std::vector<std::string> shown;
    for (const auto& s : view(all, "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z"))
      if (!s.ends_with(" Segundo") && !s.ends_with(" Diaria")) shown.push_back(s);
    EXPECT_EQ(shown, want);
  }
}

}  // namespace
}  // namespace vrem::calendar::service
