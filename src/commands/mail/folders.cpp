/*
 * Answers an account's folders and one page of a folder's messages by handing the server request
 * to the offline layer together with the cache. That layer decides when the request runs and what
 * is answered; its result is returned unchanged. The login comes first, so an account that cannot
 * be resolved fails without a look at the cache.
 */
#include "commands/mail/folders.hpp"

#include <utility>

#include "commands/mail/credentials.hpp"
#include "commands/rows.hpp"
#include "mail/cache/offline.hpp"
#include "mail/service/service.hpp"

namespace vrem::commands::mail {

namespace offline = vrem::mail::offline;
namespace service = vrem::mail::service;

asio::awaitable<Result<std::vector<shared::mail::MailFolder>>> mail_list_folders(MailState& state,
                                                                                 std::string account_id) {
  auto resolved = co_await credentials(state, std::move(account_id));
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto& [account, auth] = *resolved;
  auto cache = co_await state.cache();
  // Copied in a statement of its own because account is moved from in the call below, and the
  // order in which a call's arguments are evaluated is not fixed.
  std::string id = account.id;
  co_return co_await offline::list_folders(
      cache, std::move(id), service::list_folders(state.sessions, std::move(account), std::move(auth),
                                                  state.service_timings));
}

asio::awaitable<Result<shared::mail::MailPage>> mail_list_messages(MailState& state, std::string account_id,
                                                                   std::string folder, std::uint32_t offset,
                                                                   std::uint32_t limit) {
  auto resolved = co_await credentials(state, std::move(account_id));
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto& [account, auth] = *resolved;
  auto cache = co_await state.cache();
  std::string id = account.id;
  // A callable rather than a ready awaitable as for the folders, because the request needs the
  // known folder, which the offline layer supplies.
  co_return co_await offline::list_synced(
      cache, std::move(id), folder, offset, limit, [&](std::shared_ptr<vrem::mail::KnownFolder> known) {
        // Account and auth are moved out of the enclosing frame, so this callable is good for one
        // call only. Folder is not moved, as list_synced is given it too.
        return service::list_messages_synced(state.sessions, std::move(account), std::move(auth), folder, offset,
                                             limit, std::move(known), state.service_timings);
      });
}

// ---- router rows -----------------------------------------------------------

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_list_folders>("mail_list_folders", "accountId"),
    rows::task<&mail_list_messages>("mail_list_messages", "accountId", "folder", "offset", "limit"),
};

}  // namespace

std::span<const rows::Command> folder_rows() { return kRows; }

}  // namespace vrem::commands::mail
