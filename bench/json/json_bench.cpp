// JSON records: our reader and writer against nlohmann's parse and dump on
// the same texts, and the decoding of a large `bytes` argument.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "shared/json.hpp"
#include "shared/mail.hpp"

using namespace vrem::shared;
using namespace vrem::shared::mail;

namespace {

// Makes records until their JSON reaches the target, which the last one may pass. The fixed seed
// gives the same records in each run, so figures can be compared.
std::vector<MailSummary> summaries(std::size_t target_bytes) {
  std::vector<MailSummary> out;
  std::mt19937 rng(7);
  std::size_t bytes = 0;
  for (std::uint32_t i = 0; bytes < target_bytes; ++i) {
    MailSummary s;
    s.account_id = "acc-" + std::to_string(i % 3);
    // Each fifth record, starting with the first, gets a folder with a slash and a two-byte UTF-8
    // character.
    s.folder = i % 5 ? "INBOX" : "Arquivo/Clientes \xC3\xA0 vista";
    s.uidvalidity = 1700000000u + i % 2;
    s.uid = i + 1;
    // The quotes inside the name have to be escaped in JSON, so reader and writer cannot treat the
    // string as one plain run. The tab in the subject does the same.
    s.from = {"Remetente " + std::to_string(rng() % 1000) + " \"Fulano\"", "fulano" + std::to_string(i) + "@example.com.br"};
    s.subject = "Re: Pedido n\xC2\xBA " + std::to_string(rng()) + " \xE2\x80\x94 confirma\xC3\xA7\xC3\xA3o\tde entrega";
    s.date = "2024-05-06T07:08:09Z";
    s.seen = rng() % 2;
    s.flagged = rng() % 7 == 0;
    s.answered = rng() % 3 == 0;
    s.has_attachments = rng() % 4 == 0;
    s.message_id = "<" + std::to_string(rng()) + "." + std::to_string(i) + "@mail.example.com.br>";
    // The extra byte stands for the comma between two records.
    bytes += to_json_text(s).size() + 1;
    out.push_back(std::move(s));
  }
  return out;
}

// Built on first use and then shared, so the readers get identical text of about 1 MiB and no
// benchmark pays for building it more than once.
const std::string& summaries_text() {
  static const std::string text = to_json_text(summaries(1 << 20));
  return text;
}

const std::string& bytes_text() {
  static const std::string text = [] {
    // 20 MiB of random bytes, each the low eight bits of a draw, so the numbers in the text vary
    // between one and three digits.
    std::vector<std::uint8_t> b(20u << 20);
    std::mt19937 rng(3);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return to_json_text(b);
  }();
  return text;
}

// Goes from the text to typed records, so the time includes filling the MailSummary fields.
void ReadSummaries_Ours(benchmark::State& st) {
  const auto& text = summaries_text();
  for (auto _ : st) {
    auto r = from_json_text<std::vector<MailSummary>>(text);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// Stops at the untyped value, which makes it the direct counterpart of the nlohmann reader below;
// the difference to the typed reader shows what the records change.
void ReadSummaries_OursFreeValue(benchmark::State& st) {
  const auto& text = summaries_text();
  for (auto _ : st) {
    auto r = json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void ReadSummaries_Nlohmann(benchmark::State& st) {
  const auto& text = summaries_text();
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void WriteSummaries_Ours(benchmark::State& st) {
  // Decoded before the loop, so only the writing is timed.
  auto records = from_json_text<std::vector<MailSummary>>(summaries_text()).value();
  for (auto _ : st) {
    auto t = to_json_text(records);
    benchmark::DoNotOptimize(t);
  }
  // Counts the size of the shared text, not of t, so both writers are rated on the same number of
  // bytes even if their output differs in length.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * summaries_text().size()));
}

void WriteSummaries_Nlohmann(benchmark::State& st) {
  auto v = nlohmann::json::parse(summaries_text());
  for (auto _ : st) {
    auto t = v.dump();
    benchmark::DoNotOptimize(t);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * summaries_text().size()));
}

// Throughput counted in decoded bytes (20 MiB per run).
void ReadBytes_Ours(benchmark::State& st) {
  const auto& text = bytes_text();
  for (auto _ : st) {
    auto r = json::read_bytes(text);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // 20,971,520 bytes per iteration, the size of the result; the text is longer, and text_MB
  // reports it.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * (20u << 20)));
  st.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

// Both steps are timed, the tree with a value for each number and its conversion to a vector,
// since a caller who wants the bytes needs both.
void ReadBytes_Nlohmann(benchmark::State& st) {
  const auto& text = bytes_text();
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    auto b = v.get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * (20u << 20)));
}

}  // namespace

BENCHMARK(ReadSummaries_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadSummaries_OursFreeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadSummaries_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteSummaries_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteSummaries_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBytes_Ours)->Unit(benchmark::kMillisecond);
// The count is fixed at two here, while the others leave it to the library.
BENCHMARK(ReadBytes_Nlohmann)->Unit(benchmark::kMillisecond)->Iterations(2);
