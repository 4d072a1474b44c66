// The operation runner's rules on a fake session, login and clock: probing,
// what each failure does to the cached session, the one reconnect, FIFO order.
#include "mail/imap/session_cache.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace imap = vrem::mail::imap;
namespace auth = vrem::mail::auth;
using vrem::mail::MailError;
using vrem::mail::MailErrorKind;
using namespace std::chrono_literals;

namespace {

struct FakeSession {
  int id = 0;
  bool* probe_ok = nullptr;
  int* noops = nullptr;
  std::size_t* unsolicited = nullptr;

  asio::awaitable<std::expected<void, MailError>> noop() {
    ++*noops;
    if (*probe_ok) co_return std::expected<void, MailError>{};
    co_return std::unexpected(MailError{"gone", std::nullopt, MailErrorKind::Connection});
  }
  void discard_unsolicited() { *unsolicited = 0; }
};

// Broken: a Final failure that says the server broke the session's state
// ("[SERVERBUG]"); Bye: a Connection failure after the server's BYE.
enum class Outcome { Ok, Final, Auth, Protocol, Connection, Timeout, Broken, Bye };

struct World {
  std::chrono::steady_clock::time_point now{};
  bool probe_ok = true;
  int noops = 0;
  int logins = 0;
  bool login_fails = false;
  std::size_t unsolicited = 0;
  std::deque<Outcome> outcomes;  // one per attempt of the operation
  std::vector<int> sessions_used;
  std::uint64_t wakes = 0;

  imap::BasicSessionCache<FakeSession> cache{
      [this](const vrem::shared::mail::MailAccount&,
             const auth::Auth&) -> asio::awaitable<std::expected<FakeSession, MailError>> {
        if (login_fails) co_return std::unexpected(MailError{"refused", std::nullopt, MailErrorKind::Auth});
        co_return FakeSession{++logins, &probe_ok, &noops, &unsolicited};
      },
      imap::SessionTimings{}, [this] { return now; }, [this] { return wakes; }};

  static vrem::shared::mail::MailAccount account() {
    vrem::shared::mail::MailAccount a;
    a.id = "acc-1";
    a.imap.host = "imap.example.com";
    return a;
  }

  // One run whose attempts answer the queued outcomes; the value is the id of
  // the session it ran on.
  std::expected<int, MailError> run(std::chrono::steady_clock::duration timeout = 50ms) {
    auto op = [this](FakeSession& s) -> asio::awaitable<std::expected<int, MailError>> {
      sessions_used.push_back(s.id);
      Outcome o = outcomes.empty() ? Outcome::Ok : outcomes.front();
      if (!outcomes.empty()) outcomes.pop_front();
      auto fail = [](MailErrorKind k) { return std::unexpected(MailError{"op failed", std::nullopt, k}); };
      switch (o) {
        case Outcome::Ok: co_return s.id;
        case Outcome::Final: co_return fail(MailErrorKind::Final);
        case Outcome::Auth: co_return fail(MailErrorKind::Auth);
        case Outcome::Protocol: co_return fail(MailErrorKind::Protocol);
        case Outcome::Connection: co_return fail(MailErrorKind::Connection);
        case Outcome::Timeout: co_await vrem::platform::sleep_for(1h); co_return s.id;
        case Outcome::Broken:
        case Outcome::Bye: {
          MailError e{"op failed", std::nullopt, o == Outcome::Broken ? MailErrorKind::Final : MailErrorKind::Connection};
          e.session_broken = true;
          co_return std::unexpected(std::move(e));
        }
      }
      co_return s.id;
    };
    return vrem::platform::block_on(cache.run(account(), auth::Auth::password("pw"), timeout, op));
  }

  bool has_session() { return cache.slot("acc-1")->session.has_value(); }
};

}  // namespace

TEST(SessionCache, ProbeFailureKindsAndTheOneReconnect) {
  using O = Outcome;
  struct Row {
    int idle_s;
    bool probe_ok;
    O first;
    O second;
    // expected
    std::optional<MailErrorKind> error;  // absent: success
    int logins;                          // during the run under test
    int noops;
    int reconnect_lines;
    bool kept;
  } rows[] = {
      {100, false, O::Ok, O::Ok, {}, 0, 0, 0, true},                     // no probe below the bound
      {120, false, O::Ok, O::Ok, {}, 0, 0, 0, true},                     // exactly 120 s is not more
      {130, true, O::Ok, O::Ok, {}, 0, 1, 0, true},                      // probed, kept
      {130, false, O::Ok, O::Ok, {}, 1, 1, 0, true},                     // dead session replaced silently
      {100, true, O::Final, O::Ok, MailErrorKind::Final, 0, 0, 0, true},
      {100, true, O::Auth, O::Ok, MailErrorKind::Auth, 0, 0, 0, true},
      {100, true, O::Protocol, O::Ok, MailErrorKind::Protocol, 0, 0, 0, false},
      {100, true, O::Connection, O::Ok, {}, 1, 0, 1, true},
      {130, true, O::Connection, O::Ok, {}, 1, 1, 1, true},               // a probed session counts as reused
      {100, true, O::Connection, O::Connection, MailErrorKind::Connection, 1, 0, 1, false},
      {100, true, O::Connection, O::Final, MailErrorKind::Final, 1, 0, 1, true},
      {100, true, O::Timeout, O::Ok, {}, 1, 0, 1, true},
      {100, true, O::Timeout, O::Timeout, MailErrorKind::Connection, 1, 0, 1, false},
      {130, false, O::Connection, O::Ok, MailErrorKind::Connection, 1, 1, 0, false},  // fresh session: no retry
      {130, false, O::Timeout, O::Ok, MailErrorKind::Connection, 1, 1, 0, false},
      // The server broke the session's state: a new session and one more run,
      // reused or fresh, and never a third.
      {100, true, O::Broken, O::Ok, {}, 1, 0, 1, true},
      {130, false, O::Broken, O::Ok, {}, 2, 1, 1, true},
      {130, false, O::Bye, O::Ok, {}, 2, 1, 1, true},
      {100, true, O::Broken, O::Broken, MailErrorKind::Final, 1, 0, 1, false},
      {100, true, O::Broken, O::Final, MailErrorKind::Final, 1, 0, 1, true},
      {100, true, O::Connection, O::Broken, MailErrorKind::Final, 1, 0, 1, false},
      {100, true, O::Broken, O::Connection, MailErrorKind::Connection, 1, 0, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "idle " << r.idle_s << " probe " << r.probe_ok << " first "
                                      << static_cast<int>(r.first) << " second " << static_cast<int>(r.second));
    World w;
    ASSERT_TRUE(w.run());  // opens the session
    w.now += std::chrono::seconds(r.idle_s);
    w.probe_ok = r.probe_ok;
    w.outcomes = {r.first, r.second};
    int logins_before = w.logins;
    testing::internal::CaptureStderr();
    auto result = w.run();
    std::string err = testing::internal::GetCapturedStderr();
    if (r.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *r.error);
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
    EXPECT_EQ(w.logins - logins_before, r.logins);
    EXPECT_EQ(w.noops, r.noops);
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = err.find("[mail] sessão IMAP caiu (acc-1); reconectando\n", p)) != std::string::npos; ++p)
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(r.reconnect_lines)) << err;
    EXPECT_EQ(w.has_session(), r.kept);
  }
}

// A session kept from before a wake is dropped without a probe (on a network
// that lost it silently, a NOOP would only wait out its time-out), however
// short the steady clock says it idled; one used after the wake is kept.
TEST(SessionCache, ASessionFromBeforeAWakeIsReplacedUnprobed) {
  World w;
  ASSERT_TRUE(w.run());
  w.now += 5s;  // a suspend does not move the steady clock
  w.wakes = 1;
  w.probe_ok = false;
  auto r = w.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(w.logins, 2);
  EXPECT_EQ(w.noops, 0);
  EXPECT_EQ(w.run(), 2);  // no further wake: the new session stays
  EXPECT_EQ(w.logins, 2);

  // A refusal is an answer from the server: the session it came on, opened
  // after the wake, is trusted next time.
  w.wakes = 2;
  w.outcomes = {Outcome::Final};
  EXPECT_FALSE(w.run());
  EXPECT_EQ(w.logins, 3);
  EXPECT_EQ(w.run(), 3);
  EXPECT_EQ(w.logins, 3);
}

TEST(SessionCache, TimeOutTextAndTheIdleClockAfterAnAnswer) {
  World w;
  w.outcomes = {Outcome::Timeout};
  auto r = w.run(20ms);  // a fresh session: returned at once
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "IMAP (entrada): o servidor imap.example.com não respondeu em 1 s.");
  EXPECT_EQ(r.error().kind, MailErrorKind::Connection);
  EXPECT_FALSE(w.has_session());

  // A Final failure counts as an answer: the idle clock restarts.
  ASSERT_TRUE(w.run());
  w.now += 100s;
  w.outcomes = {Outcome::Final};
  EXPECT_FALSE(w.run());
  w.now += 100s;  // 200 s since the first answer, 100 s since the last
  EXPECT_TRUE(w.run());
  EXPECT_EQ(w.noops, 0);
}

TEST(SessionCache, FailedLoginLeavesTheSlotEmptyAndIsTriedAgain) {
  World w;
  w.login_fails = true;
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_FALSE(w.has_session());
  w.login_fails = false;
  EXPECT_EQ(w.run(), 1);
  EXPECT_TRUE(w.sessions_used == std::vector<int>{1});  // the operation never ran without a session
}

TEST(SessionCache, QueuedRunsAreServedInOrderOnOneSession) {
  World w;
  std::vector<int> order;
  auto op_for = [&](int n) {
    return [&order, n](FakeSession& s) -> asio::awaitable<std::expected<int, MailError>> {
      order.push_back(n);
      if (n == 1) co_await vrem::platform::sleep_for(5ms);  // the others queue meanwhile
      co_return s.id;
    };
  };
  auto all = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = World::account();
    auto pw = auth::Auth::password("pw");
    auto [ord, e1, r1, e2, r2, e3, r3] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, w.cache.run(acc, pw, 1s, op_for(1)), asio::experimental::deferred),
            asio::co_spawn(ex, w.cache.run(acc, pw, 1s, op_for(2)), asio::experimental::deferred),
            asio::co_spawn(ex, w.cache.run(acc, pw, 1s, op_for(3)), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)ord;
    EXPECT_TRUE(!e1 && !e2 && !e3);
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(r3, 1);
  };
  vrem::platform::block_on(all());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(w.logins, 1);
}

// A run asked ahead (a folder list) waits for the run that holds the
// session, not for the queue behind it; the queue keeps its order.
TEST(SessionCache, ARunAskedAheadPassesTheQueue) {
  World w;
  std::vector<int> order;
  auto op_for = [&](int n) {
    return [&order, n](FakeSession& s) -> asio::awaitable<std::expected<int, MailError>> {
      order.push_back(n);
      co_await vrem::platform::sleep_for(n == 1 ? 20ms : 1ms);
      co_return s.id;
    };
  };
  auto all = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = World::account();
    auto pw = auth::Auth::password("pw");
    auto queued = [&](int n) { return asio::co_spawn(ex, w.cache.run(acc, pw, 1s, op_for(n)), asio::experimental::deferred); };
    auto ahead = [&]() -> asio::awaitable<std::expected<int, MailError>> {
      co_await vrem::platform::sleep_for(5ms);  // once 1 runs and 2 to 5 wait
      co_return co_await w.cache.run(acc, pw, 1s, op_for(9), true);
    };
    auto [ord, e1, r1, e2, r2, e3, r3, e4, r4, e5, r5, e9, r9] =
        co_await asio::experimental::make_parallel_group(queued(1), queued(2), queued(3), queued(4), queued(5),
                                                         asio::co_spawn(ex, ahead(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)ord;
    EXPECT_TRUE(!e1 && !e2 && !e3 && !e4 && !e5 && !e9);
    EXPECT_TRUE(r1 && r2 && r3 && r4 && r5 && r9);
  };
  vrem::platform::block_on(all());
  EXPECT_EQ(order, (std::vector<int>{1, 9, 2, 3, 4, 5}));
  EXPECT_EQ(w.logins, 1);
}

TEST(SessionCache, InvalidateDuringARunLetsItFinishAndTheNextRunLogsInAgain) {
  World w;
  w.unsolicited = 10000;
  auto op = [&](FakeSession& s) -> asio::awaitable<std::expected<int, MailError>> {
    EXPECT_EQ(w.unsolicited, 0u);  // emptied before the operation runs
    w.cache.invalidate("acc-1");
    co_return s.id;
  };
  auto first = vrem::platform::block_on(w.cache.run(World::account(), auth::Auth::password("pw"), 1s, op));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(w.run(), 2);
  EXPECT_EQ(w.logins, 2);
}
