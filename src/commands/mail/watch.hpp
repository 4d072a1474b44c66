#pragma once
// The IDLE watchers' link to the interface: each watcher announces through
// the event "mail:news" with {"account_id": ...}.
#include <vector>

#include "commands/mail/state.hpp"
#include "mail/imap/idle.hpp"
#include "platform/shell.hpp"
#include "shared/mail_account.hpp"

namespace vrem::commands::mail {

// Starts the missing watchers and drops the stale ones for `accounts` (the
// whole stored list); `auth_for` builds each account's login.
void watch_inboxes(platform::shell::App& app, MailState& state,
                   const std::vector<shared::mail::MailAccount>& accounts,
                   const vrem::mail::idle::AuthBuilder& auth_for);

}  // namespace vrem::commands::mail
