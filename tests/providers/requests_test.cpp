// The bytes each provider sends: body keys in the API's order, free values
// with sorted keys, headers in order; one table per provider.
#include <gtest/gtest.h>

#include <set>

#include "fakes/llm.hpp"
#include "helpers.hpp"
#include "providers/anthropic.hpp"
#include "providers/lm_studio.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"

namespace vrem::providers {
namespace {

using namespace testing;
using provider::ContentBlock;
using provider::MessageContent;
using test::FakeLlm;
using test::HeaderList;
using test::Vendor;

// The headers the provider chose (the client's own Host, Accept and
// Content-Length left out), in wire order.
HeaderList own_headers(const test::Recorded& r) {
  // Names are matched with their exact case, and the headers that remain keep theirs, so
  // "Content-Type" and "content-type" are different in the tables below.
  static const std::set<std::string> client = {"Host", "Accept", "Accept-Encoding", "Content-Length"};
  HeaderList out;
  for (const auto& h : r.headers)
    if (!client.contains(h.first)) out.push_back(h);
  return out;
}

// One conversation serves all the tables, so each provider's handling of the same awkward cases
// can be compared: mixed blocks, a tool result under the user role, plain text under the tool
// role, and a result without content followed by text.
std::vector<Message> conversation() {
  return {
      Message::user("Oi"),
      {"assistant", MessageContent::blocks({{ContentBlock::Text{"vou buscar"}},
                                            {ContentBlock::ToolUse{"t1", "buscar", nlohmann::json::parse(R"({"z":1,"a":"é"})")}}})},
      {"user", MessageContent::blocks({{ContentBlock::ToolResult{"t1", "achei"}}})},
      {"tool", MessageContent::text("ignorado")},
      {"tool", MessageContent::blocks({{ContentBlock::ToolResult{"t2", std::nullopt}}, {ContentBlock::Text{"x"}}})},
  };
}

// The second tool has a null schema, which must go out as null and not be dropped. The first lists
// "type" before "properties" and is expected back sorted.
std::vector<ToolDef> two_tools() {
  return {{"buscar", "Busca", nlohmann::json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})")},
          {"listar", "", nullptr}};
}

// The optionals keep "not given" apart from "given but empty", because the two lead to different
// bodies. want is the complete body, so an extra key fails as surely as a missing one.
struct Row {
  const char* what;
  std::optional<std::string> system;
  std::optional<std::vector<ToolDef>> tools;
  bool stream;
  std::optional<float> temperature;
  std::string want;
};

template <class P>
void check_rows(FakeLlm& llm, Vendor v, const std::vector<Row>& rows, const std::function<std::unique_ptr<P>()>& make,
                const HeaderList& headers) {
  for (const auto& row : rows) {
    // The recorded requests are cleared for each row, otherwise the count of one below would fail
    // from the second row on.
    llm.http().clear();
    // A new provider for each row keeps the temperature of one row from reaching the next.
    auto p = make();
    p->set_temperature(row.temperature);
    auto got = run(*p, {.messages = conversation(), .system = row.system, .tools = row.tools, .stream = row.stream});
    // A failed ASSERT returns from check_rows, so the remaining rows of that provider are skipped.
    ASSERT_TRUE(got.response) << row.what << ": " << got.response.error();
    auto sent = llm.requests_to(v);
    // Exactly one request is expected, so a retry or an additional call would be noticed here.
    ASSERT_EQ(sent.size(), 1u) << row.what;
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, row.want) << row.what;
    EXPECT_EQ(own_headers(sent[0]), headers) << row.what;
  }
}

// This is the plain text of the assistant's two blocks as it stands inside a JSON string. In the
// raw literal, \n and \" are the escape characters themselves, as they appear in the body.
const std::string kAssistantText = R"(vou buscar\n[tool_use: buscar → {\"a\":\"é\",\"z\":1}])";

TEST(Requests, OpenAi) {
  FakeLlm llm;
  // OpenAI gets the user's tool result as plain user text. The tool message made of text is left
  // out altogether, and the last one is reduced to its result: t2 with empty content, without the
  // text "x".
  const std::string conv = R"({"role":"user","content":"Oi"},{"role":"assistant","content":")" + kAssistantText +
                           R"("},{"role":"user","content":"achei"},{"role":"tool","content":"","tool_call_id":"t2"})";
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"buscar","description":"Busca","parameters":{"properties":{"q":{"type":"string"}},"type":"object"}}},)"
      R"({"type":"function","function":{"name":"listar","description":"","parameters":null}}])";
  const std::string head = R"({"model":"gpt-4o","messages":[)";
  // The float 0.2f must be written as 0.2; widened to a double it would print as
  // 0.20000000298023224. Without a callback no stream key is sent, and an empty tool list still
  // sends "tools":[].
  std::vector<Row> rows = {
      {"system, two tools, callback, temperature", "S", two_tools(), true, 0.2f,
       head + R"({"role":"system","content":"S"},)" + conv + "]" + tools +
           R"(,"stream":true,"stream_options":{"include_usage":true},"temperature":0.2})"},
      {"empty system, empty tool list", "", std::vector<ToolDef>{}, false, std::nullopt,
       head + R"({"role":"system","content":""},)" + conv + R"(],"tools":[]})"},
      {"nothing optional", std::nullopt, std::nullopt, false, std::nullopt, head + conv + "]}"},
  };
  check_rows<openai::OpenAiProvider>(
      llm, Vendor::openai, rows,
      [&] { return std::make_unique<openai::OpenAiProvider>("sk-test", std::nullopt, llm.openai_host()); },
      {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}});
}

TEST(Requests, Anthropic) {
  FakeLlm llm;
  // Anthropic gets the blocks as blocks, with the keys inside each one sorted. The missing content
  // of t2 becomes an empty string, and here the tool message "ignorado" is sent too.
  const std::string conv =
      R"({"role":"user","content":"Oi"},)"
      R"({"role":"assistant","content":[{"text":"vou buscar","type":"text"},{"id":"t1","input":{"a":"é","z":1},"name":"buscar","type":"tool_use"}]},)"
      R"({"role":"user","content":[{"content":"achei","tool_use_id":"t1","type":"tool_result"}]},)"
      R"({"role":"tool","content":"ignorado"},)"
      R"({"role":"tool","content":[{"content":"","tool_use_id":"t2","type":"tool_result"},{"text":"x","type":"text"}]})";
  const std::string tools =
      R"(,"tools":[{"name":"buscar","description":"Busca","input_schema":{"properties":{"q":{"type":"string"}},"type":"object"}},)"
      R"({"name":"listar","description":"","input_schema":null}])";
  // max_tokens is part of each body, and the system text follows it as a key of its own instead of
  // becoming a message.
  const std::string head = R"({"model":"claude-sonnet-5","max_tokens":4096)";
  std::vector<Row> rows = {
      {"system, two tools, callback, temperature", "S", two_tools(), true, 0.2f,
       head + R"(,"system":"S","messages":[)" + conv + "]" + tools + R"(,"stream":true,"temperature":0.2})"},
      {"empty system, empty tool list", "", std::vector<ToolDef>{}, false, std::nullopt,
       head + R"(,"system":"","messages":[)" + conv + R"(],"tools":[]})"},
      {"nothing optional", std::nullopt, std::nullopt, false, std::nullopt, head + R"(,"messages":[)" + conv + "]}"},
  };
  check_rows<anthropic::AnthropicProvider>(
      llm, Vendor::anthropic, rows,
      [&] { return std::make_unique<anthropic::AnthropicProvider>("sk-ant", std::nullopt, llm.anthropic_host()); },
      {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}});
}

// Ollama and LM Studio send every message as its plain text, with its role.
std::string plain_conversation() {
  // The last message is "\nx": its result without content gives an empty line, and the text block
  // follows.
  return R"({"role":"user","content":"Oi"},{"role":"assistant","content":")" + kAssistantText +
         R"("},{"role":"user","content":"achei"},{"role":"tool","content":"ignorado"},{"role":"tool","content":"\nx"})";
}

TEST(Requests, Ollama) {
  FakeLlm llm;
  const std::string head = R"({"model":"llama3","messages":[)";
  // Ollama's body carries stream in each row, as false when there is no callback, and the
  // temperature sits inside "options". The tools of the first row leave no trace in the body.
  std::vector<Row> rows = {
      {"system, tools ignored, callback, temperature", "S", two_tools(), true, 0.2f,
       head + R"({"role":"system","content":"S"},)" + plain_conversation() +
           R"(],"stream":true,"options":{"temperature":0.2}})"},
      {"empty system", "", std::nullopt, false, std::nullopt,
       head + R"({"role":"system","content":""},)" + plain_conversation() + R"(],"stream":false})"},
      {"no system", std::nullopt, std::nullopt, false, std::nullopt,
       head + plain_conversation() + R"(],"stream":false})"},
  };
  check_rows<ollama::OllamaProvider>(
      llm, Vendor::ollama, rows,
      [&] { return std::make_unique<ollama::OllamaProvider>(llm.ollama_url(), std::nullopt, "unused"); },
      {{"Content-Type", "application/json"}});
}

TEST(Requests, LmStudio) {
  FakeLlm llm;
  const std::string head = R"({"model":"local-model","messages":[)";
  // Unlike Ollama, LM Studio gets no stream key without a callback, and the temperature is a key
  // at the top level.
  std::vector<Row> rows = {
      {"system, tools ignored, callback, temperature", "S", two_tools(), true, 0.2f,
       head + R"({"role":"system","content":"S"},)" + plain_conversation() + R"(],"stream":true,"temperature":0.2})"},
      {"empty system", "", std::nullopt, false, std::nullopt,
       head + R"({"role":"system","content":""},)" + plain_conversation() + "]}"},
      {"no system", std::nullopt, std::nullopt, false, std::nullopt, head + plain_conversation() + "]}"},
  };
  check_rows<lm_studio::LmStudioProvider>(
      llm, Vendor::lm_studio, rows,
      [&] { return std::make_unique<lm_studio::LmStudioProvider>(llm.lm_studio_url(), std::nullopt, "unused"); },
      {{"content-type", "application/json"}});
}

TEST(Requests, BaseUrlsAndModels) {
  FakeLlm llm;
  // LM Studio drops trailing slashes; Ollama joins the text as it is.
  lm_studio::LmStudioProvider lms(llm.lm_studio_url() + "//", std::string("qwen"), "unused");
  // An empty Call still sends one user message, "Oi", without streaming.
  ASSERT_TRUE(run(lms, {}).response);
  EXPECT_EQ(llm.http().last().path, "/lmstudio/v1/chat/completions");
  EXPECT_NE(llm.http().last().body.find(R"("model":"qwen")"), std::string::npos);

  ollama::OllamaProvider ol(llm.ollama_url() + "/", std::string(""), "unused");
  auto r = run(ol, {});
  // The address ends in a slash and "/api/chat" is added as it is, which gives two slashes. The
  // fake has recorded the request although it answers with 404.
  EXPECT_EQ(llm.http().last().path, "//api/chat");
  EXPECT_NE(llm.http().last().body.find(R"("model":"")"), std::string::npos);  // an empty model is a model
  ASSERT_FALSE(r.response);
  // The error holds the status and a dash (the bytes E2 80 94), with nothing after it.
  EXPECT_EQ(r.response.error(), "Ollama 404 \xE2\x80\x94 ");

  // Defaults stand in for absent base URLs.
  ollama::OllamaProvider fallback(std::nullopt, std::nullopt, llm.ollama_url());
  // The third argument is the default address and is used here because the first is absent. The
  // tables pass "unused" there, which would fail if a given address did not take precedence.
  ASSERT_TRUE(run(fallback, {}).response);
  EXPECT_EQ(llm.http().last().path, "/api/chat");
}

}  // namespace
}  // namespace vrem::providers
