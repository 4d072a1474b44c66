#include "mail/service/send.hpp"

#include <memory>

#include "mail/imap/ops.hpp"
#include "mail/send/graph.hpp"
#include "mail/service/service.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::service {

asio::awaitable<std::expected<bool, MailError>> append_sent(imap::Session& session,
                                                            std::shared_ptr<const smtp::Message> message) {
  auto folders = co_await ops::list_folders(session, false);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  for (const auto& f : *folders) {
    if (f.role != shared::mail::FolderRole::Sent || !f.selectable) continue;
    auto r = co_await ops::append(session, ops::wire(f.path), "(\\Seen)", message->formatted);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return true;
  }
  co_return false;
}

asio::awaitable<Status> send(imap::SessionCache& sessions, const smtp::Options& options,
                             shared::mail::MailAccount account, auth::Auth auth, shared::mail::OutgoingMail mail,
                             std::vector<outbox::OutgoingFile> files, SendTimings timings) {
  auto built = co_await platform::run_blocking(
      [&] { return smtp::build_message(account, mail, std::move(files)); });
  if (!built) co_return fail(std::move(built.error()));
  auto message = std::make_shared<const smtp::Message>(std::move(*built));

  std::expected<void, MailError> sent;
  if (const auto* ms = std::get_if<auth::Auth::Microsoft>(&auth.method)) {
    if (!ms->account) co_return fail("O login com Microsoft não está disponível neste computador.");
    // Graph takes the recipients from the headers, Bcc included, and
    // delivers no Bcc header.
    if (message->bcc_header.empty()) {
      sent = co_await graph::send(*ms->account, message->formatted, options.graph);
    } else {
      sent = co_await graph::send(*ms->account, message->with_bcc(), options.graph);
    }
  } else {
    sent = co_await smtp::send(account, auth, *message, options);
  }
  if (!sent) co_return fail(std::move(sent.error()).into_text());

  if (server_saves_sent(account)) co_return Status{};
  auto copied = co_await sessions.run(account, auth, timings.sent_copy,
                                      [message](imap::Session& session) { return append_sent(session, message); });
  if (!copied)
    platform::diag("mail", "conta {}: APPEND em Enviados falhou: {}", account.id, copied.error().text());
  else if (!*copied)
    platform::diag("mail", "conta {}: sem pasta Enviados; cópia não guardada", account.id);
  co_return Status{};
}

}  // namespace vrem::mail::service
