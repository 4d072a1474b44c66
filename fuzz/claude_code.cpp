// seeds: fuzz/seeds/claude_code
// dict: fuzz/dict/json.dict
// links: vrem_providers
// Fuzz target: Claude Code's stream-json output, line by line through the
// chat run's reader (with a connection whose token is scrubbed and an event
// callback), and the whole text through the one-shot run's result reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/claude_code.hpp"
#include "providers/claude_code_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  namespace provider = vrem::providers::provider;
  std::size_t events = 0;
  provider::EventCallback on_event = [&](provider::StreamEvent) { ++events; };
  const std::optional<vrem::providers::mcp::McpConnection> connection =
      vrem::providers::mcp::McpConnection{"http://127.0.0.1:9/mcp", "tok-fuzz-0123456789"};
  vrem::providers::claude_code::StreamState state(&on_event, &connection);
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    state.feed_line(output.substr(pos, nl - pos));
    pos = nl + 1;
  }
  (void)state.usage();
  (void)vrem::providers::claude_code_text::parse_result(output);
  return 0;
}
