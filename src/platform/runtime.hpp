#pragma once
// The asynchronous runtime: a task pool (one io_context run by a few threads)
// and a blocking pool for work that must not stall the task threads (SQLite,
// MIME parsing, file I/O, keychain calls).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <type_traits>

namespace vrem::platform {

using Duration = std::chrono::steady_clock::duration;

// The task pool. Started on first use and stopped at process exit.
asio::io_context& io();
asio::any_io_executor executor();

// The blocking pool.
asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// Runs an awaitable on the task pool and waits for it from a thread that is
// not a runtime thread (start-up, tests, the IPC driver). Exceptions of the
// task are rethrown here.
template <class T>
T block_on(asio::awaitable<T> task) {
  return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}

}  // namespace vrem::platform
