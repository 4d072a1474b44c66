#pragma once
// What the HTTP providers share to read a streamed answer: the body decoded
// as one UTF-8 stream across pieces, server-sent-event blocks, NDJSON lines,
// and the JSON form of a temperature.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/limits.hpp"

namespace vrem::providers::stream {

// "stream error: one streamed event is larger than N bytes": the error of a
// stream whose open event or line passed its bound.
std::string event_too_large(std::size_t limit);

// Decodes a byte stream that arrives in pieces. A character whose bytes are
// split across pieces is decoded whole once its last byte arrives; every
// maximal invalid subsequence becomes one U+FFFD, as if the whole stream had
// been decoded at once.
class Utf8Decoder {
 public:
  // Appends the text of `bytes` to `out`; an unfinished character at the end
  // waits for the next piece.
  void feed(std::string_view bytes, std::string& out);
  // The end of the stream: an unfinished character becomes U+FFFD.
  void finish(std::string& out);

 private:
  char held_[4] = {};
  std::uint8_t held_len_ = 0;
  std::uint8_t need_ = 0;  // continuation bytes still expected
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
};

// Server-sent events: blocks end at the first LF LF; a block's data is the
// rest of its first line that begins with "data: " (one CR before a LF is
// dropped); blocks without such a line are skipped. Text after the last LF LF
// waits for more.
//
//   framer.append(text);
//   while (auto data = framer.next_data()) handle(*data);
//
// The received text is consumed by moving an offset; it is compacted only
// when more text arrives and the consumed part is large.
//
// One block may hold at most `limit` bytes: too_large() tells when the open
// block has passed it (the caller ends the stream).
class SseFramer {
 public:
  explicit SseFramer(std::size_t limit = platform::limits::kModelEvent) : limit_(limit) {}
  // Appends text; a view given out before is then invalid.
  void append(std::string_view text);
  // Appends the text of a piece of the byte stream.
  void feed(Utf8Decoder& decoder, std::string_view bytes);
  // The data of the next complete block that has a data line; nullopt when
  // no complete block is left. Valid until the next append.
  std::optional<std::string_view> next_data();
  // Whether the text not yet framed is longer than the limit.
  bool too_large() const { return buf_.size() - pos_ > limit_; }
  std::size_t limit() const { return limit_; }

 private:
  void compact();
  std::string buf_;
  std::size_t pos_ = 0;   // start of the text not yet framed
  std::size_t scan_ = 0;  // where the search for LF LF goes on
  std::size_t limit_;
};

// Newline-delimited JSON: lines end at LF and are given with white space
// (Unicode) removed at both ends; empty lines are skipped. A last line
// without LF is never given. One line may hold at most `limit` bytes, as
// with SseFramer.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = platform::limits::kModelEvent) : limit_(limit) {}
  void append(std::string_view text);
  void feed(Utf8Decoder& decoder, std::string_view bytes);
  std::optional<std::string_view> next_line();
  bool too_large() const { return buf_.size() - pos_ > limit_; }
  std::size_t limit() const { return limit_; }

 private:
  void compact();
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t scan_ = 0;
  std::size_t limit_;
};

// The shortest decimal that reads back as the same 32-bit value (0.2f is
// "0.2"); "null" for a value that is not finite.
std::string float_json(float value);

}  // namespace vrem::providers::stream
