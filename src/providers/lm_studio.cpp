/*
 * Sends a chat to the server and turns either form of reply into one plain answer. The callback
 * decides both sides of the exchange: with one, the request asks for a stream and pump() drives
 * StreamParser; without one, the whole JSON is read as an ApiResponse. The parser hands out each
 * text piece as it comes and also gathers them, so both ways end in the same kind of answer, and
 * both fail when no text came. Tool definitions and the resume value are ignored.
 */
#include "providers/lm_studio.hpp"

#include "providers/exchange.hpp"
#include "shared/json.hpp"

namespace vrem::providers::lm_studio {

using provider::LlmResponse;
using provider::StreamEvent;

namespace {

// The content is optional so that a message without text can be told apart and reported as an
// empty answer.
struct ChoiceMessage {
  std::optional<std::string> content;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ChoiceMessage>("ChoiceMessage", field("content", &ChoiceMessage::content));
  }
};
struct Choice {
  ChoiceMessage message;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<Choice>("Choice", field("message", &Choice::message));
  }
};
struct ApiResponse {
  std::vector<Choice> choices;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiResponse>("ApiResponse", field("choices", &ApiResponse::choices));
  }
};

constexpr std::string_view kLabel = "LM Studio";
constexpr std::string_view kEmpty = "LM Studio retornou resposta vazia";

}  // namespace

// Only a missing value falls back to its default; an empty string that was given is kept.
LmStudioProvider::LmStudioProvider(std::optional<std::string> base_url, std::optional<std::string> model,
                                   std::string default_url)
    : HttpProvider(model ? std::move(*model) : std::string("local-model")),
      base_url_(base_url ? std::move(*base_url) : std::move(default_url)) {}

// The writer and write_plain_messages() append to the same string, so the order of the calls is
// the order of the body. Optional keys are left out, not sent as null: without a temperature a
// streamed request reads {"model":"local-model","messages":[...],"stream":true}.
std::string LmStudioProvider::request_body(std::span<const provider::Message> messages,
                                           std::optional<std::string_view> system, bool stream) const {
  std::string out;
  shared::json::Writer w(out);
  w.raw("{\"model\":");
  w.string(model_);
  w.raw(",\"messages\":");
  detail::write_plain_messages(out, messages, system);
  if (stream) w.raw(",\"stream\":true");
  if (temperature_) {
    w.raw(",\"temperature\":");
    w.raw(stream::float_json(*temperature_));
  }
  w.raw('}');
  return out;
}

asio::awaitable<Result<LlmResponse>> LmStudioProvider::send_message(std::span<const provider::Message> messages,
                                                                    std::optional<std::string_view> system,
                                                                    std::optional<std::span<const provider::ToolDef>>,
                                                                    const provider::EventCallback* on_event,
                                                                    std::optional<std::string_view>) const {
  // Trailing slashes go so that the path joins with exactly one: "host/v1//" becomes
  // "host/v1/chat/completions". The member keeps its spelling and appears that way in the error
  // text.
  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  detail::http::Request request{.method = "POST", .url = std::string(base) + "/chat/completions"};
  request.header("content-type", "application/json");
  request.body = detail::http::Body::bytes(request_body(messages, system, on_event != nullptr));
  std::string suffix = ". Verifique se esta rodando em " + base_url_ + ".";
  auto response = co_await detail::post(*http_, std::move(request), kLabel, suffix);
  if (!response) co_return fail(std::move(response.error()));
  if (on_event) {
    StreamParser parser(on_event);
    co_return co_await detail::pump(*response, parser);
  }
  auto reply = co_await detail::read_json<ApiResponse>(*response, kLabel);
  if (!reply) co_return fail(std::move(reply.error()));
  // Only the first choice is read; no choices, no content and empty content are the same failure.
  if (reply->choices.empty() || !reply->choices.front().message.content ||
      reply->choices.front().message.content->empty())
    co_return fail(std::string(kEmpty));
  co_return detail::plain_answer(std::move(*reply->choices.front().message.content));
}

// A network piece may hold several events or part of one, so complete events are drained and the
// rest waits in the framer. The size test comes after the loop, so events completed before an
// oversized one are still delivered.
Status StreamParser::feed(std::string_view bytes) {
  frames_.feed(utf8_, bytes);
  while (auto data = frames_.next_data()) handle(*data);
  if (frames_.too_large()) return fail(stream::event_too_large(frames_.limit()));
  return {};
}

// Events without usable text are skipped, not treated as failures. "[DONE]" does not end the
// reading either: pump() stops at the end of the body. For
// {"choices":[{"delta":{"content":"Ol"}}]} the text "Ol" is added to the answer.
void StreamParser::handle(std::string_view data) {
  if (data == "[DONE]") return;
  auto parsed = shared::json::parse(data);
  if (!parsed) return;
  auto* choices = detail::member(*parsed, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  auto* delta = detail::member((*choices)[0], "delta");
  auto* content = delta ? detail::string_member(*delta, "content") : nullptr;
  if (!content || content->empty()) return;
  detail::answer_piece(answer_, std::move(*content), on_event_);
}

// Moves the gathered text out, so it is meant to be called once, after the last feed().
Result<LlmResponse> StreamParser::finish() {
  if (answer_.empty()) return fail(std::string(kEmpty));
  return detail::plain_answer(std::move(answer_));
}

}  // namespace vrem::providers::lm_studio
