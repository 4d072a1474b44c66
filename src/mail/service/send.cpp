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

asio::awaitable<Result<std::shared_ptr<const smtp::Message>>> build(const shared::mail::MailAccount& account,
                                                                    const shared::mail::OutgoingMail& mail,
                                                                    std::vector<outbox::OutgoingFile> files) {
  auto built = co_await platform::run_blocking([&] { return smtp::build_message(account, mail, std::move(files)); });
  if (!built) co_return fail(std::move(built.error()));
  co_return std::make_shared<const smtp::Message>(std::move(*built));
}

asio::awaitable<Status> deliver(const smtp::Options& options, const shared::mail::MailAccount& account,
                                const auth::Auth& auth, const smtp::Message& message) {
  std::expected<void, MailError> sent;
  if (const auto* ms = std::get_if<auth::Auth::Microsoft>(&auth.method)) {
    if (!ms->account) co_return fail("O login com Microsoft não está disponível neste computador.");
    // Graph takes the recipients from the headers, Bcc included, and
    // delivers no Bcc header.
    if (message.bcc_header.empty()) {
      sent = co_await graph::send(*ms->account, message.formatted, options.graph);
    } else {
      sent = co_await graph::send(*ms->account, message.with_bcc(), options.graph);
    }
  } else {
    sent = co_await smtp::send(account, auth, message, options);
  }
  if (!sent) co_return fail(std::move(sent.error()).into_text());
  co_return Status{};
}

asio::awaitable<Sent> file_copy(imap::SessionCache& sessions, shared::mail::MailAccount account, auth::Auth auth,
                                std::shared_ptr<const smtp::Message> message, SendTimings timings) {
  if (server_saves_sent(account)) co_return Sent{};
  auto copied = co_await sessions.run(account, auth, timings.sent_copy,
                                      [message](imap::Session& session) { return append_sent(session, message); });
  if (copied) co_return Sent{};
  platform::diag("mail", "conta {}: APPEND em Enviados falhou: {}", account.id, copied.error().text());
  co_return Sent{sent_copy_failure(copied.error())};
}

asio::awaitable<Result<Sent>> send(imap::SessionCache& sessions, const smtp::Options& options,
                                   shared::mail::MailAccount account, auth::Auth auth, shared::mail::OutgoingMail mail,
                                   std::vector<outbox::OutgoingFile> files, SendTimings timings) {
  auto message = co_await build(account, mail, std::move(files));
  if (!message) co_return fail(std::move(message.error()));
  if (auto sent = co_await deliver(options, account, auth, **message); !sent) co_return fail(std::move(sent.error()));
  co_return co_await file_copy(sessions, std::move(account), std::move(auth), std::move(*message), timings);
}

}  // namespace vrem::mail::service
