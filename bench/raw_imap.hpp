#pragma once
// An IMAP command written raw on a logged-in session and its answer read as
// bytes up to the tagged line, without parsing: what the server and the
// transport cost, beside what the engine adds.
#include <cstdint>
#include <string>

#include "mail/imap/connection.hpp"

namespace vrem::bench {

// Writes `bytes` (a whole command, tagged `tag`, literals included) and reads
// until the tagged line has arrived: the bytes read, or -1 when writing or
// reading failed. `tagged`, when given, receives the tagged line without its
// tag ("OK APPEND completed").
inline asio::awaitable<std::int64_t> raw_written(mail::imap::Session& s, const std::string& tag,
                                                 const std::string& bytes, std::string* tagged = nullptr) {
  if (!co_await s.stream().write_all(bytes)) co_return -1;
  std::string buf(256 * 1024, '\0');
  std::string tail = "\r\n";
  std::int64_t total = 0;
  const std::string end = "\r\n" + tag + " ";
  for (;;) {
    auto got = co_await s.stream().read_some(buf.data(), buf.size());
    if (!got || *got == 0) co_return -1;
    total += static_cast<std::int64_t>(*got);
    tail.append(buf.data(), *got);
    auto at = tail.find(end);
    auto line_end = at == std::string::npos ? at : tail.find("\r\n", at + end.size());
    if (line_end != std::string::npos) {
      if (tagged) *tagged = tail.substr(at + end.size(), line_end - at - end.size());
      co_return total;
    }
    // Keeps a tagged line that is still arriving, whatever came before it.
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
}

// Writes "TAG line" and reads its answer as raw_written does.
inline asio::awaitable<std::int64_t> raw_exchange(mail::imap::Session& s, std::string tag, std::string line) {
  co_return co_await raw_written(s, tag, tag + " " + line + "\r\n");
}

}  // namespace vrem::bench
