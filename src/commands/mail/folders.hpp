#pragma once
// The mail view's folder list and message pages: the server first, every
// answer written through to the local cache, the cached list or page (the
// page marked offline with the server's failure) when the server fails.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/mail_folder.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

// The account's folders as the server lists them, else as last stored.
// An account that cannot be resolved fails before any cache or network work.
asio::awaitable<Result<std::vector<shared::mail::MailFolder>>> mail_list_folders(MailState& state,
                                                                                 std::string account_id);

// One page of the folder, newest first: `limit` 0 asks for 50, more than
// 200 for 200, on the server and in the cache alike.
asio::awaitable<Result<shared::mail::MailPage>> mail_list_messages(MailState& state, std::string account_id,
                                                                   std::string folder, std::uint32_t offset,
                                                                   std::uint32_t limit);

// The area's router rows.
std::span<const rows::Command> folder_rows();

}  // namespace vrem::commands::mail
