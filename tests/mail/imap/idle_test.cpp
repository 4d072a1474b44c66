// IDLE watchers: the back-off between attempts, the table's rules, and the
// IDLE rounds on a scripted server.
#include "mail/imap/idle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/runtime.hpp"
#include "support/eventually.hpp"
#include "support/scripted_server.hpp"

namespace idle = vrem::mail::idle;
namespace imap = vrem::mail::imap;
namespace auth = vrem::mail::auth;
using vrem::mail::MailError;
using vrem::mail::MailErrorKind;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::test::expect;
using vrem::test::ScriptedImapServer;
using vrem::test::send;
using vrem::test::eventually;
using namespace std::chrono_literals;

namespace {

// The port defaults to 993 for tests that never reach a server; the scripted ones pass the port
// they listen on. Security is Plain, so no TLS handshake stands between the watcher and the
// script.
MailAccount account(std::string id, std::uint16_t port = 993) {
  MailAccount a;
  a.id = std::move(id);
  a.username = "alice";
  a.imap = {"127.0.0.1", port, MailSecurity::Plain};
  return a;
}

// A login that always fails (with the queued kinds, then Connection) and a
// sleep that records its waits and returns at once until `max` are recorded.
struct FailingWorld {
  // Guards the queues, `waits` and `clock`, which the watcher task changes while the test thread
  // polls them. `connects` is atomic, so a test can read it without the lock.
  std::mutex m;
  std::deque<MailErrorKind> kinds;
  std::deque<bool> long_attempts;  // the attempt lasts over a minute
  std::deque<vrem::mail::MailWait> hints;  // what each failure tells a watcher
  std::vector<std::chrono::seconds> waits;
  std::atomic<int> connects{0};
  // A hand-moved steady clock. It stands still except for a long attempt, so the other attempts
  // appear to take no time at all.
  std::chrono::steady_clock::time_point clock{};
  std::size_t max = 8;

  // The lambdas keep `this`, so the object has to outlive the watcher that uses these deps.
  // Timings are left at their defaults, and those are what the expected waits check.
  idle::WatchDeps deps() {
    idle::WatchDeps d;
    d.now = [this] {
      std::lock_guard g(m);
      return clock;
    };
    d.connect = [this](const MailAccount&, const auth::Auth&)
        -> asio::awaitable<std::expected<imap::Session, MailError>> {
      ++connects;
      MailErrorKind k = MailErrorKind::Connection;
      vrem::mail::MailWait hint = vrem::mail::MailWait::Backoff;
      {
        std::lock_guard g(m);
        // The three queues are consumed separately, one front entry per attempt, and an empty
        // queue means the default. With hints {Backoff, ServerLimit} and no kinds, the second
        // attempt fails as Connection with ServerLimit and the third is back to Backoff.
        if (!kinds.empty()) k = kinds.front(), kinds.pop_front();
        if (!hints.empty()) hint = hints.front(), hints.pop_front();
        if (!long_attempts.empty()) {
          // The clock moves while the attempt is still running, so the watcher sees 61 s between
          // its readings before and after it.
          if (long_attempts.front()) clock += 61s;
          long_attempts.pop_front();
        }
      }
      co_return std::unexpected(MailError{"falhou", std::nullopt, k, hint});
    };
    d.sleep = [this](idle::Duration wait) -> asio::awaitable<void> {
      bool more;
      {
        std::lock_guard g(m);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
        more = waits.size() < max;
      }
      // Once `max` waits are recorded the watcher stays in this hour-long sleep until it is
      // aborted. Otherwise it would go on adding waits and the comparison with an exact list would
      // fail.
      if (!more) co_await vrem::platform::sleep_for(1h);
    };
    return d;
  }

  std::vector<std::chrono::seconds> run() {
    auto h = vrem::platform::spawn(idle::watch(account("a"), auth::Auth::password("pw"), [] {}, deps()));
    // The result is not checked here: if the watcher stalls, the list comes back shorter than
    // `max` and the caller's comparison fails.
    eventually([&] {
      std::lock_guard g(m);
      return waits.size() >= max;
    });
    h.abort();
    std::lock_guard g(m);
    return waits;
  }
};

}  // namespace

TEST(IdleBackoff, WaitsBetweenFailedAttempts) {
  using S = std::vector<std::chrono::seconds>;
  // The waits double from 5 s, and 320 s is cut to 300 s. A refused login or a server limit puts
  // 300 s in place of that turn's wait, yet the doubling goes on underneath: 5, 300, 20 rather
  // than 5, 300, 10. An attempt of over a minute starts the series again, so the fourth failure in
  // the third case waits 5 s, not 40 s.
  struct Case {
    const char* name;
    std::deque<MailErrorKind> kinds;
    std::deque<bool> long_attempts;
    S waits;
    std::deque<vrem::mail::MailWait> hints = {};
  } cases[] = {
      {"quick failures", {}, {}, S{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {"refused login, then a quick failure", {MailErrorKind::Auth}, {}, S{300s, 10s, 20s}},
      {"a long attempt starts again", {}, {false, false, false, true}, S{5s, 10s, 20s, 5s, 10s}},
      {"the server at its limit of connections gives them back", {}, {}, S{5s, 300s, 20s},
       {vrem::mail::MailWait::Backoff, vrem::mail::MailWait::ServerLimit}},
  };
  for (auto& c : cases) {
    FailingWorld w;
    w.kinds = c.kinds;
    w.long_attempts = c.long_attempts;
    w.hints = c.hints;
    // The run ends after as many waits as the case lists, so a short list checks just the first
    // steps of the series.
    w.max = c.waits.size();
    EXPECT_EQ(w.run(), c.waits) << c.name;
  }
}

// A grant that only a new sign-in mends is not asked again by the watcher.
TEST(IdleBackoff, ARevokedGrantParksTheWatcher) {
  FailingWorld w;
  // One hint is enough: a second attempt would find the queue empty, get the ordinary Backoff and
  // show up as a second connect.
  w.hints = {vrem::mail::MailWait::SignIn};
  testing::internal::CaptureStderr();
  auto h = vrem::platform::spawn(idle::watch(account("a"), auth::Auth::password("pw"), [] {}, w.deps()));
  eventually([&] { return w.connects.load() >= 1; });
  // The fake sleep returns at once, so a watcher that retried would connect again well within this
  // time.
  std::this_thread::sleep_for(200ms);
  h.abort();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.connects.load(), 1);
  // No wait was recorded either, so the watcher parked without going through the back-off sleep.
  EXPECT_TRUE(w.waits.empty());
  EXPECT_NE(err.find("parado até entrar de novo"), std::string::npos) << err;
}

// The expected form is host|port|security|username|auth. A setting that enters this string makes
// the table restart a watcher when it changes; one left out can be edited without dropping the
// connection.
TEST(IdleTable, FingerprintHoldsTheConnectionSettingsOnly) {
  auto base = account("a");
  base.imap = {"imap.example.com", 993, MailSecurity::Tls};
  base.username = "ana@example.com";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they work on the
    // account they are given.
    void (*change)(MailAccount&);
    std::string fingerprint;
  } cases[] = {
      {"as stored", [](MailAccount&) {}, "imap.example.com|993|Tls|ana@example.com|Password"},
      {"STARTTLS on 143", [](MailAccount& a) { a.imap = {"imap.example.com", 143, MailSecurity::StartTls}; },
       "imap.example.com|143|StartTls|ana@example.com|Password"},
      {"plain", [](MailAccount& a) { a.imap.security = MailSecurity::Plain; },
       "imap.example.com|993|Plain|ana@example.com|Password"},
      {"Google", [](MailAccount& a) { a.auth = vrem::shared::mail::MailAuth::OauthGoogle; },
       "imap.example.com|993|Tls|ana@example.com|OauthGoogle"},
      {"Microsoft, another user", [](MailAccount& a) {
         a.auth = vrem::shared::mail::MailAuth::OauthMicrosoft;
         a.username = "bia";
       }, "imap.example.com|993|Tls|bia|OauthMicrosoft"},
      {"label, e-mail, SMTP and notify are not part of it", [](MailAccount& a) {
         a.label = "Casa";
         a.email = "outra@example.com";
         a.smtp = {"smtp.example.com", 465, MailSecurity::Tls};
         // Flipped rather than set, so the value differs from the base whatever the default is.
         a.notify = !a.notify;
       }, "imap.example.com|993|Tls|ana@example.com|Password"},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's change from leaking into the next.
    auto a = base;
    c.change(a);
    EXPECT_EQ(idle::fingerprint(a), c.fingerprint) << c.name;
  }
}

// The steps build on one table, and `connects` is a running total: two starts, then a third for
// the changed port. An unwanted restart in between would push the total past 3.
TEST(IdleTable, EnsureStartsDropsAndKeepsByFingerprint) {
  FailingWorld w;
  w.max = 1000;
  auto d = w.deps();
  // Replaces the recording sleep with a real hour, so a watcher fails its first connect and then
  // stays put. That makes `connects` a count of watchers started.
  d.sleep = [](idle::Duration) -> asio::awaitable<void> { co_await vrem::platform::sleep_for(1h); };
  idle::IdleWatchers table(d);
  auto quiet = [](const std::string&) -> idle::Announce { return [] {}; };
  auto noauth = [](const MailAccount&) -> asio::awaitable<std::expected<auth::Auth, std::string>> {
    co_return auth::Auth::password("pw");
  };
  // Blocks until the table has dealt with the whole list, so `watched()` can be checked right
  // after it. The watchers connect in tasks of their own, which is why `connects` has to be
  // polled.
  auto ensure = [&](std::vector<MailAccount> list, idle::AuthBuilder logins) {
    vrem::platform::block_on(table.ensure(std::move(list), std::move(logins), quiet));
  };

  auto a = account("a");
  auto b = account("b");
  ensure({a, b}, noauth);
  EXPECT_EQ(table.watched(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(eventually([&] { return w.connects == 2; }));

  // The same list: nothing new. Changes outside the fingerprint: kept.
  auto a2 = a;
  a2.label = "Outro";
  a2.signature = "--";
  a2.smtp.host = "smtp.example.com";
  a2.notify = false;
  ensure({a2, b}, noauth);
  ensure({a2, b}, noauth);
  // A new port: that watcher starts again.
  auto b2 = b;
  b2.imap.port = 143;
  ensure({a2, b2}, noauth);
  ASSERT_TRUE(eventually([&] { return w.connects == 3; }));
  // Time for a surplus restart to show; the poll above would already have passed on reaching 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.connects, 3);

  // A login that cannot be built: no entry, tried again next time.
  int tries = 0;
  auto failing = [&](const MailAccount& x) -> asio::awaitable<std::expected<auth::Auth, std::string>> {
    // Only this account is refused a login. The other two still get theirs, so they stay in the
    // table while the third is turned away.
    if (x.id == "nologin") {
      ++tries;
      co_return std::unexpected(std::string("sem senha"));
    }
    co_return auth::Auth::password("pw");
  };
  auto c = account("nologin");
  testing::internal::CaptureStderr();
  ensure({a2, b2, c}, failing);
  ensure({a2, b2, c}, failing);
  std::string err = testing::internal::GetCapturedStderr();
  // One try per `ensure` call: the failure is neither remembered nor retried within the call. The
  // check below shows that it also leaves the account's id out of stderr.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(err.find("nologin"), std::string::npos) << err;
  EXPECT_EQ(table.watched(), (std::vector<std::string>{"a", "b"}));

  // Stopping an id the table does not hold changes nothing; the list afterwards lacks just "a".
  table.stop("nobody");
  table.stop("a");
  EXPECT_EQ(table.watched(), (std::vector<std::string>{"b"}));
  // An empty list stops whatever is left, here "b".
  ensure({}, noauth);
  EXPECT_TRUE(table.watched().empty());
}

TEST(IdleRounds, OneAnnouncementPerRoundWithArrivalsOnly) {
  // The script goes on only when the client has sent a line, so the tags in the answers must match
  // the order of commands. The EXISTS in the EXAMINE answer gives the mailbox's starting size and
  // must not be announced.
  ScriptedImapServer server({{
      send("* OK ready\r\n"), expect(), send("A0001 OK logged in\r\n"),
      expect(), send("* CAPABILITY IMAP4rev1 IDLE\r\nA0002 OK done\r\n"),
      expect(), send("* 1 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\nA0003 OK done\r\n"),
      // Round 1: an EXPUNGE only.
      expect(), send("+ idling\r\n* 1 EXPUNGE\r\n"), expect(), send("A0004 OK done\r\n"),
      // Round 2: a flag change, then an EXISTS queued with the DONE answer.
      expect(), send("+ idling\r\n* 1 FETCH (FLAGS (\\Seen))\r\n"), expect(),
      send("* 2 EXISTS\r\nA0005 OK done\r\n"),
      // Round 3: several EXISTS.
      expect(), send("+ idling\r\n* 3 EXISTS\r\n* 4 EXISTS\r\n"), expect(),
      send("* 5 EXISTS\r\n* 1 RECENT\r\nA0006 OK done\r\n"),
      expect(), send("+ idling\r\n"), vrem::test::hold()}});
  std::atomic<int> calls{0};
  idle::WatchDeps d;
  d.timings.step = 2s;
  auto h = vrem::platform::spawn(
      idle::watch(account("a", server.port()), auth::Auth::password("pw"), [&] { ++calls; }, d));
  // The tenth line is the fourth IDLE: three lines to log in and examine, then IDLE and DONE for
  // three rounds, then IDLE again. By then the three rounds are complete.
  ASSERT_TRUE(eventually([&] { return server.lines().size() >= 10; }));
  std::this_thread::sleep_for(50ms);
  h.abort();
  auto lines = server.lines();
  EXPECT_EQ(lines[2], "A0003 EXAMINE \"INBOX\"");
  EXPECT_EQ(lines[3], "A0004 IDLE");
  EXPECT_EQ(lines[4], "DONE");
  EXPECT_EQ(lines[9], "A0007 IDLE");
  // Round 1 adds nothing, round 2 adds one for the EXISTS that came with the DONE answer, and
  // round 3 adds one for its three EXISTS.
  EXPECT_EQ(calls, 2);
}

TEST(IdleRounds, HowOneConnectionEnds) {
  // Uses up tags A0001 and A0002, so whatever is appended to it must start answering at A0003.
  auto logged = [](std::string caps) {
    return std::vector<vrem::test::Step>{send("* OK ready\r\n"), expect(), send("A0001 OK logged in\r\n"), expect(),
                                         send("* CAPABILITY IMAP4rev1 " + caps + "\r\nA0002 OK done\r\n")};
  };
  auto with = [](std::vector<vrem::test::Step> a, std::vector<vrem::test::Step> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto examined = std::vector<vrem::test::Step>{expect(), send("A0003 OK done\r\n")};
  struct Case {
    const char* name;
    std::vector<vrem::test::Step> script;
    std::string error;  // empty: success
    // Compared only when an error is expected; the success case leaves it value-initialised.
    MailErrorKind kind;
    std::vector<std::string> lines;
  } cases[] = {
      {"no IDLE: parked after LOGOUT, no EXAMINE", with(logged("MOVE"), {expect(), send("A0003 OK bye\r\n")}), "",
       {}, {"A0001 LOGIN \"alice\" \"pw\"", "A0002 CAPABILITY", "A0003 LOGOUT"}},
      {"DONE never answered", with(with(logged("IDLE"), examined), {expect(), send("+ idling\r\n"), expect(), vrem::test::hold()}),
       "IMAP: DONE não respondeu a tempo.", MailErrorKind::Protocol,
       {"A0001 LOGIN \"alice\" \"pw\"", "A0002 CAPABILITY", "A0003 EXAMINE \"INBOX\"", "A0004 IDLE", "DONE"}},
      {"the IDLE bound ends a quiet IDLE and starts another",
       with(with(logged("IDLE"), examined),
            {expect(), send("+ idling\r\n* OK still here\r\n"), expect(), send("A0004 OK done\r\n"), expect(),
             vrem::test::close_now()}),
       "IMAP (entrada): a conexão caiu.", MailErrorKind::Connection,
       {"A0001 LOGIN \"alice\" \"pw\"", "A0002 CAPABILITY", "A0003 EXAMINE \"INBOX\"", "A0004 IDLE", "DONE",
        "A0005 IDLE"}},
  };
  for (auto& c : cases) {
    ScriptedImapServer server({c.script});
    idle::WatchDeps d;
    d.timings.step = 300ms;
    // Ends a quiet IDLE after 100 ms, so the scripts get their DONE without sending any news.
    // `step` then gives the answer to it 300 ms, which is what runs out in the unanswered case.
    d.timings.idle = 100ms;
    int calls = 0;
    auto a = account("a", server.port());
    auto login = auth::Auth::password("pw");
    idle::Announce announce = [&] { ++calls; };
    // Runs a single connection to its end, with no reconnection, so the result and the lines sent
    // belong to that one connection.
    auto r = vrem::platform::block_on(idle::watch_once(a, login, announce, false, d));
    if (c.error.empty()) {
      // The message is built only when the check fails, so `error()` is not read on a success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    // The full list is compared, so an extra command fails the case as surely as a missing one.
    EXPECT_EQ(server.lines(), c.lines) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

// A connection that goes silent in IDLE without closing (a path that drops
// everything), and one where the machine slept or the network changed: the
// watcher ends the IDLE, finds its DONE unanswered, and is back in IDLE on a
// new connection, announcing once, as mail may have come meanwhile.
TEST(IdleLiveness, ASilentOrWokenConnectionIsReplacedAndAnnounces) {
  // The last expect takes the DONE and the hold leaves it unanswered with the connection open, so
  // the watcher can learn of the loss only by running out of time.
  auto logged_in_idle = [] {
    return std::vector<vrem::test::Step>{send("* OK ready\r\n"), expect(), send("A0001 OK logged in\r\n"), expect(),
                                         send("* CAPABILITY IMAP4rev1 IDLE\r\nA0002 OK done\r\n"), expect(),
                                         send("A0003 OK done\r\n"), expect(), send("+ idling\r\n"), expect(),
                                         vrem::test::hold()};
  };
  struct Case {
    const char* what;
    std::function<void(idle::WatchDeps&, std::atomic<int>& looks)> adjust;
  } cases[] = {
      {"silent past its bound",
       [](idle::WatchDeps& d, std::atomic<int>&) { d.timings.silence = 200ms; }},
      {"the wall clock jumped an hour ahead of the steady one",
       [](idle::WatchDeps& d, std::atomic<int>& looks) {
         d.timings.tick = 50ms;
         // The first three looks give the true time; from the fourth on it is an hour ahead and
         // stays so. The jump thus happens once, after the watcher has had normal readings to
         // compare with.
         d.wall_now = [&looks] { return std::chrono::system_clock::now() + (++looks > 3 ? 1h : 0h); };
       }},
      {"the desktop said it resumed",
       [](idle::WatchDeps& d, std::atomic<int>& looks) {
         d.timings.tick = 50ms;
         // Goes from 0 to 1 at the fourth look and stays there, so it reports a single wake, not a
         // new one at each look.
         d.wakes = [&looks] { return ++looks > 3 ? 1u : 0u; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two copies of the script, one for the connection that is lost and one for its replacement.
    ScriptedImapServer server({logged_in_idle(), logged_in_idle()});
    std::atomic<int> looks{0}, calls{0};
    idle::WatchDeps d;
    d.timings.step = 300ms;
    d.timings.first_backoff = 20ms;
    // Set before `adjust`, which may replace it. A constant count keeps a real wake of the machine
    // running the tests out of the other cases.
    d.wakes = [] { return std::uint64_t{0}; };
    c.adjust(d, looks);
    auto h = vrem::platform::spawn(idle::watch(account("a", server.port()), auth::Auth::password("pw"),
                                               [&] { ++calls; }, d));
    const bool back = eventually([&] { return calls >= 1 && server.connections() == 2; });
    // Stopped as soon as it is back: the second connection is just as silent and would in time be
    // dropped too, adding another announcement.
    h.abort();
    ASSERT_TRUE(back) << testing::PrintToString(server.lines());
    EXPECT_EQ(calls, 1);
    const auto lines = server.lines();
    // Five lines from the first connection, LOGIN to DONE, and four from the second, LOGIN to
    // IDLE. It also guards the indexing below.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[3], "A0004 IDLE");
    EXPECT_EQ(lines[4], "DONE");  // the check, never answered
    // Tags start again at A0001, which shows this line belongs to a new session and not to the old
    // one.
    EXPECT_EQ(lines[5], "A0001 LOGIN \"alice\" \"pw\"");
  }
}

// A healthy connection of a quiet server stays in its one IDLE: no DONE,
// no other command, while nothing wakes the machine.
TEST(IdleLiveness, AHealthyQuietConnectionSendsNothingMore) {
  ScriptedImapServer server({{send("* OK ready\r\n"), expect(), send("A0001 OK logged in\r\n"), expect(),
                              send("* CAPABILITY IMAP4rev1 IDLE\r\nA0002 OK done\r\n"), expect(),
                              send("A0003 OK done\r\n"), expect(), send("+ idling\r\n"), expect(),
                              vrem::test::hold()}});
  idle::WatchDeps d;
  d.timings.step = 300ms;
  // About fifteen looks fit in the 300 ms below, so a look that wrongly ended the IDLE would have
  // many chances to show.
  d.timings.tick = 20ms;
  d.wakes = [] { return std::uint64_t{0}; };
  auto h = vrem::platform::spawn(idle::watch(account("a", server.port()), auth::Auth::password("pw"), [] {}, d));
  ASSERT_TRUE(eventually([&] { return server.lines().size() >= 4; }));
  std::this_thread::sleep_for(300ms);  // many looks at the clocks
  h.abort();
  // LOGIN, CAPABILITY, EXAMINE and IDLE; a fifth line would be a DONE or another command sent
  // without cause.
  EXPECT_EQ(server.lines().size(), 4u) << testing::PrintToString(server.lines());
}
