#pragma once
// mail_send: gathers the staged attachments of an outgoing mail, sends it
// and forgets them once it left.
#include <asio/awaitable.hpp>

#include <span>
#include <string>
#include <vector>

#include "commands/mail/state.hpp"
#include "commands/rows.hpp"
#include "mail/send/outbox.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

// The staged attachments' contents in id order. Files are opened once,
// sized and read from that one opening (a path that is no longer a regular
// file is refused, and reading stops once the total passes the send limit);
// parts of stored messages are fetched once per message, with the
// credentials of that message's account.
asio::awaitable<Result<std::vector<vrem::mail::outbox::OutgoingFile>>> outgoing_files(MailState& state,
                                                                                     std::vector<std::string> ids);

// The whole send; the staged ids stay after any failure. It answers once
// the server took the mail; its Sent copy follows after the answer, and one
// that is not filed emits "mail:sent-copy" with {"account_id", "message"}
// (the user's text). From its first byte to the server until then the send
// is in MailState::sends, which a quit waits for.
asio::awaitable<Status> mail_send(platform::shell::App& app, MailState& state, shared::mail::OutgoingMail mail);

std::span<const rows::Command> send_rows();

}  // namespace vrem::commands::mail
