/*
 * Checks the calendar's client for the ERP's event endpoints against a fake server that stores
 * events, records requests and can be told to answer badly. A call goes through `run`, which waits
 * for the coroutine; the test then compares the value or error text and reads the recorded
 * requests back. Replies are bent in two ways: `script` sets the answer for one path until
 * `unscript`, while `intercept` sees the requests to the event store and may let them through.
 * `clear` empties the record of requests but leaves an interceptor in place, so it is called just
 * before requests are counted.
 */
#include "calendar/vrem_api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/erp.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::vrem_api {
namespace {

using nlohmann::json;
using test::Recorded;
using test::Reply;
using namespace std::chrono_literals;

// Blocks until the coroutine has finished and hands back its result, so a test reads like
// synchronous code. The awaitable is moved on because asio's awaitables cannot be copied.
template <class T>
T run(asio::awaitable<T> op) {
  return platform::block_on(std::move(op));
}

// With no pause between polls, a job that never ends uses up its 40 attempts at once; the "never
// final" case below counts exactly those 40. The request limit stays long enough not to disturb
// the ordinary cases.
constexpr Timings kFast{.request = 5s, .poll_interval = 0ms, .poll_attempts = 40};

// Member order matters: `ana` and `api` are initialised from `erp`, so the server has to be
// declared first. GoogleTest builds a new fixture for each test, so stored events and interceptors
// do not carry over.
struct VremApiTest : ::testing::Test {
  test::FakeErp erp;
  std::string ana = erp.user_id("ana");
  // The surplus slashes are deliberate: tests expect paths such as "/events?", which holds only if
  // the client drops them from the end of the base address.
  VremApi api{erp.url() + "//", test::FakeErp::token_for("ana", "acme"), "pt-BR", kFast};

  json event_doc(std::string name) {
    return {{"name", std::move(name)},
            {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}, {"all_day", false}}}};
  }
  // Answers every "/events" listing from `pages` (by "current_page").
  void serve_pages(std::function<json(int page)> pages) {
    // Returning nullopt hands the request back to the fake's own event store. `pages` is captured
    // by value because the interceptor outlives this call; whatever `pages` itself refers to must
    // live until the last request.
    erp.events().intercept([pages](const Recorded& r) -> std::optional<Reply> {
      if (r.path != "/events" || r.method != "GET") return std::nullopt;
      for (auto& [k, v] : r.query_pairs())
        if (k == "current_page") return Reply::json(pages(std::stoi(v)).dump());
      return std::nullopt;
    });
  }
  // Builds n documents whose ids are 24 hex digits counting up from 1000, so the first ends in
  // 3e8. The first `without_id` of them carry no "_id". Each call starts again at the same number,
  // so several pages repeat the same ids, and the event totals below count those repeats.
  static json docs(int n, int without_id = 0) {
    json out = json::array();
    for (int i = 0; i < n; ++i) {
      if (i < without_id) out.push_back({{"name", "x"}});
      else out.push_back({{"_id", {{"$oid", fmt::format("{:024x}", 1000 + i)}}}, {"name", "x"}});
    }
    return out;
  }
};

TEST_F(VremApiTest, RequestsCarryTokenLocaleAndQueryInOrder) {
  erp.events().add(ana, event_doc("Reunião"));
  auto got = run(api.changed_since(""));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "Reunião");
  Recorded r = erp.requests_to("/events").at(0);
  EXPECT_EQ(r.target.substr(0, 8), "/events?");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_EQ(r.header("Accept-Language"), "pt-BR");
  // Pairs are compared as a list, so their order is part of the check; later tests rely on it and
  // pick "current_page" at index 1 and "query" at index 2. An empty starting time gives the filter
  // "{}" rather than a comparison with an empty date.
  EXPECT_EQ(r.query_pairs(), (test::HeaderList{{"qty_docs_page", "200"}, {"current_page", "0"}, {"query", "{}"}}));

  erp.clear();
  ASSERT_TRUE(run(api.changed_since("2024-01-01T00:00:00Z")));
  EXPECT_EQ(erp.requests_to("/events").at(0).query_pairs().at(2).second,
            R"({"register_update_date":{"$gt":{"$date":"2024-01-01T00:00:00Z"}}})");

  erp.clear();
  // The trash flag comes last, after the three usual pairs. That is how the slice test further
  // down tells a trash listing (four pairs) from a live one (three).
  ASSERT_TRUE(run(api.list(json::object(), true)));
  EXPECT_EQ(erp.requests_to("/events").at(0).query_pairs().back(), (std::pair<std::string, std::string>{"is_trash", "true"}));

  // Without a locale the header is left out altogether, not sent empty.
  VremApi bare{erp.url(), test::FakeErp::token_for("ana", "acme"), std::nullopt, kFast};
  erp.clear();
  ASSERT_TRUE(run(bare.changed_since("")));
  EXPECT_FALSE(erp.requests_to("/events").at(0).header("Accept-Language"));
}

TEST_F(VremApiTest, StatusAndTransportFailuresBecomeTexts) {
  // The 5000 spaces make the body large, and the connection drops once the head is out. The client
  // has then seen a good status and must still report a failure.
  Reply cut = Reply::json(std::string(5000, ' ') + "{}");
  cut.drop = Reply::Drop::after_head;
  // Sends the start of a JSON object and then keeps the connection open, so that only the client's
  // own time-out can end the request.
  Reply stalled = Reply::stream({{0ms, R"({"docs":[)"}}, "application/json");
  stalled.hold_open = true;
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  } cases[] = {
      {"403 with a message", Reply::json(R"({"message":"Sem permissão: eventos"})", 403),
       "O Vrem recusou: Sem permissão: eventos"},
      {"500 with an empty message", Reply::json(R"({"message":""})", 500), "O Vrem respondeu 500 Internal Server Error."},
      {"500 not JSON", Reply::text("oops", "text/plain", 500), "O Vrem respondeu 500 Internal Server Error."},
      {"404 without body", Reply::status_only(404), "O Vrem respondeu 404 Not Found."},
      {"body cut after the head", cut, "Não consegui falar com o Vrem (request or response body error)."},
  };
  // The server's own "message" is used when it has text; an empty message, a body that is not JSON
  // and a missing body fall back to the status line.
  for (const auto& c : cases) {
    erp.script("/events", c.reply);
    auto got = run(api.changed_since(""));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.text) << c.what;
  }
  // A 200 whose body stops arriving runs into the request's time-out: the
  // listing fails as a whole instead of answering fewer events.
  erp.script("/events", stalled);
  // A 300 ms limit keeps the test short; with `kFast` the stalled reply would hold it for five
  // seconds.
  VremApi hasty{erp.url(), "tok-ana-acme", std::nullopt, Timings{.request = 300ms, .poll_interval = 0ms}};
  auto timed_out = run(hasty.changed_since(""));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("Não consegui falar com o Vrem (")) << timed_out.error();
  // The text must not name the server's address, which a transport library's own message could
  // bring along.
  EXPECT_EQ(timed_out.error().find("127.0.0.1"), std::string::npos) << timed_out.error();
  erp.unscript("/events");

  // Nothing is expected to listen on port 1 of the local machine, so the connection is refused
  // before any reply exists. This gives a different reason in brackets than the body cut off
  // above.
  VremApi nowhere{"http://127.0.0.1:1", "t", std::nullopt, kFast};
  auto refused = run(nowhere.get("e1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Não consegui falar com o Vrem (error sending request).");
}

TEST_F(VremApiTest, EmptyAnswersOfEachOperation) {
  // Each request to the event store now gets a 200 without a body: a success by status from which
  // no id, list or job can be read.
  erp.events().intercept([](const Recorded&) { return std::optional<Reply>(Reply::status_only(200)); });
  EXPECT_EQ(run(api.get("e1")).error(), "O Vrem devolveu um evento sem id.");
  EXPECT_EQ(run(api.changed_since("")).error(), "O Vrem devolveu uma lista de eventos inválida.");
  EXPECT_EQ(run(api.create("n", json::object())).error(), "O Vrem não devolveu o id do evento criado.");
  erp.clear();
  EXPECT_EQ(run(api.patch("e1", "n", json::object())).error(), "O Vrem devolveu um evento sem id.");
  EXPECT_TRUE(run(api.trash("e1")));
  // An empty answer names no job, so the client must not start polling. Patch goes straight to its
  // read-back, and trash is content with the status alone.
  for (const auto& r : erp.requests()) EXPECT_FALSE(r.path.starts_with("/events/jobs/")) << r.path;
  EXPECT_EQ(erp.requests().size(), 3u);  // PATCH, read-back GET, PATCH

  // A rewrite reads the event back at once when no job comes back.
  std::string id = erp.events().add(ana, event_doc("old"));
  erp.events().intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.method == "PATCH") return Reply::json("{}");
    return std::nullopt;
  });
  // The interceptor swallows the PATCH, so the store never changes. Getting the name "old" back
  // shows that the result comes from the read-back and not from the values sent.
  auto back = run(api.patch(id, "n", json::object()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, "old");
}

TEST_F(VremApiTest, ListingStopsByPageRules) {
  struct Case {
    const char* what;
    int per_page, without_id;
    // Held as raw JSON so that a case can give a number, a string or no total.
    json qty_of_pages;  // null: no pagination at all
    std::size_t requests, events;
  } cases[] = {
      {"full page, one page in total", 200, 0, 1, 1, 200},
      {"short page whatever the total", 199, 0, 80, 1, 199},
      {"full pages to the last one the total names", 200, 0, 80, 80, 16000},
      {"documents without id still count", 200, 3, 2, 2, 394},
      // A total that cannot be read stops nothing: the pages go on until one comes back short.
      {"total not an integer", 200, 0, "3", 4, 700},
      {"negative total", 200, 0, -4, 4, 700},
      {"no pagination", 200, 0, nullptr, 4, 700},
  };
  for (const auto& c : cases) {
    // Mirrors what counts as a usable total: an integer of zero or more. For the other cases the
    // server needs a short page to end the listing, or it would serve full pages without end.
    const bool unreadable = !(c.qty_of_pages.is_number_integer() && c.qty_of_pages.get<int>() >= 0);
    serve_pages([&](int page) {
      // Pages count from 0. With an unreadable total, pages 0 to 2 hold 200 documents and page 3
      // holds 100: four requests and 3 * 200 + 100 = 700 events.
      json docs_of = docs(unreadable && page == 3 ? 100 : c.per_page, c.without_id);
      if (c.qty_of_pages.is_null()) return json{{"docs", std::move(docs_of)}};
      return json{{"docs", std::move(docs_of)}, {"pagination", {{"qty_of_pages", c.qty_of_pages}}}};
    });
    erp.clear();
    auto got = run(api.changed_since(""));
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    // Documents without an id are dropped from the result but still count towards a full page.
    // With 3 of them on each of two pages, 2 * 197 = 394 events come back, and the second page is
    // still asked for.
    EXPECT_EQ(got->size(), c.events) << c.what;
    auto sent = erp.requests_to("/events");
    ASSERT_EQ(sent.size(), c.requests) << c.what;
    EXPECT_EQ(sent.back().query_pairs().at(1).second, std::to_string(c.requests - 1)) << c.what;
  }
  // One failing page fails the whole listing.
  erp.events().intercept([](const Recorded& r) -> std::optional<Reply> {
    // Page 0 is full and the total says three pages, so the client goes on to page 1 and fails
    // there. The 200 events already read must not be returned as if they were the whole list.
    if (r.query.find("current_page=1") != std::string::npos) return Reply::json(R"({"message":"falhou"})", 500);
    return Reply::json(json{{"docs", docs(200)}, {"pagination", {{"qty_of_pages", 3}}}}.dump());
  });
  EXPECT_EQ(run(api.changed_since("")).error(), "O Vrem recusou: falhou");
}

TEST_F(VremApiTest, StateOfPairedEventsInSlicesOfAHundred) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    std::string id = erp.events().add(ana, event_doc(fmt::format("e{}", i)));
    // Trashes the events at 7, 57, 107, 157 and 207, which puts some in each of the three slices
    // and leaves 245 of the 250 live.
    if (i % 50 == 7) erp.events().trash(id);
    ids.push_back(id);
  }
  std::string hidden = erp.events().add(erp.user_id("rui"), event_doc("hidden"));
  erp.events().restrict(hidden, {erp.user_id("rui")});
  ids.push_back(hidden);  // another user's: neither live nor trashed for ana
  auto got = run(api.status_of(ids));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->live.size(), 245u);
  EXPECT_EQ(got->trashed, (std::vector<std::string>{ids[7], ids[57], ids[107], ids[157], ids[207]}));
  auto sent = erp.requests_to("/events");
  // 251 ids make slices of 100, 100 and 51, and each slice is asked for twice: six requests.
  ASSERT_EQ(sent.size(), 6u);
  std::vector<std::size_t> slice_sizes;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    json query = json::parse(sent[i].query_pairs().at(2).second);
    slice_sizes.push_back(query["_id"]["$in"].size());
    // Requests come in pairs, so i / 2 is the slice number: requests 2 and 3 both start at
    // ids[100].
    EXPECT_EQ(query["_id"]["$in"][0], (json{{"$oid", ids[(i / 2) * 100]}}));
    EXPECT_EQ(sent[i].query_pairs().size(), i % 2 ? 4u : 3u);  // live, then the trash
  }
  EXPECT_EQ(slice_sizes, (std::vector<std::size_t>{100, 100, 100, 100, 51, 51}));
  EXPECT_EQ(run(api.status_of({})).value().live.size(), 0u);
}

TEST_F(VremApiTest, StateListingThatIsNoListFails) {
  // Read as empty, a malformed page would make every paired event look
  // deleted, or end a change listing early; each listing fails instead.
  for (const char* body : {"[]", "{}", R"({"docs":{}})", "not json", R"("docs")"}) {
    erp.events().intercept([body](const Recorded&) { return std::optional<Reply>(Reply::json(body)); });
    EXPECT_EQ(run(api.status_of({"e1"})).error(), "O Vrem devolveu uma lista de eventos inválida.") << body;
    EXPECT_EQ(run(api.changed_since("")).error(), "O Vrem devolveu uma lista de eventos inválida.") << body;
    EXPECT_EQ(run(api.trashed_since("2024-01-01T00:00:00Z")).error(), "O Vrem devolveu uma lista de eventos inválida.")
        << body;
  }
}

TEST_F(VremApiTest, WriteJobsPolledToTheirEnd) {
  // A stored event for the finished jobs to point at; the client reads the job's id back, so the
  // id must exist in the store.
  std::string existing = erp.events().add(ana, event_doc("b"));
  struct Case {
    const char* what;
    // The job's answers to successive polls. The "never final" case expects 40 polls, which is
    // where `poll_attempts` makes the client give up.
    std::vector<json> polls;
    std::string error;  // empty: success
    std::size_t polls_sent;
  } cases[] = {
      {"Done is not final", {{{"status", "Done"}}, {{"status", "done"}, {"doc_ids", {existing}}}}, "", 2},
      {"a failed poll passes", {{{"http_status", 500}}, {{"status", "success"}, {"doc_ids", {existing}}}}, "", 2},
      {"completed", {{{"status", "completed"}, {"doc_ids", {existing}}}}, "", 1},
      {"failed without a text reason",
       {{{"status", "failed"}, {"structured_errors", {{{"message", 42}}}}, {"errors", {"x"}}}},
       "O Vrem recusou o evento: sem motivo", 1},
      {"error with errors only", {{{"status", "error"}, {"errors", {"x"}}}}, "O Vrem recusou o evento: x", 1},
      {"failed with a structured message",
       {{{"status", "failed"}, {"structured_errors", {{{"message", "Data inválida"}}}}}},
       "O Vrem recusou o evento: Data inválida", 1},
      {"never final", {{{"status", "pending"}}}, "O Vrem não confirmou a gravação do evento a tempo.", 40},
      {"doc_ids with an object first", {{{"status", "done"}, {"doc_ids", {{{"x", 1}}, existing}}}}, "", 1},
      {"done without ids", {{{"status", "done"}}}, "O Vrem não devolveu o id do evento criado.", 1},
  };
  // Status words are matched with their case, so "Done" means keep polling. When
  // "structured_errors" is present its message decides: a message of 42 gives "sem motivo" even
  // though "errors" holds a text. In "doc_ids" an entry that is no string is passed over for the
  // next one.
  for (const auto& c : cases) {
    erp.events().next_job([&](const std::string&) { return c.polls; });
    erp.clear();
    auto created = run(api.create("novo", json::object()));
    std::size_t polls = 0;
    // Adds 1 for each request to a job's address; the POST and the read-back do not count.
    for (const auto& r : erp.requests()) polls += r.path.starts_with("/events/jobs/");
    EXPECT_EQ(polls, c.polls_sent) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(created) << c.what << ": " << created.error();
      EXPECT_EQ(created->id, existing) << c.what;  // the job's id is read back
    } else {
      ASSERT_FALSE(created) << c.what;
      EXPECT_EQ(created.error(), c.error) << c.what;
    }
  }
}

TEST_F(VremApiTest, WritesSendTheirBodiesAndReadBack) {
  json detail = {{"start", "2024-05-01T13:00:00Z"}, {"description", "  notas  "}};
  auto created = run(api.create("Reunião", detail));
  ASSERT_TRUE(created) << created.error();
  Recorded post = erp.requests_to("/events").at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  // The description travels twice, inside "event" and at the top level, with its spaces kept.
  EXPECT_EQ(json::parse(post.body), (json{{"name", "Reunião"}, {"event", detail}, {"description", "  notas  "}}));
  EXPECT_EQ(created->created_by, ana);
  EXPECT_EQ(created->description, "  notas  ");

  // A description of blanks alone stays in "event" but gets no top-level copy, as the expected
  // PATCH body shows.
  json blank = {{"description", " \t"}};
  auto patched = run(api.patch(created->id, "Outro", blank));
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->name, "Outro");
  EXPECT_GT(patched->updated, created->updated);
  Recorded patch;
  // The read-back GET goes to the same path as the PATCH, so the method has to pick out the right
  // request.
  for (const auto& r : erp.requests_to("/events/" + created->id))
    if (r.method == "PATCH") patch = r;
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(json::parse(patch.body), (json{{"name", "Outro"}, {"event", blank}, {"_id", created->id}}));

  ASSERT_TRUE(run(api.trash(created->id)));
  // The last request on this path must be the PATCH itself: trashing does no read-back, and a
  // GET's empty body would not parse here.
  EXPECT_EQ(json::parse(erp.requests_to("/events/" + created->id).back().body),
            (json{{"_id", created->id}, {"is_trash", true}}));
  EXPECT_EQ(erp.events().doc(created->id)->at("is_trash"), true);

  // An id goes into the path as one segment.
  erp.clear();
  (void)run(api.get("../admin"));
  // Only the slash needs encoding here, since "..%2Fadmin" is no longer a step to the parent
  // folder. An id of just ".." would be one, so its dots are encoded too.
  EXPECT_EQ(erp.requests().at(0).path, "/events/..%2Fadmin");
  (void)run(api.get(".."));
  EXPECT_EQ(erp.requests().at(1).path, "/events/%2E%2E");
}

TEST_F(VremApiTest, ReadBackTakesTheDocumentWrappedOrBare) {
  // The document's own id differs from the "e1" asked for, which shows that the id is taken from
  // the reply. "extra" is a field the checks below expect to find again in `raw`.
  const json doc = {{"_id", {{"$oid", "0000000000000000000000e1"}}},
                    {"name", "Reunião"},
                    {"event", {{"start", "2024-05-01T13:00:00Z"}, {"extra", {1, 2}}}},
                    {"register_update_date", {{"$date", "2024-05-01T12:00:00Z"}}}};
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {{"wrapped in result", json{{"result", doc}, {"status", "ok"}}.dump()},
               {"bare", doc.dump()},
               {"after a byte-order mark", "\xEF\xBB\xBF" + doc.dump()}};
  for (const auto& c : cases) {
    erp.script("/events/e1", Reply::json(c.reply));
    auto got = run(api.get("e1"));
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->id, "0000000000000000000000e1") << c.what;
    EXPECT_EQ(got->name, "Reunião") << c.what;
    EXPECT_EQ(got->updated, "2024-05-01T12:00:00Z") << c.what;
    EXPECT_EQ(got->raw, doc) << c.what;  // the whole document, not the reply around it
  }
  erp.unscript("/events/e1");
}

TEST(VremApiBody, DescriptionOnlyWhenNotBlank) {
  EXPECT_EQ(VremApi::body("n", {{"description", " a "}}),
            (json{{"name", "n"}, {"event", {{"description", " a "}}}, {"description", " a "}}));
  // A no-break space counts as blank too. In the next check a description that is no string gets
  // no top-level copy either, while "event" is passed on unchanged.
  EXPECT_EQ(VremApi::body("n", {{"description", "\u00a0 "}}), (json{{"name", "n"}, {"event", {{"description", "\u00a0 "}}}}));
  EXPECT_EQ(VremApi::body("n", {{"description", 3}}), (json{{"name", "n"}, {"event", {{"description", 3}}}}));
}

}  // namespace
}  // namespace vrem::calendar::vrem_api
