// The IDLE watchers of the running application against Dovecot: logins from
// the keychain, announcements reaching the interface as "mail:news", and
// logout through the router stopping them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/mail/state.hpp"
#include "commands/mail/watch.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "support/eventually.hpp"
#include "support/peers.hpp"
#include "support/recording_relay.hpp"

namespace vrem::commands {
namespace {

using shared::mail::MailAccount;
using test::eventually;

MailAccount account(const std::string& user, std::uint16_t port) {
  MailAccount a;
  a.id = "id-" + user;
  a.username = user;
  a.imap = {"127.0.0.1", port, shared::mail::MailSecurity::Plain};
  return a;
}

std::vector<std::string> news_of(test::ErpApp& env) {
  std::vector<std::string> out;
  for (auto& e : dynamic_cast<platform::shell::Headless&>(env.app().backend()).events())
    if (e.name == "mail:news") out.push_back(e.payload);
  return out;
}

TEST(MailWatch, NewsReachTheInterfaceAndLogoutStopsEveryWatcher) {
  auto& peer = test::shared_peer<test::DovecotPeer>();
  for (const char* user : {"watch1", "watch2"}) {
    peer.add_user({user, std::string("pw-") + user});
    peer.create_mailbox(user, "INBOX");
  }
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  auto& state = env.app().state<mail::MailState>();
  for (const char* user : {"watch1", "watch2"})
    ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password(std::string("id-") + user, std::string("pw-") + user)));
  // The first account through a relay that shows when it is in IDLE; the
  // third has no password in the keychain and gets no watcher.
  test::RecordingRelay relay(peer.plain_host(), peer.plain_port());
  testing::internal::CaptureStderr();
  platform::block_on(mail::watch_inboxes(env.app(), state,
                                         {account("watch1", relay.port()), account("watch2", peer.plain_port()),
                                          account("watch3", peer.plain_port())}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.idle.watched(), (std::vector<std::string>{"id-watch1", "id-watch2"}));
  EXPECT_EQ(err.find("watch3"), std::string::npos) << err;
  ASSERT_TRUE(eventually([&] { return relay.answers("+ ") >= 1 && peer.connections("watch2") == 1; })) << peer.log();

  peer.append("watch1", "INBOX", "Subject: oi\r\n\r\ncorpo\r\n");
  ASSERT_TRUE(eventually([&] { return relay.answers("+ ") >= 2; }));
  EXPECT_EQ(news_of(env), (std::vector<std::string>{nlohmann::json{{"account_id", "id-watch1"}}.dump()}));

  EXPECT_EQ(env.text("logout"), "null");
  EXPECT_TRUE(state.idle.watched().empty());
  EXPECT_TRUE(eventually([&] { return relay.open_connections() == 0 && peer.connections("watch2") == 0; }));
  EXPECT_EQ(relay.connections(), 1u);
}

}  // namespace
}  // namespace vrem::commands
