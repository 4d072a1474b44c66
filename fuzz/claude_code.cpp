// seeds: fuzz/seeds/claude_code
// dict: fuzz/dict/json.dict
// links: vrem_providers
// Fuzz target: Claude Code's stream-json output, line by line through the
// chat run's reader (with a connection whose token is scrubbed and an event
// callback), and as the one-shot text run reads it (no callback, no
// connection, up to the line that ends the run).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/claude_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  namespace provider = vrem::providers::provider;
  std::size_t events = 0;
  provider::EventCallback on_event = [&](provider::StreamEvent) { ++events; };
  const std::optional<vrem::providers::mcp::McpConnection> connection =
      vrem::providers::mcp::McpConnection{"http://127.0.0.1:9/mcp", "tok-fuzz-0123456789"};
  const std::optional<vrem::providers::mcp::McpConnection> none;
  vrem::providers::claude_code::StreamState state(&on_event, &connection);
  vrem::providers::claude_code::StreamState text_run(nullptr, &none);
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    state.feed_line(output.substr(pos, nl - pos));
    if (!text_run.ends_now()) text_run.feed_line(output.substr(pos, nl - pos));
    pos = nl + 1;
  }
  (void)state.usage();
  (void)text_run.failure();
  (void)text_run.result();
  return 0;
}
