// Coroutine forms the code base writes freely: temporaries and capturing
// lambdas inside a co_await expression, co_await inside ?:, and a lock guard
// in a block that co_returns. Each is checked for the fault a compiler that
// mishandles it produces: a double destruction, a hang, a lock left held.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace vrem::platform {
namespace {

using namespace std::chrono_literals;

// Records every live copy; destroying one that is not live (twice, or never
// made) is counted as a fault.
struct Ledger {
  std::mutex mu;
  std::set<const void*> live;
  int faults = 0;
};

struct Tracked {
  Ledger* ledger;
  std::string text;
  Tracked(Ledger* l, std::string t) : ledger(l), text(std::move(t)) { add(); }
  Tracked(const Tracked& o) : ledger(o.ledger), text(o.text) { add(); }
  Tracked(Tracked&& o) noexcept : ledger(o.ledger), text(std::move(o.text)) { add(); }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() {
    std::lock_guard lock(ledger->mu);
    if (ledger->live.erase(this) != 1) ++ledger->faults;
  }
  void add() {
    std::lock_guard lock(ledger->mu);
    if (!ledger->live.insert(this).second) ++ledger->faults;
  }
};

struct Query {
  Tracked name;
  std::vector<std::string> tags{};
};

// A coroutine that suspends before it reads its by-value parameter.
asio::awaitable<std::string> describe(Query q) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return q.name.text + "/" + std::to_string(q.tags.size());
}

asio::awaitable<int> later(int v) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v;
}

// Runs the task and gives up after a bound instead of hanging the suite.
template <class T>
std::optional<T> run_bounded(asio::awaitable<T> task) {
  auto f = asio::co_spawn(asio::make_strand(executor()), std::move(task), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

TEST(CoroutineForms, TemporariesInsideCoAwaitAreDestroyedOnce) {
  Ledger ledger;
  auto out = run_bounded([](Ledger* l) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      // A braced temporary bound to a coroutine parameter.
      seen.push_back(co_await describe({.name = Tracked(l, "q" + std::to_string(i)), .tags = {"a", "b"}}));
      // A capturing lambda made inside the co_await expression, owning heap
      // objects, run on the blocking pool.
      seen.push_back(co_await run_blocking([t = Tracked(l, "job"), p = std::make_shared<int>(i)] {
        return t.text + std::to_string(*p);
      }));
    }
    co_return seen;
  }(&ledger));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 100u);
  EXPECT_EQ((*out)[0], "q0/2");
  EXPECT_EQ((*out)[99], "job49");
  EXPECT_EQ(ledger.faults, 0);
  EXPECT_TRUE(ledger.live.empty());
}

TEST(CoroutineForms, CoAwaitInsideTheConditionalOperator) {
  struct Case {
    bool pick;
    int want;
  };
  for (auto c : {Case{true, 1}, Case{false, 2}}) {
    auto got = run_bounded([](bool pick) -> asio::awaitable<int> {
      int a = pick ? co_await later(1) : co_await later(2);
      // Nested, with a suspension in the condition too.
      int b = (co_await later(pick ? 1 : 0)) ? co_await later(10) : (pick ? 0 : co_await later(20));
      co_return a * 100 + b;
    }(c.pick));
    ASSERT_TRUE(got) << "hung, pick=" << c.pick;
    EXPECT_EQ(*got, c.want * 100 + c.want * 10) << "pick=" << c.pick;
  }
}

TEST(CoroutineForms, LockGuardInABlockThatCoReturnsIsReleased) {
  std::mutex plain;
  AsyncMutex async;
  for (bool early : {true, false}) {
    auto got = run_bounded([](std::mutex& m, AsyncMutex& am, bool early) -> asio::awaitable<int> {
      co_await later(0);
      {
        auto held = co_await am.lock();
        std::lock_guard lock(m);
        if (early) co_return 1;
      }
      co_return co_await later(2);
    }(plain, async, early));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, early ? 1 : 2);
    EXPECT_TRUE(plain.try_lock()) << "plain guard left held, early=" << early;
    plain.unlock();
    EXPECT_TRUE(async.try_lock().has_value()) << "async guard left held, early=" << early;
  }
}

}  // namespace
}  // namespace vrem::platform
