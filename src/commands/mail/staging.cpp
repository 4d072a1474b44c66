/*
 * Stages the attachments of a message being written in the outbox of the shared mail state. Picked
 * files go from dialog entries to local paths and then to the outbox in one batch, while forwarded
 * parts are recorded by the place of their message, with no file work here. Both paths answer with
 * the entries the outbox returns.
 */
#include "commands/mail/staging.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "commands/rows.hpp"
#include "platform/dialogs.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"

namespace vrem::commands::mail {

using shared::mail::OutgoingAttachment;

asio::awaitable<Result<std::vector<OutgoingAttachment>>> mail_pick_attachments(platform::shell::App& app,
                                                                            MailState& state) {
  platform::shell::OpenDialog options;
  options.multiple = true;
  auto chosen = co_await platform::dialogs::ask_open(app, std::move(options));
  // A cancelled dialog is an empty success, so the caller sees no error.
  if (!chosen) co_return std::vector<OutgoingAttachment>{};

  std::vector<std::filesystem::path> paths;
  paths.reserve(chosen->size());
  for (const auto& entry : *chosen) {
    auto path = platform::dialogs::local_path(entry);
    // Leaving here, before the outbox is touched, keeps the pick all or nothing: if the second of
    // three entries is bad, the first is not staged either.
    if (!path) co_return fail(fmt::format("Caminho inválido: {}", path.error()));
    paths.push_back(std::move(*path));
  }
  // The lambda is mutable so that the paths can be moved out of it; `state` is held by reference
  // and must outlive the blocking work.
  co_return co_await platform::run_blocking(
      [&state, paths = std::move(paths)]() mutable { return state.outbox.add_files(std::move(paths)); });
}

std::vector<OutgoingAttachment> mail_forward_attachments(MailState& state, std::string account_id, std::string folder,
                                                         std::uint32_t uidvalidity, std::uint32_t uid,
                                                         std::vector<shared::mail::MailAttachment> attachments) {
  vrem::mail::outbox::Original message{std::move(account_id), std::move(folder), uidvalidity, uid, 0};
  return state.outbox.add_originals(message, attachments);
}

// ---- router rows -----------------------------------------------------------

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_pick_attachments>("mail_pick_attachments"),
    rows::task<&mail_forward_attachments>("mail_forward_attachments", "accountId", "folder", "uidvalidity", "uid",
                                          "attachments"),
};

}  // namespace

std::span<const rows::Command> staging_rows() { return kRows; }

}  // namespace vrem::commands::mail
