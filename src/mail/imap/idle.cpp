/*
 * Keeps a connection per mail account waiting in IMAP IDLE on INBOX and calls an announce callback
 * when the server reports new messages. IdleWatchers holds the table of running tasks; ensure
 * spawns watch for an account, watch repeats watch_once with growing waits, and watch_once
 * connects, opens INBOX and cycles through IDLE, wait and DONE. A wake of the machine or a jump of
 * the clock ends a wait early, and the DONE that follows shows whether the connection still lives.
 * The table and the stop counters are shared between callers and are touched under the mutex.
 */
#include "mail/imap/idle.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "platform/diag.hpp"
#include "platform/runtime.hpp"
#include "platform/wake.hpp"

namespace vrem::mail::idle {

namespace {

using shared::mail::MailAccount;

// Both count as news for the announce callback; other responses, such as an expunge, do not.
bool is_arrival(const imap::Response& r) {
  return std::holds_alternative<imap::Exists>(r) || std::holds_alternative<imap::Recent>(r);
}

asio::awaitable<std::expected<imap::Session, MailError>> do_connect(const MailAccount& account,
                                                                    const auth::Auth& login, const WatchDeps& deps) {
  if (deps.connect) co_return co_await deps.connect(account, login);
  co_return co_await imap::connect_login(account, login, deps.options);
}

// Ends when the desktop says the machine resumed or its network changed,
// or when the wall clock moved more than `jump` against the steady one
// between two looks: the connection may be gone with nothing said.
asio::awaitable<void> woken(const WatchDeps& deps) {
  const auto& t = deps.timings;
  auto wakes = [&deps] { return deps.wakes ? deps.wakes() : platform::wake_count(); };
  auto steady_now = [&deps] { return deps.now ? deps.now() : std::chrono::steady_clock::now(); };
  auto wall_now = [&deps] { return deps.wall_now ? deps.wall_now() : std::chrono::system_clock::now(); };
  // The first look starts listening, which may wait on the system bus.
  std::uint64_t seen = 0;
  if (deps.wakes) seen = deps.wakes();
  else seen = co_await platform::run_blocking([] { return platform::wake_count(); });
  auto steady = steady_now();
  auto wall = wall_now();
  for (;;) {
    co_await platform::sleep_for(t.tick);
    const auto steady_then = steady_now();
    const auto wall_then = wall_now();
    // Time the wall clock gained over the steady one since the last look. If the steady clock
    // moved 30 s and the wall clock 3630 s, drift is one hour; a clock set back gives a negative
    // drift, hence the test on both sides.
    const auto drift = (wall_then - wall) - (steady_then - steady);
    if (wakes() != seen || drift > t.jump || drift < -t.jump) co_return;
    // Both bases move at each look, so small clock corrections do not add up to a jump over a long
    // IDLE.
    steady = steady_then;
    wall = wall_then;
  }
}

// The IDLE's next response, at most `silence` without one; none when that
// time passed or the machine woke first.
asio::awaitable<imap::ImapResult<std::optional<imap::Response>>> wait_or_wake(imap::Session& s, const WatchDeps& deps) {
  auto ex = co_await asio::this_coro::executor;
  // The first operation to end cancels the other, and the group completes once both are done, so
  // neither still uses the session or deps after this line.
  auto [order, waited_ep, waited, woken_ep] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, s.idle_wait(deps.timings.silence), asio::experimental::deferred),
          asio::co_spawn(ex, woken(deps), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)woken_ep;
  // order[0] is the index of the operation that ended first: 0 is the server's response, 1 the
  // wake. An exception from the wait also becomes "no response", which leaves it to the next DONE
  // to find a broken connection.
  if (order[0] != 0 || waited_ep) co_return std::optional<imap::Response>{};
  co_return std::move(waited);
}

// Compares the whole name in any ASCII case: "idle" matches, a longer name such as "IDLEX" does
// not.
bool has_idle(const std::vector<std::string>& caps) {
  return std::any_of(caps.begin(), caps.end(), [](const std::string& c) {
    return c.size() == 4 && std::equal(c.begin(), c.end(), "IDLE", [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
           });
  });
}

}  // namespace

// ensure restarts a watcher when this text changes. The login itself is not part of it, so a new
// login alone leaves the running watcher in place; stop followed by ensure starts one with a fresh
// login.
std::string fingerprint(const MailAccount& account) {
  return fmt::format("{}|{}|{}|{}|{}", account.imap.host, account.imap.port,
                     shared::mail::diagnostic_name(account.imap.security), account.username,
                     shared::mail::diagnostic_name(account.auth));
}

MailError step_timeout(std::string_view label) {
  return MailError{fmt::format("IMAP: {} não respondeu a tempo.", label), std::nullopt, MailErrorKind::Protocol};
}

// Folds two kinds of failure into one MailError: the outer result is empty when the limit passed,
// the inner one carries the error of the operation itself.
asio::awaitable<std::expected<void, MailError>> step(std::string_view label, Duration limit,
                                                     asio::awaitable<imap::ImapResult<void>> op) {
  std::string name(label);
  auto r = co_await platform::within(limit, std::move(op));
  if (!r) co_return std::unexpected(step_timeout(name));
  if (!*r) co_return std::unexpected(MailError::from(r->error()));
  co_return std::expected<void, MailError>{};
}

// The short cut skips the test, not the take: the queue is emptied even after the first arrival
// was found.
bool drain_arrivals(imap::Session& session) {
  bool any = false;
  while (auto r = session.take_unsolicited()) any = any || is_arrival(*r);
  return any;
}

// Succeeds when the server has no IDLE, and otherwise returns with an error once the connection
// fails; the loop below has no successful end.
asio::awaitable<std::expected<void, MailError>> watch_once(const MailAccount& account, const auth::Auth& login,
                                                           const Announce& announce, bool announce_on_entry,
                                                           const WatchDeps& deps) {
  const auto& t = deps.timings;
  auto connected = co_await do_connect(account, login, deps);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  imap::Session& s = *connected;

  auto caps = co_await step("CAPABILITY", t.step, s.capability());
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  if (!has_idle(*caps)) {
    (void)co_await platform::within(t.step, s.logout());
    co_return std::expected<void, MailError>{};
  }
  // EXAMINE opens INBOX read-only, so watching changes no message flags. Its answer includes the
  // current message count, which is dropped below because it is no new arrival.
  auto opened = co_await step("EXAMINE", t.step, s.examine("INBOX"));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  (void)drain_arrivals(s);

  for (;;) {
    if (auto in = co_await step("IDLE", t.step, s.idle_start()); !in) co_return std::unexpected(std::move(in.error()));
    // Announced after IDLE has begun: mail that came while disconnected is picked up by this call,
    // and later mail by the IDLE, with no gap between them.
    if (announce_on_entry) {
      announce_on_entry = false;
      announce();
    }
    // The engine restarts its own time-out at every keep-alive; the outer
    // bound ends the IDLE after `idle` however chatty the server is.
    auto waited = co_await platform::within(t.idle, wait_or_wake(s, deps));
    bool arrival = false;
    if (waited) {
      if (!*waited) co_return std::unexpected(MailError::from(waited->error()));
      // Three layers are unwrapped in turn: the time limit, the IMAP result and the optional
      // response. A wake or a silent period leaves the last one empty, so there is no arrival.
      arrival = **waited && is_arrival(***waited);
    }
    // Sent after a time-out or a wake as well. On a dead connection it fails or exceeds t.step,
    // and that error makes watch reconnect.
    if (auto out = co_await step("DONE", t.step, s.idle_done()); !out)
      co_return std::unexpected(std::move(out.error()));
    // Always emptied, so that what arrived in this round is not announced
    // again after the next one.
    bool queued = drain_arrivals(s);
    // One call per round, however many arrivals it brought.
    if (arrival || queued) announce();
  }
}

// The parameters are taken by value because the spawned task outlives the ensure call that starts
// it.
asio::awaitable<void> watch(MailAccount account, auth::Auth login, Announce announce, WatchDeps deps) {
  const auto& t = deps.timings;
  auto now = [&] { return deps.now ? deps.now() : std::chrono::steady_clock::now(); };
  Duration backoff = t.first_backoff;
  bool reconnected = false;
  for (;;) {
    auto started = now();
    auto r = co_await watch_once(account, login, announce, reconnected, deps);
    // An abort ends the connection's operations with errors of their own;
    // the task then ends quietly instead of reporting a fall and waiting.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // Parked instead of returning, since ensure drops finished tasks from the table and would
    // connect to the same server again on its next call.
    if (r) {
      platform::diag("mail", "{}: servidor sem IDLE; o aviso fica no polling de 60 s", account.id);
      // Parked: only an abort ends this.
      for (;;) co_await platform::sleep_for(std::chrono::hours(24));
    }
    if (r.error().wait == MailWait::SignIn) {
      // Nothing to ask until the user signs in again, which starts a new watcher.
      platform::diag("mail", "IDLE de {} parado até entrar de novo: {}", account.id, r.error().text());
      for (;;) co_await platform::sleep_for(std::chrono::hours(24));
    }
    // An attempt that lasted long enough counts as a working connection, so the waits start over.
    // This must come before the wait is chosen.
    if (now() - started > t.long_attempt) backoff = t.first_backoff;
    // A server at its limit of connections gets them back for the user's own
    // commands: the watcher waits the longest.
    Duration wait = r.error().kind == MailErrorKind::Auth        ? t.after_auth_failure
                    : r.error().wait == MailWait::ServerLimit ? t.max_backoff
                                                              : backoff;
    platform::diag("mail", "IDLE de {} caiu: {}", account.id, r.error().text());
    reconnected = true;
    if (deps.sleep)
      co_await deps.sleep(wait);
    else
      co_await platform::sleep_for(wait);
    // With a first wait of 5 s and a maximum of 60 s, the waits run 5, 10, 20, 40, 60, 60. The
    // value also doubles after a round that used one of the other two waits.
    backoff = std::min(backoff * 2, t.max_backoff);
  }
}

// ---------------------------------------------------------------- the table

asio::awaitable<void> IdleWatchers::ensure(std::vector<MailAccount> accounts, AuthBuilder auth_for,
                                           AnnounceFactory announce_for) {
  std::vector<const MailAccount*> missing;
  std::uint64_t seen_stops = 0;
  {
    std::lock_guard guard(mutex_);
    for (auto it = table_.begin(); it != table_.end();) {
      bool keep = false;
      // An empty account list keeps nothing. A finished task is dropped too, so its account counts
      // as missing and gets a new watcher.
      if (!accounts.empty() && !it->second.handle.finished()) {
        for (const auto& a : accounts)
          if (a.id == it->first && fingerprint(a) == it->second.fingerprint) keep = true;
      }
      if (keep) {
        ++it;
      } else {
        it->second.handle.abort();
        it = table_.erase(it);
      }
    }
    // The pointers stay valid across the awaits below because accounts lives in this coroutine's
    // frame and is not changed.
    for (const auto& a : accounts)
      if (!table_.contains(a.id)) missing.push_back(&a);
    seen_stops = stops_;
  }

  std::vector<std::pair<const MailAccount*, auth::Auth>> built;
  for (const MailAccount* a : missing) {
    auto login = co_await auth_for(*a);
    // An account whose login cannot be built is left out of the table, so the next ensure tries it
    // again.
    if (login) built.emplace_back(a, std::move(*login));
  }

  std::lock_guard guard(mutex_);
  // If stops_ was 3 at the snapshot and stop_all ran during the logins, last_stop_all_ is 4 and
  // nothing is started. A stop made before the snapshot has number 3 or less and holds nothing
  // back.
  if (last_stop_all_ > seen_stops) co_return;
  for (auto& [a, login] : built) {
    // Another ensure may have started this account meanwhile, or the list may name it twice; a
    // second watcher would be left running outside the table.
    if (table_.contains(a->id)) continue;
    if (auto s = last_stop_.find(a->id); s != last_stop_.end() && s->second > seen_stops) continue;
    auto handle = platform::spawn(watch(*a, std::move(login), announce_for(a->id), deps_));
    table_.emplace(a->id, Running{fingerprint(*a), std::move(handle)});
  }
}

void IdleWatchers::stop(std::string_view account_id) {
  std::lock_guard guard(mutex_);
  // Recorded even when no watcher is in the table, because an ensure may be waiting for this
  // account's login right now and must not start it afterwards.
  last_stop_.insert_or_assign(std::string(account_id), ++stops_);
  if (auto it = table_.find(account_id); it != table_.end()) {
    it->second.handle.abort();
    table_.erase(it);
  }
}

void IdleWatchers::stop_all() {
  std::lock_guard guard(mutex_);
  // Takes a number above those in last_stop_, and ensure tests it first for the whole batch, so
  // the entries for single accounts can be cleared.
  last_stop_all_ = ++stops_;
  last_stop_.clear();
  for (auto& [id, running] : table_) running.handle.abort();
  table_.clear();
}

// Includes parked tasks, and finished ones until the next ensure removes them, so an id here does
// not prove a live connection.
std::vector<std::string> IdleWatchers::watched() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, running] : table_) out.push_back(id);
  return out;
}

}  // namespace vrem::mail::idle
