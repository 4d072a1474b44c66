// seeds: fuzz/seeds/walk
// links: vrem_calendar
// Fuzz target: a recurring event generated from the input, viewed in windows
// near its start, near its end and years later. Each view must show exactly
// what the same rule walked from DTSTART shows in that window.
#include <cstddef>
#include <cstdint>

#include "../tests/calendar/rule_walks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace walks = vrem::calendar::walks;
  std::uint64_t seed = 1469598103934665603ull;  // FNV-1a of the input
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;
  walks::Generator generator(seed);
  const walks::Generated g = generator.next();
  for (const auto& [from, to] : g.windows) {
    const walks::Shown shown = walks::view(g.resource, from, to);
    if (shown.cut) continue;
    const walks::Shown walked = walks::from_start(g.resource, from, to);
    if (!walked.cut && shown.items != walked.items) __builtin_trap();
  }
  return 0;
}
