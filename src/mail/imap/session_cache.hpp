#pragma once
// One long-lived IMAP session per account, and the runner of the mail
// commands' IMAP operations on it.
//
// Each slot has a home: a strand on one task thread, picked for the slot
// when it is made (the thread with the fewest slots of this cache). `run`
// works there, so the session's socket is made on that thread and every
// wait on it resumes where the parsing runs, and the sessions of different
// accounts keep to different threads when there are enough of them.
//
// `run` takes the account's slot lock (FIFO: operations of one account run
// one after another, in the order they asked), drops unprobed a session kept
// from before the machine's last wake (platform::WakeMarks: its connection
// may be gone with nothing said, and a probe would only wait out its
// time-out), probes a session idle for more than `probe_after` with NOOP,
// logs in when there is no session, runs the
// operation under the caller's time-out and keeps or drops the session by
// the kind of the failure: Final and Auth keep it, Protocol drops it, a
// Connection failure or the time-out drops it and, when the session had been
// reused, logs in once more and runs the operation a second time. A failure
// that says the server broke the session's own state (session_broken: a
// "[SERVERBUG]", a BYE) drops it and runs the operation a second time on a
// new session whatever its kind, reused or not. No operation runs a third
// time.
//
// An operation asked `ahead` (a folder list) waits only for the operation
// that holds the session, not for the queue of the others (a burst of
// openings); operations asked ahead keep their own order.
//
// The core is generic over the session and the login so that its rules can
// be exercised with a fake session and clock; `SessionCache` is the real one.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mail/auth.hpp"
#include "mail/error.hpp"
#include "mail/imap/login.hpp"
#include "platform/async.hpp"
#include "platform/wake.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::imap {

struct SessionTimings {
  // A session idle for longer than this is probed with NOOP before use.
  std::chrono::steady_clock::duration probe_after = std::chrono::seconds(120);
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(10);
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using WakeMark = std::function<std::uint64_t()>;

// "IMAP (entrada): o servidor {host} não respondeu em {n} s.", kind Connection.
MailError operation_timeout(std::string_view host, std::chrono::steady_clock::duration limit);
// The one line of a reconnect of a reused session.
void log_reconnect(std::string_view account_id);

namespace detail {
template <class A>
struct awaited;
template <class T>
struct awaited<asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

template <class S>
class BasicSessionCache {
 public:
  using Session = S;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Login = std::function<asio::awaitable<std::expected<S, MailError>>(const shared::mail::MailAccount&,
                                                                            const auth::Auth&)>;

  struct Slot {
    Slot(TimePoint now, std::uint64_t mark, std::size_t thread)
        : thread(thread), home(asio::make_strand(platform::executor_at(thread))), last_used(now), mark(mark) {}
    std::size_t thread;  // the task thread of `home`
    asio::strand<asio::any_io_executor> home;
    platform::AsyncMutex lock;   // the session
    platform::AsyncMutex queue;  // the operations not asked ahead, before they take `lock`
    std::optional<S> session;
    TimePoint last_used;  // when the server last answered an operation here
    std::uint64_t mark;   // the wake mark at that time
  };

  explicit BasicSessionCache(Login login, SessionTimings timings = {},
                             SteadyNow now = &std::chrono::steady_clock::now, WakeMark mark = &platform::wake_mark)
      : login_(std::move(login)), timings_(timings), now_(std::move(now)), mark_(std::move(mark)) {}
  BasicSessionCache(const BasicSessionCache&) = delete;
  BasicSessionCache& operator=(const BasicSessionCache&) = delete;

  // The account's slot, created empty when there is none.
  std::shared_ptr<Slot> slot(std::string_view account_id) {
    std::lock_guard guard(mutex_);
    if (auto it = slots_.find(account_id); it != slots_.end()) return it->second;
    std::vector<std::size_t> homed(platform::task_threads(), 0);
    for (const auto& [id, s] : slots_) ++homed[s->thread % homed.size()];
    const auto thread = static_cast<std::size_t>(std::min_element(homed.begin(), homed.end()) - homed.begin());
    auto created = std::make_shared<Slot>(now_(), mark_(), thread);
    slots_.emplace(std::string(account_id), created);
    return created;
  }

  // Where the account's operations run: the home of its slot.
  asio::any_io_executor home(std::string_view account_id) { return slot(account_id)->home; }

  // Forgets the account's slot. A run in progress finishes on the slot it
  // holds; the next run makes a new slot and logs in again.
  void invalidate(std::string_view account_id) {
    std::lock_guard guard(mutex_);
    if (auto it = slots_.find(account_id); it != slots_.end()) slots_.erase(it);
  }

  // `op` (S& -> awaitable<expected<T, MailError>>) may be called twice, the
  // second time on a new session: it must own copies of its inputs.
  // Runs on the slot's home and resumes the caller on its own executor.
  template <class Op>
  auto run(shared::mail::MailAccount account, auth::Auth auth, std::chrono::steady_clock::duration timeout, Op op,
           bool ahead = false) -> asio::awaitable<typename detail::awaited<std::invoke_result_t<Op&, S&>>::type> {
    using R = typename detail::awaited<std::invoke_result_t<Op&, S&>>::type;
    auto held = slot(account.id);
    std::optional<R> out;
    auto home = held->home;
    co_await asio::co_spawn(home, run_home(std::move(held), std::move(account), std::move(auth), timeout,
                                           std::move(op), ahead, &out),
                            asio::use_awaitable);
    co_return std::move(*out);
  }

 private:
  template <class Op, class R>
  asio::awaitable<void> run_home(std::shared_ptr<Slot> held, shared::mail::MailAccount account, auth::Auth auth,
                                 std::chrono::steady_clock::duration timeout, Op op, bool ahead,
                                 std::optional<R>* out) {
    // The queue's turn is released after the session's, so an operation
    // asked ahead meanwhile takes the session before the next in the queue.
    std::optional<platform::AsyncMutex::Guard> turn;
    if (!ahead) turn.emplace(co_await held->queue.lock());
    out->emplace(co_await run_locked(std::move(held), std::move(account), std::move(auth), timeout, std::move(op)));
  }

  template <class Op>
  auto run_locked(std::shared_ptr<Slot> held, shared::mail::MailAccount account, auth::Auth auth,
                  std::chrono::steady_clock::duration timeout, Op op)
      -> asio::awaitable<typename detail::awaited<std::invoke_result_t<Op&, S&>>::type> {
    auto guard = co_await held->lock.lock();
    const std::uint64_t mark = mark_();
    if (held->session && held->mark != mark) {
      held->session.reset();
    } else if (held->session && now_() - held->last_used > timings_.probe_after) {
      auto alive = co_await platform::within(timings_.probe_timeout, probe(*held->session));
      if (!alive || !*alive) held->session.reset();
    }
    bool reused = held->session.has_value();
    bool again = false;  // the operation runs a second time, on a new session
    for (;;) {
      if (!held->session) {
        auto fresh = co_await login_(account, auth);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        held->session.emplace(std::move(*fresh));
      }
      // Nothing reads what the server said between runs; do not let it pile up.
      held->session->discard_unsolicited();
      auto outcome = co_await platform::within(timeout, op(*held->session));
      MailError error;
      if (outcome) {
        if (*outcome) {
          held->last_used = now_();
          held->mark = mark;
          co_return std::move(*outcome);
        }
        error = std::move(outcome->error());
      } else {
        error = operation_timeout(account.imap.host, timeout);
      }
      if (error.session_broken) {
        // The server gave up on this connection's state: the session goes,
        // and the operation is asked once more on a new one.
        held->session.reset();
        if (again) co_return std::unexpected(std::move(error));
        log_reconnect(account.id);
        again = true;
        reused = false;
        continue;
      }
      switch (error.kind) {
        case MailErrorKind::Final:
        case MailErrorKind::Auth:
          held->last_used = now_();
          held->mark = mark;
          co_return std::unexpected(std::move(error));
        case MailErrorKind::Protocol:
          held->session.reset();
          co_return std::unexpected(std::move(error));
        case MailErrorKind::Connection:
          held->session.reset();
          if (!reused || again) co_return std::unexpected(std::move(error));
          log_reconnect(account.id);
          again = true;
          reused = false;
          break;
      }
    }
  }

  static asio::awaitable<bool> probe(S& session) {
    auto r = co_await session.noop();
    co_return static_cast<bool>(r);
  }

  Login login_;
  SessionTimings timings_;
  SteadyNow now_;
  WakeMark mark_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// The mail commands' cache of real sessions, logging in with connect_login.
class SessionCache : public BasicSessionCache<Session> {
 public:
  explicit SessionCache(ConnectOptions options = {}, SessionTimings timings = {},
                        SteadyNow now = &std::chrono::steady_clock::now, WakeMark mark = &platform::wake_mark);
};

}  // namespace vrem::mail::imap
