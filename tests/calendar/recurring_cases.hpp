// Recurring events as RFC 5545 reads them, the way third-party calendars
// write them: each resource with a window of the calendar view and the
// instances that window shows. The same cases run against servers that
// answer the master (expanded by the client) and one that expands them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shared/calendar.hpp"

namespace vrem::calendar::recurring {

// One row of the table that cases() returns. The rows are brace-initialised by position, so a new
// field belongs after the last one, with a default, or the rows have to change with it; a row that
// stops after its list of instances takes the default of on_server. The row carries both sides of
// a comparison: the resource and its window go in, and the instances are what must come out.
// expanded() turns that same list back into iCalendar text.
struct Case {
  // Plain pointers, here and for the window's bounds: the rows give string literals, which live as
  // long as the program. Text built at run time would have to be kept alive by something else.
  const char* what;
  // Owned by the row, because resource() and the helpers around it build the text at run time. It
  // is a whole VCALENDAR, with any VTIMEZONE that its TZIDs refer to inside it.
  std::string resource;
  // An instance that starts exactly at this time belongs to the window: the series of every fifth
  // hour lists 2024-06-10T00:00:00Z, the very start of its window, though that instance has no
  // length.
  const char* from;  // the view's window, RFC 3339
  const char* to;
  // Start and end are UTC date-times, or bare dates for an all-day event, and an event without an
  // end or a duration repeats its start. The first two spaces separate the three parts, so a title
  // may hold spaces of its own ("Duas vezes"). The order is that of std::sort on strings, since
  // shown() sorts what the view gives before the two lists are compared; with date-times of one
  // fixed width that is also the order in time.
  std::vector<std::string> shown;  // "start end title" of each instance, sorted
  // Also stored on a real server. Not where the server's own time-range
  // filter walks every instance since DTSTART (Radicale spends many seconds
  // on a rule of every few seconds begun months before the window).
  bool on_server = true;
};

// Wraps the lines of an event into a complete calendar. The body lands after UID and DTSTAMP and
// directly before END:VEVENT, so it must end in a newline. It may also close its own VEVENT and
// open another, whose end is then the one written here; that is how a series carries an override.
// Such a second VEVENT has to bring its own UID line, equal to uid, because only the first gets
// one from here. Zones, when given, are whole VTIMEZONE blocks that also end in a newline.
inline std::string resource(std::string_view uid, std::string_view body, std::string_view zones = "") {
  // The arguments follow the order of the text, zones before uid, and not that of the parameters.
  // Body and zones are passed as arguments and are no part of the format string, so braces in them
  // would be copied as they are.
  return fmt::format("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\n{}BEGIN:VEVENT\nUID:{}\n"
                     "DTSTAMP:20240101T000000Z\n{}END:VEVENT\nEND:VCALENDAR\n",
                     zones, uid, body);
}

// Outlook's zone of Central Europe, under its Windows name.
inline constexpr std::string_view kWindowsZone =
    "BEGIN:VTIMEZONE\nTZID:W. Europe Standard Time\n"
    "BEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// RFC 5545's own example zone (section 3.6.5), with the rules since 2007.
inline constexpr std::string_view kRfcZone =
    "BEGIN:VTIMEZONE\nTZID:US-Eastern\n"
    "BEGIN:DAYLIGHT\nDTSTART:20070311T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\n"
    "TZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nTZNAME:EDT\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nDTSTART:20071104T020000\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\n"
    "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\nEND:STANDARD\nEND:VTIMEZONE\n";

// Lotus Notes' zone of New York: each rule restates its observance's time of day.
inline constexpr std::string_view kLotusZone =
    "BEGIN:VTIMEZONE\nTZID:Eastern\n"
    "BEGIN:STANDARD\nDTSTART:19501105T020000\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\n"
    "RRULE:FREQ=YEARLY;BYMINUTE=0;BYHOUR=2;BYDAY=1SU;BYMONTH=11\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19500312T020000\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\n"
    "RRULE:FREQ=YEARLY;BYMINUTE=0;BYHOUR=2;BYDAY=2SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// Outlook's zone of Central Europe with one more observance, and an event
// of July in it.
inline std::string windows_zone_with(std::string_view observance) {
  // Works on a copy, as the constant is a view of a literal that other cases use unchanged.
  std::string zone(kWindowsZone);
  // Searching from the end finds the zone's closing line, and inserting at its first character
  // puts the observance after DAYLIGHT but still inside the VTIMEZONE. The observance must be a
  // full BEGIN to END block ending in a newline, or END:VTIMEZONE would be joined to its last
  // line. The search cannot fail, because the constant ends with that line.
  zone.insert(zone.rfind("END:VTIMEZONE"), observance);
  return zone;
}
// The body of a single event, to be passed to resource() with a zone from windows_zone_with(). On
// 15 July the latest onset is the daylight one of 31 March 2024, at +0200, so 09:30 is 07:30Z. The
// observances that the cases add all lead to +0100 and have their onsets in 1900 to 1910; if one
// of them took over, or the daylight rule were lost with it, the event would show at 08:30Z
// instead.
inline constexpr std::string_view kJulyInWindowsZone =
    "DTSTART;TZID=\"W. Europe Standard Time\":20240715T093000\n"
    "DTEND;TZID=\"W. Europe Standard Time\":20240715T103000\nSUMMARY:Julho\n";

// Central Europe under a name that needs quotes, as newer Outlooks write it.
inline std::string quoted_zone(std::string_view tzid) {
  // Here the name is a property's value and stands without quotes, while quoted_weekly() writes it
  // as a parameter, where ":", ";" and "," are only allowed between quotes. A reader has to strip
  // those quotes to find this definition under the same name. The offsets are the ones of
  // kWindowsZone: +0200 from the last Sunday of March, +0100 from the last Sunday of October.
  return fmt::format("BEGIN:VTIMEZONE\nTZID:{}\n"
                     "BEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
                     "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\n"
                     "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
                     "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n",
                     tzid);
}

// A weekly series at 09:30 in that zone, its second instance moved to 11:00.
inline std::string quoted_weekly(std::string_view uid, std::string_view tzid) {
  // The body closes the master's VEVENT and opens the override's, which resource() then closes.
  // {1} repeats the uid, since an override belongs to its series by UID, and RECURRENCE-ID names
  // the slot it replaces by the original time, 09:30 on 22 July, not by the new one. In July the
  // zone is at +0200, so the series shows 07:30Z on 15 and 29 July and the moved instance 09:00Z
  // on the 22nd. The quoted name stands on five lines, so each of those properties has to be split
  // correctly.
  return resource(uid,
                  fmt::format("DTSTART;TZID=\"{0}\":20240715T093000\nDTEND;TZID=\"{0}\":20240715T103000\n"
                              "RRULE:FREQ=WEEKLY;COUNT=3\nSUMMARY:Semanal\nEND:VEVENT\nBEGIN:VEVENT\nUID:{1}\n"
                              "DTSTAMP:20240101T000000Z\nRECURRENCE-ID;TZID=\"{0}\":20240722T093000\n"
                              "DTSTART;TZID=\"{0}\":20240722T110000\nDTEND;TZID=\"{0}\":20240722T120000\n"
                              "SUMMARY:Movida\n",
                              tzid, uid),
                  quoted_zone(tzid));
}

// A daily series at 09:00 in New York whose exceptions are written in UTC,
// as Google and Outlook export them.
inline std::string new_york_daily() {
  // In June 09:00 in New York is 13:00Z, and each exception has to be compared as that instant.
  // EXDATE takes out 10 June, and RECURRENCE-ID moves 17 June from 13:00Z to 15:00Z. UNTIL is
  // 12:00Z on 24 June, an hour before that day's instance, so 23 June is the last; were its digits
  // read as local time, 09:00 would come before 12:00 and the 24th would wrongly show. Three cases
  // share this text, each with a window around one of the exceptions, so changing a date here
  // affects all three.
  return resource("ny", "DTSTART;TZID=America/New_York:20240603T090000\nDTEND;TZID=America/New_York:20240603T100000\n"
                        "RRULE:FREQ=DAILY;UNTIL=20240624T120000Z\nEXDATE:20240610T130000Z\nSUMMARY:Diaria\n"
                        "END:VEVENT\nBEGIN:VEVENT\nUID:ny\nDTSTAMP:20240101T000000Z\n"
                        "RECURRENCE-ID:20240617T130000Z\nDTSTART:20240617T150000Z\nDTEND:20240617T160000Z\n"
                        "SUMMARY:Movida\n");
}

// A zone whose one observance holds `rules` rules that skip 30,000 years
// at a time (none of them ever fires), under a yearly event since year 1;
// `exdates` excludes the event's January 1 of every year but 2024.
inline std::string zone_of_rare_rules(int rules, bool exdates) {
  // The observance begins on 2 January of year 1, a day after the event's first instance. A rule
  // for 1 January every 30,000 years therefore has no date left in year 1, and its next is in year
  // 30001, beyond what a four-digit year can write. That leaves DTSTART as the only onset, and
  // from then on the offset is +0300: the event's 12:00 on 1 January 2024 is 09:00Z.
  std::string zone = "BEGIN:VTIMEZONE\nTZID:Rara\nBEGIN:STANDARD\nDTSTART:00010102T000000\nTZOFFSETFROM:+0000\n"
                     "TZOFFSETTO:+0300\n";
  // Each pass adds the same line, so the number of rules changes how much a reader has to go
  // through and never which offset applies. The cases use 300 rules, and 20 where the excluded
  // dates come on top.
  for (int i = 0; i < rules; ++i) zone += "RRULE:FREQ=YEARLY;INTERVAL=30000;BYMONTH=1;BYMONTHDAY=1\n";
  zone += "END:STANDARD\nEND:VTIMEZONE\n";
  // Collects the values of one EXDATE property, separated by commas; it stays empty when exdates
  // is false.
  std::string excluded;
  // exdates is tested in the loop's condition, so without it the body never runs. The years go as
  // far as the rule's COUNT=9000, which makes 8,999 values with 2024 left out. {:04} writes year 1
  // as 0001, since a date needs eight digits, and the empty string marks the first value, the one
  // without a comma before it.
  for (int year = 1; exdates && year <= 9000; ++year)
    if (year != 2024) excluded += fmt::format("{}{:04}0101T120000", excluded.empty() ? "" : ",", year);
  // The property's name is added only when there are values, so no empty EXDATE line is written.
  // The times are given in the event's own zone and at its own 12:00, so each names its instance
  // by the same wall-clock time, whatever the offset of that year.
  if (!excluded.empty()) excluded = "EXDATE;TZID=Rara:" + excluded + "\n";
  // 1 January exists in every year, so COUNT=9000 runs from year 1 to year 9000 and 2024 is the
  // 2,024th instance. The zone goes in as the third argument, ahead of the event that refers to
  // it.
  return resource("rare", "DTSTART;TZID=Rara:00010101T120000\nDURATION:PT1H\nRRULE:FREQ=YEARLY;COUNT=9000\n" +
                              excluded + "SUMMARY:Ano\n",
                  zone);
}

// "start end title" of an hour at `hour` on each day from `first` to `last`
// of a month ("2026-05-"), in UTC.
inline std::vector<std::string> hourly_days(std::string_view month, int first, int last, std::string_view hour,
                                            std::string_view title) {
  // The range includes both ends and is empty when last is before first. The days come out
  // ascending and at one width, so the result is already in the sorted order that Case::shown
  // needs. The caller keeps the days within the month, as nothing here looks at its length.
  std::vector<std::string> out;
  // month brings its own trailing hyphen and hour its two digits, as both are copied as they
  // stand; only the day and the end's hour are padded here. "09" is read in base ten, so its end
  // is "10". The end stays on the same day, which limits hour to "22" at the latest. For
  // "2026-05-", day 11, "09" and "W20" the string is "2026-05-11T09:00:00Z 2026-05-11T10:00:00Z
  // W20".
  for (int d = first; d <= last; ++d)
    out.push_back(fmt::format("{0}{1:02}T{2}:00:00Z {0}{1:02}T{3:02}:00:00Z {4}", month, d, hour,
                              std::stoi(std::string(hour)) + 1, title));
  return out;
}

// Builds the whole table anew on each call, the long resources of zone_of_rare_rules() included,
// so a caller does well to keep the result; a reference to a row of the temporary would dangle.
// Many windows are placed just around what their rule can get wrong: a change of offset, the last
// counted instance, or a date far from DTSTART. Moving a window means working out its instances
// again.
inline std::vector<Case> cases() {
  // Some of the sums behind the rows. Every fifth hour: from 1 January 09:00 to 10 June 00:00 are
  // 3,855 hours, exactly 771 steps. 3,000 weekdays are 600 weeks, so the last is Friday 4 July
  // 2025. 50,000,000 seconds are 578 days and 60,800 seconds, and as DTSTART counts as the first,
  // the last falls at 16:53:19. The 31st comes seven times a year: 28 by the end of 2023, then
  // January and March 2024 make 30.
  return {
      {"a UTC UNTIL keeps the last instance of a zoned series",
       resource("kyiv", "DTSTART;TZID=Europe/Kiev:20240825T140000\nDTEND;TZID=Europe/Kiev:20240825T150000\n"
                        "RRULE:FREQ=DAILY;UNTIL=20240828T110000Z\nSUMMARY:Kyiv\n"),
       "2024-08-27T00:00:00Z", "2024-09-01T00:00:00Z",
       {"2024-08-27T11:00:00Z 2024-08-27T12:00:00Z Kyiv", "2024-08-28T11:00:00Z 2024-08-28T12:00:00Z Kyiv"}},
      {"a UTC UNTIL ends a zoned series before the instance past it",
       new_york_daily(), "2024-06-22T00:00:00Z", "2024-07-01T00:00:00Z",
       {"2024-06-22T13:00:00Z 2024-06-22T14:00:00Z Diaria", "2024-06-23T13:00:00Z 2024-06-23T14:00:00Z Diaria"}},
      {"a UTC EXDATE removes its instance of a zoned series",
       new_york_daily(), "2024-06-09T00:00:00Z", "2024-06-12T00:00:00Z",
       {"2024-06-09T13:00:00Z 2024-06-09T14:00:00Z Diaria", "2024-06-11T13:00:00Z 2024-06-11T14:00:00Z Diaria"}},
      {"a UTC RECURRENCE-ID replaces its instance of a zoned series",
       new_york_daily(), "2024-06-16T00:00:00Z", "2024-06-19T00:00:00Z",
       {"2024-06-16T13:00:00Z 2024-06-16T14:00:00Z Diaria", "2024-06-17T15:00:00Z 2024-06-17T16:00:00Z Movida",
        "2024-06-18T13:00:00Z 2024-06-18T14:00:00Z Diaria"}},
      {"an instance in New York's spring gap takes the offset before it",
       resource("gap-ny", "DTSTART;TZID=America/New_York:20240308T023000\nDURATION:PT30M\n"
                          "RRULE:FREQ=DAILY;COUNT=4\nSUMMARY:Madrugada\n"),
       "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z",
       {"2024-03-08T07:30:00Z 2024-03-08T08:00:00Z Madrugada", "2024-03-09T07:30:00Z 2024-03-09T08:00:00Z Madrugada",
        "2024-03-10T07:30:00Z 2024-03-10T08:00:00Z Madrugada", "2024-03-11T06:30:00Z 2024-03-11T07:00:00Z Madrugada"}},
      {"London's last Sunday of March at 01:00",
       resource("gap-london", "DTSTART;TZID=Europe/London:20230326T010000\nDTEND;TZID=Europe/London:20230326T013000\n"
                              "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nSUMMARY:Londres\n"),
       "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z", {"2024-03-31T01:00:00Z 2024-03-31T01:30:00Z Londres"}},
      {"São Paulo's midnight skipped on 2018-11-04",
       resource("gap-sp", "DTSTART;TZID=America/Sao_Paulo:20181103T000000\nDURATION:PT1H\n"
                          "RRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Meia-noite\n"),
       "2018-11-01T00:00:00Z", "2018-12-01T00:00:00Z",
       {"2018-11-03T03:00:00Z 2018-11-03T04:00:00Z Meia-noite", "2018-11-04T03:00:00Z 2018-11-04T04:00:00Z Meia-noite",
        "2018-11-05T02:00:00Z 2018-11-05T03:00:00Z Meia-noite"}},
      {"every instance lasts the master's exact duration, at an ambiguous hour too",
       resource("fall", "DTSTART;TZID=America/New_York:20241101T013000\nDTEND;TZID=America/New_York:20241101T020000\n"
                        "RRULE:FREQ=DAILY\nSUMMARY:Outono\n"),
       "2024-11-02T00:00:00Z", "2024-11-05T00:00:00Z",
       {"2024-11-02T05:30:00Z 2024-11-02T06:00:00Z Outono", "2024-11-03T05:30:00Z 2024-11-03T06:00:00Z Outono",
        "2024-11-04T06:30:00Z 2024-11-04T07:00:00Z Outono"}},
      {"RDATE adds to the rule's instances",
       resource("rdate", "DTSTART:20240501T130000Z\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;COUNT=2\n"
                         "RDATE:20240504T090000Z,20240520T090000Z\nSUMMARY:Extra\n"),
       "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z",
       {"2024-05-01T13:00:00Z 2024-05-01T14:00:00Z Extra", "2024-05-04T09:00:00Z 2024-05-04T10:00:00Z Extra",
        "2024-05-08T13:00:00Z 2024-05-08T14:00:00Z Extra", "2024-05-20T09:00:00Z 2024-05-20T10:00:00Z Extra"}},
      {"RDATE without a rule is a recurring event",
       resource("rdate-only", "DTSTART;TZID=Europe/Berlin:20240501T100000\nDTEND;TZID=Europe/Berlin:20240501T110000\n"
                              "RDATE;TZID=Europe/Berlin:20240510T100000\nSUMMARY:Duas vezes\n"),
       "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z",
       {"2024-05-01T08:00:00Z 2024-05-01T09:00:00Z Duas vezes", "2024-05-10T08:00:00Z 2024-05-10T09:00:00Z Duas vezes"}},
      {"a zone defined by the resource's VTIMEZONE under a Windows name",
       resource("outlook", "DTSTART;TZID=\"W. Europe Standard Time\":20240318T100000\n"
                           "DTEND;TZID=\"W. Europe Standard Time\":20240318T110000\n"
                           "RRULE:FREQ=WEEKLY;COUNT=3\nSUMMARY:Outlook\n",
                kWindowsZone),
       "2024-03-01T00:00:00Z", "2024-05-01T00:00:00Z",
       {"2024-03-18T09:00:00Z 2024-03-18T10:00:00Z Outlook", "2024-03-25T09:00:00Z 2024-03-25T10:00:00Z Outlook",
        "2024-04-01T08:00:00Z 2024-04-01T09:00:00Z Outlook"}},
      {"Lotus Notes' rules that restate their observance's time of day",
       resource("lotus", "DTSTART;TZID=\"Eastern\":20241030T093000\nDTEND;TZID=\"Eastern\":20241030T103000\n"
                         "RRULE:FREQ=WEEKLY;COUNT=2\nSUMMARY:Lotus\n",
                kLotusZone),
       "2024-10-01T00:00:00Z", "2024-12-01T00:00:00Z",
       {"2024-10-30T13:30:00Z 2024-10-30T14:30:00Z Lotus", "2024-11-06T14:30:00Z 2024-11-06T15:30:00Z Lotus"}},
      {"a quoted zone name that holds \":\", override included",
       quoted_weekly("colon", "(UTC+01:00) Amsterdam, Berlin, Bern"), "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z",
       {"2024-07-15T07:30:00Z 2024-07-15T08:30:00Z Semanal", "2024-07-22T09:00:00Z 2024-07-22T10:00:00Z Movida",
        "2024-07-29T07:30:00Z 2024-07-29T08:30:00Z Semanal"}},
      {"a quoted zone name that holds \";\"",
       quoted_weekly("semicolon", "Amsterdam; Berlin"), "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z",
       {"2024-07-15T07:30:00Z 2024-07-15T08:30:00Z Semanal", "2024-07-22T09:00:00Z 2024-07-22T10:00:00Z Movida",
        "2024-07-29T07:30:00Z 2024-07-29T08:30:00Z Semanal"}},
      {"every fifth hour keeps DTSTART's phase months later",
       resource("h5", "DTSTART:20240101T090000Z\nRRULE:FREQ=HOURLY;INTERVAL=5\nSUMMARY:H5\n"),
       "2024-06-10T00:00:00Z", "2024-06-11T00:00:00Z",
       {"2024-06-10T00:00:00Z 2024-06-10T00:00:00Z H5", "2024-06-10T05:00:00Z 2024-06-10T05:00:00Z H5",
        "2024-06-10T10:00:00Z 2024-06-10T10:00:00Z H5", "2024-06-10T15:00:00Z 2024-06-10T15:00:00Z H5",
        "2024-06-10T20:00:00Z 2024-06-10T20:00:00Z H5"}},
      {"every seventh hour keeps DTSTART's phase months later",
       resource("h7", "DTSTART:20240101T090000Z\nRRULE:FREQ=HOURLY;INTERVAL=7\nSUMMARY:H7\n"),
       "2024-06-10T00:00:00Z", "2024-06-11T00:00:00Z",
       {"2024-06-10T02:00:00Z 2024-06-10T02:00:00Z H7", "2024-06-10T09:00:00Z 2024-06-10T09:00:00Z H7",
        "2024-06-10T16:00:00Z 2024-06-10T16:00:00Z H7", "2024-06-10T23:00:00Z 2024-06-10T23:00:00Z H7"}},
      {"every 997th minute keeps DTSTART's phase months later",
       resource("m997", "DTSTART:20240101T090000Z\nRRULE:FREQ=MINUTELY;INTERVAL=997\nSUMMARY:M997\n"),
       "2024-06-10T00:00:00Z", "2024-06-12T00:00:00Z",
       {"2024-06-10T00:04:00Z 2024-06-10T00:04:00Z M997", "2024-06-10T16:41:00Z 2024-06-10T16:41:00Z M997",
        "2024-06-11T09:18:00Z 2024-06-11T09:18:00Z M997"}},
      {"every seventh second keeps DTSTART's phase months later",
       resource("s7", "DTSTART:20240101T090000Z\nRRULE:FREQ=SECONDLY;INTERVAL=7\nSUMMARY:S7\n"),
       "2024-06-10T00:00:00Z", "2024-06-10T00:00:30Z",
       {"2024-06-10T00:00:04Z 2024-06-10T00:00:04Z S7", "2024-06-10T00:00:11Z 2024-06-10T00:00:11Z S7",
        "2024-06-10T00:00:18Z 2024-06-10T00:00:18Z S7", "2024-06-10T00:00:25Z 2024-06-10T00:00:25Z S7"},
       false},
      {"a DURATION of a day ends at the same wall-clock time across a change",
       resource("p1d", "DTSTART;TZID=Europe/Berlin:20240329T120000\nDURATION:P1D\nRRULE:FREQ=DAILY\n"
                       "SUMMARY:Dia\n"),
       "2024-03-29T00:00:00Z", "2024-04-01T00:00:00Z",
       {"2024-03-29T11:00:00Z 2024-03-30T11:00:00Z Dia", "2024-03-30T11:00:00Z 2024-03-31T10:00:00Z Dia",
        "2024-03-31T10:00:00Z 2024-04-01T10:00:00Z Dia"}},
      {"a zone defined by the resource's VTIMEZONE under the RFC's name",
       resource("rfc", "DTSTART;TZID=US-Eastern:20240301T090000\nDTEND;TZID=US-Eastern:20240301T100000\n"
                       "RRULE:FREQ=MONTHLY;COUNT=2\nSUMMARY:RFC\n",
                kRfcZone),
       "2024-03-01T00:00:00Z", "2024-05-01T00:00:00Z",
       {"2024-03-01T14:00:00Z 2024-03-01T15:00:00Z RFC", "2024-04-01T13:00:00Z 2024-04-01T14:00:00Z RFC"}},
      {"a COUNT series of weekdays ends at its 3,000th instance, years later",
       resource("standup", "DTSTART:20140106T091500Z\nDURATION:PT15M\n"
                           "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=3000\nSUMMARY:Daily\n"),
       "2025-06-30T00:00:00Z", "2025-07-14T00:00:00Z",
       {"2025-06-30T09:15:00Z 2025-06-30T09:30:00Z Daily", "2025-07-01T09:15:00Z 2025-07-01T09:30:00Z Daily",
        "2025-07-02T09:15:00Z 2025-07-02T09:30:00Z Daily", "2025-07-03T09:15:00Z 2025-07-03T09:30:00Z Daily",
        "2025-07-04T09:15:00Z 2025-07-04T09:30:00Z Daily"}},
      {"a COUNT series on two days of every month, in a zone, ends at its 500th",
       resource("fortnight", "DTSTART;TZID=Europe/Berlin:20100115T180000\nDURATION:PT1H\n"
                             "RRULE:FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=500\nSUMMARY:Quinzena\n"),
       "2030-08-01T00:00:00Z", "2030-12-01T00:00:00Z",
       {"2030-08-01T16:00:00Z 2030-08-01T17:00:00Z Quinzena", "2030-08-15T16:00:00Z 2030-08-15T17:00:00Z Quinzena",
        "2030-09-01T16:00:00Z 2030-09-01T17:00:00Z Quinzena", "2030-09-15T16:00:00Z 2030-09-15T17:00:00Z Quinzena",
        "2030-10-01T16:00:00Z 2030-10-01T17:00:00Z Quinzena", "2030-10-15T16:00:00Z 2030-10-15T17:00:00Z Quinzena",
        "2030-11-01T17:00:00Z 2030-11-01T18:00:00Z Quinzena"}},
      {"a yearly COUNT series on the second Tuesday of two months ends at its 40th",
       resource("semester", "DTSTART;TZID=America/New_York:20050308T100000\nDURATION:PT1H\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=3,9;BYDAY=2TU;COUNT=40\nSUMMARY:Semestre\n"),
       "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
       {"2024-03-12T14:00:00Z 2024-03-12T15:00:00Z Semestre", "2024-09-10T14:00:00Z 2024-09-10T15:00:00Z Semestre"}},
      {"a COUNT series of every third day on three weekdays ends at its 1,000th",
       resource("third", "DTSTART:20150105T070000Z\nDURATION:PT30M\n"
                         "RRULE:FREQ=DAILY;INTERVAL=3;BYDAY=MO,WE,FR;COUNT=1000\nSUMMARY:Tres\n"),
       "2034-01-01T00:00:00Z", "2034-06-01T00:00:00Z",
       {"2034-01-04T07:00:00Z 2034-01-04T07:30:00Z Tres", "2034-01-13T07:00:00Z 2034-01-13T07:30:00Z Tres",
        "2034-01-16T07:00:00Z 2034-01-16T07:30:00Z Tres", "2034-01-25T07:00:00Z 2034-01-25T07:30:00Z Tres",
        "2034-02-03T07:00:00Z 2034-02-03T07:30:00Z Tres", "2034-02-06T07:00:00Z 2034-02-06T07:30:00Z Tres",
        "2034-02-15T07:00:00Z 2034-02-15T07:30:00Z Tres", "2034-02-24T07:00:00Z 2034-02-24T07:30:00Z Tres",
        "2034-02-27T07:00:00Z 2034-02-27T07:30:00Z Tres"}},
      {"a COUNT series on the 31st counts only the months that have one",
       resource("m31", "DTSTART:20200131T120000Z\nRRULE:FREQ=MONTHLY;COUNT=30\nSUMMARY:Fim do mes\n"),
       "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
       {"2024-01-31T12:00:00Z 2024-01-31T12:00:00Z Fim do mes", "2024-03-31T12:00:00Z 2024-03-31T12:00:00Z Fim do mes"}},
      {"every second, 50,000,000 times, ends a year and a half later",
       resource("s50m", "DTSTART:20240101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=50000000\nSUMMARY:Segundo\n"),
       "2025-08-01T16:53:15Z", "2025-08-01T16:53:25Z",
       {"2025-08-01T16:53:15Z 2025-08-01T16:53:15Z Segundo", "2025-08-01T16:53:16Z 2025-08-01T16:53:16Z Segundo",
        "2025-08-01T16:53:17Z 2025-08-01T16:53:17Z Segundo", "2025-08-01T16:53:18Z 2025-08-01T16:53:18Z Segundo",
        "2025-08-01T16:53:19Z 2025-08-01T16:53:19Z Segundo"},
       false},
      {"a zone of 300 rules that skip 30,000 years at a time, under a yearly series since year 1",
       zone_of_rare_rules(300, false), "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
       {"2024-01-01T09:00:00Z 2024-01-01T10:00:00Z Ano"}, false},
      {"the same zone of 20 such rules, the series' January 1 of every year but 2024 excluded",
       zone_of_rare_rules(20, true), "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
       {"2024-01-01T09:00:00Z 2024-01-01T10:00:00Z Ano"}, false},
      {"every other hour within working hours keeps its interval",
       resource("h2", "DTSTART:20240603T090000Z\nRRULE:FREQ=HOURLY;INTERVAL=2;BYHOUR=9,10,11,12,13,14,15,16,17\n"
                      "SUMMARY:H2\n"),
       "2024-06-03T00:00:00Z", "2024-06-04T00:00:00Z",
       {"2024-06-03T09:00:00Z 2024-06-03T09:00:00Z H2", "2024-06-03T11:00:00Z 2024-06-03T11:00:00Z H2",
        "2024-06-03T13:00:00Z 2024-06-03T13:00:00Z H2", "2024-06-03T15:00:00Z 2024-06-03T15:00:00Z H2",
        "2024-06-03T17:00:00Z 2024-06-03T17:00:00Z H2"}},
      {"every other hour within working hours keeps its interval years later",
       resource("h2", "DTSTART:20240603T090000Z\nRRULE:FREQ=HOURLY;INTERVAL=2;BYHOUR=9,10,11,12,13,14,15,16,17\n"
                      "SUMMARY:H2\n"),
       "2027-03-10T00:00:00Z", "2027-03-11T00:00:00Z",
       {"2027-03-10T09:00:00Z 2027-03-10T09:00:00Z H2", "2027-03-10T11:00:00Z 2027-03-10T11:00:00Z H2",
        "2027-03-10T13:00:00Z 2027-03-10T13:00:00Z H2", "2027-03-10T15:00:00Z 2027-03-10T15:00:00Z H2",
        "2027-03-10T17:00:00Z 2027-03-10T17:00:00Z H2"}},
      {"every 50 minutes within working hours keeps DTSTART's grid in 2027",
       resource("m50", "DTSTART:20240603T090000Z\nRRULE:FREQ=MINUTELY;INTERVAL=50;BYHOUR=9,10,11,12,13,14,15,16\n"
                       "SUMMARY:M50\n"),
       "2027-05-04T00:00:00Z", "2027-05-05T00:00:00Z",
       {"2027-05-04T09:00:00Z 2027-05-04T09:00:00Z M50", "2027-05-04T09:50:00Z 2027-05-04T09:50:00Z M50",
        "2027-05-04T10:40:00Z 2027-05-04T10:40:00Z M50", "2027-05-04T11:30:00Z 2027-05-04T11:30:00Z M50",
        "2027-05-04T12:20:00Z 2027-05-04T12:20:00Z M50", "2027-05-04T13:10:00Z 2027-05-04T13:10:00Z M50",
        "2027-05-04T14:00:00Z 2027-05-04T14:00:00Z M50", "2027-05-04T14:50:00Z 2027-05-04T14:50:00Z M50",
        "2027-05-04T15:40:00Z 2027-05-04T15:40:00Z M50", "2027-05-04T16:30:00Z 2027-05-04T16:30:00Z M50"}},
      {"every 50 minutes within working hours keeps DTSTART's grid in 2035",
       resource("m50", "DTSTART:20240603T090000Z\nRRULE:FREQ=MINUTELY;INTERVAL=50;BYHOUR=9,10,11,12,13,14,15,16\n"
                       "SUMMARY:M50\n"),
       "2035-11-20T00:00:00Z", "2035-11-21T00:00:00Z",
       {"2035-11-20T09:20:00Z 2035-11-20T09:20:00Z M50", "2035-11-20T10:10:00Z 2035-11-20T10:10:00Z M50",
        "2035-11-20T11:00:00Z 2035-11-20T11:00:00Z M50", "2035-11-20T11:50:00Z 2035-11-20T11:50:00Z M50",
        "2035-11-20T12:40:00Z 2035-11-20T12:40:00Z M50", "2035-11-20T13:30:00Z 2035-11-20T13:30:00Z M50",
        "2035-11-20T14:20:00Z 2035-11-20T14:20:00Z M50", "2035-11-20T15:10:00Z 2035-11-20T15:10:00Z M50",
        "2035-11-20T16:00:00Z 2035-11-20T16:00:00Z M50", "2035-11-20T16:50:00Z 2035-11-20T16:50:00Z M50"}},
      {"every 7,919 seconds at minutes 0 and 30 shows only the grid's steps there",
       resource("s7919", "DTSTART:20240603T090000Z\nRRULE:FREQ=SECONDLY;INTERVAL=7919;BYMINUTE=0,30\n"
                         "SUMMARY:S7919\n"),
       "2024-07-01T00:00:00Z", "2024-07-03T00:00:00Z",
       {"2024-07-01T03:30:57Z 2024-07-01T03:30:57Z S7919", "2024-07-01T14:30:52Z 2024-07-01T14:30:52Z S7919",
        "2024-07-02T01:30:47Z 2024-07-02T01:30:47Z S7919", "2024-07-02T12:30:42Z 2024-07-02T12:30:42Z S7919",
        "2024-07-02T23:30:37Z 2024-07-02T23:30:37Z S7919"}},
      {"every 997 minutes within four hours of the day begins with DTSTART",
       resource("m997h", "DTSTART:20240603T090000Z\nRRULE:FREQ=MINUTELY;INTERVAL=997;BYHOUR=1,2,3,9\n"
                         "SUMMARY:M997\n"),
       "2024-06-03T00:00:00Z", "2024-06-10T00:00:00Z",
       {"2024-06-03T09:00:00Z 2024-06-03T09:00:00Z M997", "2024-06-04T01:37:00Z 2024-06-04T01:37:00Z M997",
        "2024-06-06T03:28:00Z 2024-06-06T03:28:00Z M997"}},
      {"every third hour of a Sunday the 31st in Berlin, to its 20th instance, across a change",
       resource("h3", "DTSTART;TZID=Europe/Berlin:20240331T080000\nDURATION:PT1H\n"
                      "RRULE:FREQ=HOURLY;INTERVAL=3;BYDAY=SU;BYMONTHDAY=31;COUNT=20\nSUMMARY:H3\n"),
       "2024-03-01T00:00:00Z", "2027-01-01T00:00:00Z",
       {"2024-03-31T06:00:00Z 2024-03-31T07:00:00Z H3", "2024-03-31T09:00:00Z 2024-03-31T10:00:00Z H3",
        "2024-03-31T12:00:00Z 2024-03-31T13:00:00Z H3", "2024-03-31T15:00:00Z 2024-03-31T16:00:00Z H3",
        "2024-03-31T18:00:00Z 2024-03-31T19:00:00Z H3", "2024-03-31T21:00:00Z 2024-03-31T22:00:00Z H3",
        "2025-08-31T00:00:00Z 2025-08-31T01:00:00Z H3", "2025-08-31T03:00:00Z 2025-08-31T04:00:00Z H3",
        "2025-08-31T06:00:00Z 2025-08-31T07:00:00Z H3", "2025-08-31T09:00:00Z 2025-08-31T10:00:00Z H3",
        "2025-08-31T12:00:00Z 2025-08-31T13:00:00Z H3", "2025-08-31T15:00:00Z 2025-08-31T16:00:00Z H3",
        "2025-08-31T18:00:00Z 2025-08-31T19:00:00Z H3", "2025-08-31T21:00:00Z 2025-08-31T22:00:00Z H3",
        "2026-05-31T00:00:00Z 2026-05-31T01:00:00Z H3", "2026-05-31T03:00:00Z 2026-05-31T04:00:00Z H3",
        "2026-05-31T06:00:00Z 2026-05-31T07:00:00Z H3", "2026-05-31T09:00:00Z 2026-05-31T10:00:00Z H3",
        "2026-05-31T12:00:00Z 2026-05-31T13:00:00Z H3", "2026-05-31T15:00:00Z 2026-05-31T16:00:00Z H3"}},
      {"an observance on a day of the year leaves the zone's others in force",
       resource("yearday", kJulyInWindowsZone,
                windows_zone_with("BEGIN:STANDARD\nDTSTART:19000101T000000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0100\n"
                                  "RRULE:FREQ=YEARLY;BYYEARDAY=1;UNTIL=19100101T000000Z\nEND:STANDARD\n")),
       "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z", {"2024-07-15T07:30:00Z 2024-07-15T08:30:00Z Julho"}},
      {"an observance whose BYHOUR is not its own time leaves the zone's others in force",
       resource("byhour", kJulyInWindowsZone,
                windows_zone_with("BEGIN:STANDARD\nDTSTART:19000101T000000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0100\n"
                                  "RRULE:FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1;BYHOUR=5;UNTIL=19100101T000000Z\n"
                                  "END:STANDARD\n")),
       "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z", {"2024-07-15T07:30:00Z 2024-07-15T08:30:00Z Julho"}},
      {"an observance that begins on a DATE leaves the zone's others in force",
       resource("dated", kJulyInWindowsZone,
                windows_zone_with("BEGIN:STANDARD\nDTSTART;VALUE=DATE:19000101\nTZOFFSETFROM:+0100\n"
                                  "TZOFFSETTO:+0100\nEND:STANDARD\n")),
       "2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z", {"2024-07-15T07:30:00Z 2024-07-15T08:30:00Z Julho"},
       false},  // a real server refuses to store it
      {"a rule of another calendar scale, RSCALE=GREGORIAN, reads as the Gregorian rule",
       resource("rscale", "DTSTART:20240229T100000Z\nDURATION:PT1H\nRRULE:RSCALE=GREGORIAN;FREQ=YEARLY;COUNT=4\n"
                          "SUMMARY:Bissexto\n"),
       "2024-01-01T00:00:00Z", "2040-01-01T00:00:00Z",
       {"2024-02-29T10:00:00Z 2024-02-29T11:00:00Z Bissexto", "2028-02-29T10:00:00Z 2028-02-29T11:00:00Z Bissexto",
        "2032-02-29T10:00:00Z 2032-02-29T11:00:00Z Bissexto", "2036-02-29T10:00:00Z 2036-02-29T11:00:00Z Bissexto"},
       false},  // a real server refuses to store it
      // Rules as RFC 5545 (section 3.3.10) reads them, each instance worked
      // out by hand on the calendar; the RFC's own examples among them.
      {"week 20 of every year, no weekday named: its seven days, from a start after it",
       resource("wk20", "DTSTART:20250615T090000\nDURATION:PT1H\nRRULE:FREQ=YEARLY;BYWEEKNO=20\nSUMMARY:W20\n"),
       "2026-05-01T00:00:00Z", "2026-06-01T00:00:00Z", hourly_days("2026-05-", 11, 17, "09", "W20"), false},
      {"week 20 of every year from its Monday shows that week",
       resource("wk20m", "DTSTART:20250512T090000\nDURATION:PT1H\nRRULE:FREQ=YEARLY;BYWEEKNO=20\nSUMMARY:W20\n"),
       "2025-05-01T00:00:00Z", "2025-06-01T00:00:00Z", hourly_days("2025-05-", 12, 18, "09", "W20"), false},
      {"Monday and Friday of week 1, none from the week 53 before it",
       resource("wk1", "DTSTART:20150102T100000Z\nDURATION:PT1H\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,FR\n"
                       "SUMMARY:W1\n"),
       "2015-12-20T00:00:00Z", "2016-01-20T00:00:00Z",
       {"2016-01-04T10:00:00Z 2016-01-04T11:00:00Z W1", "2016-01-08T10:00:00Z 2016-01-08T11:00:00Z W1"}, false},
      {"Monday and Friday of week 1, its Monday in the December before",
       resource("wk1", "DTSTART:20150102T100000Z\nDURATION:PT1H\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,FR\n"
                       "SUMMARY:W1\n"),
       "2019-12-20T00:00:00Z", "2020-01-20T00:00:00Z",
       {"2019-12-30T10:00:00Z 2019-12-30T11:00:00Z W1", "2020-01-03T10:00:00Z 2020-01-03T11:00:00Z W1"}, false},
      {"a day's series of hours on the month's last day is that day once",
       resource("date-hourly", "DTSTART;VALUE=DATE:20240131\nRRULE:FREQ=HOURLY;COUNT=2;BYMONTHDAY=-1\n"
                               "SUMMARY:Dia\n"),
       "2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z", {"2024-01-31 2024-01-31 Dia"}, false},
      {"every other week from Saturday on three weekdays, DTSTART first",
       resource("wkst-sa", "DTSTART:20240104T090000Z\nDURATION:PT1H\n"
                           "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU,TH;WKST=SA\nSUMMARY:SA\n"),
       "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
       {"2024-01-04T09:00:00Z 2024-01-04T10:00:00Z SA", "2024-01-14T09:00:00Z 2024-01-14T10:00:00Z SA",
        "2024-01-16T09:00:00Z 2024-01-16T10:00:00Z SA", "2024-01-18T09:00:00Z 2024-01-18T10:00:00Z SA",
        "2024-01-28T09:00:00Z 2024-01-28T10:00:00Z SA", "2024-01-30T09:00:00Z 2024-01-30T10:00:00Z SA"}},
      {"the RFC's every other week on Tuesday and Sunday, weeks from Monday",
       resource("wkst-mo", "DTSTART;TZID=America/New_York:19970805T090000\nDURATION:PT1H\n"
                           "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO\nSUMMARY:MO\n"),
       "1997-08-01T00:00:00Z", "1997-10-01T00:00:00Z",
       {"1997-08-05T13:00:00Z 1997-08-05T14:00:00Z MO", "1997-08-10T13:00:00Z 1997-08-10T14:00:00Z MO",
        "1997-08-19T13:00:00Z 1997-08-19T14:00:00Z MO", "1997-08-24T13:00:00Z 1997-08-24T14:00:00Z MO"}},
      {"the RFC's every other week on Tuesday and Sunday, weeks from Sunday",
       resource("wkst-su", "DTSTART;TZID=America/New_York:19970805T090000\nDURATION:PT1H\n"
                           "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU\nSUMMARY:SU\n"),
       "1997-08-01T00:00:00Z", "1997-10-01T00:00:00Z",
       {"1997-08-05T13:00:00Z 1997-08-05T14:00:00Z SU", "1997-08-17T13:00:00Z 1997-08-17T14:00:00Z SU",
        "1997-08-19T13:00:00Z 1997-08-19T14:00:00Z SU", "1997-08-31T13:00:00Z 1997-08-31T14:00:00Z SU"}},
      {"the second Tuesday, 12 times, ends in December",
       resource("2tu", "DTSTART:20240109T100000Z\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=12\n"
                       "SUMMARY:2TU\n"),
       "2024-12-01T00:00:00Z", "2025-02-01T00:00:00Z", {"2024-12-10T10:00:00Z 2024-12-10T11:00:00Z 2TU"}},
      {"every third month on the first Wednesday, 8 times, ends in October 2025",
       resource("1we", "DTSTART:20240103T100000Z\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;INTERVAL=3;BYDAY=1WE;COUNT=8\n"
                       "SUMMARY:1WE\n"),
       "2025-10-01T00:00:00Z", "2026-02-01T00:00:00Z", {"2025-10-01T10:00:00Z 2025-10-01T11:00:00Z 1WE"}},
      {"the last Sunday, 12 times, ends in December",
       resource("-1su", "DTSTART:20240128T100000Z\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;BYDAY=-1SU;COUNT=12\n"
                        "SUMMARY:-1SU\n"),
       "2024-12-01T00:00:00Z", "2025-02-01T00:00:00Z", {"2024-12-29T10:00:00Z 2024-12-29T11:00:00Z -1SU"}},
      {"the first Saturday and Sunday, 20 times, end in October",
       resource("1sa1su", "DTSTART:20240106T100000Z\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;BYDAY=1SA,1SU;COUNT=20\n"
                          "SUMMARY:1SA\n"),
       "2024-10-01T00:00:00Z", "2024-12-01T00:00:00Z",
       {"2024-10-05T10:00:00Z 2024-10-05T11:00:00Z 1SA", "2024-10-06T10:00:00Z 2024-10-06T11:00:00Z 1SA"}},
      {"the fourth day from the month's end, 12 times, ends in December",
       resource("-4", "DTSTART:20240128T100000Z\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-4;COUNT=12\n"
                      "SUMMARY:-4\n"),
       "2024-12-01T00:00:00Z", "2025-02-01T00:00:00Z", {"2024-12-28T10:00:00Z 2024-12-28T11:00:00Z -4"}},
      {"every other month on the second last Saturday and Thursday, 100 times, in 2028",
       resource("-2sa", "DTSTART:20210722T100000Z\nDURATION:PT1H\n"
                        "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=-2SA,-2TH;COUNT=100\nSUMMARY:-2\n"),
       "2027-12-01T00:00:00Z", "2028-02-01T00:00:00Z",
       {"2028-01-20T10:00:00Z 2028-01-20T11:00:00Z -2", "2028-01-22T10:00:00Z 2028-01-22T11:00:00Z -2"}},
      {"the same, at its last two instances in September 2029",
       resource("-2sa", "DTSTART:20210722T100000Z\nDURATION:PT1H\n"
                        "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=-2SA,-2TH;COUNT=100\nSUMMARY:-2\n"),
       "2029-08-01T00:00:00Z", "2030-02-01T00:00:00Z",
       {"2029-09-20T10:00:00Z 2029-09-20T11:00:00Z -2", "2029-09-22T10:00:00Z 2029-09-22T11:00:00Z -2"}},
  };
}

// The case as a server that expands answers it (RFC 4791 section 9.6.5):
// each instance one VEVENT in UTC with its RECURRENCE-ID, and no master.
inline std::string expanded(const Case& c) {
  // Turns the time form of Case::shown into iCalendar's basic form: "2024-08-27T11:00:00Z" becomes
  // "20240827T110000Z". Only starts and ends may go through it, because a title can hold a hyphen
  // that must stay, as "-1SU" and "Meia-noite" do.
  auto ical = [](std::string_view t) {
    std::string out(t);
    // std::erase removes every occurrence in place, which is why the view is first copied into a
    // string.
    std::erase(out, '-');
    std::erase(out, ':');
    return out;
  };
  // Gathers the VEVENTs one after another; with nothing to show it stays empty and the answer is a
  // calendar without events.
  std::string events;
  // The list already holds just the window's instances, so the answer needs no window, no rule
  // and, with its times in UTC, no VTIMEZONE.
  for (const std::string& line : c.shown) {
    // Only the first two spaces are looked for, so the rest of the line is the title, spaces
    // included. Every line must have both. In "2024-05-01T08:00:00Z 2024-05-01T09:00:00Z Duas
    // vezes" a is 20 and b is 41.
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    // The end lies strictly between the two spaces, hence the length b - a - 1: with 20 and 41
    // that is 20 characters from position 21.
    const std::string start = ical(line.substr(0, a)), end = ical(line.substr(a + 1, b - a - 1));
    // All instances share one UID and differ by RECURRENCE-ID, which is how a client tells them
    // apart. The start fills both {0} places, also for an instance that was moved: its original
    // time is not part of Case::shown, so "Movida" of 17 June carries 15:00Z in both. No RRULE is
    // written, so nothing is left for the client to expand a second time.
    events += fmt::format("BEGIN:VEVENT\nUID:x\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID:{0}\nDTSTART:{0}\n"
                          "DTEND:{1}\nSUMMARY:{2}\nEND:VEVENT\n",
                          start, end, line.substr(b + 1));
  }
  // The envelope is written once around all the events, which keeps the instances of a series
  // together in one resource, as CalDAV stores them.
  return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Server//EN\n" + events + "END:VCALENDAR\n";
}

// What the view shows, in the cases' form.
inline std::vector<std::string> shown(const std::vector<shared::calendar::GoogleEvent>& events) {
  // Gives the view's events the form of Case::shown, so that a test can compare the two lists
  // directly and a mismatch prints as readable lines.
  std::vector<std::string> out;
  // The parts and their single spaces must match the rows of cases() character for character; a
  // start written with an offset instead of Z would differ even if it named the same instant.
  for (const auto& e : events) out.push_back(fmt::format("{} {} {}", e.start, e.end, e.title));
  // Makes the comparison independent of the order in which the events arrived. Duplicates are
  // kept, so an instance shown twice makes the lists differ instead of going unnoticed.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vrem::calendar::recurring
