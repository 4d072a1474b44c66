#pragma once
// Changing one message on the server, then bringing the local cache in line:
// the read and follow-up marks, and the deletion (to Trash, or for good).
// A change the server did not confirm is recorded nowhere; nothing the cache
// does can fail a command.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

// Sets (true) or clears (false) \Seen, then \Flagged, each only when given,
// after checking the folder's UIDVALIDITY; then the cached summary. With
// neither flag no session is used, but the account must still resolve.
asio::awaitable<Status> mail_set_flags(MailState& state, std::string account_id, std::string folder,
                                       std::uint32_t uidvalidity, std::uint32_t uid, std::optional<bool> seen,
                                       std::optional<bool> flagged);

// Moves the message to the account's Trash, or removes it for good when it
// lies there or there is no Trash; then drops its cached summary, message
// and search row.
asio::awaitable<Status> mail_delete_message(MailState& state, std::string account_id, std::string folder,
                                            std::uint32_t uidvalidity, std::uint32_t uid);

// The area's router rows.
std::span<const rows::Command> flag_rows();

}  // namespace vrem::commands::mail
