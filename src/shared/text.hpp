#pragma once
// Text helpers: white space, ASCII case, UTF-8. Unicode rules come from ICU;
// "white space" is the White_Space property unless a name says ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrem::shared::text {

// ---- white space

// Whether a code point has the Unicode White_Space property (U+00A0, U+3000
// and the line separators included; U+200B and U+FEFF are not white space).
bool is_white_space(char32_t cp);
// Without leading and trailing characters of the White_Space property.
// Invalid UTF-8 counts as non-space.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
// `trim` is the Unicode rule too (the one the records and commands use).
inline std::string_view trim(std::string_view s) { return trim_unicode(s); }
// Without a leading UTF-8 byte-order mark, which a JSON reply may carry.
inline std::string_view without_bom(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}
// The offset of the first character of `s` with the White_Space property,
// or npos.
std::size_t find_white_space(std::string_view s);
inline bool has_white_space(std::string_view s) { return find_white_space(s) != std::string_view::npos; }

// The six ASCII blanks: space, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Without leading and trailing ASCII blanks; every other byte stays.
std::string_view trim_ascii(std::string_view s);
std::string_view trim_ascii_start(std::string_view s);

// ---- case

// Full Unicode lower-casing (root locale; "İ" becomes "i̇", "ẞ" becomes "ß").
std::string to_lower(std::string_view s);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// A to Z mapped to a to z (or the reverse), every other byte kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// ---- UTF-8

// Length of the well-formed UTF-8 character at s[i] (1 for ASCII), or 0 when
// the bytes there are ill-formed: a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF or a cut sequence.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;
    if (c == 0xED && at(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;
    if (c == 0xF4 && at(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Bytes of the maximal ill-formed subpart at s[i] (where utf8_sequence gave
// 0): the part that one U+FFFD replaces, as Unicode's best practice and the
// WHATWG decoder count it ("\xE2\x82" is one, "\xE0\x80" two).
inline std::size_t utf8_ill_formed_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  if (i + n < s.size() && at(n) >= lo && at(n) <= hi) {
    ++n;
    while (n <= need && i + n < s.size() && (at(n) & 0xC0) == 0x80) ++n;
  }
  return n > need ? need : n;
}

struct Utf8Char {
  char32_t cp;       // U+FFFD for an ill-formed subpart
  std::size_t size;  // bytes taken, at least 1
  bool valid;
};
// The character at s[i] (i < s.size()).
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = utf8_sequence(s, i);
  if (n == 0) return {0xFFFD, utf8_ill_formed_length(s, i), false};
  if (n == 1) return {c, 1, true};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n, true};
}

bool valid_utf8(std::string_view s);
// `s` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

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

// The longest beginning of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
// As cut_bytes, followed by "…" when something was cut off.
std::string cut_bytes_ellipsis(std::string_view s, std::size_t max_bytes);

}  // namespace vrem::shared::text
