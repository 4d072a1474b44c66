// An account save through the router with the real Secret Service as the
// keychain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/mail/mail_fixture.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "support/peers.hpp"

namespace vrem::commands {
namespace {

// Saves through the router, then checks the result from outside the app: secret-tool must find the
// password, and the account file must hold the id but no trace of the password.
TEST(MailSettingsSecretService, SavedPasswordLivesInTheKeychainOnly) {
  // Declared before `env`, so it is destroyed after it: the keyring outlives the app that uses it.
  test::SecretServicePeer keyring;
  vrem::mail::accounts::set_credential_store(nullptr);
  test::ErpApp env(platform::keychain::make_secret_service());
  ASSERT_TRUE(env.start());
  // The empty id makes this a new account, so the save picks the id that the look-up below needs.
  // The password travels beside the account, not as one of its fields.
  nlohmann::json account = {{"id", ""},          {"label", "Trabalho"}, {"display_name", ""},
                            {"email", "ana@example.com"}, {"username", "ana"},
                            {"imap", {{"host", "127.0.0.1"}, {"port", 1143}, {"security", "plain"}}},
                            {"smtp", {{"host", "127.0.0.1"}, {"port", 1025}, {"security", "plain"}}},
                            {"signature", ""}, {"auth", "password"}, {"notify", true}};
  auto saved = env.text("mail_save_account",
                        nlohmann::json{{"input", {{"account", account}, {"password", "senha do peer"}}}}.dump());
  ASSERT_FALSE(saved.starts_with("ERR")) << saved << "\n" << keyring.log();
  std::string id = nlohmann::json::parse(saved)["id"];

  // Read back by the keychain's own tool, under the account's id.
  auto looked_up = test::run_command({"secret-tool", "lookup", "service", std::string(vrem::mail::accounts::kKeychainService),
                                      "account", id},
                                     {}, keyring.environment());
  EXPECT_EQ(looked_up.output, "senha do peer") << looked_up.errors;
  auto file = env.tmp().read(env.tmp().path() / "data" / "com.vrem.client" / "mail.json");
  // Searching for the first word alone also catches a password stored in part.
  EXPECT_EQ(file.find("senha"), std::string::npos);
  // Guards the check above, which an empty file would pass too.
  EXPECT_NE(file.find(id), std::string::npos);
}

}  // namespace
}  // namespace vrem::commands

namespace vrem::commands {
namespace {

using test::mailcmd::save_input;

// A password account on Dovecot's plain loopback port and the SMTP sink.
nlohmann::json peer_account(const test::DovecotPeer& imap, const test::SmtpPeer& smtp, const std::string& user,
                            std::string id = "") {
  return test::mailcmd::account_json(imap, user, imap.plain_port(), smtp.port(), std::move(id));
}

TEST(MailTestAccount, BothSidesTestedTogetherAndNothingStored) {
  auto& imap = test::shared_peer<test::DovecotPeer>();
  // The Dovecot peer is shared, so this user is added to it; the SMTP peer belongs to this test.
  // Both take the same password because the input carries only one for the two sides.
  imap.add_user({"tester", "pw-imap"});
  test::SmtpPeer smtp({.users = {{"tester", "pw-imap"}}});
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  auto account = peer_account(imap, smtp, "tester");

  EXPECT_EQ(env.text("mail_test_account", save_input(account, "pw-imap")), "null") << imap.log() << smtp.log();
  // Both refuse: one text, the IMAP side's line first.
  auto both = env.text("mail_test_account", save_input(account, "wrong"));
  ASSERT_TRUE(both.starts_with("ERR: IMAP (entrada)")) << both;
  // The leading line break in the search shows that the SMTP failure starts a line of its own.
  auto smtp_at = both.find("\nSMTP (saída)");
  EXPECT_NE(smtp_at, std::string::npos) << both;
  // The sending side alone: only its failure.
  auto only_smtp = account;
  // Nothing is expected to listen on this port, while the IMAP side still accepts the login, so
  // just one side fails.
  only_smtp["smtp"]["port"] = test::free_port();
  auto one = env.text("mail_test_account", save_input(only_smtp, "pw-imap"));
  EXPECT_TRUE(one.starts_with("ERR: SMTP (saída)")) << one;
  EXPECT_EQ(one.find("IMAP"), std::string::npos) << one;

  // Without a password: a new account has none to test with, a stored one its own.
  EXPECT_EQ(env.text("mail_test_account", save_input(account, std::nullopt)), "ERR: Informe a senha da conta.");
  auto saved = env.text("mail_save_account", save_input(account, "pw-imap"));
  ASSERT_FALSE(saved.starts_with("ERR")) << saved;
  std::string id = nlohmann::json::parse(saved)["id"];
  auto data = env.tmp().path() / "data" / "com.vrem.client" / "mail.json";
  // Taken after the save and compared at the end, so any write by the later tests of the account
  // shows up.
  auto before = env.tmp().read(data);
  // The blanks around the id are accepted here, whereas `mail_save_account` refuses a padded id as
  // not found.
  EXPECT_EQ(env.text("mail_test_account", save_input(peer_account(imap, smtp, "tester", " " + id + " "), std::nullopt)),
            "null");
  // Replaces only the keychain entry; Dovecot still expects "pw-imap". The refusal that follows
  // thus proves that the stored password was the one tried.
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password(id, "stale")));
  EXPECT_TRUE(env.text("mail_test_account", save_input(peer_account(imap, smtp, "tester", id), std::nullopt))
                  .starts_with("ERR: IMAP (entrada)"));
  // An id with no keychain entry gets a different text from the empty id above, which is simply
  // asked for a password.
  EXPECT_EQ(env.text("mail_test_account", save_input(peer_account(imap, smtp, "tester", "unknown-id"), std::nullopt)),
            "ERR: A senha desta conta não está no chaveiro; edite a conta e informe a senha.");
  EXPECT_EQ(env.tmp().read(data), before);
  // A refused login leaves the stored password as it was.
  EXPECT_EQ(env.secret(vrem::mail::accounts::kKeychainService, id), "stale");
}

}  // namespace
}  // namespace vrem::commands
