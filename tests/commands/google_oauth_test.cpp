/*
 * Saves, reads and clears a Google OAuth client and runs a whole mail sign-in with it against a
 * local fake server. Env must be built first: it moves the data folder and the keychain to
 * temporary ones and points the endpoints at the fake. Saving and clearing work on one Settings
 * and carry the result into two GoogleState objects, so the test checks the stored client and both
 * states.
 */
#include "commands/google_oauth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/mail/accounts.hpp"
#include "platform/http.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "platform/store.hpp"
#include "support/fake_http.hpp"
#include "support/tmpdir.hpp"

namespace vrem::commands::google_oauth {
namespace {

using test::Recorded;
using test::Reply;

// Returns the first value for the key, or an empty string when it is absent.
std::string value_of(const test::HeaderList& pairs, const std::string& key) {
  for (auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

struct Env {
  test::TempDir tmp{"google-oauth-cmd"};
  std::optional<std::string> saved;
  std::shared_ptr<platform::keychain::Keychain> old_keychain;
  test::FakeHttp google;
  Settings settings;
  GoogleState mail, cal;
  Env() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    platform::store::reset_for_tests();
    old_keychain = platform::keychain::set_keychain(platform::keychain::make_memory());
    settings.endpoints = vrem::mail::google::Endpoints{.authorize_url = google.url("/auth"), .token_url = google.url("/token")};
    // Plays the consent page: it redirects at once to the address the sign-in gave, with a code
    // and the same state, which lets the sign-in match the answer to its request.
    google.on("GET", "/auth", [](const Recorded& r) {
      auto q = r.query_pairs();
      return Reply::redirect(value_of(q, "redirect_uri") + "/?code=c&state=" + value_of(q, "state"));
    });
    // The token has three parts split by dots, and the claims are the base64url JSON in the
    // middle. They hold an email but no name, which is why display_name is empty below.
    std::string id = "h." + vrem::shared::encoding::base64url_encode(R"({"email":"ana@x.com","email_verified":true})") + ".s";
    google.on("POST", "/token", Reply::json(R"({"access_token":"at","refresh_token":"rt","id_token":")" + id + "\"}"));
  }
  ~Env() {
    platform::keychain::set_keychain(old_keychain);
    // A variable that was not set before is removed, not left empty.
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    platform::store::reset_for_tests();
  }
};

TEST(GoogleOAuthCommands, SaveAppliesToBothStatesAndClearRemoves) {
  Env env;
  EXPECT_EQ(apply(env.settings, env.mail, env.cal).source, "none");
  EXPECT_FALSE(commands::mail::mail_google_available(env.mail));

  auto bad = google_oauth_save(env.settings, env.mail, env.cal, "x", "s");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(env.mail.has_client());

  auto info = google_oauth_save(env.settings, env.mail, env.cal, " 1-a.apps.googleusercontent.com ", "sec");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->source, "app");
  EXPECT_EQ(google_oauth_info(env.settings), *info);
  EXPECT_TRUE(commands::mail::mail_google_available(env.mail));
  EXPECT_TRUE(env.cal.has_client());

  // A full mail sign-in with the saved client; the secret goes to the token endpoint only.
  std::vector<std::thread> browser;
  // The request runs on its own thread so that the opener returns at once and the sign-in can go
  // on to receive the redirect.
  vrem::mail::oauth::Opener opener = [&](const std::string& url) -> Status {
    browser.emplace_back([url] {
      auto client = platform::http::Client::create().value();
      platform::http::Request req;
      req.url = url;
      auto resp = platform::block_on(client.send(std::move(req)));
      if (resp) (void)platform::block_on(resp->bytes());
    });
    return {};
  };
  auto signed_in = platform::block_on(commands::mail::mail_google_sign_in(env.mail, opener, std::nullopt));
  // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the program.
  for (auto& t : browser) t.join();
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->email, "ana@x.com");
  EXPECT_EQ(signed_in->display_name, "");
  EXPECT_EQ(env.mail.pending(signed_in->session_id)->refresh_token, "rt");
  EXPECT_EQ(value_of(env.google.last().form_pairs(), "client_secret"), "sec");

  auto cleared = google_oauth_clear(env.settings, env.mail, env.cal);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->source, "none");
  EXPECT_FALSE(env.mail.has_client());
  EXPECT_FALSE(env.cal.has_client());
  EXPECT_TRUE(env.mail.pending(signed_in->session_id));  // pending sign-ins survive a client change
}

}  // namespace
}  // namespace vrem::commands::google_oauth
