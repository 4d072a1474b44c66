// The wake marks: a desktop's signal, or the wall clock moving away from the
// steady one (a suspend stops only the steady clock; setting the clock moves
// only the wall one), each moves the mark once; clocks moving together never.
#include "platform/wake.hpp"

#include <gtest/gtest.h>

namespace vrem::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeMarks, MoveOnceForEachSuspendClockSetOrSignal) {
  std::chrono::steady_clock::time_point steady{};
  std::chrono::system_clock::time_point wall{};
  std::uint64_t signals = 0;
  WakeMarks marks([&] { return steady; }, [&] { return wall; }, [&] { return signals; }, 30s);

  struct Step {
    const char* what;
    std::chrono::seconds steady, wall;
    std::uint64_t signals;
    bool moves;
  } steps[] = {
      {"an hour of plain work", 3600s, 3600s, 0, false},
      {"a suspend of an hour", 2s, 3602s, 0, true},
      {"the first look after it", 1s, 1s, 0, false},
      {"the clock set back", 0s, -7200s, 0, true},
      {"a drift within the bound", 10s, 30s, 0, false},
      {"the desktop says it resumed", 1s, 1s, 1, true},
      {"a network change and a suspend together", 1s, 600s, 1, true},
  };
  std::uint64_t last = marks.now();
  for (const auto& s : steps) {
    steady += s.steady;
    wall += s.wall;
    signals += s.signals;
    const auto now = marks.now();
    EXPECT_EQ(now != last, s.moves) << s.what;
    EXPECT_EQ(marks.now(), now) << s.what << ": a second look right after";
    last = now;
  }
}

}  // namespace
}  // namespace vrem::platform
