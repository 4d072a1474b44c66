#pragma once
// A chat turn answered by one run of Claude Code in print mode with
// stream-json output: its text, tool calls, tool results and token counts
// become the caller's events while it runs; the answer comes back with the
// agent's session id, which the next turn hands back to resume.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "providers/mcp.hpp"
#include "providers/provider.hpp"
#include "shared/result.hpp"

namespace vrem::providers::claude_code {

// `text` when at most 800 bytes; else its longest beginning of at most 800
// bytes on a character boundary, then "...".
std::string clip_chars(std::string_view text);
// The plain text of a tool result's "content" (nullptr: absent).
std::string summarize(const nlohmann::json* content);

// The state of one run, fed one output line at a time.
class StreamState {
 public:
  StreamState(const provider::EventCallback* on_event, const std::optional<mcp::McpConnection>* connection)
      : on_event_(on_event), connection_(connection) {}
  void feed_line(std::string_view line);
  const std::string& answer() const { return answer_; }
  const std::string& session_id() const { return session_id_; }
  // The "result" text of the last result line that was no error, as written.
  const std::optional<std::string>& result() const { return result_; }
  std::optional<provider::Usage> usage() const;
  // Why the run failed, as the user reads it, once a line has said so: a
  // retry on a refused key (the run is then ended at once), a message that
  // carries an error, or a result marked as one.
  const std::optional<std::string>& failure() const { return failure_; }
  // Whether the failure needs no further output: the turn ends now.
  bool ends_now() const { return ends_now_; }

 private:
  void emit(provider::StreamEvent e) const;
  std::string redact(std::string_view text) const;
  const provider::EventCallback* on_event_;
  const std::optional<mcp::McpConnection>* connection_;
  std::string answer_;
  std::string session_id_;
  std::uint32_t input_max_ = 0;
  std::uint32_t output_max_ = 0;
  std::optional<provider::Usage> totals_;  // the result line's
  std::map<std::string, std::string> tool_names_;
  std::set<std::string> hidden_tools_;  // ids of the agent's own steps (its tool search)
  std::string streamed_text_;  // text shown from partial events that no whole message has repeated yet
  std::optional<std::string> result_;
  std::optional<std::string> failure_;
  bool ends_now_ = false;
};

// How the output of one run ended.
struct LinesEnd {
  Status written;         // the writing of the input
  std::string err;        // standard error
  bool stalled = false;   // killed after writing nothing for the stall bound
};

// Writes `input` to the child's standard input and closes it (then calls
// `written`, when set) while each output line goes to `state` as it arrives
// and standard error is collected. A line after which no answer can come
// (StreamState::ends_now) ends the run at once, and so does a silence of
// `stall`: the child is killed. Its exit is left to the caller to wait for.
asio::awaitable<LinesEnd> read_lines(platform::process::Child& child, std::string input, StreamState& state,
                                     platform::Duration stall, std::function<void()> written = {});

// The advice for a Claude Code too old for the options it is given, from
// what it wrote on standard error; nothing for any other failure.
std::optional<std::string> update_advice(std::string_view err);

class ClaudeCodeProvider final : public provider::LlmProvider {
 public:
  // With a connection the agent reaches the ERP's tools (its
  // McpConnection::claude_config) and its token is scrubbed from every text.
  ClaudeCodeProvider(std::optional<mcp::McpConnection> connection, std::optional<std::string> cli_path,
                     std::optional<std::string> model);

  std::string_view name() const override { return "Claude Code"; }
  bool supports_tools() const override { return false; }
  bool supports_streaming() const override { return true; }
  asio::awaitable<Result<provider::LlmResponse>> send_message(std::span<const provider::Message> messages,
                                                              std::optional<std::string_view> system,
                                                              std::optional<std::span<const provider::ToolDef>> tools,
                                                              const provider::EventCallback* on_event,
                                                              std::optional<std::string_view> resume) const override;

  // The arguments after "-p" (the prompt goes to standard input;
  // `mcp_config_path` is the private file holding the configuration).
  std::vector<std::string> args(std::optional<std::string_view> mcp_config_path, std::optional<std::string_view> resume,
                                std::optional<std::string_view> system) const;

 private:
  std::optional<std::string> mcp_config_;
  std::optional<std::string> cli_path_;
  std::optional<std::string> model_;
  std::optional<mcp::McpConnection> connection_;
};

}  // namespace vrem::providers::claude_code
