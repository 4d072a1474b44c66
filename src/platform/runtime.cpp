#include "platform/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vrem::platform {
namespace {

// One io_context per thread: a task, and every socket and timer made on its
// thread, stay on that thread, so a socket event resumes the task that waits
// for it without waking another thread.
struct TaskThread {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread;
};

thread_local asio::io_context* current = nullptr;

struct TaskPool {
  std::vector<std::unique_ptr<TaskThread>> threads;
  std::atomic<unsigned> next{0};

  TaskPool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.push_back(std::make_unique<TaskThread>());
    for (auto& t : threads) {
      t->thread = std::thread([ctx = &t->ctx] {
        current = ctx;
        ctx->run();
      });
    }
  }
  ~TaskPool() {
    for (auto& t : threads) {
      t->guard.reset();
      t->ctx.stop();
    }
    for (auto& t : threads) t->thread.join();
  }
  asio::io_context& pick() { return threads[next.fetch_add(1, std::memory_order_relaxed) % threads.size()]->ctx; }
};

TaskPool& task_pool() {
  static TaskPool pool;
  return pool;
}

// The context a thread outside the pool was given on its first call: what it
// makes there and the tasks it waits for with block_on share one thread, so
// a pipe or socket it opened resumes its task without a hand-over.
thread_local asio::io_context* home = nullptr;

}  // namespace

asio::io_context& io() {
  if (current) return *current;
  if (!home) home = &task_pool().pick();
  return *home;
}

asio::any_io_executor executor() { return task_pool().pick().get_executor(); }

std::size_t task_threads() { return task_pool().threads.size(); }

asio::any_io_executor executor_at(std::size_t i) {
  auto& pool = task_pool();
  return pool.threads[i % pool.threads.size()]->ctx.get_executor();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

asio::thread_pool& serial_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace vrem::platform
