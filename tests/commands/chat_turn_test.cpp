// Chat turns through the router of the assembled application, against the
// fake ERP and the fake model vendors: events, tool runs, the tool budget,
// the prompt fallback and the messages each pass sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/chat.hpp"
#include "commands/vendors_fixture.hpp"

namespace vrem::test {
namespace {

using nlohmann::json;

// args is JSON as text, not a json value, because OpenAI carries a function's arguments as a
// string. That also lets a test choose the order of the keys it sends.
struct Call {
  std::string id, name, args;
};

// A whole OpenAI answer with text, tool calls and usage.
Reply openai_answer(const std::string& text, const std::vector<Call>& calls = {}, int prompt = 0, int completion = 0) {
  json msg{{"role", "assistant"}, {"content", text}};
  // push_back turns the missing "tool_calls" into an array on the first call. Without calls the
  // key stays absent, as in a plain text answer.
  for (const auto& c : calls)
    msg["tool_calls"].push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.args}}}});
  json body{{"choices", {{{"index", 0}, {"message", msg}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}}};
  // Leaving both counts at zero omits "usage" altogether, which is how the tests get a turn for
  // which no usage was reported.
  if (prompt || completion) body["usage"] = {{"prompt_tokens", prompt}, {"completion_tokens", completion}};
  return Reply::json(body.dump());
}

// The same answer streamed: one delta per text piece, then the calls, then usage.
Reply openai_stream(const std::vector<std::string>& pieces, const std::vector<Call>& calls = {}, int prompt = 0,
                    int completion = 0) {
  std::string sse;
  // A server-sent event is its data line closed by a blank line; without the second newline the
  // events would run together.
  auto event = [&](const json& j) { sse += "data: " + j.dump() + "\n\n"; };
  for (const auto& p : pieces) event({{"choices", {{{"index", 0}, {"delta", {{"content", p}}}}}}});
  // Each call arrives whole in one delta. Its index tells the reader which call a piece belongs
  // to, so it must differ between calls of the same answer.
  for (std::size_t i = 0; i < calls.size(); ++i)
    event({{"choices",
            {{{"index", 0},
              {"delta",
               {{"tool_calls",
                 {{{"index", i}, {"id", calls[i].id}, {"type", "function"},
                   {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}}}}}}}}}});
  // The closing chunk has an empty delta and the finish reason; usage then comes in a chunk of its
  // own with an empty "choices", so a reader cannot count on choices[0] being there.
  event({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}}});
  if (prompt || completion)
    event({{"choices", json::array()}, {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
  sse += "data: [DONE]\n\n";
  return FakeLlm::cut(sse, {});
}

// Base of the tests below: turn() runs the command through the application, events() reads what
// the window would have received, and llm_request() shows what a given pass sent to the model.
class ChatTurn : public FakeVendorsApp {
 protected:
  // send_to_llm with `extra` merged into a turn for OpenAI in domain "vendas".
  std::string turn(json extra = json::object(), std::string type = "openai_api") {
    json args{{"userMessage", "Quantos cards?"},
              {"domain", "vendas"},
              {"providerConfig", {{"type", type}, {"apiKey", "sk-test"}, {"model", "gpt-test"}}}};
    // update replaces top-level keys whole and does not merge nested objects. An `extra` with its
    // own "providerConfig" therefore drops the key, the model and the `type` argument, which the
    // missing-key test relies on.
    args.update(extra);
    return env.text("send_to_llm", args.dump());
  }
  std::vector<std::pair<std::string, json>> events() {
    std::vector<std::pair<std::string, json>> out;
    // The static_cast is unchecked, so the application under test has to run on the Headless
    // backend. Events with other prefixes are left out, which lets the tests compare complete
    // lists.
    for (auto& e : static_cast<platform::shell::Headless&>(env.app().backend()).events())
      if (e.name.starts_with("chat:")) out.emplace_back(e.name, json::parse(e.payload));
    return out;
  }
  // i counts the passes from 0. at() throws when the turn made fewer requests, so a missing pass
  // shows up as a failure here.
  json llm_request(std::size_t i, Vendor v = Vendor::openai) { return json::parse(llm.requests_to(v).at(i).body); }
};

// The request id is what turns on streaming and events. The first answer asks for a tool and the
// second does not, so the turn takes two passes.
TEST_F(ChatTurn, StreamedTurnEmitsEveryEventInOrderAndFeedsToolResultsBack) {
  llm.answer_in_turn(Vendor::openai,
                     {openai_stream({"Vou ", "olhar"}, {{"call_1", "ok_result", R"({"z":1,"a":"b"})"}}, 10, 2),
                      openai_stream({"São ", "3."}, {}, 20, 5)});
  // The text is that of the last pass alone, without "Vou olhar", while usage is summed over both:
  // 10 + 20 and 2 + 5.
  EXPECT_EQ(turn({{"requestId", "r1"}}),
            R"({"text":"São 3.","tool_calls_count":1,"usage":{"input_tokens":30,"output_tokens":7}})");

  using E = std::vector<std::pair<std::string, json>>;
  // Usage is reported per pass, not as a running total, and comes before that pass's tools. The
  // tool index starts at 1, and chat:done repeats the whole final text, not a last piece.
  EXPECT_EQ(events(),
            (E{{"chat:chunk", {{"request_id", "r1"}, {"delta", "Vou "}}},
               {"chat:chunk", {{"request_id", "r1"}, {"delta", "olhar"}}},
               {"chat:usage", {{"request_id", "r1"}, {"input_tokens", 10}, {"output_tokens", 2}}},
               {"chat:tool_call",
                {{"request_id", "r1"}, {"name", "ok_result"}, {"index", 1}, {"input_preview", R"({"a":"b","z":1})"}}},
               {"chat:tool_result",
                {{"request_id", "r1"},
                 {"name", "ok_result"},
                 {"index", 1},
                 {"ok", true},
                 {"preview", "3 documentos"},
                 {"full", "{\n  \"docs\": [\n    1,\n    2,\n    3\n  ]\n}"}}},
               {"chat:chunk", {{"request_id", "r1"}, {"delta", "São "}}},
               {"chat:chunk", {{"request_id", "r1"}, {"delta", "3."}}},
               {"chat:usage", {{"request_id", "r1"}, {"input_tokens", 20}, {"output_tokens", 5}}},
               {"chat:done", {{"request_id", "r1"}, {"delta", "São 3."}}}}));

  // The ERP ran the call with its arguments as compact JSON, keys in order.
  auto runs = env.erp.requests_to("/app/execute-tool");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].query_pairs(),
            (HeaderList{{"tool_name", "ok_result"}, {"tool_args", R"({"a":"b","z":1})"}, {"tool_call_id", "call_1"}}));
  auto prep = env.erp.requests_to("/app/prepare");
  ASSERT_EQ(prep.size(), 1u);
  EXPECT_EQ(prep[0].query_pairs(), (HeaderList{{"domain", "vendas"}, {"message", "Quantos cards?"}}));

  // First pass: the ERP's prompt closed by the protocol, and its tools.
  json first = llm_request(0);
  // The protocol follows the ERP's prompt after a rule, so the formatting instructions close the
  // system message.
  EXPECT_EQ(first["messages"][0]["content"],
            "Prompt do ERP\n\n---\n\n" + std::string(commands::chat::FORMATTING_PROTOCOL));
  EXPECT_EQ(first["tools"].size(), 1u);
  // Second pass: the assistant's text and tool use, then the tool's result.
  json second = llm_request(1);
  // The four messages are the system prompt, the question, the assistant's first answer and the
  // tool result.
  ASSERT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][2]["role"], "assistant");
  // For OpenAI the tool use is written into the assistant's text, and the result below goes back
  // as a plain user message.
  EXPECT_EQ(second["messages"][2]["content"], "Vou olhar\n[tool_use: ok_result → {\"a\":\"b\",\"z\":1}]");
  EXPECT_EQ(second["messages"][3]["role"], "user");
  EXPECT_EQ(second["messages"][3]["content"], R"({"docs":[1,2,3]})");
}

TEST_F(ChatTurn, WithoutRequestIdNothingIsEmittedAndTheAnswerIsWhole) {
  llm.answer_in_turn(Vendor::openai, {openai_answer("", {{"c1", "refused", "{}"}}, 3, 1), openai_answer("Pronto", {}, 4, 2)});
  // A refused tool counts like one that worked. Usage is again the sum, 3 + 4 and 1 + 2, although
  // no usage event was sent.
  EXPECT_EQ(turn(), R"({"text":"Pronto","tool_calls_count":1,"usage":{"input_tokens":7,"output_tokens":3}})");
  EXPECT_TRUE(events().empty());
  // An empty answer text leaves only the tool use in the assistant message;
  // the refusal reaches the model as its text.
  json second = llm_request(1);
  EXPECT_EQ(second["messages"][2]["content"], "[tool_use: refused → {}]");
  EXPECT_EQ(second["messages"][3]["content"], "Erro: Modulo bloqueado");
  EXPECT_EQ(env.erp.requests_to("/app/execute-tool").at(0).query_pairs(),
            (HeaderList{{"tool_name", "refused"}, {"tool_args", "{}"}, {"tool_call_id", "c1"}}));
}

TEST_F(ChatTurn, AnEmptyRequestIdStillEmits) {
  llm.answer(Vendor::openai, openai_stream({"ok"}));
  // What counts is that the id is present, not that it has a value. The stream carried no usage,
  // so the result has no "usage" key and the two events are one chunk and the closing done.
  EXPECT_EQ(turn({{"requestId", ""}}), R"({"text":"ok","tool_calls_count":0})");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], (std::pair<std::string, json>{"chat:done", {{"request_id", ""}, {"delta", "ok"}}}));
}

TEST_F(ChatTurn, OneToolPerAnswerStopsAfterTwentyToolsAndTwentyOneCalls) {
  std::vector<Reply> answers;
  // Thirty answers are ready, each asking for one more tool, so it is the budget that ends the
  // turn and not a lack of answers.
  for (int i = 1; i <= 30; ++i) answers.push_back(openai_answer("passo " + std::to_string(i), {{"c" + std::to_string(i), "x", "{}"}}));
  llm.answer_in_turn(Vendor::openai, answers);
  // Passes 1 to 20 run one tool each. Pass 21 still reaches the model, but with the budget spent
  // its call is not run and its text becomes the answer.
  EXPECT_EQ(turn(), R"({"text":"passo 21","tool_calls_count":20})");
  EXPECT_EQ(llm.requests_to(Vendor::openai).size(), 21u);
  EXPECT_EQ(env.erp.requests_to("/app/execute-tool").size(), 20u);
}

TEST_F(ChatTurn, TheBudgetCountsEveryCallEvenWithinOneAnswer) {
  // One streamed answer asks for 2,000 calls: twenty run, the rest are
  // answered with the refusal, and the next answer ends the turn.
  std::vector<Call> many;
  for (int i = 1; i <= 2000; ++i) many.push_back({"c" + std::to_string(i), "t" + std::to_string(i), "{}"});
  // The second answer asks for yet another tool. With nothing left of the budget the turn ends
  // with its text, without a third pass.
  llm.answer_in_turn(Vendor::openai, {openai_stream({}, many), openai_stream({"fim"}, {{"c2001", "t", "{}"}})});
  EXPECT_EQ(turn({{"requestId", "r"}}), R"({"text":"fim","tool_calls_count":20})");
  EXPECT_EQ(env.erp.requests_to("/app/execute-tool").size(), 20u);
  // Refused calls emit no chat:tool_call, so the list stops at 20 and the window does not get
  // 2,000 events.
  std::vector<std::uint64_t> indexes;
  for (auto& [name, payload] : events())
    if (name == "chat:tool_call") indexes.push_back(payload["index"]);
  ASSERT_EQ(indexes.size(), 20u);
  EXPECT_EQ(indexes.back(), 20u);

  // The second pass carries one result per call: the refusal from the 21st on.
  ASSERT_EQ(llm.requests_to(Vendor::openai).size(), 2u);
  const std::string sent = llm_request(1)["messages"].dump();
  const std::string refusal = commands::chat::tool_budget_refusal();
  std::size_t count = 0;
  // 2,000 calls less the 20 that ran leave 1,980 refusals. The search runs on dumped JSON, so it
  // finds the refusal just as long as that text has no character JSON would escape, such as a
  // quote or a newline.
  for (auto at = sent.find(refusal); at != std::string::npos; at = sent.find(refusal, at + 1)) ++count;
  EXPECT_EQ(count, 1980u);
}

TEST_F(ChatTurn, ProviderCreationFailureTouchesNothing) {
  EXPECT_EQ(turn({{"requestId", "r"}}, "none"), "ERR: Nenhum provider configurado. Va em Configuracoes > Provedor de IA.");
  // This object replaces the whole provider configuration, so the turn asks for Anthropic without
  // any key.
  json no_key{{"providerConfig", {{"type", "anthropic_api"}}}, {"requestId", "r"}};
  EXPECT_EQ(turn(no_key), "ERR: API key da Anthropic nao configurada");
  // The provider is created before the prompt is fetched, so a configuration error reaches neither
  // the ERP nor the window.
  EXPECT_TRUE(env.erp.requests_to("/app/prepare").empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ChatTurn, PromptFailuresFallBackToTheGenericPromptWithoutTools) {
  struct Case {
    const char* what;
    Reply reply;
    std::string logged;  // the start of the error text on the diagnostic line
  };
  // One tool without a description rejects the whole answer, including its valid "system_prompt".
  // The texts are just the beginning of the logged error, since more may follow.
  const std::vector<Case> cases = {
      {"status 500", Reply::json(R"({"detail":"boom"})", 500), R"(500 — {"detail":"boom"})"},
      {"no system_prompt", Reply::json(R"({"tools":[]})"), "Parse failed: missing field `system_prompt`"},
      {"a tool without description",
       Reply::json(R"({"system_prompt":"p","tools":[{"name":"a","input_schema":{}}]})"),
       "Parse failed: missing field `description`"},
  };
  llm.answer(Vendor::openai, openai_answer("ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the requests recorded in the previous case, so that llm_request(0) below is this
    // case's own.
    llm.http().clear();
    env.erp.script("/app/prepare", c.reply);
    ::testing::internal::CaptureStderr();
    // The failure goes to the diagnostic line and not to the caller: the turn still answers as
    // usual.
    EXPECT_EQ(turn(), R"({"text":"ok","tool_calls_count":0})");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[/app/prepare] FAIL: " + c.logged), std::string::npos) << err;
    EXPECT_NE(err.find(" — usando fallback generico SEM tools\n"), std::string::npos) << err;
    json req = llm_request(0);
    EXPECT_EQ(req["messages"][0]["content"],
              "Voce e o assistente Vrem AI. Dominio ativo: vendas. Responda de forma concisa e util.\n\n---\n\n" +
                  std::string(commands::chat::FORMATTING_PROTOCOL));
    // The key must be absent; an empty array would not pass.
    EXPECT_FALSE(req.contains("tools"));
  }
  // A prompt without "tools" is used as it is, with no tools offered.
  env.erp.script("/app/prepare", Reply::json(R"({"system_prompt":"Só texto"})"));
  llm.http().clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(turn(), R"({"text":"ok","tool_calls_count":0})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(json(llm_request(0)["messages"][0]["content"]).get<std::string>().starts_with("Só texto\n\n---\n\n"));
  EXPECT_FALSE(llm_request(0).contains("tools"));
}

TEST_F(ChatTurn, EmptyDomainAndMessageSendNoQuery) {
  llm.answer(Vendor::openai, openai_answer("ok"));
  EXPECT_EQ(turn({{"userMessage", ""}, {"domain", ""}}), R"({"text":"ok","tool_calls_count":0})");
  // Empty values are left out of the query entirely; sending "domain=" would fail this check.
  EXPECT_EQ(env.erp.requests_to("/app/prepare").at(0).query, "");
}

TEST_F(ChatTurn, HistoryKeepsOnlyUserAndAssistantTurns) {
  llm.answer(Vendor::openai, openai_answer("ok"));
  // An item may be an object or an array by position, as in ["assistant","a1"]. Roles match
  // exactly, so "User" is dropped along with system and tool, and an unknown key such as "extra"
  // does no harm.
  json history = json::array({{{"role", "system"}, {"content", "s"}},
                              {{"role", "user"}, {"content", "u1"}},
                              json::array({"assistant", "a1"}),
                              {{"role", "User"}, {"content", "x"}},
                              {{"role", "tool"}, {"content", "t"}, {"extra", 1}}});
  EXPECT_EQ(turn({{"history", history}}), R"({"text":"ok","tool_calls_count":0})");
  json msgs = llm_request(0)["messages"];
  // System prompt, two kept turns and the new question. The history's own "s" is not among them,
  // so a caller cannot add a second system message this way.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1], (json{{"role", "user"}, {"content", "u1"}}));
  EXPECT_EQ(msgs[2], (json{{"role", "assistant"}, {"content", "a1"}}));
  EXPECT_EQ(msgs[3], (json{{"role", "user"}, {"content", "Quantos cards?"}}));

  // An item without "content" fails the command before anything is sent.
  env.erp.clear();
  // Arguments are decoded before the turn starts, so a bad item costs no request. The error names
  // both the argument and the command.
  std::string bad = turn({{"history", json::array({{{"role", "user"}}})}});
  EXPECT_TRUE(bad.starts_with("ERR: invalid args `history` for command `send_to_llm`: missing field `content`")) << bad;
  EXPECT_TRUE(env.erp.requests_to("/app/prepare").empty());
}

TEST_F(ChatTurn, AProviderFailureEndsTheTurnWithoutDone) {
  // The first pass succeeds and the second gets status 500, so the failure comes after text has
  // already been streamed.
  llm.answer_in_turn(Vendor::openai, {openai_stream({"a"}, {{"c1", "x", "{}"}}), Reply::json(R"({"error":"x"})", 500)});
  std::string r = turn({{"requestId", "r"}});
  EXPECT_TRUE(r.starts_with("ERR: ")) << r;
  // Chunks may have been emitted by then; the absence of chat:done is what tells such a turn from
  // a finished one.
  for (auto& [name, payload] : events()) EXPECT_NE(name, "chat:done");
}

TEST_F(ChatTurn, AnthropicToolUseRoundTripAndNoUsageKeyWhenNoneReported) {
  llm.answer_in_turn(
      Vendor::anthropic,
      {Reply::json(R"({"content":[{"type":"tool_use","id":"tu_1","name":"forbidden","input":{"q":"ação"}}],"stop_reason":"tool_use"})"),
       Reply::json(R"({"content":[{"type":"text","text":"Sem acesso."}],"stop_reason":"end_turn"})")});
  // Neither reply reports usage, so the key is left out instead of showing zeros. The failed tool
  // still counts as one call.
  EXPECT_EQ(turn(json::object(), "anthropic_api"), R"({"text":"Sem acesso.","tool_calls_count":1})");
  json second = llm_request(1, Vendor::anthropic);
  // Index 2 follows the question and the assistant's answer; Anthropic's API takes the system
  // prompt outside the message list, so nothing precedes them.
  json result = second["messages"][2]["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  // Unlike the OpenAI form, tool use and result stay structured blocks, and the result must repeat
  // the id of the call it answers. The error text travels as ordinary content.
  EXPECT_EQ(result["tool_use_id"], "tu_1");
  EXPECT_EQ(result["content"], "Erro ao executar forbidden: 403 — forbidden");
  EXPECT_EQ(second["messages"][1]["content"][0]["type"], "tool_use");
}

}  // namespace
}  // namespace vrem::test
