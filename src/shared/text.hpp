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

// Appends the UTF-8 form of a code point (callers pass valid scalar values).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vrem::shared::text
