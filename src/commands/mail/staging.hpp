#pragma once
// Staging the attachments of an e-mail being written: local files picked in
// the open dialog, and parts of a stored message for a forward. Only ids,
// names and sizes reach the interface; contents are read when it is sent.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::platform::shell {
class App;
}

namespace vrem::commands::mail {

// The files chosen in the open dialog (several allowed), staged in the
// dialog's order; the empty list when it was cancelled. The first entry that
// is not a local path ("Caminho inválido: {}"), cannot be examined ("Não
// consegui ler {}: {}") or is no regular file ("{} não é um arquivo.") fails
// the command and nothing is staged.
asio::awaitable<Result<std::vector<shared::mail::OutgoingAttachment>>> mail_pick_attachments(platform::shell::App& app,
                                                                                          MailState& state);

// One staged attachment per given part of the message, in order, as the
// interface describes them; nothing is checked until the send.
std::vector<shared::mail::OutgoingAttachment> mail_forward_attachments(
    MailState& state, std::string account_id, std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
    std::vector<shared::mail::MailAttachment> attachments);

// The area's router rows.
std::span<const rows::Command> staging_rows();

}  // namespace vrem::commands::mail
