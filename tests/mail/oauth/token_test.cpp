/*
 * Checks how Google access tokens are cached, refreshed and refused, against a fake token
 * endpoint. A call to access_token first looks at the token in the slot and sends the refresh
 * token only when that one is missing, too near its expiry or passed over by force. The slot also
 * carries a refusal for good, so replacing the slot is what clears it. Tests set the slot directly
 * to choose the starting state, then compare the answer and the number of requests.
 */
#include "mail/oauth/token.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <string>
#include <vector>

#include "mail/oauth/google.hpp"
#include "platform/runtime.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::auth {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Reply;

// Starts with an empty slot, so the first call has to ask the server. The client is created
// without a secret.
struct Fixture {
  FakeHttp server;
  GoogleAuth auth;
  Fixture() {
    auth.user = "ana@example.com";
    auth.refresh_token = "refresh-1";
    auth.slot = TokenSlot::empty();
    auth.client = google::OAuthClient::create(
                      "cid", std::nullopt,
                      google::Endpoints{.authorize_url = server.url("/auth"), .token_url = server.url("/token")})
                      .value();
  }
  std::expected<std::string, MailError> get(bool force = false) { return platform::block_on(auth.access_token(force)); }
};

TEST(TokenSlot, ReuseMarginAndRefreshForm) {
  Fixture f;
  auto now = std::chrono::steady_clock::now();
  // With 62 seconds left the token is reused, and with 60 below it is refreshed. The two spare
  // seconds cover the time that passes before the check.
  f.auth.slot->token = AccessToken{"cached", now + 62s};
  EXPECT_EQ(f.get().value(), "cached");
  EXPECT_EQ(f.server.request_count(), 0u);

  f.server.on("POST", "/token", Reply::json(R"({"access_token":"new","refresh_token":"other"})"));
  // Exactly 60 seconds are left when this is set, and fewer once the call looks, so the token
  // counts as used up.
  f.auth.slot->token = AccessToken{"stale", std::chrono::steady_clock::now() + 60s};
  EXPECT_EQ(f.get().value(), "new");
  // The whole form is compared, order included. No client_secret may appear, since the client has
  // none.
  test::HeaderList want{{"grant_type", "refresh_token"}, {"refresh_token", "refresh-1"}, {"client_id", "cid"}};
  EXPECT_EQ(f.server.last().form_pairs(), want);
  // No expires_in: an hour; reused afterwards, and force always asks.
  EXPECT_GT(f.auth.slot->token->expires, std::chrono::steady_clock::now() + 3590s);
  EXPECT_EQ(f.get().value(), "new");
  EXPECT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(f.get(true).value(), "new");
  EXPECT_EQ(f.server.request_count(), 2u);
  // The reply offered the refresh token "other", but the one in the account stays as it was.
  EXPECT_EQ(f.auth.refresh_token, "refresh-1");
}

TEST(TokenSlot, ShortLifetimeRefreshesEveryTime) {
  Fixture f;
  // A lifetime of 60 seconds lies inside the reuse margin from the start, so the second call asks
  // again.
  f.server.on("POST", "/token", Reply::json(R"({"access_token":"t","expires_in":60})"));
  f.get();
  f.get();
  EXPECT_EQ(f.server.request_count(), 2u);
}

TEST(TokenSlot, ConcurrentCallersShareOneRefresh) {
  Fixture f;
  Reply slow = Reply::json(R"({"access_token":"once","expires_in":3600})");
  // Holds the reply back so that the other callers arrive while the first refresh is open. They
  // must wait for its result and not send requests of their own.
  slow.head_delay = 100ms;
  f.server.on("POST", "/token", slow);
  std::vector<std::future<std::expected<std::string, MailError>>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(asio::co_spawn(asio::make_strand(platform::executor()), f.auth.access_token(false), asio::use_future));
  for (auto& c : calls) EXPECT_EQ(c.get().value(), "once");
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(TokenSlot, FailuresKeepTheSlot) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // Error codes are matched whole: invalid_grant_x gets the general text with the code in it, not
  // the reconnect text. An empty access token counts as none, even under status 200.
  std::vector<Case> cases{
      {Reply::json(R"({"error":"invalid_grant"})", 400),
       "A autorização do Google expirou ou foi revogada. Edite a conta e clique em “Reconectar com Google”."},
      {Reply::json(R"({"error":"unauthorized_client"})", 400),
       "A autorização do Google expirou ou foi revogada. Edite a conta e clique em “Reconectar com Google”."},
      {Reply::json(R"({"error":"invalid_grant_x"})", 400), "O Google recusou renovar o acesso (invalid_grant_x)."},
      {Reply::status_only(503), "O Google recusou renovar o acesso (HTTP 503 Service Unavailable)."},
      {Reply::json(R"({"access_token":""})"), "O Google não devolveu o acesso."},
  };
  for (auto& c : cases) {
    Fixture f;
    f.server.on("POST", "/token", c.reply);
    // Ten seconds left is within the margin, so the call tries to refresh, yet the failure must
    // leave this token in the slot.
    auto old = AccessToken{"old", std::chrono::steady_clock::now() + 10s};
    f.auth.slot->token = old;
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().detail);
    EXPECT_EQ(r.error().kind, MailErrorKind::Final);
    EXPECT_EQ(f.auth.slot->token->token, "old");
  }
}

// A revoked grant is asked once: every later request, forced or not, gets
// the same answer without a request, until a sign-in brings a new slot.
TEST(TokenSlot, ARevokedGrantIsAskedOnceUntilANewSignIn) {
  Fixture f;
  f.server.on("POST", "/token", Reply::json(R"({"error":"invalid_grant"})", 400));
  auto first = f.get(true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().wait, MailWait::SignIn);
  for (bool force : {false, true, true}) {
    auto again = f.get(force);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, first.error().message);
    EXPECT_EQ(again.error().wait, MailWait::SignIn);
  }
  EXPECT_EQ(f.server.request_count(), 1u);
  // The refusal was kept in the old slot. A new one answers at once, though the account still
  // holds the same refresh token.
  f.auth.slot = TokenSlot::seeded(AccessToken{"signed-in", std::chrono::steady_clock::now() + 3000s});
  EXPECT_EQ(f.get().value(), "signed-in");
}

TEST(TokenSlot, SeededSlotNeedsNoRequest) {
  Fixture f;
  f.auth.slot = TokenSlot::seeded(AccessToken{"seed", std::chrono::steady_clock::now() + 3000s});
  // Access through source() has to find the seeded token as a direct call does.
  auto source = f.auth.source();
  EXPECT_EQ(platform::block_on(source.access_token(false)).value(), "seed");
  EXPECT_EQ(f.server.request_count(), 0u);
}

}  // namespace
}  // namespace vrem::mail::auth
