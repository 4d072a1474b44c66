// A sync round of the real back end (vrem-ipc, a process of its own) cut
// short at a create of an ERP event: killed once the ERP answered it, killed
// before its answer arrived, or quit normally. After a restart and rounds to
// a fixpoint, every event is there exactly once in the ERP and on the
// calendar (Radicale behind the front that stands in for Google's service).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/caldav_front.hpp"
#include "fakes/erp.hpp"
#include "shared/codec.hpp"
#include "shared/mail_account.hpp"
#include "shared/presets.hpp"
#include "support/ipc_child.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

extern char** environ;

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUser = "ana@example.com";
constexpr const char* kPassword = "abcdefghijklmnop";
constexpr const char* kName = "Vrem · Acme Ltda";

RadicalePeer& radicale() {
  static RadicalePeer peer{{.users = {{kUser, kPassword}}, .rights = "authenticated"}};
  return peer;
}

json sync_scope() { return {{"scope", {{"user_id", ""}, {"card_ids", json::array()}}}}; }

class CutRound : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a step written to a child that was killed fails, it does not end the test
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    calendar = fmt::format("cut-{}-{}", info->name(), ::getpid());
    path = radicale().create_google_calendar(kUser, calendar, calendar);
    front.add_calendar({.id = calendar, .name = kName});
    env = keyring.environment();
    env["XDG_DATA_HOME"] = home.path().string();
    env["VREM_API_URL"] = erp.url();
    env["VREM_GOOGLE_CALDAV_URL"] = front.url();
    env["VREM_IPC_DRAIN_S"] = "5";
    // Two events new on the calendar, one new in the ERP.
    for (const char* name : {"Consulta", "Retorno"})
      radicale().put_event(kUser, path, fmt::format("{}.ics", name),
                           fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Teste//PT\r\nBEGIN:VEVENT\r\n"
                                       "UID:{0}@teste\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:{0}\r\n"
                                       "DTSTART:20240502T130000Z\r\nDTEND:20240502T140000Z\r\nEND:VEVENT\r\n"
                                       "END:VCALENDAR\r\n",
                                       name));
    erp.events().add(erp.user_id("ana"),
                     {{"name", "Reuniao"}, {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}}}});
  }

  // Signs in, saves the mail account with its app password and connects the calendar.
  void connect(IpcChild& child) {
    ASSERT_TRUE(child.started());
    auto who = child.call("login", {{"username", "ana"}, {"password", "pw-ana"}, {"databaseName", "acme"}});
    ASSERT_FALSE(who.contains("ERR")) << who;
    shared::mail::MailAccount a;
    a.label = "Ana";
    a.email = kUser;
    a.auth = shared::mail::MailAuth::Password;
    std::tie(a.imap, a.smtp) = shared::mail::google_servers();
    auto saved = child.call("mail_save_account", {{"input",
                                                  {{"account", json::parse(shared::to_json_text(a))},
                                                   {"password", kPassword},
                                                   {"oauth_session", nullptr}}}});
    ASSERT_TRUE(saved.contains("id")) << saved;
    auto status = child.call("cal_google_connect_mail", {{"accountId", saved["id"]}});
    ASSERT_EQ(status.value("connected", false), true) << status;
    ASSERT_EQ(status.value("last_error", ""), "") << status;
  }

  // A new process on the same data folder syncs until a round writes nothing.
  void restart_to_fixpoint() {
    IpcChild child(env);
    ASSERT_TRUE(child.started());
    for (int i = 0; i < 5; ++i) {
      auto r = child.call("cal_sync_now", sync_scope());
      ASSERT_FALSE(r.contains("ERR")) << r;
      ASSERT_EQ(r["errors"], json::array()) << r;
      if (r["pushed"] == 0 && r["pulled"] == 0 && r["deleted"] == 0) return;
    }
    ADD_FAILURE() << "no fixpoint after five rounds";
  }

  std::map<std::string, int> erp_names() {
    std::map<std::string, int> out;
    for (const auto& d : erp.events().all())
      if (!d.value("is_trash", false)) ++out[d.value("name", "")];
    return out;
  }
  std::map<std::string, int> calendar_names() const {
    const std::string query =
        R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
        R"(<d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/>)"
        R"(</c:comp-filter></c:filter></c:calendar-query>)";
    auto got = radicale().request(kUser, "REPORT", path, query,
                                  {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}});
    std::map<std::string, int> out;
    EXPECT_EQ(got.status, 207) << got.body;
    for (const char* name : {"Consulta", "Retorno", "Reuniao"}) {
      const std::string line = fmt::format("SUMMARY:{}", name);  // no name begins another
      for (auto at = got.body.find(line); at != std::string::npos; at = got.body.find(line, at + 1)) ++out[name];
    }
    return out;
  }
  std::string resource(const std::string& name) const {
    return radicale().request(kUser, "GET", path + name + ".ics").body;
  }
  void expect_once(const char* what) {
    const std::map<std::string, int> once = {{"Consulta", 1}, {"Retorno", 1}, {"Reuniao", 1}};
    EXPECT_EQ(erp_names(), once) << what;
    EXPECT_EQ(calendar_names(), once) << what;
  }

  // The create's answer: the read of the new event after its job finished.
  static bool answers_create(const Recorded& r) {
    return r.method == "GET" && r.path.starts_with("/events/") && !r.path.starts_with("/events/jobs/");
  }

  SecretServicePeer keyring;
  TempDir home{"vrem-cut"};
  FakeErp erp;
  CalDavFront front{radicale()};
  std::string calendar, path;
  std::map<std::string, std::string> env;
};

TEST_F(CutRound, KilledOnceTheErpAnsweredACreate) {
  IpcChild child(env);
  ASSERT_NO_FATAL_FAILURE(connect(child));
  // The round's next request after the create's answer is the tag's read of
  // the calendar event: the process is killed there.
  std::atomic<bool> answered{false};
  erp.events().intercept([&](const Recorded& r) -> std::optional<Reply> {
    if (answers_create(r)) answered = true;
    return std::nullopt;
  });
  front.watch([&](const Recorded& r) {
    if (answered && r.method == "GET") child.kill();
  });
  ASSERT_TRUE(child.send({{"cmd", "cal_sync_now"}, {"args", sync_scope()}, {"id", "sync"}, {"wait", false}}));
  EXPECT_EQ(child.wait(60s), std::optional<int>(-1));  // killed
  ASSERT_TRUE(answered);
  erp.events().intercept({});
  front.watch({});
  restart_to_fixpoint();
  expect_once("killed after the create's answer");
}

TEST_F(CutRound, KilledBeforeTheCreatesAnswerArrived) {
  IpcChild child(env);
  ASSERT_NO_FATAL_FAILURE(connect(child));
  // The ERP holds the new event; the process dies while it waits for the job.
  erp.events().intercept([&](const Recorded& r) -> std::optional<Reply> {
    if (r.path.starts_with("/events/jobs/")) {
      child.kill();
      return Reply::status_only(502);
    }
    return std::nullopt;
  });
  ASSERT_TRUE(child.send({{"cmd", "cal_sync_now"}, {"args", sync_scope()}, {"id", "sync"}, {"wait", false}}));
  EXPECT_EQ(child.wait(60s), std::optional<int>(-1));
  erp.events().intercept({});
  ASSERT_EQ(erp.events().size(), 2u);  // the ERP's own event and the one whose answer was lost
  restart_to_fixpoint();
  expect_once("killed before the create's answer");
}

TEST_F(CutRound, QuitDuringARoundLetsItReachASafePoint) {
  IpcChild child(env);
  ASSERT_NO_FATAL_FAILURE(connect(child));
  std::atomic<bool> quit{false};
  erp.events().intercept([&](const Recorded& r) -> std::optional<Reply> {
    if (answers_create(r) && !quit.exchange(true)) child.send({{"quit", true}});
    return std::nullopt;
  });
  ASSERT_TRUE(child.send({{"cmd", "cal_sync_now"}, {"args", sync_scope()}, {"id", "sync"}, {"wait", false}}));
  EXPECT_EQ(child.wait(60s), std::optional<int>(0));  // ended by the quit, not by a kill
  erp.events().intercept({});
  ASSERT_TRUE(quit);
  // The quit waited for the calendar event that an ERP event was made for
  // to carry that event's id.
  int made = 0;
  for (const auto& d : erp.events().all()) {
    const std::string name = d.value("name", "");
    if (name != "Consulta" && name != "Retorno") continue;
    ++made;
    const std::string text = resource(name);
    EXPECT_NE(text.find("X-VREM-EVENT-ID:" + d["_id"]["$oid"].get<std::string>()), std::string::npos) << text;
  }
  EXPECT_GE(made, 1);
  restart_to_fixpoint();
  expect_once("quit during the round");
}

}  // namespace
}  // namespace vrem::test
