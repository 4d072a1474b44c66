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
  auto sent = folders::first_of(*folders, shared::mail::FolderRole::Sent);
  if (!sent) {
    auto made = co_await ops::create_special(session, "\\Sent", "Sent");
    if (!made) co_return std::unexpected(std::move(made.error()));
    sent = std::move(*made);
  }
  auto r = co_await ops::append(session, ops::wire(*sent), "(\\Seen)", message->formatted);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(*sent);
}

std::string sent_copy_failure(const MailError& error) {
  return fmt::format("A mensagem foi enviada, mas a cópia não foi guardada em Enviados: {}", error.text());
}

asio::awaitable<Result<Sent>> send(imap::SessionCache& sessions, const smtp::Options& options,
                                   shared::mail::MailAccount account, auth::Auth auth, shared::mail::OutgoingMail mail,
                                   std::vector<outbox::OutgoingFile> files, SendTimings timings) {
  const auto* ms = std::get_if<auth::Auth::Microsoft>(&auth.method);
  if (ms && !ms->account) co_return fail("O login com Microsoft não está disponível neste computador.");
  // Graph takes one message of at most its request limit: the attachments
  // that do not fit go to a draft of the rest through upload sessions.
  std::vector<outbox::OutgoingFile> uploads;
  if (ms) {
    auto flags = graph::by_upload(files, mail.body.size(), options.graph);
    std::vector<outbox::OutgoingFile> kept;
    for (std::size_t i = 0; i < files.size(); ++i) (flags[i] ? uploads : kept).push_back(std::move(files[i]));
    files = std::move(kept);
  }
  auto built = co_await platform::run_blocking(
      [&] { return smtp::build_message(account, mail, std::move(files)); });
  if (!built) co_return fail(std::move(built.error()));
  auto message = std::make_shared<const smtp::Message>(std::move(*built));

  std::expected<void, MailError> sent;
  if (ms) {
    // Graph takes the recipients from the headers, Bcc included, and
    // delivers no Bcc header.
    if (message->bcc_header.empty()) {
      sent = co_await graph::send(*ms->account, message->formatted, uploads, options.graph);
    } else {
      sent = co_await graph::send(*ms->account, message->with_bcc(), uploads, options.graph);
    }
  } else {
    sent = co_await smtp::send(account, auth, *message, options);
  }
  if (!sent) co_return fail(std::move(sent.error()).into_text());

  // Exchange files what Graph sends in the account's own Sent Items.
  if (ms || server_saves_sent(account)) co_return Sent{};
  auto copied = co_await sessions.run(account, auth, timings.sent_copy,
                                      [message](imap::Session& session) { return append_sent(session, message); });
  if (copied) co_return Sent{};
  platform::diag("mail", "conta {}: APPEND em Enviados falhou: {}", account.id, copied.error().text());
  co_return Sent{sent_copy_failure(copied.error())};
}

}  // namespace vrem::mail::service
