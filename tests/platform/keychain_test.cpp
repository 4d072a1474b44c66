/*
 * Runs the shared keychain table on the in-memory backend and checks that the process-wide
 * keychain can be swapped.
 */
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include "keychain_cases.hpp"

namespace vrem::platform::keychain {
namespace {

struct Memory {
  static std::shared_ptr<Keychain> make() { return make_memory(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, KeychainContract, ::testing::Types<Memory>);

TEST(Keychain, TheProcessWideKeychainCanBeReplaced) {
  auto mem = make_memory();
  auto previous = set_keychain(mem);
  EXPECT_EQ(keychain(), mem);
  ASSERT_TRUE(keychain()->set("vrem-client", "ana", "s"));
  EXPECT_EQ(*mem->get("vrem-client", "ana"), std::optional<std::string>("s"));
  // Puts the earlier keychain back, so later tests in this process don't use mem.
  set_keychain(previous);
}

}  // namespace
}  // namespace vrem::platform::keychain
