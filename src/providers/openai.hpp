#pragma once
// The OpenAI chat-completions API: tools offered and returned, text and
// token counts streamed when the caller gives a callback.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "providers/http_provider.hpp"
#include "providers/stream.hpp"

namespace vrem::providers::openai {

class OpenAiProvider final : public detail::HttpProvider {
 public:
  // `host`: scheme and host of the API; the model is "gpt-4o" when none is given.
  OpenAiProvider(std::string api_key, std::optional<std::string> model, std::string host);

  std::string_view name() const override { return "OpenAI API"; }
  bool supports_tools() const override { return true; }
  bool supports_streaming() const override { return true; }
  asio::awaitable<Result<provider::LlmResponse>> send_message(std::span<const provider::Message> messages,
                                                              std::optional<std::string_view> system,
                                                              std::optional<std::span<const provider::ToolDef>> tools,
                                                              const provider::EventCallback* on_event,
                                                              std::optional<std::string_view> resume) const override;

  // The request body (compact JSON, keys in the API's order).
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

// A streamed answer read piece by piece: `Chunk` and `Usage` events as the
// blocks complete, the response at the end. Never fails.
class StreamParser {
 public:
  explicit StreamParser(const provider::EventCallback* on_event) : on_event_(on_event) {}
  Status feed(std::string_view bytes);
  Result<provider::LlmResponse> finish();

 private:
  void handle(std::string_view data);
  struct Pending {
    std::string id, name, arguments;
  };
  const provider::EventCallback* on_event_;
  stream::Utf8Decoder utf8_;
  stream::SseFramer frames_;
  std::string answer_;
  std::string stop_reason_ = "stop";
  std::uint32_t prompt_ = 0, completion_ = 0;
  std::map<std::uint32_t, Pending> calls_;
};

}  // namespace vrem::providers::openai
