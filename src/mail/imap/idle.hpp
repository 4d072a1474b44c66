#pragma once
// IDLE watchers: one task per account holding a connection of its own in
// IDLE on the INBOX, announcing (with no detail) that new mail may be there.
//
// A watcher logs in on its own (never on the account's cached session),
// opens INBOX read-only and repeats IDLE rounds. A round ends after 1,500 s,
// after `silence` without a word from the server, and soon after the
// machine woke from sleep or its network changed; its DONE then shows
// whether the connection still lives. Any failure ends the
// connection and the next attempt comes after a back-off of 5 s doubling to
// 300 s (300 s after a refused login or when the server has all the
// connections it allows; 5 s again after an attempt that lasted over 60 s);
// a grant that needs a new sign-in parks the watcher. A server without IDLE
// parks the watcher for good. After a reconnection the watcher announces
// once as soon as it is back in IDLE, since mail may have arrived while it
// was away.
//
// `IdleWatchers` is the table of running watchers. The mail commands own the
// account list and the logins: `ensure` takes the builder of an account's
// `Auth` and the factory of its announce callback. The logins are built
// (keychain reads, which may wait on an unlock prompt) before the table is
// locked, so `stop` and `stop_all` never wait for them.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mail/auth.hpp"
#include "mail/error.hpp"
#include "mail/imap/connection.hpp"
#include "mail/imap/login.hpp"
#include "platform/async.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::idle {

using Duration = std::chrono::steady_clock::duration;

struct IdleTimings {
  Duration step = std::chrono::seconds(30);  // CAPABILITY, EXAMINE, IDLE, DONE, LOGOUT
  Duration idle = std::chrono::seconds(1500);  // one IDLE at most
  Duration first_backoff = std::chrono::seconds(5);
  Duration max_backoff = std::chrono::seconds(300);
  Duration after_auth_failure = std::chrono::seconds(300);
  Duration long_attempt = std::chrono::seconds(60);  // longer: the back-off starts again
  // An IDLE that hears nothing from the server this long (keep-alives
  // included) is ended, and its DONE must be answered within `step`.
  Duration silence = std::chrono::seconds(300);
  // How often an IDLE looks at the wake count and at the wall clock against
  // the steady one; a jump of more than `jump` between two looks (the
  // machine slept, or its clock was set) ends the IDLE the same way.
  Duration tick = std::chrono::seconds(15);
  Duration jump = std::chrono::seconds(30);
};

using Announce = std::function<void()>;
using AnnounceFactory = std::function<Announce(const std::string& account_id)>;
using AuthBuilder =
    std::function<asio::awaitable<std::expected<auth::Auth, std::string>>(const shared::mail::MailAccount&)>;
using Connect = std::function<asio::awaitable<std::expected<imap::Session, MailError>>(
    const shared::mail::MailAccount&, const auth::Auth&)>;

// What a watcher needs besides its account: the production values by
// default; tests shrink the timings and replace the login, sleep or clock.
struct WatchDeps {
  IdleTimings timings;
  Connect connect;  // empty: imap::connect_login with `options`
  imap::ConnectOptions options;
  std::function<asio::awaitable<void>(Duration)> sleep;  // empty: platform::sleep_for
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::function<std::chrono::system_clock::time_point()> wall_now;  // empty: the system clock
  std::function<std::uint64_t()> wakes;  // empty: platform::wake_count (resumes and network changes)
};

// "host|port|security|user|auth": the settings a watcher's connection uses.
std::string fingerprint(const shared::mail::MailAccount& account);

// Runs one IMAP step under `limit`; the time-out is "IMAP: {label} não
// respondeu a tempo." of kind Protocol.
template <class T>
asio::awaitable<std::expected<T, MailError>> step(std::string_view label, Duration limit,
                                                  asio::awaitable<imap::ImapResult<T>> op);
asio::awaitable<std::expected<void, MailError>> step(std::string_view label, Duration limit,
                                                     asio::awaitable<imap::ImapResult<void>> op);
MailError step_timeout(std::string_view label);

// Empties the session's queue of unsolicited responses; true when it held
// an EXISTS or RECENT.
bool drain_arrivals(imap::Session& session);

// One connection's life: success only when the server has no IDLE.
asio::awaitable<std::expected<void, MailError>> watch_once(const shared::mail::MailAccount& account,
                                                           const auth::Auth& login, const Announce& announce,
                                                           bool announce_on_entry, const WatchDeps& deps);
// A watcher task's body; ends only when aborted.
asio::awaitable<void> watch(shared::mail::MailAccount account, auth::Auth login, Announce announce, WatchDeps deps);

class IdleWatchers {
 public:
  explicit IdleWatchers(WatchDeps deps = {}) : deps_(std::move(deps)) {}
  ~IdleWatchers() { stop_all(); }
  IdleWatchers(const IdleWatchers&) = delete;
  IdleWatchers& operator=(const IdleWatchers&) = delete;

  // Drops the watchers of accounts gone, changed or ended (all of them for an
  // empty list), builds the logins of the missing ones without holding the
  // table, then starts those that were built, in list order. An account
  // whose login cannot be built is skipped silently and tried again next
  // time; so is one stopped (by `stop` or `stop_all`) while its login was
  // being built.
  asio::awaitable<void> ensure(std::vector<shared::mail::MailAccount> accounts, AuthBuilder auth_for,
                               AnnounceFactory announce_for);
  void stop(std::string_view account_id);
  // Aborts every watcher and returns at once.
  void stop_all();
  // The accounts with a table entry, in id order.
  std::vector<std::string> watched() const;

 private:
  struct Running {
    std::string fingerprint;
    platform::TaskHandle handle;
  };
  WatchDeps deps_;
  mutable std::mutex mutex_;
  std::map<std::string, Running, std::less<>> table_;
  // Stops counted, so that a login built across a stop is not started:
  // the number of the last stop_all, and of the last stop per account.
  std::uint64_t stops_ = 0;
  std::uint64_t last_stop_all_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> last_stop_;
};

// ---------------------------------------------------------------- inline

template <class T>
asio::awaitable<std::expected<T, MailError>> step(std::string_view label, Duration limit,
                                                  asio::awaitable<imap::ImapResult<T>> op) {
  std::string name(label);
  auto r = co_await platform::within(limit, std::move(op));
  if (!r) co_return std::unexpected(step_timeout(name));
  if (!*r) co_return std::unexpected(MailError::from(r->error()));
  co_return std::move(**r);
}

}  // namespace vrem::mail::idle
