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

void MailState::remove_in_background(vrem::mail::cache::MailCache cache, std::string account_id) {
  {
    std::lock_guard lock(removals_->mutex);
    removals_->asked.push_back(std::move(account_id));
    if (removals_->running) return;  // the running one looks again before it ends
    removals_->running = true;
  }
  // Not under the lock: the task may begin on this thread and take it.
  auto task = platform::spawn(run_removals(removals_, std::move(cache)));
  std::lock_guard lock(removals_->mutex);
  removals_->task = std::move(task);
}

bool MailState::removal_idle() {
  std::lock_guard lock(removals_->mutex);
  return !removals_->running;
}

asio::awaitable<void> MailState::run_removals(std::shared_ptr<Removals> removals, vrem::mail::cache::MailCache cache) {
  std::vector<std::string> asked;
  for (;;) {
    {
      std::lock_guard lock(removals->mutex);
      if (removals->asked.empty()) {
        removals->running = false;
        co_return;
      }
      asked = std::exchange(removals->asked, {});
    }
    // Every marked account goes, those marked meanwhile too.
    if (auto done = co_await vrem::mail::offline::forget_marked(cache); !done)
      for (const std::string& id : asked) platform::diag("mail", "cache da conta {} não apagado: {}", id, done.error());
  }
}

asio::awaitable<std::optional<vrem::mail::cache::MailCache>> MailState::cache() {
  auto opened = co_await cache_cell.get();
  if (opened && !cache_swept.exchange(true)) cache_sweep = platform::spawn(sweep(*opened));
  co_return opened;
}

}  // namespace vrem::commands::mail
