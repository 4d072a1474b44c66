#pragma once
// The send of one outgoing mail once its attachments are gathered: the
// message is built once, sent through SMTP or, for Microsoft accounts,
// Microsoft Graph, and a copy is filed in the account's Sent folder unless
// the provider files sent mail itself.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "mail/auth.hpp"
#include "mail/imap/session_cache.hpp"
#include "mail/send/outbox.hpp"
#include "mail/send/smtp.hpp"
#include "shared/mail_account.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::service {

struct SendTimings {
  std::chrono::steady_clock::duration sent_copy = std::chrono::seconds(120);
};

// Files the formatted message in the first selectable Sent folder, marked
// \Seen: true when appended, false when there is no such folder. The bytes
// are shared, not copied, and may be sent again by a second run.
asio::awaitable<std::expected<bool, MailError>> append_sent(imap::Session& session,
                                                            std::shared_ptr<const smtp::Message> message);

// Builds, sends and files the Sent copy. Fails with the building text or the
// send's MailError as text; everything about the Sent copy is only logged
// ("[mail] conta {}: sem pasta Enviados; cópia não guardada", "[mail] conta
// {}: APPEND em Enviados falhou: {}"), never a failure of a mail that left.
asio::awaitable<Status> send(imap::SessionCache& sessions, const smtp::Options& options,
                             shared::mail::MailAccount account, auth::Auth auth, shared::mail::OutgoingMail mail,
                             std::vector<outbox::OutgoingFile> files, SendTimings timings = {});

}  // namespace vrem::mail::service
