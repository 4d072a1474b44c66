#pragma once
// The send of one outgoing mail once its attachments are gathered: the
// message is built once, sent through SMTP or, for Microsoft accounts,
// Microsoft Graph, and a copy is filed in the account's Sent folder unless
// the provider files sent mail itself.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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
// \Seen; where there is none, in a "Sent" made for it (ops::create_special).
// The folder's path, or why the copy was not filed. The bytes are shared,
// not copied, and may be sent again by a second run.
asio::awaitable<std::expected<std::string, MailError>> append_sent(imap::Session& session,
                                                                   std::shared_ptr<const smtp::Message> message);

// A mail that left. `copy_failure`: the user's text when its Sent copy
// could not be filed ("A mensagem foi enviada, mas a cópia não foi guardada
// em Enviados: {}"); the mail is not to be sent again for it.
struct Sent {
  std::optional<std::string> copy_failure;
};

// The three steps of a send, for a caller that answers once the mail left:
// the message built once (the building text on failure), with the
// attachments that Graph takes by upload sessions set apart; its delivery
// through SMTP or Graph (the send's MailError as text); its Sent copy,
// unless the provider files sent mail itself (a failure logged as below and
// answered in `copy_failure`).
struct Built {
  std::shared_ptr<const smtp::Message> message;
  std::vector<outbox::OutgoingFile> uploads;  // Graph only: attached to a draft by upload sessions
};
asio::awaitable<Result<Built>> build(const smtp::Options& options, const shared::mail::MailAccount& account,
                                     const auth::Auth& auth, const shared::mail::OutgoingMail& mail,
                                     std::vector<outbox::OutgoingFile> files);
asio::awaitable<Status> deliver(const smtp::Options& options, const shared::mail::MailAccount& account,
                                const auth::Auth& auth, const Built& built);
// Whether the provider files what is sent in the account's Sent folder
// itself (Exchange for a Graph send, the providers `server_saves_sent` names).
bool files_own_copy(const shared::mail::MailAccount& account, const auth::Auth& auth);
asio::awaitable<Sent> file_copy(imap::SessionCache& sessions, shared::mail::MailAccount account, auth::Auth auth,
                                std::shared_ptr<const smtp::Message> message, SendTimings timings = {});

// Builds, sends and files the Sent copy. Fails with the building text or the
// send's MailError as text. A copy that fails is no failure of the mail that
// left: it is logged ("[mail] conta {}: APPEND em Enviados falhou: {}") and
// answered in `copy_failure`.
asio::awaitable<Result<Sent>> send(imap::SessionCache& sessions, const smtp::Options& options,
                                   shared::mail::MailAccount account, auth::Auth auth, shared::mail::OutgoingMail mail,
                                   std::vector<outbox::OutgoingFile> files, SendTimings timings = {});

}  // namespace vrem::mail::service
