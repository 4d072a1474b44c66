/*
 * Talks to the Anthropic Messages API, turning a conversation into one POST and the answer into an
 * LlmResponse. send_message wraps call, which builds the body with request_body and then takes one
 * of two paths. Without an event callback the whole JSON reply is read into the Api records; with
 * one, the response is pumped through a StreamParser. The parser gathers text, tool calls and
 * token counts in its members as events arrive, and finish assembles them once the stream is over.
 */
#include "providers/anthropic.hpp"

#include "providers/exchange.hpp"
#include "shared/json.hpp"

namespace vrem::providers::anthropic {

using provider::ContentBlock;
using provider::LlmResponse;
using provider::StreamEvent;

namespace {

struct ApiUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiUsage>("ApiUsage", defaulted("input_tokens", &ApiUsage::input_tokens),
                            defaulted("output_tokens", &ApiUsage::output_tokens));
  }
};
// One record serves every block type, so all members but type are optional: a text block carries
// text, a tool_use block carries id, name and input. The caller must check those it needs.
struct ApiContentBlock {
  std::string type;
  std::optional<std::string> text, id, name;
  std::optional<nlohmann::json> input;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = ApiContentBlock;
    return record<A>("ApiContentBlock", field("type", &A::type), field("text", &A::text), field("id", &A::id),
                     field("name", &A::name), field("input", &A::input));
  }
};
struct ApiResponse {
  std::vector<ApiContentBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<ApiUsage> usage;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ApiResponse>("ApiResponse", field("content", &ApiResponse::content),
                               field("stop_reason", &ApiResponse::stop_reason), field("usage", &ApiResponse::usage));
  }
};

constexpr std::string_view kLabel = "Anthropic";

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::optional<std::string> model, std::string host)
    : HttpProvider(model ? std::move(*model) : std::string("claude-sonnet-5")),
      api_key_(std::move(api_key)),
      endpoint_(std::move(host) + "/v1/messages") {}

// Appends the messages array to what out already holds, writing the JSON directly instead of
// building a tree first. Keys and punctuation go through raw; values from outside go through
// string or value, which must stay so for the output to remain valid JSON.
void build_api_messages(std::string& out, std::span<const provider::Message> messages) {
  shared::json::Writer w(out);
  w.raw('[');
  bool first = true;
  for (const auto& m : messages) {
    if (!first) w.raw(',');
    first = false;
    w.raw("{\"role\":");
    w.string(m.role);
    w.raw(",\"content\":");
    // Content is either plain text, sent as a JSON string, or a list of blocks, sent as an array
    // of typed objects.
    if (const auto* text = std::get_if<std::string>(&m.content.value)) {
      w.string(*text);
    } else {
      w.raw('[');
      bool first_block = true;
      for (const auto& b : std::get<std::vector<ContentBlock>>(m.content.value)) {
        if (!first_block) w.raw(',');
        first_block = false;
        if (const auto* t = std::get_if<ContentBlock::Text>(&b.value)) {
          w.raw("{\"text\":");
          w.string(t->text);
          w.raw(",\"type\":\"text\"}");
        } else if (const auto* use = std::get_if<ContentBlock::ToolUse>(&b.value)) {
          w.raw("{\"id\":");
          w.string(use->id);
          w.raw(",\"input\":");
          w.value(use->input);
          w.raw(",\"name\":");
          w.string(use->name);
          w.raw(",\"type\":\"tool_use\"}");
        } else if (const auto* r = std::get_if<ContentBlock::ToolResult>(&b.value)) {
          w.raw("{\"content\":");
          // A tool result without content is sent as an empty string, so the content key is
          // present either way.
          w.string(r->content ? std::string_view(*r->content) : std::string_view());
          w.raw(",\"tool_use_id\":");
          w.string(r->tool_use_id);
          w.raw(",\"type\":\"tool_result\"}");
        }
      }
      w.raw(']');
    }
    w.raw('}');
  }
  w.raw(']');
}

std::string AnthropicProvider::request_body(std::span<const provider::Message> messages,
                                            std::optional<std::string_view> system,
                                            std::optional<std::span<const provider::ToolDef>> tools,
                                            bool stream) const {
  std::string out;
  shared::json::Writer w(out);
  w.raw("{\"model\":");
  w.string(model_);
  w.raw(",\"max_tokens\":4096");
  if (system) {
    w.raw(",\"system\":");
    w.string(*system);
  }
  w.raw(",\"messages\":");
  // Both writers append to the same string, so the order of these calls is the order of the JSON
  // text. The key before it must already be written.
  build_api_messages(out, messages);
  // The key depends on the optional, not on the list: an empty list that is present is sent as
  // "tools":[].
  if (tools) {
    w.raw(",\"tools\":[");
    bool first = true;
    for (const auto& t : *tools) {
      if (!first) w.raw(',');
      first = false;
      w.raw("{\"name\":");
      w.string(t.name);
      w.raw(",\"description\":");
      w.string(t.description);
      w.raw(",\"input_schema\":");
      w.value(t.input_schema);
      w.raw('}');
    }
    w.raw(']');
  }
  if (stream) w.raw(",\"stream\":true");
  if (temperature_) {
    w.raw(",\"temperature\":");
    w.raw(stream::float_json(*temperature_));
  }
  w.raw('}');
  return out;
}

asio::awaitable<Result<LlmResponse>> AnthropicProvider::send_message(
    std::span<const provider::Message> messages, std::optional<std::string_view> system,
    std::optional<std::span<const provider::ToolDef>> tools, const provider::EventCallback* on_event,
    std::optional<std::string_view>) const {
  // The network work sits in call so that its errors leave through this one place, where the API
  // key is removed from the text. A new error path belongs in call, or it would bypass that step.
  auto result = co_await call(messages, system, tools, on_event);
  if (!result) co_return fail(detail::redact(std::move(result.error()), api_key_));
  co_return result;
}

asio::awaitable<Result<LlmResponse>> AnthropicProvider::call(std::span<const provider::Message> messages,
                                                             std::optional<std::string_view> system,
                                                             std::optional<std::span<const provider::ToolDef>> tools,
                                                             const provider::EventCallback* on_event) const {
  detail::http::Request request{.method = "POST", .url = endpoint_};
  request.header("x-api-key", api_key_);
  request.header("anthropic-version", "2023-06-01");
  request.header("content-type", "application/json");
  // The stream flag in the body and the choice of reader below both depend on on_event. They must
  // agree: the parser expects events, while read_json expects one document.
  request.body = detail::http::Body::bytes(request_body(messages, system, tools, on_event != nullptr));
  auto response = co_await detail::post(*http_, std::move(request), kLabel);
  if (!response) co_return fail(std::move(response.error()));
  if (on_event) {
    StreamParser parser(on_event);
    co_return co_await detail::pump(*response, parser);
  }
  auto reply = co_await detail::read_json<ApiResponse>(*response, kLabel);
  if (!reply) co_return fail(std::move(reply.error()));
  LlmResponse out;
  for (auto& block : reply->content) {
    // Text blocks are joined in order with nothing between them. A tool_use block lacking id, name
    // or input is skipped, as are blocks of other types.
    if (block.type == "text" && block.text) {
      out.text += *block.text;
    } else if (block.type == "tool_use" && block.id && block.name && block.input) {
      out.tool_calls.push_back({std::move(*block.id), std::move(*block.name), std::move(*block.input)});
    }
  }
  // A reply without a stop reason counts as a normal end of turn.
  out.stop_reason = reply->stop_reason.value_or("end_turn");
  if (reply->usage) out.usage = provider::Usage{reply->usage->input_tokens, reply->usage->output_tokens};
  co_return out;
}

// ---- streamed answers ---------------------------------------------------------

Status StreamParser::feed(std::string_view bytes) {
  // Network chunks do not follow event borders: one may hold several events or a part of one. The
  // frame reader and the UTF-8 state therefore persist between calls, and each event that is
  // complete is handled now.
  frames_.feed(utf8_, bytes);
  while (auto data = frames_.next_data())
    if (auto st = handle(*data); !st) return st;
  // Checked after the complete events are drained, so those that came before an oversized one
  // still take effect.
  if (frames_.too_large()) return fail(stream::event_too_large(frames_.limit()));
  return {};
}

// Reports the running totals, not the change since the previous event, so a listener should
// replace its numbers instead of adding them.
void StreamParser::usage_event() {
  if (on_event_) (*on_event_)(StreamEvent{StreamEvent::Usage{input_, output_}});
}

Status StreamParser::handle(std::string_view data) {
  auto parsed = shared::json::parse(data);
  // Data that is not JSON, or has no string type, is passed over without failing the answer; so
  // are event types that match no branch below.
  if (!parsed) return {};
  nlohmann::json& v = *parsed;
  const auto* type = detail::string_member(v, "type");
  if (!type) return {};
  if (*type == "content_block_delta") {
    std::uint32_t index = detail::low32(detail::member(v, "index"));
    auto* delta = detail::member(v, "delta");
    if (!delta) return {};
    const auto* kind = detail::string_member(*delta, "type");
    if (!kind) return {};
    if (*kind == "text_delta") {
      if (auto* text = detail::string_member(*delta, "text")) detail::answer_piece(answer_, std::move(*text), on_event_);
    } else if (*kind == "input_json_delta") {
      const auto* part = detail::string_member(*delta, "partial_json");
      auto it = calls_.find(index);
      // Argument pieces are fragments of JSON, such as {"a" and then :1}, so they are joined as
      // text and parsed in finish. A piece whose index has no started tool call is dropped.
      if (part && it != calls_.end()) it->second.arguments += *part;
    }
  } else if (*type == "message_start") {
    const auto* message = detail::member(v, "message");
    const auto* usage = message ? detail::member(*message, "usage") : nullptr;
    if (!usage) return {};
    input_ = detail::low32(detail::member(*usage, "input_tokens"));
    // A zero count leaves the earlier value in place.
    if (auto out = detail::low32(detail::member(*usage, "output_tokens"))) output_ = out;
    usage_event();
  } else if (*type == "message_delta") {
    if (const auto* delta = detail::member(v, "delta"))
      if (const auto* reason = detail::string_member(*delta, "stop_reason")) stop_reason_ = *reason;
    if (const auto* usage = detail::member(v, "usage")) {
      if (auto out = detail::low32(detail::member(*usage, "output_tokens"))) {
        // The service sends a cumulative output count, so it replaces the old one: 1 at the start
        // and 57 here give 57, not 58.
        output_ = out;
        usage_event();
      }
    }
  } else if (*type == "content_block_start") {
    std::uint32_t index = detail::low32(detail::member(v, "index"));
    const auto* block = detail::member(v, "content_block");
    const auto* kind = block ? detail::string_member(*block, "type") : nullptr;
    if (kind && *kind == "tool_use") {
      const auto* id = detail::string_member(*block, "id");
      const auto* name = detail::string_member(*block, "name");
      // The block index ties later argument pieces to this call. A missing id or name is stored as
      // an empty string, and finish drops calls whose name is empty.
      calls_[index] = Pending{id ? *id : std::string(), name ? *name : std::string(), {}};
    }
  } else if (*type == "error") {
    // The service failed mid-answer (overloaded, internal error): what came so
    // far is not the answer.
    const auto* error = detail::member(v, "error");
    const auto* message = error ? detail::string_member(*error, "message") : nullptr;
    if (message) return fail("stream error: " + *message);
    // Without a message text the error object itself is shown, or the whole event when it has no
    // error member.
    return fail("stream error: " + (error ? shared::json::dump(*error) : std::string(data)));
  }
  return {};
}

// Call once, after the last feed: the text, calls and stop reason are moved out of the parser.
Result<LlmResponse> StreamParser::finish() {
  LlmResponse out;
  out.text = std::move(answer_);
  for (auto& [index, call] : calls_) {
    if (call.name.empty()) continue;
    out.tool_calls.push_back({std::move(call.id), std::move(call.name), detail::parse_or_empty_object(call.arguments)});
  }
  detail::sort_by_id(out.tool_calls);
  out.stop_reason = std::move(stop_reason_);
  // Usage stays unset when both counts are zero, so "nothing reported" is not mistaken for a count
  // of zero.
  if (input_ || output_) out.usage = provider::Usage{input_, output_};
  return out;
}

}  // namespace vrem::providers::anthropic
