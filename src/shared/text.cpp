/*
 * Implements the text helpers on byte views, with ICU supplying the White_Space property and the
 * full lower-casing. The scanning functions move through the text by whole characters, using the
 * inline decoders of the header, which take at least one byte even from ill-formed input, so the
 * loops come to an end. Trimming and cutting return views into the caller's text, which must
 * outlive them; the other text results are new strings.
 */
#include "shared/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace vrem::shared::text {

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto c = decode_utf8(s, begin);
    // An ill-formed byte ends the trimming and stays in the result.
    if (!c.valid || !is_white_space(c.cp)) break;
    begin += c.size;
  }
  return s.substr(begin);
}

// Trims the front first, then walks back no further than begin, so a text made up of white space
// gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto c = decode_utf8(s, begin);
    if (!c.valid || !is_white_space(c.cp)) break;
    begin += c.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto c = decode_utf8(s, start);
    // The decoded character must end exactly at end. In " \x80" the step back reaches the space,
    // which takes one byte of the two; without this test the stray byte would be cut off along
    // with it.
    if (!c.valid || start + c.size != end || !is_white_space(c.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t find_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode_utf8(s, i);
    if (c.valid && is_white_space(c.cp)) return i;
    i += c.size;
  }
  return std::string_view::npos;
}

std::string_view trim_ascii_start(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  s = trim_ascii_start(s);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Tries a buffer slightly larger than the input and repeats once with the size ICU asks for. If
// ICU fails, only A to Z are lowered.
std::string to_lower(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err)) return ascii_lower(s);
  std::string out(s.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when they are handed an error code that already reports a failure,
    // so the overflow of the first attempt must be cleared.
    err = U_ZERO_ERROR;
    auto n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                  static_cast<std::int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed. Ten "İ" take 20 bytes and get a buffer of 28, but
      // lower-case to 30, so the second attempt has 31, one of them for the terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return ascii_lower(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii_lower(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Besides being a quick answer, this keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Copies well-formed stretches in one piece. For "a\xE2\x82z" it appends "a", then one U+FFFD for
// the two bytes, sets run to 3 and appends "z" at the end.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the well-formed text not yet copied
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto n = utf8_sequence(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += utf8_ill_formed_length(s, i);
    run = i;
  }
  // A replacement moves run to at least 1, so zero means that nothing was ill-formed.
  if (run == 0) return std::string(s);
  out.append(s.substr(run));
  return out;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte left out, and it exists because s is longer than max_bytes. For "aé"
  // and a limit of 2 it is the second byte of "é", so n drops to 1 and "a" remains.
  std::size_t n = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The limit covers the kept text only; the ellipsis adds three bytes. "abcdef" cut at 4 gives
// "abcd…", 7 bytes long.
std::string cut_bytes_ellipsis(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(cut_bytes(s, max_bytes));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace vrem::shared::text
