/*
 * Checks the conversions between stored event documents, calendar event resources and the date and
 * time values both rest on. Text is read into an Instant; a document becomes a VremEvent through
 * from_doc and a resource becomes a GEvent through from_json. From there vrem_times and
 * vrem_event_detail lead from the calendar to the stored form, and google_body leads back. The
 * builders all_day, timed and erp make inputs in memory, so the tests share no state and can run
 * in any order.
 */
#include "calendar/model.hpp"

#include <gtest/gtest.h>

namespace vrem::calendar::model {
namespace {

using json = nlohmann::json;

// Turns a parse result into text, so that a refused input can sit in the same table as a read one:
// it shows as "none" instead of being dereferenced.
std::string at(std::string_view text) {
  std::optional<Instant> i = instant(text);
  return i ? rfc3339(*i) : "none";
}

// An offset is applied and the result is shown in UTC, so 10:00 at -03:00 becomes 13:00; a time
// without an offset is taken as UTC already. When no time form fits, the first ten bytes are tried
// as a date alone. That is why hour 24 gives midnight of the same day, not of the next, and why
// 2024-02-30 gives nothing.
TEST(CalendarModelInstant, ReadsTheTimeFormsInOrder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" 2024-05-01T10:00:00-03:00 \n", "2024-05-01T13:00:00+00:00"},
      {"2024-05-01T13:00:00Z", "2024-05-01T13:00:00+00:00"},
      {"2024-05-01t13:00:00.250z", "2024-05-01T13:00:00.250+00:00"},
      {"2024-05-01T13:00:00.000001+00:00", "2024-05-01T13:00:00.000001+00:00"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00", "2024-05-01T10:00:00+00:00"},
      // More than the offset-less forms accept falls back to midnight.
      {"2024-05-01T10:00:00.5", "2024-05-01T00:00:00+00:00"},
      {"2024-05-01T10:00:00 America/Sao_Paulo", "2024-05-01T00:00:00+00:00"},
      {"2024-05-01", "2024-05-01T00:00:00+00:00"},
      {"2024-05", "none"},
      {"", "none"},
      {"   ", "none"},
      {"2024-02-30", "none"},
      {"2024-05-01T24:00:00Z", "2024-05-01T00:00:00+00:00"},
      // The tenth byte inside a character: no date.
      {"2024-05-0\xC3\xA9", "none"},
      {"2024-05-01\xC3\xA9", "2024-05-01T00:00:00+00:00"},
      // Years past 2262 are instants like any other.
      {"2500-01-01T00:00:00Z", "2500-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59-05:00", "+10000-01-01T04:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.text), c.want) << c.text;
}

// The day has to be compared before the second: by seconds alone, 23:59:59 would sort after
// 00:00:00 of the following day. The last pair lies on both sides of 2262, where a signed 64-bit
// count of nanoseconds since 1970 runs out.
TEST(CalendarModelInstant, OrdersByDateThenSecondThenFraction) {
  EXPECT_LT(*instant("2024-05-01T13:00:00Z"), *instant("2024-05-01T13:00:00.1Z"));
  EXPECT_LT(*instant("2024-05-01T23:59:59Z"), *instant("2024-05-02T00:00:00Z"));
  EXPECT_LT(*instant("1969-12-31T23:59:59Z"), *instant("1970-01-01T00:00:00Z"));
  EXPECT_LT(*instant("2262-04-12T00:00:00Z"), *instant("3000-01-01T00:00:00Z"));
}

// Strings pass through as written, also under "$date"; only millisecond counts are formatted. The
// split into seconds rounds down, so -1 gives 23:59:59 plus .999 on the day before 1970.
// "$numberLong" has to be a string of digits: a bare number, an exponent or a value beyond 64 bits
// gives the empty string, as do floating-point and too large unsigned counts.
TEST(CalendarModelDateStr, ReadsExtendedJsonDates) {
  struct Case {
    json value;
    const char* want;
  } cases[] = {
      {"2024-01-02", "2024-01-02"},
      {json{{"$date", "2024-01-02T03:04:05Z"}}, "2024-01-02T03:04:05Z"},
      {json{{"$date", 1700000000000}}, "2023-11-14T22:13:20+00:00"},
      {json{{"$date", {{"$numberLong", "1700000000123"}}}}, "2023-11-14T22:13:20.123+00:00"},
      {json{{"$date", {{"$numberLong", "+1700000000123"}}}}, "2023-11-14T22:13:20.123+00:00"},
      {json{{"$date", -1}}, "1969-12-31T23:59:59.999+00:00"},
      {json{{"$date", {{"$numberLong", 1700000000123}}}}, ""},
      {json{{"$date", {{"$numberLong", "17e11"}}}}, ""},
      {json{{"$date", {{"$numberLong", "99999999999999999999"}}}}, ""},
      {json{{"$date", 1.7e12}}, ""},
      {json{{"$date", nullptr}}, ""},
      {json{{"$date", 18446744073709551615ULL}}, ""},
      // Milliseconds far beyond the representable years.
      {json{{"$date", 9223372036854775807LL}}, ""},
      {json{{"other", 1}}, ""},
      {json(5), ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(date_str(&c.value), c.want) << c.value.dump();
  // A null pointer gives the same empty string as an unreadable value, so one check covers both.
  EXPECT_EQ(date_str(nullptr), "");
}

// Numbers are not turned into text: 7 gives an empty string, not "7", whether it stands alone or
// under "$oid".
TEST(CalendarModelOid, TakesStringsAndOidObjects) {
  EXPECT_EQ(oid(json("a")), "a");
  EXPECT_EQ(oid(json{{"$oid", "b"}}), "b");
  EXPECT_EQ(oid(json{{"$oid", 7}}), "");
  EXPECT_EQ(oid(json(7)), "");
  EXPECT_EQ(oid(json(nullptr)), "");
}

// Start and end keep the text of the document rather than a normalised form. Members that the
// document lacks end up empty or false.
TEST(CalendarModelVremEvent, ReadsAPlainDocument) {
  json doc = json::parse(R"({"_id":{"$oid":"ev1"},"name":"Reunião",
    "event":{"start":"2024-05-01T13:00:00Z","end":"2024-05-01T14:00:00Z"}})");
  std::optional<VremEvent> e = VremEvent::from_doc(doc);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "ev1");
  EXPECT_EQ(e->name, "Reunião");
  EXPECT_EQ(e->start, "2024-05-01T13:00:00Z");
  EXPECT_EQ(e->end, "2024-05-01T14:00:00Z");
  EXPECT_EQ(e->description, "");
  EXPECT_FALSE(e->all_day);
  EXPECT_EQ(e->created_by, "");
  EXPECT_EQ(e->updated, "");
  EXPECT_TRUE(e->card_ids.empty());
  EXPECT_FALSE(e->is_trash);
  EXPECT_EQ(e->raw, doc);
}

// An empty id counts as no id, both as a plain string and inside "$oid". Roots that are not
// objects, such as an array or null, have to give an empty optional as well instead of throwing.
TEST(CalendarModelVremEvent, DocumentsWithoutUsableIdHoldNoEvent) {
  for (const char* text : {R"({"_id":{"$oid":""}})", R"({"_id":5})", R"({"name":"x"})", R"({"_id":""})",
                           R"([1,2])", "null"}) {
    EXPECT_FALSE(VremEvent::from_doc(json::parse(text))) << text;
  }
}

// The linked document comes first and gives "a"; the lookup list then repeats "a", which is
// dropped, and adds "b". The number, the empty string, the "$oid" holding 3 and the null yield no
// id. "c" is left out because the collection name is compared with case, "d" because doc_ids is
// not an array, and "junk" because it is not an object.
TEST(CalendarModelVremEvent, CollectsKanbanCardsInOrderWithoutRepeats) {
  json doc = json::parse(R"({"_id":"e","linked_collection":"kanban-cards","linked_doc_id":{"$oid":"a"},
    "ref_lookup_config":[
      {"collection_name":"kanban_cards","doc_ids":["a",{"$oid":"b"},7,"",{"$oid":3},null]},
      {"collection_name":"Kanban_Cards","doc_ids":["c"]},
      {"collection_name":"kanban_cards","doc_ids":"d"},
      "junk"]})");
  std::optional<VremEvent> e = VremEvent::from_doc(doc);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->card_ids, (std::vector<std::string>{"a", "b"}));

  // Only the capital K differs from the name accepted above, and that is enough to leave the card
  // out.
  json other = json::parse(R"({"_id":"e","linked_collection":"Kanban-cards","linked_doc_id":"a"})");
  EXPECT_TRUE(VremEvent::from_doc(other)->card_ids.empty());
}

TEST(CalendarModelVremEvent, ReadsEachFieldWithItsFallback) {
  // Dereferences the result unchecked, so each document passed here needs a usable "_id".
  auto read = [](const char* text) { return *VremEvent::from_doc(json::parse(text)); };
  // A string inside "event" wins even when it is empty, so a cleared description stays cleared.
  // The outer description is used only when the inner one is missing or not a string.
  EXPECT_EQ(read(R"({"_id":"e","description":"x","event":{"description":""}})").description, "");
  EXPECT_EQ(read(R"({"_id":"e","description":"x","event":{}})").description, "x");
  EXPECT_EQ(read(R"({"_id":"e","description":"x","event":{"description":3}})").description, "x");
  EXPECT_EQ(read(R"({"_id":"e","description":5})").description, "");
  EXPECT_EQ(read(R"({"_id":"e","register_update_date":null,"register_date":"2024-01-02"})").updated,
            "2024-01-02");
  EXPECT_EQ(read(R"({"_id":"e","register_update_date":{"$date":1700000000000}})").updated,
            "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(read(R"({"_id":"e","document_created_by":{"$oid":"u1"}})").created_by, "u1");
  // A member of the wrong type reads as if it were absent: "yes" does not count as true, and an
  // "event" that is a string supplies no times.
  VremEvent odd = read(R"({"_id":"e","name":1,"event":"no","is_trash":"yes"})");
  EXPECT_EQ(odd.name, "");
  EXPECT_EQ(odd.start, "");
  EXPECT_FALSE(odd.is_trash);
  VremEvent day = read(R"({"_id":"e","is_trash":true,"event":{"all_day":true,"start":3}})");
  EXPECT_TRUE(day.all_day);
  EXPECT_TRUE(day.is_trash);
  EXPECT_EQ(day.start, "");
}

// One match is enough: "u2" did not create the event but shares "c2", and an empty user still gets
// in through "c1".
TEST(CalendarModelVremEvent, InScopeByCreatorOrSharedCard) {
  VremEvent e;
  e.created_by = "u1";
  e.card_ids = {"c1", "c2"};
  EXPECT_TRUE(e.in_scope("u1", {}));
  EXPECT_FALSE(e.in_scope("u2", {}));
  EXPECT_TRUE(e.in_scope("u2", {"x", "c2"}));
  EXPECT_TRUE(e.in_scope("", {"c1"}));
  // Here the creator is empty too. A bare comparison would find "" equal to "" and put events
  // without a creator in scope for a caller without an id.
  VremEvent anonymous;
  EXPECT_FALSE(anonymous.in_scope("", {}));
  EXPECT_FALSE(anonymous.in_scope("", {""}));
}

// A member of the wrong type stays unset without spoiling its neighbours: the end keeps its date
// although its dateTime is a number.
TEST(CalendarModelGEvent, ReadsResourceMembers) {
  json r = json::parse(R"({"id":"g1","status":"confirmed","summary":"S","description":"D",
    "start":{"dateTime":"2024-05-01T10:00:00-03:00","timeZone":"America/Sao_Paulo"},
    "end":{"date":"2024-05-02","dateTime":5},"updated":"2024-05-01T00:00:00.000Z",
    "extendedProperties":{"private":{"vremEventId":"ev1"}},"location":"L","htmlLink":"https://x",
    "other":1})");
  GEvent e = GEvent::from_json(r);
  EXPECT_EQ(e.id, "g1");
  EXPECT_EQ(e.summary, "S");
  EXPECT_EQ(e.start.date_time, "2024-05-01T10:00:00-03:00");
  EXPECT_FALSE(e.start.date);
  EXPECT_EQ(e.end.date, "2024-05-02");
  EXPECT_FALSE(e.end.date_time);
  EXPECT_EQ(e.vrem_id, "ev1");
  EXPECT_EQ(e.location, "L");
  EXPECT_EQ(e.html_link, "https://x");

  // Empty strings are not treated alike: an empty vremEventId counts as no link, while an empty
  // date is kept as a set value and is only turned down when the times are worked out.
  GEvent blank = GEvent::from_json(json::parse(
      R"({"start":{"date":""},"end":"x","extendedProperties":{"private":{"vremEventId":""}}})"));
  EXPECT_FALSE(blank.vrem_id);
  EXPECT_EQ(blank.start.date, "");
  EXPECT_EQ(blank.end, GTime{});
  EXPECT_FALSE(vrem_times(blank).all_day);  // an empty date is no readable date
  EXPECT_EQ(GEvent::from_json(json(3)), GEvent{});
}

// Sets only the date of each boundary, which is what makes vrem_times take the event as all-day;
// nullopt leaves that boundary's date unset.
GEvent all_day(std::optional<std::string> start, std::optional<std::string> end) {
  GEvent e;
  e.start.date = std::move(start);
  e.end.date = std::move(end);
  return e;
}

// The counterpart with dateTime only; the dates stay unset, so the event is treated as timed.
GEvent timed(std::optional<std::string> start, std::optional<std::string> end) {
  GEvent e;
  e.start.date_time = std::move(start);
  e.end.date_time = std::move(end);
  return e;
}

// The calendar's end date is the day after the last one, so a day is taken off: an end of 05-03 is
// stored as 05-02. With start and end both on 05-01 that would give 04-30, so the result is held
// at the start, which also serves for a missing or unreadable end.
TEST(CalendarModelVremTimes, AllDayEndsAreInclusiveAndNeverBeforeTheStart) {
  EXPECT_EQ(vrem_times(all_day("2024-05-01", "2024-05-03")),
            (VremTimes{"2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", true}));
  EXPECT_EQ(vrem_times(all_day("2024-05-01", "2024-05-01")),
            (VremTimes{"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", true}));
  EXPECT_EQ(vrem_times(all_day("2024-05-01", std::nullopt)),
            (VremTimes{"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", true}));
  EXPECT_EQ(vrem_times(all_day("2024-05-01", "garbage")),
            (VremTimes{"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", true}));
  EXPECT_EQ(vrem_times(all_day("2024-12-31extra", "2025-01-02")),
            (VremTimes{"2024-12-31T00:00:00Z", "2025-01-01T00:00:00Z", true}));
}

// Fractions are cut off, not rounded, so 10:00:00.9 stays 10:00:00. A missing or unreadable end
// becomes the start plus one hour, but a readable end before the start is kept as it is, unlike
// for all-day events.
TEST(CalendarModelVremTimes, TimedEventsInUtcWholeSeconds) {
  EXPECT_EQ(vrem_times(timed("2024-05-01T10:00:00-03:00", std::nullopt)),
            (VremTimes{"2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z", false}));
  EXPECT_EQ(vrem_times(timed("2024-05-01T10:00:00.9Z", "2024-05-01T09:00:00Z")),
            (VremTimes{"2024-05-01T10:00:00Z", "2024-05-01T09:00:00Z", false}));
  EXPECT_EQ(vrem_times(timed("2300-05-01T10:00:00Z", "bad")),
            (VremTimes{"2300-05-01T10:00:00Z", "2300-05-01T11:00:00Z", false}));
  // Without a readable start never the current time: the end, or no times at all.
  EXPECT_EQ(vrem_times(timed("bad", "2024-05-01T09:00:00Z")),
            (VremTimes{"2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z", false}));
  EXPECT_EQ(vrem_times(timed(std::nullopt, std::nullopt)), (VremTimes{"", "", false}));
}

// The stored "event" is the base and the four members start, end, all_day and description are
// written over it, so "color" survives while the old start is replaced.
TEST(CalendarModelEventDetail, KeepsStoredMembersAndSetsTheTimes) {
  json stored = json::parse(R"({"event":{"color":"red","start":"old"}})");
  GEvent e = timed("2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z");
  e.description = "";
  json detail = vrem_event_detail(&stored, e);
  EXPECT_EQ(detail, json::parse(R"({"color":"red","start":"2024-05-01T13:00:00Z",
    "end":"2024-05-01T14:00:00Z","all_day":false,"description":""})"));
  // An "event" that is not an object is discarded, leaving just the four members; a null document
  // gives the same.
  json no_event = json::parse(R"({"event":[1]})");
  EXPECT_EQ(vrem_event_detail(&no_event, all_day("2024-05-01", "2024-05-02")),
            json::parse(R"({"start":"2024-05-01T00:00:00Z","end":"2024-05-01T00:00:00Z",
              "all_day":true,"description":""})"));
  EXPECT_EQ(vrem_event_detail(nullptr, e).size(), 4u);
}

// The id and name are fixed because the expected bodies below contain "ev1" and "N".
VremEvent erp(bool day, std::string start, std::string end) {
  VremEvent e;
  e.id = "ev1";
  e.name = "N";
  e.all_day = day;
  e.start = std::move(start);
  e.end = std::move(end);
  return e;
}

// The reverse of the stored form: a last day of 05-02 is sent as 05-03. An end that is before the
// start or unreadable counts as the start day, so the body ends one day after the start.
TEST(CalendarModelGoogleBody, AllDayEndsTheDayAfter) {
  json body = google_body(erp(true, "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"));
  EXPECT_EQ(body, json::parse(R"({"summary":"N","description":"","start":{"date":"2024-05-01"},
    "end":{"date":"2024-05-03"},"extendedProperties":{"private":{"vremEventId":"ev1"}}})"));
  EXPECT_EQ(google_body(erp(true, "2024-05-01T00:00:00Z", "2024-04-30T00:00:00Z"))["end"]["date"], "2024-05-02");
  EXPECT_EQ(google_body(erp(true, "2024-05-01", "x"))["end"]["date"], "2024-05-02");
  // Unreadable start: today.
  json today = google_body(erp(true, "x", ""));
  EXPECT_EQ(today["start"]["date"], format_day(today_utc(), "%Y-%m-%d"));
}

// Times are sent in UTC with a +00:00 offset, and here a fraction is kept, unlike in vrem_times.
// An end equal to the start is replaced as well: 13:00 to 13:00 is sent as 13:00 to 14:00.
TEST(CalendarModelGoogleBody, TimedEndsAnHourLaterWhenTheEndIsNotAfterTheStart) {
  json body = google_body(erp(false, "2024-05-01T10:00:00-03:00", "2024-05-01T12:00:00-03:00"));
  EXPECT_EQ(body["start"], json::parse(R"({"dateTime":"2024-05-01T13:00:00+00:00"})"));
  EXPECT_EQ(body["end"], json::parse(R"({"dateTime":"2024-05-01T15:00:00+00:00"})"));
  body = google_body(erp(false, "2024-05-01T13:00:00Z", "2024-05-01T15:00:00.25Z"));
  EXPECT_EQ(body["end"]["dateTime"], "2024-05-01T15:00:00.250+00:00");
  for (const char* end : {"2024-05-01T13:00:00Z", "garbage", "2024-05-01T12:00:00Z"}) {
    EXPECT_EQ(google_body(erp(false, "2024-05-01T13:00:00Z", end))["end"]["dateTime"],
              "2024-05-01T14:00:00+00:00")
        << end;
  }
}

// When the times agree with the current calendar event, start and end are left out of the body.
// Agreement is judged by instant, not by text: 09:30+02:00 equals 07:30Z. In the zero-length row,
// stretching only the ERP side by the one-hour rule would give 08:30 and look like a move. If
// either boundary differs, both are sent, each with its own zone, or the start's zone where the
// end has none. All-day dates carry no zone.
TEST(CalendarModelGoogleBody, KeepsTheCalendarEventsTimesUnlessTheErpMovedIt) {
  auto zoned = [](const char* start, const char* end, std::optional<std::string> start_zone,
                  std::optional<std::string> end_zone) {
    GEvent e = timed(start, end);
    e.start.time_zone = std::move(start_zone);
    e.end.time_zone = std::move(end_zone);
    return e;
  };
  const json none;  // no "start" and no "end"
  struct Case {
    const char* what;
    VremEvent erp;
    GEvent current;
    json start, end;
  } cases[] = {
      {"the same instants", erp(false, "2024-07-15T07:30:00Z", "2024-07-15T08:30:00Z"),
       zoned("2024-07-15T09:30:00+02:00", "2024-07-15T10:30:00+02:00", "Europe/Berlin", "Europe/Berlin"), none, none},
      {"the same instants, a zero-length event", erp(false, "2024-07-15T07:30:00Z", "2024-07-15T07:30:00Z"),
       timed("2024-07-15T07:30:00Z", "2024-07-15T07:30:00Z"), none, none},
      {"the same days", erp(true, "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"), all_day("2024-05-01", "2024-05-02"),
       none, none},
      {"moved, each boundary's zone", erp(false, "2024-07-15T08:30:00Z", "2024-07-15T09:30:00Z"),
       zoned("2024-07-15T09:30:00+02:00", "2024-07-15T10:30:00+02:00", "Europe/Berlin", "Europe/Paris"),
       {{"dateTime", "2024-07-15T08:30:00+00:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2024-07-15T09:30:00+00:00"}, {"timeZone", "Europe/Paris"}}},
      {"only the end moved, the start's zone for both", erp(false, "2024-07-15T07:30:00Z", "2024-07-15T09:30:00Z"),
       zoned("2024-07-15T07:30:00Z", "2024-07-15T08:30:00Z", "Europe/Berlin", std::nullopt),
       {{"dateTime", "2024-07-15T07:30:00+00:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2024-07-15T09:30:00+00:00"}, {"timeZone", "Europe/Berlin"}}},
      {"moved, no zone", erp(false, "2024-07-15T08:30:00Z", "2024-07-15T09:30:00Z"),
       timed("2024-07-15T07:30:00Z", "2024-07-15T08:30:00Z"), {{"dateTime", "2024-07-15T08:30:00+00:00"}},
       {{"dateTime", "2024-07-15T09:30:00+00:00"}}},
      {"made all-day", erp(true, "2024-07-15T00:00:00Z", "2024-07-15T00:00:00Z"),
       zoned("2024-07-15T00:00:00Z", "2024-07-16T00:00:00Z", "Europe/Berlin", "Europe/Berlin"),
       {{"date", "2024-07-15"}}, {{"date", "2024-07-16"}}},
      {"a calendar event without readable times", erp(false, "2024-07-15T08:30:00Z", "2024-07-15T09:30:00Z"),
       timed("garbage", std::nullopt), {{"dateTime", "2024-07-15T08:30:00+00:00"}},
       {{"dateTime", "2024-07-15T09:30:00+00:00"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = google_body(c.erp, &c.current);
    // A left-out member is compared as null, which is what none holds. Asking contains first keeps
    // operator[] from adding the key to the body.
    EXPECT_EQ(body.contains("start") ? body["start"] : json(), c.start);
    EXPECT_EQ(body.contains("end") ? body["end"] : json(), c.end);
    // The other members are sent in every case, also when the times are left out.
    EXPECT_EQ(body["summary"], "N");
    EXPECT_EQ(body["extendedProperties"]["private"]["vremEventId"], "ev1");
  }
  // The calendar's zone is read with the event.
  GEvent read = GEvent::from_json(json::parse(R"({"start":{"dateTime":"2024-07-15T09:30:00+02:00",
    "timeZone":"Europe/Berlin"},"end":{"dateTime":"2024-07-15T10:30:00+02:00","timeZone":""}})"));
  EXPECT_EQ(read.start.time_zone, "Europe/Berlin");
  // An empty zone counts as none; otherwise it would be sent back as a zone name instead of giving
  // way to the start's.
  EXPECT_FALSE(read.end.time_zone);
}

// The day added on the way out has to match the day taken off on the way back: 05-01 goes out as
// an end of 05-02 and returns as 05-01. If one side changed alone, the event would grow or shrink
// by a day with each pass.
TEST(CalendarModelRoundTrip, OneDayEventComesBackAsTheSameDay) {
  json body = google_body(erp(true, "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"));
  GEvent back = GEvent::from_json(body);
  EXPECT_EQ(back.vrem_id, "ev1");
  EXPECT_EQ(vrem_times(back), (VremTimes{"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", true}));
}

// Results outside the range come back empty instead of wrapping round. 32767 is the largest year
// std::chrono::year can hold.
TEST(CalendarModelArithmetic, StaysInsideTheRepresentableYears) {
  std::optional<Day> last = make_day(32767, 12, 31);
  ASSERT_TRUE(last);
  EXPECT_FALSE(add_days(*last, 1));
  // The extreme counts check that the addition itself does not overflow before the range is
  // tested.
  EXPECT_FALSE(add_days(*last, std::numeric_limits<std::int64_t>::max()));
  // 86399 is 23:59:59, so one more second would need the day after the last one.
  EXPECT_FALSE(add_seconds(Instant{last->days, 86399, 0}, 1));
  EXPECT_FALSE(add_seconds(Instant{}, std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(make_day(2023, 2, 29));
  EXPECT_TRUE(make_day(2024, 2, 29));
  // An all-day event on the last representable day still converts.
  EXPECT_EQ(vrem_times(all_day("9999-12-31", std::nullopt)).end, "9999-12-31T00:00:00Z");
}

}  // namespace
}  // namespace vrem::calendar::model
