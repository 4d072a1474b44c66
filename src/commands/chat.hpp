#pragma once
// The assistant chat: one turn of `send_to_llm` (the ERP's prompt and tools,
// the provider loop, the ERP's tool runs, the events), the user message with
// its attachments, the tool-call previews and the formatting protocol that
// ends every system prompt.
//
// Events of a turn, all carrying its request id (a turn without one emits
// none): "chat:chunk", "chat:tool_call", "chat:tool_result" and "chat:done"
// only while the provider streams; "chat:usage" from the provider's reports
// when streaming, else running totals after each answer that reports usage.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/rows_fwd.hpp"
#include "platform/shell.hpp"
#include "providers/provider.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::api::rest_client {
class RestClient;
}
namespace vrem::providers {
struct ProviderConfig;
struct Endpoints;
}  // namespace vrem::providers

namespace vrem::commands::chat {

using providers::provider::Attachment;
using providers::provider::LlmProvider;
using providers::provider::Message;
using providers::provider::ToolCall;
using providers::provider::ToolDef;

// The text that closes every system prompt: how to write through the ERP's
// tools, the "vrem-block" visual blocks the chat view draws, and the rule
// that blocks hold only real ERP data.
extern const std::string_view FORMATTING_PROTOCOL;

// ---- previews ----------------------------------------------------------------

// Compact JSON, cut to `max` bytes on a character boundary and followed by
// "..." when longer; "" when the value cannot be written.
std::string truncate_json(const nlohmann::json& value, std::size_t max);
// A few words about a tool's result: a short string itself, "Array com {}
// itens", "{} documentos" ("docs"), "{} registros" ("data"), "{ a, b, c }"
// (the first three keys), or a scalar's JSON.
std::string summarize_result(const nlohmann::json& value);
// Indented JSON (two spaces), cut at 1,500 bytes and then followed by
// "\n... <truncado>"; "" when the value cannot be written.
std::string pretty_result(const nlohmann::json& value);

// ---- the ERP's prompt and tools -------------------------------------------------

struct PrepareResponse {
  std::string system_prompt;
  std::vector<ToolDef> tools;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = PrepareResponse;
    return record<A>("PrepareResponse", field("system_prompt", &A::system_prompt), defaulted("tools", &A::tools));
  }
};

struct ExecuteToolResponse {
  std::string tool_call_id;
  std::string status;
  nlohmann::json result;  // null when absent
  std::optional<std::string> error;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = ExecuteToolResponse;
    return record<A>("ExecuteToolResponse", field("tool_call_id", &A::tool_call_id), field("status", &A::status),
                     defaulted("result", &A::result), defaulted("error", &A::error));
  }
};

// What one tool call yields: the model's text, and the interface's texts.
struct ToolOutcome {
  std::string content;
  bool ok = false;
  std::string preview;
  std::string full;
  bool operator==(const ToolOutcome&) const = default;
};

// GET "/app/prepare" with "domain" and "message" (empty ones not sent).
asio::awaitable<Result<PrepareResponse>> prepare(const vrem::api::rest_client::RestClient& client, std::string_view domain,
                                                 std::string_view message);
// The outcome of tool `name` from its request's answer.
ToolOutcome tool_outcome(std::string_view name, const Result<ExecuteToolResponse>& answer);
// GET "/app/execute-tool" with "tool_name", "tool_args" (compact JSON) and
// "tool_call_id"; never fails: a failure is the outcome's text.
asio::awaitable<ToolOutcome> run_tool(const vrem::api::rest_client::RestClient& client, const ToolCall& call);

// ---- the user message ------------------------------------------------------------

// One earlier message as the interface sends it: {"role","content"} or
// [role, content].
struct HistoryMsg {
  std::string role;
  std::string content;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<HistoryMsg>("HistoryMsg", field("role", &HistoryMsg::role),
                              field("content", &HistoryMsg::content));
  }
};

// Removes the listed files when it goes away (failures ignored).
class TempAttachmentGuard {
 public:
  TempAttachmentGuard() = default;
  explicit TempAttachmentGuard(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  TempAttachmentGuard(TempAttachmentGuard&& o) noexcept : paths_(std::move(o.paths_)) { o.paths_.clear(); }
  TempAttachmentGuard& operator=(TempAttachmentGuard&&) = delete;
  TempAttachmentGuard(const TempAttachmentGuard&) = delete;
  ~TempAttachmentGuard();
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

struct UserMessage {
  Message message;
  std::vector<std::string> temp_paths;  // files written for Claude Code
};

// The user's message in the form the provider takes: Claude Code gets files
// (images and PDFs stored, their paths named), the OpenAI and Anthropic APIs
// text blocks, every other provider one text with a note per attachment.
// Never fails: a file that cannot be stored becomes a note.
UserMessage build_user_message(std::string_view text, const std::optional<std::vector<Attachment>>& attachments,
                               const LlmProvider& provider);
// The decoded bytes of an image or PDF attachment in a new private file
// "vrem-{pid}-{random}-{name}" of the process's temporary folder; nothing
// when the Base64 does not decode or the file cannot be written.
std::optional<std::string> save_binary_to_temp(const Attachment& attachment);

// ---- the turn --------------------------------------------------------------------

// The provider session of each conversation, in memory only.
class ClaudeSessionRegistry {
 public:
  ClaudeSessionRegistry();
  asio::awaitable<std::optional<std::string>> get(std::string_view conversation_id) const;
  asio::awaitable<void> set(std::string conversation_id, std::string session_id) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

struct ChatUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const ChatUsage&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ChatUsage>("ChatUsage", field("input_tokens", &ChatUsage::input_tokens),
                             field("output_tokens", &ChatUsage::output_tokens));
  }
};

struct ChatResult {
  std::string text;
  std::uint64_t tool_calls_count = 0;
  std::optional<ChatUsage> usage;  // absent when both sums are zero
  bool operator==(const ChatResult&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ChatResult>("ChatResult", field("text", &ChatResult::text),
                              field("tool_calls_count", &ChatResult::tool_calls_count),
                              field("usage", &ChatResult::usage).omit_when_absent());
  }
};

// The most tool calls one turn runs through the ERP. Every call counts: once
// the budget is spent, further calls (of the same answer too) are not run and
// each gets tool_budget_refusal() as its result; an answer that arrives with
// the budget spent ends the turn.
inline constexpr std::uint64_t kToolBudget = 20;
// "Limite de 20 chamadas de ferramenta por mensagem atingido; esta chamada não foi executada."
std::string tool_budget_refusal();

// One chat turn. Fails with the provider's creation or answer text; the
// ERP's prompt and tool failures never fail it.
asio::awaitable<Result<ChatResult>> send_to_llm(platform::shell::App& app, const vrem::api::rest_client::RestClient& client,
                                                const ClaudeSessionRegistry& registry,
                                                const providers::Endpoints& endpoints, std::string user_message,
                                                std::string domain, providers::ProviderConfig provider_config,
                                                std::optional<std::string> request_id,
                                                std::optional<std::vector<Attachment>> attachments,
                                                std::optional<std::vector<HistoryMsg>> history,
                                                std::optional<std::string> conversation_id);

// The area's router rows.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::chat
