#pragma once
// Two measured steps run in turn, each iteration one of each, the order
// swapped every other iteration: a swing of the machine (a core's clock, a
// server scheduled elsewhere) falls on both sides alike. Reports the median
// of each side and the ratio of the medians.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vrem::bench {

enum class Clock { wall, process_cpu };

inline double now_ms(Clock clock) {
  if (clock == Clock::wall)
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `prepare_a()` / `prepare_b()` run before each step, untimed, and return
// what the step takes (for a step that needs nothing, return an int).
template <class PrepareA, class StepA, class PrepareB, class StepB>
void run_paired(benchmark::State& state, Clock clock, const std::string& a_name, PrepareA prepare_a, StepA step_a,
                const std::string& b_name, PrepareB prepare_b, StepB step_b) {
  std::vector<double> a, b;
  auto one = [&](auto& prepare, auto& step, std::vector<double>& into) {
    auto input = prepare();
    const double start = now_ms(clock);
    step(input);
    into.push_back(now_ms(clock) - start);
  };
  bool a_first = true;
  for (auto _ : state) {
    if (a_first) {
      one(prepare_a, step_a, a);
      one(prepare_b, step_b, b);
    } else {
      one(prepare_b, step_b, b);
      one(prepare_a, step_a, a);
    }
    a_first = !a_first;
  }
  const double ma = median(a), mb = median(b);
  state.counters[a_name + "_median_ms"] = ma;
  state.counters[b_name + "_median_ms"] = mb;
  state.counters["median_ratio"] = mb > 0 ? ma / mb : 0;
}

}  // namespace vrem::bench
