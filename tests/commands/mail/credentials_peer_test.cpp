// A mail command's login method read from the real Secret Service.
#include <gtest/gtest.h>

#include "commands/mail/credentials.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "support/peers.hpp"

namespace vrem::commands::mail {
namespace {

TEST(MailCredentialsSecretService, PasswordAccountResolvesFromTheKeyring) {
  test::SecretServicePeer keyring;
  test::ErpApp env(platform::keychain::make_secret_service());
  // Null puts the default store back, so the secrets go through the keychain given to env and not
  // through one set earlier.
  vrem::mail::accounts::set_credential_store(nullptr);
  shared::mail::MailAccount a;
  a.id = "peer-acc";
  a.email = "ana@gmail.com";
  a.username = a.email;
  a.imap = {"imap.gmail.com", 993, shared::mail::MailSecurity::Tls};
  a.smtp = {"smtp.gmail.com", 465, shared::mail::MailSecurity::Tls};
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::save({a})));
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password("peer-acc", "abcd efgh ijkl mnop"))) << keyring.log();

  MailState state;
  auto r = platform::block_on(credentials(state, "peer-acc"));
  ASSERT_TRUE(r) << r.error();
  auto c = platform::block_on(r->second.credential(false));
  ASSERT_TRUE(c);
  // The blanks that group an app password are gone: 19 characters stored, 16 used. This depends on
  // the account being Gmail's.
  EXPECT_EQ(std::get<vrem::mail::auth::PasswordCredential>(*c).password, "abcdefghijklmnop");

  // A rotated token reaches the same item that the next resolution reads.
  platform::block_on((*on_renew(a))("qrst uvwx"));
  // auth_for takes the account itself, where credentials finds it by id. The same state is passed
  // again, so an answer kept from the first resolution would show here as the old password.
  auto again = platform::block_on(auth_for(state, a));
  ASSERT_TRUE(again);
  auto c2 = platform::block_on(again->credential(false));
  EXPECT_EQ(std::get<vrem::mail::auth::PasswordCredential>(*c2).password, "qrstuvwx");
}

}  // namespace
}  // namespace vrem::commands::mail
