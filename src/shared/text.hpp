#pragma once
// Text helpers by Unicode rules (ICU behind the scenes).
#include <cstddef>
#include <string>
#include <string_view>

namespace vrem::shared::text {

// Without leading and trailing characters of the White_Space property
// (U+00A0 and U+3000 included). Invalid UTF-8 counts as non-space.
std::string_view trim(std::string_view s);
// Full Unicode lower-casing (root locale; "İ" becomes "i̇", "ẞ" becomes "ß").
std::string to_lower(std::string_view s);
// A to Z mapped to a to z, every other byte kept.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// The longest beginning of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
// As cut_bytes, followed by "…" when something was cut off.
std::string cut_bytes_ellipsis(std::string_view s, std::size_t max_bytes);

}  // namespace vrem::shared::text
