// IDLE watchers against Dovecot, one Dovecot user per watched account. A
// relay in front of the plain port shows what the watcher sent and when the
// server had it in IDLE; doveadm kicks and counts the connections.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "mail/imap/idle.hpp"
#include "mail/imap/login.hpp"
#include "platform/runtime.hpp"
#include "support/eventually.hpp"
#include "support/peers.hpp"
#include "support/recording_relay.hpp"

namespace idle = vrem::mail::idle;
namespace imap = vrem::mail::imap;
namespace auth = vrem::mail::auth;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::test::DovecotPeer;
using vrem::test::RecordingRelay;
using vrem::test::shared_peer;
using vrem::test::eventually;
using namespace std::chrono_literals;

namespace {

std::string new_user(DovecotPeer& peer, const std::string& name) {
  peer.add_user({name, "pw-" + name});
  peer.create_mailbox(name, "INBOX");
  return name;
}

MailAccount account(const std::string& user, const std::string& host, std::uint16_t port, MailSecurity security) {
  MailAccount a;
  a.id = "id-" + user;
  a.username = user;
  a.imap = {host, port, security};
  return a;
}

// Production behaviour with the waits shrunk: a reconnection comes at once.
idle::WatchDeps quick(const DovecotPeer& peer) {
  idle::WatchDeps d;
  d.timings.step = 10s;
  d.timings.first_backoff = 20ms;
  d.timings.max_backoff = 100ms;
  d.timings.after_auth_failure = 100ms;
  d.options.tls.extra_ca_file = peer.ca_file();
  return d;
}

std::string message(const std::string& subject) {
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

// An APPEND on a connection of its own (TLS), as another client would.
void append_over_imap(DovecotPeer& peer, const std::string& user, const std::string& subject) {
  auto a = account(user, peer.host(), peer.imaps_port(), MailSecurity::Tls);
  imap::ConnectOptions o;
  o.tls.extra_ca_file = peer.ca_file();
  auto s = vrem::platform::block_on(imap::login_once(a, auth::PasswordCredential{"pw-" + user}, o));
  ASSERT_TRUE(s) << s.error().text();
  auto r = vrem::platform::block_on(s->append("INBOX", "", message(subject)));
  ASSERT_TRUE(r) << r.error().description();
  (void)vrem::platform::block_on(s->logout());
}

// A watcher task on the relay, counting its announcements.
struct Watcher {
  Watcher(DovecotPeer& peer, const std::string& user) : Watcher(peer, user, quick(peer)) {}
  Watcher(DovecotPeer& peer, const std::string& user, idle::WatchDeps deps)
      : relay(peer.plain_host(), peer.plain_port()),
        handle(vrem::platform::spawn(idle::watch(account(user, "127.0.0.1", relay.port(), MailSecurity::Plain),
                                                 auth::Auth::password("pw-" + user), [this] { ++calls; },
                                                 std::move(deps)))) {}
  ~Watcher() { handle.abort(); }
  // The server has answered `n` IDLE commands with its continuation.
  bool in_idle(std::size_t n) const { return relay.answers("+ ") >= n; }

  RecordingRelay relay;
  std::atomic<int> calls{0};
  vrem::platform::TaskHandle handle;
};

}  // namespace

TEST(IdleDovecot, AnAppendElsewhereAnnouncesOnce) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "idle1");
  Watcher w(peer, user);
  ASSERT_TRUE(eventually([&] { return w.in_idle(1); })) << peer.log();
  EXPECT_EQ(w.calls, 0);  // a task's first entry announces nothing

  append_over_imap(peer, user, "chegou");
  ASSERT_TRUE(eventually([&] { return w.calls >= 1; }));
  // EXISTS and RECENT of the one message make one announcement, and the
  // watcher is back in IDLE on the same connection.
  ASSERT_TRUE(eventually([&] { return w.in_idle(2); }));
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.relay.connections(), 1u);
  EXPECT_EQ(w.relay.commands("EXAMINE"), 1u);
  EXPECT_EQ(w.relay.commands("SELECT"), 0u);
  EXPECT_EQ(w.relay.commands("IDLE"), 2u);
}

TEST(IdleDovecot, AKickedWatcherReconnectsAndAnnouncesOnceWithoutNewMail) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "idle2");
  Watcher w(peer, user);
  ASSERT_TRUE(eventually([&] { return w.in_idle(1); })) << peer.log();

  testing::internal::CaptureStderr();
  auto kicked = peer.doveadm({"kick", user});
  bool back = eventually([&] { return w.relay.connections() == 2 && w.in_idle(2) && w.calls >= 1; });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(kicked.exit_code, 0) << kicked.errors;
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(w.calls, 1);

  const std::string prefix = "[mail] IDLE de id-idle2 caiu: IMAP (entrada): ";
  std::istringstream lines(err);
  int dropped = 0;
  for (std::string line; std::getline(lines, line);) dropped += line.starts_with(prefix);
  EXPECT_EQ(dropped, 1) << err;
  EXPECT_EQ(w.relay.commands("LOGIN"), 2u);
  EXPECT_EQ(w.relay.commands("LOGOUT"), 0u);
}

TEST(IdleDovecot, ServerWithoutIdleParksAfterOneCapabilityAndLogout) {
  vrem::test::DovecotOptions o;
  o.users = {{"noidle", "pw-noidle"}};
  o.capability = "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE SORT THREAD=REFERENCES MOVE UIDPLUS";
  DovecotPeer peer(o);

  testing::internal::CaptureStderr();
  std::string err;
  {
    Watcher w(peer, "noidle");
    bool closed = eventually([&] { return w.relay.commands("LOGOUT") == 1 && w.relay.open_connections() == 0; });
    // A reconnection would come within the shrunk back-off; none may come.
    std::this_thread::sleep_for(500ms);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed) << err << peer.log();
    EXPECT_EQ(w.relay.connections(), 1u);
    EXPECT_EQ(w.relay.commands("CAPABILITY"), 1u);
    EXPECT_EQ(w.relay.commands("LOGOUT"), 1u);
    EXPECT_EQ(w.relay.commands("EXAMINE"), 0u);
    EXPECT_EQ(w.relay.commands("IDLE"), 0u);
    EXPECT_EQ(w.calls, 0);
    EXPECT_FALSE(w.handle.finished());  // parked, not ended
  }
  std::istringstream lines(err);
  std::vector<std::string> mail;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[mail]")) mail.push_back(line);
  EXPECT_EQ(mail, (std::vector<std::string>{"[mail] id-noidle: servidor sem IDLE; o aviso fica no polling de 60 s"}));
}

TEST(IdleDovecot, StopAllReturnsAtOnceAndTheConnectionsGo) {
  auto& peer = shared_peer<DovecotPeer>();
  auto a = new_user(peer, "idle3");
  auto b = new_user(peer, "idle4");
  idle::IdleWatchers table(quick(peer));
  auto login = [](const MailAccount& x) -> asio::awaitable<std::expected<auth::Auth, std::string>> {
    co_return auth::Auth::password("pw-" + x.username);
  };
  auto quiet = [](const std::string&) -> idle::Announce { return [] {}; };
  vrem::platform::block_on(table.ensure({account(a, peer.host(), peer.imaps_port(), MailSecurity::Tls),
                                         account(b, peer.host(), peer.imaps_port(), MailSecurity::Tls)},
                                        login, quiet));
  ASSERT_TRUE(eventually([&] { return peer.connections(a) == 1 && peer.connections(b) == 1; }))
      << peer.log();

  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  table.stop_all();
  auto took = std::chrono::steady_clock::now() - started;
  bool gone = eventually([&] { return peer.connections(a) == 0 && peer.connections(b) == 0; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(table.watched().empty());
  EXPECT_TRUE(gone);
  // A stopped watcher has not fallen: it writes nothing.
  EXPECT_EQ(err.find("[mail]"), std::string::npos) << err;
}

// The path to the server starts losing everything without closing anything
// (the network changed under a sleeping machine), a message arrives, and new
// connections go through again. The watcher is back in IDLE on a new
// connection and announces, within its silence bound, or soon after the
// desktop says it woke or the wall clock jumped, long before that bound.
TEST(IdleDovecot, ABlackHoledWatcherIsBackAndAnnouncesWithinItsBound) {
  auto& peer = shared_peer<DovecotPeer>();
  struct Case {
    const char* what;
    std::string user;
    idle::Duration silence;
    bool wake, jump;  // what the desktop or the clocks say while the path is lost
  } cases[] = {
      {"silent past its bound", "idlehole", 3s, false, false},
      {"the desktop said it woke", "idlewake", 300s, true, false},
      {"the wall clock jumped an hour", "idlejump", 300s, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_user(peer, c.user);
    std::atomic<std::uint64_t> wakes{0};
    std::atomic<bool> jumped{false};
    auto d = quick(peer);
    d.timings.step = 3s;
    d.timings.silence = c.silence;
    d.timings.tick = 200ms;
    d.wakes = [&wakes] { return wakes.load(); };
    d.wall_now = [&jumped] { return std::chrono::system_clock::now() + (jumped ? 1h : 0h); };
    // Until the next look at the clocks, the healthy bound of a round.
    const auto bound = (c.wake || c.jump ? d.timings.tick : c.silence) + d.timings.step;

    testing::internal::CaptureStderr();
    std::string err;
    bool back = false;
    {
      Watcher w(peer, c.user, d);
      bool idling = eventually([&] { return w.in_idle(1); });
      w.relay.black_hole();
      append_over_imap(peer, c.user, "durante o sono");
      if (c.wake) ++wakes;
      if (c.jump) jumped = true;
      w.relay.resume();
      // Seconds of margin past the bound for a loaded machine.
      back = idling && eventually([&] { return w.calls >= 1 && w.in_idle(2); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(bound + 10s));
      err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(back) << err << peer.log();
      EXPECT_EQ(w.calls, 1);
      EXPECT_EQ(w.relay.connections(), 2u);
      // The message's EXISTS reached the watcher on the new connection only.
      EXPECT_EQ(w.relay.answers("* 1 EXISTS"), 1u);
      // Nothing told the server: the lost connection is still there.
      EXPECT_EQ(peer.connections(c.user), 2);
    }
    EXPECT_NE(err.find("[mail] IDLE de id-" + c.user + " caiu: IMAP: DONE não respondeu a tempo."),
              std::string::npos)
        << err;
  }
}
