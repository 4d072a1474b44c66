/*
 * Carries one outgoing mail from its fields and files to a message in the recipients' hands and,
 * where needed, a copy on the IMAP server. The login method picks the route twice: while building,
 * where large Graph attachments are set aside, and while delivering. The built message sits behind
 * a shared pointer, so delivery and copy use the same object. Errors end the send up to and
 * including delivery; after that nothing may turn the result into a failure, because the mail has
 * already left.
 */
#include "mail/service/send.hpp"

#include <memory>

#include <fmt/format.h>

#include "mail/imap/folders.hpp"
#include "mail/imap/ops.hpp"
#include "mail/send/graph.hpp"
#include "mail/service/service.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::service {

asio::awaitable<std::expected<std::string, MailError>> append_sent(imap::Session& session,
                                                                   std::shared_ptr<const smtp::Message> message) {
  auto folders = co_await ops::list_folders(session, false);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  // The role decides, not the name, so a Sent folder under a localized name is found too.
  auto sent = folders::first_of(*folders, shared::mail::FolderRole::Sent);
  if (!sent) {
    auto made = co_await ops::create_special(session, "\\Sent", "Sent");
    if (!made) co_return std::unexpected(std::move(made.error()));
    sent = std::move(*made);
  }
  // The path goes to the server in its wire form, while the caller gets the plain path back.
  // Without \Seen the user's own mail could show up as unread.
  auto r = co_await ops::append(session, ops::wire(*sent), "(\\Seen)", message->formatted);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(*sent);
}

std::string sent_copy_failure(const MailError& error) {
  return fmt::format("A mensagem foi enviada, mas a cópia não foi guardada em Enviados: {}", error.text());
}

// The login method is tested first: a Microsoft login answers true whatever hosts the account
// names, and the host list decides for the others.
bool files_own_copy(const shared::mail::MailAccount& account, const auth::Auth& auth) {
  // Exchange files what Graph sends in the account's own Sent Items.
  return std::holds_alternative<auth::Auth::Microsoft>(auth.method) || server_saves_sent(account);
}

asio::awaitable<Result<Built>> build(const smtp::Options& options, const shared::mail::MailAccount& account,
                                     const auth::Auth& auth, const shared::mail::OutgoingMail& mail,
                                     std::vector<outbox::OutgoingFile> files) {
  // Null for every login but Microsoft's, so `ms` also serves as the switch for the upload split
  // below.
  const auto* ms = std::get_if<auth::Auth::Microsoft>(&auth.method);
  if (ms && !ms->account) co_return fail("O login com Microsoft não está disponível neste computador.");
  // Graph takes one message of at most its request limit: the attachments
  // that do not fit go to a draft of the rest through upload sessions.
  Built out;
  if (ms) {
    auto flags = graph::by_upload(files, mail.body.size(), options.graph);
    std::vector<outbox::OutgoingFile> kept;
    // Each file goes to exactly one list and both keep the given order: flags {false, true, false}
    // leave files 0 and 2 in the message and put file 1 in the uploads. The flags must be computed
    // before this loop, which empties `files`.
    for (std::size_t i = 0; i < files.size(); ++i) (flags[i] ? out.uploads : kept).push_back(std::move(files[i]));
    files = std::move(kept);
  }
  // The lambda borrows `account`, `mail` and `files`. That holds because this coroutine stays
  // suspended, with its frame alive, until the blocking job ends.
  auto built = co_await platform::run_blocking([&] { return smtp::build_message(account, mail, std::move(files)); });
  if (!built) co_return fail(std::move(built.error()));
  out.message = std::make_shared<const smtp::Message>(std::move(*built));
  co_return out;
}

asio::awaitable<Status> deliver(const smtp::Options& options, const shared::mail::MailAccount& account,
                                const auth::Auth& auth, const Built& built) {
  const smtp::Message& message = *built.message;
  // A default expected<void> means success, so each branch has to assign it before the check
  // below.
  std::expected<void, MailError> sent;
  if (const auto* ms = std::get_if<auth::Auth::Microsoft>(&auth.method)) {
    // Tested here as well as in build, since a caller may run the steps separately and the pointer
    // is dereferenced next.
    if (!ms->account) co_return fail("O login com Microsoft não está disponível neste computador.");
    // Graph takes the recipients from the headers, Bcc included, and
    // delivers no Bcc header.
    if (message.bcc_header.empty()) {
      sent = co_await graph::send(*ms->account, message.formatted, built.uploads, options.graph);
    } else {
      sent = co_await graph::send(*ms->account, message.with_bcc(), built.uploads, options.graph);
    }
  } else {
    sent = co_await smtp::send(account, auth, message, options);
  }
  if (!sent) co_return fail(std::move(sent.error()).into_text());
  co_return Status{};
}

asio::awaitable<Sent> file_copy(imap::SessionCache& sessions, shared::mail::MailAccount account, auth::Auth auth,
                                std::shared_ptr<const smtp::Message> message, SendTimings timings) {
  if (files_own_copy(account, auth)) co_return Sent{};
  // Account and login are passed as copies because `account.id` is still needed for the log line.
  // The lambda hands on a copy of its shared pointer, so running it again finds the message
  // intact.
  auto copied = co_await sessions.run(account, auth, timings.sent_copy,
                                      [message](imap::Session& session) { return append_sent(session, message); });
  if (copied) co_return Sent{};
  platform::diag("mail", "conta {}: APPEND em Enviados falhou: {}", account.id, copied.error().text());
  co_return Sent{sent_copy_failure(copied.error())};
}

asio::awaitable<Result<Sent>> send(imap::SessionCache& sessions, const smtp::Options& options,
                                   shared::mail::MailAccount account, auth::Auth auth, shared::mail::OutgoingMail mail,
                                   std::vector<outbox::OutgoingFile> files, SendTimings timings) {
  auto built = co_await build(options, account, auth, mail, std::move(files));
  if (!built) co_return fail(std::move(built.error()));
  // Delivery borrows `*built`, so the message may be moved out only after this await has finished.
  // A failure here returns before any copy is filed, which keeps unsent mail out of the Sent
  // folder.
  if (auto sent = co_await deliver(options, account, auth, *built); !sent) co_return fail(std::move(sent.error()));
  co_return co_await file_copy(sessions, std::move(account), std::move(auth), std::move(built->message), timings);
}

}  // namespace vrem::mail::service
