// seeds: tests/data/mime
// Bytes as an HTML body: cleaning must never crash, and its output must hold
// no script element and no event-handler attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/mime/sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto cleaned = vrem::mail::sanitize::sanitize_html(html, nullptr, {});
  std::string lower;
  for (char c : cleaned.html) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower.find("<script") != std::string::npos || lower.find(" on") != std::string::npos) {
    // " on" may only appear in text, never between a tag's name and its '>'.
    for (std::size_t i = lower.find('<'); i != std::string::npos; i = lower.find('<', i + 1)) {
      auto end = lower.find('>', i);
      std::string_view tag = std::string_view(lower).substr(i, end - i);
      if (tag.starts_with("<script")) std::abort();
      for (std::size_t p = tag.find(" on"); p != std::string_view::npos; p = tag.find(" on", p + 1)) {
        // inside a quoted value is fine: count quotes before p
        std::size_t quotes = 0;
        for (std::size_t q = 0; q < p; ++q) quotes += tag[q] == '"';
        if (quotes % 2 == 0) std::abort();
      }
    }
  }
  (void)vrem::mail::sanitize::remote_image_urls(html);
  return 0;
}
