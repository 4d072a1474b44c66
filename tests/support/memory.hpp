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

// Hands free heap pages back to the system, so that blocks an operation gets
// from them count again in the resident size as their pages are touched. The
// free space at the top of other threads' heaps stays resident.
inline void release_free_heap() { ::malloc_trim(0); }

}  // namespace vrem::test
