#pragma once
// The interface's new-mail question: one pass over every stored account.
#include <asio/awaitable.hpp>

#include <span>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::platform::shell {
class App;
}

namespace vrem::commands::mail {

// Under the new-mail lock (one pass at a time; a caller waits and then makes
// a pass of its own): starts the missing IDLE watchers, checks every
// account's INBOX at once against its stored mark, answers the new messages
// of all accounts newest first and one error per account whose check failed,
// and stores the marks when any moved. Fails with the account list's or the
// marks' text; when the marks cannot be stored the messages found are not
// answered (the next pass finds them again).
asio::awaitable<Result<shared::mail::MailNews>> mail_check_new(platform::shell::App& app, MailState& state);

// The area's router rows.
std::span<const rows::Command> check_rows();

}  // namespace vrem::commands::mail
