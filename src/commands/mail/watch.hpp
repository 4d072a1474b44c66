#pragma once
// The IDLE watchers' link to the interface: each watcher announces through
// the event "mail:news" with {"account_id": ...}.
#include <asio/awaitable.hpp>

#include <vector>

#include "commands/mail/state.hpp"
#include "platform/shell.hpp"
#include "shared/mail_account.hpp"

namespace vrem::commands::mail {

// Starts the missing watchers and drops the stale ones for `accounts` (the
// whole stored list), each with the login of `auth_for`; an account whose
// login cannot be built gets no watcher this time.
asio::awaitable<void> watch_inboxes(platform::shell::App& app, MailState& state,
                                    std::vector<shared::mail::MailAccount> accounts);

}  // namespace vrem::commands::mail
