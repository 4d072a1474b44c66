#pragma once
// The fixed bounds of the mail service: the IMAP time-outs of its operations
// and the size of a page of summaries.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vrem::mail::service {

struct Timings {
  // Folder lists, pages, deletions and the new-mail check.
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);
  // Fetching one whole message.
  std::chrono::steady_clock::duration fetch = std::chrono::seconds(120);
};

inline constexpr std::uint32_t kDefaultPage = 50;
inline constexpr std::uint32_t kLargestPage = 200;

// The page size asked for: 0 means the default page, anything else is
// capped at the largest page.
constexpr std::uint32_t page_size(std::uint32_t limit) {
  return limit == 0 ? kDefaultPage : std::min(limit, kLargestPage);
}

}  // namespace vrem::mail::service
