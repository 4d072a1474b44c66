#include "platform/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace vrem::platform {
namespace {

struct TaskPool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;

  TaskPool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~TaskPool() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

TaskPool& task_pool() {
  static TaskPool pool;
  return pool;
}

}  // namespace

asio::io_context& io() { return task_pool().ctx; }

asio::any_io_executor executor() { return task_pool().ctx.get_executor(); }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

}  // namespace vrem::platform
