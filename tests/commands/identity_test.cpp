// The second identity through the router against the fake ERP: paired
// logins, impersonation, switching back and forth, renewals handed to the
// second identity, and renewals that end after their identity was dropped.
// Every step checks which token each request the ERP received carried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/session_fixture.hpp"

using nlohmann::json;
using vrem::test::ErpApp;
using vrem::test::ErpUser;

namespace {

constexpr const char* kAnaId = "64b0000000000000000000a1";
constexpr const char* kEvaId = "64b0000000000000000000c3";

std::string creds(const std::string& user, const std::string& password, const std::string& db) {
  return json{{"username", user}, {"password", password}, {"databaseName", db}}.dump();
}

std::string target(const std::string& id, const std::string& user, const std::string& db) {
  return json{{"userId", id}, {"username", user}, {"databaseName", db}}.dump();
}

std::string impersonate_path(const std::string& id) { return "/admin/users/" + id + "/impersonate"; }

class IdentityTest : public ::testing::Test {
 protected:
  ErpApp env;
  void SetUp() override { ASSERT_TRUE(env.start()); }

  // Every request since the last call, as "METHOD path token" ("-" without
  // a token), and forgets them.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : env.erp.requests()) {
      auto auth = r.header("Authorization");
      out.push_back(r.method + " " + r.path + " " + (auth ? auth->substr(7) : "-"));
    }
    env.erp.clear();
    return out;
  }

  // The answer of a command that must succeed, parsed.
  json ok(const std::string& name, const std::string& payload = "{}") {
    auto r = env.call(name, payload);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? json::parse(r->data) : json();
  }

  std::string status() { return env.text("identity_status"); }

  void sign_in(const std::string& user, const std::string& db) {
    ASSERT_EQ(ok("login", creds(user, "pw-" + user, db))["username"], user);
    env.erp.clear();
  }
};

const char* const kNone = R"({"has_secondary":false,"secondary_active":false,"impersonated":false})";
const char* const kPairedActive = R"({"has_secondary":true,"secondary_active":true,"impersonated":false})";
const char* const kPairedInactive = R"({"has_secondary":true,"secondary_active":false,"impersonated":false})";
const char* const kImpersonatedActive = R"({"has_secondary":true,"secondary_active":true,"impersonated":true})";
const char* const kImpersonatedInactive = R"({"has_secondary":true,"secondary_active":false,"impersonated":true})";

using Seen = std::vector<std::string>;

}  // namespace

TEST_F(IdentityTest, PairedLoginSwitchesBackAndForthAndTakesOverRenewals) {
  sign_in("rui", "acme");

  testing::internal::CaptureStderr();
  json paired = ok("dual_login", creds("ana", "pw-ana", "acme"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(paired["username"], "ana");
  EXPECT_EQ(paired["database"], "acme");
  EXPECT_EQ(paired["role"], "owner");
  EXPECT_EQ(seen(), (Seen{"POST /login -", "GET /current-user tok-ana-acme", "GET /me/tenants tok-ana-acme"}));
  EXPECT_NE(err.find("[dual] secundária ativa: ana (owner)"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw-ana"), std::string::npos) << err;
  EXPECT_EQ(status(), kPairedActive);
  EXPECT_EQ(env.token(), "tok-ana-acme");

  // Every command now acts as the second identity.
  EXPECT_EQ(ok("check_auth")["username"], "ana");
  EXPECT_EQ(ok("refresh_current_user")["username"], "ana");
  EXPECT_EQ(seen(), (Seen{"GET /current-user tok-ana-acme", "GET /me/tenants tok-ana-acme"}));
  EXPECT_EQ(env.text("dual_login", creds("eva", "pw-eva", "delta")), "ERR: dual-already-paired");
  EXPECT_EQ(seen(), Seen{});

  // To the primary user, answered from the session store, and back.
  json primary = ok("switch_identity");
  EXPECT_EQ(primary["username"], "rui");
  EXPECT_EQ(primary["role"], "root");
  EXPECT_EQ(env.token(), "tok-rui-acme");
  EXPECT_EQ(status(), kPairedInactive);
  EXPECT_EQ(env.text("dual_login", creds("eva", "pw-eva", "delta")), "ERR: dual-already-paired");
  EXPECT_EQ(ok("switch_identity")["username"], "ana");
  EXPECT_EQ(env.token(), "tok-ana-acme");
  EXPECT_EQ(seen(), Seen{});

  // A login signs the paired user in again, under its own name, with the
  // password given; the primary session is left alone.
  env.erp.set_password("ana", "pw-new");
  json after = ok("login", creds("typed", "pw-new", "beta"));
  EXPECT_EQ(after["username"], "ana");
  EXPECT_EQ(after["database"], "beta");
  auto logins = env.erp.requests_to("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, "username=ana&password=pw-new&database_name=beta");
  EXPECT_EQ(env.token(), "tok-ana-beta");
  EXPECT_FALSE(env.password_of("typed"));
  EXPECT_EQ(env.password_of("rui"), "pw-rui");
  EXPECT_EQ(env.session_file()["username"], "rui");
  EXPECT_EQ(env.session_file()["database"], "acme");
  EXPECT_EQ(env.session_secret(), "tok-rui-acme");
  env.erp.clear();

  // The silent re-login then uses that password and the database it is in.
  EXPECT_EQ(env.text("silent_reauth"), "null");
  logins = env.erp.requests_to("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, "username=ana&password=pw-new&database_name=beta");
  EXPECT_EQ(env.session_secret(), "tok-rui-acme");
  env.erp.clear();

  // A paired login is not an impersonation; logout drops it.
  EXPECT_EQ(env.text("end_impersonation"), "ERR: dual-not-impersonated");
  EXPECT_EQ(status(), kPairedActive);
  EXPECT_EQ(env.text("logout"), "null");
  EXPECT_EQ(status(), kNone);
  EXPECT_FALSE(env.token());
  EXPECT_EQ(env.text("switch_identity"), "ERR: dual-no-secondary");
  EXPECT_EQ(seen(), Seen{});
}

TEST_F(IdentityTest, PairedLoginNeedsExactlyOneRootAndASession) {
  EXPECT_EQ(env.text("dual_login", creds("ana", "pw-ana", "acme")), "ERR: not authenticated");
  EXPECT_EQ(seen(), Seen{});

  // Two accounts that are not root: the ERP signs the second one in, and
  // its token is thrown away.
  sign_in("ana", "acme");
  EXPECT_EQ(env.text("dual_login", creds("eva", "pw-eva", "delta")), "ERR: dual-same-kind");
  EXPECT_EQ(seen(), (Seen{"POST /login -", "GET /current-user tok-eva-delta", "GET /me/tenants tok-eva-delta"}));
  EXPECT_EQ(env.token(), "tok-ana-acme");
  EXPECT_EQ(status(), kNone);

  // Two root accounts.
  env.erp.add_user(ErpUser{"ivo", "pw-ivo", json{{"_id", "64b0000000000000000000d4"}, {"is_root", true}},
                           json{{"docs", json::array()}}, false});
  sign_in("rui", "acme");
  EXPECT_EQ(env.text("dual_login", creds("ivo", "pw-ivo", "acme")), "ERR: dual-same-kind");
  EXPECT_EQ(env.token(), "tok-rui-acme");

  // A refused sign-in is answered as the ERP's failure.
  env.erp.clear();
  auto wrong = env.text("dual_login", creds("ana", "wrong", "acme"));
  EXPECT_TRUE(wrong.starts_with("ERR: 401 ")) << wrong;
  EXPECT_EQ(seen(), (Seen{"POST /login -"}));
  EXPECT_EQ(status(), kNone);
}

TEST_F(IdentityTest, ImpersonationRenewsWithThePrimaryTokenAndEnds) {
  sign_in("rui", "acme");

  testing::internal::CaptureStderr();
  json as_ana = ok("impersonate_user", target(kAnaId, "ana", "acme"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(as_ana["username"], "ana");
  EXPECT_EQ(as_ana["database"], "acme");
  EXPECT_EQ(as_ana["role"], "owner");
  auto imp = env.erp.requests_to(impersonate_path(kAnaId));
  ASSERT_EQ(imp.size(), 1u);
  EXPECT_EQ(imp[0].body, R"({"database_name":"acme"})");
  EXPECT_EQ(seen(), (Seen{"POST " + impersonate_path(kAnaId) + " tok-rui-acme",
                          "GET /current-user tok-ana-acme-by-rui", "GET /me/tenants tok-ana-acme-by-rui"}));
  EXPECT_NE(err.find("[dual] sessão em nome de ana (owner)"), std::string::npos) << err;
  EXPECT_EQ(status(), kImpersonatedActive);
  EXPECT_EQ(env.token(), "tok-ana-acme-by-rui");

  // The impersonated user is not root, so cannot impersonate in turn.
  EXPECT_EQ(env.text("impersonate_user", target(kEvaId, "eva", "delta")), "ERR: impersonate-needs-root");

  // A tenant switch asks the impersonation again for the new tenant, with
  // the primary user's token; the primary session stays where it was.
  testing::internal::CaptureStderr();
  json beta = ok("switch_tenant", json{{"databaseName", "beta"}}.dump());
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(beta["username"], "ana");
  EXPECT_EQ(beta["database"], "beta");
  EXPECT_EQ(beta["role"], "member");
  EXPECT_EQ(env.erp.requests().at(0).body, R"({"database_name":"beta"})");
  EXPECT_EQ(seen(), (Seen{"POST " + impersonate_path(kAnaId) + " tok-rui-acme",
                          "GET /current-user tok-ana-beta-by-rui", "GET /me/tenants tok-ana-beta-by-rui"}));
  EXPECT_NE(err.find("[dual] sessão em nome de ana -> beta"), std::string::npos) << err;
  EXPECT_EQ(env.token(), "tok-ana-beta-by-rui");
  EXPECT_EQ(env.session_file()["database"], "acme");
  EXPECT_EQ(env.session_secret(), "tok-rui-acme");

  // The silent re-login renews it for the tenant it is in now.
  EXPECT_EQ(env.text("silent_reauth"), "null");
  EXPECT_EQ(env.erp.requests().at(0).body, R"({"database_name":"beta"})");
  EXPECT_EQ(seen().at(0), "POST " + impersonate_path(kAnaId) + " tok-rui-acme");

  EXPECT_EQ(ok("switch_identity")["username"], "rui");
  EXPECT_EQ(env.token(), "tok-rui-acme");
  EXPECT_EQ(status(), kImpersonatedInactive);

  // Ending an inactive impersonation returns to the primary user too.
  json back = ok("end_impersonation");
  EXPECT_EQ(back["username"], "rui");
  EXPECT_EQ(back["database"], "acme");
  EXPECT_EQ(env.token(), "tok-rui-acme");
  EXPECT_EQ(status(), kNone);
  EXPECT_EQ(seen(), Seen{});
}

TEST_F(IdentityTest, ImpersonationChecksTargetRoleAndState) {
  // The target is checked before anything else, session included.
  for (const auto& bad : {target(std::string(" ") + kAnaId, "ana", "acme"), target(kAnaId, "ana", " \t "),
                          target("64b0000000000000000000a", "ana", "acme")})
    EXPECT_EQ(env.text("impersonate_user", bad), "ERR: impersonate-invalid-target") << bad;
  EXPECT_EQ(env.text("impersonate_user", target(kAnaId, "ana", "acme")), "ERR: not authenticated");

  sign_in("ana", "acme");
  EXPECT_EQ(env.text("impersonate_user", target(kEvaId, "eva", "delta")), "ERR: impersonate-needs-root");
  // A root second account is active: it may not impersonate.
  ASSERT_EQ(ok("dual_login", creds("rui", "pw-rui", "acme"))["role"], "root");
  env.erp.clear();
  EXPECT_EQ(env.text("impersonate_user", target(kEvaId, "eva", "delta")), "ERR: impersonate-root-secondary");
  EXPECT_EQ(seen(), Seen{});

  // An inactive paired login gives way to an impersonation.
  ASSERT_EQ(env.text("logout"), "null");
  sign_in("rui", "acme");
  ASSERT_EQ(ok("dual_login", creds("ana", "pw-ana", "acme"))["username"], "ana");
  ASSERT_EQ(ok("switch_identity")["username"], "rui");
  EXPECT_EQ(ok("impersonate_user", target(kEvaId, "eva", "delta"))["username"], "eva");
  EXPECT_EQ(status(), kImpersonatedActive);
  EXPECT_EQ(env.token(), "tok-eva-delta-by-rui");

  // A root target, and one the ERP does not know.
  ASSERT_EQ(ok("end_impersonation")["username"], "rui");
  EXPECT_EQ(env.text("impersonate_user", target("64b0000000000000000000b2", "rui", "acme")), "ERR: dual-same-kind");
  EXPECT_EQ(env.token(), "tok-rui-acme");
  auto unknown = env.text("impersonate_user", target("ffffffffffffffffffffffff", "x", "acme"));
  EXPECT_TRUE(unknown.starts_with("ERR: 404 ")) << unknown;
  EXPECT_EQ(status(), kNone);
}

TEST_F(IdentityTest, WithoutAStoredPrimaryTokenNothingRunsAsTheOtherUser) {
  sign_in("rui", "acme");
  ASSERT_EQ(ok("impersonate_user", target(kAnaId, "ana", "acme"))["username"], "ana");
  ASSERT_TRUE(env.keys().remove(vrem::commands::auth::kSessionService, vrem::commands::auth::kSessionAccount));
  env.erp.clear();

  EXPECT_EQ(env.text("switch_tenant", json{{"databaseName", "beta"}}.dump()), "ERR: impersonation-no-reauth");
  EXPECT_EQ(env.text("silent_reauth"), "ERR: impersonation-no-reauth");
  EXPECT_EQ(seen(), Seen{});

  // Switching to the primary user without its token leaves no token at all.
  EXPECT_EQ(env.text("switch_identity"), "ERR: not authenticated");
  EXPECT_EQ(status(), kImpersonatedInactive);
  EXPECT_FALSE(env.token());
  EXPECT_EQ(env.text("check_auth"), "null");

  ASSERT_EQ(ok("switch_identity")["username"], "ana");
  EXPECT_EQ(env.token(), "tok-ana-acme-by-rui");
  EXPECT_EQ(env.text("end_impersonation"), "ERR: not authenticated");
  EXPECT_EQ(status(), kNone);
  EXPECT_FALSE(env.token());
  EXPECT_EQ(env.text("check_auth"), "null");
  EXPECT_EQ(seen(), Seen{});
}

// A renewal whose identity is dropped while its request runs stores nothing
// and leaves the token to whoever dropped it.
TEST_F(IdentityTest, LogoutDuringAPairedReloginWins) {
  sign_in("rui", "acme");
  ASSERT_EQ(ok("dual_login", creds("ana", "pw-ana", "acme"))["username"], "ana");

  env.erp.hold("/login");
  auto renewal = env.call_async("silent_reauth");
  ASSERT_TRUE(env.erp.wait_held("/login", 1));
  EXPECT_EQ(env.text("logout"), "null");
  env.erp.release("/login");
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(renewal))), "ERR: dual-no-secondary");
  EXPECT_FALSE(env.token());
  EXPECT_EQ(status(), kNone);
  EXPECT_EQ(env.text("check_auth"), "null");
}

TEST_F(IdentityTest, EndedOrReplacedImpersonationIsNotRenewed) {
  sign_in("rui", "acme");
  ASSERT_EQ(ok("impersonate_user", target(kAnaId, "ana", "acme"))["username"], "ana");

  // Ended while the renewal runs.
  env.erp.hold(impersonate_path(kAnaId));
  auto renewal = env.call_async("switch_tenant", json{{"databaseName", "beta"}}.dump());
  ASSERT_TRUE(env.erp.wait_held(impersonate_path(kAnaId), 1));
  EXPECT_EQ(ok("end_impersonation")["username"], "rui");
  env.erp.release(impersonate_path(kAnaId));
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(renewal))), "ERR: dual-not-impersonated");
  EXPECT_EQ(env.token(), "tok-rui-acme");
  EXPECT_EQ(status(), kNone);

  // Replaced by another impersonation while the renewal runs: the new one
  // keeps its own token and profile.
  ASSERT_EQ(ok("impersonate_user", target(kAnaId, "ana", "acme"))["username"], "ana");
  env.erp.hold(impersonate_path(kAnaId));
  renewal = env.call_async("silent_reauth");
  ASSERT_TRUE(env.erp.wait_held(impersonate_path(kAnaId), 1));
  ASSERT_EQ(ok("end_impersonation")["username"], "rui");
  ASSERT_EQ(ok("impersonate_user", target(kEvaId, "eva", "delta"))["username"], "eva");
  env.erp.release(impersonate_path(kAnaId));
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(renewal))), "ERR: dual-not-impersonated");
  EXPECT_EQ(env.token(), "tok-eva-delta-by-rui");
  EXPECT_EQ(ok("check_auth")["username"], "eva");
  EXPECT_EQ(status(), kImpersonatedActive);
}
