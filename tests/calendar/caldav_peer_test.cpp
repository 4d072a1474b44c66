// Sync rounds in CalDAV mode against a real CalDAV server: Radicale laid out
// with Google's paths behind the small front, the fake ERP on the other side.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "calendar/caldav.hpp"
#include "calendar/ics.hpp"
#include "calendar/patch.hpp"
#include "calendar/recurring_cases.hpp"
#include "calendar/second_walk.hpp"
#include "calendar/service.hpp"
#include "calendar/sync.hpp"
#include "calendar/vrem_api.hpp"
#include "fakes/caldav_front.hpp"
#include "fakes/erp.hpp"
#include "platform/runtime.hpp"
#include "support/tmpdir.hpp"

namespace vrem::calendar::caldav {
namespace {

using nlohmann::json;
using test::Reply;
using sync::SyncReport;
using sync::SyncScope;
using namespace std::chrono_literals;

constexpr const char* kUser = "ana@example.com";
constexpr const char* kPassword = "abcdefghijklmnop";

test::RadicalePeer& radicale() {
  static test::RadicalePeer peer{{.users = {{kUser, kPassword}}, .rights = "authenticated"}};
  return peer;
}

std::string ics(std::string_view uid, std::string_view summary, std::string_view stamp = "20240101T000000Z",
                std::string_view extra = "") {
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:{0}\r\nDTSTAMP:{2}\r\n"
      "DTSTART:20240510T130000Z\r\nDTEND:20240510T140000Z\r\nSUMMARY:{1}\r\n{3}END:VEVENT\r\nEND:VCALENDAR\r\n",
      uid, summary, stamp, extra);
}

struct CalDavPeerTest : ::testing::Test {
  test::FakeErp erp;
  test::CalDavFront front{radicale()};
  std::string calendar_id;
  std::string events;  // the calendar's path
  CalDav dav{front.url("/"), kUser, "abcd efgh ijkl mnop"};
  CalProfile profile;
  std::string ana = erp.user_id("ana");
  SyncScope scope{ana, {}};

  CalDavPeerTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    calendar_id = fmt::format("{}-{}@group.calendar.google.com", info->name(), ::getpid());
    events = radicale().create_google_calendar(kUser, calendar_id, "Vrem · Acme");
    profile.email = kUser;
    profile.calendar_id = calendar_id;
    profile.mode = "caldav";
  }

  SyncReport round() {
    vrem_api::VremApi vrem{erp.url(), test::FakeErp::token_for("ana", "acme"), std::nullopt,
                           vrem_api::Timings{.request = 10s, .poll_interval = 0ms}};
    DavDedicated side{dav, calendar_id};
    erp.clear();
    front.clear();
    return platform::block_on(sync::run(profile, scope, side, vrem, "2024-06-01T00:00:00+00:00"));
  }
  std::string erp_event(std::string name, std::string start = "2024-05-01T13:00:00Z") {
    return erp.events().add(ana, {{"name", std::move(name)}, {"event", {{"start", start}, {"end", "2024-05-01T14:00:00Z"}}}});
  }
  std::string stored(const std::string& href) const { return radicale().request(kUser, "GET", href).body; }
  int status_of(const std::string& href) const { return radicale().request(kUser, "GET", href).status; }
  void put(const std::string& name, const std::string& text) { radicale().put_event(kUser, events, name, text); }
  std::map<std::string, std::vector<shared::calendar::GoogleEvent>> year_events();
  std::map<std::string, std::vector<std::string>> shown_year();
};

TEST_F(CalDavPeerTest, RoundsKeepBothSidesInStep) {
  // First round: an ERP event goes to the calendar, a calendar event to the ERP.
  const std::string v1 = erp_event("Reunião");
  put("user.ics", ics("user-1", "Dentista"));
  auto first = round();
  EXPECT_TRUE(first.errors.empty()) << first.errors.front();
  EXPECT_EQ(first.pushed, 1u);
  EXPECT_EQ(first.pulled, 1u);
  ASSERT_EQ(profile.map.size(), 2u);
  ASSERT_TRUE(profile.sync_token);
  const std::string v1_href = events + v1 + ".ics";
  EXPECT_EQ(profile.map.at(v1).google_id, v1_href);
  EXPECT_NE(stored(v1_href).find("UID:" + v1 + "@vrem-client"), std::string::npos);
  std::string pulled_id;
  for (const auto& [id, m] : profile.map)
    if (m.google_id == events + "user.ics") pulled_id = id;
  ASSERT_FALSE(pulled_id.empty());
  EXPECT_EQ(erp.events().doc(pulled_id)->at("name"), "Dentista");
  // The pulled event was tagged with its ERP id, its own lines kept.
  std::string tagged = stored(events + "user.ics");
  EXPECT_NE(tagged.find("X-VREM-EVENT-ID:" + pulled_id), std::string::npos);
  EXPECT_NE(tagged.find("UID:user-1"), std::string::npos);

  // The next round reads back the round's own writes and changes nothing;
  // the one after reads no resource at all.
  auto echo = round();
  EXPECT_EQ(echo, (SyncReport{0, 0, 0, 0, {}, echo.synced_event_ids}));
  EXPECT_EQ(front.count("PUT") + front.count("DELETE"), 0u);
  auto quiet = round();
  EXPECT_EQ(quiet, (SyncReport{0, 0, 0, 0, {}, quiet.synced_event_ids}));
  EXPECT_EQ(front.count("REPORT", "calendar-multiget"), 0u);

  // The user edits the calendar event (a later DTSTAMP): pulled into the ERP.
  std::string edited = stored(events + "user.ics");
  edited.replace(edited.find("SUMMARY:Dentista"), 16, "SUMMARY:Dentista às 10");
  edited.replace(edited.find("DTSTAMP:"), 24, "DTSTAMP:20240520T000000Z");
  put("user.ics", edited);
  auto pull = round();
  EXPECT_EQ(pull.pulled, 1u) << (pull.errors.empty() ? "" : pull.errors.front());
  EXPECT_EQ(erp.events().doc(pulled_id)->at("name"), "Dentista às 10");

  // An ERP edit goes out, keeping the alarm the user added on the calendar.
  std::string with_alarm = stored(v1_href);
  with_alarm.insert(with_alarm.find("END:VEVENT"),
                    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Lembrete\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n");
  put(v1 + ".ics", with_alarm);
  round();  // takes the alarm edit (nothing of ours changed in it)
  erp.events().edit(v1, {{"name", "Reunião de equipe"}});
  auto push = round();
  EXPECT_EQ(push.pushed, 1u) << (push.errors.empty() ? "" : push.errors.front());
  std::string now = stored(v1_href);
  EXPECT_NE(now.find("SUMMARY:Reunião de equipe"), std::string::npos) << now;
  EXPECT_NE(now.find("TRIGGER:-PT15M"), std::string::npos) << now;
  EXPECT_NE(now.find("UID:" + v1 + "@vrem-client"), std::string::npos) << now;

  // The second reader agrees with the ERP on what was written.
  test::TempDir dir{"caldav-crosscheck"};
  const std::string file = (dir.path() / "v1.ics").string();
  std::ofstream(file, std::ios::binary) << now;
  std::string cmd = "/usr/bin/python3 '" + std::string(VREM_SOURCE_DIR) + "/tests/calendar/ics_crosscheck.py' '" + file + "'";
  const std::string out = second_walk::output_of(cmd);
  json second = json::parse(out, nullptr, false);
  ASSERT_TRUE(second.is_object() && second.contains(file)) << out;
  const json doc = *erp.events().doc(v1);
  EXPECT_EQ(second[file]["summary"], doc["name"]);
  EXPECT_EQ(second[file]["vrem_id"], v1);
  EXPECT_EQ(second[file]["start"], (json{{"date_time", "2024-05-01T13:00:00Z"}}));
  EXPECT_EQ(second[file]["end"], (json{{"date_time", "2024-05-01T14:00:00Z"}}));

  // Removed on the calendar: a tombstone, and the ERP event goes to the trash.
  radicale().request(kUser, "DELETE", events + "user.ics");
  auto removed = round();
  EXPECT_EQ(removed.deleted, 1u) << (removed.errors.empty() ? "" : removed.errors.front());
  EXPECT_FALSE(profile.map.contains(pulled_id));
  EXPECT_TRUE(erp.events().doc(pulled_id)->value("is_trash", false));

  // Trashed in the ERP: deleted on the calendar.
  erp.events().trash(v1);
  auto gone = round();
  EXPECT_EQ(gone.deleted, 1u);
  EXPECT_EQ(status_of(v1_href), 404);
}

TEST_F(CalDavPeerTest, UnknownTokenListsEverythingAgain) {
  const std::string v1 = erp_event("Reunião");
  round();
  ASSERT_EQ(profile.map.size(), 1u);
  profile.sync_token = "http://radicale.org/ns/sync/0000000000000000000000000000000000000000";
  auto again = round();
  EXPECT_TRUE(again.errors.empty()) << again.errors.front();
  EXPECT_EQ(front.count("REPORT", "sync-collection"), 2u);  // refused (403), then without a token
  ASSERT_TRUE(profile.sync_token);
  EXPECT_NE(*profile.sync_token, "http://radicale.org/ns/sync/0000000000000000000000000000000000000000");
  EXPECT_EQ(profile.map.size(), 1u);
  EXPECT_EQ(front.count("PUT"), 0u);
}

TEST_F(CalDavPeerTest, ManyChangesAreReadInBatchesOf50) {
  for (int i = 0; i < 120; ++i) put(fmt::format("u{}.ics", i), ics(fmt::format("u{}", i), fmt::format("E{}", i)));
  auto listed = platform::block_on(DavDedicated{dav, calendar_id}.changes(std::nullopt));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->events.size(), 120u);
  EXPECT_EQ(front.count("REPORT", "calendar-multiget"), 3u);
  ASSERT_TRUE(listed->next_sync_token);

  // Since that token: one edit, one removal (after the changed events).
  put("u1.ics", ics("u1", "E1 editado", "20240601T000000Z"));
  radicale().request(kUser, "DELETE", events + "u2.ics");
  front.clear();
  auto since = platform::block_on(DavDedicated{dav, calendar_id}.changes(listed->next_sync_token));
  ASSERT_TRUE(since) << since.error().message;
  ASSERT_EQ(since->events.size(), 2u);
  EXPECT_EQ(since->events[0].summary, "E1 editado");
  EXPECT_EQ(since->events[1], removed(events + "u2.ics"));
  EXPECT_EQ(front.count("REPORT", "calendar-multiget"), 1u);
}

TEST_F(CalDavPeerTest, InsertNeverOverwritesAndCopiesAreLeftAlone) {
  // A resource already holds the name of an ERP event that is not paired.
  const std::string v1 = erp_event("Reunião");
  put(v1 + ".ics", ics("someone-else", "Outro"));
  profile.sync_token = std::nullopt;
  // The stranger carries no ERP id, so the round pulls it as new, then tries to
  // push the ERP event under its own name: refused with 412.
  auto r = round();
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.front(), "O Google Agenda respondeu 412 Precondition Failed.");
  EXPECT_NE(stored(events + v1 + ".ics").find("UID:someone-else"), std::string::npos);

  // A copy of a tagged resource under another name leaves the original's ERP event alone.
  CalProfile fresh;
  fresh.email = kUser;
  fresh.calendar_id = calendar_id;
  fresh.mode = "caldav";
  profile = fresh;
  radicale().request(kUser, "DELETE", events + v1 + ".ics");
  round();
  ASSERT_EQ(profile.map.count(v1), 1u);
  std::string original = stored(events + v1 + ".ics");
  std::string copy = original;
  copy.replace(copy.find("SUMMARY:Reunião"), 15, "SUMMARY:Cópia");
  copy.replace(copy.find("UID:"), 4 + v1.size() + 12, "UID:copy-1");
  put("copy.ics", copy);
  auto after = round();
  EXPECT_TRUE(after.errors.empty()) << after.errors.front();
  EXPECT_EQ(erp.events().doc(v1)->at("name"), "Reunião");
  EXPECT_EQ(profile.map.at(v1).google_id, events + v1 + ".ics");
  EXPECT_EQ(status_of(events + "copy.ics"), 200);
  EXPECT_EQ(front.count("PUT") + front.count("DELETE"), 0u);
}

TEST_F(CalDavPeerTest, AResourceMovedToAnotherHrefKeepsItsPairing) {
  const std::string v1 = erp_event("Reunião");
  round();
  round();  // reads back the round's own insert
  ASSERT_EQ(profile.map.count(v1), 1u);
  const std::string from = events + v1 + ".ics";
  const std::string to = events + "movido-" + v1 + ".ics";
  // Radicale reads the Destination's path without decoding it.
  auto moved = radicale().request(kUser, "MOVE", from, {}, {{"Destination", radicale().base_url() + href_key(to)}});
  ASSERT_EQ(moved.status, 201) << moved.body;
  ASSERT_EQ(status_of(from), 404);

  // Listed as changed at its new href and as a tombstone at the old one.
  auto r = round();
  EXPECT_EQ(r, (SyncReport{0, 0, 0, 0, {}, r.synced_event_ids}));
  EXPECT_EQ(front.count("PUT") + front.count("DELETE"), 0u);
  for (const auto& req : erp.requests()) EXPECT_EQ(req.method, "GET") << req.path;
  EXPECT_FALSE(erp.events().doc(v1)->value("is_trash", false));
  ASSERT_EQ(profile.map.count(v1), 1u);
  EXPECT_EQ(href_key(profile.map.at(v1).google_id), href_key(to));

  auto next = round();
  EXPECT_EQ(next, (SyncReport{0, 0, 0, 0, {}, next.synced_event_ids}));
  EXPECT_EQ(front.count("PUT") + front.count("DELETE"), 0u);
  EXPECT_EQ(href_key(profile.map.at(v1).google_id), href_key(to));

  // Later edits in the ERP reach the resource where it now is.
  erp.events().edit(v1, {{"name", "Reunião movida"}});
  auto push = round();
  EXPECT_EQ(push.pushed, 1u) << (push.errors.empty() ? "" : push.errors.front());
  EXPECT_NE(stored(to).find("SUMMARY:Reunião movida"), std::string::npos);
  EXPECT_EQ(status_of(from), 404);
}

TEST_F(CalDavPeerTest, AnEmptyReadIsNeverWrittenBack) {
  const std::string v1 = erp_event("Reunião");
  round();
  const std::string href = events + v1 + ".ics";
  const std::string before = stored(href);
  erp.events().edit(v1, {{"name", "Reunião nova"}});
  front.script("GET", href, Reply::text("", "text/calendar"));
  auto r = round();
  front.unscript("GET", href);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors.front(), "O Google devolveu um evento vazio.");
  EXPECT_EQ(front.count("PUT"), 0u);
  EXPECT_EQ(stored(href), before);
}

// An event in a zone its resource defines reaches the ERP at the times the
// view shows: an Outlook name of Central Europe, and one of Lotus Notes'
// zones, whose DURATION of a day spans the change to winter time.
TEST_F(CalDavPeerTest, TimesInTheResourcesOwnZonesReachTheErpAsTheViewReadsThem) {
  put("outlook.ics", recurring::resource("outlook-1",
                                         "DTSTART;TZID=\"W. Europe Standard Time\":20240715T093000\n"
                                         "DTEND;TZID=\"W. Europe Standard Time\":20240715T103000\nSUMMARY:Outlook\n",
                                         recurring::kWindowsZone));
  put("lotus.ics", recurring::resource("lotus-1",
                                       "DTSTART;TZID=\"Eastern\":20241102T093000\nDURATION:P1D\nSUMMARY:Lotus\n",
                                       recurring::kLotusZone));
  auto r = round();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.pulled, 2u);
  using Times = std::pair<std::string, std::string>;  // start, end
  std::map<std::string, Times> received;
  for (const auto& [id, m] : profile.map) {
    const json doc = *erp.events().doc(id);
    received[doc.at("name")] = {doc.at("event").at("start"), doc.at("event").at("end")};
  }
  EXPECT_EQ(received["Outlook"], Times("2024-07-15T07:30:00Z", "2024-07-15T08:30:00Z"));
  EXPECT_EQ(received["Lotus"], Times("2024-11-02T13:30:00Z", "2024-11-03T14:30:00Z"));
}

// Events in a zone of their own, written back after ERP edits: a rename
// leaves every time line as it was written, so that each series shows the
// same instances before and after it, its EXDATE still matching; a move
// writes the new time as the wall time of the event's own zone.
TEST_F(CalDavPeerTest, WriteBacksKeepEachEventsZoneAndInstants) {
  put("outlook.ics", recurring::resource("outlook-w",
                                         "DTSTART;TZID=\"W. Europe Standard Time\":20240108T093000\n"
                                         "DTEND;TZID=\"W. Europe Standard Time\":20240108T103000\n"
                                         "RRULE:FREQ=WEEKLY;COUNT=52\nSUMMARY:Outlook\n",
                                         recurring::kWindowsZone));
  put("lotus.ics", recurring::resource("lotus-w",
                                       "DTSTART;TZID=\"Eastern\":20240103T093000\nDTEND;TZID=\"Eastern\":20240103T103000\n"
                                       "RRULE:FREQ=WEEKLY;COUNT=52\nEXDATE;TZID=\"Eastern\":20240710T093000\nSUMMARY:Lotus\n",
                                       recurring::kLotusZone));
  put("floating.ics", recurring::resource("floating-1", "DTSTART:20240620T150000\nDTEND:20240620T160000\nSUMMARY:Livre\n"));
  auto first = round();
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_EQ(first.pulled, 3u);
  std::map<std::string, std::string> erp_id;  // summary -> ERP id
  for (const auto& [id, m] : profile.map) erp_id[erp.events().doc(id)->at("name")] = id;
  ASSERT_EQ(erp_id.size(), 3u);

  // A time line of the stored event as "TZID value" (the server may rewrite
  // its quotes and line ends).
  auto time_line = [&](const std::string& name, const std::string& property) {
    bool in_event = false;
    for (const std::string& l : ics::unfold(stored(events + name))) {
      if (l == "BEGIN:VEVENT") in_event = true;
      auto p = ics::split_prop(l);
      if (!in_event || !p || p->name != property) continue;
      std::string zone;
      for (const auto& [key, value] : p->params)
        if (key == "TZID") zone = value;
      return zone + " " + p->value;
    }
    return std::string("none");
  };
  // The instances of a year, as "start end" of each, per resource.
  auto year = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, shown] : year_events())
      for (const auto& e : shown) out[name].push_back(e.start + " " + e.end);
    return out;
  };
  const auto before = year();
  ASSERT_EQ(before.at("outlook.ics").size(), 52u);
  ASSERT_EQ(before.at("lotus.ics").size(), 51u);
  ASSERT_EQ(before.at("floating.ics"), (std::vector<std::string>{"2024-06-20T15:00:00Z 2024-06-20T16:00:00Z"}));

  for (const auto& [name, id] : erp_id) erp.events().edit(id, {{"name", name + " (renomeado)"}});
  auto renamed = round();
  EXPECT_TRUE(renamed.errors.empty()) << renamed.errors.front();
  EXPECT_EQ(renamed.pushed, 3u);
  EXPECT_EQ(year(), before);
  EXPECT_NE(stored(events + "outlook.ics").find("SUMMARY:Outlook (renomeado)"), std::string::npos);
  EXPECT_EQ(time_line("outlook.ics", "DTSTART"), "W. Europe Standard Time 20240108T093000");
  EXPECT_EQ(time_line("lotus.ics", "EXDATE"), "Eastern 20240710T093000");
  EXPECT_EQ(time_line("floating.ics", "DTSTART"), " 20240620T150000");

  // Moved an hour later in the ERP: the new wall time, in the original zone,
  // and every instance an hour later, in winter and in summer.
  erp.events().edit(erp_id.at("Outlook"),
                    {{"event", {{"start", "2024-01-08T09:30:00Z"}, {"end", "2024-01-08T10:30:00Z"}}}});
  auto moved = round();
  EXPECT_TRUE(moved.errors.empty()) << moved.errors.front();
  EXPECT_EQ(moved.pushed, 1u);
  EXPECT_EQ(time_line("outlook.ics", "DTSTART"), "W. Europe Standard Time 20240108T103000");
  EXPECT_EQ(time_line("outlook.ics", "DTEND"), "W. Europe Standard Time 20240108T113000");
  const auto after = year();
  ASSERT_EQ(after.at("outlook.ics").size(), 52u);
  for (std::size_t i = 0; i < 52; ++i) {
    const std::string& was = before.at("outlook.ics")[i];
    auto later = [](const std::string& t) {
      return model::rfc3339(*model::add_seconds(*model::parse_rfc3339(t), 3600));
    };
    std::string want = later(was.substr(0, 20)) + " " + later(was.substr(21, 20));
    // `rfc3339` writes "+00:00"; the view writes "Z".
    for (std::size_t at; (at = want.find("+00:00")) != std::string::npos;) want.replace(at, 6, "Z");
    EXPECT_EQ(after.at("outlook.ics")[i], want) << i;
  }
  EXPECT_EQ(after.at("lotus.ics"), before.at("lotus.ics"));
}

// The same recurring events stored on a real server, which answers their
// masters with a VTIMEZONE of its own for each IANA zone: the view shows the
// same instances.
TEST_F(CalDavPeerTest, StoredRecurringEventsShowTheInstancesOfTheirWindow) {
  int n = 0;
  for (const auto& c : recurring::cases()) {
    if (!c.on_server) continue;
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("recurring{}.ics", n++);
    put(name, c.resource);
    auto found = platform::block_on(dav.query(calendar_id, c.from, c.to));
    ASSERT_TRUE(found) << found.error().message();
    service::DavView view;
    view.add(calendar_id, *found, model::parse_rfc3339(c.from), model::parse_rfc3339(c.to), "https://cal.example");
    EXPECT_EQ(recurring::shown(view.take()), c.shown);
    ASSERT_EQ(radicale().request(kUser, "DELETE", events + name).status / 100, 2);
  }
}

TEST_F(CalDavPeerTest, ClientTalksToTheLaidOutServer) {
  // The real server refuses a wrong password with 401, and a missing calendar with 404.
  CalDav wrong{front.url(), kUser, "nope"};
  auto refused = platform::block_on(wrong.sync(calendar_id, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "O Google recusou a senha de app do e-mail. Atualize a senha na conta de e-mail e tente de novo.");
  auto missing = platform::block_on(DavDedicated{dav, "nowhere"}.changes(std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            sync::GoogleFail::other("A agenda do Vrem não está mais no seu Google. Escolha outra no painel."));

  // A time-range query over the real server: only what falls in the window.
  put("weekly.ics", ics("w1", "Semanal", "20240101T000000Z", "RRULE:FREQ=WEEKLY;COUNT=3\r\n"));
  auto found = platform::block_on(dav.query(calendar_id, "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_NE(found->front().second.find("SUMMARY:Semanal"), std::string::npos);
  auto before = platform::block_on(dav.query(calendar_id, "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(before->empty());

  // The home, as the front lists it.
  front.add_calendar({.id = kUser, .name = "Ana", .color = "#112233FF"});
  front.add_calendar({.id = calendar_id, .name = "", .color = "", .writable = true});
  auto listed = platform::block_on(dav.calendars());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].first.color, "#112233");
  EXPECT_EQ((*listed)[1].first.name, calendar_id);
  EXPECT_EQ(front.requests().back().path, "/calendar/dav/ana%40example.com/");
}

// The instances of 2024 the view shows, per resource name.
std::map<std::string, std::vector<shared::calendar::GoogleEvent>> CalDavPeerTest::year_events() {
  auto found = platform::block_on(dav.query(calendar_id, "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"));
  EXPECT_TRUE(found) << found.error().message();
  std::map<std::string, std::vector<shared::calendar::GoogleEvent>> out;
  if (!found) return out;
  for (const auto& [href, text] : *found) {
    service::DavView view;
    view.add(calendar_id, {{href, text}}, model::parse_rfc3339("2024-01-01T00:00:00Z"),
             model::parse_rfc3339("2025-01-01T00:00:00Z"), "https://cal.example");
    out[href.substr(href.rfind('/') + 1)] = view.take();
  }
  return out;
}

// "start end title" of each of those instances, sorted, per resource name.
std::map<std::string, std::vector<std::string>> CalDavPeerTest::shown_year() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, shown] : year_events()) out[name] = recurring::shown(shown);
  return out;
}

// A time `seconds` later, in UTC with "Z" as the view writes it; a day by
// the whole days of them.
std::string later_text(const std::string& t, std::int64_t seconds) {
  if (t.size() == 10)
    return model::format_day(*model::add_days(*model::parse_day(t, "%Y-%m-%d"), seconds / 86400), "%Y-%m-%d");
  std::string out = model::rfc3339(*model::add_seconds(*model::parse_rfc3339(t), seconds));
  return out.substr(0, out.size() - 6) + "Z";
}

// Each instance `seconds` later, but those whose title keeps its own times.
std::vector<std::string> later_by(const std::vector<std::string>& shown, std::int64_t seconds,
                                  const std::string& own_times = "") {
  auto later = [seconds](const std::string& t) { return later_text(t, seconds); };
  std::vector<std::string> out;
  for (const std::string& line : shown) {
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (line.substr(b + 1) == own_times) out.push_back(line);
    else out.push_back(later(line.substr(0, a)) + " " + later(line.substr(a + 1, b - a - 1)) + line.substr(b));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A series moved in the ERP carries its exceptions, its extra dates and its
// overrides: in an Outlook zone and in a floating form, each instance the
// same span later, the override moved on its own where it was.
TEST_F(CalDavPeerTest, AMovedSeriesCarriesItsExceptionsAndOverrides) {
  auto series = [](const std::string& uid, const std::string& tz, const std::string& zones) {
    auto at = [&tz](const char* wall) { return tz.empty() ? fmt::format(":{}", wall) : fmt::format(";TZID=\"{}\":{}", tz, wall); };
    return fmt::format(
        "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\n{0}"
        "BEGIN:VEVENT\nUID:{1}\nDTSTAMP:20240101T000000Z\nDTSTART{2}\nDTEND{3}\nRRULE:FREQ=WEEKLY;COUNT=30\n"
        "EXDATE{4},20240415T093000\nRDATE{5}\nSUMMARY:Semanal\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:{1}\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID{6}\nDTSTART{6}\nDTEND{7}\nSUMMARY:Sala 2\n"
        "END:VEVENT\n"
        "BEGIN:VEVENT\nUID:{1}\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID{8}\nDTSTART{9}\nDTEND{10}\nSUMMARY:Adiada\n"
        "END:VEVENT\nEND:VCALENDAR\n",
        zones, uid, at("20240108T093000"), at("20240108T103000"), at("20240122T093000"), at("20240110T140000"),
        at("20240205T093000"), at("20240205T103000"), at("20240506T093000"), at("20240507T150000"),
        at("20240507T160000"));
  };
  put("outlook.ics", series("outlook-m", "W. Europe Standard Time", std::string(recurring::kWindowsZone)));
  put("floating.ics", series("floating-m", "", ""));
  auto first = round();
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_EQ(first.pulled, 2u);
  const auto before = shown_year();
  ASSERT_EQ(before.at("outlook.ics").size(), 29u);  // 30, two excluded, one extra
  ASSERT_EQ(before.at("floating.ics").size(), 29u);

  // An hour later in the ERP: the series starts at 08:30 UTC (09:30 in the
  // zone's winter), the floating one at 09:30 read as UTC.
  for (const auto& [id, m] : profile.map) {
    const bool outlook = m.google_id.ends_with("outlook.ics");
    erp.events().edit(id, {{"event",
                            {{"start", outlook ? "2024-01-08T09:30:00Z" : "2024-01-08T10:30:00Z"},
                             {"end", outlook ? "2024-01-08T10:30:00Z" : "2024-01-08T11:30:00Z"}}}});
  }
  auto moved = round();
  EXPECT_TRUE(moved.errors.empty()) << moved.errors.front();
  EXPECT_EQ(moved.pushed, 2u);
  const auto after = shown_year();
  EXPECT_EQ(after.at("outlook.ics"), later_by(before.at("outlook.ics"), 3600, "Adiada"));
  EXPECT_EQ(after.at("floating.ics"), later_by(before.at("floating.ics"), 3600, "Adiada"));
  // The next round reads back its own write and changes nothing.
  auto echo = round();
  EXPECT_EQ(echo, (SyncReport{0, 0, 0, 0, {}, echo.synced_event_ids}));
}

// Google lists an override before its series: a rename and a move in the
// ERP land on the series, the override keeps its own title and time.
TEST_F(CalDavPeerTest, AnEditLandsOnTheSeriesWhenItsOverrideComesFirst) {
  put("google.ics", "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\n"
                    "BEGIN:VEVENT\nDTSTART;TZID=America/New_York:20240312T160000\n"
                    "DTEND;TZID=America/New_York:20240312T170000\nDTSTAMP:20240301T000000Z\nUID:daily@google.com\n"
                    "RECURRENCE-ID;TZID=America/New_York:20240312T100000\nSUMMARY:Diária (à tarde)\nEND:VEVENT\n"
                    "BEGIN:VEVENT\nDTSTART;TZID=America/New_York:20240304T100000\n"
                    "DTEND;TZID=America/New_York:20240304T110000\nRRULE:FREQ=DAILY;COUNT=14\n"
                    "EXDATE;TZID=America/New_York:20240308T100000\nDTSTAMP:20240301T000000Z\nUID:daily@google.com\n"
                    "SUMMARY:Diária\nEND:VEVENT\nEND:VCALENDAR\n");
  auto first = round();
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_EQ(profile.map.size(), 1u);
  const std::string id = profile.map.begin()->first;
  EXPECT_EQ(erp.events().doc(id)->at("name"), "Diária");  // the series, as the reader reads it
  const auto before = shown_year().at("google.ics");
  ASSERT_EQ(before.size(), 13u);

  erp.events().edit(id, {{"name", "Diária da equipe"}});
  auto renamed = round();
  EXPECT_TRUE(renamed.errors.empty()) << renamed.errors.front();
  EXPECT_EQ(renamed.pushed, 1u);
  std::vector<std::string> want;
  for (std::string line : before) {
    if (!line.ends_with("(à tarde)")) line.replace(line.rfind(" Diária") + 1, std::string::npos, "Diária da equipe");
    want.push_back(line);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shown_year().at("google.ics"), want);

  // Two hours later, across the start of summer time (10 March): every
  // instance of the series two hours later, the override where it was.
  erp.events().edit(id, {{"event", {{"start", "2024-03-04T17:00:00Z"}, {"end", "2024-03-04T18:00:00Z"}}}});
  auto moved = round();
  EXPECT_TRUE(moved.errors.empty()) << moved.errors.front();
  EXPECT_EQ(moved.pushed, 1u);
  EXPECT_EQ(shown_year().at("google.ics"), later_by(want, 7200, "Diária (à tarde)"));
  const std::string text = stored(events + "google.ics");
  EXPECT_NE(text.find("SUMMARY:Diária (à tarde)"), std::string::npos) << text;
  auto echo = round();
  EXPECT_EQ(echo, (SyncReport{0, 0, 0, 0, {}, echo.synced_event_ids}));
}


// What recurring-ical-events shows of each stored resource between 2016 and
// 2025, per resource name.
std::map<std::string, std::vector<std::string>> read_back(const CalDavPeerTest& t, const std::vector<std::string>& names) {
  std::vector<std::string> texts;
  for (const std::string& n : names) texts.push_back(t.stored(t.events + n));
  const std::vector<json> theirs = second_walk::shown(texts, "2016-01-01T00:00:00Z", "2025-01-01T00:00:00Z");
  std::map<std::string, std::vector<std::string>> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(theirs[i].is_array()) << names[i] << ": " << theirs[i] << "\n" << texts[i];
    if (theirs[i].is_array()) out[names[i]] = theirs[i].get<std::vector<std::string>>();
  }
  return out;
}

// Daily series whose UNTIL names their last start, as Google's export and
// others write it: moved an hour, a day, a day again and back in the ERP,
// each keeps exactly its instances, each the same span later, as
// recurring-ical-events reads them back. The view reads them so too, and
// also a series across the start of summer time, where recurring-ical-events
// 2.0 drops the last instance of any such series (it keeps the offset of
// DTSTART's day for the times of the rule it compares with UNTIL).
TEST_F(CalDavPeerTest, AMovedSeriesKeepsTheLastInstanceItsUntilNames) {
  if (!second_walk::available()) GTEST_SKIP() << "recurring-ical-events is not installed";
  const std::vector<std::pair<std::string, std::string>> series = {
      {"berlin.ics", recurring::resource("berlin-u",
                                         "DTSTART;TZID=Europe/Berlin:20240708T093000\n"
                                         "DTEND;TZID=Europe/Berlin:20240708T103000\n"
                                         "RRULE:FREQ=DAILY;UNTIL=20240712T073000Z\nSUMMARY:Berlim\n")},
      {"outlook.ics", recurring::resource("outlook-u",
                                          "DTSTART;TZID=\"W. Europe Standard Time\":20240708T093000\n"
                                          "DTEND;TZID=\"W. Europe Standard Time\":20240708T103000\n"
                                          "RRULE:FREQ=DAILY;UNTIL=20240712T073000Z\nSUMMARY:Outlook\n",
                                          recurring::kWindowsZone)},
      {"all-day.ics", recurring::resource("all-day-u",
                                          "DTSTART;VALUE=DATE:20240328\nDTEND;VALUE=DATE:20240329\n"
                                          "RRULE:FREQ=DAILY;UNTIL=20240402\nSUMMARY:Folga\n")},
      {"kiev.ics", recurring::resource("kiev-u",
                                       "DTSTART;TZID=Europe/Kiev:20160825T140000\n"
                                       "DTEND;TZID=Europe/Kiev:20160825T150000\n"
                                       "RRULE:FREQ=DAILY;UNTIL=20160828T110000Z\nSUMMARY:Kiev\n")},
      {"spring.ics", recurring::resource("spring-u",
                                         "DTSTART;TZID=Europe/Berlin:20240328T093000\n"
                                         "DTEND;TZID=Europe/Berlin:20240328T103000\n"
                                         "RRULE:FREQ=DAILY;UNTIL=20240402T073000Z\nSUMMARY:Primavera\n")},
  };
  const std::vector<std::string> names = {"berlin.ics", "outlook.ics", "all-day.ics", "kiev.ics"};
  for (const auto& [name, text] : series) put(name, text);
  auto first = round();
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_EQ(first.pulled, 5u);
  const auto before = read_back(*this, names);
  ASSERT_EQ(before.at("berlin.ics").size(), 5u);
  ASSERT_EQ(before.at("outlook.ics").size(), 5u);
  ASSERT_EQ(before.at("all-day.ics").size(), 6u);
  ASSERT_EQ(before.at("kiev.ics").size(), 4u);
  const auto ours_before = shown_year();
  ASSERT_EQ(ours_before.at("spring.ics").size(), 6u);  // 28 March to 2 April, summer time from the 31st
  // Each series' ERP times as first pulled, and how much later they now are.
  std::map<std::string, json> pulled;
  std::map<std::string, std::int64_t> applied;
  for (const auto& [id, m] : profile.map) pulled[id] = erp.events().doc(id)->at("event");

  // An hour later, a day more, a day again, and back where it was.
  for (const std::int64_t seconds : {3600, 3600 + 86400, 3600 + 2 * 86400, 0}) {
    SCOPED_TRACE(seconds);
    auto span_of = [seconds](bool all_day) { return all_day ? seconds / 86400 * 86400 : seconds; };  // days by days
    std::size_t edited = 0;
    for (const auto& [id, times] : pulled) {
      const std::int64_t by = span_of(times.value("all_day", false));
      if (applied[id] == by) continue;
      json now = times;
      for (const char* key : {"start", "end"}) now[key] = later_text(now[key].get<std::string>(), by);
      erp.events().edit(id, {{"event", now}});
      applied[id] = by;
      ++edited;
    }
    auto moved = round();
    EXPECT_TRUE(moved.errors.empty()) << moved.errors.front();
    EXPECT_EQ(moved.pushed, edited);
    const auto after = read_back(*this, names);
    for (const std::string& name : names)
      EXPECT_EQ(after.at(name), later_by(before.at(name), span_of(name == "all-day.ics"))) << stored(events + name);
    const auto ours = shown_year();
    for (const auto& [name, shown] : ours_before)
      if (name != "spring.ics")
        EXPECT_EQ(ours.at(name), later_by(shown, span_of(name == "all-day.ics"))) << stored(events + name);
    // Across summer time each instance is as much later on Berlin's wall clock.
    auto berlin = [](std::int64_t wall) {
      const auto at = model::add_seconds(*model::parse_rfc3339("2024-03-28T09:30:00Z"), wall);
      return *ics::parse_time({{"TZID", "Europe/Berlin"}}, model::format_instant(*at, "%Y%m%dT%H%M%S")).date_time;
    };
    std::vector<std::string> spring;
    for (std::int64_t day = 0; day < 6; ++day)
      spring.push_back(berlin(day * 86400 + seconds) + " " + berlin(day * 86400 + seconds + 3600) + " Primavera");
    EXPECT_EQ(ours.at("spring.ics"), spring) << stored(events + "spring.ics");
  }
}

// Google's weekly form: a Monday series with an EXDATE, an override that
// stands in place (listed first, as Google does) and one the user moved on
// its own. Moved to Tuesday, and at 23:30 an hour later (into Tuesday), each
// keeps its instances, the EXDATE and the overrides on theirs. A monthly
// series on the fourth Tuesday cannot name its instances a day later (May
// 2024 begins on a Wednesday): the round says so, the series keeps its
// instances and the ERP event takes the calendar's times back, so that the
// next rounds have nothing to try again and a later rename goes out.
TEST_F(CalDavPeerTest, AMoveToAnotherDayMovesTheRulesDaysOrIsRefused) {
  if (!second_walk::available()) GTEST_SKIP() << "recurring-ical-events is not installed";
  auto weekly = [](const std::string& uid, const std::string& time, const std::string& end) {
    const std::string z = ";TZID=America/Sao_Paulo:";
    return fmt::format(
        "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\n"
        "BEGIN:VEVENT\nDTSTART{0}20240205T{1}\nDTEND{0}20240205T{3}\nDTSTAMP:20240101T000000Z\nUID:{2}\n"
        "RECURRENCE-ID{0}20240205T{1}\nSUMMARY:Semanal (sala 2)\nEND:VEVENT\n"
        "BEGIN:VEVENT\nDTSTART{0}20240108T{1}\nDTEND{0}20240108T{3}\nRRULE:FREQ=WEEKLY;WKST=SU;COUNT=8;BYDAY=MO\n"
        "EXDATE{0}20240122T{1}\nDTSTAMP:20240101T000000Z\nUID:{2}\nSUMMARY:Semanal\nEND:VEVENT\n"
        "BEGIN:VEVENT\nDTSTART{0}20240214T150000\nDTEND{0}20240214T160000\nDTSTAMP:20240101T000000Z\nUID:{2}\n"
        "RECURRENCE-ID{0}20240212T{1}\nSUMMARY:Semanal (adiada)\nEND:VEVENT\nEND:VCALENDAR\n",
        z, time, uid, end);
  };
  put("weekly.ics", weekly("weekly@google.com", "100000", "110000"));
  put("late.ics", weekly("late@google.com", "233000", "235500"));
  put("monthly.ics", recurring::resource("monthly-4tu",
                                         "DTSTART;TZID=America/Sao_Paulo:20240123T100000\n"
                                         "DTEND;TZID=America/Sao_Paulo:20240123T110000\n"
                                         "RRULE:FREQ=MONTHLY;COUNT=6;BYDAY=4TU\nSUMMARY:Mensal\n"));
  const std::vector<std::string> names = {"weekly.ics", "late.ics", "monthly.ics"};
  auto first = round();
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_EQ(first.pulled, 3u);
  const auto before = read_back(*this, names);
  ASSERT_EQ(before.at("weekly.ics").size(), 7u);  // 8, one excluded
  ASSERT_EQ(before.at("late.ics").size(), 7u);
  ASSERT_EQ(before.at("monthly.ics").size(), 6u);
  std::string monthly_id;
  json monthly_times;

  const std::map<std::string, std::int64_t> by = {{"weekly.ics", 86400}, {"late.ics", 3600}, {"monthly.ics", 86400}};
  for (const auto& [id, m] : profile.map) {
    const std::string name = m.google_id.substr(m.google_id.rfind('/') + 1);
    json times = erp.events().doc(id)->at("event");
    if (name == "monthly.ics") {
      monthly_id = id;
      monthly_times = times;
    }
    for (const char* key : {"start", "end"})
      times[key] = later_text(times[key].get<std::string>(), by.at(name));
    erp.events().edit(id, {{"event", times}});
  }
  auto moved = round();
  EXPECT_EQ(moved.pushed, 3u);
  EXPECT_EQ(moved.pulled, 1u);
  EXPECT_EQ(moved.errors, std::vector<std::string>{
                              "A repetição do evento não consegue ser levada para o novo dia ou horário sem mudar as "
                              "suas datas; o evento voltou no Vrem ao dia e horário que tem na agenda."});
  const auto after = read_back(*this, names);
  EXPECT_EQ(after.at("weekly.ics"), later_by(before.at("weekly.ics"), 86400, "Semanal (adiada)"));
  EXPECT_EQ(after.at("late.ics"), later_by(before.at("late.ics"), 3600, "Semanal (adiada)"));
  EXPECT_NE(stored(events + "late.ics").find("BYDAY=TU"), std::string::npos) << stored(events + "late.ics");
  EXPECT_EQ(after.at("monthly.ics"), before.at("monthly.ics")) << stored(events + "monthly.ics");
  EXPECT_NE(stored(events + "monthly.ics").find("RRULE:FREQ=MONTHLY;COUNT=6;BYDAY=4TU"), std::string::npos);
  for (const char* key : {"start", "end"})
    EXPECT_EQ(erp.events().doc(monthly_id)->at("event")[key], monthly_times[key]) << key;
  // The view reads the same instances.
  const auto ours = shown_year();
  EXPECT_EQ(ours.at("weekly.ics"), after.at("weekly.ics"));
  EXPECT_EQ(ours.at("late.ics"), after.at("late.ics"));
  // Both sides agree: the next round has nothing to do, and a rename of the
  // series goes out.
  auto next = round();
  EXPECT_TRUE(next.errors.empty()) << next.errors.front();
  EXPECT_EQ(next.pushed + next.pulled, 0u);
  erp.events().edit(monthly_id, {{"name", "Mensal renomeada"}});
  auto renamed = round();
  EXPECT_TRUE(renamed.errors.empty()) << renamed.errors.front();
  EXPECT_EQ(renamed.pushed, 1u);
  EXPECT_EQ(read_back(*this, names).at("monthly.ics").size(), 6u);
  EXPECT_NE(stored(events + "monthly.ics").find("SUMMARY:Mensal renomeada"), std::string::npos);
}

}  // namespace
}  // namespace vrem::calendar::caldav
