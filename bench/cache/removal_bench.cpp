// Removing an account of 100,000 summaries (10,000 of them opened, with
// 2 KB bodies) beside another account of 10,000: the other account's page
// and search, one call after the other as the commands make them, while the
// removal runs, against the same calls with no removal (the anchor).
//
// Removing an account of 60,000 summaries (6,000 opened) beside one of
// 10,000, each run on a copy of the same file, against its floor: the same
// rows deleted in one transaction, the full-text index merged into one
// segment, the freed pages given back and the log truncated (what the
// removal leaves, done at once with nothing else let in). Once alone, once
// with the other account's page and search called one after the other
// while it runs (their latencies reported beside the anchor's).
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
#include "mail/cache/sqlite.hpp"
#include "platform/runtime.hpp"
#include "../paired.hpp"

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

// ---- 60,000 summaries, on copies of one file

struct Copies {
  fs::path dir;
  fs::path original;
  int made = 0;
  ~Copies() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Copies& copies() {
  static Copies* c = [] {
    static Copies kept;
    auto* fx = &kept;
    fx->dir = fs::temp_directory_path() / ("vrem-bench-removal60k-" + std::to_string(::getpid()));
    fs::create_directories(fx->dir);
    fx->original = fx->dir / "original.sqlite";
    {
      auto made = MailCache::open(fx->original);
      if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        std::abort();
      }
      fill(*made, kStaying, 10000, 10);
      fill(*made, kRemoved, 60000, 10);
    }  // closed: the log is checkpointed into the file and removed
    return fx;
  }();
  return *c;
}

// A fresh copy of the file, opened; the copy before it is deleted.
MailCache fresh(Copies& fx) {
  const fs::path at = fx.dir / ("copy-" + std::to_string(++fx.made) + ".sqlite");
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(fx.dir / ("copy-" + std::to_string(fx.made - 1) + ".sqlite" + suffix));
  fs::copy_file(fx.original, at);
  auto c = MailCache::open(at);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::abort();
  }
  return *c;
}

void check(const vrem::Status& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    std::abort();
  }
}

// The floor: every row of the account in one transaction, the index merged
// whole, the freed pages given back, the log truncated.
void floor_removal(const MailCache& cache) {
  using vrem::mail::cache::Connection;
  auto held = cache.lock();
  Connection& db = held.db();
  const std::string id = kRemoved;  // a constant of this file
  check(db.exec("BEGIN"));
  check(db.exec(("DELETE FROM search WHERE rowid IN (SELECT rowid FROM summaries WHERE account_id='" + id + "');"
                 "DELETE FROM summaries WHERE account_id='" + id + "';"
                 "DELETE FROM messages WHERE account_id='" + id + "';"
                 "DELETE FROM folders WHERE account_id='" + id + "';"
                 "DELETE FROM folder_states WHERE account_id='" + id + "';"
                 "INSERT INTO search(search) VALUES('optimize');"
                 "PRAGMA incremental_vacuum;")
                    .c_str()));
  check(db.exec("COMMIT"));
  check(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

void removal_of(const MailCache& cache) {
  std::optional<MailCache> handle(cache);
  vrem::platform::block_on(vrem::mail::offline::forget_account(handle, kRemoved));
}

void BM_Removal60kAloneVsFloor(benchmark::State& state) {
  auto& fx = copies();
  vrem::bench::run_paired(
      state, vrem::bench::Clock::wall, "removal", [&] { return fresh(fx); },
      [](const MailCache& c) { removal_of(c); }, "floor", [&] { return fresh(fx); },
      [](const MailCache& c) { floor_removal(c); });
}

// The removal with the other account's calls in between, on another thread
// from its start to its end; the floor as above.
void BM_Removal60kBesideAnotherVsFloor(benchmark::State& state) {
  auto& fx = copies();
  Latency page, search;
  vrem::bench::run_paired(
      state, vrem::bench::Clock::wall, "removal", [&] { return fresh(fx); },
      [&](const MailCache& c) {
        std::atomic<bool> done{false};
        std::thread other([&] {
          while (!done) other_account(c, page, search);
        });
        removal_of(c);
        done = true;
        other.join();
      },
      "floor", [&] { return fresh(fx); }, [](const MailCache& c) { floor_removal(c); });
  page.report(state, "page");
  search.report(state, "search");
  state.counters["calls"] = static_cast<double>(page.ms.size());
}

BENCHMARK(BM_Removal60kAloneVsFloor)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Removal60kBesideAnotherVsFloor)->Iterations(4)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_OtherAccountAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtherAccountDuringRemoval)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
