/*
 * Drives the Google Calendar client against a fake server and checks how HTTP answers become
 * errors, retries, pages and events. A test seeds the fake, or puts a handler in front of it that
 * answers instead, then runs client coroutines to their end and looks at the result and the
 * requests the fake recorded. Fake, client and recorded waits live in one fixture, so a test that
 * counts requests or waits in several rounds has to clear them in between. The last tests cover
 * the wrapper used by the sync and the conversion for display.
 */
#include "calendar/google_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/google_calendar.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::google_api {
namespace {

using nlohmann::json;
using test::HeaderList;
using test::Recorded;
using test::Reply;
using namespace std::chrono_literals;

// Blocks until the coroutine has finished and hands back its result, so a test reads as straight
// code. The awaitable is move-only, hence the move.
template <class T>
T run(asio::awaitable<T> op) {
  return platform::block_on(std::move(op));
}

constexpr const char* kCal = "vrem@group.calendar.google.com";

// Members are built in the order they are declared: the client takes its base address from the
// fake, so the fake has to stand before it.
struct CalendarApiTest : ::testing::Test {
  test::FakeGoogleCalendar google;
  std::vector<platform::Duration> waits;  // the back-off waits asked, none made
  // The surplus slashes put the joining of base and path to work; a client that merely appended
  // would send several slashes in a row.
  CalendarApi api{google.base() + "///",
                  Options{.timeout = 5s,
                          .web_url = "https://calendar.example",
                          .backoff = {.wait = [this](platform::Duration d) -> asio::awaitable<void> {
                            // Notes the wait and returns at once, so back-offs of many seconds
                            // take no time here while their lengths can still be checked.
                            waits.push_back(d);
                            co_return;
                          }}}};
  std::string token = test::FakeGoogleCalendar::token();
  CalendarApiTest() { google.add_calendar({{"id", kCal}, {"summary", "Vrem"}, {"accessRole", "owner"}}); }

  // Answers every request from the handler while it returns a reply.
  void intercept(std::function<std::optional<Reply>(const Recorded&)> f) { google.intercept(std::move(f)); }
  // The handler keeps its own copy of the reply and gives it out for each request, so a client
  // that tries again meets the same answer. Setting a null handler brings the fake's own answers
  // back.
  void answer_all(Reply reply) {
    intercept([reply](const Recorded&) { return std::optional<Reply>(reply); });
  }
};

TEST_F(CalendarApiTest, StatusesBecomeApiErrors) {
  const std::string kForbidden =
      "O Google recusou o acesso à agenda. Confira se a Calendar API está ativa e se você marcou as permissões ao "
      "conectar.";
  // The 403 body carries a quota message but no list of errors with a reason, so it counts as a
  // refusal. A 500 becomes a busy error, a 400 a plain one. The server's message is added if it is
  // non-empty text; an empty one, a number or a body that is no JSON leaves the status line alone.
  struct Case {
    const char* what;
    Reply reply;
    ApiError want;
  } cases[] = {
      {"401", Reply::status_only(401), ApiError::auth()},
      {"403 whatever its body says", Reply::json(R"({"error":{"message":"Rate Limit Exceeded"}})", 403),
       ApiError::other(kForbidden)},
      {"404", Reply::status_only(404), ApiError::not_found()},
      {"410", Reply::status_only(410), ApiError::gone()},
      {"500 with a message", Reply::json(R"({"error":{"code":500,"message":"Backend Error"}})", 500),
       ApiError::busy("O Google Agenda respondeu 500 Internal Server Error: Backend Error. A sincronização continua "
                      "mais tarde.")},
      {"400 not JSON", Reply::text("bad", "text/plain", 400), ApiError::other("O Google Agenda respondeu 400 Bad Request.")},
      {"400 empty message", Reply::json(R"({"error":{"message":""}})", 400),
       ApiError::other("O Google Agenda respondeu 400 Bad Request.")},
      {"400 message not text", Reply::json(R"({"error":{"message":7}})", 400),
       ApiError::other("O Google Agenda respondeu 400 Bad Request.")},
  };
  for (const auto& c : cases) {
    answer_all(c.reply);
    auto got = run(api.patch_event(token, kCal, "ev1", json::object()));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
  EXPECT_EQ(ApiError::auth().message(), "A autorização do Google Agenda expirou ou foi revogada. Conecte de novo.");
  EXPECT_EQ(ApiError::not_found().message(), "A agenda não foi encontrada no Google.");
  EXPECT_EQ(ApiError::gone().message(), "O Google pediu para recomeçar a sincronização.");
  EXPECT_EQ(ApiError::other("x").message(), "x");

  // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
  // status to map.
  CalendarApi nowhere{"http://127.0.0.1:1", {}};
  auto refused = run(nowhere.create_calendar(token, "Vrem"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Não consegui falar com o Google Agenda (error sending request).");
}

// Quota answers and server failures are waited out as Google asks, a few
// times within a bound; a real refusal and an insert after a 5xx are not.
TEST_F(CalendarApiTest, QuotaAndServerTroubleAreWaitedOut) {
  const std::string kRateLimited =
      "O Google Agenda atingiu o limite de pedidos por agora. A sincronização continua mais tarde.";
  const std::string kForbidden =
      "O Google recusou o acesso à agenda. Confira se a Calendar API está ativa e se você marcou as permissões ao "
      "conectar.";
  // Builds an error body with an "errors" array of one object. Status and message are the same for
  // each reason, so the reason alone decides: "rateLimitExceeded" is waited out, "forbidden" is
  // not.
  auto quota = [](const char* reason) {
    return Reply::json(json{{"error", {{"code", 403}, {"message", "Rate Limit Exceeded"},
                                       {"errors", {{{"domain", "usageLimits"}, {"reason", reason}}}}}}}.dump(), 403);
  };
  auto after = [](Reply r, const char* seconds) { return r.with_header("Retry-After", seconds); };
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // the first answers, then the fake's own
    bool insert;                 // POST an event, else GET one
    std::optional<ApiError> error;
    std::size_t requests;
    // One entry per wait, so both lists must be equally long: the check compares the number of
    // waits with the first list and then indexes both.
    std::vector<platform::Duration> at_least, at_most;  // each wait's bounds
  };
  // Nine quota answers are queued but five requests go out: the first and four more, after waits
  // of at least 500ms, 1s, 2s and 4s and at most twice that. Retry-After replaces this growth, so
  // "3" gives 3s both times; "3600" is beyond what the client will wait. A 503 on an insert leaves
  // open whether the event was stored, and sending it again could create a second one; a 429 says
  // the request was turned away.
  const std::vector<Case> cases = {
      {"429 with Retry-After, twice", {after(Reply::status_only(429), "3"), after(Reply::status_only(429), "3")},
       false, std::nullopt, 3, {3s, 3s}, {3s, 3s}},
      {"403 rateLimitExceeded throughout: growing waits, then its own text",
       std::vector<Reply>(9, quota("rateLimitExceeded")), false, ApiError::busy(kRateLimited), 5,
       {500ms, 1s, 2s, 4s}, {1s, 2s, 4s, 8s}},
      {"403 userRateLimitExceeded once", {quota("userRateLimitExceeded")}, false, std::nullopt, 2, {500ms}, {1s}},
      {"403 for a real refusal: not tried again", {quota("forbidden")}, false, ApiError::other(kForbidden), 1, {}, {}},
      {"503 on a read, then served", {Reply::status_only(503), Reply::status_only(502)}, false, std::nullopt, 3,
       {500ms, 1s}, {1s, 2s}},
      {"503 on an insert: not sent again", {Reply::status_only(503)}, true,
       ApiError::busy("O Google Agenda respondeu 503 Service Unavailable. A sincronização continua mais tarde."), 1,
       {}, {}},
      {"429 on an insert is sent again", {Reply::status_only(429)}, true, std::nullopt, 2, {500ms}, {1s}},
      {"Retry-After past the longest wait: the round goes on later",
       {after(Reply::status_only(429), "3600")}, false, ApiError::busy(kRateLimited), 1, {}, {}},
  };
  json ev = google.add_event(kCal, {{"summary", "x"}});
  for (const auto& c : cases) {
    waits.clear();
    google.http().clear();
    // The queue sits behind a shared pointer because a std::function may be copied: each copy then
    // takes from the same replies. Once it is empty the fake answers, which is how 503, 502, then
    // served succeeds on its third request.
    auto left = std::make_shared<std::vector<Reply>>(c.replies);
    intercept([left](const Recorded&) -> std::optional<Reply> {
      if (left->empty()) return std::nullopt;
      Reply r = left->front();
      left->erase(left->begin());
      return r;
    });
    auto got = run(c.insert ? api.insert_event(token, kCal, {{"summary", "novo"}}) : api.get_event(token, kCal, ev["id"]));
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    }
    EXPECT_EQ(google.http().requests().size(), c.requests) << c.what;
    ASSERT_EQ(waits.size(), c.at_least.size()) << c.what;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.at_least[i]) << c.what << " wait " << i;
      EXPECT_LE(waits[i], c.at_most[i]) << c.what << " wait " << i;
    }
  }
}

// Deleting aims at the event being absent, so 410 and 404 count as success and a deletion can be
// repeated; a 500 says nothing about the event and remains an error.
TEST_F(CalendarApiTest, DeletionsAndEmptyAnswers) {
  json ev = google.add_event(kCal, {{"summary", "x"}});
  std::string id = ev["id"];
  EXPECT_TRUE(run(api.delete_event(token, kCal, id)));  // 204, empty body
  EXPECT_TRUE(run(api.delete_event(token, kCal, id)));  // 410: already deleted
  EXPECT_TRUE(run(api.delete_event(token, kCal, "unknown")));  // 404
  answer_all(Reply::status_only(500));
  EXPECT_EQ(run(api.delete_event(token, kCal, id)).error().message(),
            "O Google Agenda respondeu 500 Internal Server Error. A sincronização continua mais tarde.");

  answer_all(Reply::text("<html>", "text/html"));
  // A 2xx body that is no JSON reads as null instead of failing the call. Creating a calendar
  // needs the answer to describe what was made, so there the same body becomes an error.
  EXPECT_EQ(run(api.send("GET", "/x", token, {}, std::nullopt)).value(), nullptr);
  EXPECT_EQ(run(api.create_calendar(token, "Vrem")).error().message(), "O Google não devolveu a agenda criada.");
  google.intercept(nullptr);
  auto made = run(api.create_calendar(token, "Vrem — Acme"));
  ASSERT_TRUE(made);
  EXPECT_EQ(json::parse(google.requests_to("/calendars").back().body), (json{{"summary", "Vrem — Acme"}}));
}

// Ids go into the path as one segment each. A space and a slash become %20 and %2F, "é" becomes
// its two UTF-8 octets, and "~", "_", "-" and "." stay. An id of ".." is the exception: plain dots
// would mean the parent path and could be resolved away, so they are sent as %2E%2E.
TEST_F(CalendarApiTest, PathsAreOneSlashApartAndIdsEncoded) {
  google.add_calendar({{"id", "a b/c"}, {"summary", "odd"}});
  ASSERT_TRUE(run(api.changes(token, "a b/c", std::nullopt)));
  (void)run(api.patch_event(token, "a b/c", "..", json::object()));
  (void)run(api.delete_event(token, kCal, "é~_-."));
  auto sent = google.http().requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/calendar/v3/calendars/a%20b%2Fc/events");
  EXPECT_EQ(sent[1].path, "/calendar/v3/calendars/a%20b%2Fc/events/%2E%2E");
  EXPECT_EQ(sent[2].path, "/calendar/v3/calendars/vrem%40group.calendar.google.com/events/%C3%A9~_-.");
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer g-token");
}

// Covers the odd entries of a calendar list. "deleted" drops an entry when it is the boolean true,
// not the text "true"; an empty "summaryOverride" gives way to "summary"; values of the wrong
// type, such as a numeric summary, read as empty, and an entry without id is still listed.
TEST_F(CalendarApiTest, CalendarListEntries) {
  google.add_calendar({{"id", "gone"}, {"summary", "Old"}, {"deleted", true}});
  google.add_calendar({{"id", "team"}, {"summary", "Time"}, {"summaryOverride", ""}, {"backgroundColor", "#ff0000"},
                       {"accessRole", "reader"}});
  google.add_calendar({{"id", "mine"}, {"summary", "x"}, {"summaryOverride", "Minha"}, {"deleted", "true"}});
  google.add_calendar({{"summary", 5}, {"accessRole", 3}});
  google.set_page_size(2);
  auto got = run(api.calendars(token));
  ASSERT_TRUE(got);
  std::vector<std::pair<GoogleCalendar, std::string>> want{
      {GoogleCalendar{kCal, "Vrem", "", false, false, false}, "owner"},
      {GoogleCalendar{"team", "Time", "#ff0000", false, false, false}, "reader"},
      {GoogleCalendar{"mine", "Minha", "", false, false, false}, ""},
      {GoogleCalendar{"", "", "", false, false, false}, ""},
  };
  EXPECT_EQ(*got, want);
  auto sent = google.requests_to("/users/me/calendarList");
  // Five calendars in pages of two make three requests, the last one starting at entry 4. The
  // client asks for 250 per page whatever the server hands out.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query_pairs(), (HeaderList{{"maxResults", "250"}}));
  EXPECT_EQ(sent[2].query_pairs(), (HeaderList{{"maxResults", "250"}, {"pageToken", "page-4"}}));
}

TEST_F(CalendarApiTest, ViewListingsStopAfterTwentyPagesTheSyncsGoOn) {
  for (int i = 0; i < 30; ++i) google.add_calendar({{"id", "c" + std::to_string(i)}});
  for (int i = 0; i < 25; ++i) google.add_event(kCal, {{"start", {{"date", "2024-05-01"}}}, {"end", {{"date", "2024-05-02"}}}});
  google.set_page_size(1);
  // The calendar list and the view's events answer what 20 pages held.
  auto calendars = run(api.calendars(token));
  ASSERT_TRUE(calendars);
  EXPECT_EQ(calendars->size(), 20u);
  auto events = run(api.events(token, kCal, "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 20u);
  // The sync's listing follows the pages to the end, however short they are.
  google.http().clear();
  auto changes = run(api.changes(token, kCal, std::nullopt));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->events.size(), 25u);
  EXPECT_EQ(google.http().request_count(), 25u);
  google.set_page_size(2);
  google.short_pages(true);  // empty and half pages between full ones
  google.http().clear();
  EXPECT_EQ(run(api.changes(token, kCal, std::nullopt)).value().events.size(), 25u);
  // Thirteen full pages of two would hold 25 events, so more requests than that prove that short
  // pages came in between and did not end the listing.
  EXPECT_GT(google.http().request_count(), 13u);
  // A server that hands out the same page again and again is not followed for ever.
  answer_all(Reply::json(R"({"items":[],"nextPageToken":"again"})"));
  // Each answer names a next page, so the loop has no natural end; it has to give up with an error
  // rather than return what it has.
  auto circling = run(api.changes(token, kCal, std::nullopt));
  ASSERT_FALSE(circling);
  EXPECT_EQ(circling.error().message(), "A agenda do Vrem no Google tem eventos demais para sincronizar.");
}

TEST_F(CalendarApiTest, ChangesFullThenIncremental) {
  json a = google.add_event(kCal, {{"summary", "a"}, {"extendedProperties", {{"private", {{"vremEventId", "v1"}}}}}});
  json b = google.add_event(kCal, {{"summary", "b"}});
  google.delete_event(kCal, b["id"]);
  google.set_page_size(1);
  auto full = run(api.changes(token, kCal, std::nullopt));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->events.size(), 1u);  // no deleted events in a full listing
  EXPECT_EQ(full->events[0].vrem_id, "v1");
  ASSERT_TRUE(full->next_sync_token);
  auto sent = google.requests_to(std::string("/calendars/") + "vrem%40group.calendar.google.com/events");
  ASSERT_EQ(sent.size(), 1u);
  // The full listing asks Google to leave deleted events out. The incremental one below sends no
  // such filter, since the sync needs the deletions.
  EXPECT_EQ(sent[0].query_pairs(), (HeaderList{{"maxResults", "2500"}, {"showDeleted", "false"}}));

  // The edit and the deletion of the same event come back as one entry with its last state. It
  // stands after the new event because it was changed later.
  google.edit_event(kCal, a["id"], {{"summary", "a2"}});
  json c = google.add_event(kCal, {{"summary", "c"}});
  google.delete_event(kCal, a["id"]);
  google.http().clear();
  auto inc = run(api.changes(token, kCal, full->next_sync_token));
  ASSERT_TRUE(inc);
  ASSERT_EQ(inc->events.size(), 2u);
  EXPECT_EQ(inc->events[0].id, c["id"].get<std::string>());
  EXPECT_EQ(inc->events[1].status, "cancelled");  // kept: the sync reads it as a deletion
  sent = google.http().requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].query_pairs(),
            (HeaderList{{"maxResults", "2500"}, {"syncToken", *full->next_sync_token}, {"pageToken", "page-1-1"}}));

  // An expired token has to surface as gone, the signal to begin again with a full listing.
  google.expire_sync_tokens();
  EXPECT_EQ(run(api.changes(token, kCal, inc->next_sync_token)).error(), ApiError::gone());

  // A last page with neither "nextPageToken" nor "nextSyncToken" did not say
  // the listing ended: neither a whole listing nor an incremental one ends there.
  const std::string kUnended =
      "O Google Agenda mandou a lista da agenda do Vrem sem o seu fim. A sincronização continua mais tarde.";
  for (const char* page : {R"({"kind":"calendar#events","items":[]})", R"({"items":[{"id":"x","status":"cancelled"}]})"}) {
    answer_all(Reply::json(page));
    EXPECT_EQ(run(api.changes(token, kCal, std::nullopt)).error(), ApiError::other(kUnended)) << page;
    EXPECT_EQ(run(api.changes(token, kCal, "sync-1-1")).error(), ApiError::other(kUnended)) << page;
  }
}

TEST_F(CalendarApiTest, CutPageFailsListingsButNotWrites) {
  // A page cut off mid-body would otherwise pass for the last one: the
  // listing would end early and its sync token skip what it never saw.
  for (int i = 0; i < 3; ++i) google.add_event(kCal, {{"summary", "e"}, {"start", {{"date", "2024-05-01"}}}});
  google.set_page_size(2);
  // Lets the first page through and cuts the one asked for with a page token; three events in
  // pages of two make sure there is one. The cut reply's JSON is complete and has a
  // "nextSyncToken", so the broken connection is what must fail the listing.
  intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.method != "GET" || r.query.find("pageToken") == std::string::npos) return std::nullopt;
    Reply cut = Reply::json(R"({"items":[{"id":"x"}],"nextSyncToken":"s"})" + std::string(4000, ' '));
    cut.drop = Reply::Drop::after_head;
    return cut;
  });
  const std::string kCut = "Não consegui falar com o Google Agenda (request or response body error).";
  EXPECT_EQ(run(api.changes(token, kCal, std::nullopt)).error().message(), kCut);
  EXPECT_EQ(run(api.events(token, kCal, "2000-01-01", "2100-01-01")).error().message(), kCut);

  // For a write the 2xx head already says that the event was stored. Reporting a failure for the
  // lost body could make a caller send it again.
  Reply cut = Reply::json(R"({"id":"ev9","updated":"x"})" + std::string(4000, ' '));
  cut.drop = Reply::Drop::after_head;
  answer_all(cut);
  auto inserted = run(api.insert_event(token, kCal, json::object()));
  ASSERT_TRUE(inserted);  // an unread body reads as empty
  EXPECT_EQ(inserted->id, "");
}

// A 2xx listing page that reads whole but is no JSON object (a proxy's or
// captive portal's HTML page, an array, a body with nothing in it) is not
// the last, empty page: the listings fail; writes keep reading such a body
// as empty.
TEST_F(CalendarApiTest, PageThatIsNoJsonObjectFailsListings) {
  const std::string kNotAPage = "Não consegui falar com o Google Agenda (a resposta não é um objeto JSON).";
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"HTML", Reply::text("<html><body>Entre na rede</body></html>", "text/html", 200)},
      {"array", Reply::json(R"([{"id":"x"}])")},
      {"empty", Reply::text("", "application/json", 200)},
      {"string", Reply::json(R"("ok")")},
  };
  // The same reply goes to the listings and to a write, so the difference lies in the call and not
  // in the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer_all(c.reply);
    EXPECT_EQ(run(api.changes(token, kCal, "sync-1")).error().message(), kNotAPage);
    EXPECT_EQ(run(api.changes(token, kCal, std::nullopt)).error().message(), kNotAPage);
    EXPECT_EQ(run(api.calendars(token)).error().message(), kNotAPage);
    EXPECT_EQ(run(api.events(token, kCal, "2000-01-01", "2100-01-01")).error().message(), kNotAPage);
    auto written = run(api.patch_event(token, kCal, "e1", json::object()));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->id, "");
  }
}

TEST_F(CalendarApiTest, EventsOfAShownCalendar) {
  google.add_event(kCal, {{"id", "t1"}, {"summary", "  "}, {"start", {{"dateTime", "2024-05-01T13:00:00Z"}}},
                          {"end", {{"dateTime", "2024-05-01T14:30:00-03:00"}}}, {"location", "Sala 2"}});
  google.add_event(kCal, {{"id", "d1"}, {"summary", "Feriado"}, {"start", {{"date", "2024-04-30"}}},
                          {"end", {{"date", "2024-05-02"}}}, {"htmlLink", "https://calendar.example/event?eid=d1"}});
  google.add_event(kCal, {{"id", "gone"}, {"start", {{"date", "2024-05-01"}}}});
  google.delete_event(kCal, "gone");
  auto got = run(api.events(token, kCal, "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z"));
  ASSERT_TRUE(got);
  // Google's end date for a whole day is exclusive, so "Feriado" from 04-30 to 05-02 ends on 05-01
  // here. Times come out in UTC: 14:30 at -03:00 is 17:30Z. A blank summary gets the placeholder
  // title, and an event without a link gets one built from the web address and its start day.
  std::vector<GoogleEvent> want{
      {kCal, "d1", "Feriado", "2024-04-30", "2024-05-01", true, "", "https://calendar.example/event?eid=d1"},
      {kCal, "t1", "(sem título)", "2024-05-01T13:00:00Z", "2024-05-01T17:30:00Z", false, "Sala 2",
       "https://calendar.example/calendar/r/day/2024/05/01"},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(google.http().last().query_pairs(),
            (HeaderList{{"singleEvents", "true"}, {"orderBy", "startTime"}, {"maxResults", "250"},
                        {"timeMin", "2024-04-01T00:00:00Z"}, {"timeMax", "2024-06-01T00:00:00Z"}}));

  // Items the view cannot show: cancelled ones and those without id.
  answer_all(Reply::json(R"({"items":[{"id":"","summary":"a"},{"id":"c","status":"cancelled"},{"id":"k","summary":"ok"}]})"));
  auto filtered = run(api.events(token, kCal, "a", "b"));
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].id, "k");
}

TEST_F(CalendarApiTest, DedicatedMapsFailuresForTheSync) {
  // Turns client errors into what the sync understands. Gone is kept apart, because it calls for a
  // fresh listing; 404 and 401 become text for the user.
  Dedicated side{api, token, kCal};
  struct Case {
    int status;
    sync::GoogleFail want;
  } cases[] = {
      {410, sync::GoogleFail::gone()},
      {404, sync::GoogleFail::other("A agenda do Vrem não está mais no seu Google. Desconecte e conecte de novo para recriá-la.")},
      {401, sync::GoogleFail::other("A autorização do Google Agenda expirou ou foi revogada. Conecte de novo.")},
  };
  for (const auto& c : cases) {
    answer_all(Reply::status_only(c.status));
    auto got = run(side.changes(std::string("tok")));
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error(), c.want) << c.status;
  }
  answer_all(Reply::status_only(404));
  EXPECT_EQ(run(side.insert(json::object())).error(), "A agenda não foi encontrada no Google.");
  EXPECT_EQ(run(side.patch("ev1", json::object())).error(), "A agenda não foi encontrada no Google.");
  EXPECT_TRUE(run(side.delete_event("ev1")));

  google.intercept(nullptr);
  auto made = run(side.insert({{"summary", "n"}, {"extendedProperties", {{"private", {{"vremEventId", "v1"}}}}}}));
  ASSERT_TRUE(made) << made.error();
  auto tagged = run(side.patch(made->id, {{"extendedProperties", {{"private", {{"other", "o"}}}}}}));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->vrem_id, "v1");  // the private properties merge
  EXPECT_GT(tagged->updated, made->updated);
}

TEST(LayerEvent, TimesTitleAndDayLink) {
  model::GEvent timed;
  timed.id = "e";
  // An em space is no ASCII blank, yet a title made of it counts as blank and gets the
  // placeholder. " Folga " below keeps its outer spaces.
  timed.summary = "\u2003";
  timed.start.date_time = "2024-05-01T13:00:00Z";
  timed.end.date_time = "2024-05-01T14:00:00Z";
  GoogleEvent t = layer_event("c", timed, "https://cal.example");
  EXPECT_EQ(t, (GoogleEvent{"c", "e", "(sem título)", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z", false, "",
                            "https://cal.example/calendar/r/day/2024/05/01"}));
  model::GEvent day;
  day.summary = " Folga ";
  day.start.date = "2024-12-31";
  day.end.date = "2025-01-01";
  GoogleEvent d = layer_event("c", day, "https://cal.example");
  EXPECT_EQ(d.title, " Folga ");
  EXPECT_EQ(d.start, "2024-12-31");
  EXPECT_EQ(d.end, "2024-12-31");  // the last day, inclusive
  EXPECT_TRUE(d.all_day);
  EXPECT_EQ(d.html_link, "https://cal.example/calendar/r/day/2024/12/31");
}

}  // namespace
}  // namespace vrem::calendar::google_api
