/*
 * Speaks the chat-completions format in both directions: it writes the conversation, tools and
 * options as one JSON body, posts it with the bearer key, and turns the answer into text, tool
 * calls, a stop reason and token counts. With a callback, `StreamParser` rebuilds the answer from
 * server-sent events, keeping text, counts and half-built tool calls between feeds until `finish`
 * assembles them. Without one, the reply is decoded as a whole and its first choice is used.
 */
#include "providers/openai.hpp"

#include "providers/exchange.hpp"
#include "shared/json.hpp"

namespace vrem::providers::openai {

using provider::ContentBlock;
using provider::LlmResponse;
using provider::StreamEvent;

namespace {

struct ApiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiUsage>("ApiUsage", defaulted("prompt_tokens", &ApiUsage::prompt_tokens),
                            defaulted("completion_tokens", &ApiUsage::completion_tokens));
  }
};
struct ApiToolCallFnIn {
  std::string name;
  // JSON text inside a JSON string, not an object, so `call` has to parse it a second time: the
  // string `{"ano":2024}` becomes an object with one key.
  std::string arguments;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiToolCallFnIn>("ApiToolCallFnIn", field("name", &ApiToolCallFnIn::name),
                                   field("arguments", &ApiToolCallFnIn::arguments));
  }
};
struct ApiToolCallIn {
  std::string id;
  ApiToolCallFnIn function;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiToolCallIn>("ApiToolCallIn", field("id", &ApiToolCallIn::id),
                                 field("function", &ApiToolCallIn::function));
  }
};
struct ApiChoiceMessage {
  // The API sends null here when the model answers with tool calls alone; `call` turns that into
  // an empty text.
  std::optional<std::string> content;
  std::optional<std::vector<ApiToolCallIn>> tool_calls;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiChoiceMessage>("ApiChoiceMessage", field("content", &ApiChoiceMessage::content),
                                    field("tool_calls", &ApiChoiceMessage::tool_calls));
  }
};
struct ApiChoice {
  ApiChoiceMessage message;
  std::optional<std::string> finish_reason;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiChoice>("ApiChoice", field("message", &ApiChoice::message),
                             field("finish_reason", &ApiChoice::finish_reason));
  }
};
struct ApiResponse {
  std::vector<ApiChoice> choices;
  std::optional<ApiUsage> usage;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiResponse>("ApiResponse", field("choices", &ApiResponse::choices),
                               field("usage", &ApiResponse::usage));
  }
};

constexpr std::string_view kLabel = "OpenAI";

}  // namespace

// The path is appended to `host` as it stands, so `host` must not end in "/".
OpenAiProvider::OpenAiProvider(std::string api_key, std::optional<std::string> model, std::string host)
    : HttpProvider(model ? std::move(*model) : std::string("gpt-4o")),
      api_key_(std::move(api_key)),
      endpoint_(std::move(host) + "/v1/chat/completions") {}

std::string OpenAiProvider::request_body(std::span<const provider::Message> messages,
                                         std::optional<std::string_view> system,
                                         std::optional<std::span<const provider::ToolDef>> tools, bool stream) const {
  std::string out;
  shared::json::Writer w(out);
  bool first_message = true;
  // Writes one element of the "messages" array. The comma depends on `first_message`, shared by
  // the system prompt and the history, so the array stays valid when there is no system prompt or
  // when a message yields nothing. A null `tool_call_id` leaves that key out.
  auto message = [&](std::string_view role, std::string_view content, const std::string* tool_call_id) {
    if (!first_message) w.raw(',');
    first_message = false;
    w.raw("{\"role\":");
    w.string(role);
    w.raw(",\"content\":");
    w.string(content);
    if (tool_call_id) {
      w.raw(",\"tool_call_id\":");
      w.string(*tool_call_id);
    }
    w.raw('}');
  };
  w.raw("{\"model\":");
  w.string(model_);
  w.raw(",\"messages\":[");
  // This API has no separate field for the system prompt; it travels as the first message.
  if (system) message("system", *system, nullptr);
  for (const auto& m : messages) {
    if (m.role != "tool") {
      message(m.role, m.content.as_text(), nullptr);
      continue;
    }
    // Tool results travel as "tool" messages; a plain "tool" text is not sent.
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content.value);
    if (!blocks) continue;
    // One message may hold several results, and the API wants a message for each: two `ToolResult`
    // blocks give two "tool" messages, each with its own call id. A result without content is sent
    // as an empty string, so its call still gets an answer.
    for (const auto& b : *blocks)
      if (const auto* r = std::get_if<ContentBlock::ToolResult>(&b.value))
        message("tool", r->content ? std::string_view(*r->content) : std::string_view(), &r->tool_use_id);
  }
  w.raw(']');
  if (tools) {
    w.raw(",\"tools\":[");
    bool first = true;
    for (const auto& t : *tools) {
      if (!first) w.raw(',');
      first = false;
      w.raw("{\"type\":\"function\",\"function\":{\"name\":");
      w.string(t.name);
      w.raw(",\"description\":");
      w.string(t.description);
      w.raw(",\"parameters\":");
      // The schema goes in as a JSON value, not as a quoted string, under the API's own name for
      // it, "parameters".
      w.value(t.input_schema);
      w.raw("}}");
    }
    w.raw(']');
  }
  // Without `include_usage` a streamed answer brings no token counts. With it, the server sends
  // them in a last chunk whose "choices" is empty.
  if (stream) w.raw(",\"stream\":true,\"stream_options\":{\"include_usage\":true}");
  if (temperature_) {
    w.raw(",\"temperature\":");
    w.raw(stream::float_json(*temperature_));
  }
  w.raw('}');
  return out;
}

asio::awaitable<Result<LlmResponse>> OpenAiProvider::send_message(
    std::span<const provider::Message> messages, std::optional<std::string_view> system,
    std::optional<std::span<const provider::ToolDef>> tools, const provider::EventCallback* on_event,
    std::optional<std::string_view>) const {
  auto result = co_await call(messages, system, tools, on_event);
  // Errors of `call`, from the post, the stream or the decoding, leave through this one place, so
  // the key is removed here and a new error path inside `call` needs no redaction of its own.
  if (!result) co_return fail(detail::redact(std::move(result.error()), api_key_));
  co_return result;
}

asio::awaitable<Result<LlmResponse>> OpenAiProvider::call(std::span<const provider::Message> messages,
                                                          std::optional<std::string_view> system,
                                                          std::optional<std::span<const provider::ToolDef>> tools,
                                                          const provider::EventCallback* on_event) const {
  detail::http::Request request{.method = "POST", .url = endpoint_};
  request.header("Authorization", "Bearer " + api_key_);
  request.header("Content-Type", "application/json");
  request.body = detail::http::Body::bytes(request_body(messages, system, tools, on_event != nullptr));
  auto response = co_await detail::post(*http_, std::move(request), kLabel);
  if (!response) co_return fail(std::move(response.error()));
  if (on_event) {
    // The parser lives in this coroutine's frame, which stays alive while `pump` is awaited.
    StreamParser parser(on_event);
    co_return co_await detail::pump(*response, parser);
  }
  auto reply = co_await detail::read_json<ApiResponse>(*response, kLabel);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->choices.empty()) co_return fail("OpenAI: no choices");
  auto& choice = reply->choices.front();
  LlmResponse out;
  out.text = choice.message.content.value_or("");
  if (choice.message.tool_calls) {
    for (auto& call : *choice.message.tool_calls) {
      auto arguments = shared::json::parse(call.function.arguments);
      if (!arguments) continue;  // not one JSON document: the call is dropped
      out.tool_calls.push_back({std::move(call.id), std::move(call.function.name), std::move(*arguments)});
    }
  }
  out.stop_reason = choice.finish_reason.value_or("stop");
  // Without a usage object `out.usage` stays absent, which callers can tell apart from a count of
  // zero.
  if (reply->usage) out.usage = provider::Usage{reply->usage->prompt_tokens, reply->usage->completion_tokens};
  co_return out;
}

// ---- streamed answers ---------------------------------------------------------

Status StreamParser::feed(std::string_view bytes) {
  frames_.feed(utf8_, bytes);
  while (auto data = frames_.next_data()) handle(*data);
  // Tested after the loop, so events already completed by these bytes are handled before the error
  // is returned.
  if (frames_.too_large()) return fail(stream::event_too_large(frames_.limit()));
  return {};
}

// Takes the data of one event. Data that is not JSON is skipped without ending the stream, and the
// "[DONE]" mark changes no state: the response is assembled in `finish`.
void StreamParser::handle(std::string_view data) {
  if (data == "[DONE]") return;
  auto parsed = shared::json::parse(data);
  if (!parsed) return;
  nlohmann::json& v = *parsed;
  // Must come before the check on "choices", which returns early for the chunk that carries the
  // counts. New counts replace the old ones instead of adding up: 10 and 2 followed by 10 and 5
  // end as 10 and 5.
  if (const auto* usage = detail::member(v, "usage")) {
    prompt_ = detail::low32(detail::member(*usage, "prompt_tokens"));
    completion_ = detail::low32(detail::member(*usage, "completion_tokens"));
    if ((prompt_ || completion_) && on_event_) (*on_event_)(StreamEvent{StreamEvent::Usage{prompt_, completion_}});
  }
  auto* choices = detail::member(v, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  auto& choice = (*choices)[0];
  // The last reason received wins; if none comes, the initial "stop" remains.
  if (const auto* reason = detail::string_member(choice, "finish_reason")) stop_reason_ = *reason;
  auto* delta = detail::member(choice, "delta");
  if (!delta) return;
  if (auto* content = detail::string_member(*delta, "content"); content && !content->empty())
    detail::answer_piece(answer_, std::move(*content), on_event_);
  const auto* fragments = detail::member(*delta, "tool_calls");
  if (!fragments || !fragments->is_array()) return;
  for (const auto& fragment : *fragments) {
    // A tool call arrives in fragments tied together by "index", and the first fragment creates
    // the entry. For index 0, a fragment with id "a", name "f" and arguments `{"x"`, then one with
    // only `:1}`, give a single call "f" with `{"x":1}`. Id and name keep their first non-empty
    // value, while arguments are appended in order of arrival, so they can be parsed only at the
    // end.
    auto& entry = calls_[detail::low32(detail::member(fragment, "index"))];
    if (const auto* id = detail::string_member(fragment, "id"); id && entry.id.empty()) entry.id = *id;
    if (const auto* function = detail::member(fragment, "function")) {
      if (const auto* name = detail::string_member(*function, "name"); name && entry.name.empty())
        entry.name = *name;
      if (const auto* arguments = detail::string_member(*function, "arguments")) entry.arguments += *arguments;
    }
  }
}

// Empties the gathered state into the response, so it may be called only once.
Result<LlmResponse> StreamParser::finish() {
  LlmResponse out;
  out.text = std::move(answer_);
  for (auto& [index, call] : calls_) {
    // A call whose name never arrived cannot be run and is left out.
    if (call.name.empty()) continue;
    // A named call is kept even when its arguments do not parse, unlike in `call`, which drops it.
    out.tool_calls.push_back({std::move(call.id), std::move(call.name), detail::parse_or_empty_object(call.arguments)});
  }
  // The map yields the calls by index; this sort makes the final order depend on their ids
  // instead.
  detail::sort_by_id(out.tool_calls);
  out.stop_reason = std::move(stop_reason_);
  if (prompt_ || completion_) out.usage = provider::Usage{prompt_, completion_};
  return out;
}

}  // namespace vrem::providers::openai
