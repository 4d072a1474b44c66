#include "commands/mail/state.hpp"

#include <string>
#include <utility>
#include <vector>

#include "mail/accounts/accounts.hpp"
#include "mail/cache/offline.hpp"
#include "platform/diag.hpp"

namespace vrem::commands::mail {

namespace {

// Removes from the cache what it still holds of accounts that are not in
// the account list.
asio::awaitable<void> sweep(vrem::mail::cache::MailCache cache) {
  auto list = co_await vrem::mail::accounts::load();
  if (!list) {
    platform::diag("mail", "cache de contas removidas não apagado: {}", list.error());
    co_return;
  }
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (auto& a : *list) ids.push_back(std::move(a.id));
  co_await vrem::mail::offline::forget_unlisted(std::optional(std::move(cache)), std::move(ids));
}

}  // namespace

asio::awaitable<std::optional<vrem::mail::cache::MailCache>> MailState::cache() {
  auto opened = co_await cache_cell.get();
  if (opened && !cache_swept.exchange(true)) cache_sweep = platform::spawn(sweep(*opened));
  co_return opened;
}

}  // namespace vrem::commands::mail
