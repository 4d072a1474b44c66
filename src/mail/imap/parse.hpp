#pragma once
// The IMAP response reader: framing of one response out of a byte buffer
// (lines plus the literals they announce, within bounds) and the parser of
// one framed response. Also the modified UTF-7 of mailbox names.
#include <cstddef>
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
  std::size_t max_line = 1u << 20;      // longest line, literals not counted
  // What one response may hold beyond its largest literal: all its lines and
  // literals together stay within max_literal + response_margin bytes.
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

// Mailbox names: Unicode (UTF-8) text to modified UTF-7 and back. Decoding
// keeps an "&...-" sequence that is not valid modified Base64 or UTF-16 as it
// stands; invalid UTF-8 given to the encoder is sent as U+FFFD.
std::string encode_mailbox(std::string_view utf8);
std::string decode_mailbox(std::string_view wire);

}  // namespace vrem::mail::imap
