/*
 * Turns the bytes of a streamed answer into event data or lines, one piece at a time. A piece
 * passes through the decoder straight into the framer's own buffer, and the caller then pulls
 * results until none is left before feeding more. Each buffer keeps two offsets, the start of the
 * unread text and the place where the separator search resumes, so a long unfinished event isn't
 * searched again from its start. Results are views into that buffer, which is why consumed text is
 * dropped only when new text comes in.
 */
#include "providers/stream.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shared/text.hpp"

namespace vrem::providers::stream {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Room a buffer keeps once it is empty; a large event's room is given back.
constexpr std::size_t kKeptRoom = 256 * 1024;

// The consumed front of a buffer goes only when it is at least half of it,
// so each byte is moved at most once on average.
void compact_front(std::string& buf, std::size_t& pos, std::size_t& scan) {
  if (pos == 0) return;
  if (pos == buf.size()) {
    if (buf.capacity() > kKeptRoom) std::string().swap(buf);
    buf.clear();
    pos = scan = 0;
    return;
  }
  // With 1000 bytes buffered, 400 consumed bytes stay in place, while 500 are erased and the other
  // 500 move to the front.
  if (pos * 2 < buf.size()) return;
  buf.erase(0, pos);
  scan = scan > pos ? scan - pos : 0;
  pos = 0;
}

}  // namespace

std::string event_too_large(std::size_t limit) {
  return "stream error: one streamed event is larger than " + std::to_string(limit) + " bytes";
}

// ---- UTF-8 ------------------------------------------------------------------

void Utf8Decoder::feed(std::string_view bytes, std::string& out) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  // A character begun in an earlier piece.
  while (need_ && p < end) {
    unsigned char b = *p;
    if (b < lo_ || b > hi_) {
      out.append(kReplacement);
      held_len_ = need_ = 0;
      // The byte isn't consumed: need_ is now 0, so the main loop below reads it as a possible
      // first byte.
      break;  // b starts afresh below
    }
    held_[held_len_++] = static_cast<char>(b);
    ++p;
    lo_ = 0x80;
    hi_ = 0xBF;
    if (--need_ == 0) {
      out.append(held_, held_len_);
      held_len_ = 0;
    }
  }
  if (need_) return;
  while (p < end) {
    auto run = p;
    while (p < end && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char b = *p;
    int n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b == 0xE0) {
      // A smaller second byte would be an overlong form of a character that fits in two bytes.
      n = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      n = 2;
    } else if (b == 0xED) {
      // Stops below U+D800, since surrogates are not valid in UTF-8.
      n = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      n = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      n = 3;
    } else if (b == 0xF4) {
      // Stops at U+10FFFF, the last code point.
      n = 3, hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++p;
      continue;
    }
    auto q = p + 1;
    int k = 0;
    bool bad = false;
    while (k < n) {
      if (q == end) {
        held_len_ = static_cast<std::uint8_t>(q - p);
        std::copy(p, q, held_);
        // For E2 82 at the end of a piece, two bytes are held and one is still needed. The
        // narrowed range is kept only if the second byte hasn't arrived yet.
        need_ = static_cast<std::uint8_t>(n - k);
        lo_ = k == 0 ? lo : 0x80;
        hi_ = k == 0 ? hi : 0xBF;
        return;
      }
      unsigned char c = *q;
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
        bad = true;
        break;
      }
      ++q;
      ++k;
    }
    if (bad) {
      out.append(kReplacement);  // the maximal invalid subpart p..q
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    }
    // After a bad byte, q still points at it, so it is decoded afresh: E2 82 41 gives one U+FFFD,
    // then "A".
    p = q;
  }
}

void Utf8Decoder::finish(std::string& out) {
  if (need_) out.append(kReplacement);
  held_len_ = need_ = 0;
  lo_ = 0x80;
  hi_ = 0xBF;
}

// ---- server-sent events -----------------------------------------------------

void SseFramer::compact() { compact_front(buf_, pos_, scan_); }

void SseFramer::append(std::string_view text) {
  compact();
  buf_.append(text);
}

void SseFramer::feed(Utf8Decoder& decoder, std::string_view bytes) {
  compact();
  decoder.feed(bytes, buf_);
}

std::optional<std::string_view> SseFramer::next_data() {
  for (;;) {
    std::size_t from = std::max(scan_, pos_);
    // A LF just before the searched part may pair with one inside it.
    if (from > pos_) --from;
    std::size_t end = buf_.find("\n\n", from);
    if (end == std::string::npos) {
      scan_ = buf_.size();
      return std::nullopt;
    }
    std::string_view block(buf_.data() + pos_, end - pos_);
    // Moved before the block is examined, so a block without data is consumed too and the outer
    // loop goes on to the next.
    pos_ = scan_ = end + 2;
    std::size_t start = 0;
    while (start <= block.size()) {
      std::size_t lf = block.find('\n', start);
      if (lf == std::string_view::npos) lf = block.size();
      std::string_view line = block.substr(start, lf - start);
      if (line.starts_with("data: ")) {
        line.remove_prefix(6);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      start = lf + 1;
    }
  }
}

// ---- NDJSON -------------------------------------------------------------------

void LineSplitter::compact() { compact_front(buf_, pos_, scan_); }

void LineSplitter::append(std::string_view text) {
  compact();
  buf_.append(text);
}

void LineSplitter::feed(Utf8Decoder& decoder, std::string_view bytes) {
  compact();
  decoder.feed(bytes, buf_);
}

std::optional<std::string_view> LineSplitter::next_line() {
  for (;;) {
    // The separator is a single byte, so the search can resume exactly where it stopped, without
    // stepping back.
    std::size_t lf = buf_.find('\n', std::max(scan_, pos_));
    if (lf == std::string::npos) {
      scan_ = buf_.size();
      return std::nullopt;
    }
    std::string_view line(buf_.data() + pos_, lf - pos_);
    pos_ = scan_ = lf + 1;
    line = shared::text::trim(line);
    if (!line.empty()) return line;
  }
}

// ---- numbers --------------------------------------------------------------------

std::string float_json(float value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char buf[32];
  // The shortest form of a float fits easily in 32 characters, so the result's error code needs no
  // check.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace vrem::providers::stream
