#include "mail/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace vrem::mail::auth {
namespace {

// A token source that hands out "t1", "t2", ... and records each force flag;
// `fail_on` makes the n-th request (1-based) fail.
struct Tokens {
  std::vector<bool> asked;
  std::optional<std::size_t> fail_on;
  MailErrorKind fail_kind = MailErrorKind::Final;
  TokenSource source(std::string user = "ana@example.com") {
    return TokenSource{std::move(user), [this](bool force) -> asio::awaitable<std::expected<std::string, MailError>> {
                         asked.push_back(force);
                         if (fail_on && asked.size() == *fail_on)
                           co_return std::unexpected(MailError{"refresh failed", std::nullopt, fail_kind});
                         co_return "t" + std::to_string(asked.size());
                       }};
  }
};

// An attempt that answers the given outcomes in turn and records what it got.
struct Attempts {
  std::vector<std::expected<int, MailError>> outcomes;
  std::vector<Credential> seen = {};
  auto fn() {
    return [this](Credential c) -> asio::awaitable<std::expected<int, MailError>> {
      seen.push_back(std::move(c));
      co_return outcomes.at(seen.size() - 1);
    };
  }
};

MailError refusal(std::string text, MailErrorKind kind = MailErrorKind::Auth) {
  return MailError{std::move(text), std::nullopt, kind};
}

std::string token_of(const Credential& c) { return std::get<OAuthCredential>(c).token; }

TEST(Credentials, PasswordAndOAuth) {
  Auth pw = Auth::password("s3cret");
  auto c = platform::block_on(pw.credential(true));
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<PasswordCredential>(*c).password, "s3cret");

  Tokens tokens;
  for (Auth oauth : {Auth::google(tokens.source()), Auth::microsoft(tokens.source())}) {
    auto o = platform::block_on(oauth.credential(false));
    ASSERT_TRUE(o);
    EXPECT_EQ(std::get<OAuthCredential>(*o).user, "ana@example.com");
  }
  EXPECT_EQ(tokens.asked, (std::vector<bool>{false, false}));

  Tokens failing;
  failing.fail_on = 1;
  failing.fail_kind = MailErrorKind::Auth;
  auto f = platform::block_on(Auth::microsoft(failing.source()).credential(true));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "refresh failed");
  EXPECT_EQ(f.error().kind, MailErrorKind::Auth);  // passed on unchanged
}

TEST(WithAuth, PasswordRefusalIsNotRetried) {
  Attempts a{{std::unexpected(refusal("IMAP (entrada): usuário ou senha recusados."))}, {}};
  auto r = platform::block_on(with_auth<int>(Auth::password("pw"), a.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "IMAP (entrada): usuário ou senha recusados.");
  EXPECT_EQ(a.seen.size(), 1u);
}

TEST(WithAuth, OAuthFailuresOtherThanAuthAreNotRetried) {
  for (auto kind : {MailErrorKind::Connection, MailErrorKind::Protocol, MailErrorKind::Final}) {
    Tokens t;
    Attempts a{{std::unexpected(refusal("x", kind))}, {}};
    auto r = platform::block_on(with_auth<int>(Auth::google(t.source()), a.fn()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(t.asked, std::vector<bool>{false});
  }
}

TEST(WithAuth, OAuthRefusalRetriesOnceWithAForcedToken) {
  Tokens t;
  Attempts ok{{std::unexpected(refusal("first")), 7}, {}};
  auto r = platform::block_on(with_auth<int>(Auth::google(t.source()), ok.fn()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(t.asked, (std::vector<bool>{false, true}));
  ASSERT_EQ(ok.seen.size(), 2u);
  EXPECT_EQ(token_of(ok.seen[0]), "t1");
  EXPECT_EQ(token_of(ok.seen[1]), "t2");

  Tokens t2;
  Attempts twice{{std::unexpected(refusal("first")), std::unexpected(refusal("second"))}, {}};
  r = platform::block_on(with_auth<int>(Auth::microsoft(t2.source()), twice.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "second");
  EXPECT_EQ(twice.seen.size(), 2u);
}

TEST(WithAuth, FailedForcedRefreshWinsOverTheRefusal) {
  Tokens t;
  t.fail_on = 2;
  Attempts a{{std::unexpected(refusal("refused"))}, {}};
  auto r = platform::block_on(with_auth<int>(Auth::google(t.source()), a.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refresh failed");
  EXPECT_EQ(a.seen.size(), 1u);
}

TEST(WithAuth, FailedFirstCredentialMakesNoAttempt) {
  Tokens t;
  t.fail_on = 1;
  t.fail_kind = MailErrorKind::Auth;
  Attempts a{{1}, {}};
  auto r = platform::block_on(with_auth<int>(Auth::microsoft(t.source()), a.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refresh failed");
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(t.asked.size(), 1u);
}

// A refused secret is not offered to the same side again until the
// account's refusals are cleared (a secret saved anew) or, for OAuth, the
// token changes.
TEST(WithAuth, ARefusedSecretIsNotOfferedAgain) {
  auto refusals = std::make_shared<Refusals>();
  Auth pw = Auth::password("old");
  pw.refusals = refusals;
  Attempts a{{std::unexpected(refusal("IMAP (entrada): usuário ou senha recusados.")), 1, 2, 3}, {}};
  ASSERT_FALSE(platform::block_on(with_auth<int>(pw, a.fn())));
  for (int i = 0; i < 3; ++i) {
    auto again = platform::block_on(with_auth<int>(pw, a.fn()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "IMAP (entrada): usuário ou senha recusados.");
    EXPECT_EQ(again.error().kind, MailErrorKind::Auth);
    EXPECT_NE(again.error().detail.value_or("").find("não será tentada de novo"), std::string::npos);
  }
  EXPECT_EQ(a.seen.size(), 1u);
  // The SMTP server has not refused it; another password is tried; so is
  // the old one once the refusals are cleared.
  EXPECT_TRUE(platform::block_on(with_auth<int>(pw, a.fn(), MailSide::Smtp)));
  Auth other = Auth::password("new");
  other.refusals = refusals;
  EXPECT_TRUE(platform::block_on(with_auth<int>(other, a.fn())));
  refusals->clear();
  EXPECT_TRUE(platform::block_on(with_auth<int>(pw, a.fn())));
  EXPECT_EQ(a.seen.size(), 4u);

  // OAuth: both the token and the forced one are refused; the slot keeps
  // the second, which is not sent again until the token is renewed.
  std::string current = "tA";
  int refreshes = 0;
  Auth oauth = Auth::google(TokenSource{"ana@example.com", [&](bool force) -> asio::awaitable<std::expected<std::string, MailError>> {
                                          if (force) current = "tB" + std::to_string(++refreshes);
                                          co_return current;
                                        }});
  oauth.refusals = std::make_shared<Refusals>();
  Attempts o{{std::unexpected(refusal("first")), std::unexpected(refusal("second")), 5}, {}};
  auto r = platform::block_on(with_auth<int>(oauth, o.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(o.seen.size(), 2u);
  r = platform::block_on(with_auth<int>(oauth, o.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "second");
  EXPECT_EQ(o.seen.size(), 2u);  // nothing sent, and no forced refresh either
  EXPECT_EQ(refreshes, 1);
  current = "tC";  // renewed at its expiry
  r = platform::block_on(with_auth<int>(oauth, o.fn()));
  ASSERT_TRUE(r);
  EXPECT_EQ(token_of(o.seen.back()), "tC");
}

// A token refused right after it was made is not held for its whole life:
// once the hold has passed it reaches the server again (here accepted), while
// a refused password stays refused however long it waits.
TEST(WithAuth, AnOAuthRefusalLastsMinutesAPasswordRefusalUntilANewOne) {
  auto now = std::chrono::steady_clock::now();
  auto refusals = std::make_shared<Refusals>([&] { return now; }, std::chrono::minutes(3));
  int refreshes = 0;
  std::string current = "old";
  Auth oauth = Auth::microsoft(TokenSource{"ana@example.com", [&](bool force) -> asio::awaitable<std::expected<std::string, MailError>> {
                                             if (force) current = "fresh" + std::to_string(++refreshes);
                                             co_return current;
                                           }});
  oauth.refusals = refusals;
  Attempts o{{std::unexpected(refusal("first")), std::unexpected(refusal("IMAP off")), 7}, {}};
  ASSERT_FALSE(platform::block_on(with_auth<int>(oauth, o.fn())));
  now += std::chrono::minutes(2);
  auto held = platform::block_on(with_auth<int>(oauth, o.fn()));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "IMAP off");
  EXPECT_EQ(o.seen.size(), 2u);
  now += std::chrono::minutes(2);
  auto later = platform::block_on(with_auth<int>(oauth, o.fn()));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 7);
  EXPECT_EQ(o.seen.size(), 3u);
  EXPECT_EQ(refreshes, 1);

  Auth pw = Auth::password("old");
  pw.refusals = refusals;
  Attempts p{{std::unexpected(refusal("refused")), 1}, {}};
  ASSERT_FALSE(platform::block_on(with_auth<int>(pw, p.fn())));
  now += std::chrono::hours(24);
  EXPECT_FALSE(platform::block_on(with_auth<int>(pw, p.fn())));
  EXPECT_EQ(p.seen.size(), 1u);
}

TEST(AuthAccount, HintsSeeThePresetAndHosts) {
  shared::mail::MailAccount a;
  a.email = "ana@gmail.com";
  a.auth = shared::mail::MailAuth::Password;
  a.imap.host = "imap.gmail.com";
  auto view = auth_account(a);
  EXPECT_EQ(view.preset_label, std::optional<std::string>("Gmail"));
  EXPECT_TRUE(view.preset_requires_app_password);
  EXPECT_EQ(normalize_password(a, "abcd efgh ijkl mnop"), "abcdefghijklmnop");
  a.email = "ana@example.com";  // no preset: the Gmail host decides
  EXPECT_EQ(normalize_password(a, "abcd efgh"), "abcdefgh");
  a.email = "ana@zoho.com";  // a preset without app passwords wins over the host
  EXPECT_EQ(normalize_password(a, "abcd efgh"), "abcd efgh");
  a.email = "ana@example.com";
  a.imap.host = "mail.example.com";
  EXPECT_EQ(normalize_password(a, "abcd efgh"), "abcd efgh");
  a.auth = shared::mail::MailAuth::OauthMicrosoft;
  EXPECT_EQ(auth_account(a).auth, error::AuthMethod::OauthMicrosoft);
}

}  // namespace
}  // namespace vrem::mail::auth
