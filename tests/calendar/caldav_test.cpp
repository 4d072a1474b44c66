// The CalDAV client and its XML side against a scripted HTTP server: the
// multistatus reader, the request bodies, the status table, where the
// credentials go, and the dedicated calendar's reads and writes. Whole
// rounds against a real CalDAV server live in caldav_peer_test.cpp.
#include "calendar/caldav.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/recurrence.hpp"
#include "calendar/recurring_cases.hpp"
#include "calendar/service.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::calendar::caldav {
namespace {

using nlohmann::json;
using test::Recorded;
using test::Reply;
using namespace std::chrono_literals;

// Drives one coroutine to its end on the calling thread and hands back its result, so the tests
// below read as plain sequential code. The operation is taken by value and moved on, so each call
// needs a fresh awaitable.
template <class T>
T run(asio::awaitable<T> op) {
  return platform::block_on(std::move(op));
}

// The id holds an "@" on purpose: its path form must carry "%40", which the sync test below checks
// once and the other tests then get through events_path.
constexpr const char* kCal = "vrem@group.calendar.google.com";

// An item with its href and own status; `more` sets the rest.
Item item(std::string href, bool ok, const std::function<void(Item&)>& more = {}) {
  // Fields that `more` leaves alone keep the defaults of Item. Since the tests compare whole
  // items, an expected item built here also asserts that the reader did not fill in anything else.
  Item i;
  i.href = std::move(href);
  i.ok = ok;
  // An empty std::function tests false, and calling it would throw std::bad_function_call, so the
  // default argument has to be skipped here.
  if (more) more(i);
  return i;
}

// Only the "d" prefix is declared by default. A fragment that uses "c:" or "a:" must pass its
// declarations in `extra_ns`, which lands inside the root start tag. `inner` goes in unescaped, so
// a caller can place markup, CDATA or comments as they are.
std::string multistatus(std::string_view inner, std::string_view extra_ns = "") {
  return fmt::format(R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" {}>{}</d:multistatus>)",
                     extra_ns, inner);
}

// A complete one-event calendar, 13:00 to 14:00 UTC on 1 May 2024, with the CRLF line ends of
// iCalendar. The uid and summary are inserted without iCalendar escaping, so pass values free of
// commas, semicolons and line breaks.
std::string event_ics(std::string_view uid, std::string_view summary) {
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:{}\r\nDTSTAMP:20240101T000000Z\r\n"
      "DTSTART:20240501T130000Z\r\nDTEND:20240501T140000Z\r\nSUMMARY:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      uid, summary);
}

// ---------------------------------------------------------------- XML side

TEST(CalDavXml, ReadsMultistatusReplies) {
  const std::string kC = R"(xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:a="http://apple.com/ns/ical/")";
  struct Case {
    const char* what;
    std::string reply;
    Multistatus want;
  } cases[] = {
      {"a 404 propstat beside a 200 one keeps what the 200 one gave",
       multistatus(R"(<d:response><d:href> /calendar/dav/x/events/ </d:href>
           <d:propstat><d:prop><d:displayname>Vrem</d:displayname><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>
             <d:current-user-privilege-set><d:privilege><d:write/></d:privilege></d:current-user-privilege-set></d:prop>
             <d:status>HTTP/1.1 200 OK</d:status></d:propstat>
           <d:propstat><d:prop><a:calendar-color/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>
         </d:response>)",
                   kC),
       {{item("/calendar/dav/x/events/", true,
               [](Item& i) {
                 // No colour is expected, because its propstat answered 404. The href in the reply
                 // has a space on each side and is expected without them.
                 i.display_name = "Vrem";
                 i.is_calendar = i.writable = true;
               })},
        std::nullopt}},
      {"CDATA is text; a later counting propstat replaces all six",
       multistatus(R"(<d:response><d:href>/e/1.ics</d:href>
           <d:propstat><d:prop><d:displayname>old</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
           <d:propstat><d:prop><d:getetag>"e1"</d:getetag><c:calendar-data><![CDATA[BEGIN:VCALENDAR
END:VCALENDAR]]></c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
           <d:propstat><d:prop><d:displayname>no status</d:displayname></d:prop></d:propstat>
         </d:response><d:sync-token> http://t/1 </d:sync-token>)",
                   kC),
       {{item("/e/1.ics", true,
               [](Item& i) {
                 // The name "old" is absent here: the second 200 propstat replaces the whole set
                 // the first one gave, not just the properties it repeats. The third propstat has
                 // no status, so it neither counts nor erases. The etag keeps its quotes, as they
                 // are part of its value.
                 i.etag = "\"e1\"";
                 i.calendar_data = "BEGIN:VCALENDAR\nEND:VCALENDAR";
               })},
        "http://t/1"}},
      {"an item's own 404 and own 200; a blank sync token is empty",
       multistatus(R"(<d:response><d:href>/e/gone.ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>
           <d:response><d:href>/e/here.ics</d:href><d:status>HTTP/1.1 200 OK</d:status></d:response>
           <d:sync-token> </d:sync-token>)"),
       {{item("/e/gone.ics", false, [](Item& i) { i.gone = true; }), item("/e/here.ics", true)}, std::nullopt}},
      {"a sync token element with text that trims to nothing",
       multistatus(R"(<d:sync-token><![CDATA[  ]]></d:sync-token>)"), {{}, ""}},
      {"names resolve by namespace, not by prefix; other elements are skipped",
       R"(<m xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav" xmlns:X="urn:other"><X:response><href>/skip</href></X:response>
          <response><href>/cal/</href><X:propstat><prop><resourcetype><C:calendar/></resourcetype>
          <current-user-privilege-set><privilege><all/></privilege></current-user-privilege-set></prop>
          <status>HTTP/1.1 200 OK</status></X:propstat></response></m>)",
       {{item("/cal/", true, [](Item& i) { i.is_calendar = i.writable = true; })}, std::nullopt}},
      {"a read-only calendar, and a calendar element outside CalDAV",
       multistatus(R"(<d:response><d:href>/r/</d:href><d:propstat><d:prop><d:resourcetype><d:calendar/></d:resourcetype>
           <d:current-user-privilege-set><d:privilege><d:read/></d:privilege></d:current-user-privilege-set></d:prop>
           <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)"),
       {{item("/r/", true)}, std::nullopt}},
  };
  // Whole replies are compared, so the token matters too: an element with only a blank gives no
  // token, while CDATA that trims to nothing gives an empty one. In the namespace case the foreign
  // X:response yields no item, yet the prop and status inside the foreign X:propstat still count
  // for the response around them.
  for (const auto& c : cases) {
    auto got = parse_multistatus(c.reply);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }

  // Malformed input of whatever kind gives this one message; the reader does not report where the
  // parse failed.
  const std::string bad = "O Google Agenda respondeu um XML inválido.";
  // The inputs are nothing at all, plain text, a tag left open, an entity declaration that is then
  // used, a bare DOCTYPE and two root elements. The bare DOCTYPE is otherwise well-formed XML, so
  // its failure shows that a document type declaration is refused in itself, not only when it
  // defines entities.
  for (std::string text : {
           std::string(),
           std::string("not xml"),
           std::string("<d:multistatus xmlns:d=\"DAV:\"><d:response></d:multistatus>"),
           std::string(R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x "y">]><m xmlns="DAV:"><response><href>&x;</href></response></m>)"),
           std::string(R"(<!DOCTYPE m><m xmlns="DAV:"/>)"),
           std::string(R"(<a xmlns="DAV:"/><b xmlns="DAV:"/>)"),
       }) {
    auto got = parse_multistatus(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), ApiError::other(bad)) << text;
  }
}

// The bodies are compared character for character, so a change in attribute order, prefixes or
// spacing fails here even when the XML would mean the same.
TEST(CalDavXml, BodiesAreSentExactly) {
  EXPECT_EQ(kPropfindBody.size(), 254u);
  EXPECT_EQ(kPropfindBody,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\" "
            "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:a=\"http://apple.com/ns/ical/\"><d:prop><d:displayname/>"
            "<d:resourcetype/><a:calendar-color/><d:current-user-privilege-set/></d:prop></d:propfind>");
  // The token is text chosen by the server, so markup in it must be escaped: "&", "<", ">" and the
  // double quote are, while the apostrophe passes through unchanged.
  EXPECT_EQ(sync_body("a&b<c>\"d'"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>"
            "a&amp;b&lt;c&gt;&quot;d'</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop>"
            "</d:sync-collection>");
  // An empty token still writes its element, with nothing inside. That is how a first, full
  // listing is asked for under RFC 6578, so the element must not be dropped.
  EXPECT_EQ(sync_body(""),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>"
            "</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>");
  // The hrefs keep the order given and are escaped for XML only: "/b&c.ics" becomes
  // "/b&amp;c.ics", with no percent-encoding added at this step.
  EXPECT_EQ(multiget_body({"/a.ics", "/b&c.ics"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-multiget xmlns:d=\"DAV:\" "
            "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/><c:calendar-data/></d:prop>"
            "<d:href>/a.ics</d:href><d:href>/b&amp;c.ics</d:href></c:calendar-multiget>");
  // Both bounds are written twice, once to expand recurring events and once to filter by time, and
  // the two places have to agree. An empty bound stays as an empty attribute; the query test below
  // reaches that form with a time that does not parse.
  EXPECT_EQ(query_body("20240101T000000Z", ""),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
            "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/><c:calendar-data><c:expand "
            "start=\"20240101T000000Z\" end=\"\"/></c:calendar-data></d:prop><c:filter><c:comp-filter "
            "name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range start=\"20240101T000000Z\" end=\"\"/>"
            "</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>");
}

TEST(CalDavXml, CalendarIdsAndColours) {
  // `want` tells a missing id from an empty one: "/calendar/dav//events/" gives an empty string,
  // while a path without the events segment gives nothing.
  struct IdCase {
    const char* href;
    std::optional<std::string> want;
  } ids[] = {
      {"/calendar/dav/vrem%40group.calendar.google.com/events/", "vrem@group.calendar.google.com"},
      {"https://host/calendar/dav/a%20b/events", "a b"},
      {"/calendar/dav/a%2fb%zz+c/events/x.ics", "a/b%zz+c"},
      {"/calendar/dav/x/events/calendar/dav/y/events/", "x"},
      {"/calendar/dav//events/", ""},
      {"/calendar/dav/ana%40example.com/", std::nullopt},
      {"/calendar/dav/ana/user/", std::nullopt},
      {"/calendar/dav/ana", std::nullopt},
      {"/caldav/v2/x/events/", std::nullopt},
      {"/calendar/dav/%FF/events/", std::nullopt},
  };
  // The id is cut out first and decoded after, so "a%2fb%zz+c" becomes "a/b%zz+c": the escaped
  // slash does not end the segment, the bad escape stays as written and "+" is not a space. The
  // first "/events" ends the id, hence "x" in the doubled path. A lone %FF is not valid UTF-8 once
  // decoded and gives no id.
  for (const auto& c : ids) EXPECT_EQ(calendar_id_of(c.href), c.want) << c.href;

  // Only a value of nine bytes starting with "#" loses its last two, the alpha pair. "#A1B2C3F"
  // has eight and is left alone, as are plain words and the empty string.
  struct ColorCase {
    const char* value;
    const char* want;
  } colours[] = {
      {"#A1B2C3FF", "#A1B2C3"}, {"#a1b2c3", "#a1b2c3"}, {"", ""}, {"red", "red"}, {"#A1B2C3F", "#A1B2C3F"},
      {"#12345\xC3\xA9" "A", "#12345"},
  };
  // The last row is nine bytes long, with a two-byte character at bytes seven and eight. Cutting
  // to seven would split that character, so the result stops before it, at the six bytes "#12345".
  // Its literal is written in two pieces because the hex escape would otherwise take the "A" as
  // another digit.
  for (const auto& c : colours) EXPECT_EQ(color(c.value), c.want) << c.value;
}

// Hrefs of one resource as servers spell them: the path only, decoded, so
// the client's "@" and a server's "%40" (either case of the escape) or an
// absolute URL name the same event; other resources stay apart.
TEST(CalDavXml, HrefKeysCompareHoweverTheServerSpellsThem) {
  // events_path escapes the "@" of the id, while the file name is appended already escaped. This
  // is the client's own spelling, against which the others are compared.
  const std::string mine = CalDav::events_path("vrem@group.calendar.google.com") + "ana%40x.ics";
  for (const char* spelled :
       {"/calendar/dav/vrem@group.calendar.google.com/events/ana@x.ics",
        "/calendar/dav/vrem%40group.calendar.google.com/events/ana%40x.ics",
        "/calendar/dav/vrem%40group.calendar.google.com/events/ana%40x.ics",
        "https://www.google.com/calendar/dav/vrem%40group.calendar.google.com/events/ana@x.ics",
        "/calendar/dav/vrem%40group%2Ecalendar.google.com/events/ana%40x.ics"})
    EXPECT_EQ(href_key(spelled), href_key(mine)) << spelled;
  // These two differ from `mine` in one part only, first the event name and then the calendar. A
  // key built from just the file name or just the folder would wrongly match one of them.
  EXPECT_NE(href_key("/calendar/dav/vrem%40group.calendar.google.com/events/ana%40y.ics"), href_key(mine));
  EXPECT_NE(href_key("/calendar/dav/other/events/ana%40x.ics"), href_key(mine));
}

// Ids become one path segment each: dots alone cannot climb; the home and
// events paths on the built-in host are the service's "/calendar/dav/" layout.
TEST(CalDavXml, IdsArePathSegments) {
  // A segment of ".." sent as it is would be resolved away as a parent step when the URL is
  // normalised, turning the path into another one. Escaping the dots keeps the id as a segment of
  // its own.
  EXPECT_EQ(CalDav::events_path(".."), "/calendar/dav/%2E%2E/events/");
  EXPECT_EQ(CalDav::events_path("."), "/calendar/dav/%2E/events/");
  // Within a longer id the dots stay plain and the slashes alone are escaped. With no bare slash
  // beside it, ".." is just part of the text of one segment.
  EXPECT_EQ(CalDav::events_path("a/../b"), "/calendar/dav/a%2F..%2Fb/events/");
  EXPECT_EQ(CalDav::home_path("ana@example.com"), "/calendar/dav/ana%40example.com/");
  EXPECT_EQ(CalDav::home_path(".."), "/calendar/dav/%2E%2E/");
}

// A privilege set nested past any real server's depth is read as not
// writable, without running the reader off the stack.
TEST(CalDavXml, DeeplyNestedPrivilegesEndTheWalk) {
  // Wraps `leaf` in `depth` privilege elements. Opening and closing tags are added in pairs, so
  // the reply stays well formed at whatever depth and only the nesting is put to the test.
  auto nested = [](int depth, std::string_view leaf) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<d:privilege>";
      close += "</d:privilege>";
    }
    return multistatus(fmt::format(R"(<d:response><d:href>/calendar/dav/x/events/</d:href><d:propstat><d:prop>
        <d:current-user-privilege-set>{}{}{}</d:current-user-privilege-set></d:prop>
        <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)",
                                   open, leaf, close));
  };
  // Three levels are still walked: the write privilege counts though it does not sit directly
  // under the set. This is the counterpart that shows the false below comes from the depth.
  auto shallow = parse_multistatus(nested(3, "<d:write/>"));
  ASSERT_TRUE(shallow);
  ASSERT_EQ(shallow->items.size(), 1u);
  EXPECT_TRUE(shallow->items[0].writable);
  // With 100,000 levels the reply must still parse and keep its item; the one thing given up is
  // the privilege. Both the XML parser and the walk over its tree have to bear this depth without
  // recursing that far.
  auto deep = parse_multistatus(nested(100'000, "<d:write/>"));
  ASSERT_TRUE(deep);
  ASSERT_EQ(deep->items.size(), 1u);
  EXPECT_FALSE(deep->items[0].writable);
}

// ---------------------------------------------------------------- requests

struct CalDavTest : ::testing::Test {
  // Members are built in the order they are declared, and the client below takes its base URL from
  // the server. The server therefore has to stay first; it is also destroyed last, after the
  // client that talks to it.
  test::FakeHttp server;
  std::vector<platform::Duration> waits;  // the back-off waits asked, none made
  // The base ends in extra slashes, yet the recorded paths below start with a single one. The
  // password holds a space, a tab, a no-break space and a newline, all of which must vanish before
  // it is sent. The wait function stores the duration and returns at once, so back-offs of several
  // seconds cost the tests no time.
  CalDav dav{server.url("//"), "ana@example.com", "abcd efgh\tijkl\u00A0mnop\n",
             Options{.timeout = 5s, .backoff = {.wait = [this](platform::Duration d) -> asio::awaitable<void> {
                                                  waits.push_back(d);
                                                  co_return;
                                                }}}};

  // The header value expected under HTTP Basic authentication: the base64 of user, colon and
  // password. The password must be passed here already joined, since nothing is stripped from it.
  static std::string basic(std::string_view user, std::string_view password) {
    return "Basic " + shared::encoding::base64_encode(std::string(user) + ":" + std::string(password));
  }
  // The handler holds its own copy of the reply and gives it to each request that reaches the
  // fallback. A retried request thus meets the same failure again until the client runs out of
  // tries.
  void answer_all(Reply reply) {
    server.fallback([reply](const Recorded&) { return reply; });
  }
};

// Sends one GET per status through `send` and compares the whole error, kind and text. The busy
// kind is kept for trouble that may pass, such as a 5xx, while the gone kind tells the caller that
// its sync token is no longer of use.
TEST_F(CalDavTest, StatusesBecomeApiErrors) {
  // For 403 the body decides: with valid-sync-token in it the answer means gone, with other text
  // it is an ordinary refusal. The 599 row sends the reason "Odd", but the message is expected to
  // use the client's own status table, which has no name for that code.
  struct Case {
    const char* what;
    Reply reply;
    ApiError want;
  } cases[] = {
      {"401", Reply::status_only(401),
       ApiError::other(
           "O Google recusou a senha de app do e-mail. Atualize a senha na conta de e-mail e tente de novo.")},
      {"403 valid-sync-token", Reply::text("<error><valid-sync-token/></error>", "application/xml", 403),
       ApiError::gone()},
      {"409 valid-sync-token", Reply::text("<valid-sync-token/>", "application/xml", 409), ApiError::gone()},
      {"403 otherwise", Reply::text("no", "text/plain", 403),
       ApiError::other("O Google Agenda respondeu 403 Forbidden.")},
      {"404", Reply::status_only(404), ApiError::not_found()},
      {"410", Reply::status_only(410), ApiError::gone()},
      {"412", Reply::status_only(412), ApiError::other("O Google Agenda respondeu 412 Precondition Failed.")},
      {"500 throughout", Reply::status_only(500),
       ApiError::busy("O Google Agenda respondeu 500 Internal Server Error. A sincronização continua mais tarde.")},
      {"599 throughout", Reply::status_only(599, "Odd"),
       ApiError::busy("O Google Agenda respondeu 599 <unknown status code>. A sincronização continua mais tarde.")},
  };
  for (const auto& c : cases) {
    answer_all(c.reply);
    auto got = run(dav.send("GET", "/x", std::nullopt, {}, std::nullopt));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
  // A 2xx answer comes back as its status and its body, so a caller can still tell 207 from 200.
  answer_all(Reply::text("fine", "text/plain", 207));
  auto ok = run(dav.send("GET", "/x", std::nullopt, {}, std::nullopt));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::pair<int, std::string>{207, "fine"}));

  // Port 1 on the loopback address is expected to have no listener, so the connection itself
  // fails. The error then speaks of the sending, and there is no status to report.
  CalDav nowhere{"http://127.0.0.1:1", "a", "b"};
  auto refused = run(nowhere.get("/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Não consegui falar com o Google Agenda (error sending request).");
}

TEST_F(CalDavTest, CredentialsGoOnlyToTheBaseOrigin) {
  // Four addresses follow: a bare path, an absolute URL on the base, the same port under the name
  // localhost, and another port. The first two share the base origin and get the credentials; the
  // last two differ from it in host or port.
  answer_all(Reply::text("ok"));
  test::FakeHttp other;
  other.fallback([](const Recorded&) { return Reply::text("ok"); });
  ASSERT_TRUE(run(dav.get("/calendar/dav/x/events/1.ics")));
  ASSERT_TRUE(run(dav.get(server.url("/abs.ics"))));
  ASSERT_TRUE(run(dav.get("http://localhost:" + std::to_string(server.port()) + "/other-host.ics")));
  ASSERT_TRUE(run(dav.get(other.url("/other-port.ics"))));

  auto seen = server.requests();
  // The localhost request does reach the first server, which is why three are seen here. Its
  // missing header comes from the host name differing from the base, not from where the connection
  // ends up.
  ASSERT_EQ(seen.size(), 3u);
  // The password typed in groups authenticates as the groups joined.
  EXPECT_EQ(seen[0].path, "/calendar/dav/x/events/1.ics");
  // This is the fixture's password after its separators are removed: four groups of four letters
  // joined into sixteen.
  EXPECT_EQ(seen[0].header("Authorization"), basic("ana@example.com", "abcdefghijklmnop"));
  EXPECT_EQ(seen[1].path, "/abs.ics");
  EXPECT_EQ(seen[1].header("Authorization"), basic("ana@example.com", "abcdefghijklmnop"));
  EXPECT_EQ(seen[2].path, "/other-host.ics");
  EXPECT_FALSE(seen[2].header("Authorization"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

TEST_F(CalDavTest, ListsCalendarsOfTheHome) {
  // Of the four responses, the first is a plain collection and the last a calendar whose href
  // yields no id; both are left out. The third has a 404 of its own but a 200 propstat that calls
  // it a calendar, and it is kept.
  server.on("PROPFIND", "/calendar/dav/ana%40example.com/",
            Reply::text(multistatus(R"(
    <d:response><d:href>/calendar/dav/ana%40example.com/user/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
    <d:response><d:href>/calendar/dav/ana%40example.com/events/</d:href><d:propstat><d:prop><d:displayname>Ana</d:displayname><d:resourcetype><c:calendar/></d:resourcetype><a:calendar-color>#A1B2C3FF</a:calendar-color><d:current-user-privilege-set><d:privilege><d:all/></d:privilege></d:current-user-privilege-set></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
    <d:response><d:href>/calendar/dav/team%20x/events/</d:href><d:status>HTTP/1.1 404 Not Found</d:status><d:propstat><d:prop><d:resourcetype><c:calendar/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
    <d:response><d:href>/calendar/dav/odd/</d:href><d:propstat><d:prop><d:resourcetype><c:calendar/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)",
                                    R"(xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:a="http://apple.com/ns/ical/")"),
                        "application/xml", 207));
  auto got = run(dav.calendars());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The id is read from the href, "%40" decoded, not from the displayname. The colour loses its
  // alpha pair.
  EXPECT_EQ((*got)[0].first, (GoogleCalendar{.id = "ana@example.com", .name = "Ana", .color = "#A1B2C3"}));
  EXPECT_TRUE((*got)[0].second);
  // Without a displayname the id serves as the name, and without a colour the field is empty. With
  // no privileges listed the calendar counts as read-only, so the second half of the pair is
  // false.
  EXPECT_EQ((*got)[1].first, (GoogleCalendar{.id = "team x", .name = "team x", .color = ""}));
  EXPECT_FALSE((*got)[1].second);

  auto r = server.last();
  EXPECT_EQ(r.header("Depth"), "1");
  EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.body, kPropfindBody);

  // The PROPFIND route set above would go on answering for this path, so changing the fallback is
  // not enough and the route is set again with the broken reply.
  answer_all(Reply::text("<oops", "application/xml", 207));
  server.on("PROPFIND", "/calendar/dav/ana%40example.com/", Reply::text("<oops", "application/xml", 207));
  auto bad = run(dav.calendars());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "O Google Agenda respondeu um XML inválido.");
}

TEST_F(CalDavTest, SyncSplitsChangedAndRemovedAndMultigetBatches) {
  const std::string path = CalDav::events_path(kCal);
  EXPECT_EQ(path, "/calendar/dav/vrem%40group.calendar.google.com/events/");
  std::vector<std::string> bodies;
  // One path serves two kinds of REPORT, told apart by the body: the listing gets a fixed reply,
  // and a multiget gets an answer built from the hrefs it asks for. Only multiget bodies are
  // recorded, so their number is the number of batches.
  server.on("REPORT", path, [&](const Recorded& r) {
    if (r.body.find("sync-collection") != std::string::npos)
      return Reply::text(multistatus(fmt::format(R"(
        <d:response><d:href>{0}</d:href><d:propstat><d:prop><d:getetag>"c"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
        <d:response><d:href>{0}a.ics</d:href><d:propstat><d:prop><d:getetag>"a"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
        <d:response><d:href>{0}gone.ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>
        <d:response><d:href>{0}hidden.ics</d:href><d:status>HTTP/1.1 403 Forbidden</d:status></d:response>
        <d:response><d:href>{0}broken.ics</d:href><d:status>HTTP/1.1 500 Internal Server Error</d:status></d:response>
        <d:response><d:href>{0}b.ics</d:href><d:status>HTTP/1.1 200 OK</d:status></d:response>)",
                                                 path)),
                         "application/xml", 207);
    // A multiget: every asked href, one without data and one the server lost.
    std::string inner;
    // The regex iterator keeps iterators into this string and a pointer to the regex, so both are
    // named locals that live as long as the loop.
    const std::string body = r.body;
    const std::regex href_re("<d:href>([^<]*)</d:href>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), href_re);
         it != std::sregex_iterator(); ++it) {
      // The href is echoed in the spelling the client sent, which lets the test compare the
      // results with the paths it built itself.
      std::string href = (*it)[1];
      if (href.ends_with("/nodata.ics"))
        inner += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>\"x\"</d:getetag></d:prop>"
                 "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
      else if (href.ends_with("/lost.ics"))
        inner += "<d:response><d:href>" + href + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
      else
        inner += "<d:response><d:href>" + href +
                 "</d:href><d:propstat><d:prop><c:calendar-data>BEGIN:VCALENDAR</c:calendar-data></d:prop>"
                 "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    }
    bodies.push_back(r.body);
    return Reply::text(multistatus(inner, R"(xmlns:c="urn:ietf:params:xml:ns:caldav")") +
                           "<!-- a token the multiget ignores -->",
                       "application/xml", 207);
  });

  auto listed = run(dav.sync(kCal, "tok&1"));
  ASSERT_TRUE(listed) << listed.error().message();
  // The collection's own entry is not an event and is dropped. A member counts as changed through
  // a 200 propstat (a.ics) or a 200 of its own (b.ics), and as removed through a 404. The 403 and
  // 500 members land in neither list, since those statuses do not say that the event is gone.
  EXPECT_EQ(listed->changed, (Hrefs{path + "a.ics", path + "b.ics"}));
  EXPECT_EQ(listed->removed, (Hrefs{path + "gone.ics"}));
  // The reply carried no sync-token element, and the token that was sent is not handed back in its
  // place.
  EXPECT_EQ(listed->next_token, std::nullopt);
  EXPECT_NE(server.last().body.find("<d:sync-token>tok&amp;1</d:sync-token>"), std::string::npos);

  Hrefs hrefs;
  // 118 ordinary hrefs plus the two special ones make 120, which at 50 to a request gives batches
  // of 50, 50 and 20. The special ones come last and so fall into the third batch.
  for (int i = 0; i < 118; ++i) hrefs.push_back(fmt::format("{}e{}.ics", path, i));
  hrefs.push_back(path + "nodata.ics");
  hrefs.push_back(path + "lost.ics");
  auto got = run(dav.multiget(kCal, hrefs));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(bodies.size(), 3u);
  // Counts the opening tags only; the search restarts one character after each hit, so it moves on
  // and ends at npos.
  auto count = [](const std::string& b) {
    std::size_t n = 0;
    for (auto at = b.find("<d:href>"); at != std::string::npos; at = b.find("<d:href>", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(bodies[0]), 50u);
  EXPECT_EQ(count(bodies[1]), 50u);
  EXPECT_EQ(count(bodies[2]), 20u);
  // The href without data and the one answered 404 are left out without failing the call, so 118
  // of the 120 return. The first and last entries show that the order asked for holds across
  // batches.
  ASSERT_EQ(got->size(), 118u);
  EXPECT_EQ(got->front(), (std::pair<std::string, std::string>{path + "e0.ics", "BEGIN:VCALENDAR"}));
  EXPECT_EQ(got->back().first, path + "e117.ics");

  // Clearing the recorded requests lets the count below speak for the empty call alone. An empty
  // list must send nothing, as a multiget with no href would ask for nothing.
  server.clear();
  auto none = run(dav.multiget(kCal, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.request_count(), 0u);
}

// A recurring event in the view, from a server that expands it (each VEVENT
// one instance) and from one that answers the master (expanded here, its
// EXDATE and overriding instance applied, only the window's instances kept).
TEST_F(CalDavTest, RecurringEventsComeOutAsTheirInstances) {
  const std::string path = CalDav::events_path("team");
  // Sets the reply of the next query to one resource holding `ics`. The text goes into the XML
  // unescaped, so it must be free of "&" and "<", which holds for the calendars below.
  auto answer = [&](std::string_view ics) {
    server.on("REPORT", path,
              Reply::text(multistatus(fmt::format(R"(<d:response><d:href>{}weekly.ics</d:href><d:propstat><d:prop>
                  <d:getetag>"w"</d:getetag><c:calendar-data>{}</c:calendar-data></d:prop>
                  <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)",
                                                  path, ics),
                                      R"(xmlns:c="urn:ietf:params:xml:ns:caldav")"),
                          "application/xml", 207));
  };
  // The parts of an event this test compares; a default equality lets whole lists be matched at
  // once.
  struct Shown {
    std::string id, summary, start, end;
    bool operator==(const Shown&) const = default;
  };
  // Runs the same two steps for each answer: query the window over CalDAV, then turn each resource
  // into its instances within that window. A failure is reported with ADD_FAILURE because the
  // ASSERT macros return void and cannot be used in a lambda that returns a list.
  auto view = [&] {
    auto found = run(dav.query("team", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"));
    std::vector<Shown> out;
    if (!found) {
      ADD_FAILURE() << found.error().message();
      return out;
    }
    // The window has to match the strings given to the query. A server that answers the master
    // returns instances from January on, and these bounds are what trims them to May.
    const auto from = model::parse_rfc3339("2024-05-01T00:00:00Z");
    const auto to = model::parse_rfc3339("2024-06-01T00:00:00Z");
    for (const auto& [href, text] : *found)
      for (const auto& e : ics::instances(href, text, from, to))
        out.push_back({e.id, e.summary, e.start.date_time.value_or(e.start.date.value_or("")),
                       e.end.date_time.value_or(e.end.date.value_or(""))});
    return out;
  };
  const std::string href = path + "weekly.ics";

  // Expanded by the server (RFC 4791 section 9.6.5): instances in UTC, no master.
  answer("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//S//EN\n"
         "BEGIN:VEVENT\nUID:w1\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID:20240501T130000Z\n"
         "DTSTART:20240501T130000Z\nDTEND:20240501T140000Z\nSUMMARY:Semanal\nEND:VEVENT\n"
         "BEGIN:VEVENT\nUID:w1\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID:20240508T130000Z\n"
         "DTSTART:20240508T170000Z\nDTEND:20240508T180000Z\nSUMMARY:Semanal (mudou)\nEND:VEVENT\n"
         "END:VCALENDAR\n");
  // An instance id is the href, "#" and the RECURRENCE-ID, not the start. The second instance
  // moved from 13:00 to 17:00 and still carries 13:00 in its id, so moving an instance does not
  // change which one it is.
  EXPECT_EQ(view(), (std::vector<Shown>{
                        {href + "#20240501T130000Z", "Semanal", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"},
                        {href + "#20240508T130000Z", "Semanal (mudou)", "2024-05-08T17:00:00Z", "2024-05-08T18:00:00Z"},
                    }));

  // The master, as a server that ignores expand answers it: weekly on
  // Wednesdays since January at 10:00 in São Paulo, one date excluded, one
  // moved by an overriding instance.
  answer("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//S//EN\n"
         "BEGIN:VEVENT\nUID:w1\nDTSTAMP:20240101T000000Z\n"
         "DTSTART;TZID=America/Sao_Paulo:20240103T100000\nDTEND;TZID=America/Sao_Paulo:20240103T110000\n"
         "RRULE:FREQ=WEEKLY;BYDAY=WE\nEXDATE;TZID=America/Sao_Paulo:20240515T100000\n"
         "SUMMARY:Semanal\nEND:VEVENT\n"
         "BEGIN:VEVENT\nUID:w1\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID;TZID=America/Sao_Paulo:20240522T100000\n"
         "DTSTART;TZID=America/Sao_Paulo:20240522T150000\nDTEND;TZID=America/Sao_Paulo:20240522T160000\n"
         "SUMMARY:Semanal (mudou)\nEND:VEVENT\n"
         "END:VCALENDAR\n");
  auto shown = view();
  std::vector<std::string> starts;
  for (const auto& e : shown) starts.push_back(e.start + " " + e.summary);
  // Each string opens with a UTC time of fixed width, so sorting the text sorts by time. The test
  // thereby asks for the right instances without fixing the order they come in.
  std::sort(starts.begin(), starts.end());
  // São Paulo is at UTC-3 here, so 10:00 local is 13:00Z. The Wednesdays of May 2024 are 1, 8, 15,
  // 22 and 29: the 15th is excluded by EXDATE, and the 22nd appears only as its override, 15:00
  // local or 18:00Z.
  EXPECT_EQ(starts, (std::vector<std::string>{
                        "2024-05-01T13:00:00Z Semanal",
                        "2024-05-08T13:00:00Z Semanal",
                        "2024-05-22T18:00:00Z Semanal (mudou)",
                        "2024-05-29T13:00:00Z Semanal",
                    }));
  for (const auto& e : shown) {
    EXPECT_TRUE(e.id.starts_with(href + "#")) << e.id;
    // The length of the master, one hour, must carry over to the instances made from its rule.
    if (e.summary == "Semanal") EXPECT_EQ(model::instant(e.end), model::add_seconds(*model::instant(e.start), 3600));
  }

  // A master whose rule ended before the window shows nothing; a single event stays one, under its href.
  answer("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//S//EN\nBEGIN:VEVENT\nUID:w2\nDTSTAMP:20240101T000000Z\n"
         "DTSTART:20240103T130000Z\nDTEND:20240103T140000Z\nRRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Curta\n"
         "END:VEVENT\nEND:VCALENDAR\n");
  // Daily with COUNT=3 from 3 January gives the 3rd, 4th and 5th. The server did return the
  // resource, so it is the local expansion that has to leave it out.
  EXPECT_TRUE(view().empty());
  answer(event_ics("s1", "Uma vez"));
  // The id has no "#" part, since a single event has no RECURRENCE-ID and its href already names
  // it.
  EXPECT_EQ(view(), (std::vector<Shown>{{href, "Uma vez", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"}}));
}

// Recurring events of other calendars, from a server that answers their
// masters and from one that expands them: each window shows the instances
// RFC 5545 reads in it.
TEST_F(CalDavTest, RecurringEventsShowTheInstancesOfTheirWindow) {
  const std::string path = CalDav::events_path("team");
  // Each case runs twice, once with the resource as stored and once with its expanded form. Both
  // must show the same list, so what a user sees does not depend on whether the server honours the
  // expand request.
  for (const auto& c : recurring::cases())
    for (const std::string& answer : {c.resource, recurring::expanded(c)}) {
      // The two traces put the case name and the exact calendar text into a failure message,
      // without which a failing pass of this double loop could not be told from the others.
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(answer);
      server.on("REPORT", path,
                Reply::text(multistatus(fmt::format(R"(<d:response><d:href>{}r.ics</d:href><d:propstat><d:prop>
                    <d:getetag>"r"</d:getetag><c:calendar-data>{}</c:calendar-data></d:prop>
                    <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)",
                                                    path, answer),
                                        R"(xmlns:c="urn:ietf:params:xml:ns:caldav")"),
                            "application/xml", 207));
      auto found = run(dav.query("team", c.from, c.to));
      ASSERT_TRUE(found) << found.error().message();
      // A fresh view for each answer, as the view gathers what is added to it and instances of an
      // earlier pass would mix into this one.
      service::DavView view;
      view.add("team", *found, model::parse_rfc3339(c.from), model::parse_rfc3339(c.to), "https://cal.example");
      EXPECT_EQ(recurring::shown(view.take()), c.shown);
      EXPECT_FALSE(view.cut());
    }
}

TEST_F(CalDavTest, QuerySendsUtcBoundsAndKeepsResourcesWithData) {
  const std::string path = CalDav::events_path("team");
  server.on("REPORT", path,
            Reply::text(multistatus(R"(
    <d:response><d:href>/e/1.ics</d:href><d:propstat><d:prop><c:calendar-data>ICS1</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
    <d:response><d:href>/e/2.ics</d:href><d:propstat><d:prop><d:getetag>"2"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
    <d:response><d:href>/e/3.ics</d:href><d:status>HTTP/1.1 500 Oops</d:status><d:propstat><d:prop><c:calendar-data>ICS3</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)",
                                    R"(xmlns:c="urn:ietf:params:xml:ns:caldav")"),
                        "application/xml", 207));
  // 10:00 at -03:00 is sent as 13:00Z. "next week" is not a time the client can read, so that
  // bound goes out empty and the query still runs.
  auto got = run(dav.query("team", "2024-05-01T10:00:00-03:00", "next week"));
  ASSERT_TRUE(got) << got.error().message();
  // The second resource has no calendar data. The third has data under a 200 propstat but a 500 of
  // its own, and here the response's own status wins, unlike in the calendar listing above.
  EXPECT_EQ(*got, (Resources{{"/e/1.ics", "ICS1"}}));
  EXPECT_EQ(server.last().body, query_body("20240501T130000Z", ""));
  EXPECT_EQ(server.last().header("Depth"), "1");
}

// ---------------------------------------------------------------- DavDedicated

TEST_F(CalDavTest, DedicatedWritesOnlyWhatItRead) {
  const std::string href = CalDav::events_path(kCal) + "v1.ics";
  DavDedicated side{dav, kCal};
  json body = {{"summary", "Novo"},
               {"start", {{"dateTime", "2024-05-01T13:00:00Z"}}},
               {"end", {{"dateTime", "2024-05-01T14:00:00Z"}}}};
  // Each `get` is a reply from which no whole event can be read, and `want` is the text that patch
  // must then fail with.
  struct Case {
    const char* what;
    Reply get;
    std::string want;
  } cases[] = {
      {"an empty 200", Reply::text("", "text/calendar"), "O Google devolveu um evento vazio."},
      {"a text with no event", Reply::text("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar"),
       "O Google devolveu um evento vazio."},
      {"a body cut short", [] {
         // The head of the reply arrives whole with status 200 and the connection ends before the
         // body does. The status alone would look like success, so the client has to notice the
         // missing body.
         Reply r = Reply::text(event_ics("v1@vrem-client", "Velho"), "text/calendar");
         r.drop = Reply::Drop::after_head;
         return r;
       }(),
       "Não consegui falar com o Google Agenda (request or response body error)."},
  };
  for (const auto& c : cases) {
    server.clear();
    server.on("GET", href, c.get);
    auto got = run(side.patch(href, body));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
    // The PUT replaces the whole resource. Writing after a failed read would put a bare new event
    // over whatever the server holds, so the patch must stop before it.
    for (const auto& r : server.requests()) EXPECT_NE(r.method, "PUT") << c.what;
  }

  // A readable event is patched in place, its other lines kept.
  std::string stored = event_ics("v1@vrem-client", "Velho");
  // The extra property goes in just before the end of the event, inside the VEVENT, as a line that
  // the patch body knows nothing about.
  stored.insert(stored.find("END:VEVENT"), "X-KEEP:me\r\n");
  // Both handlers hold `stored` by reference, so a GET after the PUT returns what was written. The
  // final check on X-KEEP therefore reads the text the client really sent.
  server.on("GET", href, [&](const Recorded&) { return Reply::text(stored, "text/calendar"); });
  server.on("PUT", href, [&](const Recorded& r) {
    stored = r.body;
    return Reply::status_only(204);
  });
  // Clearing drops the recorded requests and keeps the routes, so it can follow the two set above.
  server.clear();
  auto patched = run(side.patch(href, body));
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->id, href);
  EXPECT_EQ(patched->summary, "Novo");
  EXPECT_NE(stored.find("X-KEEP:me"), std::string::npos);
  auto puts = server.requests();
  // The three are the GET of the current event, the PUT of the patched one and a GET that reads
  // the result back. "If-None-Match" must be absent from the PUT: with "*" it would demand that no
  // such resource exists.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[1].method, "PUT");
  EXPECT_FALSE(puts[1].header("If-None-Match"));
  EXPECT_EQ(puts[1].header("Content-Type"), "text/calendar; charset=utf-8");
}

TEST_F(CalDavTest, DedicatedInsertNamesTheResourceAndDeleteForgivesGone) {
  const std::string events = CalDav::events_path(kCal);
  DavDedicated side{dav, kCal};
  std::map<std::string, std::string> stored;
  // A small store keyed by the path as it arrives, still percent-encoded. It accepts each PUT,
  // serves back what was put and answers 404 to the rest, DELETE included.
  server.fallback([&](const Recorded& r) {
    if (r.method == "PUT") {
      stored[r.path] = r.body;
      return Reply::status_only(201);
    }
    if (r.method == "GET" && stored.contains(r.path)) return Reply::text(stored[r.path], "text/calendar");
    return Reply::status_only(404);
  });
  json body = {{"summary", "Reunião"},
               {"start", {{"dateTime", "2024-05-01T13:00:00Z"}}},
               {"end", {{"dateTime", "2024-05-01T14:00:00Z"}}},
               {"extendedProperties", {{"private", {{"vremEventId", "65f0 a/b"}}}}}};
  auto made = run(side.insert(body));
  ASSERT_TRUE(made) << made.error();
  // The event id names the resource, with its space and slash escaped so that it stays one
  // segment: "65f0 a/b" becomes "65f0%20a%2Fb.ics". The same id always leads to the same href.
  const std::string href = events + "65f0%20a%2Fb.ics";
  EXPECT_EQ(made->id, href);
  EXPECT_EQ(made->vrem_id, "65f0 a/b");
  auto put = server.requests().at(0);
  EXPECT_EQ(put.path, href);
  // "If-None-Match: *" lets the server store the event only where nothing exists yet, so an insert
  // cannot overwrite a resource already under this name.
  EXPECT_EQ(put.header("If-None-Match"), "*");
  EXPECT_NE(put.body.find("UID:65f0 a/b@vrem-client"), std::string::npos);

  // Without an event id there is nothing to derive a name from, so a random version 4 UUID is
  // used. The pattern checks its fixed parts: the version digit "4" and a variant digit from "8"
  // to "b".
  body.erase("extendedProperties");
  server.clear();
  auto fresh = run(side.insert(body));
  ASSERT_TRUE(fresh) << fresh.error();
  std::string name = server.requests().at(0).path.substr(events.size());
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.ics")))
      << name;
  // The first 36 characters are the UUID without ".ics". The same value must appear in the UID, so
  // resource name and event stay tied together.
  EXPECT_NE(server.requests().at(0).body.find("UID:" + name.substr(0, 36) + "@vrem-client"), std::string::npos);

  struct Case {
    int status;
    bool ok;
  } deletes[] = {{204, true}, {404, true}, {410, true}, {500, false}, {412, false}};
  // A 404 or 410 leaves the calendar as the caller wanted it, without the event, so both count as
  // success. A 500 or 412 does not show that the event is gone and must fail.
  for (const auto& c : deletes) {
    // A route set with `on` goes before the fallback, which would answer 404 to each DELETE and
    // make the failing rows succeed.
    server.on("DELETE", href, Reply::status_only(c.status));
    auto got = run(side.delete_event(href));
    EXPECT_EQ(got.has_value(), c.ok) << c.status;
  }
  EXPECT_EQ(server.last().body, "");
  EXPECT_FALSE(server.last().header("Depth"));
}

TEST_F(CalDavTest, DedicatedChangesMapFailures) {
  DavDedicated side{dav, kCal};
  struct Case {
    Reply reply;
    sync::GoogleFail want;
  } cases[] = {
      {Reply::text("<d:error xmlns:d=\"DAV:\"><d:valid-sync-token/></d:error>", "application/xml", 403),
       sync::GoogleFail::gone()},
      {Reply::status_only(410), sync::GoogleFail::gone()},
      {Reply::status_only(404),
       sync::GoogleFail::other("A agenda do Vrem não está mais no seu Google. Escolha outra no painel.")},
      {Reply::status_only(503), sync::GoogleFail::other(
                                     "O Google Agenda respondeu 503 Service Unavailable. A sincronização continua mais "
                                     "tarde.")},
  };
  for (const auto& c : cases) {
    // The reply repeats for each try, so the 503 row outlasts the retries and its text reaches the
    // caller.
    answer_all(c.reply);
    auto got = run(side.changes("t"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

// Quota and server trouble are waited out as the Calendar API client waits
// them out: the same tries, waits, "Retry-After" and texts, and a side held
// off once they outlast the tries.
TEST_F(CalDavTest, QuotaAndServerTroubleAreWaitedOutAsTheCalendarApiDoes) {
  const std::string kRateLimited =
      "O Google Agenda atingiu o limite de pedidos por agora. A sincronização continua mais tarde.";
  // Google's CalDAV names the reason of a quota refusal in its body.
  auto quota = [](const char* reason) {
    // Doubled braces are how fmt writes a literal brace; the single pair inside the quotes takes
    // the reason.
    return Reply::text(fmt::format(R"({{"error":{{"code":403,"errors":[{{"reason":"{}"}}]}}}})", reason),
                       "application/json", 403);
  };
  auto after = [](Reply r, const char* seconds) { return r.with_header("Retry-After", seconds); };
  const std::string href = CalDav::events_path(kCal) + "v1.ics";
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // the first answers, then the resource's own
    bool create;                 // PUT a new resource, else GET it
    std::optional<ApiError> error;
    // The total sent, first try included, so it is one more than the number of waits in each row.
    std::size_t requests;
    // Bounds are used because a wait is not an exact figure: it lies between half and the whole of
    // a limit that doubles, 500 ms to 1 s first and 4 s to 8 s on the fourth. A "Retry-After" is
    // exact, so its lower and upper bounds are equal.
    std::vector<platform::Duration> at_least, at_most;  // each wait's bounds
  };
  // Nine refusals are queued but five requests are expected, so the client stops by its own count.
  // A 503 leaves open whether a create took effect, so it is not repeated; a 429 was refused and
  // may be. A "Retry-After" of 3600 exceeds the longest wait, so the call fails at once without
  // waiting.
  const std::vector<Case> cases = {
      {"429 with Retry-After, twice", {after(Reply::status_only(429), "3"), after(Reply::status_only(429), "3")},
       false, std::nullopt, 3, {3s, 3s}, {3s, 3s}},
      {"403 rateLimitExceeded throughout: growing waits, then its own text",
       std::vector<Reply>(9, quota("rateLimitExceeded")), false, ApiError::busy(kRateLimited), 5,
       {500ms, 1s, 2s, 4s}, {1s, 2s, 4s, 8s}},
      {"403 userRateLimitExceeded once", {quota("userRateLimitExceeded")}, false, std::nullopt, 2, {500ms}, {1s}},
      {"403 for a real refusal: not tried again", {Reply::text("no", "text/plain", 403)}, false,
       ApiError::other("O Google Agenda respondeu 403 Forbidden."), 1, {}, {}},
      {"503 on a read, then served", {Reply::status_only(503), Reply::status_only(502)}, false, std::nullopt, 3,
       {500ms, 1s}, {1s, 2s}},
      {"503 on a create: not sent again", {Reply::status_only(503)}, true,
       ApiError::busy("O Google Agenda respondeu 503 Service Unavailable. A sincronização continua mais tarde."), 1,
       {}, {}},
      {"429 on a create is sent again", {Reply::status_only(429)}, true, std::nullopt, 2, {500ms}, {1s}},
      {"Retry-After past the longest wait", {after(Reply::status_only(429), "3600")}, false,
       ApiError::busy(kRateLimited), 1, {}, {}},
  };
  for (const auto& c : cases) {
    waits.clear();
    server.clear();
    // The handler consumes this queue as requests come in. Holding it through a shared pointer
    // keeps one queue even if the handler is copied, and makes it last as long as the handler
    // does.
    auto left = std::make_shared<std::vector<Reply>>(c.replies);
    server.fallback([left](const Recorded& r) {
      if (!left->empty()) {
        Reply first = left->front();
        left->erase(left->begin());
        return first;
      }
      return r.method == "PUT" ? Reply::status_only(201) : Reply::text(event_ics("v1@vrem-client", "x"), "text/calendar");
    });
    // A default result counts as success, so the read branch below has to store only a failure.
    ApiResult<void> got;
    if (c.create) {
      got = run(dav.put(href, event_ics("v1@vrem-client", "x"), true));
    } else if (auto read = run(dav.get(href)); !read) {
      got = std::unexpected(read.error());
    }
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
    // This must stop the test on a mismatch, since the loop below indexes the bounds by the
    // position of the wait.
    ASSERT_EQ(waits.size(), c.at_least.size()) << c.what;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.at_least[i]) << c.what << " wait " << i;
      EXPECT_LE(waits[i], c.at_most[i]) << c.what << " wait " << i;
    }
  }

  // Trouble that outlasts the tries holds the side off, so the round ends.
  DavDedicated side{dav, kCal};
  // The refusals never end, so the read uses up its tries. The side is not held off before this
  // and is afterwards, a state that outlives the failed call and lets the caller stop sending.
  server.fallback([](const Recorded&) { return Reply::status_only(429); });
  EXPECT_FALSE(side.held_off());
  auto read = run(side.read(href));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kRateLimited);
  EXPECT_TRUE(side.held_off());
}

// A sync-collection reply the server cut short (the collection's own 507,
// RFC 6578 section 3.6) is followed with the token it carries; each member
// ends in the state its last reply gave. A cut without a token to follow
// fails the listing, whole or incremental, so nothing is taken for deleted.
TEST_F(CalDavTest, SyncFollowsACutReplyToItsEnd) {
  const std::string events = CalDav::events_path(kCal);
  // Builds one member of a listing in the two forms the replies use: a 404 as the response's own
  // status, and otherwise an etag under a 200 propstat. `status` is read only to choose between
  // them.
  auto member = [&](const std::string& name, int status) {
    if (status == 404)
      return fmt::format("<d:response><d:href>{}{}</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>",
                         events, name);
    return fmt::format(
        "<d:response><d:href>{}{}</d:href><d:propstat><d:prop><d:getetag>\"e-{}\"</d:getetag></d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
        events, name, name);
  };
  // `cut` adds the collection's own href with a 507, the mark that more is to come. Token and cut
  // are set apart from each other so that a cut reply can also be made without a token.
  auto reply = [&](std::string inner, std::optional<std::string> token, bool cut) {
    if (cut)
      inner += "<d:response><d:href>" + events +
               "</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status><d:error>"
               "<d:number-of-matches-within-limits/></d:error></d:response>";
    if (token) inner += "<d:sync-token>" + *token + "</d:sync-token>";
    return Reply::text(multistatus(inner), "application/xml; charset=utf-8", 207);
  };
  // Each reply is filed under the token that asks for it, the empty one being the first request.
  // The chain runs from "" to t1 to t2, whose reply is not cut and ends it with t3.
  std::map<std::string, Reply> by_token = {
      {"", reply(member("a.ics", 200) + member("b.ics", 200), "t1", true)},
      {"t1", reply(member("c.ics", 200) + member("a.ics", 404), "t2", true)},
      {"t2", reply(member("d.ics", 200), "t3", false)},
  };
  std::vector<std::string> tokens_sent;
  server.fallback([&](const Recorded& r) {
    std::smatch m;
    std::regex_search(r.body, m, std::regex("<d:sync-token>([^<]*)</d:sync-token>"));
    tokens_sent.push_back(m[1]);
    auto it = by_token.find(m[1]);
    // A token outside the chain gets a 500, so a client that asks with a wrong or altered one
    // fails the listing instead of passing unnoticed.
    return it == by_token.end() ? Reply::status_only(500) : it->second;
  });
  auto listed = run(dav.sync(kCal, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(tokens_sent, (std::vector<std::string>{"", "t1", "t2"}));
  // a.ics is listed as present in the first reply and as 404 in the second, so it must end in the
  // removed list alone. Simply joining the lists of the three replies would leave it in both.
  EXPECT_EQ(listed->changed, (std::vector<std::string>{events + "b.ics", events + "c.ics", events + "d.ics"}));
  EXPECT_EQ(listed->removed, (std::vector<std::string>{events + "a.ics"}));
  // The token of the last reply is the one to keep. Storing t1 or t2 would make the next round
  // repeat changes already taken in.
  EXPECT_EQ(listed->next_token, "t3");

  const std::string kUnended =
      "O Google Agenda mandou a lista da agenda do Vrem sem o seu fim. A sincronização continua mais tarde.";
  // In the second case a reply to t1 names t1 again, so following it would ask the same question
  // forever. The client has to see that the token did not move and give up.
  for (const auto& [what, cut] : std::vector<std::pair<std::string, Reply>>{
           {"cut without a token", reply(member("a.ics", 200), std::nullopt, true)},
           {"cut with the token it was asked with", reply(member("a.ics", 200), "t1", true)},
       }) {
    // Both keys get the cut reply, so a full listing and an incremental one meet it. In the second
    // case the full listing goes from "" to t1 first and finds the repeat on its second request.
    by_token["t1"] = cut;
    by_token[""] = cut;
    DavDedicated side{dav, kCal};
    // The full listing matters most: a caller that took its part for the whole would treat the
    // events missing from it as deleted.
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("t1")}) {
      auto got = run(side.changes(token));
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error(), sync::GoogleFail::other(kUnended)) << what;
    }
  }
}

// Every rewrite and deletion of an existing resource names the version the
// round read; a resource changed since is left alone and answered as changed.
TEST_F(CalDavTest, DedicatedWritesOnlyOverTheVersionItRead) {
  const std::string href = CalDav::events_path(kCal) + "v1.ics";
  DavDedicated side{dav, kCal};
  std::string stored = event_ics("v1@vrem-client", "Velho");
  int version = 1;
  bool edit_before_put = false;  // another client's edit lands between the GET and the PUT
  // Computed on each call from the current version, so it names the version at the moment it is
  // called, both in the handler and in the tests' arguments.
  auto etag = [&] { return "\"v" + std::to_string(version) + "\""; };
  // The pending edit is applied before "If-Match" is compared, so the PUT that triggers it already
  // meets the newer version. The flag clears itself and affects one PUT only. A write without
  // "If-Match" would be accepted, which is why the tests also check the header itself.
  server.fallback([&](const Recorded& r) {
    if (r.method == "PUT" && edit_before_put) {
      edit_before_put = false;
      ++version;
    }
    const auto want = r.header("If-Match");
    if ((r.method == "PUT" || r.method == "DELETE") && want && *want != etag()) return Reply::status_only(412);
    if (r.method == "GET") return Reply::text(stored, "text/calendar").with_header("ETag", etag());
    if (r.method == "PUT") {
      stored = r.body;
      ++version;
      return Reply::status_only(204);
    }
    return Reply::status_only(204);
  });
  json body = {{"summary", "Novo"}};

  // Read at v1, changed to v2 by another client before the write: nothing is sent.
  ++version;
  server.clear();
  auto stale = run(side.patch_if(href, body, "\"v1\""));
  ASSERT_TRUE(stale) << stale.error();
  // The call succeeded but holds no event: that is how a version conflict is told apart from an
  // error.
  EXPECT_FALSE(*stale);
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "GET");

  // Changed between the GET and the PUT: the server refuses it.
  server.clear();
  // etag() is still "v2" when the call is made, and the GET agrees. The PUT then finds the version
  // at 3, its "If-Match" of "v2" no longer fits, and the 412 comes back as an empty result, not as
  // an error.
  edit_before_put = true;
  auto race = run(side.patch_if(href, body, etag()));
  ASSERT_TRUE(race) << race.error();
  EXPECT_FALSE(*race);
  EXPECT_EQ(server.requests().back().method, "PUT");

  // The version read: written with it, and read back with the new one.
  server.clear();
  auto done = run(side.patch_if(href, body, etag()));
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->summary, "Novo");
  // The write moved the version from 3 to 4, and the event returned must carry the new tag. With
  // the old one, the caller's next conditional write would be refused.
  EXPECT_EQ((*done)->etag, etag());
  ASSERT_EQ(server.requests().size(), 3u);
  // The second of the three requests is the PUT, between the GET before it and the read-back after
  // it. It names v3, the version in force when the write was made.
  EXPECT_EQ(server.requests()[1].header("If-Match"), "\"v3\"");

  // A plain patch (the tag of a new event) names the version its own GET read.
  server.clear();
  ASSERT_TRUE(run(side.patch(href, body)));
  // No version was passed in, so "v4" can only come from the ETag of the GET that this patch made
  // first.
  EXPECT_EQ(server.requests()[1].header("If-Match"), "\"v4\"");

  // Deletions: on the version named, refused on another, forgiven when gone.
  EXPECT_EQ(run(side.delete_if(href, "\"v1\"")), Result<bool>(false));
  // The store is at v5 after the last patch, so "v1" draws a 412 and the answer is false: nothing
  // was deleted, yet nothing failed.
  EXPECT_EQ(server.last().header("If-Match"), "\"v1\"");
  EXPECT_EQ(run(side.delete_if(href, etag())), Result<bool>(true));
  // From here on the resource is missing whatever version is named. The deletion counts as done,
  // since what the caller wanted is already so.
  server.fallback([](const Recorded&) { return Reply::status_only(404); });
  EXPECT_EQ(run(side.delete_if(href, "\"v9\"")), Result<bool>(true));
}

}  // namespace
}  // namespace vrem::calendar::caldav
