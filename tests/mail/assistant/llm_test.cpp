// The mail assistant's one-shot run: the provider check, the HTTP road with
// its temperature retry against the fake model server, the limit, and blank
// and padded answers.
#include "mail/assistant/llm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/llm.hpp"
#include "platform/runtime.hpp"
#include "shared/text.hpp"

namespace {

namespace llm = vrem::mail::llm;
using vrem::providers::Endpoints;
using vrem::providers::ProviderConfig;
using vrem::test::FakeLlm;
using vrem::test::Recorded;
using vrem::test::Reply;
using vrem::test::Vendor;

ProviderConfig config_of(std::string type) {
  ProviderConfig c;
  c.type = std::move(type);
  c.api_key = "sk-test";
  c.model = "m1";
  return c;
}

std::string openai_answer(std::string_view content) {
  return nlohmann::json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class MailLlm : public ::testing::Test {
 protected:
  Endpoints endpoints() const { return {fake.openai_host(), fake.anthropic_host(), fake.ollama_url(), fake.lm_studio_url()}; }
  vrem::Result<std::string> run(ProviderConfig c, llm::Timings t = {}) {
    return vrem::platform::block_on(llm::complete(std::move(c), endpoints(), "sistema", "usuário", t));
  }
  FakeLlm fake;
};

TEST_F(MailLlm, NoProviderIsRefusedBeforeAnyRequest) {
  for (std::string type : {"", "none"})
    EXPECT_EQ(run(config_of(type)).error(), "Nenhum provedor de IA configurado. Vá em Configurações › Provedor de IA.");
  EXPECT_EQ(fake.http().request_count(), 0u);
  EXPECT_TRUE(llm::check_provider(config_of("openai_api")));
  EXPECT_TRUE(llm::check_provider(config_of("claude_code")));  // no text_args, but a text run of its own
  EXPECT_TRUE(llm::check_provider(config_of("unknown_kind")));
}

TEST_F(MailLlm, AsksOnceWithTheTemperatureAndNoTools) {
  fake.answer(Vendor::openai, Reply::json(openai_answer("  Olá, Rui.\n\n")));
  auto r = run(config_of("openai_api"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "  Olá, Rui.\n\n");  // untrimmed: each command cleans it
  auto reqs = fake.requests_to(Vendor::openai);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_FLOAT_EQ(body.at("temperature").get<float>(), 0.2f);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.value("stream", false));
  EXPECT_EQ(body.at("messages").size(), 2u);
  EXPECT_EQ(body.at("messages")[0].at("content"), "sistema");
  EXPECT_EQ(body.at("messages")[1].at("role"), "user");
  EXPECT_EQ(body.at("messages")[1].at("content"), "usuário");
}

TEST_F(MailLlm, ARefusedTemperatureIsAskedOnceMoreWithoutIt) {
  std::atomic<int> calls{0};
  fake.http().on("POST", std::string(FakeLlm::path(Vendor::openai)), [&](const Recorded& r) {
    ++calls;
    if (r.body.find("\"temperature\"") != std::string::npos)
      return Reply::json(R"({"error":{"message":"Unsupported value: 'Temperature' does not support 0.2"}})", 400);
    return Reply::json(openai_answer("sem temperatura"));
  });
  auto r = run(config_of("openai_api"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "sem temperatura");
  EXPECT_EQ(calls.load(), 2);

  // Refused both times: no third request, the second text reported.
  calls = 0;
  fake.http().on("POST", std::string(FakeLlm::path(Vendor::openai)), [&](const Recorded& r) {
    ++calls;
    bool with = r.body.find("\"temperature\"") != std::string::npos;
    return Reply::json(with ? R"({"error":{"message":"bad TEMPERATURE"}})" : R"({"error":{"message":"segunda"}})", 400);
  });
  r = run(config_of("openai_api"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("A IA falhou: ")) << r.error();
  EXPECT_NE(r.error().find("segunda"), std::string::npos) << r.error();
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(MailLlm, OtherErrorsFailAtOnceCutTo300Characters) {
  std::string long_text(400, 'x');
  for (int i = 0; i < 200; ++i) long_text += "é";
  fake.answer(Vendor::openai, Reply::json(nlohmann::json{{"error", {{"message", long_text}}}}.dump(), 500));
  auto r = run(config_of("openai_api"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().starts_with("A IA falhou: ")) << r.error();
  std::string_view kept = std::string_view(r.error()).substr(std::string_view("A IA falhou: ").size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < kept.size(); i += vrem::shared::text::decode_utf8(kept, i).size) ++chars;
  EXPECT_EQ(chars, 300u);
  EXPECT_TRUE(vrem::shared::text::valid_utf8(kept));
  EXPECT_EQ(fake.requests_to(Vendor::openai).size(), 1u);

  // The factory's own texts arrive the same way.
  EXPECT_EQ(run(config_of("unknown_kind")).error(), "A IA falhou: Provider desconhecido: unknown_kind");
  auto no_key = config_of("anthropic_api");
  no_key.api_key = "";
  EXPECT_EQ(run(no_key).error(), "A IA falhou: API key da Anthropic nao configurada");
}

TEST_F(MailLlm, BlankAnswersFail) {
  fake.answer(Vendor::ollama, Reply::json(R"({"message":{"role":"assistant","content":"  \n \n"},"done":true})"));
  EXPECT_EQ(run(config_of("ollama")).error(), "A IA não respondeu nada. Tente de novo.");
}

TEST_F(MailLlm, TheLimitDropsTheRequestInFlight) {
  Reply slow = Reply::json(openai_answer("tarde"));
  slow.head_delay = std::chrono::seconds(20);
  fake.answer(Vendor::openai, slow);
  llm::Timings t;
  t.limit = std::chrono::milliseconds(150);
  auto started = std::chrono::steady_clock::now();
  auto r = run(config_of("openai_api"), t);
  EXPECT_EQ(r.error(), "A IA não respondeu em 1 s. Tente de novo.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(fake.http().wait_for_client_close(1, std::chrono::seconds(10)));
}

}  // namespace
