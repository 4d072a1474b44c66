#pragma once
// The bounds that the mail service and the local mail cache both read: the
// size of a page of summaries.
#include <algorithm>
#include <cstdint>

namespace vrem::mail {

inline constexpr std::uint32_t kDefaultPage = 50;
inline constexpr std::uint32_t kLargestPage = 200;

// The page size asked for: 0 means the default page, anything else is
// capped at the largest page.
constexpr std::uint32_t page_size(std::uint32_t limit) {
  return limit == 0 ? kDefaultPage : std::min(limit, kLargestPage);
}

}  // namespace vrem::mail
