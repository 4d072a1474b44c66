// Account secrets against the real Secret Service (gnome-keyring).
#include <gtest/gtest.h>

#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace vrem::mail::accounts {
namespace {

TEST(SecretServiceSecrets, ChunkedRoundTripReplaceAndDelete) {
  test::SecretServicePeer peer;
  auto previous = platform::keychain::set_keychain(platform::keychain::make_secret_service());
  set_credential_store(nullptr);

  std::string big;
  for (int i = 0; i < 1300; ++i) big += (i % 7 == 0) ? "\xF0\x9F\x94\x91" : "k";  // pairs among single units
  ASSERT_TRUE(platform::block_on(set_password("acc-peer", big))) << peer.log();
  auto got = platform::block_on(get_secret("acc-peer"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, big);

  SystemKeyring keyring;
  auto main = keyring.read("acc-peer");
  ASSERT_TRUE(main && *main);
  EXPECT_TRUE(std::holds_alternative<Manifest>(manifest(**main)));

  // Replaced by a short secret: the main item holds it, the chunks are gone.
  ASSERT_TRUE(platform::block_on(set_password("acc-peer", "short one")));
  got = platform::block_on(get_secret("acc-peer"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "short one");
  auto chunk = keyring.read(chunk_key("acc-peer", 'a', 0));
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(*chunk);

  platform::block_on(delete_password("acc-peer"));
  got = platform::block_on(get_secret("acc-peer"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  platform::keychain::set_keychain(previous);
}

}  // namespace
}  // namespace vrem::mail::accounts
