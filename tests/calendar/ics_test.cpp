/*
 * Checks the reading, writing and patching of iCalendar resources. The tests climb from the pieces
 * (unfolding lines, splitting a property, escaping, folding, times and durations) to whole
 * resources read into an event, written from a JSON body, or patched. Reading unfolds the text,
 * takes the lines of one VEVENT and derives the event from them; patching swaps the lines the body
 * names and keeps the others. Several tests close the circle by reading back what was written, so
 * a change to one direction tends to show up in the other.
 */
#include "calendar/ics.hpp"
#include "calendar/patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/recurring_cases.hpp"
#include "support/tmpdir.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;
using model::GEvent;
using model::GTime;

std::string fixture(const char* name) { return test::read_file(std::string(VREM_TEST_DATA) + "/calendar/" + name); }

// Expects bare LF: a CR LF already in the input would come out as CR CR LF.
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Physical lines of a folded text (without their CR LF).
Lines physical(const std::string& text) {
  Lines out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      // Marks a last line without CR LF, so that a comparison with expected lines fails on it
      // instead of passing unnoticed.
      out.push_back(text.substr(pos) + "<no CRLF>");
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

GTime date(const char* d) { return GTime{d, std::nullopt}; }
GTime date_time(const char* t) { return GTime{std::nullopt, t}; }

TEST(CalendarIcsUnfold, JoinsContinuationsAndDropsEmptyLines) {
  // Unfolding drops the line break and exactly one blank: "  more" keeps its second space. A first
  // line that begins with a space has nothing to continue and stays as it is. One CR before the LF
  // belongs to the break, so of "A:1\r\r\n" a CR remains; a CR at the end of the text goes too.
  struct Case {
    std::string text;
    Lines want;
  } cases[] = {
      {"SUMMARY:Reu\r\n ni\xC3\xA3o\r\n", {"SUMMARY:Reuni\xC3\xA3o"}},
      {"SUMMARY:Reu\n\tni\xC3\xA3o", {"SUMMARY:Reuni\xC3\xA3o"}},
      {"A:1\r\n\r\n\nB:2\r\n", {"A:1", "B:2"}},
      {" lead:x\r\n  more\r\n", {" lead:x more"}},
      {"A:1\r\r\nB:2\r", {"A:1\r", "B:2"}},
      {"A:1\r\n \r\n", {"A:1"}},
      {"", {}},
      {"\r\n\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unfold(c.text), c.want) << c.text;
}

TEST(CalendarIcsSplit, CutsNameParamsAndValue) {
  std::optional<Prop> p = split_prop("dtstart;tzid=America/Sao_Paulo:20240501T100000");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Prop{"DTSTART", {{"TZID", "America/Sao_Paulo"}}, "20240501T100000"}));
  EXPECT_EQ(split_prop("DTSTART;TZID=\"America/Sao_Paulo\":20240501T100000"), p);
  // A parameter without "=" is dropped, one with several is cut at the first (a=b=c gives A and
  // "b=c"), and an empty name is kept. The value after the colon is passed on raw, with its spaces
  // and escapes.
  EXPECT_EQ(*split_prop("X;FLAG;a=b=c;=e;Q=\"\"v\"\":  raw:value\\, "),
            (Prop{"X", {{"A", "b=c"}, {"", "e"}, {"Q", "v"}}, "  raw:value\\, "}));
  // A quoted value may hold ":", ";" and "," (RFC 5545 section 3.1).
  EXPECT_EQ(*split_prop("ATTENDEE;CN=\"a:b\":mailto:x"), (Prop{"ATTENDEE", {{"CN", "a:b"}}, "mailto:x"}));
  EXPECT_EQ(*split_prop("DTSTART;TZID=\"(UTC+01:00) Amsterdam; Berlin, Bern\";X=1:20240715T093000"),
            (Prop{"DTSTART", {{"TZID", "(UTC+01:00) Amsterdam; Berlin, Bern"}, {"X", "1"}}, "20240715T093000"}));
  // Quotes that never close: the first ":" ends the head.
  EXPECT_EQ(*split_prop("X;CN=\"a:b"), (Prop{"X", {{"CN", "a"}}, "b"}));
  EXPECT_EQ(*split_prop(":v"), (Prop{"", {}, "v"}));
  EXPECT_FALSE(split_prop("no colon here"));
}

TEST(CalendarIcsText, EscapeAndUnescape) {
  // A backslash before n or N means a line break; before another character it simply disappears,
  // and a lone one at the end of the text is dropped.
  EXPECT_EQ(unescape("a\\,b\\;c\\nd\\\\e\\x"), "a,b;c\nd\\ex");
  EXPECT_EQ(unescape("\\N\\:\\"), "\n:");
  EXPECT_EQ(unescape("\\\xC3\xA3"), "\xC3\xA3");
  // CR LF and LF both become \n, while a CR on its own passes through. That is why the round trip
  // below uses texts without CR LF: the CR would not come back.
  EXPECT_EQ(escape("a\\b;c,d\r\ne\nf\rg"), "a\\\\b\\;c\\,d\\ne\\nf\rg");
  for (std::string text : {"plain", "a\\;b,c\nd\\n", "\xC3\xA7\\", ""}) {
    EXPECT_EQ(unescape(escape(text)), text) << text;
  }
}

TEST(CalendarIcsFold, KeepsPhysicalLinesWithin75OctetsWithoutSplittingCharacters) {
  std::string text = fold({std::string(200, 'a')});
  Lines got = physical(text);
  ASSERT_EQ(got.size(), 3u);
  // The 200 octets split as 75 + 74 + 51: a continuation line spends one of its 75 on the leading
  // space.
  EXPECT_EQ(got[0].size(), 75u);
  EXPECT_EQ(got[1], " " + std::string(74, 'a'));
  EXPECT_EQ(got[2], " " + std::string(51, 'a'));

  // A two-byte character on octets 75 and 76 moves whole to the next line.
  got = physical(fold({std::string(74, 'b') + "\xC3\xA3z"}));
  EXPECT_EQ(got, (Lines{std::string(74, 'b'), " \xC3\xA3z"}));
  // An empty logical line is still written, as a bare line break, though unfolding would drop it.
  EXPECT_EQ(fold({"", "A:1"}), "\r\nA:1\r\n");
  EXPECT_EQ(fold({}), "");

  // Any mix of 1- to 4-byte characters and stray bytes: every physical line
  // within 75 octets, no character cut, and unfolding gives the line back.
  std::string mixed;
  // One round of four characters takes 1 + 2 + 3 + 4 = 10 octets, so the limit does not fall on a
  // character's end: after seven rounds, "a" and "é" there are 73 octets, and the three-octet euro
  // sign would reach 76. The first line has to stop at 73.
  for (int i = 0; i < 60; ++i) mixed += i % 4 == 0 ? "a" : i % 4 == 1 ? "\xC3\xA9" : i % 4 == 2 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80";
  mixed += "\xFF\xC3";  // not UTF-8
  std::string folded = fold({mixed});
  for (const std::string& l : physical(folded)) {
    EXPECT_LE(l.size(), 75u);
    ASSERT_FALSE(l.empty());
    // In UTF-8 a continuation octet has the top bits 10, which is what the mask tests; the index
    // skips the space that folding put in front.
    EXPECT_NE(static_cast<unsigned char>(l[l.front() == ' ' ? 1 : 0]) & 0xC0, 0x80u) << "line starts inside a character";
  }
  EXPECT_EQ(unfold(folded), Lines{mixed});
}

TEST(CalendarIcsTime, ReadsDatesUtcZonedAndFloatingTimes) {
  // An empty GTime is the answer for text that cannot be read. A readable time in an unknown zone
  // is another matter and is taken as UTC. Zone names have to match exactly, so
  // "america/sao_paulo" is as unknown as "Nowhere/Atlantis" and 10:00 stays 10:00Z. Of two TZIDs
  // the first counts. The New York cases come out as 02:30 + 5h = 07:30Z in the gap and 01:30 + 4h
  // = 05:30Z for the repeated hour.
  struct Case {
    Params params;
    const char* value;
    GTime want;
  } cases[] = {
      {{{"VALUE", "DATE"}}, "20240501", date("2024-05-01")},
      {{}, " 20240501 ", date("2024-05-01")},
      // A date-time written under VALUE=DATE, as some exporters do, is read
      // as the date-time it is; what reads as neither gives neither.
      {{{"VALUE", "DATE"}}, "20240501T130000Z", date_time("2024-05-01T13:00:00Z")},
      {{{"VALUE", "DATE"}, {"TZID", "America/Sao_Paulo"}}, "20240501T100000", date_time("2024-05-01T13:00:00Z")},
      {{{"VALUE", "DATE"}}, "20240501T1300", GTime{}},
      {{{"VALUE", "DATE"}}, "2024050", GTime{}},
      {{{"VALUE", "DATE-TIME"}, {"VALUE", "DATE"}}, "20240501T130000Z", date_time("2024-05-01T13:00:00Z")},
      {{}, "20240501T130000Z", date_time("2024-05-01T13:00:00Z")},
      {{{"TZID", "America/Sao_Paulo"}}, "20240501T100000", date_time("2024-05-01T13:00:00Z")},
      {{{"TZID", "America/Sao_Paulo"}, {"TZID", "Asia/Tokyo"}}, "20240501T100000", date_time("2024-05-01T13:00:00Z")},
      {{{"TZID", "Nowhere/Atlantis"}}, "20240501T100000", date_time("2024-05-01T10:00:00Z")},
      {{{"TZID", "america/sao_paulo"}}, "20240501T100000", date_time("2024-05-01T10:00:00Z")},
      {{{"TZID", "../../etc/passwd"}}, "20240501T100000", date_time("2024-05-01T10:00:00Z")},
      {{}, "20240501T100000", date_time("2024-05-01T10:00:00Z")},
      // A UTC time ignores TZID.
      {{{"TZID", "Asia/Tokyo"}}, "20240501T100000Z", date_time("2024-05-01T10:00:00Z")},
      // Summer time in New York: 2024-03-10 02:30 does not exist and takes
      // the offset before the gap (EST), 2024-11-03 01:30 happens twice (the
      // earlier instant, EDT, is taken).
      {{{"TZID", "America/New_York"}}, "20240310T023000", date_time("2024-03-10T07:30:00Z")},
      {{{"TZID", "America/New_York"}}, "20241103T013000", date_time("2024-11-03T05:30:00Z")},
      {{{"TZID", "Europe/Berlin"}}, "20241027T023000", date_time("2024-10-27T00:30:00Z")},
      // Past 2262 and up to the last four-digit year.
      {{{"TZID", "Asia/Tokyo"}}, "25000701T120000", date_time("2500-07-01T03:00:00Z")},
      {{{"TZID", "Europe/Lisbon"}}, "20300701T120000", date_time("2030-07-01T11:00:00Z")},
      {{}, "99991231T235959Z", date_time("9999-12-31T23:59:59Z")},
      {{}, "20240501T130000.5Z", GTime{}},
      {{}, "20240501T130000z", GTime{}},
      {{}, "20240501T130000+0100", GTime{}},
      {{}, "20240230", GTime{}},
      {{}, "20240501T250000Z", GTime{}},
      {{}, "2024-05-01", GTime{}},
      {{}, "", GTime{}},
      {{}, "Z", GTime{}},
      {{}, "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8", GTime{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_time(c.params, c.value), c.want) << c.value;
  }
}

TEST(CalendarIcsDuration, ReadsDaysWeeksAndTimeDesignators) {
  using std::chrono::seconds;
  // Units are added up, so P1W2D is 7 + 2 = 9 days. A part that cannot be counted adds nothing: M
  // before the T, an M without digits, a second H, or a number too long for 64 bits. A sign, a
  // lower-case p and an empty text are refused. A number that fits 64 bits but overflows when
  // turned into seconds or added to a sum gives no duration, rather than a wrapped one.
  struct Case {
    const char* value;
    std::optional<seconds> want;
  } cases[] = {
      {"P1DT2H30M", seconds{86400 + 2 * 3600 + 30 * 60}},
      {"P2W", seconds{14 * 86400}},
      {"PT90M", seconds{90 * 60}},
      {" PT45S\t", seconds{45}},
      {"P1M", seconds{0}},
      {"P", seconds{0}},
      {"PT1H2H", seconds{3600}},
      {"P1W2D", seconds{9 * 86400}},
      {"PTM5S", seconds{5}},
      {"-PT15M", std::nullopt},
      {"+PT15M", std::nullopt},
      {"p1D", std::nullopt},
      {"", std::nullopt},
      {"P99999999999999999999D", seconds{0}},
      {"P9223372036854775807D", std::nullopt},
      {"PT9223372036854775807S", seconds{9223372036854775807LL}},
      {"P1DT9223372036854775807S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.value), c.want) << c.value;
}

// The body needs a line break after its last line, or END:VEVENT would be glued to it and the
// event left open.
std::string vevent(std::string_view body) {
  return crlf("BEGIN:VCALENDAR\nBEGIN:VEVENT\n" + std::string(body) + "END:VEVENT\nEND:VCALENDAR\n");
}

TEST(CalendarIcsRead, DerivesTheEndFromStartAndDuration) {
  // A whole-day event lasts at least one day and counts full days only: PT12H gives 1, P1DT23H
  // gives 1, P2W gives 14. A timed one without duration ends when it starts. A DTEND beats
  // DURATION even in the other form. Of two DURATION lines the last counts, so the unreadable one
  // cancels PT1H and the end falls back to the start.
  struct Case {
    const char* body;
    GTime start;
    GTime end;
  } cases[] = {
      {"DTSTART;VALUE=DATE:20240501\n", date("2024-05-01"), date("2024-05-02")},
      {"DTSTART;VALUE=DATE:20240501\nDURATION:P3D\n", date("2024-05-01"), date("2024-05-04")},
      {"DTSTART;VALUE=DATE:20240501\nDURATION:PT12H\n", date("2024-05-01"), date("2024-05-02")},
      {"DTSTART;VALUE=DATE:20240501\nDURATION:P1DT23H\n", date("2024-05-01"), date("2024-05-02")},
      {"DTSTART;VALUE=DATE:20240501\nDURATION:P2W\n", date("2024-05-01"), date("2024-05-15")},
      {"DTSTART:20240501T130000Z\nDURATION:PT45M\n", date_time("2024-05-01T13:00:00Z"),
       date_time("2024-05-01T13:45:00Z")},
      {"DTSTART:20240501T130000Z\n", date_time("2024-05-01T13:00:00Z"), date_time("2024-05-01T13:00:00Z")},
      {"DTSTART:20240501T130000Z\nDURATION:PT1H\nDURATION:bad\n", date_time("2024-05-01T13:00:00Z"),
       date_time("2024-05-01T13:00:00Z")},
      {"DTSTART:20240501T130000Z\nDTEND;VALUE=DATE:20240502\nDURATION:PT1H\n",
       date_time("2024-05-01T13:00:00Z"), date("2024-05-02")},
      {"DTSTART:garbage\nDURATION:PT1H\n", GTime{}, GTime{}},
      {"DURATION:PT1H\n", GTime{}, GTime{}},
      // Spans that leave the representable years give no derived end.
      {"DTSTART:99991231T000000Z\nDURATION:PT9223372036854775807S\n", date_time("9999-12-31T00:00:00Z"), GTime{}},
      {"DTSTART;VALUE=DATE:99991231\nDURATION:P99999999999D\n", date("9999-12-31"), GTime{}},
  };
  for (const auto& c : cases) {
    std::optional<GEvent> e = to_gevent("r", vevent(c.body));
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e->start, c.start) << c.body;
    EXPECT_EQ(e->end, c.end) << c.body;
  }
}

TEST(CalendarIcsRead, ReadsTheEventFields) {
  // Mixes spellings and noise: a lower-case property name, blanks around the Vrem id, an unknown
  // property and a line without colon, none of which may stop the reading.
  std::optional<GEvent> e = to_gevent("/cal/r1.ics", vevent("summary:Caf\\, ch\xC3\xA1\n"
                                                            "DESCRIPTION:l1\\nl2\n"
                                                            "LOCATION:Sala\\; 2\n"
                                                            "STATUS:CANCELLED\n"
                                                            "DTSTAMP:20240420T120000Z\n"
                                                            "X-VREM-EVENT-ID:  ev1 \n"
                                                            "X-UNKNOWN;P=1:whatever\n"
                                                            "just text\n"));
  ASSERT_TRUE(e);
  GEvent want;
  want.id = "/cal/r1.ics";
  want.status = "cancelled";
  want.summary = "Caf, ch\xC3\xA1";
  want.description = "l1\nl2";
  want.location = "Sala; 2";
  want.updated = "2024-04-20T12:00:00Z";
  want.vrem_id = "ev1";
  EXPECT_EQ(*e, want);

  // CANCELLED is matched without regard to case, but a trailing blank spoils the match, and a
  // later STATUS does not undo it. LAST-MODIFIED goes before DTSTAMP if it can be read, and its
  // TZID is ignored: 08:00 under Asia/Tokyo stays 08:00Z. A date without time gives no update
  // time. For the Vrem id the last line counts, even an empty one, and escapes in it are left as
  // they stand.
  struct Case {
    const char* body;
    const char* status;
    const char* updated;
    std::optional<std::string> vrem_id;
  } cases[] = {
      {"STATUS:TENTATIVE\n", "confirmed", "", std::nullopt},
      {"STATUS:cancelled \n", "confirmed", "", std::nullopt},
      {"STATUS:Cancelled\nSTATUS:CONFIRMED\n", "cancelled", "", std::nullopt},
      {"DTSTAMP:20240420T120000Z\nLAST-MODIFIED:20240421T080000Z\n", "confirmed", "2024-04-21T08:00:00Z",
       std::nullopt},
      {"LAST-MODIFIED;TZID=Asia/Tokyo:20240421T080000\n", "confirmed", "2024-04-21T08:00:00Z", std::nullopt},
      {"LAST-MODIFIED:bad\nDTSTAMP:20240420T120000Z\n", "confirmed", "2024-04-20T12:00:00Z", std::nullopt},
      {"DTSTAMP:20240420\n", "confirmed", "", std::nullopt},
      {"X-VREM-EVENT-ID: \t \n", "confirmed", "", std::nullopt},
      {"X-VREM-EVENT-ID:a\nX-VREM-EVENT-ID:\n", "confirmed", "", std::nullopt},
      {"x-vrem-event-id:a\\,b\n", "confirmed", "", "a\\,b"},
  };
  for (const auto& c : cases) {
    std::optional<GEvent> got = to_gevent("r", vevent(c.body));
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->status, c.status) << c.body;
    EXPECT_EQ(got->updated, c.updated) << c.body;
    EXPECT_EQ(got->vrem_id, c.vrem_id) << c.body;
  }
}

TEST(CalendarIcsRead, TakesTheFirstEventThatIsNoOverride) {
  // The override comes first and carries a DURATION and a DTSTAMP that the master lacks. Were its
  // state kept, the master would end at 15:00 and have an update time from 2020.
  std::string text = crlf(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nRECURRENCE-ID:20240508T100000Z\nSUMMARY:override\nDURATION:PT5H\n"
      "DTSTAMP:20200101T000000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nSUMMARY:master\nDTSTART:20240501T100000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nSUMMARY:third\nEND:VEVENT\nEND:VCALENDAR\n");
  std::optional<GEvent> e = to_gevent("r", text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "master");
  EXPECT_EQ(e->end, date_time("2024-05-01T10:00:00Z"));  // no DURATION left over
  EXPECT_EQ(e->updated, "");

  EXPECT_FALSE(to_gevent("r", crlf("BEGIN:VEVENT\nRECURRENCE-ID:x\nSUMMARY:a\nEND:VEVENT\n"
                                   "BEGIN:vevent\nrecurrence-id;TZID=X:y\nEND:vevent\n")));
}

TEST(CalendarIcsRead, IgnoresNestedComponentsAndLinesOutsideTheEvent) {
  // Skipping has to count depth: after END:X-INNER the reader is still inside the alarm, and
  // "SUMMARY:alarm" must not count. The alarm's DURATION would otherwise move the end to 10:05.
  std::optional<GEvent> e = to_gevent("r", crlf("SUMMARY:outside\nBEGIN:VCALENDAR\nBEGIN:VEVENT\n"
                                                "DTSTART:20240501T100000Z\n"
                                                "BEGIN:VALARM\nDESCRIPTION:alarm\nDURATION:PT5M\n"
                                                "BEGIN:X-INNER\nSUMMARY:inner\nEND:X-INNER\nSUMMARY:alarm\n"
                                                "END:VALARM\n"
                                                "SUMMARY:event\nEND:VEVENT\nSUMMARY:after\nEND:VCALENDAR\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "event");
  EXPECT_EQ(e->description, "");
  EXPECT_EQ(e->end, date_time("2024-05-01T10:00:00Z"));
}

TEST(CalendarIcsRead, BrokenResourcesGiveNoEventOrTheirReadableParts) {
  // No END:VEVENT, no VEVENT, nothing at all.
  EXPECT_FALSE(to_gevent("r", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\n"));
  EXPECT_FALSE(to_gevent("r", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  EXPECT_FALSE(to_gevent("r", ""));
  EXPECT_FALSE(to_gevent("r", "END:VEVENT\r\n"));
  EXPECT_FALSE(to_gevent("r", "BEGIN:VEVENT \r\nEND:VEVENT\r\n"));
  // An alarm that is never closed swallows the rest of the event's lines.
  std::optional<GEvent> e = to_gevent("r", vevent("SUMMARY:a\nBEGIN:VALARM\nSUMMARY:b\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "a");
  // Bytes that are no UTF-8 are carried as they are.
  e = to_gevent("r", vevent("SUMMARY:\xFF\xFE\\n\xC3\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "\xFF\xFE\n\xC3");
}

TEST(CalendarIcsRead, ReadsAResourceOfAnotherWriterWithLfOrCrLf) {
  std::string lf = fixture("recurring_lf.ics");
  for (const std::string& text : {lf, crlf(lf)}) {
    std::optional<GEvent> e = to_gevent("/cal/abc.ics", text);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->summary, "Reuni\xC3\xA3o semanal");
    EXPECT_EQ(e->description,
              "Pauta: or\xC3\xA7" "amento, cronograma\nLink: https://example.com/a-very-long-path/that/was/folded/by/another/writer");
    EXPECT_EQ(e->location, "Sala 2, Bloco B");
    EXPECT_EQ(e->start, date_time("2024-05-01T13:00:00Z"));
    EXPECT_EQ(e->end, date_time("2024-05-01T14:00:00Z"));
    EXPECT_EQ(e->updated, "2024-04-21T08:00:00Z");
    EXPECT_EQ(e->vrem_id, "ev-old");
    EXPECT_EQ(e->status, "confirmed");
    EXPECT_EQ(e->html_link, "");
  }
}

// The times carry the offset -03:00, so a writer that forgets to convert to UTC is caught: 10:00
// has to be written as 130000Z. The empty description has to produce no line at all.
json timed_body() {
  return json::parse(R"({"summary":"Reunião, sala 2","description":"",
    "start":{"dateTime":"2024-05-01T10:00:00-03:00"},"end":{"dateTime":"2024-05-01T11:00:00-03:00"},
    "extendedProperties":{"private":{"vremEventId":"ev1"}}})");
}

const model::Instant kNow = *model::instant("2024-04-30T09:08:07Z");

TEST(CalendarIcsWrite, NewResourceHoldsTheOwnedLines) {
  // Compares the whole text, so the order of the lines is fixed too. DTSTAMP comes from the time
  // passed in, not from the clock, which keeps the output repeatable.
  EXPECT_EQ(new_resource("u1@vrem-client", timed_body(), kNow),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Vrem//Vrem Client//PT\r\nBEGIN:VEVENT\r\n"
            "UID:u1@vrem-client\r\nDTSTAMP:20240430T090807Z\r\nSUMMARY:Reuni\xC3\xA3o\\, sala 2\r\n"
            "DTSTART:20240501T130000Z\r\nDTEND:20240501T140000Z\r\nX-VREM-EVENT-ID:ev1\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(CalendarIcsWrite, OwnedLinesOfEachBodyShape) {
  // An empty summary is written as an empty SUMMARY, yet a blank description gives no line. Values
  // of the wrong type give none either. "date" goes before "dateTime" when it is text; as the
  // number 5 it is passed over. Fractions are cut, not rounded, so .9 stays in the same second,
  // and 00:30 at +01:00 on the first day of 2600 lands on the last day of 2599.
  struct Case {
    const char* body;
    Lines want;
  } cases[] = {
      {R"({"summary":"","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})",
       {"SUMMARY:", "DTSTART;VALUE=DATE:20240501", "DTEND;VALUE=DATE:20240502"}},
      {R"({"description":" x;y "})", {"DESCRIPTION: x\\;y "}},
      {R"({"description":" \n\t"})", {}},
      {R"({"summary":null,"description":5,"start":{"dateTime":"not a time"},"end":"x"})", {}},
      {R"({"start":{"date":5,"dateTime":"2024-05-01T13:00:00.9Z"}})", {"DTSTART:20240501T130000Z"}},
      {R"({"start":{"date":"2024-05-01","dateTime":"2024-05-01T13:00:00Z"}})", {"DTSTART;VALUE=DATE:20240501"}},
      {R"({"start":{"dateTime":"2600-01-01T00:30:00+01:00"}})", {"DTSTART:25991231T233000Z"}},
      {"[1,2]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(owned_lines(json::parse(c.body)), c.want) << c.body;
  // An id that is empty, not text, or sits in something other than an object counts as no id.
  EXPECT_EQ(vrem_id_of(json::parse(R"({"extendedProperties":{"private":{"vremEventId":""}}})")), std::nullopt);
  EXPECT_EQ(vrem_id_of(json::parse(R"({"extendedProperties":{"private":{"vremEventId":3}}})")), std::nullopt);
  EXPECT_EQ(vrem_id_of(json::parse(R"({"extendedProperties":{"private":[]}})")), std::nullopt);
  EXPECT_EQ(vrem_id_of(timed_body()), "ev1");
}

TEST(CalendarIcsWrite, WriteThenReadGivesTheEventBack) {
  // Put together from raw strings, so the backslashes reach the JSON parser as escapes; the 120
  // letters make the description long enough to be folded.
  json day = json::parse(R"({"summary":"Dia\\todo; com, tudo\nlinha 2","description":"Descri\u00e7\u00e3o longa )" +
                         std::string(120, 'x') + R"(","start":{"date":"2024-05-01"},"end":{"date":"2024-05-03"},
    "extendedProperties":{"private":{"vremEventId":"ev2"}}})");
  struct Case {
    json body;
    GTime start;
    GTime end;
  } cases[] = {
      {timed_body(), date_time("2024-05-01T13:00:00Z"), date_time("2024-05-01T14:00:00Z")},
      {day, date("2024-05-01"), date("2024-05-03")},
  };
  for (const auto& c : cases) {
    std::string text = new_resource("u@vrem-client", c.body, kNow);
    for (const std::string& l : physical(text)) EXPECT_LE(l.size(), 75u);
    std::optional<GEvent> e = to_gevent("href", text);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->summary, c.body["summary"].get<std::string>());
    EXPECT_EQ(e->description, c.body["description"].get<std::string>());
    EXPECT_EQ(e->start, c.start);
    EXPECT_EQ(e->end, c.end);
    EXPECT_EQ(e->vrem_id, c.body["extendedProperties"]["private"]["vremEventId"].get<std::string>());
    // Reading takes the update time from DTSTAMP, the one stamp the writer sets, so it equals
    // kNow.
    EXPECT_EQ(e->updated, "2024-04-30T09:08:07Z");
    // The body read back converts to the same ERP times.
    EXPECT_EQ(model::vrem_times(*e), model::vrem_times(model::GEvent::from_json(c.body)));
  }
}

TEST(CalendarIcsPatch, ReplacesOwnedLinesAndKeepsEveryOtherLine) {
  // New lines go to the end of the master event, just before END:VEVENT, instead of the places of
  // the old ones. DURATION goes because the body sets an end, and iCalendar does not allow both in
  // one event; DESCRIPTION stays because the body does not name it.
  std::string text = crlf(
      "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:abc@x\nDTSTAMP:20240101T000000Z\n"
      "SEQUENCE:2\nRRULE:FREQ=DAILY;COUNT=3\nSUMMARY:old\nDESCRIPTION:keep me\nDTSTART:20240101T100000Z\n"
      "DURATION:PT1H\nX-CUSTOM;X-P=\"q\":v\nLOCATION:L\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:abc@x\nRECURRENCE-ID:20240102T100000Z\nSUMMARY:override\nDTSTART:20240102T110000Z\n"
      "END:VEVENT\nEND:VCALENDAR\n");
  json body = json::parse(R"({"summary":"new","start":{"dateTime":"2024-05-01T13:00:00Z"},
    "end":{"dateTime":"2024-05-01T14:00:00Z"},"extendedProperties":{"private":{"vremEventId":"ev1"}}})");
  // The series moved by 121 days and 3 hours: its override's RECURRENCE-ID
  // with it, the override's own times (moved on its own) kept.
  EXPECT_EQ(patch_resource(text, body).value(),
            crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:abc@x\n"
                 "DTSTAMP:20240101T000000Z\nSEQUENCE:2\nRRULE:FREQ=DAILY;COUNT=3\nDESCRIPTION:keep me\n"
                 "X-CUSTOM;X-P=\"q\":v\nLOCATION:L\n"
                 "SUMMARY:new\nDTSTART:20240501T130000Z\nDTEND:20240501T140000Z\nX-VREM-EVENT-ID:ev1\n"
                 "END:VEVENT\n"
                 "BEGIN:VEVENT\nUID:abc@x\nRECURRENCE-ID:20240502T130000Z\nSUMMARY:override\n"
                 "DTSTART:20240102T110000Z\nEND:VEVENT\nEND:VCALENDAR\n"));
}

TEST(CalendarIcsPatch, RemovesWhatTheBodyNamesEvenWithoutANewValue) {
  // What decides is whether the body has the key, not whether its value is usable: an unreadable
  // "end" removes DTEND and writes nothing in its place. The Vrem id is the exception, since an
  // empty one is treated as not given.
  std::string text = vevent("SUMMARY:s\nDESCRIPTION:d\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\n"
                            "X-VREM-EVENT-ID:old\n");
  struct Case {
    const char* body;
    const char* kept;
  } cases[] = {
      // Blank description: removed, nothing written.
      {R"({"description":"  "})", "SUMMARY:s\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nX-VREM-EVENT-ID:old\n"},
      {R"({"summary":null})", "DESCRIPTION:d\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nX-VREM-EVENT-ID:old\n"},
      {R"({"end":"x"})", "SUMMARY:s\nDESCRIPTION:d\nDTSTART:20240101T100000Z\nX-VREM-EVENT-ID:old\n"},
      // An empty id leaves the old one.
      {R"({"extendedProperties":{"private":{"vremEventId":""}}})",
       "SUMMARY:s\nDESCRIPTION:d\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nX-VREM-EVENT-ID:old\n"},
      {"{}", "SUMMARY:s\nDESCRIPTION:d\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nX-VREM-EVENT-ID:old\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_resource(text, json::parse(c.body)).value(), vevent(c.kept)) << c.body;
}

TEST(CalendarIcsPatch, WritesNewTimesInTheFormOfTheEventsStart) {
  // The event's DTSTART sets the form of both new times, whatever the old DTEND looked like: in a
  // Berlin event 08:30Z is written as 10:30 in July. A zone nothing defines falls back to UTC.
  // Keeping the local form matters for a series, whose occurrences follow the wall clock across
  // clock changes.
  struct Case {
    const char* what;
    std::string text;
    const char* body;  // its start and end
    // In the case of the repeated hour, 01:30Z on 2024-10-27 is the second 02:30 in Berlin.
    // Written as local time it would be read as the first one, 00:30Z, so the start is written in
    // UTC; the end, 03:30, is unambiguous and keeps its zone. Floating times are read as UTC, so
    // 10:30 at -02:00 becomes 123000 without Z.
    const char* start;  // the lines written
    const char* end;
  } cases[] = {
      {"a zone of the resource's own VTIMEZONE, quoted",
       recurring::resource("o", "DTSTART;TZID=\"W. Europe Standard Time\":20240715T093000\n"
                                "DTEND;TZID=\"W. Europe Standard Time\":20240715T103000\nRRULE:FREQ=WEEKLY\n",
                           recurring::kWindowsZone),
       R"({"start":{"dateTime":"2024-07-15T08:30:00+00:00"},"end":{"dateTime":"2024-07-15T09:30:00+00:00"}})",
       "DTSTART;TZID=\"W. Europe Standard Time\":20240715T103000",
       "DTEND;TZID=\"W. Europe Standard Time\":20240715T113000"},
      {"Lotus' zone, other parameters kept, a DURATION replaced",
       recurring::resource("l", "DTSTART;VALUE=DATE-TIME;TZID=\"Eastern\":20241030T093000\nDURATION:PT1H\n",
                           recurring::kLotusZone),
       R"({"start":{"dateTime":"2024-11-06T14:30:00Z"},"end":{"dateTime":"2024-11-06T15:30:00Z"}})",
       "DTSTART;VALUE=DATE-TIME;TZID=\"Eastern\":20241106T093000",
       "DTEND;VALUE=DATE-TIME;TZID=\"Eastern\":20241106T103000"},
      {"an IANA zone, DTEND in another form",
       vevent("DTSTART;TZID=Europe/Berlin:20240115T093000\nDTEND:20240115T093000Z\n"),
       R"({"start":{"dateTime":"2024-07-15T08:30:00Z"},"end":{"dateTime":"2024-07-15T09:30:00Z"}})",
       "DTSTART;TZID=Europe/Berlin:20240715T103000", "DTEND;TZID=Europe/Berlin:20240715T113000"},
      {"an IANA zone past its file's listed changes",
       vevent("DTSTART;TZID=Europe/Berlin:20400115T093000\n"),
       R"({"start":{"dateTime":"2040-07-15T08:30:00Z"},"end":{"dateTime":"2040-12-15T09:30:00Z"}})",
       "DTSTART;TZID=Europe/Berlin:20400715T103000", "DTEND;TZID=Europe/Berlin:20401215T103000"},
      {"the second pass of a repeated hour has no wall time of its own",
       vevent("DTSTART;TZID=Europe/Berlin:20241020T023000\n"),
       R"({"start":{"dateTime":"2024-10-27T01:30:00Z"},"end":{"dateTime":"2024-10-27T02:30:00Z"}})",
       "DTSTART:20241027T013000Z", "DTEND;TZID=Europe/Berlin:20241027T033000"},
      {"floating stays floating",
       vevent("DTSTART:20240715T093000\nDTEND:20240715T103000\n"),
       R"({"start":{"dateTime":"2024-07-15T10:30:00-02:00"},"end":{"dateTime":"2024-07-15T13:30:00Z"}})",
       "DTSTART:20240715T123000", "DTEND:20240715T133000"},
      {"UTC stays UTC", vevent("DTSTART:20240715T073000Z\n"),
       R"({"start":{"dateTime":"2024-07-15T08:30:00Z"},"end":{"dateTime":"2024-07-15T09:30:00Z"}})",
       "DTSTART:20240715T083000Z", "DTEND:20240715T093000Z"},
      {"a zone nothing defines", vevent("DTSTART;TZID=Nowhere/Else:20240715T093000\n"),
       R"({"start":{"dateTime":"2024-07-15T08:30:00Z"},"end":{"dateTime":"2024-07-15T09:30:00Z"}})",
       "DTSTART:20240715T083000Z", "DTEND:20240715T093000Z"},
      {"a DATE that becomes timed", vevent("DTSTART;VALUE=DATE:20240715\n"),
       R"({"start":{"dateTime":"2024-07-15T08:30:00Z"},"end":{"dateTime":"2024-07-15T09:30:00Z"}})",
       "DTSTART:20240715T083000Z", "DTEND:20240715T093000Z"},
      {"a day stays a DATE in a zoned event", vevent("DTSTART;TZID=Europe/Berlin:20240715T093000\n"),
       R"({"start":{"date":"2024-07-16"},"end":{"date":"2024-07-17"}})", "DTSTART;VALUE=DATE:20240716",
       "DTEND;VALUE=DATE:20240717"},
      {"the zone of the DTSTART the reader takes, not an alarm's",
       vevent("DTSTART:20240715T073000Z\nBEGIN:VALARM\nDTSTART:20240101T000000\nEND:VALARM\n"
              "DTSTART;TZID=America/Sao_Paulo:20240715T043000\n"),
       R"({"start":{"dateTime":"2024-07-15T08:30:00Z"},"end":{"dateTime":"2024-07-15T09:30:00Z"}})",
       "DTSTART;TZID=America/Sao_Paulo:20240715T053000", "DTEND;TZID=America/Sao_Paulo:20240715T063000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json body = json::parse(c.body);
    const std::string patched = patch_resource(c.text, body).value();
    Lines times;  // the event's own time lines
    const Lines lines = unfold(patched);
    int nested = 0;
    // Starts at BEGIN:VEVENT itself, so the depth is 1 for the event's own lines; an alarm's lie
    // at 2, and the DTSTART lines of a VTIMEZONE ahead of the event are not looked at.
    for (auto l = std::find(lines.begin(), lines.end(), "BEGIN:VEVENT"); l != lines.end() && *l != "END:VEVENT"; ++l) {
      if (l->starts_with("BEGIN:")) ++nested;
      else if (l->starts_with("END:")) --nested;
      else if (nested == 1 && (l->starts_with("DTSTART") || l->starts_with("DTEND") || l->starts_with("DURATION")))
        times.push_back(*l);
    }
    EXPECT_EQ(times, (Lines{c.start, c.end}));
    // Read back, the resource holds the body's times.
    std::optional<GEvent> e = to_gevent("r", patched);
    ASSERT_TRUE(e);
    EXPECT_EQ(model::vrem_times(*e), model::vrem_times(model::GEvent::from_json(body)));
  }
}

TEST(CalendarIcsPatch, KeepsNestedComponents) {
  // The body names description and end, and the alarm has a DESCRIPTION and a DURATION of its own:
  // the patch may touch lines at the event's own level only. The new lines land behind the alarm.
  std::string text = vevent("SUMMARY:s\nBEGIN:VALARM\nDESCRIPTION:alarm\nDURATION:PT5M\nEND:VALARM\n");
  EXPECT_EQ(patch_resource(text, json::parse(R"({"summary":"n","description":"d","end":{"date":"2024-01-03"}})")).value(),
            vevent("BEGIN:VALARM\nDESCRIPTION:alarm\nDURATION:PT5M\nEND:VALARM\n"
                   "SUMMARY:n\nDESCRIPTION:d\nDTEND;VALUE=DATE:20240103\n"));
}

TEST(CalendarIcsPatch, UnclosedOrMissingEventsAreRefused) {
  json body = json::parse(R"({"summary":"n","start":{"date":"2024-01-01"}})");
  // An event that is not closed, no event, and an empty text: in each case there is no whole event
  // to change, and the patch gives no text instead of a half-changed one.
  for (std::string text : {std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:s\r\nDTSTART:20240101T100000Z\r\n"),
                           std::string("BEGIN:VCALENDAR\r\nSUMMARY:s\r\nEND:VCALENDAR\r\n"), std::string()}) {
    EXPECT_FALSE(patch_resource(text, body)) << text;
  }
  // Bytes that are no UTF-8 pass through untouched.
  EXPECT_EQ(patch_resource(vevent("X-BIN;P=\xFF:\xFE\xC3\nSUMMARY:a\n"), json::parse(R"({"summary":"b"})")).value(),
            vevent("X-BIN;P=\xFF:\xFE\xC3\nSUMMARY:b\n"));
  // Bare LF and odd folding come back as CR LF folded at 75 octets.
  EXPECT_EQ(patch_resource("BEGIN:VCALENDAR\nBEGIN:VEVENT\nX:a\n b\nEND:VEVENT\nEND:VCALENDAR", body).value(),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX:ab\r\nSUMMARY:n\r\nDTSTART;VALUE=DATE:20240101\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(CalendarIcsPatch, LinesItDoesNotOwnStayByteForByte) {
  // A resource this writer produced, with lines of other clients added: the
  // patched text differs only in the owned lines, physical line for line.
  std::string mine = new_resource("u@vrem-client", timed_body(), kNow);
  std::vector<std::string> lines = unfold(mine);
  // The last two lines are END:VEVENT and END:VCALENDAR, so inserting two from the end puts this
  // one inside the event. It is longer than 75 octets and therefore folded, which makes the later
  // comparison cover the fold points too.
  lines.insert(lines.end() - 2, "ATTENDEE;CN=\"Jo\xC3\xA3o da Silva com um nome bem comprido\";PARTSTAT=ACCEPTED:mailto:joao@example.com");
  lines.insert(lines.end() - 2, "X-APPLE-TRAVEL-ADVISORY-BEHAVIOR:AUTOMATIC");
  std::string original = fold(lines);

  json body = json::parse(R"({"summary":"Outro","start":{"date":"2024-06-01"},"end":{"date":"2024-06-02"},
    "extendedProperties":{"private":{"vremEventId":"ev1"}}})");
  Lines before = physical(original);
  Lines after = physical(patch_resource(original, body).value());
  // Looks at physical lines by prefix, so it works as long as the owned lines are short: the
  // continuation of a folded one would begin with a space and be taken for a foreign line.
  auto owned = [](const std::string& l) {
    for (const char* p : {"SUMMARY", "DTSTART", "DTEND", "X-VREM-EVENT-ID"}) {
      if (l.rfind(p, 0) == 0) return true;
    }
    return false;
  };
  Lines before_kept, after_kept;
  for (const auto& l : before) if (!owned(l)) before_kept.push_back(l);
  for (const auto& l : after) if (!owned(l)) after_kept.push_back(l);
  EXPECT_EQ(after_kept, before_kept);
  // Guards against a patch that just drops the owned lines, which the comparison above would let
  // pass.
  EXPECT_NE(std::find(after.begin(), after.end(), "DTSTART;VALUE=DATE:20240601"), after.end());

  // The fixture of another writer: every logical line but SUMMARY stays.
  std::string theirs = fixture("recurring_lf.ics");
  Lines in = unfold(theirs);
  Lines out = unfold(patch_resource(theirs, json::parse(R"({"summary":"Novo nome"})")).value());
  // Takes out the old SUMMARY that the patch replaces. A line with the same beginning and "movida"
  // in it is left in, so it has to survive the patch.
  std::erase_if(in, [](const std::string& l) { return l.rfind("SUMMARY:Reuni\xC3\xA3o semanal", 0) == 0 && l.find("movida") == std::string::npos; });
  std::erase(out, std::string("SUMMARY:Novo nome"));
  EXPECT_EQ(out, in);
}

TEST(CalendarIcsPatch, PatchedResourceReadsAsTheBody) {
  std::string theirs = fixture("recurring_lf.ics");
  // The empty description removes the fixture's text, and the whole days replace its timed start
  // and end. Location and update time are not in the body, so they must still be the old ones;
  // patching does not stamp the resource anew.
  json body = json::parse(R"({"summary":"Nova","description":"","start":{"date":"2024-05-01"},
    "end":{"date":"2024-05-02"},"extendedProperties":{"private":{"vremEventId":"ev9"}}})");
  std::optional<GEvent> e = to_gevent("r", patch_resource(theirs, body).value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "Nova");
  EXPECT_EQ(e->description, "");
  EXPECT_EQ(e->start, date("2024-05-01"));
  EXPECT_EQ(e->end, date("2024-05-02"));
  EXPECT_EQ(e->vrem_id, "ev9");
  EXPECT_EQ(e->location, "Sala 2, Bloco B");
  EXPECT_EQ(e->updated, "2024-04-21T08:00:00Z");
}

}  // namespace
}  // namespace vrem::calendar::ics
