// The second identity's state on its own: the four changes and their codes,
// the user id check and the status report.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "commands/identity.hpp"

using vrem::commands::identity::DualSession;
using vrem::commands::identity::DualState;
using vrem::commands::identity::Secondary;
using vrem::commands::identity::identity_status;
using vrem::commands::identity::valid_user_id;

namespace {

// An impersonated identity has no password, because it was not obtained by a login. The token can
// be chosen so that a test can tell which identity is held.
Secondary second(std::string role, bool impersonated = false, std::string token = "tok-2") {
  Secondary s;
  s.token = std::move(token);
  s.info.username = "second";
  s.info.database = "acme";
  s.info.role = std::move(role);
  s.password = impersonated ? "" : "pw-2";
  s.impersonated = impersonated;
  return s;
}

// Packs the three flags into one string, such as "held,active,impersonated", so that one
// comparison checks them together.
std::string status_of(DualState& dual) {
  auto st = identity_status(dual);
  return std::string(st.has_secondary ? "held" : "none") + (st.secondary_active ? ",active" : "") +
         (st.impersonated ? ",impersonated" : "");
}

}  // namespace

// Exactly one of the two roles must be root. The comparison is case-sensitive: "Root" with "owner"
// is refused as two non-root accounts, while "root" with "ROOT" attaches because the second does
// not count as root. An empty role counts as not root. A refusal leaves the session empty.
TEST(DualSession, AttachNeedsExactlyOneRootIdentity) {
  struct Case {
    const char* primary;
    const char* secondary;
    const char* error;  // nullptr: attached
  } cases[] = {
      {"root", "owner", nullptr},       {"member", "root", nullptr},
      {"root", "root", "dual-same-kind"}, {"owner", "member", "dual-same-kind"},
      {"Root", "owner", "dual-same-kind"}, {"root", "ROOT", nullptr},
      {"", "root", nullptr},
  };
  for (const auto& c : cases) {
    DualSession s;
    auto r = s.attach(c.primary, second(c.secondary));
    if (c.error) {
      ASSERT_FALSE(r) << c.primary << "/" << c.secondary;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(s.secondary);
      EXPECT_FALSE(s.active);
    } else {
      EXPECT_TRUE(r) << c.primary << "/" << c.secondary;
      EXPECT_TRUE(s.secondary && s.active);
    }
  }
}

TEST(DualSession, AHeldIdentityBlocksAttachAndAnActiveOneBlocksImpersonation) {
  DualSession s;
  ASSERT_TRUE(s.attach("root", second("owner", false, "paired")));
  ASSERT_TRUE(s.toggle());  // now inactive
  // Switching away does not release the identity: it is inactive but still held, so attach refuses
  // and the first token stays.
  auto again = s.attach("root", second("owner"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "dual-already-paired");
  EXPECT_EQ(s.secondary->token, "paired");

  // An inactive paired login gives way to an impersonation.
  ASSERT_TRUE(s.replace_with_impersonation("root", second("member", true, "imp")));
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.secondary->impersonated);
  EXPECT_EQ(s.secondary->token, "imp");

  // While it is active nothing replaces it.
  auto blocked = s.replace_with_impersonation("root", second("member", true, "other"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "impersonate-root-secondary");
  EXPECT_EQ(s.secondary->token, "imp");

  // An inactive one is dropped even when the new target is refused.
  ASSERT_TRUE(s.toggle());
  // The held identity is dropped before the roles are compared. Root on root is then refused, and
  // the session ends up with neither the old identity nor the new one.
  auto same = s.replace_with_impersonation("root", second("root", true));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "dual-same-kind");
  EXPECT_FALSE(s.secondary);
  EXPECT_FALSE(s.active);
}

TEST(DualSession, ToggleAndEndImpersonation) {
  DualSession s;
  auto none = s.toggle();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "dual-no-secondary");
  EXPECT_EQ(s.end_impersonation().error(), "dual-not-impersonated");

  ASSERT_TRUE(s.attach("root", second("owner", false, "paired")));
  auto off = s.toggle();
  ASSERT_TRUE(off);
  // toggle has two layers: the outer one says whether it worked, the inner one holds the token and
  // profile when the second identity becomes active. Switching off is thus a success with an empty
  // inner value.
  EXPECT_FALSE(*off);
  EXPECT_FALSE(s.active);
  auto on = s.toggle();
  ASSERT_TRUE(on && *on);
  EXPECT_EQ((*on)->first, "paired");
  EXPECT_EQ((*on)->second.username, "second");
  EXPECT_TRUE(s.active);
  // A paired login is not ended by end_impersonation.
  EXPECT_EQ(s.end_impersonation().error(), "dual-not-impersonated");
  EXPECT_TRUE(s.secondary && s.active);

  DualSession imp;
  ASSERT_TRUE(imp.replace_with_impersonation("root", second("owner", true)));
  // Ending works on an inactive impersonation too; it need not be switched back on first.
  ASSERT_TRUE(imp.toggle());
  EXPECT_TRUE(imp.end_impersonation());
  EXPECT_FALSE(imp.secondary);
  EXPECT_FALSE(imp.active);
}

// The generation changes when an identity is stored, not when it is switched on or off, so a
// remembered value tells whether the same identity is still held.
TEST(DualSession, EveryStoredIdentityGetsANewGeneration) {
  DualSession s;
  ASSERT_TRUE(s.attach("root", second("owner")));
  auto first = s.generation;
  ASSERT_TRUE(s.toggle());
  ASSERT_TRUE(s.toggle());
  EXPECT_EQ(s.generation, first);
  // The two toggles above left the identity active, and an active one cannot be replaced, so a
  // third is needed first.
  ASSERT_TRUE(s.toggle());
  ASSERT_TRUE(s.replace_with_impersonation("root", second("owner", true)));
  EXPECT_NE(s.generation, first);
}

// An id is exactly 24 hex digits in either case, with no trimming. The entry ending in \xc3\xa1 is
// 22 digits and two bytes, so its length in bytes is right and only the digit check can refuse it.
TEST(DualState, ValidUserId) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"64b0000000000000000000a1", true},
      {"ABCDEF0123456789abcdef01", true},
      {"64b0000000000000000000a", false},
      {"64b0000000000000000000a12", false},
      {"64b0000000000000000000ag", false},
      {" 64b0000000000000000000a1", false},
      {"64b0000000000000000000\xc3\xa1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_user_id(c.id), c.valid) << c.id;
}

TEST(DualState, StatusReportsTheHeldIdentityAndSurvivesAFailedHolder) {
  DualState dual;
  EXPECT_EQ(status_of(dual), "none");
  {
    // The inner block ends the lock before the status is asked for.
    auto s = dual.lock();
    ASSERT_TRUE(s->replace_with_impersonation("root", second("owner", true)));
  }
  EXPECT_EQ(status_of(dual), "held,active,impersonated");

  // A holder that fails half-way leaves the session as it was then.
  try {
    // The exception releases the lock on its way out. What was changed before it stays, so the
    // identity is still held but no longer active.
    auto s = dual.lock();
    s->active = false;
    throw std::runtime_error("broken");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(status_of(dual), "held,impersonated");
}
