#pragma once
// The IMAP response reader: framing of one response out of a byte buffer
// (lines plus the literals they announce, within bounds) and the parser of
// one framed response. Also the modified UTF-7 of mailbox names.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "mail/imap/types.hpp"

namespace vrem::mail::imap {

struct Limits {
  std::size_t max_literal = 64u << 20;  // largest literal the server may announce
  std::size_t max_line = 1u << 20;      // longest line, literals not counted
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
  // Forget the scan state (after the response was consumed or the buffer dropped).
  void reset() { *this = Framer{}; }

 private:
  std::size_t pos_ = 0;          // next byte to look at
  std::size_t line_start_ = 0;   // start of the current line segment
  std::size_t literal_end_ = 0;  // end of a literal being waited for, 0 when none
};

// Parses one complete response (as framed by Framer). The error text says
// what could not be read.
std::expected<Response, std::string> parse_response(std::string_view bytes);

// Mailbox names: Unicode (UTF-8) text to modified UTF-7 and back. Decoding
// keeps an "&...-" sequence that is not valid modified Base64 or UTF-16 as it
// stands; invalid UTF-8 given to the encoder is sent as U+FFFD.
std::string encode_mailbox(std::string_view utf8);
std::string decode_mailbox(std::string_view wire);

}  // namespace vrem::mail::imap
