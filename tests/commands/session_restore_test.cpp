// The session across restarts: what the setup hook hands to the ERP client,
// the move of an older "jwt" value to the keychain, and the token rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/session_fixture.hpp"

using nlohmann::json;
using vrem::commands::auth::extract_access_token;
using vrem::test::ErpApp;

TEST(SessionToken, TakenFromResultFirstThenTopLevel) {
  struct Case {
    const char* answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"result":{"access_token":"inner"},"access_token":"outer"})", "inner"},
      {R"({"result":{"other":1},"access_token":"outer"})", "outer"},
      {R"({"result":"x","access_token":"outer"})", "outer"},
      {R"({"result":{"access_token":5},"access_token":"outer"})", "outer"},
      {R"({"access_token":5})", std::nullopt},
      {R"({"access_token":""})", ""},
      {R"({"token":"t"})", std::nullopt},
      {R"(["access_token"])", std::nullopt},
      {R"("access_token")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_access_token(json::parse(c.answer)), c.want) << c.answer;
}

TEST(SessionRestore, FirstStartKeepsTheBuiltInAddressAndWritesNothing) {
  ErpApp env;
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.base_url(), env.erp.url());
  EXPECT_FALSE(env.token());
  EXPECT_EQ(env.text("check_auth"), "null");
  EXPECT_FALSE(std::filesystem::exists(env.session_path()));
}

TEST(SessionRestore, RestartRestoresAddressTokenAndUser) {
  ErpApp env;
  ASSERT_TRUE(env.start());
  ASSERT_EQ(env.text("set_api_url", json{{"url", env.erp.url("/v1")}}.dump()), "null");
  env.erp.script("/v1/login", vrem::test::Reply::json(R"({"result":{"access_token":"tok-eva-delta"}})"));
  env.erp.script("/v1/current-user", vrem::test::Reply::status_only(500));
  auto login = env.call("login", R"({"username":"eva","password":"pw-eva","databaseName":"delta"})");
  ASSERT_TRUE(login) << login.error();

  ASSERT_TRUE(env.start());  // a new process on the same files and keychain
  EXPECT_EQ(env.base_url(), env.erp.url("/v1"));
  EXPECT_EQ(env.token(), "tok-eva-delta");
  // The very first command already sees the session.
  EXPECT_EQ(env.text("check_auth"),
            R"({"username":"eva","database":"delta","user_id":null,"ui_theme":null,"accessible_tenants":[],"role":"member"})");

  // After sign-out only the address comes back.
  ASSERT_EQ(env.text("logout"), "null");
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.base_url(), env.erp.url("/v1"));
  EXPECT_FALSE(env.token());
}

TEST(SessionRestore, AnAddressSetWithoutSignInIsNotSaved) {
  ErpApp env;
  ASSERT_TRUE(env.start());
  ASSERT_EQ(env.text("set_api_url", R"({"url":"https://elsewhere.example/"})"), "null");
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.base_url(), env.erp.url());
}

TEST(SessionRestore, OlderJwtMovesToTheKeychain) {
  ErpApp env;
  env.write_session_file(json{{"jwt", "old-token"}, {"api_url", ""}, {"username", "ana"}});
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.token(), "old-token");
  EXPECT_EQ(env.session_secret(), "old-token");
  EXPECT_EQ(env.base_url(), "");  // an empty address is handed over unchanged
  EXPECT_EQ(env.session_file(), json({{"api_url", ""}, {"username", "ana"}}));
}

// A "jwt" in the file (planted there by anything that can write it) never
// replaces a session token the keychain holds, nor one it may hold but
// cannot read; it leaves the file in every case.
TEST(SessionRestore, OlderJwtNeverReplacesTheKeychainsToken) {
  namespace keychain = vrem::platform::keychain;
  using vrem::commands::auth::kSessionAccount;
  using vrem::commands::auth::kSessionService;
  // Reads fail as a locked keychain's do; writes reach the entries.
  struct Unreadable final : keychain::Keychain {
    explicit Unreadable(std::shared_ptr<keychain::Keychain> e) : entries(std::move(e)) {}
    std::shared_ptr<keychain::Keychain> entries;
    keychain::Outcome<void> set(std::string_view s, std::string_view a, std::string_view v) override {
      return entries->set(s, a, v);
    }
    keychain::Outcome<std::optional<std::string>> get(std::string_view, std::string_view) override {
      return std::unexpected(keychain::Error::refused("locked"));
    }
    keychain::Outcome<bool> remove(std::string_view s, std::string_view a) override { return entries->remove(s, a); }
  };
  struct Case {
    const char* name;
    bool readable;
    std::optional<std::string> held;  // the keychain's token before the start
  };
  const Case cases[] = {
      {"keychain holds a token", true, "tok-user"},
      {"keychain cannot be read, holds a token", false, "tok-user"},
      {"keychain cannot be read, holds none", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto entries = keychain::make_memory();
    if (c.held) ASSERT_TRUE(entries->set(kSessionService, kSessionAccount, *c.held));
    ErpApp env(c.readable ? entries : std::make_shared<Unreadable>(entries));
    env.write_session_file(json{{"jwt", "tok-planted"}, {"username", "ana"}});
    ASSERT_TRUE(env.start()) << c.name;
    // A keychain that cannot be read gives no token to use.
    EXPECT_EQ(env.token(), c.readable ? c.held : std::nullopt) << c.name;
    auto stored = entries->get(kSessionService, kSessionAccount);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(*stored, c.held) << c.name;
    EXPECT_EQ(env.session_file(), json({{"username", "ana"}})) << c.name;
  }
}

TEST(SessionRestore, ValuesThatAreNotTextsAreIgnored) {
  for (const json& bad : {json(5), json::object(), json(nullptr), json::array({"x"})}) {
    ErpApp env;
    env.write_session_file(json{{"jwt", bad}, {"api_url", bad}});
    ASSERT_TRUE(env.start());
    EXPECT_EQ(env.base_url(), env.erp.url()) << bad.dump();
    EXPECT_FALSE(env.token()) << bad.dump();
    EXPECT_FALSE(env.session_secret());
  }
}

TEST(SessionRestore, AStoreThatCannotBePlacedStopsStartUp) {
  ErpApp env;
  // The data directory's place is taken by a file.
  env.tmp().write("data/com.vrem.client", "not a folder");
  auto r = env.start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error encountered during setup hook: ")) << r.error();
}

TEST(SessionKeychain, ReadsOfMissingEntriesAreSilent) {
  ErpApp env;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vrem::commands::auth::load_password_from_keyring("nobody"));
  vrem::commands::auth::delete_password_from_keyring("nobody");
  EXPECT_FALSE(vrem::commands::auth::stored_jwt());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  vrem::commands::auth::save_password_to_keyring("ana", "s3");
  EXPECT_EQ(vrem::commands::auth::load_password_from_keyring("ana"), "s3");
  EXPECT_EQ(env.secret("vrem-client", "ana"), "s3");
}

// The session token and the stored password belong to the origin (scheme,
// host, port) of the sign-in that stored them: a "session.json" whose
// "api_url" was edited to another origin starts signed out on that address,
// nothing secret reaches it, and the keychain keeps both.
TEST(SessionRestore, TheSessionsSecretsGoOnlyToTheirOwnOrigin) {
  using vrem::test::FakeErp;
  struct Row {
    const char* name;
    std::function<std::string(const FakeErp& erp, const FakeErp& other)> edited;
    bool older = false;  // stored by a release that kept no origin beside them
  };
  const auto other_port = [](const FakeErp&, const FakeErp& other) { return other.url(); };
  const Row rows[] = {
      {"another port", other_port},
      {"another host name for the same server",
       [](const FakeErp& erp, const FakeErp&) {
         std::string url = erp.url();
         return url.replace(url.find("127.0.0.1"), 9, "localhost");
       }},
      {"another scheme", [](const FakeErp& erp, const FakeErp&) { return "https" + erp.url().substr(4); }},
      {"entries from before, another port", other_port, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ErpApp env;
    FakeErp other;
    ASSERT_TRUE(env.start());
    if (r.older) {
      env.write_session_file(json{{"api_url", env.erp.url()}, {"username", "ana"}, {"database", "acme"}});
      ASSERT_TRUE(env.keys().set("vrem-client", "ana", "pw-ana"));
      ASSERT_TRUE(env.keys().set("vrem-client-session", "session-token", "tok-older"));
      ASSERT_TRUE(env.start());  // bound here, to the address saved beside them
      EXPECT_EQ(env.token(), "tok-older");
    } else {
      ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
    }
    const auto token = env.session_secret();
    ASSERT_TRUE(token);
    const std::string edited = r.edited(env.erp, other);
    auto file = env.session_file();
    file["api_url"] = edited;
    env.write_session_file(file);
    env.erp.clear();

    ASSERT_TRUE(env.start());
    EXPECT_FALSE(env.token());
    EXPECT_EQ(env.base_url(), edited);
    EXPECT_EQ(env.text("refresh_current_user"), "ERR: not authenticated");
    EXPECT_EQ(env.text("silent_reauth"), "ERR: no-cached-password");
    EXPECT_EQ(env.text("switch_tenant", R"({"databaseName":"vrem_data"})"), "ERR: needs-password");
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(env.erp.requests().empty());
    EXPECT_EQ(env.session_secret(), token);
    EXPECT_EQ(env.password_of("ana"), "pw-ana");

    // Back at their own origin, written in other letters, they work again.
    file["api_url"] = "HTTP" + env.erp.url().substr(4);
    env.write_session_file(file);
    ASSERT_TRUE(env.start());
    EXPECT_EQ(env.token(), token);
    EXPECT_EQ(env.text("silent_reauth"), "null");
    EXPECT_EQ(env.erp.requests_to("/login").size(), 1u);
  }
}

// Upgrade, downgrade, upgrade: the older release renewed the token in
// between and kept no binding for it. At its own origin the new token is
// bound anew and used; at another origin it stays unused.
TEST(SessionRestore, ATokenRenewedByAnOlderReleaseIsBoundAnewAtItsOrigin) {
  for (bool same_origin : {true, false}) {
    SCOPED_TRACE(same_origin ? "same origin" : "another origin");
    ErpApp env;
    vrem::test::FakeErp other;
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
    ASSERT_TRUE(env.keys().set("vrem-client-session", "session-token", "tok-renewed-by-older"));
    if (!same_origin) {
      auto file = env.session_file();
      file["api_url"] = other.url();
      env.write_session_file(file);
    }
    ASSERT_TRUE(env.start());
    if (same_origin) {
      EXPECT_EQ(env.token(), "tok-renewed-by-older");
      ASSERT_TRUE(env.start());  // and from then on, as any bound token
      EXPECT_EQ(env.token(), "tok-renewed-by-older");
    } else {
      EXPECT_FALSE(env.token());
    }
    EXPECT_EQ(env.session_secret(), "tok-renewed-by-older");
  }
}

// An address the user sets in a running session keeps the session's token
// in use there, but the stored password still goes only to its own origin.
TEST(SessionRestore, TheStoredPasswordStaysWithItsOriginWhenTheAddressIsSet) {
  ErpApp env;
  vrem::test::FakeErp other;
  ASSERT_TRUE(env.start());
  ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
  ASSERT_EQ(env.text("set_api_url", json{{"url", other.url()}}.dump()), "null");
  EXPECT_TRUE(env.token());
  EXPECT_EQ(env.text("silent_reauth"), "ERR: no-cached-password");
  EXPECT_EQ(env.text("switch_tenant", R"({"databaseName":"vrem_data"})"), "ERR: needs-password");
  EXPECT_TRUE(other.requests_to("/login").empty());

  // A sign-in there is the user's own, and binds what it stores to it.
  ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
  env.erp.clear();
  EXPECT_EQ(env.text("silent_reauth"), "null");
  EXPECT_EQ(other.requests_to("/login").size(), 2u);
  EXPECT_TRUE(env.erp.requests().empty());
}
