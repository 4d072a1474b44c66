// The Claude Code chat provider against the fake: its command line, the
// private MCP configuration file, stream-json lines turned into events, the
// response, the failure texts and the token kept out of them.
#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "helpers.hpp"
#include "platform/runtime.hpp"
#include "providers/agent_files.hpp"
#include "providers/claude_code.hpp"
#include "providers/cli_exec.hpp"

namespace vrem::providers::claude_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using provider::Message;
using provider::StreamEvent;
using testing::FakeAgents;

// The token is an unusual 12-byte text, so that finding any of it in an output can only mean it
// leaked there.
const mcp::McpConnection kConn{"http://erp.test/mcp", "tok-SECRET-9"};

// Joins the items as the agent prints them: one JSON document per line, each line closed by a
// newline.
std::string lines(std::initializer_list<json> items) {
  std::string out;
  for (const auto& j : items) out += j.dump() + "\n";
  return out;
}

// The usage is optional because a message that carries it adds a Usage event, which would get in
// the way of tests that look at text alone.
json assistant(json content, std::optional<std::pair<int, int>> usage = {}) {
  json message = {{"content", std::move(content)}};
  if (usage) message["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
  return {{"type", "assistant"}, {"message", message}};
}

// Drives one turn to its end and keeps both what the callback received and the final response, so
// that a test can compare the two.
testing::Outcome ask(const ClaudeCodeProvider& p, std::vector<Message> messages, std::optional<std::string> system = {},
                     std::optional<std::string> resume = {}) {
  return platform::block_on([&]() -> asio::awaitable<testing::Outcome> {
    // The response needs some value from the start; this empty failure is overwritten as soon as
    // the provider answers.
    testing::Outcome out{fail(""), {}};
    provider::EventCallback cb = [&](StreamEvent e) { out.events.push_back(std::move(e)); };
    // Views are set when a value was given, even an empty one, so the provider can tell an empty
    // system prompt from none. They point into the parameters, which outlive the blocking call.
    std::optional<std::string_view> sys, res;
    if (system) sys = *system;
    if (resume) res = *resume;
    out.response = co_await p.send_message(messages, sys, std::nullopt, &cb, res);
    co_return out;
  }());
}

TEST(ClaudeCode, CommandLineAndPrivateConfigurationFile) {
  FakeAgents fakes;
  fakes.scenario({{"claude", {{"stdout", lines({{{"type", "result"}, {"result", "ok"}}})}}}});
  ClaudeCodeProvider p(kConn, fakes.path("claude"), std::string("opus"));
  // The first message starts like an option, which would matter if the prompt were put on the
  // command line.
  std::vector<Message> talk{Message::user("-p ignora"), Message::assistant("a"), Message::user("b")};
  auto out = ask(p, talk, std::string());
  ASSERT_TRUE(out.response) << out.response.error();
  auto r = fakes.last();
  // The path is read back from the fake's record, because the test does not know the file's name
  // beforehand.
  std::string config_path = r["mcp_config_path"];
  // The system prompt is empty but was given, so its option is still there with an empty argument.
  EXPECT_EQ(r["argv"], json({"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                             "--allowedTools", "mcp__vrem-api__*,Read", "--model", "opus", "--strict-mcp-config", "--mcp-config",
                             config_path, "--append-system-prompt", ""}));
  // The prompt travels on standard input; the token never on a command line.
  EXPECT_EQ(r["stdin"], *cli_exec::conversation_text(talk));
  // The content and mode were recorded by the fake during its run, since the file is removed
  // afterwards.
  EXPECT_EQ(r["mcp_config"], kConn.claude_config());
  EXPECT_EQ(r["mcp_config_mode"], "0o600");
  // The file names the token, which only the agent's environment holds: a
  // file left by a crash gives nothing away.
  EXPECT_EQ(r["mcp_config"].get<std::string>().find("tok-SECRET-9"), std::string::npos);
  // The placeholder stays in the file as written, and the variable of the same name in the agent's
  // environment supplies the value.
  EXPECT_NE(r["mcp_config"].get<std::string>().find("\"Bearer ${VREM_CLAUDE_MCP_TOKEN}\""), std::string::npos);
  EXPECT_EQ(r["env"]["VREM_CLAUDE_MCP_TOKEN"], "tok-SECRET-9");
  EXPECT_FALSE(fs::exists(config_path));
  EXPECT_TRUE(r["cwd"].get<std::string>().ends_with("/vrem-client-claude-code-session"));

  // Resuming sends the newest message only; an empty resume id is none.
  ClaudeCodeProvider bare(std::nullopt, fakes.path("claude"), std::string());
  // Without a connection there are no MCP file options, and an empty model name adds no --model.
  ASSERT_TRUE(ask(bare, talk, std::nullopt, std::string("sess-7")).response);
  EXPECT_EQ(fakes.last()["stdin"], "b");
  EXPECT_EQ(fakes.last()["argv"], json({"-p", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages", "--allowedTools", "mcp__vrem-api__*,Read",
                                        "--resume", "sess-7"}));
  ASSERT_TRUE(ask(bare, talk, std::nullopt, std::string()).response);
  EXPECT_EQ(fakes.last()["stdin"], *cli_exec::conversation_text(talk));
  // Seven arguments are the fixed part of the command line; a --resume pair would make nine.
  EXPECT_EQ(fakes.last()["argv"].size(), 7u);
  // With no message there is nothing to send, and a resume id does not change that.
  auto none = ask(bare, {}, std::nullopt, std::string("sess-7"));
  EXPECT_EQ(none.response, Result<provider::LlmResponse>(fail("No messages")));
}

// The input mixes good events with a line that is not JSON and an empty line. Those two are passed
// over without ending the turn.
TEST(ClaudeCode, StreamLinesBecomeEventsAndTheResponse) {
  FakeAgents fakes;
  std::string out =
      lines({{{"type", "system"}, {"session_id", "s-1"}},
             assistant(json::array({{{"type", "text"}, {"text", "Hel"}}}), std::pair{10, 5}),
             assistant(json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "mcp__vrem-api__finance_dre"},
                                     {"input", {{"period", std::string(200, 'p')}}}}})),
             {{"type", "user"},
              {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                     {"content", json::array({{{"text", "a"}}, {{"x", 1}}, {{"text", "b"}}})}},
                                                    {{"type", "tool_result"}, {"tool_use_id", "nope"}, {"is_error", "yes"},
                                                     {"content", std::string(2000, 'r')}}})}}}},
             assistant(json::array({{{"type", "text"}, {"text", "lo"}}}), std::pair{7, 9})}) +
      "not json\n\n" + lines({{{"type", "result"}, {"result", "Hello world"}}});
  fakes.scenario({{"claude", {{"stdout", out}}}});
  ClaudeCodeProvider p(std::nullopt, fakes.path("claude"), std::nullopt);
  auto got = ask(p, {Message::user("x")});
  ASSERT_TRUE(got.response) << got.response.error();
  // The streamed parts make "Hello" and the result line gives "Hello world", so the result becomes
  // the answer and its missing end, " world", is sent as one last chunk.
  EXPECT_EQ(got.response->text, "Hello world");
  EXPECT_EQ(got.response->session_id, "s-1");
  // The two reports are {10, 5} and {7, 9}: the output count moves up to 9, while the lower input
  // count of 7 does not replace 10.
  EXPECT_EQ(got.response->usage, (provider::Usage{10, 9}));
  EXPECT_EQ(got.response->stop_reason, "end_turn");
  // The opening {"period":" takes 11 of the 100 bytes, so 89 letters are shown before the dots.
  std::string preview = json{{"period", std::string(200, 'p')}}.dump().substr(0, 100) + "...";
  // A message's usage comes before its text. A tool result is matched to its call by id to get the
  // tool's name, and an unknown id leaves the name empty. Text parts are joined by a newline, with
  // the part that has no text skipped. An is_error that is the string "yes" is not a true boolean,
  // so the result still counts as a success.
  std::vector<StreamEvent> want{
      {StreamEvent::Usage{10, 5}},
      {StreamEvent::Chunk{"Hel"}},
      {StreamEvent::ToolCall{"mcp__vrem-api__finance_dre", preview}},
      {StreamEvent::ToolResult{"mcp__vrem-api__finance_dre", true, "a\nb", "a\nb"}},
      {StreamEvent::ToolResult{"", true, std::string(120, 'r') + "...", std::string(1500, 'r') + "..."}},
      {StreamEvent::Usage{10, 9}},
      {StreamEvent::Chunk{"lo"}},
      {StreamEvent::Chunk{" world"}},
  };
  EXPECT_EQ(got.events, want);
}

TEST(ClaudeCode, ResultTailsAndSummaries) {
  StreamEvent::Chunk last{};
  // Keeps the latest chunk. std::get throws on another kind of event, and none is expected because
  // these messages carry no usage.
  provider::EventCallback cb = [&](StreamEvent e) { last = std::get<StreamEvent::Chunk>(e.value); };
  std::optional<mcp::McpConnection> none;
  // The result is compared with what was streamed. "abcdef" against "abc" keeps the longer
  // streamed text with no tail; "ab" against "abcd" sends "cd". With "x" streamed, the tail would
  // start at byte 1 of "éz", the middle of a two-byte letter, so it moves on to "z".
  struct Case {
    std::string streamed;
    std::string result;
    std::string answer;
    std::string tail;
  } cases[] = {
      {"abc", "abc", "abc", ""},
      {"abcdef", "abc", "abcdef", ""},
      {"ab", "abcd", "abcd", "cd"},
      {"x", "éz", "éz", "z"},  // the answer's length falls inside "é"
  };
  for (const auto& c : cases) {
    // The state gets pointers to the callback and the connection, so both have to live longer than
    // it does.
    StreamState s(&cb, &none);
    s.feed_line(assistant(json::array({{{"type", "text"}, {"text", c.streamed}}})).dump());
    // Cleared after the streamed text, so an empty value afterwards means that the result line
    // sent no chunk.
    last = {};
    s.feed_line(json{{"type", "result"}, {"result", c.result}}.dump());
    EXPECT_EQ(s.answer(), c.answer) << c.result;
    EXPECT_EQ(last.text, c.tail) << c.result;
  }
  json arr = json::array({{{"n", 1}}});
  json obj = {{"k", "v"}};
  json str = "plain";
  // A missing content is an empty summary. A string is shown without JSON quotes, and other values
  // as compact JSON.
  EXPECT_EQ(summarize(nullptr), "");
  EXPECT_EQ(summarize(&str), "plain");
  EXPECT_EQ(summarize(&arr), R"([{"n":1}])");
  EXPECT_EQ(summarize(&obj), R"({"k":"v"})");
  EXPECT_EQ(clip_chars(std::string(800, 'a')), std::string(800, 'a'));
  // The text is 801 bytes long and byte 800 is the middle of "é", so the cut moves back to 799 and
  // leaves no half letter. Exactly 800 bytes, as above, stay whole with no dots.
  EXPECT_EQ(clip_chars(std::string(799, 'a') + "é"), std::string(799, 'a') + "...");
}

// Every cut of an agent text (the 100-byte input preview, the 120-byte and
// 1,500-byte result texts, the result's tail beyond the streamed answer) is
// made after the token is hidden: one that crosses a cut shows no part.
TEST(ClaudeCode, ATokenAcrossACutShowsNoPart) {
  std::vector<StreamEvent> events;
  provider::EventCallback cb = [&](StreamEvent e) { events.push_back(std::move(e)); };
  std::optional<mcp::McpConnection> conn = kConn;
  // The replacement is 20 bytes against the token's 12, so hiding the token shifts all that
  // follows. The expected texts below are therefore cut from the hidden form.
  const std::string hidden = "[credencial omitida]";
  auto clipped = [](std::string text, std::size_t n) { return text.substr(0, n) + "..."; };

  StreamState s(&cb, &conn);
  // {"q":" is 6 bytes: the token starts at byte 95 of the input's JSON.
  s.feed_line(assistant(json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "erp_query"},
                                      {"input", {{"q", std::string(89, 'a') + kConn.token}}}}}))
                  .dump());
  // Both positions are 5 bytes before a cut, at 120 and at 1,500, so the 12-byte token lies across
  // it. The 1,600 letters behind it make sure that both cuts are made.
  for (std::size_t at : {115u, 1495u}) {
    std::string summary = std::string(at, 'b') + kConn.token + std::string(1600, 'c');
    s.feed_line(json{{"type", "user"},
                     {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                            {"content", summary}}})}}}}
                    .dump());
  }
  // One call and two results. The checks below read them by position, so a different count has to
  // stop the test here.
  ASSERT_EQ(events.size(), 3u);
  auto call = std::get<StreamEvent::ToolCall>(events[0].value);
  // The text before the token is 6 + 89 = 95 bytes, which leaves 5 for the replacement: the
  // preview ends in "[cred" and the dots.
  EXPECT_EQ(call.input_preview, clipped(R"({"q":")" + std::string(89, 'a') + hidden, 100));
  for (std::size_t i : {1u, 2u}) {
    auto result = std::get<StreamEvent::ToolResult>(events[i].value);
    // The first result has the token at the preview's cut and the second at the full text's cut.
    // In the second, the preview is 120 plain letters.
    std::string shown = std::string(i == 1 ? 115 : 1495, 'b') + hidden + std::string(1600, 'c');
    EXPECT_EQ(result.preview, clipped(shown, 120));
    EXPECT_EQ(result.full, clipped(shown, 1500));
  }

  // The final result's tail begins inside the token.
  events.clear();
  StreamState tail(&cb, &conn);
  tail.feed_line(assistant(json::array({{{"type", "text"}, {"text", "abc"}}})).dump());
  tail.feed_line(json{{"type", "result"}, {"result", kConn.token + " and more"}}.dump());
  ASSERT_EQ(events.size(), 2u);
  // Three bytes were streamed, so the tail starts at byte 3. It is taken from the hidden text,
  // which gives "edencial omitida] and more"; taken from the raw text it would have shown
  // "-SECRET-9".
  EXPECT_EQ(std::get<StreamEvent::Chunk>(events[1].value).text, hidden.substr(3) + " and more");
  EXPECT_EQ(tail.answer(), kConn.token + " and more");  // hidden in the response, as every answer
}

// A relative path is taken from the application's working folder, where it
// was checked, not from the agent's.
TEST(ClaudeCode, ARelativePathRunsWhatWasChecked) {
  FakeAgents fakes;
  fakes.scenario({{"claude", {{"stdout", lines({{{"type", "result"}, {"result", "ok"}}})}}}});
  auto exe = fs::path(fakes.path("claude"));
  auto old = fs::current_path();
  // From here "./claude" names the fake. The agent itself is started in a session folder of its
  // own, where that path would lead nowhere.
  fs::current_path(exe.parent_path());
  ClaudeCodeProvider p(std::nullopt, std::string("./claude"), std::nullopt);
  auto got = ask(p, {Message::user("x")});
  // Put back before the assertion, which would otherwise leave the later tests in the fake's
  // folder if it failed.
  fs::current_path(old);
  ASSERT_TRUE(got.response) << got.response.error();
  EXPECT_EQ(got.response->text, "ok");
}

// The exit code and the error output are combined into one line. A run killed by a signal has no
// exit code and is shown as -1, and a clean exit without an answer is a failure as well. The error
// output is trimmed and cut at 800 characters, and left out when empty.
TEST(ClaudeCode, FailureTextsWithTheTokenHidden) {
  FakeAgents fakes;
  struct Case {
    json scenario;
    std::string want;
  } cases[] = {
      {{{"stderr", std::string(2000, 'e')}, {"exit", 3}}, "Claude Code exit 3 — stderr: " + std::string(800, 'e') + "..."},
      {{{"signal", 9}}, "Claude Code exit -1"},
      {{{"stderr", "  warn  "}}, "Claude Code retornou resposta vazia — stderr: warn"},
      {{{"stderr", "bad token tok-SECRET-9"}, {"exit", 1}}, "Claude Code exit 1 — stderr: bad token [credencial omitida]"},
  };
  // The provider needs the connection here, because that is how it knows which token to hide.
  ClaudeCodeProvider p(kConn, fakes.path("claude"), std::nullopt);
  for (const auto& c : cases) {
    fakes.scenario({{"claude", c.scenario}});
    auto got = ask(p, {Message::user("x")});
    ASSERT_FALSE(got.response) << c.scenario.dump();
    EXPECT_EQ(got.response.error(), c.want);
  }
  // The agent repeats the token in a normal answer. It has to be hidden in both places it comes
  // out: the response and the chunk sent while streaming.
  fakes.scenario({{"claude", {{"stdout", lines({assistant(json::array({{{"type", "text"}, {"text", "seu tok-SECRET-9"}}}))})}}}});
  auto got = ask(p, {Message::user("x")});
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->text, "seu [credencial omitida]");
  EXPECT_EQ(got.events, (std::vector<StreamEvent>{{StreamEvent::Chunk{"seu [credencial omitida]"}}}));
  // The error tells the user where to set the path instead of giving the system's own reason.
  ClaudeCodeProvider missing(std::nullopt, std::string("/nonexistent/claude"), std::nullopt);
  EXPECT_EQ(ask(missing, {Message::user("x")}).response,
            Result<provider::LlmResponse>(fail("Claude Code nao encontrado. Configure o caminho em Settings > Provedor de IA.")));
}

// One piece of text as it is being written. The complete message that follows repeats all of these
// pieces, so the reader must not show them twice.
json delta(std::string text) {
  return {{"type", "stream_event"},
          {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}

// A tool turn as Claude Code 2.1 writes it with partial messages: the text
// shows as it is written and once only, its tool search is no ERP tool, and
// the usage is the result line's totals, not the first message's.
TEST(ClaudeCode, PartialTextToolSearchAndTheResultsTotals) {
  FakeAgents fakes;
  // Two texts arrive in different ways: "Vou ver a DRE." is fully covered by its pieces, while
  // "Lucro: 10." has just "Lucro: " streamed, so its rest must come from the complete message.
  std::string out = lines({
      {{"type", "system"}, {"subtype", "init"}, {"session_id", "s-2"}},
      {{"type", "stream_event"}, {"event", {{"type", "message_start"}}}},
      delta("Vou "),
      delta("ver a DRE."),
      assistant(json::array({{{"type", "text"}, {"text", "Vou ver a DRE."}}}), std::pair{12, 1}),
      assistant(json::array({{{"type", "tool_use"}, {"id", "ts"}, {"name", "ToolSearch"},
                              {"input", {{"query", "select:mcp__vrem-api__finance_dre"}}}}}), std::pair{12, 1}),
      {{"type", "user"},
       {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "ts"},
                                              {"content", json::array({{{"type", "tool_reference"},
                                                                        {"tool_name", "mcp__vrem-api__finance_dre"}}})}}})}}}},
      assistant(json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "mcp__vrem-api__finance_dre"},
                              {"input", {{"mes", 3}}}}}), std::pair{30, 1}),
      {{"type", "user"},
       {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}})}}}},
      delta("Lucro: "),
      assistant(json::array({{{"type", "text"}, {"text", "Lucro: 10."}}}), std::pair{40, 1}),
      {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Lucro: 10."},
       {"usage", {{"input_tokens", 63}, {"output_tokens", 21}}}},
  });
  fakes.scenario({{"claude", {{"stdout", out}}}});
  ClaudeCodeProvider p(std::nullopt, fakes.path("claude"), std::nullopt);
  auto got = ask(p, {Message::user("x")});
  ASSERT_TRUE(got.response) << got.response.error();
  // The answer holds all the text of the turn, joined without a separator, although the result
  // line repeats just the last part.
  EXPECT_EQ(got.response->text, "Vou ver a DRE.Lucro: 10.");
  EXPECT_EQ(got.response->usage, (provider::Usage{63, 21}));
  // The first complete message adds its usage and no text. ToolSearch and its result leave no tool
  // event, but that message's usage still shows, hence {12, 1} twice. After "Lucro: ", the
  // complete message adds "10.". The result line adds its totals and no further text.
  std::vector<StreamEvent> want{
      {StreamEvent::Chunk{"Vou "}},
      {StreamEvent::Chunk{"ver a DRE."}},
      {StreamEvent::Usage{12, 1}},
      {StreamEvent::Usage{12, 1}},
      {StreamEvent::Usage{30, 1}},
      {StreamEvent::ToolCall{"mcp__vrem-api__finance_dre", R"({"mes":3})"}},
      {StreamEvent::ToolResult{"mcp__vrem-api__finance_dre", true, "ok", "ok"}},
      {StreamEvent::Chunk{"Lucro: "}},
      {StreamEvent::Usage{40, 1}},
      {StreamEvent::Chunk{"10."}},
      {StreamEvent::Usage{63, 21}},
  };
  EXPECT_EQ(got.events, want);
}

// Failures as the released CLIs write them end the turn with one line that
// says why, never as answer text.
TEST(ClaudeCode, ReleasedFailuresEndTheTurnInALine) {
  FakeAgents fakes;
  ClaudeCodeProvider p(kConn, fakes.path("claude"), std::nullopt);

  // A refused key: ten retries minutes apart; the first one ends the turn.
  fakes.scenario({{"claude", {{"replay", "claude_key_refused"}, {"line_pause", 2}}}});
  // The replayed lines come 2 s apart, so a turn that waited for the whole recording would take
  // far longer than one that stops at the refusal.
  auto start = std::chrono::steady_clock::now();
  auto refused = ask(p, {Message::user("x")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(refused.response.error(),
            "Claude Code: API key invalida (401). Confira a chave ou entre de novo rodando `claude`.");
  // The refusal is told by the response alone; nothing may reach the chat as if the model had said
  // it.
  EXPECT_TRUE(refused.events.empty());

  // The end of that run, had it not stopped: its own message, which
  // carries the error, and the result line marked as one.
  json synthetic = assistant(json::array({{{"type", "text"}, {"text", "Invalid API key · Fix external API key"}}}));
  // The agent words its own errors as an assistant message. The error field and this model name
  // set it apart from an answer.
  synthetic["message"]["model"] = "<synthetic>";
  synthetic["error"] = "authentication_failed";
  // The subtype says "success" while is_error is true, so the subtype alone cannot be used to tell
  // how a run ended.
  json result_error = {{"type", "result"}, {"subtype", "success"}, {"is_error", true},
                       {"result", "Invalid API key · Fix external API key"}};
  // The rows differ in where the reason is found: in the result's text, in the agent's own message
  // when no result line follows, in the subtype when there is no text, or in a list of errors,
  // joined by "; " with the token hidden. A reason found this way is preferred to the plain exit
  // code. An unknown option gets the advice to update, followed by the agent's own words.
  struct Case {
    json scenario;
    std::string want;
  } cases[] = {
      {{{"stdout", lines({synthetic, result_error})}, {"exit", 1}},
       "Claude Code erro: Invalid API key · Fix external API key"},
      {{{"stdout", lines({synthetic})}, {"exit", 1}}, "Claude Code erro: Invalid API key · Fix external API key"},
      {{{"stdout", lines({{{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}}})}},
       "Claude Code erro: error_max_turns"},
      {{{"stdout", lines({{{"type", "result"}, {"is_error", true}, {"errors", {"sem cota", "tok-SECRET-9"}}}})}},
       "Claude Code erro: sem cota; [credencial omitida]"},
      // Claude Code 1.0.30.
      {{{"replay", "claude_too_old"}},
       "Atualize o Claude Code para conectar as ferramentas da Vrem com segurança. error: unknown option "
       "'--strict-mcp-config'"},
  };
  for (const auto& c : cases) {
    fakes.scenario({{"claude", c.scenario}});
    auto got = ask(p, {Message::user("x")});
    ASSERT_FALSE(got.response) << c.scenario.dump();
    EXPECT_EQ(got.response.error(), c.want);
    // Other kinds of event may still come out; a chunk is what would put the failure into the chat
    // as an answer.
    for (const auto& e : got.events)
      EXPECT_FALSE(std::holds_alternative<StreamEvent::Chunk>(e.value)) << c.scenario.dump();
  }
}

// A run that writes nothing for the stall bound ends with a text that says
// so; one that keeps writing goes on past it.
TEST(ClaudeCode, ARunThatWritesNothingEnds) {
  FakeAgents fakes;
  auto saved = agent_files::timings();
  // The bound is shared by the whole process and holds for both runs below, so it is put back
  // after the second.
  agent_files::set_timings({std::chrono::seconds(1)});
  ClaudeCodeProvider p(std::nullopt, fakes.path("claude"), std::nullopt);
  fakes.scenario({{"claude", {{"sleep", 120}}}});
  auto start = std::chrono::steady_clock::now();
  auto got = ask(p, {Message::user("x")});
  // The fake sleeps for 120 s, so ending in under 30 s shows that the silence was noticed and the
  // run stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(got.response, Result<provider::LlmResponse>(fail("O Claude Code parou de responder: nenhuma saída em 1 s.")));

  // Six lines 0.4 s apart: longer than the bound, never silent for it.
  std::string out;
  // With the result line this makes seven lines. The pauses of 0.4 s add up to more than 2 s, past
  // the 1 s bound, but each one is shorter than it: the bound counts from the latest output, not
  // from the start.
  for (int i = 0; i < 6; ++i) out += delta(std::to_string(i)).dump() + "\n";
  fakes.scenario({{"claude", {{"stdout", out + lines({{{"type", "result"}, {"result", "012345"}}})}, {"line_pause", 0.4}}}});
  auto kept = ask(p, {Message::user("x")});
  // Comes before the assertion, because a failed one returns at once and would leave the short
  // bound in place for later tests.
  agent_files::set_timings(saved);
  ASSERT_TRUE(kept.response) << kept.response.error();
  // All six pieces arrived in order, and the result line repeats them without adding anything.
  EXPECT_EQ(kept.response->text, "012345");
}

}  // namespace
}  // namespace vrem::providers::claude_code
