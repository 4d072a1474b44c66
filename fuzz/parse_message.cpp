// seeds: tests/data/mime
// dict: fuzz/dict/html.dict
// Raw bytes as a received message: parsing must never crash or hang.
#include <cstddef>
#include <cstdint>

#include "mail/mime/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrem::mail::parse::Bytes raw(reinterpret_cast<const char*>(data), size);
  (void)vrem::mail::parse::parse_message(raw, {}, std::nullopt);
  (void)vrem::mail::parse::remote_urls(raw);
  (void)vrem::mail::parse::attachment_bytes(raw, 0);
  return 0;
}
