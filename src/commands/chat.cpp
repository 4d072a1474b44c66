/*
 * Carries out one chat turn: it takes the prompt and tools from the ERP, builds the message list,
 * then calls the provider in a loop. Tool calls in an answer are run through the ERP and their
 * results appended to the list for the next pass, until an answer asks for no tools or arrives
 * with the budget spent. The registry is read before the loop and written after it, so a turn that
 * fails leaves the conversation's stored session as it was. Interface events go out along the way,
 * either from the provider's callback or from the loop itself.
 */
#include "commands/chat.hpp"

#include <atomic>

#include <fmt/format.h>

#include "api/rest_client.hpp"
#include "commands/rows.hpp"
#include "platform/async.hpp"
#include "platform/diag.hpp"
#include "providers/providers.hpp"
#include "shared/provider.hpp"

namespace vrem::commands::chat {

using providers::provider::ContentBlock;
using providers::provider::EventCallback;
using providers::provider::LlmResponse;
using providers::provider::MessageContent;
using providers::provider::StreamEvent;

// ---- session registry ------------------------------------------------------------

struct ClaudeSessionRegistry::Inner {
  platform::AsyncRwLock lock;
  // The transparent comparator lets get() search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> sessions;
};

// Copies of a registry share one Inner. The pointer also lets the const methods change the map,
// since constness does not reach through it.
ClaudeSessionRegistry::ClaudeSessionRegistry() : inner_(std::make_shared<Inner>()) {}

asio::awaitable<std::optional<std::string>> ClaudeSessionRegistry::get(std::string_view conversation_id) const {
  auto hold = co_await inner_->lock.read();
  auto it = inner_->sessions.find(conversation_id);
  if (it == inner_->sessions.end()) co_return std::nullopt;
  // Copied out while the read lock is still held, because a later set() may overwrite the stored
  // string.
  co_return it->second;
}

asio::awaitable<void> ClaudeSessionRegistry::set(std::string conversation_id, std::string session_id) const {
  auto hold = co_await inner_->lock.write();
  inner_->sessions.insert_or_assign(std::move(conversation_id), std::move(session_id));
}

// ---- the turn --------------------------------------------------------------------

namespace {

constexpr std::string_view kSeparator = "\n\n---\n\n";

// The result of the emit is dropped, so an event that cannot be delivered does not end the turn.
template <class T>
void emit(platform::shell::App& app, std::string_view event, const T& payload) {
  (void)app.emit(event, shared::to_json_text(payload));
}

// The events a provider reports while it runs, as the interface sees them.
// Its tool counter starts at the turn's total and counts only what the
// provider ran itself.
EventCallback stream_callback(platform::shell::App& app, std::string request_id, std::uint64_t tools_so_far) {
  // Shared through a pointer because an atomic cannot be copied, and copies of the callback must
  // go on counting together.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(tools_so_far);
  // `app` is captured by reference and must outlive the callback. The event comes by value, so its
  // strings can be moved out below.
  return [&app, request_id = std::move(request_id), counter](StreamEvent e) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, StreamEvent::Chunk>) {
            emit(app, "chat:chunk", shared::ChunkEvent{request_id, std::move(v.text)});
          } else if constexpr (std::is_same_v<V, StreamEvent::ToolCall>) {
            // fetch_add returns the old value, hence the + 1: with 3 tools run so far, the next
            // call is number 4.
            std::uint64_t index = counter->fetch_add(1) + 1;
            emit(app, "chat:tool_call", shared::ToolCallEvent{request_id, std::move(v.name), index,
                                                              std::move(v.input_preview)});
          } else if constexpr (std::is_same_v<V, StreamEvent::ToolResult>) {
            // Loads the counter without advancing it, so a result that directly follows its call
            // carries the same number.
            emit(app, "chat:tool_result", shared::ToolResultEvent{request_id, std::move(v.name), counter->load(), v.ok,
                                                                  std::move(v.preview), std::move(v.full)});
          } else {
            emit(app, "chat:usage", shared::UsageEvent{request_id, v.input_tokens, v.output_tokens});
          }
        },
        e.value);
  };
}

}  // namespace

std::string tool_budget_refusal() {
  return fmt::format("Limite de {} chamadas de ferramenta por mensagem atingido; esta chamada não foi executada.",
                     kToolBudget);
}

asio::awaitable<Result<ChatResult>> send_to_llm(platform::shell::App& app, const api::RestClient& client,
                                                const ClaudeSessionRegistry& registry,
                                                const providers::Endpoints& endpoints, std::string user_message,
                                                std::string domain, providers::ProviderConfig provider_config,
                                                std::optional<std::string> request_id,
                                                std::optional<std::vector<Attachment>> attachments,
                                                std::optional<std::vector<HistoryMsg>> history,
                                                std::optional<std::string> conversation_id) {
  // 1–2. The agents' way to the ERP's tools, and the provider; nothing has
  // happened yet when it cannot be built.
  auto connection = co_await providers::mcp::McpConnection::for_provider(provider_config.type, client);
  auto made = providers::create_provider(provider_config, std::move(connection), endpoints);
  if (!made) co_return fail(std::move(made.error()));
  // A reference into `made`, which owns the provider and has to stay alive until the turn ends.
  const LlmProvider& provider = **made;

  // 3–4. The ERP's prompt and tools, or the generic prompt without tools.
  std::string system;
  std::vector<ToolDef> tools;
  // When this fails `tools` stays empty, so the turn goes on with the generic prompt and offers
  // nothing to the provider.
  if (auto prepared = co_await prepare(client, domain, user_message)) {
    system = std::move(prepared->system_prompt);
    tools = std::move(prepared->tools);
  } else {
    platform::diag_line("/app/prepare",
                        fmt::format("FAIL: {} — usando fallback generico SEM tools", prepared.error()));
    system = fmt::format("Voce e o assistente Vrem AI. Dominio ativo: {}. Responda de forma concisa e util.", domain);
  }
  system.append(kSeparator);
  system.append(FORMATTING_PROTOCOL);

  // 5–6. The messages: the history's user and assistant turns, then this one.
  auto built = build_user_message(user_message, attachments, provider);
  // Lives to the end of the coroutine: the provider may read the files in any pass, and every
  // exit, early failures included, removes them.
  TempAttachmentGuard temp_files(std::move(built.temp_paths));
  std::vector<Message> messages;
  // Turns with any other role are dropped.
  if (history)
    for (auto& h : *history)
      if (h.role == "user" || h.role == "assistant")
        messages.push_back(Message{h.role, MessageContent::text(std::move(h.content))});
  messages.push_back(std::move(built.message));

  // 7–8. What the passes share.
  std::optional<std::span<const ToolDef>> offered;
  // The span points into `tools`, which must not change while the loop runs. It stays absent,
  // rather than empty, when there is nothing to offer.
  if (provider.supports_tools() && !tools.empty()) offered = std::span<const ToolDef>(tools);
  const bool streaming = provider.supports_streaming() && request_id.has_value();
  const std::string rid = request_id.value_or("");
  std::optional<std::string> resume;
  // Read once, so every pass resumes the session known before this turn; ids reported meanwhile go
  // to `latest_session`.
  if (conversation_id) resume = co_await registry.get(*conversation_id);

  std::optional<std::string> latest_session;
  // Counts the calls run here through the ERP. Tools a provider runs itself advance only the
  // callback's counter, not the budget or the final count.
  std::uint64_t tools_run = 0;
  std::uint32_t input_sum = 0, output_sum = 0;
  LlmResponse answer;
  for (;;) {
    std::optional<EventCallback> on_event;
    // Made anew for each pass, so that its numbering starts from the current total.
    if (streaming) on_event = stream_callback(app, rid, tools_run);
    auto r = co_await provider.send_message(messages, std::string_view(system), offered,
                                            on_event ? &*on_event : nullptr,
                                            resume ? std::optional<std::string_view>(*resume) : std::nullopt);
    if (!r) co_return fail(std::move(r.error()));
    answer = std::move(*r);
    if (answer.session_id) latest_session = answer.session_id;
    if (answer.usage) {
      // Summed over the passes: answers of 100/20 and 150/30 tokens are reported as 100/20, then
      // 250/50.
      input_sum += answer.usage->input_tokens;
      output_sum += answer.usage->output_tokens;
      if (!streaming && request_id) emit(app, "chat:usage", shared::UsageEvent{rid, input_sum, output_sum});
    }
    // Checked before anything is appended: with 20 tools run, calls in this answer are ignored and
    // its text closes the turn.
    if (answer.tool_calls.empty() || tools_run >= kToolBudget) break;

    std::vector<ContentBlock> uses;
    if (!answer.text.empty()) uses.push_back({ContentBlock::Text{answer.text}});
    for (const auto& call : answer.tool_calls)
      uses.push_back({ContentBlock::ToolUse{call.id, call.name, call.arguments}});
    // The calls must enter the list before their results, which refer to them by id.
    messages.push_back(Message{"assistant", MessageContent::blocks(std::move(uses))});

    std::vector<ContentBlock> results;
    for (const auto& call : answer.tool_calls) {
      // Refused calls still get a result, so no id goes unanswered. With 18 run and 5 requested,
      // two run and three are refused.
      if (tools_run >= kToolBudget) {
        results.push_back({ContentBlock::ToolResult{call.id, tool_budget_refusal()}});
        continue;
      }
      // Counted before the run, so a failed tool uses up budget too.
      std::uint64_t index = ++tools_run;
      std::string preview = truncate_json(call.arguments, 120);
      if (streaming) emit(app, "chat:tool_call", shared::ToolCallEvent{rid, call.name, index, std::move(preview)});
      // Awaited one at a time, in the order the model asked.
      ToolOutcome outcome = co_await run_tool(client, call);
      if (streaming)
        emit(app, "chat:tool_result",
             shared::ToolResultEvent{rid, call.name, index, outcome.ok, outcome.preview, outcome.full});
      // `content` goes to the model; the event above took the outcome's other texts.
      results.push_back({ContentBlock::ToolResult{call.id, std::move(outcome.content)}});
    }
    messages.push_back(Message{"user", MessageContent::blocks(std::move(results))});
  }

  if (streaming) emit(app, "chat:done", shared::ChunkEvent{rid, answer.text});
  // Without a newly reported id, the earlier session stays stored.
  if (conversation_id && latest_session) co_await registry.set(*conversation_id, std::move(*latest_session));
  // Holds the last answer's text; text that came along with earlier tool calls is not included.
  ChatResult result{std::move(answer.text), tools_run, std::nullopt};
  if (input_sum != 0 || output_sum != 0) result.usage = ChatUsage{input_sum, output_sum};
  co_return result;
}

// ---- router rows -----------------------------------------------------------

namespace {
// The names pair in order with the parameters after `endpoints`, so a change to one list needs the
// same change in the other.
constexpr rows::Command kRows[] = {
    rows::task<&send_to_llm>("send_to_llm", "userMessage", "domain", "providerConfig", "requestId", "attachments",
                             "history", "conversationId"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::chat
