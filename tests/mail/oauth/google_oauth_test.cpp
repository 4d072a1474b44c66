/*
 * Checks how the Google OAuth client settings are saved, resolved and cleared. Each test starts
 * with an Env, which redirects the data directory and swaps the keychain, and puts both back when
 * it ends. save() validates an id and a secret, the id then being found in the store file and the
 * secret in the keychain; effective() puts the two together again and names the source as "app",
 * "build" or "none". The environment variable and the keychain belong to the whole process, so an
 * Env has to exist before the first save() or effective() of a test.
 */
#include "mail/oauth/google_oauth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "mail/oauth/google_signin.hpp"
#include "platform/keychain.hpp"
#include "platform/store.hpp"
#include "support/tmpdir.hpp"

namespace vrem::mail::google_oauth {
namespace {

// A private data directory and an in-memory keychain.
struct Env {
  test::TempDir tmp{"google-oauth"};
  // Empty when the variable was not set at all, so that the destructor unsets it again instead of
  // leaving an empty value.
  std::optional<std::string> saved;
  std::shared_ptr<platform::keychain::Keychain> old_keychain;
  Settings settings;
  Env() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // Has to follow the setenv above, so that the store starts afresh with the temporary directory
    // in force.
    platform::store::reset_for_tests();
    old_keychain = platform::keychain::set_keychain(platform::keychain::make_memory());
    // Loopback addresses, so nothing in these tests depends on the real Google.
    settings.endpoints = google::Endpoints{.authorize_url = "http://127.0.0.1:1/auth", .token_url = "http://127.0.0.1:1/token"};
  }
  ~Env() {
    platform::keychain::set_keychain(old_keychain);
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    platform::store::reset_for_tests();
  }
};

const std::string kSuffixMessage =
    "O ID do cliente termina com “.apps.googleusercontent.com”. Copie o ID inteiro da credencial.";

TEST(GoogleOAuthSettings, SaveValidates) {
  Env env;
  struct Case {
    std::string id, secret, error;
  };
  // In order: nothing before the suffix, a suffix in upper case, a space inside the id, a secret
  // that is blank once trimmed (the no-break space counts as white space), and a secret with a
  // space inside.
  std::vector<Case> cases{
      {".apps.googleusercontent.com", "s", kSuffixMessage},
      {"12-ab.APPS.googleusercontent.com", "s", kSuffixMessage},
      {"12 ab.apps.googleusercontent.com", "s", kSuffixMessage},
      {"12-ab.apps.googleusercontent.com", " \u00a0 ", "Cole também a chave secreta do cliente."},
      {"12-ab.apps.googleusercontent.com", "a b", "Cole também a chave secreta do cliente."},
  };
  for (auto& c : cases) {
    auto r = save(env.settings, c.id, c.secret);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  // After five refused saves there is still no client, so a refusal leaves no half-saved settings
  // behind.
  EXPECT_EQ(effective(env.settings).info.source, "none");
}

TEST(GoogleOAuthSettings, SaveApplyAndClear) {
  Env env;
  // White space around both values is trimmed before they are checked and stored.
  ASSERT_TRUE(save(env.settings, " \n12-ab.apps.googleusercontent.com\t", "  secret-1 "));
  auto eff = effective(env.settings);
  EXPECT_EQ(eff.info.source, "app");
  EXPECT_EQ(eff.info.client_id, "12-ab.apps.googleusercontent.com");
  ASSERT_TRUE(eff.client);
  EXPECT_EQ(platform::keychain::keychain()->get(kKeychainService, kKeychainAccount).value(), "secret-1");
  // The secret never reaches the store file.
  auto store = platform::store::open(kStoreFile).value();
  EXPECT_EQ(store->get(kIdKey)->get<std::string>(), "12-ab.apps.googleusercontent.com");

  // Both sign-in states get the same client; slots are dropped.
  google::GoogleState mail, cal;
  // Gives the slot a token first, so that the check after set_client() can tell a dropped slot
  // from one that never had a token.
  auto slot = mail.slot("acc");
  slot->token = auth::AccessToken{"t", std::chrono::steady_clock::now() + std::chrono::hours(1)};
  mail.set_client(eff.client);
  cal.set_client(eff.client);
  EXPECT_TRUE(mail.has_client());
  EXPECT_EQ(cal.client().value(), mail.client().value());
  EXPECT_FALSE(mail.slot("acc")->token);

  ASSERT_TRUE(clear());
  ASSERT_TRUE(clear());  // nothing stored: still fine
  auto none = effective(env.settings);
  EXPECT_EQ(none.info.source, "none");
  EXPECT_EQ(none.info.client_id, "");
  EXPECT_FALSE(none.client);
}

TEST(GoogleOAuthSettings, IdWithoutSecretOrOfAnotherTypeIsNone) {
  Env env;
  ASSERT_TRUE(save(env.settings, "12-ab.apps.googleusercontent.com", "s"));
  (void)platform::keychain::keychain()->remove(kKeychainService, kKeychainAccount);
  EXPECT_EQ(effective(env.settings).info.source, "none");
  auto store = platform::store::open(kStoreFile).value();
  // The id is now a JSON number. effective() must answer "none" for it and not throw on the wrong
  // type.
  store->set(std::string(kIdKey), nlohmann::json(42));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(effective(env.settings).info.source, "none");
  Settings built = env.settings;
  // The built-in id is the fallback once the app's own settings give no client. It is trimmed too,
  // and is accepted with no secret set here.
  built.build_client_id = " built-id ";
  auto eff = effective(built);
  EXPECT_EQ(eff.info.source, "build");
  EXPECT_EQ(eff.info.client_id, "built-id");
}

}  // namespace
}  // namespace vrem::mail::google_oauth
