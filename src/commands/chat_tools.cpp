// Tool-call previews and the two ERP exchanges of a chat turn.
#include <fmt/format.h>

#include "api/rest_client.hpp"
#include "commands/chat.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::commands::chat {

namespace {

// Turns tool calls and their JSON results into short texts, and makes the two backend requests of
// a chat turn. A call goes from run_tool to the backend, and its reply through tool_outcome, which
// builds the full result text, a success flag, a one-line summary and a longer indented preview.
// The previews share cut_marked, whose limit covers the text before the mark, so a cut result can
// be longer than the limit by the mark's length. No state is kept between calls.
std::string cut_marked(std::string_view text, std::size_t max, std::string_view mark) {
  if (text.size() <= max) return std::string(text);
  std::string out(shared::text::cut_bytes(text, max));
  out.append(mark);
  return out;
}

}  // namespace

// The limit counts bytes of the serialised text, and a cut result is no longer valid JSON, so it
// suits display and not parsing. With a max of 10, a 25-byte text comes back as at most 13 bytes,
// dots included.
std::string truncate_json(const nlohmann::json& value, std::size_t max) {
  return cut_marked(shared::json::dump(value), max, "...");
}

std::string summarize_result(const nlohmann::json& value) {
  if (value.is_string()) return cut_marked(value.get_ref<const std::string&>(), 80, "...");
  if (value.is_array()) return fmt::format("Array com {} itens", value.size());
  if (value.is_object()) {
    // "docs" wins over "data" when both are arrays: {"docs": [1, 2], "data": [3]} gives "2
    // documentos". A key whose value is not an array falls through to the next case.
    if (auto d = value.find("docs"); d != value.end() && d->is_array()) return fmt::format("{} documentos", d->size());
    if (auto d = value.find("data"); d != value.end() && d->is_array()) return fmt::format("{} registros", d->size());
    std::string keys;
    std::size_t n = 0;
    // nlohmann::json keeps object keys sorted, so these are the first three by name, not by
    // arrival: {"total": 5, "page": 1, "ok": true, "items": 3} gives "{ items, ok, page }".
    // Nothing marks the keys left out.
    for (auto it = value.begin(); it != value.end() && n < 3; ++it, ++n) {
      if (n) keys += ", ";
      keys += it.key();
    }
    return "{ " + keys + " }";
  }
  // Numbers, booleans and null end up here and are written whole, with no length limit.
  return shared::json::dump(value);
}

std::string pretty_result(const nlohmann::json& value) {
  std::string text;
  try {
    // With its default error handler, dump throws on a string that is not valid UTF-8; the catch
    // turns that into an empty preview, so a bad byte in a result does not end the chat turn.
    text = value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return cut_marked(text, 1500, "\n... <truncado>");
}

// ---- the ERP exchanges ----------------------------------------------------------

asio::awaitable<Result<PrepareResponse>> prepare(const api::RestClient& client, std::string_view domain,
                                                 std::string_view message) {
  // An asio awaitable starts only when awaited, so the two views are copied into strings at that
  // point; the caller must keep their text alive until then.
  co_return co_await client.get_with_query<PrepareResponse>(
      "/app/prepare", {{"domain", std::string(domain)}, {"message", std::string(message)}});
}

ToolOutcome tool_outcome(std::string_view name, const Result<ExecuteToolResponse>& answer) {
  // The request itself failed, so there is no reply to read and the same message serves as result,
  // summary and preview.
  if (!answer) {
    std::string text = fmt::format("Erro ao executar {}: {}", name, answer.error());
    return ToolOutcome{text, false, text, text};
  }
  // Only the exact status "ok" counts as success; any other value takes the error path below.
  if (answer->status == "ok")
    return ToolOutcome{shared::json::dump(answer->result), true, summarize_result(answer->result),
                       pretty_result(answer->result)};
  // The default text applies only when the error is absent; an empty error string is kept as it
  // is. The "Erro: " prefix goes on the result text alone, while summary and preview carry the
  // bare reason.
  std::string reason = answer->error.value_or("Sem permissao");
  return ToolOutcome{"Erro: " + reason, false, reason, reason};
}

asio::awaitable<ToolOutcome> run_tool(const api::RestClient& client, const ToolCall& call) {
  // The arguments travel as one query value holding their JSON text, not as separate parameters.
  // The call is held by reference and its name is read again after the await, so it must outlive
  // the whole exchange.
  auto answer = co_await client.get_with_query<ExecuteToolResponse>(
      "/app/execute-tool",
      {{"tool_name", call.name}, {"tool_args", shared::json::dump(call.arguments)}, {"tool_call_id", call.id}});
  co_return tool_outcome(call.name, answer);
}

}  // namespace vrem::commands::chat
