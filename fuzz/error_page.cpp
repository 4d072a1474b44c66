// seeds: fuzz/seeds/error_page
// suite: 100000
// links: vrem_platform
// Fuzz target: a server's error page, its first byte choosing the
// Content-Type. The line it gives is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "shared/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kTypes[] = {"text/html", "text/html; charset=iso-8859-2", "text/html; charset=utf-16",
                                                "text/html; charset=shift_jis", "text/plain", "application/json", ""};
  if (size == 0) return 0;
  std::string_view type = kTypes[data[0] % std::size(kTypes)];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string line = vrem::platform::http::error_body_text(502, type, body);
  if (!vrem::shared::text::valid_utf8(line)) std::abort();
  return 0;
}
