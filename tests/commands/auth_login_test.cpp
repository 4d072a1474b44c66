// Sign-in and sign-out through the router against the fake ERP: the answer,
// what "session.json" and the keychain hold afterwards, the failure texts,
// and that no password or token reaches standard error.
#include <gtest/gtest.h>

#include <string>

#include "commands/session_fixture.hpp"

using nlohmann::json;
using vrem::test::ErpApp;
using vrem::test::FakeErp;
using vrem::test::Reply;

namespace {

// The exact answer to ana's sign-in on "acme", compared as text, so the order of the keys matters
// as well as their values. The top-level role is the one she has in the tenant whose database she
// signed in to. Suspended tenants stay in the list.
const char* const kAnaAcme =
    R"({"username":"ana","database":"acme","user_id":"64b0000000000000000000a1","ui_theme":"dark",)"
    R"("accessible_tenants":[)"
    R"({"id":"t-acme","name":"Acme Ltda","database_name":"acme","role":"owner","suspended":false,"blocked":false,"archived":false},)"
    R"({"id":"t-beta","name":"Beta SA","database_name":"beta","role":"member","suspended":false,"blocked":false,"archived":false},)"
    R"({"id":"t-gamma","name":"gamma","database_name":"gamma","role":"member","suspended":true,"blocked":false,"archived":false}],)"
    R"("role":"owner"})";

// Building the payload through the JSON library escapes whatever the values contain. The command
// takes `databaseName`, while the form sent to the ERP calls it `database_name`.
std::string login_payload(const std::string& user, const std::string& password, const std::string& db) {
  return json{{"username", user}, {"password", password}, {"databaseName", db}}.dump();
}

// Unlike a fixture that signs in first, this one only starts the app, so a test can check that
// nothing is stored before or after a failed sign-in.
class LoginTest : public ::testing::Test {
 protected:
  ErpApp env;
  void SetUp() override { ASSERT_TRUE(env.start()); }
};

}  // namespace

TEST_F(LoginTest, SignInStoresTheSessionAndNeverPrintsSecrets) {
  // Only one capture of standard error can be open at a time, so it spans just the sign-in and is
  // closed before the checks.
  testing::internal::CaptureStderr();
  std::string answer = env.text("login", login_payload("ana", "pw-ana", "acme"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, kAnaAcme);

  auto logins = env.erp.requests_to("/login");
  ASSERT_EQ(logins.size(), 1u);
  // The credentials travel as a form body, and the request carries no Authorization header because
  // there is no token yet.
  EXPECT_EQ(logins[0].body, "username=ana&password=pw-ana&database_name=acme");
  EXPECT_FALSE(logins[0].header("Authorization"));
  // The profile is asked with the new token.
  EXPECT_EQ(env.erp.requests_to("/current-user").at(0).header("Authorization"), "Bearer tok-ana-acme");

  // The token is expected in two places, the running client and the keychain. The password has a
  // keychain entry of its own, found by user name.
  EXPECT_EQ(env.token(), "tok-ana-acme");
  EXPECT_EQ(env.password_of("ana"), "pw-ana");
  EXPECT_EQ(env.session_secret(), "tok-ana-acme");
  json file = env.session_file();
  // Parsing the expected answer allows its fields to be compared by value with those in the file,
  // whatever the order of the keys.
  json want = json::parse(kAnaAcme);
  want.erase("username");
  EXPECT_EQ(file["api_url"], env.erp.url());
  EXPECT_EQ(file["username"], "ana");
  EXPECT_EQ(file["database"], "acme");
  EXPECT_EQ(file["user_id"], want["user_id"]);
  EXPECT_EQ(file["ui_theme"], "dark");
  EXPECT_EQ(file["accessible_tenants"], want["accessible_tenants"]);
  EXPECT_EQ(file["role"], "owner");
  // The seven keys checked above are all there may be. The count would catch a token or password
  // written to the file under another key.
  EXPECT_EQ(file.size(), 7u) << file.dump();

  EXPECT_NE(err.find("[login] POST /login user=ana db=acme"), std::string::npos) << err;
  // The log gives just the length of the token: "tok-ana-acme" has 12 characters.
  EXPECT_NE(err.find("[login] OK token len=12"), std::string::npos) << err;
  // Tenants are logged by database name and role, not by display name: "Acme Ltda" shows as
  // acme(owner).
  EXPECT_NE(err.find("[current-user] role=owner tenants=[\"acme(owner)\", \"beta(member)\", \"gamma(member)\"]"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("pw-ana"), std::string::npos) << err;
  // Searching for the beginning of the token also catches one that was printed cut short.
  EXPECT_EQ(err.find("tok-ana"), std::string::npos) << err;
  // The mask leaves the permission bits alone, and of these only read and write for the owner may
  // be set.
  EXPECT_EQ(std::filesystem::status(env.session_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LoginTest, NamesAreStoredAsTypedAndMissingFactsRemoveTheirKeys) {
  // This first sign-in puts a user id and a theme into the file. Without it the checks below for
  // missing keys would pass even if nothing were ever removed.
  ASSERT_EQ(env.text("login", login_payload("ana", "pw-ana", "acme")), kAnaAcme);
  // A second user whose profile has no id and no theme, typed with blanks.
  env.erp.add_user({" noid ", "pw", json{{"is_root", false}}, json{{"docs", json::array()}}, false});
  std::string answer = env.text("login", login_payload(" noid ", "pw", " beta "));
  EXPECT_EQ(answer,
            R"({"username":" noid ","database":" beta ","user_id":null,"ui_theme":null,"accessible_tenants":[],"role":"member"})");
  json file = env.session_file();
  EXPECT_EQ(file["username"], " noid ");
  EXPECT_EQ(file["database"], " beta ");
  // The answer reports a missing fact as null, but the file drops the key, so ana's old id cannot
  // pass for that of the new user.
  EXPECT_FALSE(file.contains("user_id")) << file.dump();
  EXPECT_FALSE(file.contains("ui_theme")) << file.dump();
  EXPECT_EQ(env.password_of(" noid "), "pw");
}

TEST_F(LoginTest, FailuresLeaveNothingBehind) {
  std::string long_value(500, 'v');
  // A case without a scripted reply gets the fake ERP's own answer to the credentials.
  struct Case {
    const char* what;
    std::optional<Reply> login_reply;  // scripted answer of /login
    std::string user, password, db;
    std::string want;
  };
  const std::string dash = " \u2014 ";
  // A usable token must be a string, so the number 5 counts as no token. The last body is 508
  // bytes long: 6 of opening, 500 of "v" and 2 of closing. The message quotes its first 400, that
  // is the opening and 394 of the "v".
  const Case cases[] = {
      {"wrong password", std::nullopt, "ana", "nope", "acme", "401" + dash + R"({"detail":"Usuário ou senha inválidos"})"},
      {"answer without token", std::nullopt, "noid", "pw-noid", "none",
       R"(Login response sem access_token. Body: {"result":{"ok":true}})"},
      {"html instead of json", Reply::text("<html>erro</html>", "text/html"), "ana", "pw-ana", "acme",
       "Parse failed: expected value at line 1 column 1" + dash + "body: <html>erro</html>"},
      {"500 without body", Reply::status_only(500), "ana", "pw-ana", "acme",
       "500" + dash + "erro interno do servidor (Internal Server Error)"},
      {"token that is a number", Reply::json(R"({"access_token":5})"), "ana", "pw-ana", "acme",
       R"(Login response sem access_token. Body: {"access_token":5})"},
      {"long answer quoted to 400 bytes, no ellipsis", Reply::json(json{{"x", long_value}}.dump()), "ana", "pw-ana",
       "acme", "Login response sem access_token. Body: " + json{{"x", long_value}}.dump().substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.login_reply) env.erp.script("/login", *c.login_reply);
    testing::internal::CaptureStderr();
    EXPECT_EQ(env.text("login", login_payload(c.user, c.password, c.db)), "ERR: " + c.want);
    std::string err = testing::internal::GetCapturedStderr();
    // Removing the reply returns "/login" to the fake ERP's own behaviour. It does no harm for
    // cases that scripted none.
    env.erp.unscript("/login");
    EXPECT_EQ(err.find(c.password), std::string::npos) << err;
    // The first text belongs to answers that were refused or could not be parsed, the second to
    // readable JSON without a usable token.
    EXPECT_TRUE(err.find("[login] FAIL HTTP/parse: ") != std::string::npos ||
                err.find("[login] FAIL no access_token in response. Body: ") != std::string::npos)
        << err;
    // All cases share one app and the request log is not cleared, so these checks also cover what
    // earlier cases might have left. No case may get as far as asking for the profile.
    EXPECT_FALSE(env.token());
    EXPECT_FALSE(env.password_of(c.user));
    EXPECT_FALSE(env.session_secret());
    EXPECT_TRUE(env.session_file().is_null());
    EXPECT_TRUE(env.erp.requests_to("/current-user").empty());
  }
}

// A tenant listing that stays throttled after being asked once more (its
// Retry-After waited for) is not replaced by the degraded list of
// "/current-user": the sign-in says the list is incomplete and keeps no session.
TEST_F(LoginTest, ThrottledTenantListingFailsTheSignInWithItsReason) {
  // A Retry-After of 0 makes the pause before the second attempt last no time. The title of the
  // HTML page turns up in the message below.
  env.erp.script("/me/tenants", Reply::text("<html><head><title>429 Too Many Requests</title></head></html>",
                                            "text/html", 429)
                                    .with_header("Retry-After", "0"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(env.text("login", login_payload("ana", "pw-ana", "acme")),
            "ERR: A lista de empresas do usuário veio incompleta (429 — pedidos demais: o servidor pediu uma pausa "
            "(página do servidor: “429 Too Many Requests”)). Tente de novo em instantes.");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[login] FAIL lista de empresas incompleta: 429 "), std::string::npos) << err;
  EXPECT_EQ(env.erp.requests_to("/me/tenants").size(), 2u);
  // "/login" itself succeeded here, so a token had been issued; it must still not remain in the
  // client or in the keychain.
  EXPECT_FALSE(env.token());
  EXPECT_FALSE(env.session_secret());
  EXPECT_EQ(env.text("check_auth"), "null");

  // A refusal that is no throttle (an ERP without the listing) keeps the
  // tenants of "/current-user", asked once.
  env.erp.clear();
  env.erp.script("/me/tenants", Reply::status_only(404));
  // Using call() instead of text() keeps the result, so a failure can print its error.
  auto signed_in = env.call("login", login_payload("ana", "pw-ana", "acme"));
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(env.erp.requests_to("/me/tenants").size(), 1u);
}

TEST_F(LoginTest, ArgumentsAreCheckedBeforeAnyRequest) {
  EXPECT_EQ(env.text("login", R"({"username":"ana","databaseName":"acme"})"),
            "ERR: invalid args `password` for command `login`: command login missing required key password");
  EXPECT_EQ(env.text("login", R"({"username":"ana","password":1,"databaseName":"acme"})"),
            "ERR: invalid args `password` for command `login`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(env.erp.requests().size(), 0u);
}

TEST_F(LoginTest, SignOutForgetsAllButTheAddress) {
  ASSERT_EQ(env.text("login", login_payload("ana", "pw-ana", "acme")), kAnaAcme);
  EXPECT_EQ(env.text("logout"), "null");
  EXPECT_FALSE(env.token());
  EXPECT_FALSE(env.password_of("ana"));
  EXPECT_FALSE(env.session_secret());
  // The session file is not deleted but cut down to the address.
  EXPECT_EQ(env.session_file(), json({{"api_url", env.erp.url()}}));
  EXPECT_EQ(env.text("check_auth"), "null");
  // Signing out sends nothing to the ERP, and again without a session is fine.
  auto before = env.erp.requests().size();
  EXPECT_EQ(env.text("logout"), "null");
  EXPECT_EQ(env.erp.requests().size(), before);
}

TEST_F(LoginTest, SignOutWithoutUserNameKeepsOtherPasswords) {
  vrem::platform::keychain::keychain()->set("vrem-client", "ana", "kept");
  // The file names no user, so signing out cannot tell which password entry belongs to the session
  // and must leave ana's in place.
  env.write_session_file(json{{"api_url", env.erp.url()}, {"role", "owner"}});
  // SetUp started the app before this file was written, so it is started again with the file in
  // place.
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.text("logout"), "null");
  EXPECT_EQ(env.password_of("ana"), "kept");
  EXPECT_EQ(env.session_file(), json({{"api_url", env.erp.url()}}));
}

TEST_F(LoginTest, LoginWhileASecondIdentityIsActiveLeavesThePrimaryAlone) {
  {
    // The inner block releases the lock before the login below, which has to look at the same
    // state.
    auto s = env.app().state<vrem::commands::identity::DualState>().lock();
    // A freshly made second identity has no user id, which is the condition this test needs.
    s->secondary.emplace();
    s->secondary->impersonated = true;
    s->active = true;
  }
  // An impersonation whose profile has no user id cannot be renewed.
  auto r = env.call("login", login_payload("ana", "pw-ana", "acme"));
  ASSERT_FALSE(r);
  // call() returns the bare error; the "ERR: " in the other tests is added by text().
  EXPECT_EQ(r.error(), "impersonation-no-reauth");
  EXPECT_TRUE(env.erp.requests().empty());
  EXPECT_TRUE(env.session_file().is_null());
  EXPECT_FALSE(env.password_of("ana"));
}

// A keychain whose writes fail: the sign-in goes on and says so once per entry.
TEST(LoginKeychain, WriteFailureIsReportedAndIgnored) {
  // Every operation is refused with the same message, reading and removing included, so no part of
  // the sign-in or sign-out can rely on the keychain.
  struct Broken final : vrem::platform::keychain::Keychain {
    using Error = vrem::platform::keychain::Error;
    vrem::platform::keychain::Outcome<void> set(std::string_view, std::string_view, std::string_view) override {
      return std::unexpected(Error::refused("locked"));
    }
    vrem::platform::keychain::Outcome<std::optional<std::string>> get(std::string_view, std::string_view) override {
      return std::unexpected(Error::refused("locked"));
    }
    vrem::platform::keychain::Outcome<bool> remove(std::string_view, std::string_view) override {
      return std::unexpected(Error::refused("locked"));
    }
  };
  // The keychain has to be given when the environment is built, hence a plain TEST with its own
  // environment instead of the fixture.
  ErpApp env(std::make_shared<Broken>());
  ASSERT_TRUE(env.start());
  testing::internal::CaptureStderr();
  EXPECT_EQ(env.text("login", login_payload("ana", "pw-ana", "acme")), kAnaAcme);
  std::string err = testing::internal::GetCapturedStderr();
  // Two entries are written in a sign-in, the password under the user name and the token under
  // "session-token", and each failure gets its own line.
  EXPECT_NE(err.find("[keyring] save FAIL user=ana: locked"), std::string::npos) << err;
  EXPECT_NE(err.find("[keyring] save FAIL user=session-token: locked"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw-ana"), std::string::npos);
  // The token held in the client does not depend on the keychain, so the session works until
  // sign-out, which also succeeds although removal is refused.
  EXPECT_EQ(env.token(), "tok-ana-acme");
  EXPECT_EQ(env.session_file()["username"], "ana");
  EXPECT_EQ(env.text("logout"), "null");
}
