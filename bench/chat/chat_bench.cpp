// A chat turn of 100,000 streamed deltas from the fake OpenAI through
// send_to_llm to the headless event sink, beside the provider alone with a
// counting callback; and the conversation commands on 1,000 conversations of
// 50 messages beside nlohmann reading and writing the same store file.
//
// The time a chunk costs is the gap between its event and the one before
// (the deltas arrive in bursts of about 60, so the median gap is the cost of
// one chunk inside a burst, not the wait for the next burst). "chunk_us" is
// that median; the turn's "added_us" is its median minus the provider's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/rest_client.hpp"
#include "commands/chat.hpp"
#include "commands/conversations.hpp"
#include "fakes/erp.hpp"
#include "fakes/llm.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/store.hpp"
#include "providers/providers.hpp"
#include "support/tmpdir.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace chat = vrem::commands::chat;
namespace conv = vrem::commands::conversations;
namespace shell = vrem::platform::shell;

constexpr int kDeltas = 100000;

std::string sse_answer() {
  std::string sse;
  for (int i = 0; i < kDeltas; ++i)
    sse += R"(data: {"choices":[{"index":0,"delta":{"content":"palavra "}}]})" "\n\n";
  sse += "data: [DONE]\n\n";
  return sse;
}

struct Peers {
  vrem::test::FakeErp erp;
  vrem::test::FakeLlm llm;
  vrem::providers::Endpoints endpoints;
  vrem::providers::ProviderConfig config;
  Peers() {
    std::string sse = sse_answer();
    std::vector<std::size_t> cuts;
    for (std::size_t at = 4096; at < sse.size(); at += 4096) cuts.push_back(at);
    llm.answer(vrem::test::Vendor::openai, vrem::test::FakeLlm::cut(sse, cuts));
    endpoints = {llm.openai_host(), llm.anthropic_host(), llm.ollama_url(), llm.lm_studio_url()};
    config.type = "openai_api";
    config.api_key = "sk-bench";
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

// Arrival times of the chunk events of every iteration.
struct ChunkTimes {
  std::vector<Clock::time_point> turn;  // the iteration under way
  std::vector<double> gaps_us;          // between neighbours, all iterations

  ChunkTimes() { turn.reserve(kDeltas + 16); }
  void mark() { turn.push_back(Clock::now()); }
  void end_turn() {
    for (std::size_t i = 1; i < turn.size(); ++i)
      gaps_us.push_back(std::chrono::duration<double, std::micro>(turn[i] - turn[i - 1]).count());
    turn.clear();
  }
  double median_us() {
    if (gaps_us.empty()) return 0;
    auto mid = gaps_us.begin() + static_cast<std::ptrdiff_t>(gaps_us.size() / 2);
    std::nth_element(gaps_us.begin(), mid, gaps_us.end());
    return *mid;
  }
};

// The provider's median of its latest run, for the turn's "added_us".
double g_provider_chunk_us = -1;

void BM_ProviderAlone(benchmark::State& state) {
  auto& p = peers();
  auto provider = vrem::providers::create_provider(p.config, std::nullopt, p.endpoints).value();
  std::vector<chat::Message> messages{chat::Message::user("oi")};
  std::size_t events = 0;
  ChunkTimes times;
  for (auto _ : state) {
    vrem::providers::provider::EventCallback cb = [&](vrem::providers::provider::StreamEvent e) {
      ++events;
      if (std::holds_alternative<vrem::providers::provider::StreamEvent::Chunk>(e.value)) times.mark();
    };
    auto r = vrem::platform::block_on(provider->send_message(messages, std::string_view("s"), std::nullopt, &cb, std::nullopt));
    if (!r) state.SkipWithError(r.error().c_str());
    times.end_turn();
  }
  g_provider_chunk_us = times.median_us();
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["chunk_us"] = g_provider_chunk_us;
}
BENCHMARK(BM_ProviderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendToLlm(benchmark::State& state) {
  auto& p = peers();
  std::size_t events = 0;
  ChunkTimes times;
  shell::Headless::Hooks hooks;
  hooks.on_event = [&](std::string_view name, std::string_view) {
    ++events;
    if (name == "chat:chunk") times.mark();
  };
  shell::App app(std::make_unique<shell::Headless>(hooks));
  vrem::api::RestClient client(p.erp.url());
  chat::ClaudeSessionRegistry registry;
  for (auto _ : state) {
    auto r = vrem::platform::block_on(chat::send_to_llm(app, client, registry, p.endpoints, "oi", "vendas", p.config,
                                                        std::string("r"), std::nullopt, std::nullopt, std::nullopt));
    if (!r) state.SkipWithError(r.error().c_str());
    times.end_turn();
  }
  double chunk_us = times.median_us();
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["chunk_us"] = chunk_us;
  if (g_provider_chunk_us >= 0) state.counters["added_us"] = chunk_us - g_provider_chunk_us;
}
BENCHMARK(BM_SendToLlm)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- conversations ------------------------------------------------------------

struct Store {
  vrem::test::TempDir tmp{"bench-chat"};
  json all = json::array();
  Store() {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    for (int c = 0; c < 1000; ++c) {
      json msgs = json::array();
      for (int m = 0; m < 50; ++m)
        msgs.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", "Mensagem numero " + std::to_string(m) + " da conversa, com algum texto a mais."}});
      all.push_back({{"id", "c" + std::to_string(c)}, {"name", "Conversa"}, {"domain_context", "vendas"}, {"messages", msgs},
                     {"created_at", c}, {"updated_at", c}, {"is_archived", false}, {"is_trash", false}});
    }
    auto dir = vrem::platform::paths::data_dir().value();
    vrem::test::write_file(dir / "conversations.json", json{{"all", all}}.dump());
    vrem::platform::store::reset_for_tests();
  }
  std::filesystem::path file() const { return vrem::platform::paths::data_dir().value() / "conversations.json"; }
};

Store& store() {
  static Store s;
  return s;
}

void BM_SaveConversation(benchmark::State& state) {
  auto& s = store();
  shell::App app(std::make_unique<shell::Headless>());
  auto one = vrem::shared::from_json_value<conv::Conversation>(s.all[500]).value();
  for (auto _ : state) {
    auto r = vrem::platform::block_on(conv::save_conversation(app, one));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_SaveConversation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListConversations(benchmark::State& state) {
  auto& s = store();
  (void)s;
  shell::App app(std::make_unique<shell::Headless>());
  for (auto _ : state) {
    auto r = vrem::platform::block_on(conv::list_conversations(app, false));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: nlohmann parses the file, changes one entry and writes it back.
void BM_NlohmannReadWrite(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    json doc = json::parse(vrem::test::read_file(s.file()));
    doc["all"][500]["updated_at"] = 1;
    auto st = vrem::platform::paths::write_atomic(s.file(), doc.dump());
    if (!st) state.SkipWithError(st.error().c_str());
  }
}
BENCHMARK(BM_NlohmannReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
