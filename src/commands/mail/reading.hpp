#pragma once
// Reading mail: one message opened (server first, the cache when the server
// fails), the unified inbox of every account, and the deletion of an
// account with everything kept for it.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

// The message, marked seen on the server, with remote images inlined only
// when allowed (and then never stored in the cache). Fails with the
// credentials' text at once; a server failure answers the cached copy with
// `offline` set to it, except after a gone text, which drops the copy.
asio::awaitable<Result<shared::mail::MailMessage>> mail_get_message(MailState& state, std::string account_id,
                                                                    std::string folder, std::uint32_t uidvalidity,
                                                                    std::uint32_t uid, bool allow_remote_images);

// The newest INBOX summaries of all accounts, merged and cut to the page
// size of `limit`. A failed account is one error; when its INBOX is cached,
// its id is in `offline` and its cached summaries are merged in. Fails only
// when the account list cannot be read.
asio::awaitable<Result<shared::mail::UnifiedInbox>> mail_list_unified(MailState& state, std::uint32_t limit);

// Removes the account from the list (under the list lock, load to save),
// then its secret, session, IDLE watcher, token slots, INBOX mark and
// cached mail, in that order. Only the load and the save can fail it; an id
// that matches nothing still clears everything kept under it.
asio::awaitable<Status> mail_delete_account(MailState& state, std::string account_id);

// The area's router rows.
std::span<const rows::Command> reading_rows();

}  // namespace vrem::commands::mail
