#pragma once
// How a mail command turns an account id into the stored account and its
// login method. Both steps take the account list and the secret as the
// last command left them in memory (the list until the store changes, the
// secret until it is saved, rotated or deleted), reading the settings store
// and the keychain only when that is gone, and do no network work; the
// per-account token slots of the Google and Microsoft sign-in states are
// kept between commands as well.
#include <asio/awaitable.hpp>

#include <string>
#include <utility>

#include "commands/mail/state.hpp"
#include "mail/auth.hpp"
#include "mail/oauth/microsoft.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

inline constexpr const char* kNoPassword =
    "A senha desta conta não está no chaveiro; edite a conta e informe a senha.";
inline constexpr const char* kNoGoogleGrant =
    "A autorização do Google desta conta não está no chaveiro; edite a conta e clique em “Reconectar com Google”.";
// A password stored for another kind of account or other hosts than the
// account now names.
inline constexpr const char* kPasswordAgain = "Informe a senha da conta.";
inline constexpr const char* kNoMicrosoftGrant =
    "A autorização da Microsoft desta conta não está no chaveiro; edite a conta e clique em “Reconectar com "
    "Microsoft”.";

// The stored account whose id is `account_id` and its login method. Fails
// with the account list's text ("Não consegui abrir as contas de e-mail: {}",
// "Conta de e-mail não encontrada.") or the text of auth_for.
asio::awaitable<Result<std::pair<shared::mail::MailAccount, vrem::mail::auth::Auth>>> credentials(
    MailState& state, std::string account_id);

// The account's login method from its keychain secret: the normalised
// password, or a token source over the account's shared Google slot or
// Microsoft tokens. Fails with the text of accounts::check_provider_servers
// for an OAuth account whose servers are not its provider's (nothing read,
// no slot or tokens made), the keychain's text, the texts above for a
// missing secret, and for a secret given for another kind of account or
// other hosts (kPasswordAgain, or the missing grant's text of the account's
// provider; no slot or tokens made), or the sign-in state's text when its
// client is missing (the account's slot or tokens stay made).
asio::awaitable<Result<vrem::mail::auth::Auth>> auth_for(MailState& state, shared::mail::MailAccount account);

// The callback that stores a rotated Microsoft refresh token as the
// account's secret, bound to the account's kind and hosts as given here. It
// holds only those; a failed write is one
// "[mail] conta {id}: autorização renovada não gravada: {text}" line.
vrem::mail::microsoft::OnRenew on_renew(const shared::mail::MailAccount& account);

}  // namespace vrem::commands::mail
