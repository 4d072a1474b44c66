#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vrem::platform {
namespace {

TEST(Runtime, RunBlockingLeavesTheTaskThread) {
  bool other = block_on([]() -> asio::awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return worker != caller;
  }());
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace vrem::platform
