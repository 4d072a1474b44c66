#pragma once
// Asynchronous building blocks on the task pool: FIFO mutex, read-write lock,
// one-permit semaphore, a deadline that bounds any awaitable, and detached
// tasks that can be aborted.
//
// Cancellation follows Asio's cancellation slots. A coroutine that may be
// cancelled must run on a strand (spawn() and block_on() give each task its
// own), because a cancellation signal must not race the operation it stops.
//
// Injectable timings: a component that waits takes a struct of durations with
// its production values as member defaults, e.g.
//   struct ImapTimings { Duration connect = std::chrono::seconds(30); ... };
// and tests pass one with milliseconds instead.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.hpp"
#include "shared/result.hpp"

namespace vrem::platform {

namespace detail {
class LockCore;
enum class LockKind { shared, exclusive };

// Held share of a LockCore; releases it when destroyed.
class LockHold {
 public:
  LockHold() = default;
  LockHold(std::shared_ptr<LockCore> core, LockKind kind) : core_(std::move(core)), kind_(kind) {}
  LockHold(LockHold&& o) noexcept : core_(std::move(o.core_)), kind_(o.kind_) {}
  LockHold& operator=(LockHold&& o) noexcept;
  ~LockHold() { release(); }
  void release();
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<LockCore> core_;
  LockKind kind_ = LockKind::exclusive;
};

std::shared_ptr<LockCore> make_lock_core();
// Waits (FIFO) for a share of the lock; throws operation_aborted when cancelled.
asio::awaitable<LockHold> acquire(std::shared_ptr<LockCore> core, LockKind kind);
std::optional<LockHold> try_acquire(const std::shared_ptr<LockCore>& core, LockKind kind);
}  // namespace detail

// Asynchronous mutex, granted in the order of the lock() calls.
//   auto guard = co_await m.lock();   // released when guard goes away
// A waiting lock() that is cancelled leaves the queue (operation_aborted).
class AsyncMutex {
 public:
  using Guard = detail::LockHold;
  AsyncMutex() : core_(detail::make_lock_core()) {}
  asio::awaitable<Guard> lock() { return detail::acquire(core_, detail::LockKind::exclusive); }
  std::optional<Guard> try_lock() { return detail::try_acquire(core_, detail::LockKind::exclusive); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// Asynchronous read-write lock: readers share it, a writer holds it alone.
// Requests are served in arrival order (a reader arriving behind a waiting
// writer waits too), so writers are not starved.
class AsyncRwLock {
 public:
  using ReadGuard = detail::LockHold;
  using WriteGuard = detail::LockHold;
  AsyncRwLock() : core_(detail::make_lock_core()) {}
  asio::awaitable<ReadGuard> read() { return detail::acquire(core_, detail::LockKind::shared); }
  asio::awaitable<WriteGuard> write() { return detail::acquire(core_, detail::LockKind::exclusive); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// A semaphore with one permit: acquire() waits, try_acquire() only tries.
class AsyncSemaphore {
 public:
  using Permit = detail::LockHold;
  AsyncSemaphore() : core_(detail::make_lock_core()) {}
  asio::awaitable<Permit> acquire() { return detail::acquire(core_, detail::LockKind::exclusive); }
  std::optional<Permit> try_acquire() { return detail::try_acquire(core_, detail::LockKind::exclusive); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// Waits for the given time; throws operation_aborted when cancelled.
asio::awaitable<void> sleep_for(Duration d);

namespace detail {
// Runs op on the caller's executor against a timer of `limit`. Whichever ends
// first cancels the other; returns only after both ended. true: op ended
// first (its exception is rethrown), or ended on its own in the same turn as
// the timer; false: the time ran out.
asio::awaitable<bool> run_within(Duration limit, asio::awaitable<void> op);

// Whether a value that an operation gave after its time-out had begun to
// cancel it is its own result rather than the cancellation's: a success of
// an expected-like value. Any other value counts only when the operation
// ended before the cancellation reached it.
template <class T>
bool kept_after_timeout(const T& value) {
  if constexpr (requires { value.has_value(); })
    return static_cast<bool>(value.has_value());
  else
    return false;
}
}  // namespace detail

// Bounds an operation by a deadline. The operation's value when it ends in
// time (its own failure, value or exception, when it fails first); nothing
// when time ran out, in which case the operation was cancelled and has
// finished unwinding (its sockets and timers are closed) before this returns.
// An operation that ignores cancellation is waited for. A result that is
// there when the time runs out wins over the time-out: a value the operation
// gave before the cancellation reached it, or a success it gave in spite of
// it (the operation's last wait had completed in the same turn).
template <class T>
asio::awaitable<std::optional<T>> within(Duration limit, asio::awaitable<T> op) {
  std::optional<T> out;
  auto body = [](asio::awaitable<T> inner, std::optional<T>* slot) -> asio::awaitable<void> {
    slot->emplace(co_await std::move(inner));
  };
  bool in_time = co_await detail::run_within(limit, body(std::move(op), &out));
  if (!in_time && !(out && detail::kept_after_timeout(*out))) co_return std::nullopt;
  co_return out;
}

inline asio::awaitable<bool> within(Duration limit, asio::awaitable<void> op) {
  return detail::run_within(limit, std::move(op));
}

// The usual shape for results: the operation's result, or `timeout_text`.
template <class T>
asio::awaitable<Result<T>> with_timeout(Duration limit, asio::awaitable<Result<T>> op, std::string timeout_text) {
  auto r = co_await within(limit, std::move(op));
  if (!r) co_return fail(std::move(timeout_text));
  co_return std::move(*r);
}

// A detached task on its own strand of the task pool. Dropping the handle
// leaves the task running; abort() stops it: the operation it waits on is
// cancelled (or, when that ignores cancellation, the task stops at its next
// co_await), the coroutine unwinds and its sockets and timers close.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const;  // ended normally, by failure or by abort
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn(asio::awaitable<void> task);
  std::shared_ptr<State> state_;
};

// Starts `task` detached. An exception other than cancellation ending the task
// is written as one "[task]" diagnostic line.
TaskHandle spawn(asio::awaitable<void> task);

}  // namespace vrem::platform
