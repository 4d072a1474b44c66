/*
 * Changes a message's marks or deletes it, on the server first and in the cache after. Both
 * commands resolve the login, do the server work and end by naming the message to the cache with
 * an offline::Key. The account id and folder are therefore passed on as copies until that Key,
 * which takes them by move.
 */
#include "commands/mail/flags.hpp"

#include <utility>

#include "commands/mail/credentials.hpp"
#include "commands/rows.hpp"
#include "mail/cache/offline.hpp"
#include "mail/imap/ops.hpp"
#include "mail/service/service.hpp"

namespace vrem::commands::mail {

namespace offline = vrem::mail::offline;
namespace service = vrem::mail::service;

asio::awaitable<Status> mail_set_flags(MailState& state, std::string account_id, std::string folder,
                                       std::uint32_t uidvalidity, std::uint32_t uid, std::optional<bool> seen,
                                       std::optional<bool> flagged) {
  auto resolved = co_await credentials(state, account_id);
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto& [account, auth] = *resolved;
  auto cache = co_await state.cache();
  // Never read again, but it has to be a named local: it then lasts over the server change and the
  // cache update, while an unnamed result would be destroyed at the end of this statement.
  auto held = offline::hold(cache, account_id, folder);
  // Asks whether a flag was given, not whether it is true: seen = false with no flagged still goes
  // to the server and clears \Seen.
  if (seen || flagged) {
    auto changed = co_await state.sessions.run(
        std::move(account), std::move(auth), state.service_timings.read,
        [folder, uidvalidity, uid, seen, flagged](vrem::mail::imap::Session& session) {
          return vrem::mail::ops::set_flags(session, folder, uidvalidity, uid, seen, flagged);
        });
    // This error is not plain text like the others here, so it is turned into text first.
    if (!changed) co_return fail(std::move(changed.error()).into_text());
  }
  co_await offline::flags_changed(cache, offline::Key{std::move(account_id), std::move(folder), uidvalidity, uid},
                                  seen, flagged);
  co_return Status{};
}

asio::awaitable<Status> mail_delete_message(MailState& state, std::string account_id, std::string folder,
                                            std::uint32_t uidvalidity, std::uint32_t uid) {
  auto resolved = co_await credentials(state, account_id);
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto& [account, auth] = *resolved;
  auto deleted = co_await service::delete_message(state.sessions, std::move(account), std::move(auth), folder,
                                                  uidvalidity, uid, state.service_timings);
  // Leaves before the cache is opened, so a message the server kept also stays in the cache.
  if (!deleted) co_return fail(std::move(deleted.error()));
  auto cache = co_await state.cache();
  co_await offline::removed(cache, offline::Key{std::move(account_id), std::move(folder), uidvalidity, uid});
  co_return Status{};
}

// ---- router rows -----------------------------------------------------------

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_set_flags>("mail_set_flags", "accountId", "folder", "uidvalidity", "uid", "seen", "flagged"),
    rows::task<&mail_delete_message>("mail_delete_message", "accountId", "folder", "uidvalidity", "uid"),
};

}  // namespace

std::span<const rows::Command> flag_rows() { return kRows; }

}  // namespace vrem::commands::mail
