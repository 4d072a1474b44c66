/*
 * Drives a provider's send_message coroutine to its end on the calling thread and returns the
 * response with the events it streamed. A Call owns the messages, system text and tools; run lends
 * them to the provider as views and collects events into an Outcome. The small builders make
 * expected events to compare with, and the PrintTo overloads make failed comparisons readable.
 */
#pragma once
// Runs one provider call to its end from a test thread, gathering the events.
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "providers/provider.hpp"
#include "shared/json.hpp"

namespace vrem::providers::provider {
// Readable failure output.
inline void PrintTo(const StreamEvent& e, std::ostream* os) {
  if (auto* c = std::get_if<StreamEvent::Chunk>(&e.value)) *os << "Chunk(\"" << c->text << "\")";
  else if (auto* u = std::get_if<StreamEvent::Usage>(&e.value)) *os << "Usage(" << u->input_tokens << ", " << u->output_tokens << ")";
  else *os << "other event";
}
// GoogleTest finds PrintTo through argument-dependent lookup, so the overloads have to stay in the
// namespace of the types they print.
inline void PrintTo(const LlmResponse& r, std::ostream* os) {
  *os << "{text: \"" << r.text << "\", stop: " << r.stop_reason << ", calls: [";
  for (const auto& c : r.tool_calls) *os << c.id << " " << c.name << " " << shared::json::dump(c.arguments) << "; ";
  *os << "], usage: ";
  if (r.usage) *os << r.usage->input_tokens << "/" << r.usage->output_tokens;
  else *os << "none";
  *os << "}";
}
}  // namespace vrem::providers::provider

namespace vrem::providers::testing {

using provider::LlmResponse;
using provider::Message;
using provider::StreamEvent;
using provider::ToolDef;

struct Outcome {
  Result<LlmResponse> response;
  std::vector<StreamEvent> events;
};

struct Call {
  std::vector<Message> messages{Message::user("Oi")};
  std::optional<std::string> system{};
  std::optional<std::vector<ToolDef>> tools{};
  bool stream = false;
};

inline Outcome run(const provider::LlmProvider& p, Call call) {
  // The lambda captures nothing and takes its inputs as parameters, because parameters are kept in
  // the coroutine frame. call is moved in there, so the views made from it stay valid across the
  // co_await.
  return platform::block_on([](const provider::LlmProvider& p, Call call) -> asio::awaitable<Outcome> {
    std::mutex m;
    std::vector<StreamEvent> events;
    // The lock keeps the list whole if a provider reports events from another thread.
    provider::EventCallback cb = [&](StreamEvent e) {
      std::lock_guard lock(m);
      events.push_back(std::move(e));
    };
    // An absent system text stays distinct from an empty one, and so do absent and empty tools;
    // the request tests depend on that difference.
    std::optional<std::string_view> system;
    if (call.system) system = *call.system;
    std::optional<std::span<const ToolDef>> tools;
    if (call.tools) tools = std::span<const ToolDef>(*call.tools);
    // Without stream the provider gets a null callback, so events stays empty.
    auto r = co_await p.send_message(call.messages, system, tools, call.stream ? &cb : nullptr, std::nullopt);
    co_return Outcome{std::move(r), std::move(events)};
  }(p, std::move(call)));
}

inline StreamEvent chunk(std::string t) { return StreamEvent{StreamEvent::Chunk{std::move(t)}}; }
inline StreamEvent usage(std::uint32_t in, std::uint32_t out) { return StreamEvent{StreamEvent::Usage{in, out}}; }

// The concatenated Chunk texts.
inline std::string chunks_text(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (auto* c = std::get_if<StreamEvent::Chunk>(&e.value)) out += c->text;
  return out;
}

}  // namespace vrem::providers::testing
