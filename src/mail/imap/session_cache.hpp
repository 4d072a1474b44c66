#pragma once
// One long-lived IMAP session per account, and the runner of the mail
// commands' IMAP operations on it.
//
// `run` takes the account's slot lock (FIFO: operations of one account run
// one after another, in the order they asked), probes a session idle for more
// than `probe_after` with NOOP, logs in when there is no session, runs the
// operation under the caller's time-out and keeps or drops the session by
// the kind of the failure: Final and Auth keep it, Protocol drops it, a
// Connection failure or the time-out drops it and, when the session had been
// reused, logs in once more and runs the operation a second time.
//
// The core is generic over the session and the login so that its rules can
// be exercised with a fake session and clock; `SessionCache` is the real one.
#include <asio/awaitable.hpp>

#include <chrono>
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

#include "mail/auth.hpp"
#include "mail/error.hpp"
#include "mail/imap/login.hpp"
#include "platform/async.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::imap {

struct SessionTimings {
  // A session idle for longer than this is probed with NOOP before use.
  std::chrono::steady_clock::duration probe_after = std::chrono::seconds(120);
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(10);
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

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
    explicit Slot(TimePoint now) : last_used(now) {}
    platform::AsyncMutex lock;
    std::optional<S> session;
    TimePoint last_used;  // when the server last answered an operation here
  };

  explicit BasicSessionCache(Login login, SessionTimings timings = {},
                             SteadyNow now = &std::chrono::steady_clock::now)
      : login_(std::move(login)), timings_(timings), now_(std::move(now)) {}
  BasicSessionCache(const BasicSessionCache&) = delete;
  BasicSessionCache& operator=(const BasicSessionCache&) = delete;

  // The account's slot, created empty when there is none.
  std::shared_ptr<Slot> slot(std::string_view account_id) {
    std::lock_guard guard(mutex_);
    if (auto it = slots_.find(account_id); it != slots_.end()) return it->second;
    auto created = std::make_shared<Slot>(now_());
    slots_.emplace(std::string(account_id), created);
    return created;
  }

  // Forgets the account's slot. A run in progress finishes on the slot it
  // holds; the next run makes a new slot and logs in again.
  void invalidate(std::string_view account_id) {
    std::lock_guard guard(mutex_);
    if (auto it = slots_.find(account_id); it != slots_.end()) slots_.erase(it);
  }

  // `op` (S& -> awaitable<expected<T, MailError>>) may be called twice, the
  // second time on a new session: it must own copies of its inputs.
  template <class Op>
  auto run(shared::mail::MailAccount account, auth::Auth auth, std::chrono::steady_clock::duration timeout, Op op)
      -> asio::awaitable<typename detail::awaited<std::invoke_result_t<Op&, S&>>::type> {
    auto held = slot(account.id);
    auto guard = co_await held->lock.lock();
    if (held->session && now_() - held->last_used > timings_.probe_after) {
      auto alive = co_await platform::within(timings_.probe_timeout, probe(*held->session));
      if (!alive || !*alive) held->session.reset();
    }
    bool reused = held->session.has_value();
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
          co_return std::move(*outcome);
        }
        error = std::move(outcome->error());
      } else {
        error = operation_timeout(account.imap.host, timeout);
      }
      switch (error.kind) {
        case MailErrorKind::Final:
        case MailErrorKind::Auth:
          held->last_used = now_();
          co_return std::unexpected(std::move(error));
        case MailErrorKind::Protocol:
          held->session.reset();
          co_return std::unexpected(std::move(error));
        case MailErrorKind::Connection:
          held->session.reset();
          if (!reused) co_return std::unexpected(std::move(error));
          log_reconnect(account.id);
          reused = false;
          break;
      }
    }
  }

 private:
  static asio::awaitable<bool> probe(S& session) {
    auto r = co_await session.noop();
    co_return static_cast<bool>(r);
  }

  Login login_;
  SessionTimings timings_;
  SteadyNow now_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// The mail commands' cache of real sessions, logging in with connect_login.
class SessionCache : public BasicSessionCache<Session> {
 public:
  explicit SessionCache(ConnectOptions options = {}, SessionTimings timings = {},
                        SteadyNow now = &std::chrono::steady_clock::now);
};

}  // namespace vrem::mail::imap
