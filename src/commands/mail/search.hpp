#pragma once
// The mail search: the configured accounts' cached messages, from the local
// cache alone.
#include <asio/awaitable.hpp>

#include <span>
#include <string>
#include <vector>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

inline constexpr const char* kSearchNeedsCache = "A busca precisa do cache local, que não abriu neste computador.";

// At most 100 summaries of the configured accounts, newest first. Fails with
// kSearchNeedsCache when the cache did not open, with the account list's
// text when it cannot be read, and with "Cache do e-mail: {}" when the
// search fails.
asio::awaitable<Result<std::vector<shared::mail::MailSummary>>> mail_search(MailState& state, std::string query);

// The area's router rows.
std::span<const rows::Command> search_rows();

}  // namespace vrem::commands::mail
