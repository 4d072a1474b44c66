#pragma once
// Saving one attachment of a message on the server to a file the user picks
// in the save dialog.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/result.hpp"

namespace vrem::platform::shell {
class App;
}

namespace vrem::commands::mail {

// The name the save dialog proposes for an attachment: the part after the
// last "/" or "\", trimmed of white space, without leading full stops;
// "anexo" when nothing is left; then without control characters (C0, DEL,
// C1). Never fails.
std::string safe_file_name(std::string_view name);

// The path written (as the platform displays it), or none when the dialog
// was cancelled. The message is fetched whole without marking it read, and
// the attachment cut out of it, before the dialog opens: a message or an
// attachment that is not there fails without a dialog. The local cache is
// not used. A write that fails midway leaves the file as it got.
asio::awaitable<Result<std::optional<std::string>>> mail_save_attachment(platform::shell::App& app, MailState& state,
                                                                         std::string account_id, std::string folder,
                                                                         std::uint32_t uidvalidity, std::uint32_t uid,
                                                                         std::uint32_t index);

// The area's router rows.
std::span<const rows::Command> attachment_rows();

}  // namespace vrem::commands::mail
