#pragma once
// Polls a condition that another thread or a server makes true: true as soon
// as it holds, false when it still does not after `limit` (generous, so that a
// loaded machine passes; only a fault waits it out).
#include <chrono>
#include <thread>

namespace vrem::test {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vrem::test
