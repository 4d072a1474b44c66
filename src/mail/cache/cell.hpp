#pragma once
// The process's one mail cache, opened by its first user. The outcome is
// kept for the life of the process: the same handle for every later caller,
// or, when the cache cannot be opened, absent after one
// "[mail] cache local indisponível: {}" line, and never tried again.
#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <optional>

#include "mail/cache/cache.hpp"
#include "platform/async.hpp"

namespace vrem::mail::cache {

inline constexpr const char* kFileName = "mail-cache.sqlite";

class CacheCell {
 public:
  CacheCell() = default;
  CacheCell(const CacheCell&) = delete;
  CacheCell& operator=(const CacheCell&) = delete;

  // Opens "mail-cache.sqlite" in the application data directory on the
  // blocking pool at the first call; callers that come meanwhile wait for
  // that one opening.
  asio::awaitable<std::optional<MailCache>> get();

 private:
  platform::AsyncMutex opening_;
  std::atomic<bool> filled_{false};
  std::optional<MailCache> cache_;  // written once, before filled_
};

}  // namespace vrem::mail::cache
