#include "platform/async.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/diag.hpp"

namespace vrem::platform {
namespace detail {

// The state of every lock kind: how many hold it shared, whether one holds it
// alone, and the FIFO queue of waiters. A waiter is completed by posting its
// handler to the handler's own executor, never inline under `mu`.
class LockCore {
 public:
  using Completion = std::move_only_function<void(std::error_code)>;

  struct Waiter {
    std::uint64_t id;
    LockKind kind;
    Completion done;
  };

  bool try_take(LockKind kind) {
    std::lock_guard lk(mu);
    if (!queue.empty()) return false;
    return take_locked(kind);
  }

  // Returns the waiter id, or 0 when the lock was taken at once.
  std::uint64_t take_or_queue(LockKind kind, Completion done) {
    std::unique_lock lk(mu);
    if (queue.empty() && take_locked(kind)) {
      lk.unlock();
      done(std::error_code{});
      return 0;
    }
    std::uint64_t id = ++next_id;
    queue.push_back(Waiter{id, kind, std::move(done)});
    return id;
  }

  void cancel(std::uint64_t id) {
    Completion done;
    {
      std::lock_guard lk(mu);
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->id == id) {
          done = std::move(it->done);
          queue.erase(it);
          break;
        }
      }
    }
    // Removing a waiter at the head may let readers behind it in.
    grant_waiting();
    if (done) done(asio::error::operation_aborted);
  }

  void release(LockKind kind) {
    {
      std::lock_guard lk(mu);
      if (kind == LockKind::exclusive)
        exclusive = false;
      else
        --shared;
    }
    grant_waiting();
  }

 private:
  bool take_locked(LockKind kind) {
    if (exclusive) return false;
    if (kind == LockKind::exclusive) {
      if (shared > 0) return false;
      exclusive = true;
    } else {
      ++shared;
    }
    return true;
  }

  void grant_waiting() {
    std::vector<Completion> ready;
    {
      std::lock_guard lk(mu);
      while (!queue.empty() && take_locked(queue.front().kind)) {
        ready.push_back(std::move(queue.front().done));
        queue.pop_front();
      }
    }
    for (auto& r : ready) r(std::error_code{});
  }

  std::mutex mu;
  std::size_t shared = 0;
  bool exclusive = false;
  std::deque<Waiter> queue;
  std::uint64_t next_id = 0;
};

LockHold& LockHold::operator=(LockHold&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    kind_ = o.kind_;
  }
  return *this;
}

void LockHold::release() {
  if (auto core = std::move(core_)) core->release(kind_);
}

std::shared_ptr<LockCore> make_lock_core() { return std::make_shared<LockCore>(); }

namespace {

template <class Token>
auto async_take(std::shared_ptr<LockCore> core, LockKind kind, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [core, kind](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, platform::executor());
        // The completion always goes through the handler's executor.
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        LockCore::Completion done = [ex, shared_handler](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(shared_handler), ec]() mutable { (*h)(ec); });
        };
        std::uint64_t id = core->take_or_queue(kind, std::move(done));
        if (id != 0 && slot.is_connected()) {
          std::weak_ptr<LockCore> weak = core;
          slot.assign([weak, id](asio::cancellation_type_t) {
            if (auto c = weak.lock()) c->cancel(id);
          });
        }
      },
      token);
}

}  // namespace

asio::awaitable<LockHold> acquire(std::shared_ptr<LockCore> core, LockKind kind) {
  co_await async_take(core, kind, asio::use_awaitable);
  co_return LockHold(std::move(core), kind);
}

std::optional<LockHold> try_acquire(const std::shared_ptr<LockCore>& core, LockKind kind) {
  if (!core->try_take(kind)) return std::nullopt;
  return LockHold(core, kind);
}

namespace {

// Runs op and notes whether it ended before any cancellation reached it.
asio::awaitable<void> noting_end(asio::awaitable<void> op, bool* ended_uncancelled) {
  co_await std::move(op);
  *ended_uncancelled = (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> run_within(Duration limit, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  bool ended_uncancelled = false;
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, noting_end(std::move(op), &ended_uncancelled), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  // The timer's completion ran first, but the operation had already ended
  // on its own (its completion was queued behind the timer's): its result
  // is there and wins.
  co_return !op_error && ended_uncancelled;
}

}  // namespace detail

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct TaskHandle::State {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

namespace {

// An operation that had already completed when the signal came, but whose
// coroutine had not resumed yet, misses it; the operation started next would
// then wait on. So the signal is repeated until the task has ended.
void keep_aborting(std::shared_ptr<TaskHandle::State> s) {
  if (s->finished.load()) return;
  s->signal.emit(asio::cancellation_type::terminal);
  auto timer = std::make_shared<asio::steady_timer>(s->strand, std::chrono::milliseconds(5));
  timer->async_wait([s, timer](std::error_code) { keep_aborting(s); });
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { keep_aborting(s); });
}

bool TaskHandle::finished() const { return state_ && state_->finished.load(); }

TaskHandle spawn(asio::awaitable<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(executor());
  auto s = h.state_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   s->finished.store(true);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& err) {
                     if (err.code() != asio::error::operation_aborted) diag("task", "ended by failure: {}", err.what());
                   } catch (const std::exception& err) {
                     diag("task", "ended by failure: {}", err.what());
                   } catch (...) {
                     diag("task", "ended by an unknown failure");
                   }
                 }));
  return h;
}

}  // namespace vrem::platform
