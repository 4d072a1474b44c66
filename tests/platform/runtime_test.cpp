#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <asio/this_coro.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async.hpp"

namespace vrem::platform {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(Runtime, RunBlockingLeavesTheTaskThread) {
  bool other = block_on([]() -> asio::awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return worker != caller;
  }());
  EXPECT_TRUE(other);
}

// Timers and sockets a task makes on io() belong to the thread the task runs
// on, so their events resume it there.
TEST(Runtime, ATaskStaysOnItsThreadThroughItsOwnTimersAndSockets) {
  bool same = block_on([]() -> asio::awaitable<bool> {
    auto home = std::this_thread::get_id();
    tcp::acceptor acceptor{io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket client{io()}, server{io()};
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await acceptor.async_accept(server, asio::use_awaitable);
    bool ok = std::this_thread::get_id() == home;
    for (int i = 0; i < 10 && ok; ++i) {
      asio::steady_timer t{io(), 0ms};
      co_await t.async_wait(asio::use_awaitable);
      ok = std::this_thread::get_id() == home;
      char b = 'x';
      co_await asio::async_write(client, asio::buffer(&b, 1), asio::use_awaitable);
      co_await asio::async_read(server, asio::buffer(&b, 1), asio::use_awaitable);
      ok = ok && std::this_thread::get_id() == home;
    }
    co_return ok;
  }());
  EXPECT_TRUE(same);
}

// A task still waiting at exit is destroyed with its thread's context, and
// what its frame holds of another thread's context (here an acceptor) is
// closed then: that context must still stand. The child starts afresh with
// every freed block overwritten at once (no per-thread cache keeps one
// intact), so a close on a context already gone ends it with a signal.
TEST(RuntimeDeathTest, ATaskLeftWaitingAtExitClosesWhatItHoldsOfAnotherContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* before = std::getenv("GLIBC_TUNABLES");
  std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=90", 1);
  EXPECT_EXIT(
      {
        std::promise<void> waiting;
        auto other = executor_at(0);
        asio::co_spawn(
            executor_at(1),
            [&waiting, other]() -> asio::awaitable<void> {
              tcp::acceptor held{other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
              asio::steady_timer never{co_await asio::this_coro::executor, 24h};
              waiting.set_value();
              co_await never.async_wait(asio::use_awaitable);
            },
            asio::detached);
        waiting.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  if (kept)
    ::setenv("GLIBC_TUNABLES", kept->c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
}

// Lets every task already posted to this strand run up to its next wait.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GrantsInTheOrderOfRequests) {
  auto order = block_on([]() -> asio::awaitable<std::vector<int>> {
    AsyncMutex m;
    std::vector<int> seen;
    auto ex = co_await asio::this_coro::executor;
    {
      auto held = co_await m.lock();
      for (int i = 0; i < 5; ++i)
        asio::co_spawn(ex, [&m, &seen, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          seen.push_back(i);
        }, asio::detached);
      co_await yield_now();
      EXPECT_FALSE(m.try_lock());
    }
    auto last = co_await m.lock();  // queued behind the five
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  block_on([]() -> asio::awaitable<void> {
    AsyncMutex m;
    auto held = co_await m.lock();
    auto waited = co_await within(5ms, m.lock());
    EXPECT_FALSE(waited.has_value());
    held.release();
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterGoesFirst) {
  auto order = block_on([]() -> asio::awaitable<std::vector<std::string>> {
    AsyncRwLock lock;
    std::vector<std::string> seen;
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    auto r2 = co_await within(1s, lock.read());  // a second reader gets in at once
    EXPECT_TRUE(r2.has_value());
    r2.reset();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      seen.push_back("writer");
    }, asio::detached);
    co_await yield_now();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      seen.push_back("late reader");
    }, asio::detached);
    co_await yield_now();
    EXPECT_TRUE(seen.empty());
    r1.release();
    auto w = co_await lock.write();  // behind both
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncSemaphore, TryAcquireTakesTheOnePermit) {
  AsyncSemaphore s;
  auto first = s.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(s.try_acquire());
  first.reset();
  EXPECT_TRUE(s.try_acquire());
}

// A listening socket whose accepted side can tell when the client closed.
struct Listener {
  tcp::acceptor acceptor{io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Connects and waits for bytes that never come.
asio::awaitable<Result<std::size_t>> hang_on_read(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  char b[16];
  co_return co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
}

// True when the peer of `accepted` closed its end within a generous bound.
asio::awaitable<bool> peer_closed(tcp::socket& accepted) {
  auto r = co_await within(10s, [&]() -> asio::awaitable<bool> {
    char b[16];
    auto [ec, n] = co_await accepted.async_read_some(asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof;
  }());
  co_return r.value_or(false);
}

TEST(Deadline, TimeOutCancelsTheOperationAndClosesItsSocket) {
  Listener l;
  block_on([&]() -> asio::awaitable<void> {
    tcp::socket accepted(co_await asio::this_coro::executor);
    auto accepting = l.acceptor.async_accept(accepted, asio::use_awaitable);
    auto r = co_await within(20ms, hang_on_read(l.port()));
    co_await std::move(accepting);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(co_await peer_closed(accepted));
  }());
}

TEST(Deadline, AFailureBeforeTheDeadlineIsTheOperationsOwn) {
  std::uint16_t closed_port;
  {
    Listener l;
    closed_port = l.port();
  }
  auto start = std::chrono::steady_clock::now();
  auto r = block_on([&]() -> asio::awaitable<Result<int>> {
    co_return co_await with_timeout(30s, [&]() -> asio::awaitable<Result<int>> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), closed_port},
                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("connect: " + ec.message());
      co_return 1;
    }(), "timed out");
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("connect: ")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Deadline, AValueInTimeIsPassedOn) {
  auto r = block_on(with_timeout(10s, []() -> asio::awaitable<Result<int>> { co_return 7; }(), "timed out"));
  EXPECT_EQ(r, Result<int>(7));
  auto late = block_on(with_timeout(1ms, []() -> asio::awaitable<Result<int>> {
    co_await sleep_for(1h);
    co_return 7;
  }(), "timed out"));
  EXPECT_EQ(late, Result<int>(fail("timed out")));
}

// The operation's last wait ignores cancellation and ends after the timer:
// a success it then gives is the result (the work was done), a failure or
// a plain value is still the time-out.
TEST(Deadline, ASuccessThatIsThereWinsOverTheTimer) {
  auto finishing = [](auto value) {
    return [value]() -> asio::awaitable<decltype(value)> {
      co_await run_blocking([] { std::this_thread::sleep_for(300ms); });
      co_return value;
    };
  };
  auto done = block_on(within(20ms, finishing(Result<int>(7))()));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, Result<int>(7));
  EXPECT_FALSE(block_on(within(20ms, finishing(Result<int>(fail("cancelled")))())).has_value());
  EXPECT_FALSE(block_on(within(20ms, finishing(7)())).has_value());
}

TEST(Spawn, AbortStopsTheTaskAndClosesItsSocket) {
  Listener l;
  std::uint16_t port = l.port();
  auto task = spawn([](std::uint16_t p) -> asio::awaitable<void> { (void)co_await hang_on_read(p); }(port));
  block_on([&]() -> asio::awaitable<void> {
    tcp::socket accepted(co_await asio::this_coro::executor);
    co_await l.acceptor.async_accept(accepted, asio::use_awaitable);
    EXPECT_FALSE(task.finished());
    task.abort();
    EXPECT_TRUE(co_await peer_closed(accepted));
    for (int i = 0; i < 2000 && !task.finished(); ++i) co_await sleep_for(1ms);
  }());
  EXPECT_TRUE(task.finished());
}

}  // namespace
}  // namespace vrem::platform
