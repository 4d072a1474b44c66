// Tenant switch and silent re-login of the primary user through the router
// against the fake ERP: the session change, the fall-back to signing in
// again, what the store and the keychain hold afterwards, and the failures.
#include <gtest/gtest.h>

#include <string>

#include "commands/session_fixture.hpp"

using nlohmann::json;
using vrem::test::ErpApp;
using vrem::test::Reply;

namespace {

std::string db(const std::string& name) { return json{{"databaseName", name}}.dump(); }

class TenantSwitchTest : public ::testing::Test {
 protected:
  ErpApp env;
  void SetUp() override { ASSERT_TRUE(env.start()); }

  void sign_in(const std::string& user, const std::string& database) {
    auto r = env.call("login", json{{"username", user}, {"password", "pw-" + user}, {"databaseName", database}}.dump());
    ASSERT_TRUE(r) << r.error();
    env.erp.clear();
  }
  void forget_password(const std::string& user) {
    ASSERT_TRUE(env.keys().remove(vrem::commands::auth::kPasswordService, user));
  }
};

}  // namespace

TEST_F(TenantSwitchTest, SessionChangeMovesTheUserIntoTheTenant) {
  sign_in("ana", "acme");
  testing::internal::CaptureStderr();
  auto r = env.call("switch_tenant", db("beta"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  json answer = json::parse(r->data);
  EXPECT_EQ(answer["username"], "ana");
  EXPECT_EQ(answer["database"], "beta");
  EXPECT_EQ(answer["role"], "member");

  auto reqs = env.erp.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/me/session");
  EXPECT_EQ(reqs[0].body, R"({"data_unit_name":"beta"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_EQ(reqs[1].path, "/current-user");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-ana-beta");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok-ana-beta");
  EXPECT_TRUE(env.erp.requests_to("/login").empty());

  EXPECT_EQ(env.token(), "tok-ana-beta");
  EXPECT_EQ(env.session_secret(), "tok-ana-beta");
  json file = env.session_file();
  EXPECT_EQ(file["username"], "ana");
  EXPECT_EQ(file["api_url"], env.erp.url());
  EXPECT_EQ(file["database"], "beta");
  EXPECT_EQ(file["role"], "member");
  EXPECT_EQ(file["user_id"], "64b0000000000000000000a1");
  EXPECT_NE(err.find("[switch_tenant] POST /me/session db=beta"), std::string::npos) << err;
  EXPECT_NE(err.find("[switch_tenant] OK -> beta"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-ana"), std::string::npos) << err;

  // A refusal other than 401 is answered at once.
  env.erp.clear();
  auto refused = env.text("switch_tenant", db("zeta"));
  EXPECT_EQ(refused, "ERR: 403 \u2014 {\"detail\":\"forbidden\"}");
  EXPECT_TRUE(env.erp.requests_to("/login").empty());
  EXPECT_EQ(env.token(), "tok-ana-beta");
  EXPECT_EQ(env.session_file()["database"], "beta");
}

TEST_F(TenantSwitchTest, RefusedTokenFallsBackToTheStoredPassword) {
  sign_in("ana", "acme");
  env.erp.revoke("tok-ana-acme");
  testing::internal::CaptureStderr();
  auto r = env.call("switch_tenant", db("beta"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(r->data)["database"], "beta");
  auto logins = env.erp.requests_to("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, "username=ana&password=pw-ana&database_name=beta");
  EXPECT_EQ(env.token(), "tok-ana-beta");
  EXPECT_NE(err.find("[switch_tenant] /me/session: 401 \u2014 {\"detail\":\"Not authenticated\"} -> re-login com senha"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("pw-ana"), std::string::npos) << err;

  // Without a stored password the fall-back cannot sign in.
  env.erp.revoke("tok-ana-beta");
  forget_password("ana");
  env.erp.clear();
  EXPECT_EQ(env.text("switch_tenant", db("acme")), "ERR: needs-password");
  EXPECT_TRUE(env.erp.requests_to("/login").empty());
  EXPECT_EQ(env.token(), "tok-ana-beta");
  EXPECT_EQ(env.session_file()["database"], "beta");
}

TEST_F(TenantSwitchTest, CentralDatabaseAlwaysSignsInAgain) {
  sign_in("rui", "acme");
  testing::internal::CaptureStderr();
  auto r = env.call("switch_tenant", db("vrem_data"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(r->data)["database"], "vrem_data");
  EXPECT_TRUE(env.erp.requests_to("/me/session").empty());
  ASSERT_EQ(env.erp.requests_to("/login").size(), 1u);
  EXPECT_EQ(env.erp.requests_to("/login")[0].body, "username=rui&password=pw-rui&database_name=vrem_data");
  EXPECT_NE(err.find("[switch_tenant] banco central do root -> re-login com senha"), std::string::npos) << err;
  EXPECT_EQ(env.token(), "tok-rui-vrem_data");

  // Any other spelling is an ordinary tenant.
  env.erp.clear();
  ASSERT_TRUE(env.call("switch_tenant", db("Vrem_data")));
  EXPECT_EQ(env.erp.requests_to("/me/session").size(), 1u);
  EXPECT_TRUE(env.erp.requests_to("/login").empty());

  // Without its password the central database cannot be entered.
  forget_password("rui");
  EXPECT_EQ(env.text("switch_tenant", db("vrem_data")), "ERR: needs-password");
}

TEST_F(TenantSwitchTest, FailuresBeforeAnyChange) {
  // No user name stored.
  EXPECT_EQ(env.text("switch_tenant", db("beta")), "ERR: not authenticated");
  EXPECT_TRUE(env.erp.requests().empty());

  // An answer without a token is quoted, cut at 400 bytes.
  sign_in("ana", "acme");
  std::string filler(600, 'x');
  env.erp.script("/me/session", Reply::json(json{{"result", {{"note", filler}}}}.dump()));
  testing::internal::CaptureStderr();
  auto answer = env.text("switch_tenant", db("beta"));
  std::string err = testing::internal::GetCapturedStderr();
  std::string quoted = json{{"result", {{"note", filler}}}}.dump().substr(0, 400);
  EXPECT_EQ(answer, "ERR: Switch sem access_token. Body: " + quoted);
  EXPECT_NE(err.find("[switch_tenant] FAIL no access_token. Body: " + quoted + "\n"), std::string::npos) << err;
  EXPECT_EQ(env.token(), "tok-ana-acme");
  EXPECT_EQ(env.session_secret(), "tok-ana-acme");
  EXPECT_EQ(env.session_file()["database"], "acme");
}

TEST_F(TenantSwitchTest, SilentReloginRenewsTheToken) {
  sign_in("ana", "acme");
  vrem::platform::block_on(env.client().set_jwt(std::string("expired")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(env.text("silent_reauth"), "null");
  std::string err = testing::internal::GetCapturedStderr();
  auto reqs = env.erp.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the user facts are not fetched again
  EXPECT_EQ(reqs[0].path, "/login");
  EXPECT_EQ(reqs[0].body, "username=ana&password=pw-ana&database_name=acme");
  EXPECT_EQ(env.token(), "tok-ana-acme");
  EXPECT_EQ(env.session_secret(), "tok-ana-acme");
  EXPECT_NE(err.find("[silent_reauth] POST /login user=ana db=acme"), std::string::npos) << err;
  EXPECT_NE(err.find("[silent_reauth] OK token len=12"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw-ana"), std::string::npos) << err;

  // A refused sign-in is the ERP's text, and nothing changes.
  env.erp.set_password("ana", "changed");
  vrem::platform::block_on(env.client().set_jwt(std::string("expired")));
  auto refused = env.text("silent_reauth");
  EXPECT_TRUE(refused.starts_with("ERR: 401 ")) << refused;
  EXPECT_EQ(env.token(), "expired");

  forget_password("ana");
  env.erp.clear();
  EXPECT_EQ(env.text("silent_reauth"), "ERR: no-cached-password");
  EXPECT_TRUE(env.erp.requests().empty());
}

TEST_F(TenantSwitchTest, SilentReloginFailures) {
  EXPECT_EQ(env.text("silent_reauth"), "ERR: not-authenticated");

  // A stored user whose sign-in answers no token.
  env.write_session_file(json{{"api_url", env.erp.url()}, {"username", "noid"}, {"database", "none"}});
  ASSERT_TRUE(env.keys().set(vrem::commands::auth::kPasswordService, "noid", "pw-noid"));
  ASSERT_TRUE(env.start());
  testing::internal::CaptureStderr();
  EXPECT_EQ(env.text("silent_reauth"), "ERR: no-access-token");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[silent_reauth] FAIL no access_token in response\n"), std::string::npos) << err;
  EXPECT_FALSE(env.token());
  EXPECT_FALSE(env.session_secret());

  // A user name without a database.
  env.write_session_file(json{{"api_url", env.erp.url()}, {"username", "ana"}});
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.text("silent_reauth"), "ERR: not-authenticated");
}

// A sign-out while a renewal of the primary session waits on the ERP wins:
// when the ERP answers, the renewal stores no token, no keychain entry and
// no key of the session file, and the next start is signed out. A sign-in the
// user asks for afterwards is not undone by the late renewal either.
TEST_F(TenantSwitchTest, SignOutDuringARenewalSticks) {
  struct Case {
    const char* command;
    std::string payload;
    const char* held;
    const char* refusal;
  };
  const Case cases[] = {
      {"silent_reauth", "{}", "/login", "ERR: not-authenticated"},
      {"switch_tenant", db("beta"), "/me/session", "ERR: not authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    ASSERT_TRUE(env.start());
    sign_in("ana", "acme");
    env.erp.hold(c.held);
    auto renewal = env.call_async(c.command, c.payload);
    ASSERT_TRUE(env.erp.wait_held(c.held, 1));
    EXPECT_EQ(env.text("logout"), "null");
    env.erp.release(c.held);
    EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(renewal))), c.refusal);

    EXPECT_EQ(env.text("check_auth"), "null");
    EXPECT_FALSE(env.token());
    EXPECT_FALSE(env.session_secret());
    json file = env.session_file();
    for (const char* key : {"username", "database", "user_id", "ui_theme", "accessible_tenants", "role"})
      EXPECT_FALSE(file.contains(key)) << key;
    ASSERT_TRUE(env.start());
    EXPECT_FALSE(env.token());
    EXPECT_EQ(env.text("check_auth"), "null");
  }

  // Signed out, then signed in again as another user while the old switch
  // still waits: the new session stays as the user made it.
  ASSERT_TRUE(env.start());
  sign_in("ana", "acme");
  env.erp.hold("/me/session");
  auto renewal = env.call_async("switch_tenant", db("beta"));
  ASSERT_TRUE(env.erp.wait_held("/me/session", 1));
  EXPECT_EQ(env.text("logout"), "null");
  sign_in("rui", "acme");
  env.erp.release("/me/session");
  EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(renewal))), "ERR: not authenticated");
  EXPECT_EQ(env.token(), "tok-rui-acme");
  EXPECT_EQ(env.session_secret(), "tok-rui-acme");
  EXPECT_EQ(env.session_file()["username"], "rui");
  EXPECT_EQ(env.session_file()["database"], "acme");
}
