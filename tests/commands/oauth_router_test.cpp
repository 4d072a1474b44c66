// The Google OAuth client and sign-in commands through the router, on the
// application as assembled at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/session_fixture.hpp"
#include "mail/oauth/google_oauth.hpp"

namespace vrem::commands {
namespace {

// Saves, reads and clears the Google client and starts Google and Microsoft sign-ins by command
// name, on a headless shell that records the addresses it is asked to open. A sign-in's reply
// stays pending while the browser is open, so those tests start it without waiting, poll for the
// recorded address, cancel through a second command and then read the first reply. The Google
// tests use the ErpApp fixture; the Microsoft one assembles its own applications because it needs
// to choose the settings.
constexpr const char* kSaved = R"({"clientId":"123-abc.apps.googleusercontent.com","clientSecret":"s3cret"})";

TEST(OAuthRouter, SaveInfoAvailableAndClearThroughTheRouter) {
  test::ErpApp env;
  ASSERT_TRUE(env.start());

  std::string before = env.text("google_oauth_info");
  ASSERT_FALSE(before.starts_with("ERR")) << before;
  // The build may carry a client of its own. The expectations follow what is found here, so the
  // test holds with or without one.
  bool built_in = nlohmann::json::parse(before)["source"] == "build";
  EXPECT_EQ(env.text("mail_google_available"), built_in ? "true" : "false");

  auto saved = env.text("google_oauth_save", kSaved);
  ASSERT_FALSE(saved.starts_with("ERR")) << saved;
  // Compared as a whole object, so the reply may not carry the client secret; that one is looked
  // up in the keychain below.
  auto want = nlohmann::json{{"source", "app"}, {"client_id", "123-abc.apps.googleusercontent.com"}};
  EXPECT_EQ(nlohmann::json::parse(saved), want);
  EXPECT_EQ(nlohmann::json::parse(env.text("google_oauth_info")), want);
  EXPECT_EQ(env.text("mail_google_available"), "true");
  EXPECT_EQ(env.secret(vrem::mail::google_oauth::kKeychainService, vrem::mail::google_oauth::kKeychainAccount), "s3cret");

  auto cleared = env.text("google_oauth_clear");
  ASSERT_FALSE(cleared.starts_with("ERR")) << cleared;
  // Clearing returns to the state found at the start, which is the built-in client if there is
  // one. Parsed values are compared, so the order of keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(cleared), nlohmann::json::parse(before));
  EXPECT_EQ(nlohmann::json::parse(env.text("google_oauth_info")), nlohmann::json::parse(before));
  EXPECT_EQ(env.text("mail_google_available"), built_in ? "true" : "false");
  EXPECT_FALSE(env.secret(vrem::mail::google_oauth::kKeychainService, vrem::mail::google_oauth::kKeychainAccount));
}

TEST(OAuthRouter, SavedClientSurvivesARestartThroughTheSetupHook) {
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  ASSERT_FALSE(env.text("google_oauth_save", kSaved).starts_with("ERR"));
  ASSERT_TRUE(env.start());  // a new process: the setup hook applies the stored client
  EXPECT_EQ(env.text("mail_google_available"), "true");
  // Being available could also come from a built-in client; the source "app" shows that the stored
  // one is in use.
  EXPECT_EQ(nlohmann::json::parse(env.text("google_oauth_info"))["source"], "app");
}

TEST(OAuthRouter, BadArgumentsAndCancelsWithoutAFlow) {
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  EXPECT_TRUE(env.text("google_oauth_save", R"({"clientId":"x"})").starts_with("ERR: invalid args `clientSecret`"));
  // Both arguments are present this time, so the refusal is about the content of the client id.
  EXPECT_TRUE(env.text("google_oauth_save", R"({"clientId":"abc","clientSecret":"s"})").starts_with("ERR: O ID do cliente"));
  // With no sign-in under way a cancel is still answered with null, not with an error.
  EXPECT_EQ(env.text("mail_google_cancel"), "null");
  EXPECT_EQ(env.text("mail_microsoft_cancel"), "null");
}

TEST(OAuthRouter, SignInOpensTheBrowserAndCancelEndsIt) {
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  ASSERT_FALSE(env.text("google_oauth_save", kSaved).starts_with("ERR"));

  // env.text() waits for the reply, so it runs on a thread of its own. Both get() and the
  // destructor of this future wait for that thread, which is why the cancel has to come first.
  auto answer = std::async(std::launch::async, [&] { return env.text("mail_google_sign_in", R"({"loginHint":null})"); });
  auto& headless = static_cast<platform::shell::Headless&>(env.app().backend());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // On a timeout the loop simply ends, and the count asserted below reports the missing address.
  while (headless.opened_urls().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto urls = headless.opened_urls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_NE(urls[0].find("client_id=123-abc.apps.googleusercontent.com"), std::string::npos) << urls[0];
  // The address is handed to the browser, so the client secret must not be part of it.
  EXPECT_EQ(urls[0].find("s3cret"), std::string::npos);

  EXPECT_EQ(env.text("mail_google_cancel"), "null");
  EXPECT_EQ(answer.get(), "ERR: Login com Google cancelado.");
}

// A call through the router of an assembled app; the answer text or "ERR: ...".
std::future<std::string> call(platform::shell::App& app, std::string name, std::string payload = "{}") {
  // Shared with the responder, because this function returns the future before the reply need have
  // come. A promise takes one value: a second reply would make set_value() throw.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  platform::shell::Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.respond = platform::shell::Responder(
      [promise](platform::shell::Reply r) { promise->set_value(r ? r->data : "ERR: " + r.error()); });
  app.dispatch(std::move(c));
  return answer;
}

TEST(OAuthRouter, MicrosoftSignInUsesTheConfiguredClientAndLoginAddress) {
  {
    platform::shell::App app(std::make_unique<platform::shell::Headless>());
    app::assemble(app, app::config::built_in());  // no Microsoft client id
    // Without a client id the command ends by itself with this error, so get() can be called with
    // no cancel.
    EXPECT_EQ(call(app, "mail_microsoft_sign_in").get(),
              "ERR: O login com Microsoft não está disponível neste computador.");
  }
  platform::shell::App app(std::make_unique<platform::shell::Headless>());
  auto settings = app::config::built_in();
  settings.microsoft_client_id = "ms-client";
  settings.microsoft_login_url = "http://127.0.0.1:9/common";
  app::assemble(app, settings);
  // call() hands back a future, so no extra thread is needed here as in the Google test.
  auto answer = call(app, "mail_microsoft_sign_in", R"({"loginHint":"ana@x.com"})");
  auto& headless = static_cast<platform::shell::Headless&>(app.backend());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (headless.opened_urls().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto urls = headless.opened_urls();
  ASSERT_EQ(urls.size(), 1u);
  // The configured login address is kept as the start, with its /common path, and the authorize
  // path is added to it.
  EXPECT_TRUE(urls[0].starts_with("http://127.0.0.1:9/common/oauth2/v2.0/authorize?")) << urls[0];
  EXPECT_NE(urls[0].find("client_id=ms-client"), std::string::npos) << urls[0];
  // The cancel has its own reply, null; the pending sign-in then ends with the error checked next.
  EXPECT_EQ(call(app, "mail_microsoft_cancel").get(), "null");
  EXPECT_EQ(answer.get(), "ERR: Login com Microsoft cancelado.");
}

}  // namespace
}  // namespace vrem::commands
