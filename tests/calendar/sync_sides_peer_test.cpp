// One table of faults run against both calendar sides, each followed by
// clean rounds: the Calendar API fake, and Radicale laid out as Google's
// CalDAV service behind the front (which rewrites every PUT as Google does,
// so every write changes the text and the ETag), the fake ERP on the other
// side. Nothing is trashed by a listing that did not end, no phone edit or
// deletion is lost in a write race, quota refusals are waited out as asked,
// and both sides end holding the same events.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "calendar/caldav.hpp"
#include "calendar/google_api.hpp"
#include "calendar/sync.hpp"
#include "calendar/vrem_api.hpp"
#include "fakes/caldav_front.hpp"
#include "fakes/erp.hpp"
#include "fakes/google_calendar.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::sync {
namespace {

using nlohmann::json;
using test::Recorded;
using test::Reply;
using namespace std::chrono_literals;

constexpr const char* kUser = "ana@example.com";
constexpr const char* kPassword = "abcdefghijklmnop";
constexpr const char* kCal = "vrem@group.calendar.google.com";
constexpr const char* kRateLimited =
    "O Google Agenda atingiu o limite de pedidos por agora. A sincronização continua mais tarde.";
constexpr const char* kUnended =
    "O Google Agenda mandou a lista da agenda do Vrem sem o seu fim. A sincronização continua mais tarde.";

test::RadicalePeer& radicale() {
  static test::RadicalePeer peer{{.users = {{kUser, kPassword}}, .rights = "authenticated"}};
  return peer;
}

using Interceptor = std::function<std::optional<Reply>(const Recorded&)>;

// A calendar side under test: its server, the client over it, and what the
// user's phone does on it.
struct Calendar {
  std::vector<platform::Duration> waits;  // the back-off waits asked, none made
  google_api::Backoff backoff{.wait = [this](platform::Duration d) -> asio::awaitable<void> {
    waits.push_back(d);
    co_return;
  }};

  virtual ~Calendar() = default;
  virtual std::string name() const = 0;
  virtual std::unique_ptr<GoogleSide> side() = 0;
  // The live events: calendar id -> (the ERP id it carries, its title).
  virtual std::map<std::string, std::pair<std::string, std::string>> live() = 0;
  // The phone's edit, later than any ERP edit; its new event; its deletion.
  virtual void phone_edit(const std::string& id, const std::string& summary) = 0;
  virtual void phone_add(const std::string& summary) = 0;
  virtual void phone_delete(const std::string& id) = 0;
  // The next incremental listing is refused: a whole one follows.
  virtual void expire_token() = 0;
  // The next whole listing is cut short: with a way on, or with none.
  virtual void cut_whole_listing(bool way_on) = 0;
  virtual void intercept(Interceptor interceptor) = 0;
  virtual std::vector<Recorded> requests() = 0;
  virtual void clear() = 0;
  // Whether a request writes an event: creates it, or rewrites the one at `id` (any, when empty).
  virtual bool is_write(const Recorded& r, const std::string& id = {}) const = 0;
  virtual Reply quota() const = 0;
};

struct ApiCalendar final : Calendar {
  test::FakeGoogleCalendar google;
  google_api::CalendarApi api{google.base(), google_api::Options{.timeout = 5s, .web_url = {}, .backoff = backoff}};
  Interceptor fault;
  bool cut_next = false;
  int phone_edits = 0;

  ApiCalendar() {
    google.add_calendar({{"id", kCal}, {"summary", "Vrem"}, {"accessRole", "owner"}});
    google.intercept([this](const Recorded& r) -> std::optional<Reply> {
      if (cut_next && r.method == "GET" && r.query.find("syncToken") == std::string::npos &&
          r.query.find("pageToken") == std::string::npos && r.path.ends_with("/events")) {
        cut_next = false;
        return Reply::json(R"({"kind":"calendar#events","items":[]})");
      }
      return fault ? fault(r) : std::nullopt;
    });
  }
  std::string name() const override { return "Calendar API"; }
  std::unique_ptr<GoogleSide> side() override {
    return std::make_unique<google_api::Dedicated>(api, test::FakeGoogleCalendar::token(), kCal);
  }
  std::map<std::string, std::pair<std::string, std::string>> live() override {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& g : google.live_events(kCal))
      out[g["id"]] = {g.value("/extendedProperties/private/vremEventId"_json_pointer, std::string()),
                      g.value("summary", std::string())};
    return out;
  }
  void phone_edit(const std::string& id, const std::string& summary) override {
    google.set_clock(1704067200 + 1'000'000 * ++phone_edits);
    google.edit_event(kCal, id, {{"summary", summary}});
  }
  void phone_add(const std::string& summary) override {
    google.add_event(kCal, {{"summary", summary},
                            {"start", {{"dateTime", "2024-05-02T09:00:00Z"}}},
                            {"end", {{"dateTime", "2024-05-02T10:00:00Z"}}}});
  }
  void phone_delete(const std::string& id) override { google.delete_event(kCal, id); }
  void expire_token() override { google.expire_sync_tokens(); }
  void cut_whole_listing(bool way_on) override {
    // The API's way on is its pages: short ones, some empty, as Google sends them.
    if (way_on) {
      google.set_page_size(2);
      google.short_pages(true);
    } else {
      cut_next = true;
    }
  }
  void intercept(Interceptor interceptor) override { fault = std::move(interceptor); }
  std::vector<Recorded> requests() override { return google.http().requests(); }
  void clear() override { google.http().clear(); }
  bool is_write(const Recorded& r, const std::string& id) const override {
    if (r.method == "POST") return id.empty();
    return r.method == "PATCH" && (id.empty() || r.path.ends_with("/" + id));
  }
  Reply quota() const override {
    return Reply::json(json{{"error", {{"code", 403}, {"message", "Rate Limit Exceeded"},
                                       {"errors", {{{"domain", "usageLimits"}, {"reason", "rateLimitExceeded"}}}}}}}
                           .dump(),
                       403);
  }
};

struct DavCalendar final : Calendar {
  test::CalDavFront front{radicale()};
  caldav::CalDav dav{front.url("/"), kUser, kPassword, caldav::Options{.timeout = 10s, .backoff = backoff}};
  std::string calendar_id;
  std::string events;
  Interceptor fault;
  bool refuse_token = false;
  std::optional<bool> cut;  // the next whole listing is cut, with a way on or not
  int added = 0;

  explicit DavCalendar(const std::string& tag) {
    calendar_id = fmt::format("{}-{}@group.calendar.google.com", tag, ::getpid());
    events = radicale().create_google_calendar(kUser, calendar_id, "Vrem");
    front.rewrite_puts(true);
    front.intercept([this](const Recorded& r) { return answer(r); });
  }
  std::string name() const override { return "CalDAV"; }
  std::unique_ptr<GoogleSide> side() override { return std::make_unique<caldav::DavDedicated>(dav, calendar_id); }
  std::map<std::string, std::pair<std::string, std::string>> live() override {
    auto listed = platform::block_on(caldav::DavDedicated{dav, calendar_id}.changes(std::nullopt));
    EXPECT_TRUE(listed);
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (listed)
      for (const auto& e : listed->events)
        if (e.status != "cancelled") out[caldav::href_key(e.id)] = {e.vrem_id.value_or(""), e.summary};
    return out;
  }
  void phone_edit(const std::string& href, const std::string& summary) override {
    std::string text = radicale().request(kUser, "GET", caldav::href_key(href)).body;
    text = std::regex_replace(text, std::regex("\r\nSUMMARY:[^\r]*"), "\r\nSUMMARY:" + summary);
    text = std::regex_replace(text, std::regex("\r\nLAST-MODIFIED:[^\r]*"), "");
    text.insert(text.find("END:VEVENT"), "LAST-MODIFIED:20990101T000000Z\r\n");
    radicale().request(kUser, "PUT", caldav::href_key(href), text, {{"Content-Type", "text/calendar"}});
  }
  void phone_add(const std::string& summary) override {
    const std::string uid = fmt::format("phone-{}", ++added);
    radicale().put_event(kUser, events, uid + ".ics",
                         fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Phone//EN\r\nBEGIN:VEVENT\r\nUID:{}"
                                     "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240502T090000Z\r\nDTEND:20240502T1000"
                                     "00Z\r\nSUMMARY:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                                     uid, summary));
  }
  void phone_delete(const std::string& href) override { radicale().request(kUser, "DELETE", caldav::href_key(href)); }
  void expire_token() override { refuse_token = true; }
  void cut_whole_listing(bool way_on) override { cut = way_on; }
  void intercept(Interceptor interceptor) override { fault = std::move(interceptor); }
  std::vector<Recorded> requests() override { return front.requests(); }
  void clear() override { front.clear(); }
  bool is_write(const Recorded& r, const std::string& id) const override {
    if (r.method != "PUT") return false;
    if (id.empty()) return true;
    return caldav::href_key(r.path) == caldav::href_key(id);
  }
  Reply quota() const override {
    return Reply::text(R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"rateLimitExceeded"}]}})",
                       "application/json", 403);
  }

  // The whole listing of the collection, as Radicale answers it.
  caldav::Multistatus whole() const {
    auto reply = radicale().request(kUser, "REPORT", events, caldav::sync_body(""),
                                    {{"Depth", "1"}, {"Content-Type", "application/xml"}});
    auto parsed = caldav::parse_multistatus(reply.body);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : caldav::Multistatus{};
  }
  // A reply of those members (from `from`, `count` of them), cut or not, with that token.
  static Reply reply_of(const caldav::Multistatus& all, std::size_t from, std::size_t count, bool cut,
                        const std::optional<std::string>& token, const std::string& collection) {
    std::string inner;
    std::size_t at = 0;
    for (const auto& item : all.items) {
      if (item.href.ends_with("/events/")) continue;
      if (at++ < from || at > from + count) continue;
      inner += fmt::format(
          "<d:response><d:href>{}</d:href><d:propstat><d:prop><d:getetag>{}</d:getetag></d:prop>"
          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
          caldav::xml_escape(item.href), caldav::xml_escape(item.etag));
    }
    if (cut)
      inner += "<d:response><d:href>" + collection +
               "</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status><d:error>"
               "<d:number-of-matches-within-limits/></d:error></d:response>";
    if (token) inner += "<d:sync-token>" + caldav::xml_escape(*token) + "</d:sync-token>";
    return Reply::text(R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">)" + inner +
                           "</d:multistatus>",
                       "application/xml; charset=utf-8", 207);
  }
  std::optional<Reply> answer(const Recorded& r) {
    const bool listing = r.method == "REPORT" && r.body.find("sync-collection") != std::string::npos;
    const bool from_start = r.body.find("<d:sync-token></d:sync-token>") != std::string::npos;
    if (listing && !from_start && refuse_token) {
      refuse_token = false;
      return Reply::text(R"(<d:error xmlns:d="DAV:"><d:valid-sync-token/></d:error>)", "application/xml", 403);
    }
    if (listing && from_start && cut) {
      // The first third of the members, and a token up to there (or none).
      const bool way_on = *cut;
      cut.reset();
      caldav::Multistatus all = whole();
      return reply_of(all, 0, all.items.size() / 3, true,
                      way_on ? std::optional<std::string>("cut-after-third") : std::nullopt, events);
    }
    if (listing && r.body.find("<d:sync-token>cut-after-third</d:sync-token>") != std::string::npos) {
      // The rest, cut again once, then Radicale's own token.
      caldav::Multistatus all = whole();
      const std::size_t third = all.items.size() / 3;
      return reply_of(all, third, third, true, "cut-after-two-thirds", events);
    }
    if (listing && r.body.find("<d:sync-token>cut-after-two-thirds</d:sync-token>") != std::string::npos) {
      caldav::Multistatus all = whole();
      const std::size_t third = all.items.size() / 3;
      return reply_of(all, 2 * third, all.items.size(), false, all.sync_token, events);
    }
    return fault ? fault(r) : std::nullopt;
  }
};

// The ERP and one calendar side, with a profile.
struct Sides {
  test::FakeErp erp;
  std::unique_ptr<Calendar> cal;
  CalProfile profile;
  std::string ana = erp.user_id("ana");
  SyncScope scope{ana, {}};

  explicit Sides(std::unique_ptr<Calendar> calendar) : cal(std::move(calendar)) {
    profile.email = kUser;
    profile.calendar_id = kCal;
  }
  SyncReport round() {
    vrem_api::VremApi vrem{erp.url(), test::FakeErp::token_for("ana", "acme"), std::nullopt,
                           vrem_api::Timings{.request = 10s, .poll_interval = 0ms}};
    auto side = cal->side();
    erp.clear();
    cal->clear();
    cal->waits.clear();
    return platform::block_on(run(profile, scope, *side, vrem, "2024-06-01T00:00:00+00:00"));
  }
  std::string erp_event(std::string name) {
    return erp.events().add(ana, {{"name", std::move(name)},
                                   {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}}}});
  }
  std::string calendar_id_of(const std::string& erp_id) const { return profile.map.at(erp_id).google_id; }
  bool trashed(const std::string& erp_id) { return erp.events().doc(erp_id)->value("is_trash", false); }
  // The title of the calendar event that carries the ERP id ("" when none).
  std::string title_on_calendar(const std::string& erp_id) {
    for (const auto& [id, e] : cal->live())
      if (e.first == erp_id) return e.second;
    return "";
  }
  // Every live ERP event of Ana once on the calendar under its name, and nothing else there.
  void expect_in_step(const std::string& what) {
    std::map<std::string, int> on_calendar, in_erp;
    for (const auto& [id, e] : cal->live()) ++on_calendar[e.first + " " + e.second];
    for (const auto& d : erp.events().all())
      if (!d.value("is_trash", false)) ++in_erp[d["_id"]["$oid"].get<std::string>() + " " + d["name"].get<std::string>()];
    EXPECT_EQ(on_calendar, in_erp) << what;
  }
};

struct Case {
  const char* what;
  // Set on the sides after the changes and before the faulty round.
  std::function<void(Sides&)> fault;
  std::function<void(Sides&, const SyncReport&)> check;  // of the faulty round
  std::function<void(Sides&)> after;                      // of the clean rounds after it
};

// The ERP events: mine[0] is edited in the ERP, mine[1] on the phone, before the faulty round.
std::vector<std::string> mine;

TEST(SyncSides, FaultsOnEitherCalendarSideLoseNothing) {
  const std::vector<Case> cases = {
      {"a whole listing that never says it ended",
       [](Sides& s) {
         s.cal->expire_token();
         s.cal->cut_whole_listing(false);
       },
       [](Sides& s, const SyncReport& r) {
         ASSERT_FALSE(r.errors.empty());
         EXPECT_EQ(r.errors.front(), kUnended);
         EXPECT_EQ(r.deleted, 0u);
         EXPECT_EQ(s.profile.map.size(), 10u);  // nothing unpaired
         for (const auto& id : mine) EXPECT_FALSE(s.trashed(id));
       },
       [](Sides& s) {
         for (const auto& id : mine) EXPECT_FALSE(s.trashed(id));
       }},
      {"a whole listing cut short and followed to its end",
       [](Sides& s) {
         s.cal->expire_token();
         s.cal->cut_whole_listing(true);
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_TRUE(r.errors.empty()) << r.errors.front();
         EXPECT_EQ(r.deleted, 0u);
         for (const auto& id : mine) EXPECT_FALSE(s.trashed(id));
       },
       {}},
      {"a refused token and a phone deletion in the gap",
       [](Sides& s) {
         s.cal->expire_token();
         s.cal->phone_delete(s.calendar_id_of(mine[2]));
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_TRUE(r.errors.empty()) << r.errors.front();
         EXPECT_EQ(r.deleted, 1u);
         EXPECT_TRUE(s.trashed(mine[2]));
         for (std::size_t i = 3; i < mine.size(); ++i) EXPECT_FALSE(s.trashed(mine[i]));
       },
       {}},
      {"a phone edit between the read and the write",
       [](Sides& s) {
         const std::string id = s.calendar_id_of(mine[0]);
         auto done = std::make_shared<bool>(false);
         s.cal->intercept([&s, id, done](const Recorded& r) -> std::optional<Reply> {
           if (!*done && s.cal->is_write(r, id)) {
             *done = true;
             s.cal->phone_edit(id, "antes 0 no celular");
           }
           return std::nullopt;
         });
       },
       [](Sides&, const SyncReport& r) { EXPECT_GE(r.conflicts, 1u); },
       [](Sides& s) {
         EXPECT_EQ(s.erp.events().doc(mine[0])->at("name"), "antes 0 no celular");
         EXPECT_EQ(s.title_on_calendar(mine[0]), "antes 0 no celular");
       }},
      {"a phone deletion between the read and the write",
       [](Sides& s) {
         const std::string id = s.calendar_id_of(mine[0]);
         auto done = std::make_shared<bool>(false);
         s.cal->intercept([&s, id, done](const Recorded& r) -> std::optional<Reply> {
           if (!*done && s.cal->is_write(r, id)) {
             *done = true;
             s.cal->phone_delete(id);
           }
           return std::nullopt;
         });
       },
       [](Sides&, const SyncReport&) {},
       [](Sides& s) {
         EXPECT_TRUE(s.trashed(mine[0]));  // the phone's deletion holds: not written back
         EXPECT_FALSE(s.profile.map.contains(mine[0]));
       }},
      {"403 rateLimitExceeded on every write",
       [](Sides& s) {
         s.cal->intercept([&s](const Recorded& r) -> std::optional<Reply> {
           if (s.cal->is_write(r)) return s.cal->quota();
           return std::nullopt;
         });
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_EQ(r.errors, std::vector<std::string>{kRateLimited});  // one error, not one per request
         std::size_t writes = 0;
         for (const auto& q : s.cal->requests()) writes += s.cal->is_write(q);
         EXPECT_EQ(writes, 5u);  // one write tried five times, then the round ended
         ASSERT_EQ(s.cal->waits.size(), 4u);
         for (std::size_t i = 1; i < s.cal->waits.size(); ++i) EXPECT_GE(s.cal->waits[i], s.cal->waits[i - 1]);
         EXPECT_EQ(s.profile.last_error, kRateLimited);
       },
       {}},
      {"429 with Retry-After: 3 on three writes",
       [](Sides& s) {
         auto left = std::make_shared<int>(3);
         s.cal->intercept([&s, left](const Recorded& r) -> std::optional<Reply> {
           if (*left <= 0 || !s.cal->is_write(r)) return std::nullopt;
           --*left;
           return Reply::status_only(429).with_header("Retry-After", "3");
         });
       },
       [](Sides& s, const SyncReport& r) {
         EXPECT_TRUE(r.errors.empty()) << r.errors.front();
         ASSERT_EQ(s.cal->waits.size(), 3u);  // each try waited as asked, then it went through
         for (auto w : s.cal->waits) EXPECT_GE(w, 3s);
       },
       {}},
  };
  for (int kind = 0; kind < 2; ++kind) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      std::unique_ptr<Calendar> calendar;
      if (kind == 0) calendar = std::make_unique<ApiCalendar>();
      else calendar = std::make_unique<DavCalendar>(fmt::format("faults{}", n));
      Sides s{std::move(calendar)};
      const std::string what = s.cal->name() + ": " + c.what;
      mine.clear();
      for (int i = 0; i < 6; ++i) mine.push_back(s.erp_event("antes " + std::to_string(i)));
      s.cal->phone_add("do celular antes");
      for (int i = 0; i < 2; ++i) {
        SyncReport r = s.round();
        ASSERT_TRUE(r.errors.empty()) << what << ": " << r.errors.front();
      }
      ASSERT_EQ(s.profile.map.size(), 7u) << what;
      // New events on both sides, and an edit on each.
      for (int i = 0; i < 2; ++i) s.erp_event("nova " + std::to_string(i));
      s.cal->phone_add("do celular");
      s.erp.events().edit(mine[0], {{"name", "antes 0 mudou"}});
      s.cal->phone_edit(s.calendar_id_of(mine[1]), "antes 1 mudou");
      ASSERT_TRUE(s.round().errors.empty()) << what;  // in step again: 9 pairs
      ASSERT_EQ(s.profile.map.size(), 10u) << what;
      s.erp.events().edit(mine[0], {{"name", "antes 0 mudou de novo"}});
      s.erp_event("nova 2");
      const CalProfile before = s.profile;
      c.fault(s);
      SyncReport faulty = s.round();
      c.check(s, faulty);
      // A round that failed or was held off keeps both marks.
      if (!faulty.errors.empty() && (faulty.errors.front() == kUnended || faulty.errors.front() == kRateLimited)) {
        EXPECT_EQ(s.profile.sync_token, before.sync_token) << what;
        EXPECT_EQ(s.profile.vrem_mark, before.vrem_mark) << what;
      }
      s.cal->intercept(nullptr);
      bool quiet = false;
      for (int i = 0; i < 4 && !quiet; ++i) {
        SyncReport r = s.round();
        EXPECT_TRUE(r.errors.empty()) << what << ": " << r.errors.front();
        quiet = r.pushed + r.pulled + r.deleted == 0;
      }
      EXPECT_TRUE(quiet) << what;
      s.expect_in_step(what);
      EXPECT_EQ(s.erp.events().doc(mine[1])->at("name"), "antes 1 mudou") << what;
      if (c.after) c.after(s);
      // An idle round after it all writes nothing on either side.
      SyncReport idle = s.round();
      EXPECT_EQ(idle.pushed + idle.pulled + idle.deleted + idle.conflicts, 0u) << what;
      for (const auto& q : s.cal->requests()) EXPECT_FALSE(s.cal->is_write(q)) << what << ": " << q.method << " " << q.path;
    }
  }
}

}  // namespace
}  // namespace vrem::calendar::sync
