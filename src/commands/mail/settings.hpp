#pragma once
// The account commands of the mail settings: the stored list, the save of an
// edited account (its secret, the list, and what memory keeps for it), and
// the connection test of an account being edited.
#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <vector>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "mail/oauth/grant.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

// The pending sign-in that `input.oauth_session` names among the sign-ins of
// the account's own provider (the Grant stays pending); none for a password
// account, without a session id, or with a blank one. Fails with the
// provider's expiry text when the id is unknown or its sign-in too old.
Result<std::optional<vrem::mail::oauth::Grant>> given_grant(const MailState& state,
                                                            const shared::mail::MailAccountInput& input);

// The stored list in its order; "Não consegui abrir as contas de e-mail: {}".
asio::awaitable<Result<std::vector<shared::mail::MailAccount>>> mail_list_accounts();

// Checks and stores the account: a blank id makes a new account with a UUID,
// any other id must name a stored account byte for byte. Stores the secret
// the account rules decide, writes the list (the account in its place, or
// appended) and then drops the account's cached session and IDLE watcher;
// a stored OAuth grant consumes its pending sign-in. Answers the account as
// stored. Failures leave the list as it was: a refused input, an expired
// sign-in or an unknown id change nothing; a failed secret write leaves the
// token slots; a failed list write leaves the new secret and slots in place.
asio::awaitable<Result<shared::mail::MailAccount>> mail_save_account(MailState& state,
                                                                     shared::mail::MailAccountInput input);

// Tests the account being edited as a save would store it, without storing
// anything: the IMAP login and the sending side at the same time. A
// password account uses the given password, else the stored one of its id;
// an OAuth account a fresh pending sign-in (left pending), else its stored
// authorization. Fails with the first text that stops the building of the
// login, or with every failure of the two tests in one text, IMAP first.
asio::awaitable<Status> mail_test_account(MailState& state, shared::mail::MailAccountInput input);

// The area's router rows.
std::span<const rows::Command> settings_rows();

}  // namespace vrem::commands::mail
