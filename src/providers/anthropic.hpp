#pragma once
// The Anthropic Messages API: blocks sent as blocks, tools offered and
// returned, text and token counts streamed when the caller gives a callback.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "providers/http_provider.hpp"
#include "providers/stream.hpp"

namespace vrem::providers::anthropic {

class AnthropicProvider final : public detail::HttpProvider {
 public:
  // `host`: scheme and host of the API; the model is "claude-sonnet-5" when none is given.
  AnthropicProvider(std::string api_key, std::optional<std::string> model, std::string host);

  std::string_view name() const override { return "Anthropic API"; }
  bool supports_tools() const override { return true; }
  bool supports_streaming() const override { return true; }
  asio::awaitable<Result<provider::LlmResponse>> send_message(std::span<const provider::Message> messages,
                                                              std::optional<std::string_view> system,
                                                              std::optional<std::span<const provider::ToolDef>> tools,
                                                              const provider::EventCallback* on_event,
                                                              std::optional<std::string_view> resume) const override;

 private:
  std::string request_body(std::span<const provider::Message> messages, std::optional<std::string_view> system,
                           std::optional<std::span<const provider::ToolDef>> tools, bool stream) const;
  asio::awaitable<Result<provider::LlmResponse>> call(std::span<const provider::Message> messages,
                                                      std::optional<std::string_view> system,
                                                      std::optional<std::span<const provider::ToolDef>> tools,
                                                      const provider::EventCallback* on_event) const;
  std::string api_key_;
  std::string endpoint_;
};

// The messages as the API's JSON array: a text content as a string, blocks as
// block objects with their keys in ascending order.
void build_api_messages(std::string& out, std::span<const provider::Message> messages);

// A streamed answer read piece by piece. An "error" event ends it with
// "stream error: {}" holding the event's message.
class StreamParser {
 public:
  explicit StreamParser(const provider::EventCallback* on_event) : on_event_(on_event) {}
  Status feed(std::string_view bytes);
  Result<provider::LlmResponse> finish();

 private:
  Status handle(std::string_view data);
  void usage_event();
  struct Pending {
    std::string id, name, arguments;
  };
  const provider::EventCallback* on_event_;
  stream::Utf8Decoder utf8_;
  stream::SseFramer frames_;
  std::string answer_;
  std::string stop_reason_ = "end_turn";
  std::uint32_t input_ = 0, output_ = 0;
  std::map<std::uint32_t, Pending> calls_;
};

}  // namespace vrem::providers::anthropic
