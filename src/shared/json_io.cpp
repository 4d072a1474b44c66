/*
 * Reads JSON from text or from a parsed tree and writes it as compact text. TextSource moves a
 * cursor over bytes and ValueSource a pointer over a tree; both answer the same calls, so decoding
 * code can use either. A container is opened with begin_object or begin_array, then next_key or
 * next_element is called until it gives false; with TextSource the value must be read or skipped
 * between two such calls. Failures come back as results that carry the message. Writer appends to
 * a string it is given, and the codec functions near the end build error texts.
 */
#include "shared/json_io.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/codec.hpp"
#include "shared/text.hpp"

namespace vrem::shared::json {

namespace {

// The bytes from p to end, for the UTF-8 helpers.
inline std::string_view rest(const void* p, const void* end) {
  auto b = static_cast<const char*>(p);
  return {b, static_cast<std::size_t>(static_cast<const char*>(end) - b)};
}

using text::append_utf8;

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number of ',' bytes in [p, end), eight bytes at a time.
std::size_t count_commas(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7F7F7F7F7F7F7F7Full;
  std::size_t n = 0;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // Turns each comma into a zero byte. The next line then finds the zero bytes exactly, as
    // adding 0x7F to a seven-bit value cannot carry into the neighbouring byte.
    v ^= ones * ',';
    std::uint64_t t = ~(((v & low7) + low7) | v | low7);  // 0x80 in each zero byte
    n += static_cast<std::size_t>(((t >> 7) * ones) >> 56);  // sum of the 0/1 bytes
    p += 8;
  }
  for (; p != end; ++p) n += *p == ',';
  return n;
}

// Shortest round-trip digits, laid out as "1.0", "0.001", "1e20", "1.5e-7".
void format_double(std::string& out, double v) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e = 0;
  // from_chars takes a minus sign but no plus, so "e+03" is read from the "0" on and "e-07" from
  // the "-" on.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
  int length = static_cast<int>(digits.size());
  // kk is where the point falls, counted from the first digit, and k the number of zeros missing
  // before it. 1234.5 has the digits 12345 and e = 3, so kk = 4 and k = -1, which puts the point
  // after four digits.
  int kk = e + 1;
  int k = kk - length;
  if (neg) out.push_back('-');
  // A whole value still gets ".0", so that read_number takes it for a float again. 1e15 has kk =
  // 16 and is written out in full; 1e16 has kk = 17 and ends up as "1e16".
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has the single digit 1 and kk = -2, so two zeros go between the point and the digit.
    // 0.00001 (kk = -4) is the smallest power of ten laid out this way.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

}  // namespace

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Negative: return fmt::format("integer `{}`", n.i);
    case Number::Float: break;
  }
  std::string f;
  format_double(f, n.f);
  return "floating point `" + f + "`";
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) out.append(fmt::format("\\u{{{:x}}}", c));
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- TextSource ---------------------------------------------------------------

Fail TextSource::error_at(const char* at, std::string msg) const {
  if (!with_position_) return Fail(std::move(msg));
  // Lines and columns are counted only when an error is built, so reading keeps no counters. The
  // column is the number of bytes between the last line break and `at`, not of characters.
  std::size_t line = 1, column = 0;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Fail(fmt::format("{} at line {} column {}", msg, line, column));
}

// The three differ in the place they report. peek_error includes the byte under the cursor, which
// is not consumed yet; fail stops at the cursor, so callers step over a bad byte first;
// fail_at_key points behind the last key read. For the text "x" peek reports column 1, for an
// empty text column 0.
Fail TextSource::peek_error(std::string msg) const { return error_at(p_ < end_ ? p_ + 1 : end_, std::move(msg)); }
Fail TextSource::fail(std::string msg) const { return error_at(p_, std::move(msg)); }
Fail TextSource::fail_at_key(std::string msg) const { return error_at(key_end_ ? key_end_ : p_, std::move(msg)); }

// Judges by the first byte alone and leaves it unread, so "nope" is Kind::Null here and fails only
// in read_null.
Result<Kind> TextSource::peek() {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  switch (*p_) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return peek_error("expected value");
  }
}

Status TextSource::expect_literal(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    // The byte is consumed before the test so that the error column includes the one that differs.
    if (*p_++ != c) return fail("expected ident");
  }
  return {};
}

Status TextSource::read_null() {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  if (*p_ != 'n') return peek_error("expected value");
  ++p_;
  return expect_literal("ull");
}

Result<bool> TextSource::read_bool() {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  if (*p_ == 't') {
    ++p_;
    if (auto st = expect_literal("rue"); !st) return Fail(std::move(st.error()));
    return true;
  }
  if (*p_ == 'f') {
    ++p_;
    if (auto st = expect_literal("alse"); !st) return Fail(std::move(st.error()));
    return false;
  }
  return peek_error("expected value");
}

// Reads up to and over the closing quote. With Store false the same checks run but nothing is
// written, and out may be null. Plain ASCII is taken in runs; the scan stops only at a byte that
// needs a decision.
template <bool Store>
Status TextSource::scan_string(std::string* out) {
  // p_ stands after the opening quote.
  for (;;) {
    const char* run = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if constexpr (Store) out->append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c >= 0x80) {
      // Zero means an ill-formed sequence. Reading refuses the text for it, whereas Writer::string
      // replaces the bad part.
      auto n = text::utf8_sequence(rest(p_, end_), 0);
      if (n == 0) {
        ++p_;
        return fail("invalid unicode code point");
      }
      if constexpr (Store) out->append(p_, n);
      p_ += n;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Escape.
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    if (plain) {
      if constexpr (Store) out->push_back(plain);
      continue;
    }
    auto hex4 = [&]() -> Result<std::uint32_t> {
      // Fewer than four bytes left counts as the end of the text, whatever those bytes are.
      if (end_ - p_ < 4) {
        p_ = end_;
        return fail("EOF while parsing a string");
      }
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_value(*p_++);
        if (h < 0) return fail("invalid escape");
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      return v;
    };
    auto u = hex4();
    if (!u) return Fail(std::move(u.error()));
    std::uint32_t cp = *u;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_ != '\\') {
        ++p_;
        return fail("unexpected end of hex escape");
      }
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_ != 'u') {
        ++p_;
        return fail("unexpected end of hex escape");
      }
      ++p_;
      auto lo = hex4();
      if (!lo) return Fail(std::move(lo.error()));
      if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    }
    if constexpr (Store) append_utf8(*out, cp);
  }
}

Status TextSource::read_string(std::string& out) {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  if (*p_ != '"') return peek_error("expected value");
  ++p_;
  out.clear();
  return scan_string<true>(&out);
}

// Moves the cursor to the offending place first, because read_number scans with a local pointer
// while p_ still stands at the start of the number.
Fail TextSource::number_error(const char* at, bool eof) {
  p_ = at;
  if (eof) return fail("EOF while parsing a value");
  ++p_;
  return fail("invalid number");
}

Result<Number> TextSource::read_number() {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  const char* start = p_;
  const char* q = p_;
  bool neg = false;
  if (*q == '-') {
    neg = true;
    ++q;
  }
  if (q == end_) return number_error(q, true);
  if (*q < '0' || *q > '9') return number_error(q, false);
  std::uint64_t v = 0;
  bool overflow = false;
  if (*q == '0') {
    ++q;
    // A leading zero is the whole integer part, so "01" is refused.
    if (q != end_ && *q >= '0' && *q <= '9') return number_error(q, false);
  } else {
    while (q != end_ && *q >= '0' && *q <= '9') {
      auto d = static_cast<std::uint64_t>(*q - '0');
      // Tests whether v * 10 + d would pass UINT64_MAX without computing it. After an overflow v
      // is no longer used, and the text is converted as a float.
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      else v = v * 10 + d;
      ++q;
    }
  }
  bool is_float = overflow;
  if (q != end_ && *q == '.') {
    is_float = true;
    ++q;
    if (q == end_) return number_error(q, true);
    if (*q < '0' || *q > '9') return number_error(q, false);
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    is_float = true;
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_) return number_error(q, true);
    if (*q < '0' || *q > '9') return number_error(q, false);
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  }
  // The grammar is checked by now, so errors from here on are placed behind the whole number.
  p_ = q;
  Number n;
  if (!is_float) {
    if (!neg) {
      n.type = Number::Unsigned;
      n.u = v;
      return n;
    }
    if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.type = Number::Negative;
      // The magnitude 9223372036854775808 does not fit a positive int64 that could be negated, so
      // it is mapped to INT64_MIN directly. A larger one has fallen through to the float
      // conversion.
      n.i = v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
      if (v == 0) {
        // "-0" is an integer zero.
        n.type = Number::Unsigned;
        n.u = 0;
      }
      return n;
    }
  }
  n.type = Number::Float;
  auto r = std::from_chars(start, q, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow cannot be represented.
    bool big = false;
    for (const char* c = start; c < q; ++c) {
      if (*c == 'e' || *c == 'E') {
        big = c + 1 < q && c[1] != '-';
        break;
      }
    }
    if (!big) {
      const char* c = start;
      while (c < q && *c != 'e' && *c != 'E') ++c;
      big = c == q;  // a huge plain integer
    }
    if (big) return fail("number out of range");
    // from_chars leaves its target unmodified on this error, so the zero is stored here with the
    // sign of the text: "-1e-400" gives -0.0.
    n.f = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc{}) {
    return fail("invalid number");
  }
  return n;
}

Status TextSource::enter() {
  // Tested before the bracket is consumed. This limit also bounds the recursion of skip and
  // read_value, which open one level for each nested container.
  if (depth_ + 1 >= max_depth) return peek_error("recursion limit exceeded");
  ++depth_;
  ++p_;
  // One flag serves all levels. It is cleared by the time a container closes, so the parent then
  // asks for a comma before its next entry.
  first_ = true;
  return {};
}

Status TextSource::begin_object() {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  if (*p_ != '{') return peek_error("expected value");
  return enter();
}

Status TextSource::begin_array() {
  skip_ws();
  if (p_ == end_) return peek_error("EOF while parsing a value");
  if (*p_ != '[') return peek_error("expected value");
  return enter();
}

// The key is a view into the text when it has neither escapes nor bytes above ASCII, and otherwise
// into scratch_, which the next such key overwrites; copy it before reading on. On success the
// colon is consumed too.
Result<std::string_view> TextSource::parse_key() {
  // p_ stands on the opening quote.
  const char* start = ++p_;
  const char* q = p_;
  while (q != end_) {
    auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  std::string_view key;
  if (q != end_ && *q == '"') {
    key = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
  } else {
    scratch_.clear();
    // p_ has not moved during the quick scan, so the full reader starts again at the first byte of
    // the key.
    if (auto st = scan_string<true>(&scratch_); !st) return Fail(std::move(st.error()));
    key = scratch_;
  }
  // Kept so that fail_at_key can still point at the key once the cursor has moved on to the value.
  key_end_ = p_;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ != ':') return peek_error("expected `:`");
  ++p_;
  return key;
}

// True leaves the cursor behind the colon, ready for the value. False means that the closing brace
// was consumed and the level left, so it must not be called again for that object.
Result<bool> TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (first_) {
    first_ = false;
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
    if (*p_ != '"') return peek_error("key must be a string");
  } else {
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
    if (*p_ != ',') return peek_error("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '}') return peek_error("trailing comma");
    if (*p_ != '"') return peek_error("key must be a string");
  }
  auto k = parse_key();
  if (!k) return Fail(std::move(k.error()));
  key = *k;
  return true;
}

Result<bool> TextSource::next_element() {
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a list");
  if (*p_ == ']') {
    // An empty list closes with the flag still set. Left so, the parent would take itself for just
    // opened and not step over its comma.
    first_ = false;
    ++p_;
    --depth_;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (*p_ != ',') return peek_error("expected `,` or `]`");
  ++p_;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ == ']') return peek_error("trailing comma");
  return true;
}

Status TextSource::skip() {
  auto k = peek();
  if (!k) return Fail(std::move(k.error()));
  switch (*k) {
    case Kind::Null: return read_null();
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return Fail(std::move(b.error()));
      return {};
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return Fail(std::move(n.error()));
      return {};
    }
    // peek left the cursor on the opening quote, and scan_string starts behind it.
    case Kind::String: ++p_; return scan_string<false>(nullptr);
    case Kind::Array: {
      if (auto st = begin_array(); !st) return st;
      for (;;) {
        auto more = next_element();
        if (!more) return Fail(std::move(more.error()));
        if (!*more) return {};
        if (auto st = skip(); !st) return st;
      }
    }
    case Kind::Object: {
      if (auto st = begin_object(); !st) return st;
      std::string_view key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return Fail(std::move(more.error()));
        if (!*more) return {};
        if (auto st = skip(); !st) return st;
      }
    }
  }
  return {};
}

Result<std::string_view> TextSource::skip_raw() {
  skip_ws();
  // Taken after the white space, so the view begins at the value itself. It ends with the value's
  // last byte and points into the source text.
  const char* start = p_;
  if (auto st = skip(); !st) return Fail(std::move(st.error()));
  return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

Status TextSource::read_bytes(std::vector<std::uint8_t>& out) {
  auto k = peek();
  if (!k) return Fail(std::move(k.error()));
  if (*k != Kind::Array) return invalid_type("a sequence");
  if (auto st = begin_array(); !st) return st;
  out.clear();
  // Fast path: plain decimal integers separated by commas, decoded with a
  // local cursor; anything unusual goes through the general number reader.
  skip_ws();
  // Handled apart because the loop below expects an element first and treats a bracket after a
  // comma as an error.
  if (p_ != end_ && *p_ == ']') {
    ++p_;
    --depth_;
    first_ = false;
    return {};
  }
  first_ = false;
  {
    // Sizes the buffer by the commas before the first closing bracket: "[1,2,3]" has two, which
    // makes three bytes. This is only an estimate: put grows the buffer if it falls short, and
    // resize(n) trims it at the end.
    const char* close = static_cast<const char*>(std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_)));
    const char* stop = close ? close : end_;
    out.resize(count_commas(p_, stop) + 1);
  }
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) {
    if (n == out.size()) out.resize(out.size() * 2 + 16);
    out[n++] = b;
  };
  const char* q = p_;
  const char* const end = end_;
  auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10u; };
  for (;;) {
    // Compact "d,", "dd," and "ddd," without data-dependent branches.
    std::uint8_t* w = out.data() + n;
    std::uint8_t* const wend = out.data() + out.size();
    // Four readable bytes are needed because the comma may be the fourth, as in "255,".
    while (end - q >= 4 && w != wend) {
      unsigned c0 = static_cast<unsigned char>(q[0]) - unsigned{'0'};
      if (c0 >= 10) break;
      unsigned c1 = static_cast<unsigned char>(q[1]) - unsigned{'0'};
      unsigned c2 = static_cast<unsigned char>(q[2]) - unsigned{'0'};
      // The flags give the length, and the masks m1 and m2 (all ones or zero) pick the one-, two-
      // or three-digit value. A byte below '0' wraps to a large unsigned number and so fails the
      // test against 10. For "37," d1 = 1, d2 = 0, len = 2 and v2 = 37, so v = 37 and q moves by
      // three.
      unsigned d1 = c1 < 10;
      unsigned d2 = d1 & (c2 < 10);
      unsigned len = 1 + d1 + d2;
      unsigned m1 = 0u - d1, m2 = 0u - d2;
      unsigned v2 = c0 * 10 + c1;
      unsigned v = (c0 & ~m1) | (v2 & m1 & ~m2) | ((v2 * 10 + c2) & m2);
      // Everything else leaves the inner loop with q unmoved: the last element, a blank before the
      // comma, a value above 255, a leading zero.
      if (q[len] != ',' || v > 255 || (c0 == 0 && len > 1)) break;
      *w++ = static_cast<std::uint8_t>(v);
      q += len + 1;
    }
    // The inner loop stored through w, so n has to catch up before put uses it.
    n = static_cast<std::size_t>(w - out.data());
    while (q != end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    // Once n is above zero, the loop comes back here only after a comma.
    if (n != 0 && q != end && *q == ']') {
      p_ = q;
      out.resize(n);
      return peek_error("trailing comma");
    }
    const char* start = q;
    bool plain = false;
    unsigned v = 0;
    if (q != end && digit(*q)) {
      v = static_cast<unsigned>(*q++ - '0');
      // No second digit is taken after a zero, so "01" does not count as plain and the general
      // reader refuses it. The test below sends fractions, exponents and a fourth digit the same
      // way.
      if (q != end && digit(*q) && v != 0) {
        v = v * 10 + static_cast<unsigned>(*q++ - '0');
        if (q != end && digit(*q)) v = v * 10 + static_cast<unsigned>(*q++ - '0');
      }
      plain = v <= 255 && (q == end || (!digit(*q) && *q != '.' && *q != 'e' && *q != 'E'));
    }
    if (plain) {
      put(static_cast<std::uint8_t>(v));
    } else {
      // Rewound to the first byte of the element, so that the codec reads it whole and places its
      // own error. Afterwards q takes up the cursor where the codec left it.
      p_ = start;
      std::uint8_t b = 0;
      if (auto st = codec::Codec<std::uint8_t>::read(*this, b); !st) return st;
      put(b);
      q = p_;
    }
    if (q != end && *q == ',') {
      ++q;
      continue;
    }
    while (q != end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    if (q != end && *q == ',') {
      ++q;
      continue;
    }
    p_ = q;
    out.resize(n);
    if (q == end) return fail("EOF while parsing a list");
    if (*q == ']') {
      ++p_;
      // begin_array raised the depth, and next_element, which would lower it, is not used here.
      --depth_;
      return {};
    }
    return peek_error("expected `,` or `]`");
  }
}

Status TextSource::finish() {
  skip_ws();
  if (p_ != end_) return peek_error("trailing characters");
  return {};
}

// A scalar is read and not only peeked at, so that its value can be shown and the position falls
// behind it; if it is malformed, its own syntax error comes back instead. Containers are named
// without being entered.
Fail TextSource::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k) return Fail(std::move(k.error()));
  std::string found;
  switch (*k) {
    case Kind::Null:
      if (auto st = read_null(); !st) return Fail(std::move(st.error()));
      found = "null";
      break;
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return Fail(std::move(b.error()));
      found = describe_bool(*b);
      break;
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return Fail(std::move(n.error()));
      found = describe(*n);
      break;
    }
    case Kind::String: {
      std::string s;
      if (auto st = read_string(s); !st) return Fail(std::move(st.error()));
      found = describe_string(s);
      break;
    }
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- ValueSource --------------------------------------------------------------

struct ValueSource::Frame {
  // cur_ goes back to this value when the iteration ends.
  const nlohmann::json* container;
  nlohmann::json::const_iterator it;
};

// Keeps only a pointer: root must outlive the source and stay unchanged while it is read.
ValueSource::ValueSource(const nlohmann::json& root) : cur_(&root) {}
// Defaulted here, where Frame is complete, as destroying stack_ needs its definition.
ValueSource::~ValueSource() = default;
int ValueSource::depth() const { return static_cast<int>(stack_.size()); }

Result<Kind> ValueSource::peek() {
  switch (cur_->type()) {
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::Number;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array:
    // A binary value is reported as a list, in line with read_bytes, which accepts it, and
    // Writer::value, which writes it as one.
    case nlohmann::json::value_t::binary: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

// A tree has nothing to consume, and the kind is not tested here: callers must have seen
// Kind::Null from peek.
Status ValueSource::read_null() { return {}; }
Result<bool> ValueSource::read_bool() {
  if (!cur_->is_boolean()) return invalid_type("a boolean");
  return cur_->get<bool>();
}
Status ValueSource::read_string(std::string& out) {
  if (!cur_->is_string()) return invalid_type("a string");
  out = cur_->get_ref<const std::string&>();
  return {};
}

static Number number_of(const nlohmann::json& v) {
  Number n;
  if (v.is_number_unsigned()) {
    n.type = Number::Unsigned;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // A tree built in code may hold 5 as a signed integer. Reported as Unsigned, it looks the same
    // to decoders as a 5 read from text.
    if (i >= 0) {
      n.type = Number::Unsigned;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.type = Number::Negative;
      n.i = i;
    }
  } else {
    n.type = Number::Float;
    n.f = v.get<double>();
  }
  return n;
}

Result<Number> ValueSource::read_number() {
  if (!cur_->is_number()) return invalid_type("a number");
  return number_of(*cur_);
}

Status ValueSource::begin_object() {
  if (!cur_->is_object()) return invalid_type("a map");
  if (depth() + 1 >= max_depth) return fail("recursion limit exceeded");
  // cur_ stays on the container for now; the iterator stands on the member that next_key will give
  // out first.
  stack_.push_back(Frame{cur_, cur_->cbegin()});
  return {};
}

Result<bool> ValueSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    // Taken from the frame before pop_back destroys it. cur_ is then on the container again, as it
    // was before begin_object.
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  key = f.it.key();
  cur_ = &*f.it;
  // Advanced before the value is read, so a caller may leave the value untouched; that is why skip
  // has nothing to do in this source.
  ++f.it;
  return true;
}

Status ValueSource::begin_array() {
  if (!cur_->is_array()) return invalid_type("a sequence");
  if (depth() + 1 >= max_depth) return fail("recursion limit exceeded");
  stack_.push_back(Frame{cur_, cur_->cbegin()});
  return {};
}

Result<bool> ValueSource::next_element() {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  cur_ = &*f.it;
  ++f.it;
  return true;
}

Status ValueSource::skip() { return {}; }

Status ValueSource::read_bytes(std::vector<std::uint8_t>& out) {
  if (cur_->is_binary()) {
    const auto& b = cur_->get_binary();
    out.assign(b.begin(), b.end());
    return {};
  }
  if (!cur_->is_array()) return invalid_type("a sequence");
  out.clear();
  out.reserve(cur_->size());
  // cur_ follows each element so that invalid_type describes the element and not the list; arr
  // lets it return to the list after the last one.
  const nlohmann::json* arr = cur_;
  for (const auto& e : *arr) {
    cur_ = &e;
    if (e.is_number_unsigned() || e.is_number_integer()) {
      auto n = number_of(e);
      if (n.type == Number::Unsigned && n.u <= 255) {
        out.push_back(static_cast<std::uint8_t>(n.u));
        continue;
      }
      return fail(codec::invalid_value(describe(n), "u8"));
    }
    if (e.is_number_float()) return fail("invalid type: " + describe(number_of(e)) + ", expected u8");
    return invalid_type("u8");
  }
  cur_ = arr;
  return {};
}

Fail ValueSource::fail(std::string msg) const { return Fail(std::move(msg)); }

Fail ValueSource::invalid_type(std::string_view expected) {
  std::string found;
  const auto& v = *cur_;
  if (v.is_null() || v.is_discarded()) found = "null";
  else if (v.is_boolean()) found = describe_bool(v.get<bool>());
  else if (v.is_number()) found = describe(number_of(v));
  else if (v.is_string()) found = describe_string(v.get_ref<const std::string&>());
  else if (v.is_array() || v.is_binary()) found = "sequence";
  else found = "map";
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- Writer -------------------------------------------------------------------

void Writer::unsigned_int(std::uint64_t v) {
  // 20 characters are the most needed: UINT64_MAX has 20 digits, and INT64_MIN has 19 and a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::signed_int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::floating(double v) { format_double(out_, v); }

namespace {

// The bytes of the eight at p that need more than a copy (a control byte, a
// quote, a backslash or a byte of a multi-byte sequence), each flagged by its
// high bit. Borrows between the bytes can only flag bytes above one that
// needs care, never hide one: the lowest flagged byte needs care.
std::uint64_t care_bits(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // A byte below 0x20 goes negative in the first term, a quote or backslash becomes zero and then
  // 0xFF in the next two, and x itself brings the high bit of non-ASCII bytes. 'A' (0x41) gives
  // 0x21, 0x62, 0x1C and 0x41, so its flag stays clear.
  const std::uint64_t flagged = (x - ones * 0x20) | ((x ^ (ones * '"')) - ones) | ((x ^ (ones * '\\')) - ones) | x;
  return flagged & (ones * 0x80);
}

}  // namespace

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  // Written block by block straight into the text's buffer, made long enough
  // for the block's worst case (six bytes for each control byte): a long text
  // with many escapes costs a store per byte instead of a call per piece.
  constexpr std::size_t kBlock = 4096;
  while (p < end) {
    const auto stop = p + std::min<std::size_t>(kBlock, static_cast<std::size_t>(end - p));
    const std::size_t at = out_.size();
    // The first `at` bytes are kept and the added ones start out uninitialized, so the callback
    // must write each byte it counts in its result.
    out_.resize_and_overwrite(at + 6 * static_cast<std::size_t>(stop - p), [&](char* buf, std::size_t) {
      char* o = buf + at;
      while (p < stop) {
        while (stop - p >= 8) {
          // The eight bytes copied whole; only those before the first that
          // needs care count.
          const std::uint64_t care = care_bits(p);
          // Stores eight bytes even when fewer count. At least eight source bytes remain in the
          // block, so there is room for 48, and the next store overwrites the surplus.
          std::memcpy(o, p, 8);
          std::size_t plain = 8;
          // The lowest flag belongs to the first byte of the text only in little-endian order. For
          // ab"cdefg it is bit 23, and 23 / 8 = 2 bytes are plain. On other machines none are
          // taken here, and the code below goes on byte by byte.
          if (care) plain = std::endian::native == std::endian::little ? std::countr_zero(care) / 8 : 0;
          o += plain;
          p += plain;
          if (plain < 8) break;
        }
        if (p == stop) break;
        const unsigned char c = *p;
        // Plain bytes get here from a tail shorter than eight bytes or on a big-endian machine.
        // 0x7F counts as plain and is written as it is.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
          *o++ = static_cast<char>(c);
          ++p;
          continue;
        }
        if (c >= 0x80) {
          // A sequence may run past the block: never longer than the bytes it takes.
          if (auto n = text::utf8_sequence(rest(p, end), 0)) {
            std::memcpy(o, p, n);
            o += n;
            p += n;
          } else {
            std::memcpy(o, "\xEF\xBF\xBD", 3);
            o += 3;
            // One replacement character stands for the whole ill-formed part, so p passes all of
            // it at once.
            p += text::utf8_ill_formed_length(rest(p, end), 0);
          }
          continue;
        }
        ++p;
        *o++ = '\\';
        switch (c) {
          case '"': *o++ = '"'; break;
          case '\\': *o++ = '\\'; break;
          case '\b': *o++ = 'b'; break;
          case '\f': *o++ = 'f'; break;
          case '\n': *o++ = 'n'; break;
          case '\r': *o++ = 'r'; break;
          case '\t': *o++ = 't'; break;
          default: {
            const char u[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            std::memcpy(o, u, 5);
            o += 5;
          }
        }
      }
      // Counted from buf and not from `at`, because the result is the new length of the whole
      // string.
      return static_cast<std::size_t>(o - buf);
    });
  }
  out_.push_back('"');
}

namespace {

// One container that Writer::value has opened and not yet closed.
struct OpenContainer {
  // Tells which pair of iterators is in use; the other pair is not read. They point into the tree,
  // which must not change during the walk.
  bool object = false;
  bool first = true;
  nlohmann::json::array_t::const_iterator element, elements_end;
  nlohmann::json::object_t::const_iterator member, members_end;
};

// The open containers of one walk: the first few in place, deeper ones on
// the heap.
class OpenStack {
 public:
  bool empty() const { return size_ == 0; }
  // Up to depth 16 the entries are in place; with size_ = 17 the top is the first entry of spill_.
  // The stack must not be empty, and the reference must not be used after a push or pop.
  OpenContainer& top() { return size_ <= kInPlace ? in_place_[size_ - 1] : spill_.back(); }
  void push(const OpenContainer& c) {
    if (size_ < kInPlace) in_place_[size_] = c;
    else spill_.push_back(c);
    ++size_;
  }
  void pop() {
    if (size_ > kInPlace) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInPlace = 16;
  std::size_t size_ = 0;
  OpenContainer in_place_[kInPlace];
  std::vector<OpenContainer> spill_;
};

}  // namespace

// A walk with a stack of its own: a value nested however deeply never
// deepens the call stack.
void Writer::value(const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  OpenStack open;
  const nlohmann::json* v = &root;
  // Each round writes one scalar or opens one container, and the loop at its end picks the next
  // value. For [1,{}] the rounds write "[", then 1 and the comma, then "{" followed by "}" and "]"
  // together, after which v is null and the walk ends.
  while (v) {
    switch (v->type()) {
      case T::null:
      case T::discarded: null(); break;
      case T::boolean: boolean(v->get<bool>()); break;
      case T::number_integer: signed_int(v->get<std::int64_t>()); break;
      case T::number_unsigned: unsigned_int(v->get<std::uint64_t>()); break;
      case T::number_float: floating(v->get<double>()); break;
      case T::string: string(v->get_ref<const std::string&>()); break;
      case T::binary: {
        raw('[');
        bool first = true;
        for (auto b : v->get_binary()) {
          if (!first) raw(',');
          first = false;
          unsigned_int(b);
        }
        raw(']');
        break;
      }
      case T::array: {
        const auto& a = v->get_ref<const nlohmann::json::array_t&>();
        raw('[');
        OpenContainer c;
        c.object = false;
        c.element = a.begin();
        c.elements_end = a.end();
        open.push(c);
        break;
      }
      case T::object: {
        const auto& o = v->get_ref<const nlohmann::json::object_t&>();
        raw('{');
        OpenContainer c;
        c.object = true;
        c.member = o.begin();
        c.members_end = o.end();
        open.push(c);
        break;
      }
    }
    // The next value to write: the next element or member of the innermost
    // open container, closing those that are done.
    v = nullptr;
    while (!open.empty()) {
      OpenContainer& c = open.top();
      if (c.object ? c.member == c.members_end : c.element == c.elements_end) {
        raw(c.object ? '}' : ']');
        open.pop();
        // The container just closed may have been its parent's last entry, so the parent is
        // examined next.
        continue;
      }
      if (!c.first) raw(',');
      c.first = false;
      if (c.object) {
        string(c.member->first);
        raw(':');
        v = &c.member->second;
        // Moved on before the member's value is written: the next look at this container comes
        // only when that value is finished.
        ++c.member;
      } else {
        v = &*c.element;
        ++c.element;
      }
      break;
    }
  }
}

// ---- free values --------------------------------------------------------------

Status read_value(TextSource& s, nlohmann::json& out) {
  auto k = s.peek();
  if (!k) return Fail(std::move(k.error()));
  switch (*k) {
    case Kind::Null:
      out = nullptr;
      return s.read_null();
    case Kind::Bool: {
      auto b = s.read_bool();
      if (!b) return Fail(std::move(b.error()));
      out = *b;
      return {};
    }
    case Kind::Number: {
      auto n = s.read_number();
      if (!n) return Fail(std::move(n.error()));
      // The number types stay apart in the tree, so 1 and 1.0 are written back as they were read.
      if (n->type == Number::Unsigned) out = n->u;
      else if (n->type == Number::Negative) out = n->i;
      else out = n->f;
      return {};
    }
    case Kind::String: {
      std::string str;
      if (auto st = s.read_string(str); !st) return st;
      out = std::move(str);
      return {};
    }
    case Kind::Array: {
      if (auto st = s.begin_array(); !st) return st;
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      for (;;) {
        auto more = s.next_element();
        if (!more) return Fail(std::move(more.error()));
        if (!*more) return {};
        // The element is created in its final place and filled there. After a failure out holds
        // the part read so far.
        arr.emplace_back();
        if (auto st = read_value(s, arr.back()); !st) return st;
      }
    }
    case Kind::Object: {
      if (auto st = s.begin_object(); !st) return st;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string_view key;
      for (;;) {
        auto more = s.next_key(key);
        if (!more) return Fail(std::move(more.error()));
        if (!*more) return {};
        // Reading the value may overwrite the scratch buffer that key points into.
        std::string name(key);
        nlohmann::json v;
        if (auto st = read_value(s, v); !st) return st;
        // The value enters the object only once it has been read completely, and then replaces
        // that of an earlier member with the same name.
        obj.insert_or_assign(std::move(name), std::move(v));
      }
    }
  }
  return {};
}

Status read_value(ValueSource& s, nlohmann::json& out) {
  // The tree already holds a free value, so nothing is decoded or checked.
  out = s.current();
  return {};
}

}  // namespace vrem::shared::json

namespace vrem::shared {

namespace codec {

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} elements", name, n);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
// The wording depends on the number of choices: a fixed phrase for none, the bare name for one,
// "`a` or `b`" for two, and "one of `a`, `b`, `c`" from three on. texts is not read when n is
// zero.
std::string unknown_variant(std::string_view found, const std::string_view* texts, std::size_t n) {
  std::string exp;
  if (n == 0) {
    exp = "there are no variants";
    return fmt::format("unknown variant `{}`, {}", found, exp);
  }
  if (n == 1) {
    exp = fmt::format("`{}`", texts[0]);
  } else if (n == 2) {
    exp = fmt::format("`{}` or `{}`", texts[0], texts[1]);
  } else {
    exp = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) exp += ", ";
      exp += fmt::format("`{}`", texts[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, exp);
}

void put_text(nlohmann::json& out, std::string_view s) {
  // As Writer::string writes it: well-formed text unchanged, each ill-formed
  // part one U+FFFD.
  for (std::size_t i = 0; i < s.size();) {
    // ASCII is stepped over without calling the helper, and no string is built before the scan has
    // decided which copy is needed.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (auto n = text::utf8_sequence(s, i)) {
      i += n;
    } else {
      // The lossy copy is made from the start of s, so the scan can stop at the first ill-formed
      // part.
      out = text::utf8_lossy(s);
      return;
    }
  }
  out = std::string(s);
}

}  // namespace codec

namespace detail {
nlohmann::json value_from_text(std::string_view compact) {
  // The error is dropped: a text that cannot be read gives null, the same result as for the text
  // "null". finish is not called, so callers should pass exactly one value.
  json::TextSource s(compact, false);
  nlohmann::json v;
  if (!json::read_value(s, v)) return nullptr;
  return v;
}
}  // namespace detail

}  // namespace vrem::shared
