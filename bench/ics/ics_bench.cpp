// iCalendar reading and patching on a generated calendar of 10,000 events.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "calendar/ics.hpp"
#include "calendar/patch.hpp"
#include "calendar/service.hpp"

namespace {

using vrem::calendar::ics::new_resource;
using vrem::calendar::ics::patch_resource;
using vrem::calendar::ics::to_gevent;
using json = nlohmann::json;

constexpr int kEvents = 10'000;

json body_of(int i) {
  bool day = i % 5 == 0;
  json start = day ? json{{"date", fmt::format("2024-{:02}-{:02}", i % 12 + 1, i % 28 + 1)}}
                   : json{{"dateTime", fmt::format("2024-{:02}-{:02}T{:02}:30:00-03:00", i % 12 + 1, i % 28 + 1, i % 24)}};
  json end = day ? json{{"date", fmt::format("2024-{:02}-{:02}", i % 12 + 1, i % 28 + 2)}}
                 : json{{"dateTime", fmt::format("2024-{:02}-{:02}T{:02}:59:00-03:00", i % 12 + 1, i % 28 + 1, i % 24)}};
  return {{"summary", fmt::format("Reuni\xC3\xA3o de acompanhamento n\xC2\xBA {}, sala {}", i, i % 7)},
          {"description", fmt::format("Pauta: or\xC3\xA7" "amento; riscos, prazos.\nItem {} com um texto longo o bastante "
                                      "para ser dobrado em mais de uma linha f\xC3\xADsica.", i)},
          {"start", start},
          {"end", end},
          {"extendedProperties", {{"private", {{"vremEventId", fmt::format("65f0{:08x}", i)}}}}}};
}

// One resource per event, as a CalDAV collection holds them, with a few lines
// of another client in each.
const std::vector<std::string>& resources() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kEvents);
    const auto now = *vrem::calendar::model::instant("2024-04-30T09:00:00Z");
    for (int i = 0; i < kEvents; ++i) {
      std::string r = new_resource(fmt::format("{}@vrem-client", i), body_of(i), now);
      r.insert(r.rfind("END:VEVENT"), "SEQUENCE:2\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n");
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

// The same 10,000 events as one calendar text.
const std::string& calendar() {
  static const std::string all = [] {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n";
    for (const std::string& r : resources()) {
      std::size_t b = r.find("BEGIN:VEVENT");
      std::size_t e = r.rfind("END:VCALENDAR");
      out.append(r, b, e - b);
    }
    out += "END:VCALENDAR\r\n";
    return out;
  }();
  return all;
}

void BM_ReadEvents(benchmark::State& state) {
  const auto& all = resources();
  std::size_t bytes = 0;
  for (const auto& r : all) bytes += r.size();
  for (auto _ : state) {
    for (const auto& r : all) {
      auto e = to_gevent("href", r);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

void BM_ReadFirstEventOfCalendar(benchmark::State& state) {
  const std::string& text = calendar();
  for (auto _ : state) {
    auto e = to_gevent("href", text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFirstEventOfCalendar)->Unit(benchmark::kMillisecond);

void BM_PatchOneEventInCalendar(benchmark::State& state) {
  const std::string& text = calendar();
  const json body = body_of(424242);
  for (auto _ : state) {
    std::string out = patch_resource(text, body).value();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PatchOneEventInCalendar)->Unit(benchmark::kMillisecond);

void BM_PatchOneResource(benchmark::State& state) {
  const std::string& text = resources()[1];
  const json body = body_of(424242);
  for (auto _ : state) {
    std::string out = patch_resource(text, body).value();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PatchOneResource)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- recurring events in a view

// One resource around one VEVENT (and what follows it, such as overrides).
std::string around(std::string_view vevent) {
  return fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n{}END:VCALENDAR\r\n", vevent);
}

// The CalDAV view of one calendar holding these resources.
std::size_t view_all(const std::vector<std::pair<std::string, std::string>>& found, const char* from, const char* to) {
  vrem::calendar::service::DavView shown;
  shown.add("team", found, vrem::calendar::model::parse_rfc3339(from), vrem::calendar::model::parse_rfc3339(to),
            "https://cal");
  auto events = shown.take();
  benchmark::DoNotOptimize(events);
  return events.size();
}

// The CalDAV view of one calendar holding that one resource (as the client
// read it from the server's answer).
std::size_t view(const std::string& text, const char* from, const char* to) {
  thread_local std::vector<std::pair<std::string, std::string>> found;
  if (found.empty() || found.front().second != text) found = {{"/cal/r.ics", text}};
  return view_all(found, from, to);
}

// The view of 2024 of one resource: every instance of that year it shows.
void view_of_2024(benchmark::State& state, const std::string& text) {
  std::size_t shown = 0;
  for (auto _ : state) shown = view(text, "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z");
  state.counters["shown"] = static_cast<double>(shown);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Every minute since June 2023.
void BM_ViewMinutelySince2023(benchmark::State& state) {
  static const std::string text = around(
      "BEGIN:VEVENT\r\nUID:m\r\nDTSTAMP:20230101T000000Z\r\nDTSTART:20230601T000000Z\r\nDURATION:PT1M\r\n"
      "RRULE:FREQ=MINUTELY\r\nSUMMARY:Minuto\r\nEND:VEVENT\r\n");
  view_of_2024(state, text);
}
BENCHMARK(BM_ViewMinutelySince2023)->Unit(benchmark::kMillisecond);

// Hourly through 2024, every other hour excluded by an EXDATE of its own.
void BM_ViewHourlyWithExdates(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string vevent =
      "BEGIN:VEVENT\r\nUID:h\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T000000Z\r\nDURATION:PT30M\r\n"
      "RRULE:FREQ=HOURLY\r\nSUMMARY:Hora\r\n";
  for (int i = 0; i < count; ++i) {
    auto at = *vrem::calendar::model::add_seconds(*vrem::calendar::model::parse_rfc3339("2024-01-01T01:00:00Z"),
                                                  std::int64_t{7200} * i);
    vevent += "EXDATE:" + vrem::calendar::model::format_instant(at, "%Y%m%dT%H%M%SZ") + "\r\n";
  }
  vevent += "END:VEVENT\r\n";
  view_of_2024(state, around(vevent));
}
BENCHMARK(BM_ViewHourlyWithExdates)->Arg(2'000)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Daily since 2024-01-01, the first `count` days moved by an override each.
void BM_ViewDailyWithOverrides(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string text =
      "BEGIN:VEVENT\r\nUID:d\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T090000Z\r\n"
      "DTEND:20240101T100000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Dia\r\nEND:VEVENT\r\n";
  const auto first = *vrem::calendar::model::parse_rfc3339("2024-01-01T09:00:00Z");
  for (int i = 0; i < count; ++i) {
    auto at = *vrem::calendar::model::add_seconds(first, std::int64_t{86400} * i);
    auto moved = *vrem::calendar::model::add_seconds(at, 3600);
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:d\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:{0}\r\nDTSTART:{1}\r\n"
        "DURATION:PT1H\r\nSUMMARY:Dia {2}\r\nEND:VEVENT\r\n",
        vrem::calendar::model::format_instant(at, "%Y%m%dT%H%M%SZ"),
        vrem::calendar::model::format_instant(moved, "%Y%m%dT%H%M%SZ"), i);
  }
  view_of_2024(state, around(text));
}
BENCHMARK(BM_ViewDailyWithOverrides)->Arg(1'000)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Weekly, with a description of 20 MB (an HTML body with inline images).
void BM_ViewWeeklyWithHugeDescription(benchmark::State& state) {
  static const std::string text = [] {
    std::string vevent =
        "BEGIN:VEVENT\r\nUID:w\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20240101T100000\r\n"
        "DTEND;TZID=Europe/Berlin:20240101T110000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Semana\r\nDESCRIPTION:";
    std::string line(74, 'x');
    for (std::size_t n = 0; n < 20u * 1024 * 1024 / 77; ++n) vevent += line + "\r\n ";
    vevent += "fim\r\nEND:VEVENT\r\n";
    return around(vevent);
  }();
  view_of_2024(state, text);
}
BENCHMARK(BM_ViewWeeklyWithHugeDescription)->Unit(benchmark::kMillisecond);

// Hourly, with one EXDATE a thousand years away in another zone.
void BM_ViewHourlyWithFarZonedExdate(benchmark::State& state) {
  static const std::string text = around(
      "BEGIN:VEVENT\r\nUID:f\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=HOURLY\r\n"
      "EXDATE;TZID=US/Central:30260101T090000\r\nEND:VEVENT\r\n");
  std::size_t shown = 0;
  for (auto _ : state) shown = view(text, "2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z");
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_ViewHourlyWithFarZonedExdate)->Unit(benchmark::kMillisecond);

// Every second, with a description of 20 KB.
void BM_ViewSecondlyWithDescription(benchmark::State& state) {
  static const std::string text = around(
      "BEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T000000Z\r\n"
      "RRULE:FREQ=SECONDLY\r\nSUMMARY:Segundo\r\nDESCRIPTION:" +
      std::string(20 * 1024, 'y') + "\r\nEND:VEVENT\r\n");
  view_of_2024(state, text);
}
BENCHMARK(BM_ViewSecondlyWithDescription)->Unit(benchmark::kMillisecond);


// A weekly event in a zone whose two observances alternate four and three
// times a week since year 1: a zone of 623 bytes that only its rules make
// costly. `count` is added to the first rule.
std::string weekly_in_changing_zone(std::string_view count) {
  return around(fmt::format(
      "BEGIN:VTIMEZONE\r\nTZID:Oscila\r\n"
      "BEGIN:STANDARD\r\nDTSTART:00010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=MO,WE,FR,SU{}\r\nTZNAME:OST\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:00010102T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=TU,TH,SA\r\nTZNAME:ODT\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:z\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Oscila:20240101T100000\r\n"
      "DTEND;TZID=Oscila:20240101T110000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Semana\r\nEND:VEVENT\r\n",
      count));
}

void BM_ViewZoneChangingEveryFewDays(benchmark::State& state) {
  static const std::string text = weekly_in_changing_zone("");
  view_of_2024(state, text);
}
BENCHMARK(BM_ViewZoneChangingEveryFewDays)->Unit(benchmark::kMillisecond);

// A weekly event in a zone of 2,000 observances, each a yearly rule of its
// own from years 1 to 2000 (224 KB).
void BM_ViewZoneOf2000Observances(benchmark::State& state) {
  static const std::string text = [] {
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Muitas\r\n";
    for (int i = 0; i < 2'000; ++i) {
      const bool summer = i % 2 == 0;
      zone += fmt::format(
          "BEGIN:{0}\r\nDTSTART:{1:04}{2}T020000\r\nTZOFFSETFROM:{3}\r\nTZOFFSETTO:{4}\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH={5};BYDAY=-1SU\r\nTZNAME:{6}\r\nEND:{0}\r\n",
          summer ? "DAYLIGHT" : "STANDARD", i + 1, summer ? "0325" : "1025", summer ? "+0100" : "+0200",
          summer ? "+0200" : "+0100", summer ? 3 : 10, summer ? "Verao" : "Inverno");
    }
    zone += "END:VTIMEZONE\r\n";
    return around(zone +
                  "BEGIN:VEVENT\r\nUID:z\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Muitas:20240101T100000\r\n"
                  "DTEND;TZID=Muitas:20240101T110000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Semana\r\nEND:VEVENT\r\n");
  }();
  view_of_2024(state, text);
}
BENCHMARK(BM_ViewZoneOf2000Observances)->Unit(benchmark::kMillisecond);

// The same zone whose rule must be counted from year 1 to the year of the
// view, further than a view may walk: the zone reads as unknown.
void BM_ViewZoneCountedFromYear1(benchmark::State& state) {
  static const std::string text = weekly_in_changing_zone(";COUNT=100000000");
  view_of_2024(state, text);
}
BENCHMARK(BM_ViewZoneCountedFromYear1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- many resources in a view

// 200 stand-ups on weekdays since 2014-01-06, each of 3,000 instances: with
// COUNT (`state.range(0)` 1) or with the UNTIL of its last instance (0), in
// a view of a week of 2025.
void BM_ViewStandupsCountOrUntil(benchmark::State& state) {
  const bool count = state.range(0) != 0;
  std::vector<std::pair<std::string, std::string>> found;
  for (int i = 0; i < 200; ++i) {
    // The 3,000th weekday from a Monday is the Friday of its 600th week: 2025-07-04.
    const std::string end = count ? "COUNT=3000" : fmt::format("UNTIL=20250704T{:02}1500Z", 8 + i % 10);
    found.emplace_back(fmt::format("/cal/s{}.ics", i),
                       around(fmt::format("BEGIN:VEVENT\r\nUID:s{0}\r\nDTSTAMP:20140101T000000Z\r\n"
                                          "DTSTART:20140106T{1:02}1500Z\r\nDURATION:PT15M\r\n"
                                          "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;{2}\r\nSUMMARY:Daily {0}\r\n"
                                          "END:VEVENT\r\n",
                                          i, 8 + i % 10, end)));
  }
  std::size_t shown = 0;
  for (auto _ : state) shown = view_all(found, "2025-03-03T00:00:00Z", "2025-03-10T00:00:00Z");
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_ViewStandupsCountOrUntil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A calendar of a weekly series in an Outlook zone and 20 single events of July 2024.
std::vector<std::pair<std::string, std::string>> ordinary_calendar() {
  constexpr const char* kZone =
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
      "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  std::vector<std::pair<std::string, std::string>> found;
  found.emplace_back("/cal/w.ics",
                     around(std::string(kZone) +
                            "BEGIN:VEVENT\r\nUID:w\r\nDTSTAMP:20240101T000000Z\r\n"
                            "DTSTART;TZID=\"W. Europe Standard Time\":20240318T100000\r\n"
                            "DTEND;TZID=\"W. Europe Standard Time\":20240318T110000\r\nRRULE:FREQ=WEEKLY\r\n"
                            "SUMMARY:Semanal\r\nEND:VEVENT\r\n"));
  for (int i = 0; i < 20; ++i)
    found.emplace_back(fmt::format("/cal/z{}.ics", i),
                       around(fmt::format("{0}BEGIN:VEVENT\r\nUID:z{1}\r\nDTSTAMP:20240101T000000Z\r\n"
                                          "DTSTART;TZID=\"W. Europe Standard Time\":202407{2:02}T093000\r\n"
                                          "DURATION:PT1H\r\nSUMMARY:Zona {1}\r\nEND:VEVENT\r\n",
                                          kZone, i, i + 1)));
  return found;
}

// July 2024 of that calendar, without (`state.range(0)` 0) or beside (1) a
// resource of every second since 2012 with COUNT=50000000.
void BM_ViewBesideSecondlyCount(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> found;
  if (state.range(0) != 0)
    found.emplace_back("/cal/s.ics", around("BEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20120101T000000Z\r\n"
                                            "DTSTART:20120101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=50000000\r\n"
                                            "SUMMARY:Segundo\r\nEND:VEVENT\r\n"));
  for (auto& r : ordinary_calendar()) found.push_back(std::move(r));
  std::size_t shown = 0;
  for (auto _ : state) shown = view_all(found, "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z");
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_ViewBesideSecondlyCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// July 2024 of that calendar alone (`state.range(0)` 0) or beside a rule
// that another client may write: week 20 of every year without a weekday
// (1), a day's series of hours on the month's last day (2), Monday and
// Friday of week 1 (3), every other week from Saturday (4).
void BM_ViewBesideRule(benchmark::State& state) {
  static constexpr const char* kRules[] = {
      "",
      "DTSTART:20150615T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYWEEKNO=20\r\n",
      "DTSTART;VALUE=DATE:20150115\r\nRRULE:FREQ=HOURLY;COUNT=2;BYMONTHDAY=-1\r\n",
      "DTSTART:20150102T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,FR\r\n",
      "DTSTART:20150101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU,TH;WKST=SA\r\n",
  };
  std::vector<std::pair<std::string, std::string>> found;
  if (state.range(0) != 0)
    found.emplace_back("/cal/r.ics", around(fmt::format("BEGIN:VEVENT\r\nUID:r\r\nDTSTAMP:20150101T000000Z\r\n{}"
                                                        "SUMMARY:Regra\r\nEND:VEVENT\r\n",
                                                        kRules[state.range(0)])));
  for (auto& r : ordinary_calendar()) found.push_back(std::move(r));
  std::size_t shown = 0;
  for (auto _ : state) shown = view_all(found, "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z");
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_ViewBesideRule)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
