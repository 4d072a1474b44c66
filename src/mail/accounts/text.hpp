#pragma once
// Small text rules of the account area.
#include <algorithm>
#include <string>
#include <string_view>

#include "shared/text.hpp"

namespace vrem::mail::accounts::text {

// Length of the UTF-8 sequence that begins with `lead` (1 for a stray byte).
inline std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether any character of `s` has the Unicode White_Space property.
inline bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = std::min(utf8_length(static_cast<unsigned char>(s[i])), s.size() - i);
    if (shared::text::trim(s.substr(i, n)).empty()) return true;
    i += n;
  }
  return false;
}

inline std::string trimmed(std::string_view s) { return std::string(shared::text::trim(s)); }

}  // namespace vrem::mail::accounts::text
