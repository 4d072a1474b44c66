/*
 * Opens the mail cache lazily: an atomic flag lets later callers skip the coroutine mutex that
 * serialises the first ones.
 */
#include "mail/cache/cell.hpp"

#include "platform/diag.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::cache {

asio::awaitable<std::optional<MailCache>> CacheCell::get() {
  if (filled_.load(std::memory_order_acquire)) co_return cache_;
  auto guard = co_await opening_.lock();
  // Checked again, as another caller may have finished the opening during the wait.
  if (!filled_.load(std::memory_order_acquire)) {
    Result<MailCache> opened = co_await platform::run_blocking([]() -> Result<MailCache> {
      auto dir = platform::paths::data_dir();
      if (!dir) return fail(std::move(dir.error()));
      return MailCache::open(*dir / kFileName);
    });
    if (opened) cache_.emplace(std::move(*opened));
    else platform::diag("mail", "cache local indisponível: {}", opened.error());
    // Set after a failure too; the release store comes last so that lock-free readers see cache_
    // complete.
    filled_.store(true, std::memory_order_release);
  }
  co_return cache_;
}

}  // namespace vrem::mail::cache
