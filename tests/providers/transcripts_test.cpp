// Every vendor transcript replayed whole, one byte per piece and cut at the
// awkward places (inside a UTF-8 character, between the two line feeds that
// end a block, inside "data: "): the same events and the same answer each
// time, read by the stream parser alone and by the provider over HTTP.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fakes/llm.hpp"
#include "helpers.hpp"
#include "providers/anthropic.hpp"
#include "providers/lm_studio.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"

namespace vrem::providers {
namespace {

using namespace testing;
using provider::ToolCall;
using test::FakeLlm;
using test::Vendor;

using Pieces = std::vector<std::string_view>;

template <class Parser>
Outcome replay(const Pieces& pieces) {
  Outcome out{fail("not run"), {}};
  provider::EventCallback cb = [&](StreamEvent e) { out.events.push_back(std::move(e)); };
  Parser parser(&cb);
  for (auto p : pieces) {
    if (auto st = parser.feed(p); !st) {
      out.response = fail(st.error());
      return out;
    }
  }
  out.response = parser.finish();
  return out;
}

struct Transcript {
  Vendor vendor;
  std::function<Outcome(const Pieces&)> replay;
  std::vector<StreamEvent> events;
  LlmResponse response;
};

std::vector<Transcript> transcripts() {
  auto json = [](const char* t) { return nlohmann::json::parse(t); };
  return {
      {Vendor::openai, replay<openai::StreamParser>,
       {chunk("Olá, "), chunk("mundo 🌍"), usage(12, 7), chunk("!")},
       {"Olá, mundo 🌍!",
        {ToolCall{"call_a", "listar", nlohmann::json::object()}, ToolCall{"call_b", "buscar", json(R"({"q":"ação"})")}},
        "tool_calls", std::nullopt, provider::Usage{12, 7}}},
      {Vendor::anthropic, replay<anthropic::StreamParser>,
       {usage(25, 1), chunk("Bom dia, "), chunk(""), chunk("coração ❤"), usage(25, 40)},
       {"Bom dia, coração ❤",
        {ToolCall{"toolu_a", "listar", nlohmann::json::object()}, ToolCall{"toolu_b", "buscar", json(R"({"q":"maçã"})")}},
        "tool_use", std::nullopt, provider::Usage{25, 40}}},
      {Vendor::ollama, replay<ollama::StreamParser>,
       {chunk("Olá"), chunk(", tudo "), chunk("bem? 😀")},
       {"Olá, tudo bem? 😀", {}, "end_turn", std::nullopt, std::nullopt}},
      {Vendor::lm_studio, replay<lm_studio::StreamParser>,
       {chunk("Resposta "), chunk("local ✓"), chunk(".")},
       {"Resposta local ✓.", {}, "end_turn", std::nullopt, std::nullopt}},
  };
}

const char* vendor_name(Vendor v) {
  switch (v) {
    case Vendor::openai: return "openai";
    case Vendor::anthropic: return "anthropic";
    case Vendor::ollama: return "ollama";
    case Vendor::lm_studio: return "lm_studio";
  }
  return "?";
}

// Offsets inside every multi-byte character, between the two characters that
// end each line or block, and inside every "data: ".
std::vector<std::size_t> awkward_cuts(std::string_view t) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto b = static_cast<unsigned char>(t[i]);
    if (b >= 0xC0) cuts.push_back(i + 1);
    if ((t.substr(i, 2) == "\n\n" || t.substr(i, 2) == "\r\n")) cuts.push_back(i + 1);
    if (t.substr(i, 6) == "data: ") cuts.push_back(i + 3);
  }
  return cuts;
}

struct Split {
  const char* name;
  std::function<std::vector<std::size_t>(std::string_view)> cuts;
};

std::vector<Split> splits() {
  return {
      {"whole", [](std::string_view) { return std::vector<std::size_t>{}; }},
      {"byte by byte",
       [](std::string_view t) {
         std::vector<std::size_t> c;
         for (std::size_t i = 1; i < t.size(); ++i) c.push_back(i);
         return c;
       }},
      {"at awkward places", awkward_cuts},
  };
}

Pieces cut_into(std::string_view t, const std::vector<std::size_t>& cuts) {
  Pieces out;
  std::size_t from = 0;
  for (auto c : cuts) {
    if (c <= from || c >= t.size()) continue;
    out.push_back(t.substr(from, c - from));
    from = c;
  }
  out.push_back(t.substr(from));
  return out;
}

TEST(Transcripts, SameEventsAndAnswerHoweverTheBytesArrive) {
  for (const auto& t : transcripts()) {
    const std::string bytes = FakeLlm::transcript(t.vendor);
    ASSERT_FALSE(awkward_cuts(bytes).empty());
    for (const auto& s : splits()) {
      auto got = t.replay(cut_into(bytes, s.cuts(bytes)));
      ASSERT_TRUE(got.response) << vendor_name(t.vendor) << ", " << s.name << ": " << got.response.error();
      EXPECT_EQ(got.events, t.events) << vendor_name(t.vendor) << ", " << s.name;
      EXPECT_EQ(*got.response, t.response) << vendor_name(t.vendor) << ", " << s.name;
    }
  }
}

std::unique_ptr<provider::LlmProvider> provider_for(Vendor v, const FakeLlm& llm) {
  switch (v) {
    case Vendor::openai: return std::make_unique<openai::OpenAiProvider>("sk-test", std::nullopt, llm.openai_host());
    case Vendor::anthropic:
      return std::make_unique<anthropic::AnthropicProvider>("sk-ant-test", std::nullopt, llm.anthropic_host());
    case Vendor::ollama: return std::make_unique<ollama::OllamaProvider>(llm.ollama_url(), std::nullopt, "unused");
    case Vendor::lm_studio:
      return std::make_unique<lm_studio::LmStudioProvider>(llm.lm_studio_url(), std::nullopt, "unused");
  }
  return nullptr;
}

TEST(Transcripts, OverHttpInPieces) {
  FakeLlm llm;
  for (const auto& t : transcripts()) {
    const std::string bytes = FakeLlm::transcript(t.vendor);
    auto p = provider_for(t.vendor, llm);
    for (const auto& s : splits()) {
      llm.answer(t.vendor, FakeLlm::cut(bytes, s.cuts(bytes), FakeLlm::content_type(t.vendor)));
      auto got = run(*p, {.stream = true});
      ASSERT_TRUE(got.response) << vendor_name(t.vendor) << ", " << s.name << ": " << got.response.error();
      EXPECT_EQ(got.events, t.events) << vendor_name(t.vendor) << ", " << s.name;
      EXPECT_EQ(*got.response, t.response) << vendor_name(t.vendor) << ", " << s.name;
      EXPECT_EQ(chunks_text(got.events), got.response->text);
    }
  }
}

TEST(Transcripts, OneProviderServesConcurrentCalls) {
  FakeLlm llm;
  const auto expected = transcripts()[0];
  auto p = provider_for(Vendor::openai, llm);
  std::vector<Outcome> got(4, Outcome{fail("not run"), {}});
  std::vector<std::thread> callers;
  for (auto& slot : got) callers.emplace_back([&] { slot = run(*p, {.stream = true}); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.response) << g.response.error();
    EXPECT_EQ(g.events, expected.events);
    EXPECT_EQ(*g.response, expected.response);
  }
  EXPECT_EQ(llm.requests_to(Vendor::openai).size(), 4u);
}

TEST(Transcripts, WithoutCallbackTheWholeAnswerAndNoEvent) {
  FakeLlm llm;
  for (Vendor v : {Vendor::openai, Vendor::anthropic, Vendor::ollama, Vendor::lm_studio}) {
    auto p = provider_for(v, llm);
    auto got = run(*p, {});
    ASSERT_TRUE(got.response) << vendor_name(v) << ": " << got.response.error();
    EXPECT_EQ(got.response->text, "Olá do fake") << vendor_name(v);
    EXPECT_TRUE(got.events.empty()) << vendor_name(v);
  }
}

TEST(Transcripts, LmStudioRoleOnlyDeltasAreAnEmptyAnswer) {
  auto bytes = FakeLlm::data("lm_studio_roles_only.sse");
  auto got = replay<lm_studio::StreamParser>({bytes});
  ASSERT_FALSE(got.response);
  EXPECT_EQ(got.response.error(), "LM Studio retornou resposta vazia");
  EXPECT_TRUE(got.events.empty());
}

TEST(Transcripts, EdgeStreams) {
  // Counts that a later "usage": null sets back to 0; a stream without data
  // blocks; Anthropic without usage; Ollama without any text.
  auto openai_reset = replay<openai::StreamParser>(
      {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":0}}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"usage\":null}\n\n"});
  ASSERT_TRUE(openai_reset.response);
  EXPECT_EQ(openai_reset.events, (std::vector<StreamEvent>{usage(3, 0), chunk("x")}));
  EXPECT_EQ(openai_reset.response->usage, std::nullopt);

  auto openai_empty = replay<openai::StreamParser>({": nothing here\n\n"});
  ASSERT_TRUE(openai_empty.response);
  EXPECT_EQ(*openai_empty.response, (LlmResponse{"", {}, "stop", std::nullopt, std::nullopt}));

  auto anthropic_plain = replay<anthropic::StreamParser>(
      {"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"oi\"}}\n\n"
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"\"},\"usage\":{\"output_tokens\":0}}\n\n"});
  ASSERT_TRUE(anthropic_plain.response);
  EXPECT_EQ(*anthropic_plain.response, (LlmResponse{"oi", {}, "", std::nullopt, std::nullopt}));

  auto ollama_silent = replay<ollama::StreamParser>({"{\"done\":true}\n{\"message\":{\"content\":null}}\n"});
  ASSERT_FALSE(ollama_silent.response);
  EXPECT_EQ(ollama_silent.response.error(), "Ollama retornou resposta vazia");
}

}  // namespace
}  // namespace vrem::providers
