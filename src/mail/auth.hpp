#pragma once
// An account's login method, the credential of one login attempt, and the
// login with one retry on a freshly refreshed token after an OAuth refusal.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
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

  static Auth password(std::string password) { return Auth{Password{std::move(password)}}; }
  static Auth google(TokenSource source) { return Auth{Google{std::move(source)}}; }
  static Auth microsoft(TokenSource source) { return Auth{Microsoft{std::move(source), nullptr}}; }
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
// refresh fails.
template <class T, class Attempt>
asio::awaitable<std::expected<T, MailError>> with_auth(const Auth& auth, Attempt attempt) {
  auto first = co_await auth.credential(false);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::expected<T, MailError> result = co_await attempt(std::move(*first));
  if (result || result.error().kind != MailErrorKind::Auth || auth.is_password()) co_return result;
  auto again = co_await auth.credential(true);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await attempt(std::move(*again));
}

// What the refusal texts and the app-password rules read of an account.
error::AuthAccount auth_account(const shared::mail::MailAccount& account);

// mail::error::normalize_password for an account record.
std::string normalize_password(const shared::mail::MailAccount& account, std::string_view password);

}  // namespace vrem::mail::auth
