#pragma once
// An Ollama server's "/api/chat": plain-text answers, streamed as
// newline-delimited JSON when the caller gives a callback.
#include <optional>
#include <string>
#include <string_view>

#include "providers/http_provider.hpp"
#include "providers/stream.hpp"

namespace vrem::providers::ollama {

class OllamaProvider final : public detail::HttpProvider {
 public:
  // `default_url` stands in for a base URL that is not given; the model is
  // "llama3" when none is given.
  OllamaProvider(std::optional<std::string> base_url, std::optional<std::string> model, std::string default_url);

  std::string_view name() const override { return "Ollama"; }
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

// A streamed answer: one JSON object per line.
class StreamParser {
 public:
  explicit StreamParser(const provider::EventCallback* on_event) : on_event_(on_event) {}
  Status feed(std::string_view bytes);
  // "Ollama retornou resposta vazia" when no text came.
  Result<provider::LlmResponse> finish();

 private:
  const provider::EventCallback* on_event_;
  stream::Utf8Decoder utf8_;
  stream::LineSplitter lines_;
  std::string answer_;
};

}  // namespace vrem::providers::ollama
