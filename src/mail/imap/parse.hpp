#pragma once
// The IMAP response reader: framing of one response out of a byte buffer
// (lines plus the literals they announce, within bounds) and the parser of
// one framed response. Also the modified UTF-7 of mailbox names.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/types.hpp"

namespace vrem::mail::imap {

struct Limits {
  std::size_t max_literal = 64u << 20;  // largest literal the server may announce
  // What one response may hold beyond its largest literal: all its lines and
  // literals together stay within max_literal + response_margin bytes. A
  // line has no bound of its own: one ENVELOPE may be megabytes long.
  std::size_t response_margin = 4u << 20;
  std::size_t max_response() const { return max_literal + response_margin; }
};

// Finds where the first complete response in a growing buffer ends. Keeps
// its scan position between calls, so bytes are looked at once.
class Framer {
 public:
  struct Frame {
    enum class State { Need, Done, Error } state = State::Need;
    std::size_t length = 0;  // Done: bytes of the response, its final line end included
    std::string error;       // Error: what was wrong
    // Error: the response is well formed so far, only past the bounds; a
    // Skipper can read past it from `resume` bytes into the buffer.
    bool oversized = false;
    std::size_t resume = 0;
  };
  Frame scan(std::string_view buffer, const Limits& limits);
  // The literal the scan waits for: where its bytes begin in the buffer and
  // how many the server announced; absent while it waits for no literal.
  struct Literal {
    std::size_t start = 0;
    std::size_t length = 0;
  };
  std::optional<Literal> pending_literal() const;
  // The pending literal's bytes were taken out of the buffer (they are not
  // in it, nor will they be): the scan goes on where they began.
  void literal_taken();
  // Forget the scan state (after the response was consumed or the buffer dropped).
  void reset() { *this = Framer{}; }

 private:
  std::size_t pos_ = 0;          // next byte to look at
  std::size_t line_start_ = 0;   // start of the current line segment
  std::size_t literal_start_ = 0;  // start of the literal being waited for
  std::size_t literal_end_ = 0;  // end of a literal being waited for, 0 when none
  std::size_t taken_ = 0;        // bytes of this response's literals taken out of the buffer
};

// Reads past a response too large to keep, holding nothing of it but the
// end of the line being read: it follows the line ends and the literals
// they announce, to where the next response begins.
class Skipper {
 public:
  // Where in `bytes` the response ended (the bytes it still took); absent
  // when it goes on past them.
  std::optional<std::size_t> feed(std::string_view bytes);
  // The bytes read past so far and those of the literal still announced.
  std::uint64_t owed() const { return skipped_ + literal_left_; }

 private:
  std::uint64_t skipped_ = 0;
  std::uint64_t literal_left_ = 0;
  std::string tail_;  // the last bytes of the current line
};

// The first line of a FETCH response that was too large to read: its
// message number and, when the line names it before anything large, its UID.
struct FetchHead {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
};
std::optional<FetchHead> fetch_head(std::string_view head);

// A literal whose bytes the reader kept in a text of their own instead of the
// response buffer: its "{n}" line ends `at` bytes into the framed response,
// and its n bytes are left out there.
struct OutsideLiteral {
  std::size_t at = 0;
  std::string bytes;
};

// Parses one complete response (as framed by Framer). A literal that begins
// where one of `outside` is `at` (in order) is that text, moved out of it. A
// FETCH response takes its arena's first block from `slab` when given (the
// answers of one command share it), else from a block of its own. The error
// text says what could not be read.
std::expected<Response, std::string> parse_response(std::string_view bytes, std::vector<OutsideLiteral> outside = {},
                                                    const std::shared_ptr<FetchSlab>& slab = nullptr);

// One "* NAMESPACE ..." response line (RFC 2342), its line end included.
std::expected<Namespaces, std::string> parse_namespaces(std::string_view bytes);

// Mailbox names: Unicode (UTF-8) text to modified UTF-7 and back. Decoding
// keeps an "&...-" sequence that is not valid modified Base64 or UTF-16 as it
// stands; invalid UTF-8 given to the encoder is sent as U+FFFD.
std::string encode_mailbox(std::string_view utf8);
std::string decode_mailbox(std::string_view wire);

}  // namespace vrem::mail::imap
