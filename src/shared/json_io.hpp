#pragma once
// The low-level JSON machinery behind the record codec: a strict pull reader
// over JSON text (RFC 8259), a walker over an already parsed nlohmann value
// with the same interface, and a compact writer. Record code normally uses
// codec.hpp; free JSON values go through json.hpp.
//
// Both sources expose the same operations, so one generic reader (codec.hpp)
// serves text and values alike. Errors are texts in the wording of the
// reader ("invalid type: null, expected a string"); the text source appends
// " at line {} column {}" when it was built with positions.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/result.hpp"

namespace vrem::shared::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as read: non-negative integers as u64, negative ones as i64,
// everything else (fractions, exponents, integers beyond 64 bits) as f64.
struct Number {
  enum Type : std::uint8_t { Unsigned, Negative, Float };
  Type type = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

using Fail = std::unexpected<std::string>;

// How a found value is named in "invalid type"/"invalid value" texts.
std::string describe(const Number& n);             // integer `5`, floating point `1.5`
std::string describe_string(std::string_view s);   // string "text" (escaped)
std::string describe_bool(bool b);                 // boolean `true`

// Nesting deeper than this fails with "recursion limit exceeded".
inline constexpr int max_depth = 128;

class TextSource {
 public:
  // `with_position` adds " at line {} column {}" to every error text.
  explicit TextSource(std::string_view text, bool with_position = true) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), with_position_(with_position) {}

  // Kind of the next value (white space skipped); a byte that cannot start a
  // value, or the end of the text, fails.
  Result<Kind> peek();
  Status read_null();
  Result<bool> read_bool();
  Status read_string(std::string& out);
  Result<Number> read_number();
  // Objects: begin_object, then next_key until it yields false (the closing
  // brace consumed); after a true the source stands on that member's value,
  // which must be read or skipped. `key` stays valid until the next read.
  Status begin_object();
  Result<bool> next_key(std::string_view& key);
  // Arrays: begin_array, then next_element until it yields false.
  Status begin_array();
  Result<bool> next_element();
  Status skip();
  // An array of integers 0..255 straight into `out` (no value per element).
  Status read_bytes(std::vector<std::uint8_t>& out);
  // Only white space may follow; else "trailing characters".
  Status finish();
  // Skips one value and gives its text (white space before it excluded).
  Result<std::string_view> skip_raw();

  // Error texts at the reader's position.
  Fail fail(std::string msg) const;
  Fail fail_at_key(std::string msg) const;  // at the end of the last key read
  // "invalid type: {found}, expected {expected}"; a scalar is consumed to be
  // described, a container is named "sequence" or "map".
  Fail invalid_type(std::string_view expected);
  int depth() const { return depth_; }

 private:
  Fail error_at(const char* at, std::string msg) const;
  Fail peek_error(std::string msg) const;
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  Status parse_string(std::string& out);
  Result<std::string_view> parse_key();
  Status expect_literal(std::string_view rest);
  Status enter();
  template <bool Store>
  Status scan_string(std::string* out);
  Fail number_error(const char* at, bool eof);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_end_ = nullptr;
  int depth_ = 0;
  bool first_ = false;  // the container just opened has had no element yet
  bool with_position_;
  std::string scratch_;  // unescaped keys
};

class ValueSource {
 public:
  explicit ValueSource(const nlohmann::json& root);
  ValueSource(const ValueSource&) = delete;
  ValueSource& operator=(const ValueSource&) = delete;
  ~ValueSource();

  Result<Kind> peek();
  Status read_null();
  Result<bool> read_bool();
  Status read_string(std::string& out);
  Result<Number> read_number();
  Status begin_object();
  Result<bool> next_key(std::string_view& key);
  Status begin_array();
  Result<bool> next_element();
  Status skip();
  Status read_bytes(std::vector<std::uint8_t>& out);
  Status finish() { return {}; }
  Fail fail(std::string msg) const;
  Fail fail_at_key(std::string msg) const { return fail(std::move(msg)); }
  Fail invalid_type(std::string_view expected);
  // The value the source stands on (free values are copied from it).
  const nlohmann::json& current() const { return *cur_; }
  int depth() const;

 private:
  struct Frame;
  const nlohmann::json* cur_;
  std::vector<Frame> stack_;
};

// Compact writer: no white space, strings escaped, invalid UTF-8 replaced by
// U+FFFD, numbers in their shortest round-trip form. Never fails.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}
  void null() { out_.append("null", 4); }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);
  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }
  // A key known to need no escaping, with its colon.
  void plain_key(std::string_view k) {
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void value(const nlohmann::json& v);
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Free values from either source (objects keep their members in ascending
// byte order of the names; the last of a repeated name wins).
Status read_value(TextSource& s, nlohmann::json& out);
Status read_value(ValueSource& s, nlohmann::json& out);

}  // namespace vrem::shared::json
