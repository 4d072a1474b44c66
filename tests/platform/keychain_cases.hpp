/*
 * Typed fixture and test patterns that put a Keychain through set, get and remove. Before each
 * test SetUp builds the backend and picks a fresh service name; the tests store under that name or
 * under it with "-other" added, and TearDown removes those entries. A new TYPED_TEST_P must also
 * be listed in the REGISTER_TYPED_TEST_SUITE_P call at the end.
 */
#pragma once
// One table of keychain behaviours, instantiated for every backend:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, KeychainContract, ::testing::Types<Backend>);
// where Backend has `static std::shared_ptr<Keychain> make()`.
#include <gtest/gtest.h>

#include <string>

#include "platform/keychain.hpp"
#include "platform/paths.hpp"

namespace vrem::platform::keychain {

template <class Backend>
class KeychainContract : public ::testing::Test {
 protected:
  void SetUp() override {
    kc = Backend::make();
    // A service name of its own, so runs never see each other's entries.
    service = paths::temp_name("keychain-test");
  }
  void TearDown() override {
    // A test that stores under another account must add it here, or its entry outlives the run in
    // a persistent backend. Results are dropped because a test may have left some accounts unset.
    for (const char* a : {"ana", "bob", "session-token", "joão@exemplo.com.br"}) (void)kc->remove(service, a);
    (void)kc->remove(service + "-other", "ana");
  }
  std::shared_ptr<Keychain> kc;
  std::string service;
};

TYPED_TEST_SUITE_P(KeychainContract);

TYPED_TEST_P(KeychainContract, RoundTripsAndReplaces) {
  // The base class depends on the template parameter, so its members are reached through this->.
  auto& kc = *this->kc;
  const std::string& svc = this->service;
  struct Case {
    std::string account, secret;
  } cases[] = {
      {"ana", "p4ss word"},
      {"joão@exemplo.com.br", "ção €"},
      {"session-token", ""},
      {"bob", std::string(4096, 'k')},
  };
  // The empty secret must come back as an optional holding "", which differs from nullopt for no
  // entry.
  for (const auto& c : cases) {
    ASSERT_TRUE(kc.set(svc, c.account, c.secret)) << c.account;
    auto got = kc.get(svc, c.account);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, std::optional<std::string>(c.secret)) << c.account;
  }
  // The loop already stored "p4ss word" for ana, so this set has to overwrite it.
  ASSERT_TRUE(kc.set(svc, "ana", "second"));
  EXPECT_EQ(kc.get(svc, "ana"), Outcome<std::optional<std::string>>(std::optional<std::string>("second")));
}

TYPED_TEST_P(KeychainContract, EntriesAreKeyedByServiceAndAccount) {
  auto& kc = *this->kc;
  const std::string& svc = this->service;
  ASSERT_TRUE(kc.set(svc, "ana", "one"));
  ASSERT_TRUE(kc.set(svc + "-other", "ana", "two"));
  EXPECT_EQ(*kc.get(svc, "ana"), std::optional<std::string>("one"));
  EXPECT_EQ(*kc.get(svc + "-other", "ana"), std::optional<std::string>("two"));
  // A missing entry is a successful outcome holding nullopt, not an error.
  EXPECT_EQ(*kc.get(svc, "bob"), std::nullopt);
}

TYPED_TEST_P(KeychainContract, RemoveTellsWhetherThereWasAnEntry) {
  auto& kc = *this->kc;
  const std::string& svc = this->service;
  auto missing = kc.remove(svc, "ana");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(kc.set(svc, "ana", "x"));
  EXPECT_EQ(kc.remove(svc, "ana"), Outcome<bool>(true));
  EXPECT_EQ(*kc.get(svc, "ana"), std::nullopt);
}

REGISTER_TYPED_TEST_SUITE_P(KeychainContract, RoundTripsAndReplaces, EntriesAreKeyedByServiceAndAccount,
                            RemoveTellsWhetherThereWasAnEntry);

}  // namespace vrem::platform::keychain
