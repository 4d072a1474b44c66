// Saving one conversation into stores of 10, 100 and 1,000 conversations of
// 100 KiB each, beside a plain write of the same number of bytes (one write
// and an fsync of a new file). "x_plain" is a save's time over that plain
// write's; "peak_mb" what a save adds to the resident peak, and "peak_x"
// that figure over the file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/conversations.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/store.hpp"
#include "support/memory.hpp"
#include "support/tmpdir.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace conv = vrem::commands::conversations;
namespace shell = vrem::platform::shell;

constexpr std::size_t kConversationBytes = 100 * 1024;

json conversation(int c) {
  json msgs = json::array();
  const std::string text(1000, static_cast<char>('a' + c % 26));
  for (std::size_t m = 0; m * 1000 < kConversationBytes; ++m)
    msgs.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", text}});
  return {{"id", "c" + std::to_string(c)}, {"name", "Conversa"}, {"domain_context", "vendas"}, {"messages", msgs},
          {"created_at", c}, {"updated_at", c}, {"is_archived", false}, {"is_trash", false}};
}

// A data folder holding one store of `count` conversations.
struct Folder {
  vrem::test::TempDir tmp{"bench-store"};
  std::filesystem::path file;
  explicit Folder(int count) {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    json all = json::array();
    for (int c = 0; c < count; ++c) all.push_back(conversation(c));
    file = vrem::platform::paths::data_dir().value() / "conversations.json";
    vrem::test::write_file(file, json{{"all", all}}.dump());
    vrem::platform::store::reset_for_tests();
  }
};

// Seconds of one write and fsync of `bytes` bytes into a new file.
double plain_write(const std::filesystem::path& dir, std::size_t bytes) {
  const std::string content(bytes, 'x');
  const auto path = dir / "plain";
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::size_t at = 0; fd >= 0 && at < content.size();) {
    ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove(path);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SaveOneConversation(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Folder folder(count);
  shell::App app(std::make_unique<shell::Headless>());
  auto one = vrem::shared::from_json_value<conv::Conversation>(conversation(count / 2)).value();
  // The first command reads the file; the saves after it are measured.
  if (auto r = vrem::platform::block_on(conv::save_conversation(app, one)); !r) state.SkipWithError(r.error().c_str());
  const std::size_t bytes = std::filesystem::file_size(folder.file);

  std::vector<double> saves;
  vrem::test::release_free_heap();
  const long rss = vrem::test::status_kib("VmRSS:");
  vrem::test::reset_peak();
  for (auto _ : state) {
    one.messages[0].content[0] = one.messages[0].content[0] == 'x' ? 'y' : 'x';
    const auto t0 = Clock::now();
    auto r = vrem::platform::block_on(conv::save_conversation(app, one));
    saves.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  const long peak = vrem::test::status_kib("VmHWM:");

  std::vector<double> plain;
  for (int i = 0; i < 5; ++i) plain.push_back(plain_write(folder.tmp.path(), bytes));
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["plain_ms"] = median(plain) * 1e3;
  state.counters["x_plain"] = median(saves) / median(plain);
  state.counters["peak_mb"] = static_cast<double>(std::max(0L, peak - rss)) * 1024 / 1e6;
  state.counters["peak_x"] = static_cast<double>(std::max(0L, peak - rss)) * 1024 / static_cast<double>(bytes);
}
BENCHMARK(BM_SaveOneConversation)->Arg(10)->Arg(100)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same bytes written plainly, once per iteration.
void BM_PlainWrite(benchmark::State& state) {
  vrem::test::TempDir tmp{"bench-store"};
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * (kConversationBytes + 2400);
  for (auto _ : state) benchmark::DoNotOptimize(plain_write(tmp.path(), bytes));
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PlainWrite)->Arg(10)->Arg(100)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
