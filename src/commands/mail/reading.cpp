/*
 * Opens single messages, merges the inboxes of the configured accounts and deletes accounts, with
 * MailState holding the sessions, tokens and cache they share. Both reads resolve logins first,
 * ask the servers, then let the offline layer combine the outcome with the local cache. Deletion
 * runs the other way round: the stored list changes first, and the state kept under the id is
 * cleared only after that save succeeded.
 */
#include "commands/mail/reading.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "commands/mail/credentials.hpp"
#include "commands/rows.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/offline.hpp"
#include "mail/imap/news.hpp"
#include "mail/limits.hpp"
#include "mail/service/service.hpp"
#include "mail/service/unified.hpp"
#include "platform/diag.hpp"

namespace vrem::commands::mail {

namespace accounts = vrem::mail::accounts;
namespace offline = vrem::mail::offline;
namespace service = vrem::mail::service;
using shared::mail::MailAccountError;
using shared::mail::MailMessage;
using shared::mail::MailSummary;
using shared::mail::UnifiedInbox;

asio::awaitable<Result<MailMessage>> mail_get_message(MailState& state, std::string account_id, std::string folder,
                                                      std::uint32_t uidvalidity, std::uint32_t uid,
                                                      bool allow_remote_images) {
  auto resolved = co_await credentials(state, account_id);
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto& [account, auth] = *resolved;
  auto cache = co_await state.cache();
  // The id is not needed after this and moves into the key; the folder is copied because the retry
  // and the fetch below still use it.
  offline::Key key{std::move(account_id), folder, uidvalidity, uid};
  // Captures its own copies of account, auth and folder, so it must be built before the call below
  // moves them away.
  auto again = [&state, account, auth, folder, uidvalidity, uid] {
    return service::opened_again(state.sessions, account, auth, folder, uidvalidity, uid, state.service_timings);
  };
  co_return co_await offline::get_message(
      cache, std::move(key), allow_remote_images,
      service::get_message(state.sessions, std::move(account), std::move(auth), std::move(folder), uidvalidity, uid,
                           allow_remote_images, state.service_timings),
      std::move(again));
}

asio::awaitable<Result<UnifiedInbox>> mail_list_unified(MailState& state, std::uint32_t limit) {
  auto list = co_await accounts::load();
  if (!list) co_return fail(std::move(list.error()));
  std::vector<service::AccountPair> pairs;
  pairs.reserve(list->size());
  for (auto& account : *list) {
    // The login is taken before the account is moved into the pair. Its result is stored
    // unchecked, so an account that cannot log in does not end the listing for the others.
    auto login = co_await auth_for(state, account);
    pairs.push_back({std::move(account), std::move(login)});
  }
  auto cache = co_await state.cache();
  // Taken while pairs still has the ids, before the server round trip, and kept until the function
  // returns, so the holds also span the cache step below.
  std::vector<vrem::mail::cache::MailCache::Hold> held;
  if (cache)
    for (const auto& p : pairs) held.push_back(cache->hold(p.account.id, "INBOX"));
  const std::uint32_t size = vrem::mail::page_size(limit);
  auto outcomes = co_await service::list_unified(state.sessions, std::move(pairs), size, state.service_timings);

  UnifiedInbox answer;
  std::vector<std::vector<MailSummary>> lists;
  std::vector<std::string> failed;
  // Each account's page as its server gave it, for the cache, which learns
  // from it what left the INBOX as well.
  std::vector<std::pair<std::string, shared::mail::MailPage>> answered;
  for (auto& o : outcomes) {
    if (o.result) {
      // A copy, because the next line moves the messages out of the same page.
      if (cache) answered.emplace_back(o.account_id, *o.result);
      lists.push_back(std::move(o.result->messages));
    } else {
      failed.push_back(o.account_id);
      answer.errors.push_back(MailAccountError{std::move(o.account_id), std::move(o.result.error())});
    }
  }
  // Cutting here and again after the cached lists join loses nothing: with a size of 50, the 51st
  // online summary already has 50 ahead of it, and cached ones can only push it further back.
  auto online = service::merge_unified(std::move(lists), size);
  if (!cache) {
    answer.messages = std::move(online);
    co_return answer;
  }
  auto contributed = co_await offline::list_unified(cache, std::move(answered), std::move(failed), size);
  std::vector<std::vector<MailSummary>> again;
  again.reserve(contributed.size() + 1);
  again.push_back(std::move(online));
  for (auto& [id, summaries] : contributed) {
    answer.offline.push_back(std::move(id));
    again.push_back(std::move(summaries));
  }
  answer.messages = service::merge_unified(std::move(again), size);
  co_return answer;
}

asio::awaitable<Status> mail_delete_account(MailState& state, std::string account_id) {
  {
    // mail_save_account takes the same lock, so neither command can overwrite the other's change
    // with a list loaded earlier. The block ends the hold before the slower cleanup.
    auto guard = co_await accounts::lock_list();
    auto list = co_await accounts::load();
    if (!list) co_return fail(std::move(list.error()));
    std::erase_if(*list, [&](const shared::mail::MailAccount& a) { return a.id == account_id; });
    auto saved = co_await accounts::save(std::move(*list));
    if (!saved) co_return fail(std::move(saved.error()));
  }
  // The account is gone from the list; what is kept for it goes now, and
  // none of it can fail the deletion.
  co_await accounts::delete_password(account_id);
  state.sessions.invalidate(account_id);
  state.idle.stop(account_id);
  state.refused.forget(account_id);
  // Both token stores are cleared whatever the login kind, since only the id is at hand here.
  state.google.forget(account_id);
  state.microsoft.forget(account_id);
  {
    // Under the new-mail lock: a check in progress would otherwise write the
    // mark it loaded before this removal back with its own.
    auto pass = co_await state.check_lock.acquire();
    if (auto forgotten = co_await vrem::mail::news::forget_mark(account_id); !forgotten)
      platform::diag("mail", "base da INBOX não removida ({}): {}", account_id, forgotten.error());
  }
  // Nothing of the account is read from the cache once it is marked; its
  // rows go in the background, beside other accounts' commands.
  auto cache = co_await state.cache();
  // The removal starts only after the mark succeeded, and the cache is dereferenced only then.
  // This is the last use of the id, so it can be moved.
  if (co_await offline::mark_forgotten(cache, account_id)) state.remove_in_background(*cache, std::move(account_id));
  co_return Status{};
}

namespace {

// The names after each command follow the function's parameters after MailState, in order, so
// reordering either side means changing both.
constexpr rows::Command kRows[] = {
    rows::task<&mail_get_message>("mail_get_message", "accountId", "folder", "uidvalidity", "uid",
                                  "allowRemoteImages"),
    rows::task<&mail_list_unified>("mail_list_unified", "limit"),
    rows::task<&mail_delete_account>("mail_delete_account", "accountId"),
};

}  // namespace

std::span<const rows::Command> reading_rows() { return kRows; }

}  // namespace vrem::commands::mail
