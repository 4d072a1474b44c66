#pragma once
// Runs awaitables side by side, each on the executor given for it (a strand
// of its own when none is), and waits for all of them; the values come back
// in the order of the tasks. A task that
// throws is answered by `on_throw` (a task must not be lost: its account
// would vanish from the answer).
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime.hpp"

namespace vrem::mail::service::detail {

template <class R, class OnThrow>
asio::awaitable<std::vector<R>> join_all(std::vector<asio::awaitable<R>> tasks, OnThrow on_throw,
                                         std::vector<asio::any_io_executor> where = {}) {
  struct Join {
    std::mutex mutex;
    std::size_t left = 0;
    std::function<void()> resume;  // set once the caller waits
    std::vector<std::optional<R>> values;
  };
  auto join = std::make_shared<Join>();
  join->left = tasks.size();
  join->values.resize(tasks.size());
  if (tasks.empty()) co_return std::vector<R>{};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto ex = i < where.size() && where[i] ? where[i] : asio::make_strand(platform::executor());
    asio::co_spawn(std::move(ex), std::move(tasks[i]),
                   [join, i, on_throw](std::exception_ptr e, R value) mutable {
                     std::function<void()> resume;
                     {
                       std::lock_guard guard(join->mutex);
                       if (e) join->values[i].emplace(on_throw(i, e));
                       else join->values[i].emplace(std::move(value));
                       if (--join->left == 0) resume = std::move(join->resume);
                     }
                     if (resume) resume();
                   });
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [join](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> resume = [held] {
          auto ex = asio::get_associated_executor(*held);
          asio::post(ex, std::move(*held));
        };
        std::unique_lock guard(join->mutex);
        if (join->left == 0) {
          guard.unlock();
          resume();
        } else {
          join->resume = std::move(resume);
        }
      },
      asio::use_awaitable);
  std::vector<R> out;
  out.reserve(join->values.size());
  for (auto& v : join->values) out.push_back(std::move(*v));
  co_return out;
}

}  // namespace vrem::mail::service::detail
