// The calendar commands through the router of the assembled application:
// CalDAV mode against Radicale (behind the front that lists the home's
// calendars), Calendar API mode against the fake Calendar API and a fake
// Google sign-in, the ERP side against the fake ERP.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/store.hpp"
#include "commands/calendar_state.hpp"
#include "commands/session_fixture.hpp"
#include "fakes/caldav_front.hpp"
#include "fakes/google_calendar.hpp"
#include "mail/accounts/accounts.hpp"
#include "shared/encoding.hpp"
#include "shared/presets.hpp"
#include "support/eventually.hpp"
#include "support/peers.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUser = "ana@example.com";
constexpr const char* kPassword = "abcdefghijklmnop";
constexpr const char* kName = "Vrem · Acme Ltda";
constexpr const char* kClient = R"({"clientId":"123-abc.apps.googleusercontent.com","clientSecret":"s3cret"})";
constexpr const char* kEmptyReport =
    R"({"pushed":0,"pulled":0,"deleted":0,"conflicts":0,"errors":[],"synced_event_ids":[]})";
constexpr const char* kCancelled = "ERR: Login com Google cancelado.";

RadicalePeer& radicale() {
  static RadicalePeer peer{{.users = {{kUser, kPassword}}, .rights = "authenticated"}};
  return peer;
}

std::string id_token(const std::string& email) {
  return "h." + shared::encoding::base64url_encode(json{{"email", email}, {"email_verified", true}}.dump()) + ".s";
}

std::string query_value(const Recorded& r, const std::string& key) {
  for (auto& [k, v] : r.query_pairs())
    if (k == key) return v;
  return {};
}

class CalendarCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    suffix = fmt::format("{}-{}", info->name(), ::getpid());
    env.adjust = [this](app::config::Settings& s) {
      s.google_caldav_url = front.url();
      s.google_apis_url = google.http().url("");
      s.google_auth_url = oauth.url("/auth");
      s.google_token_url = oauth.url("/token");
    };
    oauth.on("GET", "/auth", [](const Recorded& r) {
      return Reply::redirect(query_value(r, "redirect_uri") + "/?code=c0de&state=" + query_value(r, "state"));
    });
    oauth.on("POST", "/token", [this](const Recorded& r) {
      for (auto& [k, v] : r.form_pairs())
        if (k == "grant_type" && v == "refresh_token") return refresh_reply;
      return token_reply;
    });
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
    ASSERT_FALSE(env.text("google_oauth_save", kClient).starts_with("ERR"));
    auto& cal = env.app().state<commands::calendar::CalState>();
    cal.vrem_timings.poll_interval = 0ms;
    cal.sign_in_timings.browser = 10s;
    key = "acme:" + env.erp.user_id("ana");
  }

  // A laid-out calendar on Radicale; its path.
  std::string laid_out(const std::string& id) { return radicale().create_google_calendar(kUser, id, id); }
  std::string cal_id(const std::string& name) { return name + "-" + suffix; }
  // An account of Google's mail servers unless `servers` says otherwise.
  void mail_account(const std::string& id, const std::string& email, shared::mail::MailAuth auth,
                    std::optional<std::string> password,
                    std::pair<shared::mail::MailServer, shared::mail::MailServer> servers = shared::mail::google_servers()) {
    shared::mail::MailAccount a;
    a.id = id;
    a.email = email;
    a.auth = auth;
    a.imap = servers.first;
    a.smtp = servers.second;
    accounts.push_back(a);
    ASSERT_TRUE(vrem::mail::accounts::save_blocking(accounts));
    if (password) ASSERT_TRUE(env.keys().set("vrem-client-mail", id, *password));
  }
  json call_json(const std::string& name, const json& args = json::object()) {
    auto r = env.call(name, args.dump());
    if (!r) return json{{"ERR", r.error()}};
    return json::parse(r->data);
  }
  std::optional<calendar::CalProfile> profile() { return profile_of(key); }
  static std::optional<calendar::CalProfile> profile_of(const std::string& k) {
    auto p = calendar::store::load(k);
    return p ? *p : std::nullopt;
  }
  // A CalDAV profile on mail account "m1" with `id` as dedicated calendar, not yet synced.
  static calendar::CalProfile caldav_profile(const std::string& id) {
    calendar::CalProfile p;
    p.email = kUser;
    p.calendar_id = id;
    p.calendar_name = id;
    p.mode = "caldav";
    p.mail_account_id = "m1";
    return p;
  }
  // An ERP event of that user that only that user sees; its id.
  std::string own_event(const std::string& username, const std::string& title) {
    const std::string user = env.erp.user_id(username);
    std::string id = env.erp.events().add(
        user, {{"name", title}, {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}}}});
    env.erp.events().restrict(id, {user});
    return id;
  }
  // Connected in CalDAV mode on mail account "m1" with `vrem` as dedicated
  // calendar, and `other` shown beside it.
  void connect_showing(const std::string& vrem, const std::string& other) {
    laid_out(vrem);
    front.add_calendar({.id = vrem, .name = kName});
    front.add_calendar({.id = other, .name = "Outra"});
    mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword);
    ASSERT_FALSE(call_json("cal_google_connect_mail", {{"accountId", "m1"}}).contains("ERR"));
    ASSERT_EQ(env.text("cal_google_set_shown", json{{"calendarId", other}, {"shown", true}}.dump()), "null");
  }
  // The calendar's time-range queries answered with these events (UID,
  // then the VEVENT's other lines), each a resource of its own.
  void answer_events(const std::string& calendar_id, std::span<const std::pair<const char*, const char*>> resources) {
    const std::string path = "/calendar/dav/" + calendar_id + "/events/";
    std::string answer;
    for (const auto& [uid, body] : resources)
      answer += fmt::format(
          "<d:response><d:href>{0}{1}.ics</d:href><d:propstat><d:prop><d:getetag>\"{1}\"</d:getetag>"
          "<c:calendar-data>BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:{1}\r\n"
          "DTSTAMP:20240101T000000Z\r\n{2}END:VEVENT\r\nEND:VCALENDAR\r\n</c:calendar-data></d:prop>"
          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
          path, uid, body);
    front.script("REPORT", path,
                 Reply::text(R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
                                 answer + "</d:multistatus>",
                             "application/xml", 207));
  }
  json sync_now() { return call_json("cal_sync_now", {{"scope", {{"user_id", ""}, {"card_ids", json::array()}}}}); }
  int dav_status(const std::string& calendar_path, const std::string& event_id) {
    return radicale().request(kUser, "GET", calendar_path + event_id + ".ics").status;
  }
  // Plays the browser for the next sign-in: follows the opened address.
  std::thread browser() {
    auto& headless = env.headless();
    std::size_t before = headless.opened_urls().size();
    return std::thread([&headless, before] {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (headless.opened_urls().size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      auto urls = headless.opened_urls();
      if (urls.size() == before) return;
      std::string url = urls.back();
      auto slash = url.find('/', url.find("://") + 3);
      httplib::Client c(url.substr(0, slash));
      c.set_follow_location(true);
      c.set_read_timeout(10);
      (void)c.Get(url.substr(slash));
    });
  }
  std::string scopes(int n) {
    const std::string host = google.http().url("");
    std::string out = "openid email profile";
    const char* all[] = {"/auth/calendar.app.created", "/auth/calendar.calendarlist.readonly",
                         "/auth/calendar.events.readonly"};
    for (int i = 0; i < n; ++i) out += " " + host + all[i];
    return out;
  }
  void grant_for(const std::string& email, int scope_count = 3) {
    token_reply = Reply::json(json{{"access_token", FakeGoogleCalendar::token()},
                                   {"refresh_token", "rt-" + email},
                                   {"expires_in", 3600},
                                   {"scope", scopes(scope_count)},
                                   {"id_token", id_token(email)}}
                                  .dump());
  }

  std::string suffix;
  FakeGoogleCalendar google;
  FakeHttp oauth;
  Reply token_reply = Reply::status_only(500);
  Reply refresh_reply = Reply::json(R"({"access_token":"g-token","expires_in":3600})");
  CalDavFront front{radicale()};
  ErpApp env;
  std::string key;
  std::vector<shared::mail::MailAccount> accounts;
};

// ---------------------------------------------------------------- CalDAV mode

TEST_F(CalendarCommands, MailConnectionSyncsShowsAndDisconnects) {
  const std::string vrem = cal_id("vrem"), team = cal_id("team"), ro = cal_id("ro");
  const std::string vrem_path = laid_out(vrem);
  const std::string team_path = laid_out(team);
  front.add_calendar({.id = kUser, .name = "Ana"});
  front.add_calendar({.id = "classroom" + suffix, .name = kName});
  front.add_calendar({.id = ro, .name = kName, .writable = false});
  front.add_calendar({.id = team, .name = "Equipe", .color = "#0B8043FF"});
  front.add_calendar({.id = vrem, .name = kName});
  mail_account("m1", "  ana@example.com ", shared::mail::MailAuth::Password, "abcd efgh ijkl mnop");
  // A Calendar API connection of this identity leaves nothing behind.
  ASSERT_TRUE(calendar::store::set_refresh_token(key, "old-refresh"));

  auto status = call_json("cal_google_connect_mail", {{"accountId", "m1"}});
  ASSERT_FALSE(status.contains("ERR")) << status;
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["via_mail"], true);
  EXPECT_EQ(status["email"], kUser);
  EXPECT_EQ(status["last_error"], "");
  ASSERT_EQ(status["calendars"].size(), 5u);
  EXPECT_EQ(status["calendars"][0]["id"], vrem);
  EXPECT_EQ(status["calendars"][0]["dedicated"], true);
  EXPECT_EQ(status["calendars"][4]["color"], "#0B8043");
  EXPECT_FALSE(calendar::store::refresh_token(key));
  auto p = profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->calendar_id, vrem);
  EXPECT_EQ(p->calendar_name, kName);
  EXPECT_EQ(p->mode, "caldav");
  EXPECT_EQ(p->mail_account_id, "m1");

  // A sync pushes the ERP's event into the dedicated calendar.
  const std::string v1 = env.erp.events().add(
      env.erp.user_id("ana"),
      {{"name", "Reunião"}, {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}}}});
  auto report = call_json("cal_sync_now", {{"scope", {{"user_id", "someone-else"}, {"card_ids", json::array()}}}});
  ASSERT_FALSE(report.contains("ERR")) << report;
  EXPECT_EQ(report["pushed"], 1) << report;
  EXPECT_EQ(radicale().request(kUser, "GET", vrem_path + v1 + ".ics").status, 200);
  p = profile();
  EXPECT_EQ(p->map.size(), 1u);
  EXPECT_FALSE(p->last_sync.empty());

  // A busy lock answers an empty report at once.
  {
    auto permit = env.app().state<commands::calendar::CalState>().sync_lock.try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(env.text("cal_sync_now", R"({"scope":{"user_id":"","card_ids":[]}})"),
              R"({"pushed":0,"pulled":0,"deleted":0,"conflicts":0,"errors":[],"synced_event_ids":[]})");
  }

  // Shown calendars: one that is gone (404) adds nothing; the dedicated one is never a layer.
  radicale().put_event(kUser, team_path, "t1.ics",
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//EN\r\nBEGIN:VEVENT\r\nUID:t1\r\n"
                       "DTSTAMP:20240101T000000Z\r\nDTSTART:20240502T100000Z\r\nDTEND:20240502T110000Z\r\n"
                       "SUMMARY:Equipe\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(env.text("cal_google_set_shown", json{{"calendarId", "gone-" + suffix}, {"shown", true}}.dump()), "null");
  EXPECT_EQ(env.text("cal_google_set_shown", json{{"calendarId", team}, {"shown", true}}.dump()), "null");
  EXPECT_EQ(env.text("cal_google_set_shown", json{{"calendarId", vrem}, {"shown", true}}.dump()), "null");
  EXPECT_EQ(profile()->shown, (std::vector<std::string>{"gone-" + suffix, team}));
  auto events = call_json("cal_google_events", {{"timeMin", "2024-05-01T00:00:00Z"}, {"timeMax", "2024-06-01T00:00:00Z"}});
  ASSERT_TRUE(events.is_array()) << events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["calendar_id"], team);
  EXPECT_EQ(events[0]["title"], "Equipe");
  EXPECT_EQ(events[0]["id"], team_path + "t1.ics");
  // A layer refused otherwise fails the whole answer.
  front.script("REPORT", "/calendar/dav/gone-" + suffix + "/events/", Reply::status_only(403));
  auto refused = call_json("cal_google_events", {{"timeMin", "2024-05-01T00:00:00Z"}, {"timeMax", "2024-06-01T00:00:00Z"}});
  EXPECT_EQ(refused, (json{{"ERR", "O Google Agenda respondeu 403 Forbidden."}}));

  // The dedicated calendar vanished from the account.
  front.clear_calendars();
  front.add_calendar({.id = team, .name = "Equipe"});
  status = call_json("cal_google_status");
  EXPECT_EQ(status["last_error"], fmt::format("A agenda “{}” não está mais no seu Google. Escolha outra.", kName));
  EXPECT_EQ(profile()->last_error, "");  // reported, never stored

  // Disconnect twice: the empty status both times; the mail account stays.
  for (int i = 0; i < 2; ++i) {
    status = call_json("cal_google_disconnect");
    EXPECT_EQ(status, (json{{"available", true}, {"connected", false}, {"email", ""}, {"calendars", json::array()},
                            {"last_sync", ""}, {"last_error", ""}, {"via_mail", false}}));
  }
  EXPECT_FALSE(profile());
  EXPECT_EQ(env.secret("vrem-client-mail", "m1"), "abcd efgh ijkl mnop");
  EXPECT_EQ(call_json("cal_google_set_shown", {{"calendarId", team}, {"shown", true}}),
            (json{{"ERR", "Conecte o Google Agenda primeiro."}}));
  EXPECT_EQ(call_json("cal_google_events", {{"timeMin", ""}, {"timeMax", ""}}), json::array());
}

// A shown calendar of another writer may hold any rule: those that once
// crashed the client or held the view for seconds answer at once, each with
// the instances RFC 5545 gives, beside that calendar's other events.
TEST_F(CalendarCommands, EveryRuleOfAShownCalendarAnswersAtOnce) {
  const std::string vrem = cal_id("vrem"), other = cal_id("other");
  ASSERT_NO_FATAL_FAILURE(connect_showing(vrem, other));
  const std::pair<const char*, const char*> resources[] = {
      {"wk20", "DTSTART:20250615T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYWEEKNO=20\r\nSUMMARY:W20\r\n"},
      {"day", "DTSTART;VALUE=DATE:20260531\r\nRRULE:FREQ=HOURLY;COUNT=2;BYMONTHDAY=-1\r\nSUMMARY:Dia\r\n"},
      {"wk1", "DTSTART:20150102T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,FR\r\nSUMMARY:W1\r\n"},
      {"sa", "DTSTART:20240104T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU,TH;WKST=SA\r\n"
             "SUMMARY:SA\r\n"},
      {"one", "DTSTART:20260512T130000Z\r\nDTEND:20260512T140000Z\r\nSUMMARY:Reuniao\r\n"},
  };
  answer_events(other, resources);

  const auto began = std::chrono::steady_clock::now();
  auto events = call_json("cal_google_events", {{"timeMin", "2026-05-01T00:00:00Z"}, {"timeMax", "2026-06-01T00:00:00Z"}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_TRUE(events.is_array()) << events;
  std::vector<std::string> shown;
  for (const auto& e : events) shown.push_back(e["start"].get<std::string>() + " " + e["title"].get<std::string>());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2026-05-03T09:00:00Z SA", "2026-05-05T09:00:00Z SA", "2026-05-07T09:00:00Z SA",
                       "2026-05-11T09:00:00Z W20", "2026-05-12T09:00:00Z W20", "2026-05-12T13:00:00Z Reuniao",
                       "2026-05-13T09:00:00Z W20", "2026-05-14T09:00:00Z W20", "2026-05-15T09:00:00Z W20",
                       "2026-05-16T09:00:00Z W20", "2026-05-17T09:00:00Z SA", "2026-05-17T09:00:00Z W20",
                       "2026-05-19T09:00:00Z SA", "2026-05-21T09:00:00Z SA", "2026-05-31 Dia",
                       "2026-05-31T09:00:00Z SA"}));
}

// A start written as a date-time under VALUE=DATE, as some exporters write
// it, is shown with and without a rule; one that reads in no form is left
// out with the view's diagnostic line.
TEST_F(CalendarCommands, AStartWrittenAgainstItsValueTypeIsShown) {
  const std::string vrem = cal_id("vrem"), other = cal_id("other");
  ASSERT_NO_FATAL_FAILURE(connect_showing(vrem, other));
  const std::pair<const char*, const char*> resources[] = {
      {"alone", "DTSTART;VALUE=DATE:20110804T120000\r\nSUMMARY:Sozinho\r\n"},
      {"series", "DTSTART;VALUE=DATE:20110808T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nSUMMARY:Serie\r\n"},
      {"unread", "DTSTART:2011-08-05\r\nSUMMARY:Ilegivel\r\n"},
  };
  answer_events(other, resources);

  testing::internal::CaptureStderr();
  auto events = call_json("cal_google_events", {{"timeMin", "2011-08-01T00:00:00Z"}, {"timeMax", "2011-09-01T00:00:00Z"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(events.is_array()) << events;
  std::vector<std::string> shown;
  for (const auto& e : events)
    shown.push_back(e["start"].get<std::string>() + " " + e["end"].get<std::string>() + " " + e["title"].get<std::string>());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"2011-08-04T12:00:00Z 2011-08-04T12:00:00Z Sozinho",
                                             "2011-08-08T09:00:00Z 2011-08-08T10:00:00Z Serie",
                                             "2011-08-15T09:00:00Z 2011-08-15T10:00:00Z Serie"}));
  EXPECT_NE(err.find("[cal_google_events] the view leaves out 1 events whose start does not read"), std::string::npos)
      << err;
}

TEST_F(CalendarCommands, MailConnectionPicksAndRefuses) {
  front.add_calendar({.id = kUser, .name = kName});
  front.add_calendar({.id = "classroom-" + suffix, .name = kName});
  const std::string other = cal_id("other");
  front.add_calendar({.id = other, .name = "Outra", .writable = false});
  mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword);
  mail_account("g1", kUser, shared::mail::MailAuth::OauthGoogle, std::nullopt);
  mail_account("nopw", kUser, shared::mail::MailAuth::Password, std::nullopt);

  EXPECT_EQ(call_json("cal_google_connect_mail", {{"accountId", "zz"}}), (json{{"ERR", "Conta de e-mail não encontrada."}}));
  EXPECT_EQ(call_json("cal_google_connect_mail", {{"accountId", "g1"}}),
            (json{{"ERR", "Esta conta entra com Google: use “Conectar com” a conta."}}));
  EXPECT_EQ(call_json("cal_google_connect_mail", {{"accountId", "nopw"}}),
            (json{{"ERR", "A senha de app da conta de e-mail não foi encontrada."}}));
  EXPECT_FALSE(profile());

  // Only the primary and a Classroom calendar are writable: connected without a calendar.
  auto status = call_json("cal_google_connect_mail", {{"accountId", "m1"}});
  ASSERT_FALSE(status.contains("ERR")) << status;
  EXPECT_EQ(status["last_error"], "");
  EXPECT_EQ(profile()->calendar_id, "");
  EXPECT_EQ(env.text("cal_sync_now", R"({"scope":{"user_id":"","card_ids":[]}})"),
            R"({"pushed":0,"pulled":0,"deleted":0,"conflicts":0,"errors":[],"synced_event_ids":[]})");

  // The dedicated choice is checked: not listed, read-only, primary, Classroom.
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"nowhere", "Essa agenda não está na sua conta Google."},
      {other, "Escolha uma agenda em que você pode criar eventos."},
      {kUser, "A agenda principal mistura o pessoal com o Vrem. Escolha ou crie uma agenda só para o Vrem."},
      {"classroom-" + suffix,
       "Agendas do Google Sala de Aula são compartilhadas com a turma. Escolha ou crie uma agenda só para o Vrem."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_json("cal_google_set_dedicated", {{"calendarId", c.id}}), (json{{"ERR", c.want}})) << c.id;

  // A fitting calendar: chosen, dropped from `shown`, its pairing begun afresh.
  const std::string vrem = cal_id("vrem");
  laid_out(vrem);
  front.add_calendar({.id = vrem, .name = "Minha"});
  auto p = *profile();
  p.shown = {vrem, other};
  p.map["v1"] = calendar::MapEntry{"/x.ics", "a", "b"};
  p.sync_token = "tok";
  p.vrem_mark = "mark";
  ASSERT_TRUE(calendar::store::save(key, p));
  status = call_json("cal_google_set_dedicated", {{"calendarId", vrem}});
  ASSERT_FALSE(status.contains("ERR")) << status;
  p = *profile();
  EXPECT_EQ(p.calendar_id, vrem);
  EXPECT_EQ(p.calendar_name, "Minha");
  EXPECT_EQ(p.shown, (std::vector<std::string>{other}));
  EXPECT_TRUE(p.map.empty());
  EXPECT_FALSE(p.sync_token);
  EXPECT_EQ(p.vrem_mark, "");

  // The app password deleted: the report's only error, saved as last_error.
  platform::block_on(vrem::mail::accounts::delete_password("m1"));
  auto report = call_json("cal_sync_now", {{"scope", {{"user_id", ""}, {"card_ids", json::array()}}}});
  EXPECT_EQ(report["errors"], (json{"A senha de app da conta de e-mail não foi encontrada."}));
  EXPECT_EQ(profile()->last_error, "A senha de app da conta de e-mail não foi encontrada.");
}

TEST_F(CalendarCommands, TheAppPasswordGoesOnlyToTheAccountItWasGivenFor) {
  front.add_calendar({.id = kUser, .name = kName});
  // A Google refresh token, stored for a Google account that an edited list now calls a password account.
  mail_account("t1", kUser, shared::mail::MailAuth::Password, std::nullopt);
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password(
      "t1", "1//refresh", {.auth = shared::mail::MailAuth::OauthGoogle, .imap_host = "imap.gmail.com",
                           .smtp_host = "smtp.gmail.com"})));
  EXPECT_EQ(call_json("cal_google_connect_mail", {{"accountId", "t1"}}),
            (json{{"ERR", "A senha de app da conta de e-mail não foi encontrada."}}));
  EXPECT_TRUE(front.requests().empty());
  EXPECT_FALSE(profile());

  // Synced on its app password; then the list sends the account to another IMAP host.
  mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword);
  ASSERT_FALSE(call_json("cal_google_connect_mail", {{"accountId", "m1"}}).contains("ERR"));
  const std::string vrem = cal_id("vrem");
  laid_out(vrem);
  front.add_calendar({.id = vrem, .name = "Minha"});
  ASSERT_TRUE(calendar::store::save(key, caldav_profile(vrem)));
  ASSERT_EQ(sync_now()["errors"], json::array());
  const auto asked = front.requests().size();
  accounts.back().imap.host = "imap.elsewhere.example";
  ASSERT_TRUE(vrem::mail::accounts::save_blocking(accounts));
  auto report = sync_now();
  EXPECT_EQ(report["errors"], (json{"A senha de app da conta de e-mail não foi encontrada."}));
  EXPECT_EQ(front.requests().size(), asked);
  EXPECT_EQ(env.secret("vrem-client-mail", "m1"), kPassword);
}

// A mail password reaches the calendar server only as the app password of a
// Google mail account, under that account's own address, whatever
// "calendar.json" names.
TEST_F(CalendarCommands, AMailPasswordGoesOnlyToGooglesCalendarServerUnderItsOwnAddress) {
  const std::string vrem = cal_id("vrem");
  laid_out(vrem);
  front.add_calendar({.id = vrem, .name = kName});
  const auto own = shared::mail::server("mail.example.com", 993);
  const auto google = shared::mail::google_servers();
  struct Row {
    const char* name;
    std::pair<shared::mail::MailServer, shared::mail::MailServer> servers;
  } rows[] = {
      {"its own mail servers", {own, own}},
      {"Google's IMAP server, its own SMTP server", {google.first, own}},
      {"its own IMAP server, Google's SMTP server", {own, google.second}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    accounts.clear();
    mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword, r.servers);
    const auto asked = front.requests().size();
    EXPECT_EQ(call_json("cal_google_connect_mail", {{"accountId", "m1"}}),
              (json{{"ERR", "A senha de app da conta de e-mail não foi encontrada."}}));
    // A profile written by hand for the account.
    ASSERT_TRUE(calendar::store::save(key, caldav_profile(vrem)));
    EXPECT_EQ(sync_now()["errors"], (json{"A senha de app da conta de e-mail não foi encontrada."}));
    EXPECT_EQ(front.requests().size(), asked);
    EXPECT_EQ(env.secret("vrem-client-mail", "m1"), kPassword);
  }

  // Google's servers, with the host names in other letters: signed in as the
  // account, not as the user name the profile names.
  accounts.clear();
  auto upper = google;
  upper.first.host = " IMAP.Gmail.COM";
  mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword, upper);
  auto profile = caldav_profile(vrem);
  profile.email = "mallory@example.net";
  ASSERT_TRUE(calendar::store::save(key, profile));
  const auto asked = front.requests().size();
  ASSERT_EQ(sync_now()["errors"], json::array());
  const auto requests = front.requests();
  ASSERT_GT(requests.size(), asked);
  const std::string basic =
      "Basic " + shared::encoding::base64_encode(std::string(kUser) + ":" + kPassword);
  for (auto i = asked; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("Authorization"), basic) << requests[i].target;
}

// ---------------------------------------------------------------- Calendar API mode

TEST_F(CalendarCommands, GoogleConnectionFindsOrCreatesItsCalendar) {
  // Only two of the three calendar permissions: nothing is stored.
  grant_for(kUser, 2);
  auto b = browser();
  auto refused = call_json("cal_google_connect", {{"loginHint", nullptr}});
  b.join();
  EXPECT_EQ(refused, (json{{"ERR", "Você não marcou todas as permissões da agenda. Conecte de novo e marque as três "
                                   "opções do Google Agenda."}}));
  EXPECT_FALSE(profile());

  grant_for(kUser);
  b = browser();
  auto status = call_json("cal_google_connect", {{"loginHint", "no-at-sign"}});
  b.join();
  ASSERT_FALSE(status.contains("ERR")) << status;
  auto url = env.headless().opened_urls().back();
  EXPECT_EQ(url.find("login_hint"), std::string::npos) << url;
  EXPECT_NE(url.find("calendar.events.readonly"), std::string::npos);
  EXPECT_EQ(status["via_mail"], false);
  ASSERT_EQ(status["calendars"].size(), 1u);
  EXPECT_EQ(status["calendars"][0]["name"], kName);
  EXPECT_EQ(status["calendars"][0]["dedicated"], true);
  EXPECT_EQ(status["calendars"][0]["writable"], true);
  auto p = *profile();
  const std::string first = p.calendar_id;
  EXPECT_EQ(calendar::store::refresh_token(key), "rt-" + std::string(kUser));

  // Reconnecting keeps the pairing for the same calendar, and sends the stored address as hint.
  p.map["v1"] = calendar::MapEntry{"g1", "a", "b"};
  p.vrem_mark = "mark";
  ASSERT_TRUE(calendar::store::save(key, p));
  b = browser();
  status = call_json("cal_google_connect", json::object());
  b.join();
  ASSERT_FALSE(status.contains("ERR")) << status;
  EXPECT_NE(env.headless().opened_urls().back().find("login_hint=ana%40example.com"), std::string::npos);
  EXPECT_EQ(profile()->calendar_id, first);
  EXPECT_EQ(profile()->map.size(), 1u);

  // The calendar deleted at Google: the status says so; a reconnect creates a
  // new one and begins its pairing afresh.
  google.intercept([first](const Recorded& r) -> std::optional<Reply> {
    if (r.path.ends_with("/calendarList"))
      return Reply::json(R"({"items":[{"id":")" + first + R"(","deleted":true}]})");
    return std::nullopt;
  });
  status = call_json("cal_google_status");
  EXPECT_EQ(status["last_error"],
            fmt::format("A agenda “{}” não está mais no seu Google. Desconecte e conecte de novo para recriá-la.", kName));
  b = browser();
  status = call_json("cal_google_connect", json::object());
  b.join();
  ASSERT_FALSE(status.contains("ERR")) << status;
  p = *profile();
  EXPECT_NE(p.calendar_id, first);
  EXPECT_TRUE(p.map.empty());
  EXPECT_EQ(p.vrem_mark, "");
}

TEST_F(CalendarCommands, GoogleLayersAndTokens) {
  google.add_calendar({{"id", "ded"}, {"summary", kName}, {"accessRole", "owner"}});
  google.add_calendar({{"id", "lost"}, {"summary", "Lost"}, {"accessRole", "reader"}});
  google.add_calendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "Owner"}});
  google.add_event("team", {{"summary", "Equipe"},
                            {"start", {{"dateTime", "2024-05-02T10:00:00Z"}}},
                            {"end", {{"dateTime", "2024-05-02T11:00:00Z"}}}});
  calendar::CalProfile p;
  p.email = kUser;
  p.calendar_id = "ded";
  p.calendar_name = kName;
  p.shown = {"lost", "team"};
  ASSERT_TRUE(calendar::store::save(key, p));

  // No refresh token: status and events say so.
  EXPECT_EQ(call_json("cal_google_status")["last_error"],
            "A conexão com o Google Agenda não foi encontrada; conecte de novo.");
  ASSERT_TRUE(calendar::store::set_refresh_token(key, "rt"));

  // "Owner" is not a role that writes; a missing layer calendar adds nothing.
  auto status = call_json("cal_google_status");
  ASSERT_EQ(status["calendars"].size(), 3u) << status;
  EXPECT_EQ(status["calendars"][2]["writable"], false);
  EXPECT_EQ(status["calendars"][1]["shown"], true);
  google.intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.path.find("/calendars/lost/") != std::string::npos) return Reply::status_only(404);
    return std::nullopt;
  });
  auto events = call_json("cal_google_events", {{"timeMin", "2024-05-01T00:00:00Z"}, {"timeMax", "2024-06-01T00:00:00Z"}});
  ASSERT_TRUE(events.is_array()) << events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["calendar_id"], "team");

  // A 401 renews the token once, forced; a refused renewal is the calendar's text.
  env.app().state<commands::calendar::CalState>().google.seed(
      key, vrem::mail::auth::AccessToken{"stale", std::chrono::steady_clock::now() + 1h});
  oauth.clear();
  events = call_json("cal_google_events", {{"timeMin", "2024-05-01T00:00:00Z"}, {"timeMax", "2024-06-01T00:00:00Z"}});
  EXPECT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(oauth.request_count(), 1u);
  // So does a sync round whose token is refused before its announced end.
  env.app().state<commands::calendar::CalState>().google.seed(
      key, vrem::mail::auth::AccessToken{"stale", std::chrono::steady_clock::now() + 1h});
  oauth.clear();
  auto synced = call_json("cal_sync_now", {{"scope", {{"user_id", ""}, {"card_ids", json::array()}}}});
  EXPECT_EQ(synced["errors"], json::array()) << synced;
  EXPECT_EQ(oauth.request_count(), 1u);
  env.app().state<commands::calendar::CalState>().google.forget(key);
  refresh_reply = Reply::json(R"({"error":"invalid_grant"})", 400);
  status = call_json("cal_google_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_TRUE(status["calendars"].empty());
  EXPECT_EQ(status["last_error"], "A autorização do Google Agenda expirou ou foi revogada. Conecte de novo.");
  auto report = call_json("cal_sync_now", {{"scope", {{"user_id", ""}, {"card_ids", json::array()}}}});
  EXPECT_EQ(report["errors"], (json{"A autorização do Google Agenda expirou ou foi revogada. Conecte de novo."}));

  // A layer refused with 403 fails the answer.
  refresh_reply = Reply::json(R"({"access_token":"g-token","expires_in":3600})");
  google.intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.path.find("/calendars/lost/") != std::string::npos) return Reply::status_only(403);
    return std::nullopt;
  });
  auto refused = call_json("cal_google_events", {{"timeMin", "2024-05-01T00:00:00Z"}, {"timeMax", "2024-06-01T00:00:00Z"}});
  ASSERT_TRUE(refused.contains("ERR")) << refused;
  EXPECT_EQ(env.text("cal_google_cancel"), "null");
}

// ---------------------------------------------------------------- second identity, concurrent commands

// Under an impersonation the round is the impersonated user's: her profile
// and her session's view of the ERP. The primary user's calendar and
// pairings stay as they were, so nothing that she cannot see is deleted
// from his calendar.
TEST_F(CalendarCommands, SyncUnderAnImpersonationKeepsToTheImpersonatedUser) {
  const std::string rui_path = laid_out(cal_id("rui")), ana_path = laid_out(cal_id("ana"));
  mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword);
  ASSERT_TRUE(env.call("login", R"({"username":"rui","password":"pw-rui","databaseName":"acme"})"));
  const std::string rui_key = "acme:" + env.erp.user_id("rui");
  ASSERT_TRUE(calendar::store::save(rui_key, caldav_profile(cal_id("rui"))));
  const std::string his = own_event("rui", "Dele");
  auto report = sync_now();
  ASSERT_EQ(report["pushed"], 1) << report;
  ASSERT_EQ(dav_status(rui_path, his), 200);
  const auto rui_before = profile_of(rui_key);

  auto as_ana = call_json("impersonate_user", {{"userId", env.erp.user_id("ana")}, {"username", "ana"}, {"databaseName", "acme"}});
  ASSERT_EQ(as_ana["username"], "ana") << as_ana;
  // She has no calendar connected: nothing to do.
  EXPECT_EQ(env.text("cal_sync_now", R"({"scope":{"user_id":"","card_ids":[]}})"), kEmptyReport);
  EXPECT_EQ(dav_status(rui_path, his), 200);

  // Her own profile syncs her own events with her session's token.
  ASSERT_TRUE(calendar::store::save(key, caldav_profile(cal_id("ana"))));
  const std::string hers = own_event("ana", "Dela");
  env.erp.clear();
  report = sync_now();
  EXPECT_EQ(report["pushed"], 1) << report;
  EXPECT_EQ(report["deleted"], 0);
  EXPECT_EQ(report["errors"], json::array());
  std::size_t to_events = 0;
  for (const auto& r : env.erp.requests())
    if (r.path.starts_with("/events")) {
      ++to_events;
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-ana-acme-by-rui") << r.method << " " << r.path;
    }
  EXPECT_GT(to_events, 0u);
  EXPECT_EQ(dav_status(ana_path, hers), 200);
  EXPECT_EQ(dav_status(ana_path, his), 404);
  EXPECT_EQ(dav_status(rui_path, his), 200);
  EXPECT_EQ(profile_of(rui_key), rui_before);
  EXPECT_EQ(env.erp.events().doc(his)->value("is_trash", true), false);

  // Back as himself: nothing changed for him, nothing is deleted.
  ASSERT_FALSE(call_json("end_impersonation").contains("ERR"));
  report = sync_now();
  EXPECT_EQ(report["pushed"], 0) << report;
  EXPECT_EQ(report["pulled"], 0);
  EXPECT_EQ(report["deleted"], 0);
  EXPECT_EQ(report["synced_event_ids"], (json{his}));
  EXPECT_EQ(dav_status(rui_path, his), 200);
  EXPECT_EQ(dav_status(rui_path, hers), 404);
}

// A tenant switch or a sign-in over a stored session that is still reading
// the new user (its /current-user held) while a round starts: the round runs
// wholly as the identity it read, with that identity's token, so nothing of
// the synced calendar is deleted and nothing reaches the other tenant; the
// next rounds of both identities are right.
TEST_F(CalendarCommands, SyncDuringAnIdentityChangeKeepsToOneIdentity) {
  mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword);
  // The tenant "beta" has no events of its own; every other write there is refused.
  env.erp.events().intercept([](const Recorded& r) -> std::optional<Reply> {
    if (r.header("Authorization") != "Bearer tok-ana-beta") return std::nullopt;
    if (r.method == "GET" && r.path == "/events")
      return Reply::json(R"({"docs":[],"pagination":{"qty_of_pages":1}})");
    return Reply::status_only(500);
  });
  struct Case {
    std::string name;
    std::string change, payload;  // the command and its arguments
    std::string back, back_payload;
  } cases[] = {
      {"switch", "switch_tenant", R"({"databaseName":"beta"})", "switch_tenant",
       R"({"databaseName":"acme"})"},
      {"login", "login", R"({"username":"eva","password":"pw-eva","databaseName":"delta"})", "login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = cal_id(c.name);
    const std::string path = laid_out(id);
    ASSERT_TRUE(calendar::store::save(key, caldav_profile(id)));
    const std::string event = own_event("ana", "Reunião " + c.name);
    auto report = sync_now();
    ASSERT_GE(report["pushed"], 1) << report;
    ASSERT_EQ(dav_status(path, event), 200);
    const auto before = profile();
    ASSERT_TRUE(before);
    json paired = json::array();
    for (const auto& [erp_id, entry] : before->map) paired.push_back(erp_id);

    env.erp.clear();
    env.erp.hold("/current-user");
    auto changing = env.call_async(c.change, c.payload);
    ASSERT_TRUE(env.erp.wait_held("/current-user", 1));
    report = sync_now();
    env.erp.release("/current-user");
    ASSERT_TRUE(ErpApp::wait(std::move(changing)));
    EXPECT_EQ(report["deleted"], 0) << report;
    EXPECT_EQ(report["pushed"], 0);
    EXPECT_EQ(report["errors"], json::array());
    EXPECT_EQ(dav_status(path, event), 200);
    for (const auto& r : env.erp.requests())
      if (r.path.starts_with("/events")) EXPECT_EQ(r.header("Authorization"), "Bearer tok-ana-acme") << r.path;
    EXPECT_EQ(profile()->map, before->map);

    // The new identity has no calendar: its round does nothing.
    env.erp.clear();
    EXPECT_EQ(env.text("cal_sync_now", R"({"scope":{"user_id":"","card_ids":[]}})"), kEmptyReport);
    EXPECT_TRUE(env.erp.requests_to("/events").empty());
    // Back in the first identity, its round finds everything in place.
    ASSERT_TRUE(env.call(c.back, c.back_payload));
    report = sync_now();
    EXPECT_EQ(report["deleted"], 0) << report;
    EXPECT_EQ(report["pushed"], 0);
    EXPECT_EQ(report["synced_event_ids"], paired);
    EXPECT_EQ(dav_status(path, event), 200);
  }
  env.erp.events().intercept(nullptr);
}

// A command that changes the profile while a round waits on the ERP: the
// round's outcome is written back only into a profile that still names the
// synced account, calendar and mode, and then only its own fields.
TEST_F(CalendarCommands, SyncWritesBackOnlyIntoTheProfileItSynced) {
  mail_account("m1", kUser, shared::mail::MailAuth::Password, kPassword);
  const std::string event = own_event("ana", "Reunião");
  struct Case {
    std::string name;
    std::function<void(const std::string& next)> meanwhile;
    std::function<void(const std::optional<calendar::CalProfile>&, const std::string& next)> check;
  } cases[] = {
      {"disconnect",
       [&](const std::string&) { EXPECT_EQ(call_json("cal_google_disconnect")["connected"], false); },
       [](const auto& p, const std::string&) { EXPECT_FALSE(p); }},
      {"shown",
       [&](const std::string& next) {
         EXPECT_EQ(env.text("cal_google_set_shown", json{{"calendarId", next}, {"shown", true}}.dump()), "null");
       },
       [&](const auto& p, const std::string& next) {
         ASSERT_TRUE(p);
         EXPECT_EQ(p->shown, (std::vector<std::string>{next}));
         EXPECT_EQ(p->map.size(), 1u);
         EXPECT_TRUE(p->map.contains(event));
         EXPECT_NE(p->vrem_mark, "");
         EXPECT_NE(p->last_sync, "");
       }},
      {"dedicated",
       [&](const std::string& next) {
         EXPECT_EQ(call_json("cal_google_set_dedicated", {{"calendarId", next}})["last_error"], "");
       },
       [](const auto& p, const std::string& next) {
         ASSERT_TRUE(p);
         EXPECT_EQ(p->calendar_id, next);
         EXPECT_TRUE(p->map.empty());
         EXPECT_FALSE(p->sync_token);
         EXPECT_EQ(p->vrem_mark, "");
         EXPECT_EQ(p->last_sync, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string synced = cal_id(c.name), next = cal_id(c.name + "-next");
    const std::string path = laid_out(synced);
    laid_out(next);
    front.clear_calendars();
    front.add_calendar({.id = synced, .name = kName});
    front.add_calendar({.id = next, .name = "Outra"});
    ASSERT_TRUE(calendar::store::save(key, caldav_profile(synced)));

    env.erp.hold("/events");
    auto running = env.call_async("cal_sync_now", R"({"scope":{"user_id":"","card_ids":[]}})");
    ASSERT_TRUE(env.erp.wait_held("/events", 1));
    c.meanwhile(next);
    env.erp.release("/events");
    auto report = json::parse(ErpApp::text_of(ErpApp::wait(std::move(running))), nullptr, false);
    EXPECT_EQ(report["pushed"], 1) << report;
    EXPECT_EQ(dav_status(path, event), 200);
    c.check(profile(), next);
  }
}

// ---------------------------------------------------------------- waiting sign-ins

// A calendar sign-in that waits for the browser ends when cancelled or when
// a newer one begins; the newer one still waits, and the mail area's own
// sign-in is neither cancelled nor cancels.
TEST_F(CalendarCommands, WaitingSignInEndsOnCancelOrANewerConnect) {
  grant_for(kUser);
  auto& headless = env.headless();
  auto opened = [&](std::size_t n) { return eventually([&] { return headless.opened_urls().size() == n; }); };
  std::size_t urls = headless.opened_urls().size();

  auto first = env.call_async("cal_google_connect", R"({"loginHint":null})");
  ASSERT_TRUE(opened(++urls));
  EXPECT_EQ(env.text("cal_google_cancel"), "null");
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(first))), kCancelled);

  auto older = env.call_async("cal_google_connect", R"({"loginHint":null})");
  ASSERT_TRUE(opened(++urls));
  auto newer = env.call_async("cal_google_connect", R"({"loginHint":null})");
  ASSERT_TRUE(opened(++urls));
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(older))), kCancelled);
  auto mail = env.call_async("mail_google_sign_in", R"({"loginHint":null})");
  ASSERT_TRUE(opened(++urls));
  // The older flow's end left the newer one in place: a cancel still reaches it.
  EXPECT_EQ(env.text("cal_google_cancel"), "null");
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(newer))), kCancelled);
  EXPECT_EQ(mail.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(env.text("mail_google_cancel"), "null");
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(mail))), kCancelled);
  EXPECT_EQ(oauth.request_count(), 0u);  // no code was ever exchanged
  EXPECT_FALSE(profile());

  // A connect after them all goes through.
  auto b = browser();
  auto status = call_json("cal_google_connect", json::object());
  b.join();
  ASSERT_FALSE(status.contains("ERR")) << status;
  EXPECT_EQ(profile()->email, kUser);
}

// vrem-ipc with VREM_IPC_BROWSER=follow plays the browser itself: the
// sign-in's address is fetched, the provider's redirect reaches the loopback
// listener, and the connection completes with nobody following it here.
TEST_F(CalendarCommands, IpcToolFollowsTheSignInAddressItself) {
  SecretServicePeer keyring;
  TempDir home{"vrem-ipc"};
  auto environment = keyring.environment();
  environment["XDG_DATA_HOME"] = home.path().string();
  environment["VREM_API_URL"] = env.erp.url();
  environment["VREM_GOOGLE_AUTH_URL"] = oauth.url("/auth");
  environment["VREM_GOOGLE_TOKEN_URL"] = oauth.url("/token");
  environment["VREM_GOOGLE_APIS_URL"] = google.http().url("");
  environment["VREM_IPC_BROWSER"] = "follow";
  environment["VREM_IPC_DRAIN_S"] = "20";  // bounds a sign-in that nobody follows
  grant_for(kUser);
  oauth.clear();
  const std::string input =
      json{{"cmd", "login"}, {"args", {{"username", "ana"}, {"password", "pw-ana"}, {"databaseName", "acme"}}}}.dump() +
      "\n" + json{{"cmd", "google_oauth_save"}, {"args", json::parse(kClient)}}.dump() + "\n" +
      json{{"cmd", "cal_google_connect"}, {"args", {{"loginHint", nullptr}}}, {"id", "connect"}, {"wait", false}}
          .dump() +
      "\n";
  auto run = run_command({VREM_IPC_BIN}, input, environment);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  json connected;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);)
    if (auto step = json::parse(line, nullptr, false); step.is_object() && step.value("id", "") == "connect")
      connected = step;
  ASSERT_TRUE(connected.contains("ok")) << run.output << run.errors;
  EXPECT_EQ(connected["ok"]["connected"], true);
  EXPECT_EQ(connected["ok"]["email"], kUser);
  ASSERT_EQ(connected["ok"]["calendars"].size(), 1u);
  EXPECT_EQ(connected["ok"]["calendars"][0]["name"], kName);
  EXPECT_EQ(connected["ok"]["calendars"][0]["dedicated"], true);
  // The tool's browser asked for the authorization address; the code it
  // brought back was exchanged.
  auto asked = oauth.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method + " " + asked[0].path, "GET /auth");
  EXPECT_EQ(asked[1].method + " " + asked[1].path, "POST /token");
  EXPECT_TRUE(env.headless().opened_urls().empty());  // nothing opened in this process
}

}  // namespace
}  // namespace vrem::test
