/*
 * Runs the `claude` command-line agent for one turn and turns its stream-json output into a
 * response. send_message chooses the prompt, starts the process and passes it to read_lines, which
 * writes the input, collects standard error and feeds output lines to StreamState at the same
 * time. StreamState gathers the answer, session id, token counts and failure, and sends events to
 * the caller as lines arrive. Once the process has ended, send_message judges the result in a
 * fixed order: stall, reported failure, exit status, empty answer.
 */
#include "providers/claude_code.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "providers/agent_files.hpp"
#include "providers/binary_resolver.hpp"
#include "providers/cli_exec.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::claude_code {
namespace {

using agent_files::member;

namespace fs = std::filesystem;
using nlohmann::json;
using platform::process::Child;
using platform::process::Command;
using provider::StreamEvent;

std::string clip_to(std::string_view text, std::size_t max) { return agent_files::clip_dots(text, max); }

// A count that is absent, negative or not an integer gives 0. On a value that is not an object,
// find returns end(), so that gives 0 as well; the "assistant" branch of feed_line relies on this,
// as it does not check the type first.
std::uint32_t count_of(const json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) {
    if (it != usage.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return 0;
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}


}  // namespace

std::string clip_chars(std::string_view text) { return clip_to(text, 800); }

// Reduces a content value to text. A string is returned as it is, and the "text" members of an
// array are joined by line breaks: [{"text":"a"},{"type":"image"},{"text":"b"}] gives "a\nb".
// Anything without text falls back to its JSON, so the caller still has something to show.
std::string summarize(const json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    // Tells an empty text from no text at all: [{"text":""}] gives an empty string and not the
    // JSON.
    bool any = false;
    for (const auto& e : *content) {
      const json* t = member(e, "text");
      if (!t || !t->is_string()) continue;
      if (any) out += "\n";
      out += t->get_ref<const std::string&>();
      any = true;
    }
    if (any) return out;
  }
  return shared::json::dump(*content);
}

// `connection_` points at the provider's own member, so the state must not outlive the provider
// call that made it.
std::string StreamState::redact(std::string_view text) const { return mcp::redact(*connection_, text); }

// Both the pointer and the callback behind it may be empty.
void StreamState::emit(StreamEvent e) const {
  if (on_event_ && *on_event_) (*on_event_)(std::move(e));
}

// The turn's totals win once the "result" line has brought them. Until then the largest counts
// seen stand in, not their sum: messages with 100/20 and 150/5 tokens give 150/20. Two zeros mean
// nothing was reported.
std::optional<provider::Usage> StreamState::usage() const {
  if (totals_) return totals_;
  if (input_max_ == 0 && output_max_ == 0) return std::nullopt;
  return provider::Usage{input_max_, output_max_};
}

namespace {

// The agent's own steps, which are no ERP tool: loading tools on demand.
bool own_step(std::string_view tool) { return tool == "ToolSearch"; }

// Any status but 403 gets the 401 text; feed_line calls this with those two only.
std::string key_refused(int status) {
  if (status == 403) return "Claude Code: API key sem permissao (403). Confira a chave ou entre de novo rodando `claude`.";
  return "Claude Code: API key invalida (401). Confira a chave ou entre de novo rodando `claude`.";
}

}  // namespace

// Takes one output line and acts on its "type"; blank lines, text that is not JSON and unknown
// types are ignored. Lines must arrive in the agent's order, since tool results look up names
// stored by earlier tool calls and whole messages are compared with text already streamed. Nothing
// here clears `failure_`, so a failure once recorded stands even if more text follows.
void StreamState::feed_line(std::string_view raw) {
  auto line = shared::text::trim(raw);
  if (line.empty()) return;
  auto parsed = shared::json::parse(line);  // a value nested too deeply is no JSON line either
  if (!parsed) return;
  const json& v = *parsed;
  const json* type = member(v, "type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  // The state is gathered with or without a callback; this flag only spares the work of preparing
  // events nobody receives.
  const bool events = on_event_ && *on_event_;

  if (t == "system") {
    if (const json* id = member(v, "session_id"); id && id->is_string()) session_id_ = id->get<std::string>();
    // A refused key is retried for minutes to no avail: the turn ends now.
    if (const json* sub = member(v, "subtype"); sub && *sub == "api_retry")
      if (const json* st = member(v, "error_status"); st && st->is_number_integer()) {
        int code = st->get<int>();
        // Other codes, such as 500, may pass, so the agent is left to retry them.
        if (code == 401 || code == 403) {
          failure_ = key_refused(code);
          // Read by read_lines after this line is handled; it then kills the agent.
          ends_now_ = true;
        }
      }
    return;
  }
  if (t == "stream_event") {
    // Text as it is written (--include-partial-messages); the whole message
    // follows and adds only what these did not show.
    const json* event = member(v, "event");
    const json* et = event ? member(*event, "type") : nullptr;
    if (!et || *et != "content_block_delta") return;
    const json* delta = member(*event, "delta");
    const json* dt = delta ? member(*delta, "type") : nullptr;
    const json* text = delta ? member(*delta, "text") : nullptr;
    if (!dt || *dt != "text_delta" || !text || !text->is_string()) return;
    const std::string& piece = text->get_ref<const std::string&>();
    // Holds text already shown that no whole message has accounted for yet. It stays unredacted
    // because it is compared with the raw text of that message.
    streamed_text_ += piece;
    if (events && !piece.empty()) emit({StreamEvent::Chunk{redact(piece)}});
    return;
  }
  const json* message = member(v, "message");
  if (t == "assistant") {
    const json* content = message ? member(*message, "content") : nullptr;
    // A message that carries an error (the agent's own, "<synthetic>") is
    // the failure's text, never answer text.
    const json* error = member(v, "error");
    // The error may sit on the line itself or inside its message; the line's own comes first.
    if (!error && message) error = member(*message, "error");
    if (error && !error->is_null()) {
      std::string text = content ? summarize(content) : std::string();
      // An empty array has to be tested by itself, because summarize would turn it into the text
      // "[]". The error value then serves as the reason.
      if (text.empty() || (content && content->is_array() && content->empty()))
        text = error->is_string() ? error->get<std::string>() : shared::json::dump(*error);
      failure_ = "Claude Code erro: " + redact(text);
      // Leaving here keeps the error's text out of `answer_`.
      return;
    }
    if (const json* usage = message ? member(*message, "usage") : nullptr) {
      input_max_ = std::max(input_max_, count_of(*usage, "input_tokens"));
      output_max_ = std::max(output_max_, count_of(*usage, "output_tokens"));
      // Once the totals are known, running figures no longer replace them.
      if (events && !totals_) emit({StreamEvent::Usage{input_max_, output_max_}});
    }
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
      const json* bt = member(block, "type");
      if (!bt || !bt->is_string()) continue;
      if (*bt == "tool_use") {
        const json* n = member(block, "name");
        std::string name = n && n->is_string() ? n->get<std::string>() : "?";
        const json* id = member(block, "id");
        bool has_id = id && id->is_string() && !id->get_ref<const std::string&>().empty();
        if (own_step(name)) {
          // Remembered so that the matching result in a later "user" line is hidden too; otherwise
          // a result would appear for a call that was never shown.
          if (has_id) hidden_tools_.insert(id->get<std::string>());
          continue;
        }
        const json* input = member(block, "input");
        // The token is hidden before the cut: a cut through it would leave
        // a part that no longer matches.
        std::string preview = input ? shared::json::dump(*input) : std::string();
        preview = clip_to(redact(preview), 100);
        // A result block carries only the call's id, so the name is kept here to label it.
        if (has_id) tool_names_[id->get<std::string>()] = name;
        if (events) emit({StreamEvent::ToolCall{redact(name), std::move(preview)}});
      } else if (*bt == "text") {
        const json* text = member(block, "text");
        if (!text || !text->is_string()) continue;
        const std::string& s = text->get_ref<const std::string&>();
        // The raw text is stored: the "result" branch compares its length, and send_message
        // redacts the whole at the end.
        answer_ += s;
        // What the partial events already showed is not shown again.
        std::string_view rest = s;
        // The streamed text may run past this block, and the surplus belongs to the next one: with
        // "Hello world" streamed and a block "Hello", " world" stays for later and nothing is
        // emitted.
        if (streamed_text_.starts_with(s)) {
          streamed_text_.erase(0, s.size());
          continue;
        }
        // The opposite case, where only part was streamed: with "Hel" shown and a block "Hello",
        // only "lo" is emitted. If the two do not match, the whole block is shown.
        if (!streamed_text_.empty() && rest.starts_with(streamed_text_)) rest.remove_prefix(streamed_text_.size());
        streamed_text_.clear();
        if (events && !rest.empty()) emit({StreamEvent::Chunk{redact(rest)}});
      }
    }
    return;
  }
  if (t == "user") {
    const json* content = message ? member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
      const json* bt = member(block, "type");
      if (!bt || !bt->is_string() || *bt != "tool_result") continue;
      std::string name;
      if (const json* id = member(block, "tool_use_id"); id && id->is_string()) {
        if (hidden_tools_.contains(id->get<std::string>())) continue;
        // A result whose call was not seen is still reported, with an empty name.
        if (auto it = tool_names_.find(id->get<std::string>()); it != tool_names_.end()) name = it->second;
      }
      // Redacted in full before the two cuts below, so neither the short nor the long form can
      // hold part of a token.
      std::string summary = redact(summarize(member(block, "content")));
      const json* is_error = member(block, "is_error");
      // Only an explicit true marks a failure; a missing or non-boolean flag counts as success.
      bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
      if (events)
        emit({StreamEvent::ToolResult{redact(name), ok, clip_to(summary, 120), clip_to(summary, 1500)}});
    }
    return;
  }
  if (t == "result") {
    // The totals of the whole turn.
    if (const json* usage = member(v, "usage"); usage && usage->is_object()) {
      totals_ = provider::Usage{count_of(*usage, "input_tokens"), count_of(*usage, "output_tokens")};
      if (events) emit({StreamEvent::Usage{totals_->input_tokens, totals_->output_tokens}});
    }
    const json* r = member(v, "result");
    if (const json* is_error = member(v, "is_error"); is_error && is_error->is_boolean() && is_error->get<bool>()) {
      // The reason is looked for in three places, from the most to the least telling: the result
      // text, the "errors" strings joined with "; ", then the subtype. Errors "a" and "b" give "a;
      // b".
      std::string why;
      if (r && r->is_string()) why = r->get<std::string>();
      if (why.empty())
        if (const json* errors = member(v, "errors"); errors && errors->is_array())
          for (const auto& e : *errors)
            if (e.is_string()) why += (why.empty() ? "" : "; ") + e.get<std::string>();
      if (why.empty())
        if (const json* sub = member(v, "subtype"); sub && sub->is_string()) why = sub->get<std::string>();
      failure_ = "Claude Code erro: " + redact(clip_to(why, 800));
      return;
    }
    if (!r || !r->is_string()) return;
    const std::string& result = r->get_ref<const std::string&>();
    result_ = result;
    // A result no longer than the text gathered so far adds nothing, so the gathered answer
    // stands. With "Hello" gathered and "Hello world" as the result, `from` is 5, " world" is
    // emitted, and the answer becomes the full result.
    if (result.size() <= answer_.size()) return;
    if (events) {
      // The tail is cut from the hidden text, at the hidden answer's length
      // (the next character when that falls inside one): a token that
      // crosses the answer's end shows no part of itself.
      std::string shown = redact(result);
      std::size_t from = redact(answer_).size();
      while (from < shown.size() && (static_cast<unsigned char>(shown[from]) & 0xC0) == 0x80) ++from;
      if (from < shown.size()) emit({StreamEvent::Chunk{shown.substr(from)}});
    }
    answer_ = result;
  }
}

// Runs four tasks side by side: writing the input, reading standard error, reading the output
// lines and watching for silence. Done one after another, they could block for good, since an
// agent whose standard error pipe is full stops writing output. All four must end before this
// returns.
asio::awaitable<LinesEnd> read_lines(Child& child, std::string input, StreamState& state, platform::Duration stall,
                                     std::function<void()> written) {
  using namespace asio::experimental::awaitable_operators;
  // The tasks hold references to this, `done` and `wake`; they stay valid because this coroutine
  // waits for all of the tasks before it leaves.
  LinesEnd end;
  auto feed = [&](Child& c, std::string text) -> asio::awaitable<void> {
    if (!text.empty()) end.written = co_await c.write_stdin(text);
    // Closed even when there is no text, so the agent sees the end of its input and does not wait
    // for more.
    c.close_stdin();
    if (written) written();
  };
  auto errors = [](Child& c, std::string& into) -> asio::awaitable<void> {
    auto r = co_await c.read_stderr_to_end();
    if (r) into = std::move(*r);
  };
  asio::steady_timer wake(co_await asio::this_coro::executor);
  bool done = false;
  auto lines = [&](Child& c, StreamState& s) -> asio::awaitable<void> {
    for (;;) {
      auto line = co_await c.read_line();
      // A read error and the end of the output both finish the loop; what went wrong is judged
      // later from the exit status and the state.
      if (!line || !*line) break;
      s.feed_line(**line);
      // A refused key: no answer will come, however long the agent retries.
      if (s.ends_now()) {
        // Stopping the agent also brings its standard error to an end, which the other reader is
        // waiting for.
        c.kill();
        break;
      }
    }
    // Set before the timer is cancelled, so that a watcher woken by the cancel finds the work
    // already over.
    done = true;
    wake.cancel();
  };
  co_await (feed(child, std::move(input)) && errors(child, end.err) && lines(child, state) &&
            agent_files::watch_silence(child, stall, done, end.stalled, wake));
  co_return end;
}

// An agent too old for one of the options in args() rejects it as an "unknown option". Only then
// is there advice; other errors give nothing and are reported by their exit code.
std::optional<std::string> update_advice(std::string_view err) {
  if (err.find("unknown option") == std::string_view::npos) return std::nullopt;
  return "Atualize o Claude Code para conectar as ferramentas da Vrem com segurança. " +
         agent_files::failure_line(err, {}, {});
}

ClaudeCodeProvider::ClaudeCodeProvider(std::optional<mcp::McpConnection> connection,
                                       std::optional<std::string> cli_path, std::optional<std::string> model)
    : cli_path_(std::move(cli_path)), model_(std::move(model)), connection_(std::move(connection)) {
  // Read from the member, as the parameter has already been moved from. Without a connection
  // `mcp_config_` stays empty, and send_message then writes no configuration file.
  if (connection_) mcp_config_ = connection_->claude_config();
}

// The prompt is not among the arguments; it goes through standard input. An empty model or resume
// id is left out as if not given, whereas an empty system prompt is still passed on.
std::vector<std::string> ClaudeCodeProvider::args(std::optional<std::string_view> mcp_config_path,
                                                  std::optional<std::string_view> resume,
                                                  std::optional<std::string_view> system) const {
  // The streaming options belong with feed_line: they select the line format it parses and add the
  // "stream_event" lines it shows as partial text.
  std::vector<std::string> a{"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                             "--allowedTools", "mcp__vrem-api__*,Read"};
  if (model_ && !model_->empty()) {
    a.emplace_back("--model");
    a.push_back(*model_);
  }
  if (mcp_config_path) {
    // Keeps the agent to the servers named in this file, leaving out those the user has
    // configured.
    a.emplace_back("--strict-mcp-config");
    a.emplace_back("--mcp-config");
    a.emplace_back(*mcp_config_path);
  }
  if (resume && !resume->empty()) {
    a.emplace_back("--resume");
    a.emplace_back(*resume);
  }
  if (system) {
    a.emplace_back("--append-system-prompt");
    a.emplace_back(*system);
  }
  return a;
}

// The tool list is left unnamed because the agent gets its tools through the MCP configuration.
// Failures come back as a failed Result, and the steps numbered below depend on their order.
asio::awaitable<Result<provider::LlmResponse>> ClaudeCodeProvider::send_message(
    std::span<const provider::Message> messages, std::optional<std::string_view> system,
    std::optional<std::span<const provider::ToolDef>>, const provider::EventCallback* on_event,
    std::optional<std::string_view> resume) const {
  auto redact = [this](std::string_view text) { return mcp::redact(connection_, text); };
  // 1. The prompt.
  std::string prompt;
  // A resumed session already holds the earlier turns, so only the last message is sent; a new one
  // gets the whole conversation as text.
  bool resuming = resume && !resume->empty();
  if (resuming) {
    // back() on an empty span is undefined, so this has to come first.
    if (messages.empty()) co_return fail("No messages");
    prompt = messages.back().content.as_text();
  } else {
    auto text = cli_exec::conversation_text(messages);
    if (!text) co_return fail(text.error());
    prompt = std::move(*text);
  }
  // 2. The shared work folder.
  auto cwd = agent_files::kept_folder("vrem-client-claude-code-session");
  // 3. The executable.
  std::optional<std::string_view> override_path;
  if (cli_path_) override_path = *cli_path_;
  auto exe = co_await binary_resolver::resolve_binary_path("claude", override_path);
  if (!exe) co_return fail("Claude Code nao encontrado. Configure o caminho em Settings > Provedor de IA.");
  // 4. The command; the configuration in a private file that names the
  // token, which travels in the agent's environment.
  agent_files::RemoveFile config_file;
  // Declared at function level and not inside the `if`, because the agent needs the file while it
  // runs.
  if (mcp_config_) {
    auto path = platform::paths::write_temp_file("claude-mcp", *mcp_config_);
    if (!path) co_return fail(fmt::format("Falha ao executar claude: {}. Verifique se o Claude Code esta instalado.",
                                          path.error()));
    config_file.path = *path;
  }
  std::optional<std::string> config_path;
  if (!config_file.path.empty()) config_path = config_file.path.string();
  Command cmd;
  cmd.program = *exe;
  if (cwd) cmd.cwd = *cwd;
  cmd.args = args(config_path, resume, system);
  if (connection_) cmd.env[std::string(mcp::kClaudeTokenVariable)] = connection_->token;
  // 5. Start.
  auto child = Child::spawn(cmd);
  if (!child)
    co_return fail(fmt::format("Falha ao executar claude: {}. Verifique se o Claude Code esta instalado.",
                               redact(child.error())));

  // 6-7. The prompt written and standard error collected while the output
  // lines are handled as they arrive.
  StreamState state(on_event, &connection_);
  const auto stall = agent_files::timings().stall;
  auto end = co_await read_lines(*child, std::move(prompt), state, stall);
  // 8. The exit.
  auto status = co_await child->wait();
  // The process is waited for before any outcome is judged, so it is collected on the failure
  // paths below as well.
  if (!status) co_return fail(redact(fmt::format("Erro aguardando claude: {}", status.error())));
  if (end.stalled) co_return fail(agent_files::stalled_message("Claude Code", stall));
  // Comes before the exit status: a refused key ends in a kill, and the status alone would hide
  // the reason behind a bare exit code.
  if (state.failure()) co_return fail(*state.failure());
  std::string err = redact(shared::text::trim(shared::text::utf8_lossy(end.err)));
  // 9-10. Failures.
  if (!status->success()) {
    if (auto advice = update_advice(err)) co_return fail(*advice);
    // The limit of 801 is one more than clip_chars keeps, so a line cut here is still too long
    // there and gets clipped as such.
    std::string line = clip_chars(agent_files::failure_line(err, {}, {}, 801));
    std::string suffix = line.empty() ? std::string() : " — stderr: " + line;
    co_return fail(fmt::format("Claude Code exit {}{}", status->code, suffix));
  }
  // A clean exit without any text is still a failure; what standard error held is added as a hint.
  if (state.answer().empty()) {
    std::string suffix = err.empty() ? std::string() : " — stderr: " + clip_chars(err);
    co_return fail("Claude Code retornou resposta vazia" + suffix);
  }
  // 11. The response.
  provider::LlmResponse r;
  // The whole answer is redacted in one piece, so a token split between two text blocks is matched
  // here.
  r.text = redact(state.answer());
  r.stop_reason = "end_turn";
  // The caller can hand this id back as `resume` to continue the conversation.
  if (!state.session_id().empty()) r.session_id = state.session_id();
  r.usage = state.usage();
  co_return r;
}

}  // namespace vrem::providers::claude_code
