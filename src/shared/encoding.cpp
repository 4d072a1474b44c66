/*
 * Turns bytes into Base64 or escaped text and back. Both Base64 forms share one encoder and one
 * decoder and differ in the alphabet passed in, in padding and in the length check made before
 * decoding. The reverse tables are built from the alphabets at compile time, so the two directions
 * cannot drift apart. The escaping functions go byte by byte, and the form decoder never refuses a
 * text: it copies what it cannot decode.
 */
#include "shared/encoding.hpp"

#include <array>
#include <cstdint>

namespace vrem::shared::encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789ABCDEF";

std::string encode(std::string_view in, const char* t, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  // Widened through unsigned char: where char is signed, a byte such as 0xFF would otherwise
  // spread its sign over the neighbours' bits.
  auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left gives two characters, two bytes give three. For "M" (0x4D) v is 0x4D0000, the
  // indexes are 19 and 16, and the padded text is "TQ==".
  if (in.size() - i == 1) {
    std::uint32_t v = u(i) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (in.size() - i == 2) {
    std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
    if (pad) out += '=';
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;
constexpr Table table_of(const char* alphabet) {
  Table t{};
  // Zero is the value of the first character, so a byte outside the alphabet needs -1.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr Table kStandardValues = table_of(kStandard);
constexpr Table kUrlValues = table_of(kUrl);

// `text` holds no padding here; its length decides how many bytes the last
// quantum carries.
std::optional<std::string> decode(std::string_view text, const Table& values) {
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out drift off the top of acc; only the low `bits` bits still count.
    // "TQ" gives 19 * 64 + 16 = 1232: the byte is 1232 >> 4 = 77 and the four bits left are zero.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A last character whose unused bits are set is another text's spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two are cut. A third "=" stays in the text and is refused by decode, as it is not in
  // the alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), kStandardValues);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlValues); }

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      append_escaped(out, c);
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_escaped(out, c);
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Both digits are consumed, so a decoded byte is not looked at again: "%2B" gives "+", not a
      // blank, and "%2541" gives "%41".
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vrem::shared::encoding
