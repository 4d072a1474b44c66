// Values nested far past the reader's depth limit, on every path where the
// providers read JSON from outside: agent output, model streams and the
// agents' own files. Each is read as a text that is not JSON, and the run
// goes on.
#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "helpers.hpp"
#include "platform/runtime.hpp"
#include "providers/anthropic.hpp"
#include "providers/antigravity.hpp"
#include "providers/claude_code.hpp"
#include "providers/claude_code_text.hpp"
#include "providers/gemini.hpp"
#include "providers/lm_studio.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"

namespace vrem::providers {
namespace {

using nlohmann::json;
using provider::Message;
using provider::StreamEvent;

constexpr std::size_t kLevels = 100000;

// `levels` arrays around `inner`.
std::string arrays(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}
// `levels` objects {"a": ...} around `inner`.
std::string objects(std::size_t levels, std::string_view inner = "1") {
  std::string out;
  out.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += inner;
  out.append(levels, '}');
  return out;
}

std::vector<std::string> chunks(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* c = std::get_if<StreamEvent::Chunk>(&e.value)) out.push_back(c->text);
  return out;
}

TEST(DeepNesting, ClaudeCodeRunSkipsTheLineAndAnswers) {
  // A tool call's input and a tool result nested 100,000 deep, then the
  // answer: the deep lines are skipped as lines that are not JSON.
  const std::string deep_use = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"x","input":)" +
                               objects(kLevels) + "}]}}";
  const std::string deep_result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":)" + arrays(kLevels) +
      "}]}}";
  testing::FakeAgents fakes;
  fakes.scenario({{"claude",
                   {{"stdout", deep_use + "\n" + deep_result + "\n" +
                                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"oi"}]}})" "\n" +
                                   R"({"type":"result","result":"oi"})" "\n"}}}});
  claude_code::ClaudeCodeProvider p(std::nullopt, fakes.path("claude"), std::nullopt);
  std::vector<StreamEvent> events;
  auto r = platform::block_on([&]() -> asio::awaitable<Result<provider::LlmResponse>> {
    provider::EventCallback cb = [&](StreamEvent e) { events.push_back(std::move(e)); };
    std::vector<Message> talk{Message::user("x")};
    co_return co_await p.send_message(talk, std::nullopt, std::nullopt, &cb, std::nullopt);
  }());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "oi");
  EXPECT_EQ(events.size(), 1u);  // only the text chunk
  EXPECT_EQ(chunks(events), std::vector<std::string>{"oi"});
}

TEST(DeepNesting, AgentOutputReaders) {
  {
    testing::FakeAgents fakes;
    fakes.scenario({{"claude", {{"stdout", R"({"type":"result","result":)" + arrays(kLevels) + "}\n"}}}});
    EXPECT_EQ(platform::block_on(claude_code_text::complete("s", "u", fakes.path("claude"), {}, std::chrono::seconds(30))),
              Result<std::string>(fail("O Claude Code não devolveu uma resposta legível.")));
  }
  auto gemini = gemini::parse_output(R"({"response":"x","extra":)" + objects(kLevels) + "}");
  ASSERT_FALSE(gemini);
  EXPECT_TRUE(gemini.error().starts_with("Gemini devolveu saída ilegível: ")) << gemini.error().substr(0, 80);
  // A deep "[ERROR]" line is passed over for the last line's text.
  EXPECT_EQ(gemini::error_message(1, "[ERROR] " + arrays(kLevels) + "\nfalhou"), "Gemini erro: falhou");
  // Antigravity: the deep line is skipped, the result line after it read.
  auto agy = antigravity::parse_stream(arrays(kLevels) + "\n" +
                                       R"({"event":"result","result":{"status":"SUCCESS","response":"ok"}})" "\n");
  EXPECT_EQ(agy.answer, Result<std::string>(std::string("ok")));
  EXPECT_EQ(antigravity::bridge_installed(objects(kLevels), "/bin/vrem"),
            Result<bool>(fail("mcp_config.json ilegível")));
  EXPECT_EQ(antigravity::with_allow_rules(R"({"permissions":{"allow":[]},"x":)" + arrays(kLevels) + "}"),
            Result<std::optional<std::string>>(fail("settings.json ilegível")));
}

TEST(DeepNesting, GeminiSettingsFileFallsBackToThePersonalSignIn) {
  test::TempDir tmp("deep-gemini");
  tmp.write(".gemini/settings.json", R"({"security":{"auth":{"selectedType":"api"}},"x":)" + arrays(kLevels) + "}");
  EXPECT_EQ(gemini::auth_type(tmp / ".gemini"), "oauth-personal");
}

// One model stream: a deep event, then one that carries text.
template <class Parser>
std::vector<std::string> stream_chunks(const std::string& deep_then_text) {
  std::vector<StreamEvent> events;
  provider::EventCallback cb = [&](StreamEvent e) { events.push_back(std::move(e)); };
  Parser p(&cb);
  EXPECT_TRUE(p.feed(deep_then_text));
  (void)p.finish();
  return chunks(events);
}

TEST(DeepNesting, ModelStreamsSkipTheEvent) {
  const std::vector<std::string> oi{"oi"};
  EXPECT_EQ(stream_chunks<openai::StreamParser>("data: " + arrays(kLevels) + "\n\n" +
                                                R"(data: {"choices":[{"delta":{"content":"oi"}}]})" "\n\n"),
            oi);
  EXPECT_EQ(stream_chunks<lm_studio::StreamParser>("data: " + objects(kLevels) + "\n\n" +
                                                   R"(data: {"choices":[{"delta":{"content":"oi"}}]})" "\n\n"),
            oi);
  EXPECT_EQ(stream_chunks<anthropic::StreamParser>(
                "data: " + arrays(kLevels) + "\n\n" +
                R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n" +
                R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"oi"}})" "\n\n"),
            oi);
  EXPECT_EQ(stream_chunks<ollama::StreamParser>(objects(kLevels) + "\n" + R"({"message":{"content":"oi"}})" "\n"), oi);
}

}  // namespace
}  // namespace vrem::providers
