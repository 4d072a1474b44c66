#include "commands/mail/credentials.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "mail/accounts/accounts.hpp"
#include "mail/oauth/token.hpp"
#include "platform/diag.hpp"

namespace vrem::commands::mail {

namespace {

namespace accounts = vrem::mail::accounts;
namespace auth = vrem::mail::auth;
using shared::mail::MailAccount;
using shared::mail::MailAuth;

// The login method once the secret has been read (none: not in the keychain).
Result<auth::Auth> auth_from(MailState& state, const MailAccount& account, std::optional<std::string> secret) {
  switch (account.auth) {
    case MailAuth::Password:
      if (!secret) return fail(kNoPassword);
      return auth::Auth::password(auth::normalize_password(account, *secret));
    case MailAuth::OauthGoogle: {
      if (!secret) return fail(kNoGoogleGrant);
      auto slot = state.google.slot(account.id);
      auto client = state.google.client();
      if (!client) return fail(std::move(client.error()));
      auth::GoogleAuth google{account.username, std::move(*secret), std::move(slot), std::move(*client)};
      return auth::Auth::google(google.source());
    }
    case MailAuth::OauthMicrosoft: {
      if (!secret) return fail(kNoMicrosoftGrant);
      auto renew = on_renew(account);
      // Tokens already held win over the secret just read: they may hold a
      // newer refresh token than the keychain.
      auto tokens = state.microsoft.tokens(account.id, std::move(*secret));
      auto client = state.microsoft.client();
      if (!client) return fail(std::move(client.error()));
      vrem::mail::microsoft::MicrosoftAuth microsoft{account.username, std::move(tokens), std::move(*client),
                                                     std::move(renew)};
      return auth::Auth::microsoft(std::move(microsoft));
    }
  }
  return fail(kNoPassword);
}

}  // namespace

asio::awaitable<Result<std::pair<MailAccount, auth::Auth>>> credentials(MailState& state, std::string account_id) {
  auto account = co_await accounts::find(std::move(account_id));
  if (!account) co_return fail(std::move(account.error()));
  auto login = co_await auth_for(state, *account);
  if (!login) co_return fail(std::move(login.error()));
  co_return std::pair<MailAccount, auth::Auth>(std::move(*account), std::move(*login));
}

asio::awaitable<Result<auth::Auth>> auth_for(MailState& state, MailAccount account) {
  // Every login, send and test builds its method here: an OAuth account that
  // names servers other than its provider's stops before its secret is read
  // or its token refreshed.
  if (auto servers = accounts::check_provider_servers(account); !servers) co_return fail(std::move(servers.error()));
  // A secret goes only to the kind of account and the hosts it was given
  // for, whatever the list says now.
  auto held = co_await accounts::held_secret(account);
  if (!held) co_return fail(std::move(held.error()));
  using Fit = accounts::HeldSecret::Fit;
  if (held->fit == Fit::Foreign) {
    switch (account.auth) {
      case MailAuth::Password: co_return fail(kPasswordAgain);
      case MailAuth::OauthGoogle: co_return fail(kNoGoogleGrant);
      case MailAuth::OauthMicrosoft: co_return fail(kNoMicrosoftGrant);
    }
    co_return fail(kPasswordAgain);
  }
  std::optional<std::string> secret;
  if (held->fit == Fit::Bound) secret = std::move(held->secret);
  auto login = auth_from(state, account, std::move(secret));
  if (login) login->refusals = state.refused.of(account.id);
  co_return login;
}

vrem::mail::microsoft::OnRenew on_renew(const MailAccount& account) {
  using Fn = std::function<asio::awaitable<void>(std::string)>;
  return std::make_shared<const Fn>(
      [id = account.id, binding = accounts::binding_of(account)](std::string refresh_token) -> asio::awaitable<void> {
        return [](std::string id, accounts::Binding binding, std::string token) -> asio::awaitable<void> {
          auto stored = co_await accounts::set_password(id, std::move(token), std::move(binding));
          if (!stored) platform::diag("mail", "conta {}: autorização renovada não gravada: {}", id, stored.error());
        }(id, binding, std::move(refresh_token));
      });
}

}  // namespace vrem::commands::mail
