// seeds: tests/data/imap
// suite: 100000
// links: vrem_mail
// Fuzz target: arbitrary server bytes through the response framer and parser,
// and mailbox names through the modified UTF-7 decoder. Seed corpus:
// tests/data/imap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/imap/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vrem::mail::imap::Limits limits{.max_literal = 1 << 16, .response_margin = 1 << 16};
  vrem::mail::imap::Framer framer;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto frame = framer.scan(rest, limits);
    if (frame.state != vrem::mail::imap::Framer::Frame::State::Done) break;
    (void)vrem::mail::imap::parse_response(rest.substr(0, frame.length));
    rest.remove_prefix(frame.length);
  }
  (void)vrem::mail::imap::parse_response(bytes);
  (void)vrem::mail::imap::decode_mailbox(bytes);
  (void)vrem::mail::imap::encode_mailbox(bytes);
  return 0;
}
