// The keychain table against gnome-keyring's Secret Service on a private bus.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, std::optional<std::string>(secret));
  EXPECT_EQ(kc->remove(service, "ana"), Outcome<bool>(true));
}

}  // namespace
}  // namespace vrem::platform::keychain

namespace vrem::platform::keychain {
namespace {

// Runs `body` in a fresh process of this test binary: GIO keeps one session
// bus per process, so a bus reached by an earlier test would be reused. A
// death test in the "threadsafe" style starts the binary again for this test
// alone. `body` returns its mismatches (empty: all as expected).
template <class F>
void in_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string mismatches = body();
        std::fputs(mismatches.c_str(), stderr);
        std::exit(mismatches.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The mismatches of one keychain call's outcome against the fault expected
// (none: success).
template <class T>
std::string check(const char* what, const Outcome<T>& got, std::optional<Fault> want) {
  if (!want) return got ? "" : fmt::format("{}: failed with {}\n", what, got.error().text);
  if (got) return fmt::format("{}: succeeded\n", what);
  if (got.error().fault != *want) return fmt::format("{}: wrong kind for {}\n", what, got.error().text);
  return "";
}

std::string all_calls(const char* where, std::optional<Fault> want) {
  auto kc = make_secret_service();
  const std::string service = paths::temp_name("keychain-test");
  std::string bad;
  bad += check(fmt::format("{} set", where).c_str(), kc->set(service, "ana", "pw"), want);
  bad += check(fmt::format("{} get", where).c_str(), kc->get(service, "ana"), want);
  bad += check(fmt::format("{} remove", where).c_str(), kc->remove(service, "ana"), want);
  return bad;
}

TEST(SecretServiceKeychain, NoSessionBusIsUnavailable) {
  struct Case {
    const char* what;
    std::optional<std::string> address;  // none: unset
  } cases[] = {
      {"bus address pointing nowhere", "unix:path=/nonexistent/vrem-test/bus"},
      {"no bus address and no display to start one", std::nullopt},
  };
  for (const auto& c : cases) {
    in_fresh_process([&] {
      if (c.address) ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address->c_str(), 1);
      else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      return all_calls(c.what, Fault::unavailable);
    });
  }
}

TEST(SecretServiceKeychain, AServiceThatLeavesTheBusIsUnavailable) {
  in_fresh_process([] {
    std::string bad;
    {
      vrem::test::SecretServicePeer peer;
      bad += all_calls("service present", std::nullopt);
    }
    // The bus stays; nothing on it provides the Secret Service any more.
    bad += all_calls("service gone", Fault::unavailable);
    return bad;
  });
}

}  // namespace
}  // namespace vrem::platform::keychain
