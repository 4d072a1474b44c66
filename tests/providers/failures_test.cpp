// How each provider fails: a refused connection, statuses outside 2xx with
// their bodies, unreadable answers, a stream cut after the head, a key that
// the server echoes, and a call cancelled mid-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "fakes/llm.hpp"
#include "helpers.hpp"
#include "platform/async.hpp"
#include "providers/anthropic.hpp"
#include "providers/lm_studio.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"

namespace vrem::providers {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test::FakeLlm;
using test::Reply;
using test::Vendor;

constexpr std::string_view kDash = " \xE2\x80\x94 ";
const std::string kOpenAiKey = "sk-proj-SECRET-1234567890";
const std::string kAnthropicKey = "sk-ant-SECRET-0987654321";

struct Target {
  Vendor vendor;
  const char* label;
  std::string base;  // what the provider is pointed at
  std::unique_ptr<provider::LlmProvider> provider;
  std::string endpoint;  // the URL it posts to
};

std::vector<Target> targets(const std::string& root) {
  std::vector<Target> out;
  out.push_back({Vendor::openai, "OpenAI", root,
                 std::make_unique<openai::OpenAiProvider>(kOpenAiKey, std::nullopt, root),
                 root + "/v1/chat/completions"});
  out.push_back({Vendor::anthropic, "Anthropic", root,
                 std::make_unique<anthropic::AnthropicProvider>(kAnthropicKey, std::nullopt, root),
                 root + "/v1/messages"});
  out.push_back({Vendor::ollama, "Ollama", root, std::make_unique<ollama::OllamaProvider>(root, std::nullopt, ""),
                 root + "/api/chat"});
  out.push_back({Vendor::lm_studio, "LM Studio", root + "/lmstudio/v1",
                 std::make_unique<lm_studio::LmStudioProvider>(root + "/lmstudio/v1", std::nullopt, ""),
                 root + "/lmstudio/v1/chat/completions"});
  return out;
}

TEST(Failures, RefusedConnection) {
  std::string root;
  {
    test::FakeHttp gone;
    root = gone.url();
  }
  for (auto& t : targets(root)) {
    for (bool stream : {false, true}) {
      auto got = run(*t.provider, {.stream = stream});
      ASSERT_FALSE(got.response) << t.label;
      std::string want = std::string(t.label) + " request failed: error sending request for url (" + t.endpoint + ")";
      if (t.vendor == Vendor::lm_studio) want += ". Verifique se esta rodando em " + t.base + ".";
      EXPECT_EQ(got.response.error(), want);
      EXPECT_TRUE(got.events.empty());
    }
  }
}

TEST(Failures, AKeyThatIsNoHeaderValueIsNotSent) {
  FakeLlm llm;
  openai::OpenAiProvider o("sk-\nSECRET", std::nullopt, llm.openai_host());
  anthropic::AnthropicProvider a("sk-\nSECRET", std::nullopt, llm.anthropic_host());
  auto got_o = run(o, {});
  auto got_a = run(a, {});
  ASSERT_FALSE(got_o.response);
  ASSERT_FALSE(got_a.response);
  EXPECT_EQ(got_o.response.error(), "OpenAI request failed: builder error for url (" + llm.url("/v1/chat/completions") + ")");
  EXPECT_EQ(got_a.response.error(), "Anthropic request failed: builder error for url (" + llm.url("/v1/messages") + ")");
  EXPECT_EQ(llm.http().request_count(), 0u);
}

TEST(Failures, StatusOutside2xxQuotesTheWholeBody) {
  FakeLlm llm;
  struct Case {
    Reply reply;
    std::string want;  // after "{label} "
  } cases[] = {
      {Reply::json(R"({"error":{"message":"Invalid x-api-key","type":"authentication_error"}})", 401),
       std::string("401") + std::string(kDash) + R"({"error":{"message":"Invalid x-api-key","type":"authentication_error"}})"},
      {Reply::text("Rate limit: 'temperature' unsupported, try later", "text/plain", 429),
       std::string("429") + std::string(kDash) + "Rate limit: 'temperature' unsupported, try later"},
      {Reply::text("<html>Internal Server Error</html>", "text/html", 500),
       std::string("500") + std::string(kDash) + "<html>Internal Server Error</html>"},
      {Reply::status_only(503), std::string("503") + std::string(kDash)},
  };
  for (auto& t : targets(llm.url())) {
    for (const auto& c : cases) {
      for (bool stream : {false, true}) {
        llm.answer(t.vendor, c.reply);
        auto got = run(*t.provider, {.stream = stream});
        ASSERT_FALSE(got.response) << t.label;
        EXPECT_EQ(got.response.error(), std::string(t.label) + " " + c.want);
        EXPECT_TRUE(got.events.empty());
      }
    }
  }
}

// A redirect to another server is the vendor's answer, not a way on: the
// other server hears nothing (no key, no conversation).
TEST(Failures, ARedirectIsAStatusAndIsNotFollowed) {
  FakeLlm llm;
  test::FakeHttp other;
  other.on("POST", "/elsewhere", Reply::json("{}"));
  for (auto& t : targets(llm.url())) {
    for (bool stream : {false, true}) {
      Reply moved = Reply::redirect(other.url("/elsewhere"), 307);
      moved.body = "moved";
      llm.answer(t.vendor, moved);
      auto got = run(*t.provider, {.stream = stream});
      ASSERT_FALSE(got.response) << t.label;
      EXPECT_EQ(got.response.error(), std::string(t.label) + " 307" + std::string(kDash) + "moved");
      EXPECT_TRUE(got.events.empty());
    }
  }
  EXPECT_EQ(llm.http().request_count(), 8u);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(Failures, UnreadableWholeAnswers) {
  FakeLlm llm;
  auto decode = [](const Target& t) {
    return std::string(t.label) + " parse failed: error decoding response body for url (" + t.endpoint + ")";
  };
  auto ts = targets(llm.url());
  for (auto& t : ts) {
    llm.answer(t.vendor, Reply::text("not json at all", "text/plain", 200));
    auto got = run(*t.provider, {});
    ASSERT_FALSE(got.response) << t.label;
    EXPECT_EQ(got.response.error(), decode(t));
  }
  struct Case {
    Vendor vendor;
    const char* body;
    std::string want;  // "decode" for the parse message
  } cases[] = {
      {Vendor::openai, R"({"choices":[]})", "OpenAI: no choices"},
      {Vendor::openai, R"({"object":"chat.completion"})", "decode"},
      {Vendor::openai, R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-1}})", "decode"},
      {Vendor::anthropic, R"({"id":"msg","stop_reason":"end_turn"})", "decode"},
      {Vendor::anthropic, R"({"content":[],"usage":{"input_tokens":4294967296}})", "decode"},
      {Vendor::ollama, R"({"message":null})", "Ollama retornou resposta vazia"},
      {Vendor::ollama, R"({"message":{"content":""}})", "Ollama retornou resposta vazia"},
      {Vendor::ollama, R"({"message":{"content":7}})", "decode"},
      {Vendor::lm_studio, R"({"choices":[]})", "LM Studio retornou resposta vazia"},
      {Vendor::lm_studio, R"({"choices":[{"message":{"content":null}}]})", "LM Studio retornou resposta vazia"},
      {Vendor::lm_studio, R"({"id":"x"})", "decode"},
  };
  for (const auto& c : cases) {
    auto& t = ts[static_cast<std::size_t>(c.vendor)];
    llm.answer(c.vendor, Reply::json(c.body));
    auto got = run(*t.provider, {});
    ASSERT_FALSE(got.response) << c.body;
    EXPECT_EQ(got.response.error(), c.want == "decode" ? decode(t) : c.want) << c.body;
  }
}

TEST(Failures, WholeAnswerShapes) {
  FakeLlm llm;
  auto ts = targets(llm.url());
  llm.answer(Vendor::openai, Reply::json(R"({"choices":[{"message":{"content":null,"tool_calls":[
      {"id":"b","type":"function","function":{"name":"vazio","arguments":""}},
      {"id":"z","type":"function","function":{"name":"um","arguments":"{}"}},
      {"id":"a","type":"function","function":{"name":"dois","arguments":"{\"k\":[1]}"}}]},"finish_reason":null}],
      "usage":{"prompt_tokens":0,"completion_tokens":0}})"));
  auto o = run(*ts[0].provider, {});
  ASSERT_TRUE(o.response) << o.response.error();
  EXPECT_EQ(*o.response, (LlmResponse{"",
                                      {{"z", "um", nlohmann::json::object()}, {"a", "dois", nlohmann::json::parse(R"({"k":[1]})")}},
                                      "stop", std::nullopt, provider::Usage{0, 0}}));

  llm.answer(Vendor::anthropic, Reply::json(R"({"content":[{"type":"text","text":"a"},
      {"type":"tool_use","id":"t9","name":"x","input":{"b":2,"a":1}},{"type":"tool_use","id":"t8","name":"y"},
      {"type":"text","text":"b"},{"type":"thinking","text":"c"}],"stop_reason":null,"usage":{}})"));
  auto a = run(*ts[1].provider, {});
  ASSERT_TRUE(a.response) << a.response.error();
  EXPECT_EQ(*a.response, (LlmResponse{"ab", {{"t9", "x", nlohmann::json::parse(R"({"a":1,"b":2})")}}, "end_turn",
                                      std::nullopt, provider::Usage{0, 0}}));
  llm.answer(Vendor::anthropic, Reply::json(R"({"content":[{"type":"text","text":"só"}]})"));
  auto plain = run(*ts[1].provider, {});
  ASSERT_TRUE(plain.response);
  EXPECT_EQ(plain.response->usage, std::nullopt);
}

TEST(Failures, StreamCutAfterTheHead) {
  FakeLlm llm;
  for (auto& t : targets(llm.url())) {
    std::string bytes = FakeLlm::transcript(t.vendor);
    auto reply = FakeLlm::cut(bytes.substr(0, bytes.size() / 2), {}, FakeLlm::content_type(t.vendor));
    reply.drop = Reply::Drop::after_head;
    llm.answer(t.vendor, reply);
    auto got = run(*t.provider, {.stream = true});
    ASSERT_FALSE(got.response) << t.label;
    EXPECT_EQ(got.response.error(), "stream error: request or response body error for url (" + t.endpoint + ")");
  }
}

TEST(Failures, AnEchoedKeyIsInNoError) {
  FakeLlm llm;
  auto ts = targets(llm.url());
  for (int i = 0; i < 2; ++i) {
    auto& t = ts[static_cast<std::size_t>(i)];
    const std::string& key = i == 0 ? kOpenAiKey : kAnthropicKey;
    llm.refuse_key(t.vendor);
    for (bool stream : {false, true}) {
      auto got = run(*t.provider, {.stream = stream});
      ASSERT_FALSE(got.response);
      EXPECT_EQ(got.response.error().find(key), std::string::npos) << got.response.error();
      EXPECT_EQ(got.response.error(),
                std::string(t.label) + " 401" + std::string(kDash) +
                    R"({"error":{"message":"Incorrect API key provided: [credencial omitida]","type":"invalid_request_error","code":"invalid_api_key"}})");
    }
    // The fake did receive the key.
    EXPECT_NE(llm.http().last().header(i == 0 ? "Authorization" : "x-api-key")->find(key), std::string::npos);
  }
}

TEST(Failures, AnthropicErrorEventEndsTheCall) {
  FakeLlm llm;
  anthropic::AnthropicProvider p("k", std::nullopt, llm.anthropic_host());
  llm.answer(Vendor::anthropic,
             FakeLlm::cut("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                          "\"delta\":{\"type\":\"text_delta\",\"text\":\"meio \"}}\n\n"
                          "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                          "\"message\":\"Overloaded\"}}\n\n"
                          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                          "\"delta\":{\"type\":\"text_delta\",\"text\":\"depois\"}}\n\n",
                          {}));
  auto got = run(p, {.stream = true});
  ASSERT_FALSE(got.response);
  EXPECT_EQ(got.response.error(), "stream error: Overloaded");
  EXPECT_EQ(got.events, (std::vector<StreamEvent>{chunk("meio ")}));
}

std::size_t events_in(Vendor v, std::string_view bytes) {
  std::size_t n = 0;
  provider::EventCallback cb = [&](StreamEvent) { ++n; };
  auto feed = [&](auto parser) { (void)parser.feed(bytes); };
  switch (v) {
    case Vendor::openai: feed(openai::StreamParser(&cb)); break;
    case Vendor::anthropic: feed(anthropic::StreamParser(&cb)); break;
    case Vendor::ollama: feed(ollama::StreamParser(&cb)); break;
    case Vendor::lm_studio: feed(lm_studio::StreamParser(&cb)); break;
  }
  return n;
}

TEST(Failures, CancellingMidStreamClosesTheTransfer) {
  FakeLlm llm;
  for (auto& t : targets(llm.url())) {
    llm.http().clear();
    std::string bytes = FakeLlm::transcript(t.vendor);
    // The head and the first events, then silence.
    auto first = bytes.find(t.vendor == Vendor::ollama ? "\n" : "\n\n", 200);
    auto reply = FakeLlm::cut(bytes.substr(0, first + 2), {}, FakeLlm::content_type(t.vendor));
    reply.hold_open = true;
    llm.answer(t.vendor, reply);

    std::mutex m;
    std::condition_variable cv;
    std::size_t events = 0;
    std::atomic<bool> done{false};
    provider::EventCallback cb = [&](StreamEvent) {
      std::lock_guard lock(m);
      ++events;
      cv.notify_all();
    };
    std::vector<Message> messages{Message::user("Oi")};
    const std::size_t closed_before = llm.http().connections_closed_by_client();
    auto handle = platform::spawn([](const provider::LlmProvider& p, const std::vector<Message>& msgs,
                                     const provider::EventCallback& cb,
                                     std::atomic<bool>& done) -> asio::awaitable<void> {
      (void)co_await p.send_message(msgs, std::nullopt, std::nullopt, &cb, std::nullopt);
      done = true;
    }(*t.provider, messages, cb, done));
    // Every event of what was sent, then the call waits on the silent stream.
    const std::size_t seen = events_in(t.vendor, bytes.substr(0, first + 2));
    ASSERT_GT(seen, 0u);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return events == seen; })) << t.label;
    }
    handle.abort();
    EXPECT_TRUE(llm.http().wait_for_client_close(closed_before + 1)) << t.label;
    for (int i = 0; i < 5000 && !handle.finished(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(handle.finished()) << t.label;
    std::lock_guard lock(m);
    EXPECT_EQ(events, seen) << t.label;
  }
}

}  // namespace
}  // namespace vrem::providers
