#pragma once
// A local LM Studio server's OpenAI-compatible chat completions: plain-text
// answers, streamed as server-sent events when the caller gives a callback.
#include <optional>
#include <string>
#include <string_view>

#include "providers/http_provider.hpp"
#include "providers/stream.hpp"

namespace vrem::providers::lm_studio {

class LmStudioProvider final : public detail::HttpProvider {
 public:
  // `default_url` stands in for a base URL that is not given; the model is
  // "local-model" when none is given.
  LmStudioProvider(std::optional<std::string> base_url, std::optional<std::string> model, std::string default_url);

  std::string_view name() const override { return "LM Studio"; }
  bool supports_tools() const override { return false; }
  bool supports_streaming() const override { return true; }
  asio::awaitable<Result<provider::LlmResponse>> send_message(std::span<const provider::Message> messages,
                                                              std::optional<std::string_view> system,
                                                              std::optional<std::span<const provider::ToolDef>> tools,
                                                              const provider::EventCallback* on_event,
                                                              std::optional<std::string_view> resume) const override;

 private:
  std::string request_body(std::span<const provider::Message> messages, std::optional<std::string_view> system,
                           bool stream) const;
  std::string base_url_;
};

class StreamParser {
 public:
  explicit StreamParser(const provider::EventCallback* on_event) : on_event_(on_event) {}
  Status feed(std::string_view bytes);
  // "LM Studio retornou resposta vazia" when no text came.
  Result<provider::LlmResponse> finish();

 private:
  void handle(std::string_view data);
  const provider::EventCallback* on_event_;
  stream::Utf8Decoder utf8_;
  stream::SseFramer frames_;
  std::string answer_;
};

}  // namespace vrem::providers::lm_studio
