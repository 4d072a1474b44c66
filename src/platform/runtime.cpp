#include "platform/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vrem::platform {
namespace {

// An io_context and a thread pool whose pending work can be destroyed ahead
// of their own destruction (the base classes keep that step protected).
struct Context : asio::io_context {
  Context() : asio::io_context(1) {}
  void drop_pending() { shutdown(); }
};

struct Pool : asio::thread_pool {
  explicit Pool(std::size_t threads) : asio::thread_pool(threads) {}
  void drop_pending() { shutdown(); }
};

// One io_context per thread: a task, and every socket and timer made on its
// thread, stay on that thread, so a socket event resumes the task that waits
// for it without waking another thread.
struct TaskThread {
  Context ctx;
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
  void stop() {
    for (auto& t : threads) {
      t->guard.reset();
      t->ctx.stop();
    }
  }
  void join() {
    for (auto& t : threads)
      if (t->thread.joinable()) t->thread.join();
  }
  void drop_pending() {
    for (auto& t : threads) t->ctx.drop_pending();
  }
  asio::io_context& pick() { return threads[next.fetch_add(1, std::memory_order_relaxed) % threads.size()]->ctx; }
};

// The task threads and both blocking pools, made together on first use and
// ended together at exit. The work still pending then (a task waiting on a
// socket, a job queued on a pool) is destroyed while every context still
// stands: a task's frame may hold a socket or timer of another thread's
// context, which it closes as it goes, and a pool's job holds the frame of
// the task it resumes.
struct Runtime {
  TaskPool tasks;
  Pool blocking{8};
  Pool serial{1};

  ~Runtime() {
    tasks.stop();
    blocking.stop();
    serial.stop();
    tasks.join();
    blocking.join();
    serial.join();
    tasks.drop_pending();
    blocking.drop_pending();
    serial.drop_pending();
  }
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

TaskPool& task_pool() { return runtime().tasks; }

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

asio::thread_pool& blocking_pool() { return runtime().blocking; }

asio::thread_pool& serial_pool() { return runtime().serial; }

}  // namespace vrem::platform
