// A password that Dovecot refuses is not offered again: through the router,
// with every connection of the account counted by a relay in front of the
// server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/mail/mail_fixture.hpp"
#include "support/recording_relay.hpp"

namespace vrem::commands {
namespace {

class MailRefusedLoginDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot.imap().add_user({"refused", "pw-old"});
    ASSERT_TRUE(env.start());
  }
  // The server takes a new password; the account's session is gone (as
  // after a lost connection), so the next command logs in again.
  void change_password(const std::string& password, const std::string& id) {
    // Dovecot sees a changed users file by its modification time, in seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    dovecot.imap().add_user({"refused", password});
    dovecot.state().sessions.invalidate(id);
  }
  bool refused(const std::string& answer) { return answer.find("senha recusados") != std::string::npos; }
  test::ErpApp env;
  test::mailcmd::MailDovecot dovecot{env, "refused", "pw-old"};
};

TEST_F(MailRefusedLoginDovecot, FifteenCommandsAfterAPasswordChangeMakeOneRefusedLogin) {
  test::RecordingRelay relay(dovecot.imap().plain_host(), dovecot.imap().plain_port());
  auto id = dovecot.save(relay.port());
  const std::string account = nlohmann::json{{"accountId", id}}.dump();
  const std::string page =
      nlohmann::json{{"accountId", id}, {"folder", "INBOX"}, {"offset", 0}, {"limit", 20}}.dump();
  ASSERT_FALSE(env.text("mail_list_folders", account).starts_with("ERR"));
  ASSERT_EQ(relay.commands("LOGIN"), 1u);

  // The password changes on the server.
  change_password("pw-new", id);

  for (int i = 0; i < 15; ++i) {
    std::string answer;
    switch (i % 3) {
      case 0: answer = env.text("mail_list_folders", account); break;
      case 1: answer = env.text("mail_list_messages", page); break;
      case 2: answer = env.text("mail_check_new"); break;
    }
    EXPECT_TRUE(refused(answer)) << i << ": " << answer;
  }
  EXPECT_EQ(relay.commands("LOGIN"), 2u);
  EXPECT_EQ(relay.answers("A0001 NO"), 1u);  // LOGIN is a connection's first command

  // The user saves the new password: the next command logs in with it.
  nlohmann::json again = test::mailcmd::account_json(dovecot.imap(), "refused", relay.port(), 1, id);
  ASSERT_FALSE(env.text("mail_save_account", test::mailcmd::save_input(again, "pw-new")).starts_with("ERR"));
  EXPECT_FALSE(env.text("mail_list_folders", account).starts_with("ERR"));
  EXPECT_EQ(relay.commands("LOGIN"), 3u);

  // Saving the same refused password again is the user's word to try it once more.
  change_password("pw-other", id);
  EXPECT_TRUE(refused(env.text("mail_list_folders", account)));
  EXPECT_TRUE(refused(env.text("mail_list_folders", account)));
  EXPECT_EQ(relay.commands("LOGIN"), 4u);
  ASSERT_FALSE(env.text("mail_save_account", test::mailcmd::save_input(again, "pw-new")).starts_with("ERR"));
  EXPECT_TRUE(refused(env.text("mail_list_folders", account)));
  EXPECT_EQ(relay.commands("LOGIN"), 5u);
}

}  // namespace
}  // namespace vrem::commands
