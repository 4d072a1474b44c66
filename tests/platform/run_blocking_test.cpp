#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace vrem::platform {
namespace {

// Functions that own heap objects and results that do: both must survive the
// hop to the blocking pool and back exactly once.
TEST(RunBlocking, CarriesOwningCapturesAndResults) {
  auto out = block_on([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> acc;
    for (int i = 0; i < 200; ++i) {
      std::string seed(100, static_cast<char>('a' + i % 26));
      std::vector<int> pad(64, i);
      auto job = [seed, pad] { return seed + std::to_string(pad.back()); };
      acc.push_back(co_await run_blocking(std::move(job)));
    }
    co_return acc;
  }());
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(out[199], std::string(100, 'a' + 199 % 26) + "199");
}

TEST(RunBlocking, RethrowsAndRunsVoidFunctions) {
  int hits = 0;
  bool threw = block_on([&]() -> asio::awaitable<bool> {
    auto count = [&hits] { ++hits; };
    co_await run_blocking(count);
    auto boom = []() -> int { throw std::runtime_error("boom"); };
    try {
      co_await run_blocking(boom);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  }());
  EXPECT_TRUE(threw);
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace vrem::platform
