#pragma once
// The fixed bounds of the mail service: the IMAP time-outs of its
// operations. The page size, which the cache reads too, is in mail/limits.hpp.
#include <chrono>

namespace vrem::mail::service {

struct Timings {
  // Folder lists, pages, deletions and the new-mail check.
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);
  // Fetching one whole message.
  std::chrono::steady_clock::duration fetch = std::chrono::seconds(120);
};

}  // namespace vrem::mail::service
