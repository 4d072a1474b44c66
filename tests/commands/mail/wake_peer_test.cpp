// After a sleep on a network that dropped every connection without a word
// (the recording relay's black hole in front of Dovecot and of the ERP), the
// first page, opening and connection check after the wake answer within
// seconds of the network being back, each on a fresh connection; and a kept
// HTTP connection that died with no wake noticed is tried once more on a
// fresh one before the check fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/runtime.hpp"
#include "platform/wake.hpp"
#include "support/peers.hpp"
#include "support/recording_relay.hpp"

namespace vrem::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace accounts = vrem::mail::accounts;

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

class AfterAWake : public ::testing::Test {
 protected:
  void SetUp() override {
    uid = dovecot.append("alice", "INBOX",
                         "From: Ana <ana@example.com>\r\nTo: alice@example.com\r\nSubject: bom dia\r\n"
                         "Date: Wed, 01 May 2024 10:00:00 +0000\r\nMessage-ID: <m1@example.com>\r\n\r\noi\r\n");
    env.adjust = [this](app::config::Settings& s) { s.api_base_url = "http://127.0.0.1:" + std::to_string(erp_relay.port()); };
    ASSERT_TRUE(env.start());
    shared::mail::MailAccount a;
    a.id = "acc";
    a.email = "alice@example.com";
    a.username = "alice";
    a.imap = {"127.0.0.1", imap_relay.port(), shared::mail::MailSecurity::Plain};
    a.smtp = a.imap;
    ASSERT_TRUE(platform::block_on(accounts::save({a})));
    ASSERT_TRUE(platform::block_on(accounts::set_password("acc", "pw-alice")));
  }

  std::string page() {
    return env.text("mail_list_messages", json{{"accountId", "acc"}, {"folder", "INBOX"}, {"offset", 0}, {"limit", 50}}.dump());
  }
  std::string open() {
    return env.text("mail_get_message", json{{"accountId", "acc"}, {"folder", "INBOX"}, {"uidvalidity", validity},
                                             {"uid", uid}, {"allowRemoteImages", false}}
                                            .dump());
  }
  std::string check() { return env.text("check_connection"); }

  // Runs `call` and answers its reply with the seconds it took.
  template <class F>
  std::pair<std::string, double> timed(F call) {
    auto t0 = std::chrono::steady_clock::now();
    std::string r = call();
    return {r, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }

  static test::DovecotOptions alice_only() {
    test::DovecotOptions o;
    o.users = {{"alice", "pw-alice"}};
    return o;
  }
  test::DovecotPeer dovecot{alice_only()};
  test::ErpApp env;
  test::RecordingRelay imap_relay{dovecot.plain_host(), dovecot.plain_port()};
  test::RecordingRelay erp_relay{"127.0.0.1", port_of(env.erp.url())};
  std::uint32_t uid = 0, validity = 0;
};

bool online_page(const std::string& reply) {
  auto j = json::parse(reply, nullptr, false);
  return j.is_object() && j.contains("messages") && j["messages"].size() == 1 && j["offline"].is_null();
}
bool online_message(const std::string& reply) {
  auto j = json::parse(reply, nullptr, false);
  return j.is_object() && j.contains("summary") && j["offline"].is_null();
}

TEST_F(AfterAWake, ThePageTheOpeningAndTheCheckAnswerOnFreshConnections) {
  // Warm: each keeps its connection (the IMAP session, the HTTP one).
  const std::string first = page();
  ASSERT_TRUE(online_page(first)) << first;
  validity = json::parse(first)["messages"][0].value("uidvalidity", 0u);
  ASSERT_TRUE(online_message(open())) << open();
  ASSERT_EQ(check(), json("Conectado a http://127.0.0.1:" + std::to_string(erp_relay.port())).dump());
  const auto imap_before = imap_relay.connections(), http_before = erp_relay.connections();

  // The machine sleeps (a second at least: a kept connection is judged by
  // whole seconds idle); its network loses every connection; it wakes.
  imap_relay.black_hole();
  erp_relay.black_hole();
  std::this_thread::sleep_for(1200ms);
  platform::note_wake();
  imap_relay.resume();
  erp_relay.resume();

  auto [listed, page_s] = timed([&] { return page(); });
  EXPECT_TRUE(online_page(listed)) << listed;
  EXPECT_LT(page_s, 5.0);
  auto [opened, open_s] = timed([&] { return open(); });
  EXPECT_TRUE(online_message(opened)) << opened;
  EXPECT_LT(open_s, 5.0);
  auto [checked, check_s] = timed([&] { return check(); });
  EXPECT_TRUE(checked.starts_with("\"Conectado a")) << checked;
  EXPECT_LT(check_s, 5.0);
  EXPECT_EQ(imap_relay.connections(), imap_before + 1);
  EXPECT_EQ(erp_relay.connections(), http_before + 1);
}

// No wake was noticed (the network changed under a machine that never
// slept): the check's request on the dead kept connection gets no answer
// within its bound and is sent once more on a fresh one, which answers.
TEST_F(AfterAWake, ADeadKeptHttpConnectionIsTriedOnceOnAFreshOne) {
  ASSERT_TRUE(check().starts_with("\"Conectado a"));
  const auto before = erp_relay.connections();
  erp_relay.black_hole();
  erp_relay.resume();
  auto [checked, seconds] = timed([&] { return check(); });
  EXPECT_TRUE(checked.starts_with("\"Conectado a")) << checked;
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(erp_relay.connections(), before + 1);
  EXPECT_EQ(check(), checked);  // the fresh connection is kept
  EXPECT_EQ(erp_relay.connections(), before + 1);
}

}  // namespace
}  // namespace vrem::commands
