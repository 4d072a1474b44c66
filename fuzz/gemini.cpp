// seeds: fuzz/seeds/gemini
// dict: fuzz/dict/json.dict
// links: vrem_providers
// Fuzz target: what Gemini CLI prints. The whole text as its standard output
// (the JSON answer) and as its standard error (the error lines, with the
// exit code taken from the first byte).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/gemini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vrem::providers::gemini::parse_output(text);
  std::optional<int> code;
  if (size > 0 && data[0] % 4 != 0) code = data[0] % 4 == 1 ? 41 : data[0];
  (void)vrem::providers::gemini::error_message(code, text);
  return 0;
}
