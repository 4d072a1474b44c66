// Whole sync rounds of the engine over the real clients, against the fake
// ERP and the fake Google Calendar API.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "calendar/google_api.hpp"
#include "calendar/sync.hpp"
#include "calendar/vrem_api.hpp"
#include "fakes/erp.hpp"
#include "fakes/google_calendar.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::sync {
namespace {

using nlohmann::json;
using test::Recorded;
using test::Reply;
using namespace std::chrono_literals;

constexpr const char* kCal = "vrem@group.calendar.google.com";

constexpr const char* kRateLimited =
    "O Google Agenda atingiu o limite de pedidos por agora. A sincronização continua mais tarde.";
constexpr const char* kReconnect = "A autorização do Google Agenda expirou ou foi revogada. Conecte de novo.";

// Both fakes, the clients over them and one profile.
struct Sides {
  test::FakeErp erp;
  test::FakeGoogleCalendar google;
  std::vector<platform::Duration> waits;  // the back-off waits asked, none made
  google_api::CalendarApi api{google.base(),
                              google_api::Options{.timeout = 5s,
                                                  .web_url = "https://cal.example",
                                                  .backoff = {.wait = [this](platform::Duration d)
                                                                  -> asio::awaitable<void> {
                                                    waits.push_back(d);
                                                    co_return;
                                                  }}}};
  CalProfile profile;
  std::string ana = erp.user_id("ana");
  SyncScope scope{ana, {}};
  int renewals = 0;
  bool renewal_refused = false;

  Sides() {
    google.add_calendar({{"id", kCal}, {"summary", "Vrem"}, {"accessRole", "owner"}});
    profile.email = "ana@example.com";
    profile.calendar_id = kCal;
  }
  SyncReport round() {
    vrem_api::VremApi vrem{erp.url(), test::FakeErp::token_for("ana", "acme"), std::nullopt,
                           vrem_api::Timings{.request = 5s, .poll_interval = 0ms}};
    google_api::Dedicated side{api, test::FakeGoogleCalendar::token(), kCal,
                               [this]() -> asio::awaitable<Result<std::string>> {
                                 ++renewals;
                                 if (renewal_refused) co_return fail(kReconnect);
                                 co_return test::FakeGoogleCalendar::token();
                               }};
    erp.clear();
    google.http().clear();
    return platform::block_on(run(profile, scope, side, vrem, "2024-06-01T00:00:00+00:00"));
  }
  // Every live ERP event of Ana once on the calendar under its name, and
  // nothing else there.
  void expect_in_step(const std::string& what) {
    std::map<std::string, int> on_calendar;
    for (const auto& g : google.live_events(kCal)) {
      std::string id = g.value("/extendedProperties/private/vremEventId"_json_pointer, std::string());
      ++on_calendar[id + " " + g.value("summary", std::string())];
    }
    std::map<std::string, int> in_erp;
    for (const auto& d : erp.events().all())
      if (!d.value("is_trash", false)) ++in_erp[d["_id"]["$oid"].get<std::string>() + " " + d["name"].get<std::string>()];
    EXPECT_EQ(on_calendar, in_erp) << what;
  }
  // Requests of the last round that went to Google, by method.
  std::size_t google_requests(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : google.http().requests()) n += r.method == method;
    return n;
  }
  // Requests that change something, on both sides.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : erp.requests())
      if (r.method != "GET") out.push_back("erp " + r.method + " " + r.path);
    for (const auto& r : const_cast<test::FakeGoogleCalendar&>(google).http().requests())
      if (r.method != "GET") out.push_back("google " + r.method + " " + r.path.substr(r.path.rfind('/') + 1));
    return out;
  }
  std::string erp_event(std::string name) {
    return erp.events().add(ana, {{"name", std::move(name)},
                                   {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}}}});
  }
  json google_event(std::string summary) {
    return google.add_event(kCal, {{"summary", std::move(summary)},
                                   {"start", {{"dateTime", "2024-05-02T09:00:00Z"}}},
                                   {"end", {{"dateTime", "2024-05-02T10:00:00Z"}}}});
  }
  // The calendar event paired with an ERP event.
  json paired(const std::string& erp_id) { return *google.event(kCal, profile.map.at(erp_id).google_id); }
};

struct RoundsTest : ::testing::Test, Sides {};

TEST_F(RoundsTest, FirstSyncBothWaysThenNothingToDo) {
  std::string a = erp_event("Reunião");
  std::string hidden = erp.events().add(erp.user_id("rui"), {{"name", "alheio"}, {"event", json::object()}});
  erp.events().restrict(hidden, {erp.user_id("rui")});
  json g = google_event("Dentista");
  SyncReport r = round();
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(r.pulled, 1u);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(profile.map.size(), 2u);
  EXPECT_EQ(paired(a)["summary"], "Reunião");
  EXPECT_EQ(paired(a)["extendedProperties"]["private"]["vremEventId"], a);
  std::string created;
  for (const auto& [id, m] : profile.map)
    if (m.google_id == g["id"].get<std::string>()) created = id;
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(erp.events().doc(created)->at("name"), "Dentista");
  EXPECT_EQ(erp.events().doc(created)->at("event")["start"], "2024-05-02T09:00:00Z");
  EXPECT_EQ(google.event(kCal, g["id"])->at("extendedProperties")["private"]["vremEventId"], created);
  EXPECT_TRUE(profile.sync_token);
  EXPECT_EQ(profile.last_sync, "2024-06-01T00:00:00+00:00");

  SyncReport again = round();
  EXPECT_EQ(again.pushed + again.pulled + again.deleted + again.conflicts, 0u);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(RoundsTest, EditsAndDeletionsOnEachSide) {
  std::string a = erp_event("A");
  std::string b = erp_event("B");
  std::string c = erp_event("C");
  std::string d = erp_event("D");
  ASSERT_EQ(round().pushed, 4u);

  erp.events().edit(a, {{"name", "A2"}});
  google.edit_event(kCal, paired(b)["id"], {{"summary", "B2"}});
  erp.events().trash(c);
  std::string gd = paired(d)["id"];
  google.delete_event(kCal, gd);
  SyncReport r = round();
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(r.pulled, 1u);
  EXPECT_EQ(r.deleted, 2u);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(paired(a)["summary"], "A2");
  // A rename leaves the calendar event's times as the calendar wrote them.
  int renames = 0;
  for (const auto& req : google.http().requests())
    if (req.method == "PATCH" && req.path.ends_with(paired(a)["id"].get<std::string>())) {
      ++renames;
      json sent = json::parse(req.body);
      EXPECT_EQ(sent["summary"], "A2");
      EXPECT_FALSE(sent.contains("start") || sent.contains("end")) << req.body;
    }
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(erp.events().doc(b)->at("name"), "B2");
  EXPECT_EQ(erp.events().doc(d)->at("is_trash"), true);
  EXPECT_EQ(google.live_events(kCal).size(), 2u);
  EXPECT_EQ(r.synced_event_ids, (std::vector<std::string>{a, b}));
  EXPECT_EQ(round().pushed + round().pulled, 0u);
}

TEST_F(RoundsTest, ConflictsGoToTheLaterSide) {
  std::string a = erp_event("A");
  std::string b = erp_event("B");
  ASSERT_EQ(round().pushed, 2u);
  // a: the ERP's edit is later; b: the calendar's is.
  google.set_clock(1704067200 + 1000);
  erp.events().set_clock(1704067200 + 2000);
  google.edit_event(kCal, paired(a)["id"], {{"summary", "A cal"}});
  erp.events().edit(a, {{"name", "A erp"}});
  erp.events().set_clock(1704067200 + 3000);
  google.set_clock(1704067200 + 4000);
  erp.events().edit(b, {{"name", "B erp"}});
  google.edit_event(kCal, paired(b)["id"], {{"summary", "B cal"}});
  SyncReport r = round();
  EXPECT_EQ(r.conflicts, 2u);
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(r.pulled, 1u);
  EXPECT_EQ(paired(a)["summary"], "A erp");
  EXPECT_EQ(erp.events().doc(a)->at("name"), "A erp");
  EXPECT_EQ(erp.events().doc(b)->at("name"), "B cal");
  EXPECT_EQ(paired(b)["summary"], "B cal");
}

TEST_F(RoundsTest, RefusedSyncTokenOnceAndTwice) {
  std::string a = erp_event("A");
  ASSERT_EQ(round().pushed, 1u);
  google.expire_sync_tokens();
  google.edit_event(kCal, paired(a)["id"], {{"summary", "A2"}});
  SyncReport once = round();
  EXPECT_EQ(once.pulled, 1u);
  EXPECT_TRUE(once.errors.empty());
  auto listings = google.requests_to(std::string("/calendars/") + "vrem%40group.calendar.google.com/events");
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_NE(listings[0].query.find("syncToken"), std::string::npos);
  EXPECT_EQ(listings[1].query.find("syncToken"), std::string::npos);

  CalProfile before = profile;
  google.intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.method == "GET") return Reply::json(R"({"error":{"code":410,"message":"gone"}})", 410);
    return std::nullopt;
  });
  SyncReport twice = round();
  EXPECT_EQ(twice.errors, std::vector<std::string>{"O Google recusou a lista da agenda do Vrem."});
  before.last_error = "O Google recusou a lista da agenda do Vrem.";
  EXPECT_EQ(profile, before);
}

TEST_F(RoundsTest, MalformedStateAnswerDeletesNothing) {
  std::string a = erp_event("A");
  std::string b = erp_event("B");
  ASSERT_EQ(round().pushed, 2u);
  google.expire_sync_tokens();  // a whole listing asks about every pairing
  CalProfile before = profile;
  // A state listing read as empty would make both events look deleted.
  erp.events().intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.method == "GET" && r.path == "/events" && r.query.find("%24in") != std::string::npos)
      return Reply::json(R"({"result":[]})");
    return std::nullopt;
  });
  SyncReport r = round();
  EXPECT_EQ(r.errors, std::vector<std::string>{"O Vrem devolveu uma lista de eventos inválida."});
  EXPECT_EQ(r.deleted, 0u);
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(google.live_events(kCal).size(), 2u);
  before.last_error = r.errors.front();
  EXPECT_EQ(profile, before);
}

TEST_F(RoundsTest, CutCalendarPageKeepsTheSyncToken) {
  for (int i = 0; i < 3; ++i) erp_event("E" + std::to_string(i));
  ASSERT_EQ(round().pushed, 3u);
  google.set_page_size(1);
  for (auto& e : google.live_events(kCal)) google.edit_event(kCal, e["id"], {{"summary", "edited"}});
  CalProfile before = profile;
  google.intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.method != "GET" || r.query.find("pageToken") == std::string::npos) return std::nullopt;
    Reply cut = Reply::json(R"({"items":[],"nextSyncToken":"sync-1-99"})" + std::string(4000, ' '));
    cut.drop = Reply::Drop::after_head;
    return cut;
  });
  SyncReport r = round();
  EXPECT_EQ(r.errors, std::vector<std::string>{"Não consegui falar com o Google Agenda (request or response body error)."});
  EXPECT_EQ(profile.sync_token, before.sync_token);
  google.intercept(nullptr);
  SyncReport next = round();
  EXPECT_EQ(next.pulled, 3u);  // the edits it had not seen are pulled, not pushed over
  for (const auto& [id, m] : profile.map) EXPECT_EQ(erp.events().doc(id)->at("name"), "edited");
}

// A quota answer, a server failure or a token that ends mid-round, on either
// side and at any step: the round ends or goes on, and the rounds after it
// bring both sides in step with nothing lost and nothing doubled.
TEST(RoundsUnderFaults, NothingIsLostOrDoubled) {
  auto quota = [] {
    return Reply::json(json{{"error", {{"code", 403}, {"message", "Rate Limit Exceeded"},
                                       {"errors", {{{"domain", "usageLimits"}, {"reason", "rateLimitExceeded"}}}}}}}
                           .dump(),
                       403);
  };
  // Answers the requests `pick` chooses with `reply` at most `times` times.
  auto some = [](std::function<bool(const Recorded&)> pick, std::function<Reply()> reply, int times) {
    auto left = std::make_shared<int>(times);
    return [=](const Recorded& r) -> std::optional<Reply> {
      if (*left <= 0 || !pick(r)) return std::nullopt;
      --*left;
      return reply();
    };
  };
  auto inserts = [](const Recorded& r) { return r.method == "POST"; };
  auto later_pages = [](const Recorded& r) { return r.method == "GET" && r.query.find("pageToken") != std::string::npos; };
  auto any = [](const Recorded&) { return true; };
  struct Case {
    const char* what;
    std::function<void(Sides&)> fault;
    std::function<void(Sides&, const SyncReport&)> check;
  };
  const std::vector<Case> cases = {
      {"a burst of 403 rateLimitExceeded on the inserts",
       [&](Sides& s) { s.google.intercept(some(inserts, quota, 1000)); },
       [](Sides& s, const SyncReport& r) {
         ASSERT_FALSE(r.errors.empty());
         EXPECT_EQ(r.errors.back(), kRateLimited);
         EXPECT_EQ(s.google_requests("POST"), 5u);  // one insert tried five times, then the round ended
         EXPECT_EQ(s.profile.last_error, kRateLimited);
       }},
      {"429 with Retry-After on the inserts",
       [&](Sides& s) {
         s.google.intercept(some(inserts, [] { return Reply::status_only(429).with_header("Retry-After", "3"); }, 3));
       },
       [](Sides& s, const SyncReport&) {
         ASSERT_EQ(s.waits.size(), 3u);  // each try waited as asked, then the insert went through
         for (auto w : s.waits) EXPECT_GE(w, 3s);
       }},
      {"five 503 on the inserts",
       [&](Sides& s) { s.google.intercept(some(inserts, [] { return Reply::status_only(503); }, 5)); },
       [](Sides& s, const SyncReport& r) {
         EXPECT_EQ(s.google_requests("POST"), 1u);  // an insert is not sent again after a 5xx
         EXPECT_FALSE(r.errors.empty());
       }},
      {"a token that ends between listing pages",
       [&](Sides& s) {
         s.google.set_page_size(2);
         s.google.intercept(some(later_pages, [] { return Reply::status_only(401); }, 1));
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_TRUE(r.errors.empty()) << r.errors.front();
         EXPECT_EQ(s.renewals, 1);
       }},
      {"a token that ends mid-push",
       [&](Sides& s) {
         auto seen = std::make_shared<int>(0);
         s.google.intercept([seen](const Recorded& r) -> std::optional<Reply> {
           if (r.method == "POST" && ++*seen == 4) return Reply::status_only(401);
           return std::nullopt;
         });
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_TRUE(r.errors.empty()) << r.errors.front();
         EXPECT_EQ(s.renewals, 1);
       }},
      {"a token refused and its renewal refused",
       [&](Sides& s) {
         s.renewal_refused = true;
         s.google.intercept(some(any, [] { return Reply::status_only(401); }, 1));
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_EQ(r.errors, std::vector<std::string>{kReconnect});
         EXPECT_EQ(s.renewals, 1);
         s.renewal_refused = false;
       }},
      {"the ERP refusing the writes of calendar changes (503)",
       [&](Sides& s) {
         s.erp.events().intercept(some([](const Recorded& r) { return r.method != "GET"; },
                                       [] { return Reply::status_only(503); }, 1000));
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_FALSE(r.errors.empty());
         s.erp.events().intercept(nullptr);
       }},
  };
  for (const auto& c : cases) {
    Sides s;
    std::vector<std::string> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(s.erp_event("antes " + std::to_string(i)));
    s.google_event("do Google antes");
    ASSERT_TRUE(s.round().errors.empty()) << c.what;
    ASSERT_TRUE(s.round().errors.empty()) << c.what;
    // Twelve new ERP events, four new calendar events, an edit on each side.
    for (int i = 0; i < 12; ++i) s.erp_event("nova " + std::to_string(i));
    for (int i = 0; i < 4; ++i) s.google_event("do Google " + std::to_string(i));
    s.erp.events().edit(mine[0], {{"name", "antes 0 mudou"}});
    s.google.edit_event(kCal, s.paired(mine[1])["id"], {{"summary", "antes 1 mudou"}});
    c.fault(s);
    SyncReport faulty = s.round();
    c.check(s, faulty);
    s.google.intercept(nullptr);
    s.erp.events().intercept(nullptr);
    for (int i = 0; i < 4; ++i) {
      SyncReport r = s.round();
      EXPECT_TRUE(r.errors.empty()) << c.what << ": " << r.errors.front();
      if (r.pushed + r.pulled + r.deleted == 0) break;
    }
    s.expect_in_step(c.what);
    EXPECT_EQ(s.google.live_events(kCal).size(), 20u) << c.what;
    EXPECT_EQ(s.erp.events().doc(mine[1])->at("name"), "antes 1 mudou") << c.what;
    EXPECT_EQ(s.paired(mine[0])["summary"], "antes 0 mudou") << c.what;
  }
}

// After the calendar refused the sync token, the whole listing shows what was
// deleted there in the gap: those ERP events go to the trash, the rest stays.
TEST_F(RoundsTest, AWholeListingAfterARefusedTokenFindsTheDeletions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(erp_event("E" + std::to_string(i)));
  ASSERT_EQ(round().pushed, 4u);
  google.delete_event(kCal, paired(ids[1])["id"]);
  google.delete_event(kCal, paired(ids[2])["id"]);
  google.expire_sync_tokens();
  SyncReport r = round();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.deleted, 2u);
  EXPECT_TRUE(erp.events().doc(ids[1])->at("is_trash").get<bool>());
  EXPECT_TRUE(erp.events().doc(ids[2])->at("is_trash").get<bool>());
  EXPECT_FALSE(erp.events().doc(ids[0])->at("is_trash").get<bool>());
  EXPECT_EQ(writes(), (std::vector<std::string>{"erp PATCH /events/" + ids[1], "erp PATCH /events/" + ids[2]}));
  EXPECT_FALSE(profile.map.contains(ids[1]));
  // A later ERP edit of a live one goes out; nothing goes to the deleted ones.
  erp.events().edit(ids[3], {{"name", "E3!"}});
  EXPECT_EQ(round().pushed, 1u);
  EXPECT_EQ(writes(), (std::vector<std::string>{"google PATCH " + profile.map.at(ids[3]).google_id}));
}

// A calendar larger than any fixed page cap, listed in short pages (some
// empty) of 100: the whole listing ends and writes nothing.
TEST_F(RoundsTest, AnySizeOfCalendarInShortPages) {
  constexpr int kMany = 6000;
  for (int i = 0; i < kMany; ++i) {
    std::string id = erp_event("E" + std::to_string(i));
    json g = google.add_event(kCal, {{"summary", "E" + std::to_string(i)},
                                     {"start", {{"dateTime", "2024-05-01T13:00:00Z"}}},
                                     {"end", {{"dateTime", "2024-05-01T14:00:00Z"}}},
                                     {"extendedProperties", {{"private", {{"vremEventId", id}}}}}});
    profile.map[id] = MapEntry{g["id"], erp.events().doc(id)->at("register_update_date")["$date"], g["updated"]};
    profile.vrem_mark = profile.map[id].vrem_updated;
  }
  google.set_page_size(100);
  google.short_pages(true);
  SyncReport r = round();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.pushed + r.pulled + r.deleted, 0u);
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_TRUE(profile.sync_token);
  EXPECT_GT(google_requests("GET"), 60u);
}

// An ERP of 12,000 visible events whose changes come in many pages, while
// another user trashes an event of a page already read: no event of Ana's
// is left out, then or in the next round.
void moving_listing_loses_no_event(RoundsTest& t) {
  const std::string rui = t.erp.user_id("rui");
  std::vector<std::string> mine;
  for (int i = 0; i < 12000; ++i) {
    // Ana's at the first place of the third page and near the end.
    if (i == 400 || i == 10500 || i == 11999) mine.push_back(t.erp_event("minha " + std::to_string(i)));
    else t.erp.events().add(rui, {{"name", "do Rui"}, {"event", json::object()}});
  }
  const std::string first_of_rui = t.erp.events().all().at(10)["_id"]["$oid"];
  bool trashed = false;
  t.erp.events().before_page([&](std::size_t page) {
    if (page == 2 && !trashed) {
      trashed = true;
      t.erp.events().trash(first_of_rui);
    }
  });
  SyncReport r = t.round();
  EXPECT_TRUE(trashed);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  t.erp.events().before_page(nullptr);
  SyncReport next = t.round();
  EXPECT_TRUE(next.errors.empty()) << next.errors.front();
  EXPECT_EQ(r.pushed + next.pushed, 3u);
  for (const auto& id : mine) EXPECT_TRUE(t.profile.map.contains(id)) << id;
}

TEST_F(RoundsTest, AMovingERPListingLosesNoEvent) {
  ASSERT_TRUE(round().errors.empty());
  erp_event("primeiro");
  ASSERT_EQ(round().pushed, 1u);
  moving_listing_loses_no_event(*this);
}

// The same on the very first round, before any mark: the event trashed
// while the pages were read holds the mark back, and the next round lists
// what the moved pages skipped.
TEST_F(RoundsTest, AMovingERPListingOnTheFirstRoundLosesNoEvent) { moving_listing_loses_no_event(*this); }

// A calendar edit made between the listing and the push: the conditional
// write is refused (412), the event read again and the later edit kept.
TEST_F(RoundsTest, AnEditTheRoundHasNotSeenIsNotOverwritten) {
  std::string a = erp_event("A");
  std::string b = erp_event("B");
  ASSERT_EQ(round().pushed, 2u);
  const std::string ga = paired(a)["id"], gb = paired(b)["id"];
  // a: the user's calendar edit comes later than the ERP's; b: earlier.
  erp.events().set_clock(1704067200 + 1000);
  erp.events().edit(a, {{"name", "A erp"}});
  erp.events().edit(b, {{"name", "B erp"}});
  std::set<std::string> edited;
  google.intercept([&](const Recorded& r) -> std::optional<Reply> {
    if (r.method != "PATCH") return std::nullopt;
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    if (!edited.insert(id).second) return std::nullopt;
    google.set_clock(id == ga ? 1704067200 + 5000 : 1704067200 + 10);
    google.edit_event(kCal, id, {{"summary", id == ga ? "A cal" : "B cal"}});
    return std::nullopt;
  });
  SyncReport r = round();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.conflicts, 2u);
  for (const auto& req : google.http().requests())
    if (req.method == "PATCH") EXPECT_TRUE(req.header("If-Match")) << req.path;
  EXPECT_EQ(google.event(kCal, ga)->at("summary"), "A cal");
  EXPECT_EQ(erp.events().doc(a)->at("name"), "A cal");
  EXPECT_EQ(google.event(kCal, gb)->at("summary"), "B erp");
  EXPECT_EQ(erp.events().doc(b)->at("name"), "B erp");
  google.intercept(nullptr);
  SyncReport after = round();
  EXPECT_EQ(after.pushed + after.pulled + after.conflicts, 0u);
}

}  // namespace
}  // namespace vrem::calendar::sync
