#pragma once
// The mail service: the operations of one account's mailbox as the mail
// commands use them. Each IMAP operation runs exactly once through the
// account's session in the SessionCache, under its own time-out, and
// answers its result or the failure as the text the user reads. The local
// cache is not touched here (mail::offline decides what is written or read).
//
// Coroutine arguments are taken by value: an operation may be created now
// and awaited later (the online attempt handed to mail::offline).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/auth.hpp"
#include "mail/imap/ops.hpp"
#include "mail/imap/session_cache.hpp"
#include "mail/mime/parse.hpp"
#include "mail/send/outbox.hpp"
#include "mail/service/limits.hpp"
#include "shared/mail_account.hpp"
#include "shared/mail_folder.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::service {

using imap::SessionCache;
using shared::mail::MailAccount;
using shared::mail::MailFolder;
using shared::mail::MailMessage;
using shared::mail::MailPage;
using shared::mail::MailSummary;

// A fetched message: its summary and its RFC 5322 bytes as the server sent them.
using RawMessage = ops::FullMessage;

// One attachment of a forwarded message, as the send path asks for it.
struct ForwardedPart {
  std::uint32_t index = 0;  // the attachment's index in the message
  std::string name;         // the file name to send
  std::string mime;         // the MIME type to send
};

// The hosts of these providers file sent mail by themselves (lower case,
// matched anywhere in the lower-cased host).
inline constexpr std::string_view kSavesSentDomains[] = {"gmail.com", "office365.com", "outlook.com"};

// The checked selection and the whole message, with the \Seen flag set on
// an unseen message only when `mark_seen` (BODY.PEEK leaves it otherwise).
// Fails with "A pasta mudou no servidor; recarregue a lista." after a change
// of UIDVALIDITY, "A mensagem não existe mais nesta pasta." for a UID gone,
// the time-out text, or any other transport failure's text.
asio::awaitable<Result<RawMessage>> fetch_raw(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                              std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                              bool mark_seen, Timings timings = {});

// fetch_raw marking the message seen, then the rendering; remote images are
// fetched only when allowed (a client that cannot be built degrades to none,
// with one log line).
asio::awaitable<Result<MailMessage>> get_message(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                                 std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                                 bool allow_remote_images, Timings timings = {});

// A message whose rendering the cache holds, opened again: its flags as
// the server has them now, marked seen (ops::opened_again), under the fetch's
// time-out; the gone texts as fetch_raw gives them.
asio::awaitable<Result<FlagChange>> opened_again(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                                 std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                                 Timings timings = {});

// The account's folders with roles and unread counts.
asio::awaitable<Result<std::vector<MailFolder>>> list_folders(SessionCache& sessions, MailAccount account,
                                                              auth::Auth auth, Timings timings = {});

// One page of the folder, newest first, `limit` used as given.
asio::awaitable<Result<MailPage>> page(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                       std::string folder, std::uint32_t offset, std::uint32_t limit,
                                       Timings timings = {});
// page with the limit through page_size, answered from the local copy
// `known` where the server's mod-sequences show it current
// (ops::list_messages_synced; none: the server's page alone).
asio::awaitable<Result<SyncedPage>> list_messages_synced(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                                         std::string folder, std::uint32_t offset, std::uint32_t limit,
                                                         std::shared_ptr<KnownFolder> known, Timings timings = {});

// Moves the message to the account's first selectable Trash folder (UID
// MOVE, or UID COPY and an expunge without MOVE); removes it for good when
// there is no such folder or the message already lies in it. All steps
// share one time-out; a refused step ends it and nothing is undone.
asio::awaitable<Result<void>> delete_message(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                             std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                             Timings timings = {});

// The attachment's file name and decoded bytes, cut out on the blocking pool.
asio::awaitable<Result<parse::AttachmentFile>> attachment(std::string raw, std::uint32_t index);

// The attachment of the message on the server: cut out of the whole
// message, or, for a message too large to be read whole, fetched alone by
// its section (refused with a text when that section passes the bounds).
asio::awaitable<Result<parse::AttachmentFile>> saved_attachment(SessionCache& sessions, MailAccount account,
                                                                auth::Auth auth, std::string folder,
                                                                std::uint32_t uidvalidity, std::uint32_t uid,
                                                                std::uint32_t index, Timings timings = {});

// What forwarding and the ERP upload answer for a message too large to be
// read whole.
inline constexpr const char* kTooLargeToForward =
    "Esta mensagem é grande demais para ser lida inteira; seus anexos não podem ser encaminhados.";
inline constexpr const char* kTooLargeToUpload =
    "Esta mensagem é grande demais para ser lida inteira e não pode ser enviada ao ERP.";

// One file per part, in the order given, named and typed as the part asks;
// the first part that fails ends the call with its text.
asio::awaitable<Result<std::vector<outbox::OutgoingFile>>> original_files(std::string raw,
                                                                         std::vector<ForwardedPart> parts);

// Whether the account's provider files sent mail itself: the IMAP host, then
// the SMTP host, holds one of kSavesSentDomains.
bool server_saves_sent(const MailAccount& account);

}  // namespace vrem::mail::service
