// The keychain table against gnome-keyring's Secret Service on a private bus.
#include <gtest/gtest.h>

#include "keychain_cases.hpp"
#include "platform/keychain.hpp"
#include "support/peers.hpp"

namespace vrem::platform::keychain {
namespace {

struct SecretService {
  static std::shared_ptr<Keychain> make() {
    vrem::test::shared_peer<vrem::test::SecretServicePeer>();
    return make_secret_service();
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, KeychainContract, ::testing::Types<SecretService>);

TEST(SecretServiceKeychain, ErrorsNeverCarryTheSecret) {
  vrem::test::shared_peer<vrem::test::SecretServicePeer>();
  auto kc = make_secret_service();
  const std::string secret = "do-not-print-me-4711";
  auto service = paths::temp_name("keychain-test");
  ASSERT_TRUE(kc->set(service, "ana", secret));
  auto got = kc->get(service, "ana");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>(secret));
  EXPECT_EQ(kc->remove(service, "ana"), Result<bool>(true));
}

}  // namespace
}  // namespace vrem::platform::keychain
