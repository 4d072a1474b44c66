/*
 * Answers a search without contacting a mail server: the account list supplies the ids, and the
 * query runs in the local cache restricted to them.
 */
#include "commands/mail/search.hpp"

#include "commands/rows.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/cache.hpp"

namespace vrem::commands::mail {

asio::awaitable<Result<std::vector<shared::mail::MailSummary>>> mail_search(MailState& state, std::string query) {
  auto cache = co_await state.cache();
  if (!cache) co_return fail(kSearchNeedsCache);
  auto accounts = co_await vrem::mail::accounts::load();
  if (!accounts) co_return fail(std::move(accounts.error()));
  // Only configured accounts: rows of removed accounts never show.
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  for (const auto& a : *accounts) ids.push_back(a.id);
  // With no accounts configured the answer is an empty list, not an error, and the cache is not
  // queried.
  if (ids.empty()) co_return std::vector<shared::mail::MailSummary>{};
  // The job owns the query and the ids, so it does not lean on this function's locals.
  co_return co_await cache->run_first(
      [query = std::move(query), ids = std::move(ids)](vrem::mail::cache::MailCache& c) { return c.search(query, ids); });
}

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_search>("mail_search", "query"),
};

}  // namespace

std::span<const rows::Command> search_rows() { return kRows; }

}  // namespace vrem::commands::mail
