/*
 * Turns a conversation into one POST to an Ollama server and the reply into a plain-text response.
 * `send_message` builds the body and posts it, then takes one of two paths: with a callback the
 * reply goes through a `StreamParser`, which gathers the text line by line; without one the whole
 * reply is decoded as a single record. Both paths end in the same kind of plain answer, and both
 * treat a reply without text as an error.
 */
#include "providers/ollama.hpp"

#include "providers/exchange.hpp"
#include "shared/json.hpp"

namespace vrem::providers::ollama {

using provider::LlmResponse;
using provider::StreamEvent;

namespace {

struct ApiRespMsg {
  std::optional<std::string> content;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiRespMsg>("ApiRespMsg", field("content", &ApiRespMsg::content));
  }
};
struct ApiResponse {
  std::optional<ApiRespMsg> message;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiResponse>("ApiResponse", field("message", &ApiResponse::message));
  }
};

constexpr std::string_view kLabel = "Ollama";
constexpr std::string_view kEmpty = "Ollama retornou resposta vazia";

}  // namespace

// Only an absent value falls back to its default: an empty model or base URL that is given is
// kept.
OllamaProvider::OllamaProvider(std::optional<std::string> base_url, std::optional<std::string> model,
                               std::string default_url)
    : HttpProvider(model ? std::move(*model) : std::string("llama3")),
      base_url_(base_url ? std::move(*base_url) : std::move(default_url)) {}

// The writer and `write_plain_messages` append to the same `out`, so the calls must stay in the
// order of the JSON text.
std::string OllamaProvider::request_body(std::span<const provider::Message> messages,
                                         std::optional<std::string_view> system, bool stream) const {
  std::string out;
  shared::json::Writer w(out);
  w.raw("{\"model\":");
  w.string(model_);
  w.raw(",\"messages\":");
  detail::write_plain_messages(out, messages, system);
  // Written in both cases because Ollama streams when the field is left out.
  w.raw(stream ? ",\"stream\":true" : ",\"stream\":false");
  if (temperature_) {
    w.raw(",\"options\":{\"temperature\":");
    w.raw(stream::float_json(*temperature_));
    w.raw('}');
  }
  w.raw('}');
  return out;
}

asio::awaitable<Result<LlmResponse>> OllamaProvider::send_message(std::span<const provider::Message> messages,
                                                                  std::optional<std::string_view> system,
                                                                  std::optional<std::span<const provider::ToolDef>>,
                                                                  const provider::EventCallback* on_event,
                                                                  std::optional<std::string_view>) const {
  // The base URL is joined as it is: a trailing "/" gives "//api/chat".
  detail::http::Request request{.method = "POST", .url = base_url_ + "/api/chat"};
  request.header("Content-Type", "application/json");
  // The callback decides both the "stream" flag here and the reader below; the two must agree,
  // since a line-by-line reply is not one JSON document.
  request.body = detail::http::Body::bytes(request_body(messages, system, on_event != nullptr));
  auto response = co_await detail::post(*http_, std::move(request), kLabel);
  if (!response) co_return fail(std::move(response.error()));
  if (on_event) {
    StreamParser parser(on_event);
    co_return co_await detail::pump(*response, parser);
  }
  auto reply = co_await detail::read_json<ApiResponse>(*response, kLabel);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->message || !reply->message->content || reply->message->content->empty())
    co_return fail(std::string(kEmpty));
  co_return detail::plain_answer(std::move(*reply->message->content));
}

Status StreamParser::feed(std::string_view bytes) {
  lines_.feed(utf8_, bytes);
  // A network chunk may end anywhere. After `{"message":{"content":"Ol` nothing comes out yet; the
  // rest of the line, with its newline, completes the object in a later call.
  while (auto line = lines_.next_line()) {
    auto parsed = shared::json::parse(*line);
    if (!parsed) continue;
    auto* message = detail::member(*parsed, "message");
    auto* content = message ? detail::string_member(*message, "content") : nullptr;
    // Ollama's closing line carries empty content; skipping it avoids an empty event.
    if (!content || content->empty()) continue;
    detail::answer_piece(answer_, std::move(*content), on_event_);
  }
  if (lines_.too_large()) return fail(stream::event_too_large(lines_.limit()));
  return {};
}

// Moves the gathered text out, so it may be called only once, after the last `feed`.
Result<LlmResponse> StreamParser::finish() {
  if (answer_.empty()) return fail(std::string(kEmpty));
  return detail::plain_answer(std::move(answer_));
}

}  // namespace vrem::providers::ollama
