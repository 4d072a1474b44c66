#pragma once
// One interface over every language-model back end, and the records that
// cross it: messages and their blocks, tool definitions and calls, the
// response, the progress events, and the chat's file attachments.
//
//   auto provider = providers::create_provider(settings, endpoints).value();
//   std::vector<Message> history{Message::user("Olá")};
//   EventCallback on_event = [&](StreamEvent e) { ... };
//   auto answer = co_await provider->send_message(history, system, std::nullopt, &on_event, std::nullopt);
//
// A provider is built for one command call; `send_message` borrows its
// arguments (and the provider) until the task completes. Dropping the task
// closes the back-end request at once; no event follows.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::providers::provider {

struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // A tool call the model made, kept in the assistant message that carries it.
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
    bool operator==(const ToolUse&) const = default;
  };
  // The answer to the call whose id is `tool_use_id`; absent content is empty.
  struct ToolResult {
    std::string tool_use_id;
    std::optional<std::string> content;
    bool operator==(const ToolResult&) const = default;
  };
  std::variant<Text, ToolUse, ToolResult> value;
  bool operator==(const ContentBlock&) const = default;
};

struct MessageContent {
  std::variant<std::string, std::vector<ContentBlock>> value;

  static MessageContent text(std::string t) { return {std::move(t)}; }
  static MessageContent blocks(std::vector<ContentBlock> b) { return {std::move(b)}; }

  // The plain text: a text as it is; blocks rendered one per line (a text
  // block as its text, a tool use as "[tool_use: NAME → INPUT]" with the
  // input as compact JSON, keys sorted; a tool result as its content),
  // joined by "\n".
  std::string as_text() const;
  bool operator==(const MessageContent&) const = default;
};

struct Message {
  std::string role;  // "user" or "assistant"
  MessageContent content;

  static Message user(std::string text) { return {"user", MessageContent::text(std::move(text))}; }
  static Message assistant(std::string text) { return {"assistant", MessageContent::text(std::move(text))}; }
  bool operator==(const Message&) const = default;
};

// A tool offered to the model, read from the ERP's answer.
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // any JSON value, null included

  bool operator==(const ToolDef&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ToolDef>("ToolDef", field("name", &ToolDef::name), field("description", &ToolDef::description),
                           field("input_schema", &ToolDef::input_schema));
  }
};

// A tool the model asks the caller to run.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  bool operator==(const ToolCall&) const = default;
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct LlmResponse {
  std::string text;                   // the whole answer, also when streamed
  std::vector<ToolCall> tool_calls;   // always empty without tool support
  std::string stop_reason;            // in the back end's words; informational
  std::optional<std::string> session_id;
  std::optional<Usage> usage;
  bool operator==(const LlmResponse&) const = default;
};

// Progress of one call, handed to the caller's callback by value.
struct StreamEvent {
  struct Chunk {
    std::string text;
    bool operator==(const Chunk&) const = default;
  };
  // The back end itself started a tool (agents reaching the ERP over MCP).
  struct ToolCall {
    std::string name;
    std::string input_preview;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string name;
    bool ok = false;
    std::string preview;
    std::string full;
    bool operator==(const ToolResult&) const = default;
  };
  struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    bool operator==(const Usage&) const = default;
  };
  std::variant<Chunk, ToolCall, ToolResult, Usage> value;
  bool operator==(const StreamEvent&) const = default;
};

// Called from inside the provider's task, one event at a time, in order,
// never after the task completed; it must not block for long.
using EventCallback = std::function<void(StreamEvent)>;

// A file attached to a chat message.
struct Attachment {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;  // 0 when absent
  std::string kind;        // "text", "image", "pdf", or another kind
  std::string data;        // the text itself for "text", else standard Base64

  bool operator==(const Attachment&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = Attachment;
    return record<A>("Attachment", field("name", &A::name), field("mime", &A::mime), defaulted("size", &A::size),
                     field("kind", &A::kind), field("data", &A::data));
  }
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual std::string_view name() const = 0;
  virtual bool supports_tools() const = 0;
  virtual bool supports_streaming() const = 0;

  // One call of the model: the conversation oldest first (the last item is
  // the turn to answer), an optional system prompt, the tools it may ask for
  // (ignored without tool support), the event callback (none: no event, the
  // whole answer all the same) and a session to resume. Yields the response
  // or an error text fit for the user, which never holds a credential.
  virtual asio::awaitable<Result<LlmResponse>> send_message(std::span<const Message> messages,
                                                            std::optional<std::string_view> system,
                                                            std::optional<std::span<const ToolDef>> tools,
                                                            const EventCallback* on_event,
                                                            std::optional<std::string_view> resume) const = 0;
};

}  // namespace vrem::providers::provider
