// Removing an account of 100,000 summaries (10,000 of them opened, with
// 2 KB bodies) beside another account of 10,000: the other account's page
// and search, one call after the other as the commands make them, while the
// removal runs, against the same calls with no removal (the anchor).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mail/cache/cache.hpp"
#include "mail/cache/offline.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using vrem::mail::cache::MailCache;
using vrem::shared::mail::MailMessage;
using vrem::shared::mail::MailPage;
using vrem::shared::mail::MailSummary;

constexpr const char* kRemoved = "conta-removida";
constexpr const char* kStaying = "conta-que-fica";
constexpr const char* kWord = "boleto";  // in about a tenth of the subjects

std::string text(std::mt19937& gen, std::size_t bytes) {
  static const char* syl[] = {"ba", "ca", "de", "fi", "lo", "ma", "ne", "po", "ra", "se",
                              "ta", "vi", "co", "mu", "la", "ri", "so", "te", "pe", "du"};
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    for (int i = 0, n = 2 + static_cast<int>(gen() % 3); i < n; ++i) out += syl[gen() % 20];
  }
  return out;
}

MailSummary make(std::mt19937& gen, const char* account, std::uint32_t uid) {
  MailSummary s;
  s.account_id = account;
  s.folder = "INBOX";
  s.uidvalidity = 1;
  s.uid = uid;
  s.subject = text(gen, 30);
  if (uid % 10 == 3) s.subject += std::string(" ") + kWord;
  s.from = {text(gen, 10), "remetente@example.com.br"};
  char date[32];
  std::snprintf(date, sizeof date, "2024-%02u-%02uT10:00:00Z", 1 + uid % 12, 1 + uid % 28);
  s.date = date;
  s.message_id = "<" + std::to_string(uid) + "@" + account + ">";
  return s;
}

struct Removal {
  fs::path dir;
  std::optional<MailCache> cache;
};

void fill(MailCache& cache, const char* account, std::uint32_t count, std::uint32_t opened_every) {
  std::mt19937 gen(11);
  std::vector<MailSummary> batch;
  for (std::uint32_t uid = 1; uid <= count; ++uid) {
    batch.push_back(make(gen, account, uid));
    if (opened_every && uid % opened_every == 0) {
      MailMessage m;
      m.summary = batch.back();
      m.text = text(gen, 2048);
      if (!cache.put_message(m)) std::abort();
    }
    if (batch.size() == 200 || uid == count) {
      MailPage p;
      p.total = count;
      p.offset = count - uid;
      p.messages.assign(batch.rbegin(), batch.rend());
      batch.clear();
      if (!cache.put_page(account, "INBOX", p)) std::abort();
    }
  }
}

Removal& removal() {
  static Removal* r = [] {
    auto* fx = new Removal;
    fx->dir = fs::temp_directory_path() / ("vrem-bench-removal-" + std::to_string(::getpid()));
    fs::create_directories(fx->dir);
    auto c = MailCache::open(fx->dir / "mail-cache.sqlite");
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().c_str());
      std::abort();
    }
    fx->cache.emplace(*c);
    fill(*fx->cache, kStaying, 10000, 10);
    fill(*fx->cache, kRemoved, 100000, 10);
    return fx;
  }();
  return *r;
}

struct Latency {
  std::vector<double> ms;
  template <class F>
  void time(F f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state, const std::string& name) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
    state.counters[name + "_max_ms"] = ms.back();
  }
};

// One cached page and one search of the staying account, each as its
// command reaches the cache.
void other_account(const MailCache& cache, Latency& page, Latency& search) {
  page.time([&] {
    auto r = vrem::platform::block_on(cache.run([](MailCache& c) { return c.page(kStaying, "INBOX", 0, 50); }));
    benchmark::DoNotOptimize(r);
  });
  search.time([&] {
    auto r = vrem::platform::block_on(
        cache.run_first([](MailCache& c) { return c.search(kWord, {std::string(kStaying)}); }));
    benchmark::DoNotOptimize(r);
  });
}

void BM_OtherAccountAnchor(benchmark::State& state) {
  auto& fx = removal();
  Latency page, search;
  for (auto _ : state)
    for (int i = 0; i < 200; ++i) other_account(*fx.cache, page, search);
  page.report(state, "page");
  search.report(state, "search");
}

// Destructive: runs last, once.
void BM_OtherAccountDuringRemoval(benchmark::State& state) {
  auto& fx = removal();
  Latency page, search;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread remover([&] {
      vrem::platform::block_on(vrem::mail::offline::forget_account(fx.cache, kRemoved));
      done = true;
    });
    while (!done) other_account(*fx.cache, page, search);
    remover.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  page.report(state, "page");
  search.report(state, "search");
  state.counters["calls"] = static_cast<double>(page.ms.size());
  state.counters["removal_s"] = seconds;
  fx.cache.reset();
  fs::remove_all(fx.dir);
}

BENCHMARK(BM_OtherAccountAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtherAccountDuringRemoval)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
