// IPC round trip page -> router -> page for `ping` through the real window
// (run under `xvfb-run -a`): per-call latency of 10,000 sequential calls
// (median and 99th percentile, measured in the page), and 10,000 calls in
// flight at once, every one answered.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/assets.hpp"
#include "platform/shell.hpp"

namespace shell = vrem::platform::shell;

namespace {

// The body uses await and a bare return, so evaluate has to run it as an async function. The 200
// warm-up calls stay outside the timings. After the numeric sort the median is t[5000] and the
// 99th percentile t[9900]. allSettled keeps a rejected call from aborting the burst; it only
// lowers the answered count.
constexpr const char* kScript = R"JS(
  const n = 10000;
  for (let i = 0; i < 200; i++) await vrem.invoke('ping');  // warm-up
  const t = new Array(n);
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const a = performance.now();
    await vrem.invoke('ping');
    t[i] = performance.now() - a;
  }
  const total = performance.now() - start;
  t.sort((x, y) => x - y);
  const b = performance.now();
  const all = await Promise.allSettled(Array.from({ length: n }, () => vrem.invoke('ping')));
  const burst = performance.now() - b;
  const answered = all.filter((r) => r.status === 'fulfilled' && r.value.startsWith('Ponte OK')).length;
  return { median: t[n / 2], p99: t[Math.floor(n * 0.99)], mean: total / n, burst, answered };
)JS";

void BM_IpcPingRoundTrip(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display: run under xvfb-run -a");
    return;
  }
  // Set before the backend is made, so that WebKit finds them when it starts; the last argument
  // replaces an inherited value.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  for (auto _ : state) {
    shell::App app(shell::make_gtk_backend("com.vrem.client.bench", shell::WindowConfig{}, vrem::app::packed_assets()));
    vrem::app::assemble(app, vrem::app::config::settings());
    std::string result;
    bool started = false;
    app.backend().on_page_loaded = [&] {
      // A page can load more than once, and a second load must not start the measurement again.
      if (started) return;
      started = true;
      // exit makes run return below. The callbacks hold locals by reference, which works because
      // run blocks in this scope until then.
      app.backend().evaluate(kScript, [&](vrem::Result<std::string> r) {
        result = r ? *r : "";
        app.exit(0);
      });
    };
    (void)app.run();
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object,
    // so a failed script ends in the skip below.
    auto j = nlohmann::json::parse(result, nullptr, false);
    if (!j.is_object()) {
      state.SkipWithError("the page script failed");
      return;
    }
    state.counters["median_ms"] = j["median"].get<double>();
    state.counters["p99_ms"] = j["p99"].get<double>();
    state.counters["mean_ms"] = j["mean"].get<double>();
    state.counters["burst_10000_ms"] = j["burst"].get<double>();
    state.counters["burst_answered"] = j["answered"].get<double>();
  }
}
BENCHMARK(BM_IpcPingRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
