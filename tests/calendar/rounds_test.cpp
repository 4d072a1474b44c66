// Whole sync rounds of the engine over the real clients, against the fake
// ERP and the fake Google Calendar API.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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

struct RoundsTest : ::testing::Test {
  test::FakeErp erp;
  test::FakeGoogleCalendar google;
  google_api::CalendarApi api{google.base(), google_api::Options{.timeout = 5s, .web_url = "https://cal.example"}};
  CalProfile profile;
  std::string ana = erp.user_id("ana");
  SyncScope scope{ana, {}};

  RoundsTest() {
    google.add_calendar({{"id", kCal}, {"summary", "Vrem"}, {"accessRole", "owner"}});
    profile.email = "ana@example.com";
    profile.calendar_id = kCal;
  }
  SyncReport round() {
    vrem_api::VremApi vrem{erp.url(), test::FakeErp::token_for("ana", "acme"), std::nullopt,
                           vrem_api::Timings{.request = 5s, .poll_interval = 0ms}};
    google_api::Dedicated side{api, test::FakeGoogleCalendar::token(), kCal};
    erp.clear();
    google.http().clear();
    return platform::block_on(run(profile, scope, side, vrem, "2024-06-01T00:00:00+00:00"));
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

}  // namespace
}  // namespace vrem::calendar::sync
