#pragma once
// This process's memory figures from /proc/self/status, for benchmarks that
// report what an operation adds to the peak.
#include <malloc.h>

#include <fstream>
#include <string>

namespace vrem::test {

// A "VmRSS:"-style line's value in KiB; 0 when it is not there.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Resets the peak (VmHWM) to the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// From here on every block of 1 MiB or more gets a mapping of its own, given
// back when it is freed. By default the allocator raises that bound to the
// largest block freed so far and keeps such blocks in its heaps (one heap per
// thread), where a later operation reuses them without raising the resident
// size: what it adds to the peak then understates what it holds. For
// measuring peaks only; it changes the allocator for the rest of the process.
inline void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace vrem::test
