#pragma once
// The asynchronous runtime: a task pool (a few threads, each running an
// io_context of its own) and a blocking pool for work that must not stall the
// task threads (SQLite, MIME parsing, file I/O, keychain calls).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace vrem::platform {

using Duration = std::chrono::steady_clock::duration;

// The task pool. Started on first use and stopped at process exit.
// io(): the context of the calling task thread, so that the sockets and
// timers a task makes deliver their events to the thread it runs on; from
// any other thread, the one context that thread was given on its first call
// (the contexts in turn), where block_on also runs its tasks.
asio::io_context& io();
// Where a new task goes: the contexts in turn.
asio::any_io_executor executor();
// The number of task threads, and the executor of the i-th (i modulo that
// number): for work that keeps to one thread, such as a connection's
// operations beside the socket they wait on.
std::size_t task_threads();
asio::any_io_executor executor_at(std::size_t i);

// The blocking pool.
asio::thread_pool& blocking_pool();
// A blocking pool of one thread, for work that is serialised anyway (one
// lock around one SQLite connection): such work then stays on one thread,
// whose core and caches are warm from the last job, instead of waking
// whichever thread of the blocking pool has waited longest, and never holds
// several pool threads waiting on its lock.
asio::thread_pool& serial_pool();

namespace detail {
// Runs f on `pool` and resumes the caller on its own executor. The job owns
// the caller's completion handler, and with it the caller's frame, so the
// frame's locals it refers to outlive it.
template <class F>
auto run_on(asio::thread_pool& pool, F& f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        asio::post(pool, [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>)
              f();
            else
              value.emplace(f());
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await detail::run_on(blocking_pool(), f);
}

// Runs f on the serial pool and resumes the caller on its own executor.
template <class F>
auto run_serial(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await detail::run_on(serial_pool(), f);
}

// Runs an awaitable on the task pool and waits for it from a thread that is
// not a runtime thread (start-up, tests, the IPC driver). Exceptions of the
// task are rethrown here. The task runs on a strand of its own, so that it
// can be cancelled safely (see async.hpp), on the calling thread's context
// (io()): the pipes and sockets that thread made are served where the task
// runs.
template <class T>
T block_on(asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(asio::any_io_executor(io().get_executor())), std::move(task),
                        asio::use_future)
      .get();
}

}  // namespace vrem::platform
