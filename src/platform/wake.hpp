#pragma once
// What the desktop says when the machine may have lost its connections: a
// resume from sleep (logind's PrepareForSleep, where the system bus has it)
// and a change of the network (GLib's GNetworkMonitor). Long-lived
// connections read the count and check themselves when it moves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vrem::platform {

// How many such signals came since the process started listening, which
// the first call does (it may wait on the system bus for a moment: call it
// from the blocking pool). The signals are delivered by the main loop of
// the window; without one the count stays where it is.
std::uint64_t wake_count();

// Counts the wakes that pooled connections must take into account: each
// signal of wake_count, and each time the wall clock moved more than `jump`
// against the steady one between two looks (a suspend stops the steady
// clock, not the wall clock). A connection kept from before the mark moved
// may be dead with nothing said: probe it or drop it before its next use.
class WakeMarks {
 public:
  using Steady = std::function<std::chrono::steady_clock::time_point()>;
  using Wall = std::function<std::chrono::system_clock::time_point()>;
  using Count = std::function<std::uint64_t()>;

  // Empty functions: the real clocks, and the signals counted so far
  // (without starting to listen for them).
  explicit WakeMarks(Steady steady = {}, Wall wall = {}, Count signals = {},
                     std::chrono::steady_clock::duration jump = std::chrono::seconds(30));

  // The mark now; cheap enough for every checkout of a connection.
  std::uint64_t now();

 private:
  Steady steady_;
  Wall wall_;
  Count signals_;
  std::chrono::steady_clock::duration jump_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_steady_;
  std::chrono::system_clock::time_point last_wall_;
  std::uint64_t jumps_ = 0;
};

// The process's marks on the real clocks and the desktop's signals.
std::uint64_t wake_mark();
// Moves the process's mark as a wake would (for tests that play a suspend).
void note_wake();

}  // namespace vrem::platform
