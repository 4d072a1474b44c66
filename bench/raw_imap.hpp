#pragma once
// An IMAP command written raw on a logged-in session and its answer read as
// bytes up to the tagged line, without parsing: what the server and the
// transport cost, beside what the engine adds.
#include <cstdint>
#include <string>

#include "mail/imap/connection.hpp"

namespace vrem::bench {

// Writes "TAG line" and reads until the tagged line has arrived: the bytes
// read, or -1 when writing or reading failed.
inline asio::awaitable<std::int64_t> raw_exchange(mail::imap::Session& s, std::string tag, std::string line) {
  co_await s.stream().write_all(tag + " " + line + "\r\n");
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
    if (at != std::string::npos && tail.find("\r\n", at + end.size()) != std::string::npos) co_return total;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
}

}  // namespace vrem::bench
