#pragma once
// An account's login method, the credential of one login attempt, and the
// login with one retry on a freshly refreshed token after an OAuth refusal.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mail/error.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::microsoft {
struct MicrosoftAuth;
}

namespace vrem::mail::auth {

// What one IMAP or SMTP login attempt uses.
struct PasswordCredential {
  std::string password;  // LOGIN / the SMTP password login, with the account's user name
};
struct OAuthCredential {
  std::string user;   // the SASL XOAUTH2 user
  std::string token;  // the access token
};
using Credential = std::variant<PasswordCredential, OAuthCredential>;

// An OAuth account's access token: reused from the account's shared slot
// while it stays valid long enough, refreshed when `force` or when it does
// not. Fails with the token source's own `MailError`.
using AccessTokenFn = std::function<asio::awaitable<std::expected<std::string, MailError>>(bool force)>;

// The OAuth token source of an account: the user of the XOAUTH2 login and
// its access token. The Google and Microsoft token sources build one
// (the Microsoft one always for its IMAP purpose, which SMTP uses as well).
struct TokenSource {
  std::string user;
  AccessTokenFn access_token;
};

// What the servers refused of one account's logins: a digest of each
// password or access token that a server answered with an authentication
// refusal, per side, and that refusal. Every login method built for the
// account shares it, so a refused secret is offered to no server again: a
// password until a secret is saved for the account anew (which clears it);
// an access token for `oauth_hold` (a token refused right after it was made
// may be taken once the server catches up, such as a mailbox whose IMAP was
// just turned on), or until it is renewed (another token, another digest).
class Refusals {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kOAuthHold{3};

  explicit Refusals(Clock now = &std::chrono::steady_clock::now,
                    std::chrono::steady_clock::duration oauth_hold = kOAuthHold)
      : now_(std::move(now)), oauth_hold_(oauth_hold) {}

  // The refusal given for this credential before, if it still holds.
  std::optional<MailError> known(MailSide side, const Credential& credential) const;
  void remember(MailSide side, const Credential& credential, const MailError& refusal);
  void clear();

 private:
  struct Held {
    MailError refusal;
    std::optional<std::chrono::steady_clock::time_point> until;  // absent: until cleared
  };
  Clock now_;
  std::chrono::steady_clock::duration oauth_hold_;
  mutable std::mutex mutex_;
  mutable std::map<std::pair<MailSide, std::string>, Held> refused_;
};

// The refusals of every account, made on first use and kept for the process.
class RefusedLogins {
 public:
  std::shared_ptr<Refusals> of(const std::string& account_id);
  // A secret was saved for the account, or the account is gone: its
  // refusals no longer hold.
  void forget(const std::string& account_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Refusals>, std::less<>> accounts_;
};

// An account's login method, built for each operation.
struct Auth {
  struct Password {
    std::string password;  // already normalised for the account
  };
  struct Google {
    TokenSource source;
  };
  struct Microsoft {
    TokenSource source;  // the IMAP-purpose token, for IMAP and SMTP logins
    // The account's Microsoft token source, which Graph asks for its own
    // purpose; null for a login method made from a token source alone.
    std::shared_ptr<const ::vrem::mail::microsoft::MicrosoftAuth> account;
  };
  std::variant<Password, Google, Microsoft> method;
  // The account's refused logins; null: nothing is remembered.
  std::shared_ptr<Refusals> refusals;

  static Auth password(std::string password) { return Auth{Password{std::move(password)}, nullptr}; }
  static Auth google(TokenSource source) { return Auth{Google{std::move(source)}, nullptr}; }
  static Auth microsoft(TokenSource source) { return Auth{Microsoft{std::move(source), nullptr}, nullptr}; }
  static Auth microsoft(::vrem::mail::microsoft::MicrosoftAuth account);

  bool is_password() const { return std::holds_alternative<Password>(method); }

  // The credential of one attempt. Password: a copy of the password (`force`
  // ignored, never fails). OAuth: the source's user and access token; its
  // failure is passed on unchanged.
  asio::awaitable<std::expected<Credential, MailError>> credential(bool force) const;
};

// Runs `attempt` (Credential -> awaitable<expected<T, MailError>>, callable
// twice) with the current credential; after a MailErrorKind::Auth refusal of
// an OAuth account, once more with a credential asked with force. A failing
// credential request ends everything with its failure; there is never a
// third attempt. The refused token stays in the slot when the forced
// refresh fails. A credential that a server of `side` refused before is not
// tried: the answer is that refusal (see Refusals), and each refusal of an
// attempt is remembered.
template <class T, class Attempt>
asio::awaitable<std::expected<T, MailError>> with_auth(const Auth& auth, Attempt attempt,
                                                       MailSide side = MailSide::Imap) {
  // A credential refused before ends the login with that refusal, without
  // a forced refresh: the account would otherwise send one refused login
  // for every operation.
  auto run = [&](Credential credential) -> asio::awaitable<std::expected<T, MailError>> {
    const Credential sent = credential;
    std::expected<T, MailError> result = co_await attempt(std::move(credential));
    if (!result && result.error().kind == MailErrorKind::Auth && auth.refusals)
      auth.refusals->remember(side, sent, result.error());
    co_return result;
  };
  auto known = [&](const Credential& credential) -> std::optional<MailError> {
    if (!auth.refusals) return std::nullopt;
    return auth.refusals->known(side, credential);
  };
  auto first = co_await auth.credential(false);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto refused = known(*first)) co_return std::unexpected(std::move(*refused));
  std::expected<T, MailError> result = co_await run(std::move(*first));
  if (result || result.error().kind != MailErrorKind::Auth || auth.is_password()) co_return result;
  auto again = co_await auth.credential(true);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (auto refused = known(*again)) co_return std::unexpected(std::move(*refused));
  co_return co_await run(std::move(*again));
}

// What the refusal texts and the app-password rules read of an account.
error::AuthAccount auth_account(const shared::mail::MailAccount& account);

// mail::error::normalize_password for an account record.
std::string normalize_password(const shared::mail::MailAccount& account, std::string_view password);

}  // namespace vrem::mail::auth
