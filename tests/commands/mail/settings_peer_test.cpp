// An account save through the router with the real Secret Service as the
// keychain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "support/peers.hpp"

namespace vrem::commands {
namespace {

TEST(MailSettingsSecretService, SavedPasswordLivesInTheKeychainOnly) {
  test::SecretServicePeer keyring;
  vrem::mail::accounts::set_credential_store(nullptr);
  test::ErpApp env(platform::keychain::make_secret_service());
  ASSERT_TRUE(env.start());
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
  EXPECT_EQ(file.find("senha"), std::string::npos);
  EXPECT_NE(file.find(id), std::string::npos);
}

}  // namespace
}  // namespace vrem::commands
