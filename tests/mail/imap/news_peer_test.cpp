// The new-mail check against Dovecot, its INBOX marks moved with doveadm.
#include <gtest/gtest.h>

#include "mail/imap/login.hpp"
#include "mail/imap/news.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/recording_relay.hpp"

namespace imap = vrem::mail::imap;
namespace news = vrem::mail::news;
namespace auth = vrem::mail::auth;
using vrem::platform::block_on;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::test::DovecotPeer;
using vrem::test::shared_peer;

namespace {

// The password is built from the name as "pw-" plus the name, and login() builds it the same way,
// so the two must change together. Each test passes a name of its own, since all of them use one
// shared server.
std::string new_user(DovecotPeer& peer, const std::string& name) {
  peer.add_user({name, "pw-" + name});
  return name;
}

// Over TLS, or in the clear through `relay` when one is given.
imap::Session login(DovecotPeer& peer, const std::string& user, const vrem::test::RecordingRelay* relay = nullptr) {
  MailAccount a;
  a.id = "id-" + user;
  a.username = user;
  // The relay route is unencrypted because the tests compare the recorded commands as text.
  a.imap = relay ? vrem::shared::mail::MailServer{"127.0.0.1", relay->port(), MailSecurity::Plain}
                 : vrem::shared::mail::MailServer{peer.host(), peer.imaps_port(), MailSecurity::Tls};
  imap::ConnectOptions o;
  o.tls.extra_ca_file = peer.ca_file();
  auto s = block_on(imap::login_once(a, auth::PasswordCredential{"pw-" + user}, o));
  // The server's log goes into the exception, since the client's error alone seldom tells why
  // Dovecot refused a login.
  if (!s) throw std::runtime_error(s.error().text() + "\n" + peer.log());
  return std::move(*s);
}

// Every call logs in anew, so only the mark carries over from one check to the next, and the
// command tags start again with A0001 for LOGIN.
news::CheckResult check(DovecotPeer& peer, const std::string& user, std::optional<news::Mark> mark,
                        const vrem::test::RecordingRelay* relay = nullptr) {
  auto s = login(peer, user, relay);
  auto r = block_on(news::check_inbox(s, "id-" + user, mark));
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

std::string message(int n) {
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: m" + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.com>\r\n\r\nbody\r\n";
}

// Moves the INBOX's UIDVALIDITY and raises its UIDNEXT to at least `next`.
void set_marks(DovecotPeer& peer, const std::string& user, std::uint32_t validity, std::uint32_t next) {
  auto r = peer.doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(validity),
                         "--min-next-uid", std::to_string(next), "INBOX"});
  if (r.exit_code != 0) throw std::runtime_error("doveadm mailbox update: " + r.errors + r.output);
}

// Keeps the order of the summaries, so a comparison also proves newest first.
std::vector<std::uint32_t> uids(const news::CheckResult& r) {
  std::vector<std::uint32_t> out;
  for (const auto& s : r.summaries) out.push_back(s.uid);
  return out;
}

}  // namespace

// One mailbox goes through all the steps, and each step counts on the UIDNEXT the one before left:
// 120, then 125, 127 and at last 200 or more. The steps cannot be reordered or run alone.
TEST(NewsDovecot, MarksMoveAsTheInboxGrowsFallsAndChanges) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "news1");
  peer.create_mailbox(user, "INBOX");
  set_marks(peer, user, 7, 120);

  // No mark: nothing reported, the starting point recorded.
  auto first = check(peer, user, std::nullopt);
  EXPECT_TRUE(first.summaries.empty());
  EXPECT_EQ(first.new_mark, (news::Mark{7, 120}));
  // Unchanged: no new mark.
  auto same = check(peer, user, news::Mark{7, 120});
  EXPECT_TRUE(same.summaries.empty());
  EXPECT_FALSE(same.new_mark);

  // Five arrive (120..124), 121 and 123 unseen: those two, newest first.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> flags;
    if (i != 1 && i != 3) flags.push_back("\\Seen");
    // The later ranges hold only if the first arrival really takes UID 120, so the UID of each
    // append is checked.
    EXPECT_EQ(peer.append(user, "INBOX", message(i), flags), 120u + static_cast<std::uint32_t>(i));
  }
  vrem::test::RecordingRelay relay(peer.plain_host(), peer.plain_port());
  auto grew = check(peer, user, news::Mark{7, 120}, &relay);
  EXPECT_EQ(uids(grew), (std::vector<std::uint32_t>{123, 121}));
  // STATUS shows INBOX moved; then (QRESYNC enabled once for the session)
  // the new range searched, the two unseen fetched newest first.
  auto sent = relay.client_lines();
  // The first of the six lines is the LOGIN, which is not compared. The count is asserted because
  // the lines are then read by index.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1], "A0002 STATUS \"INBOX\" (UIDNEXT UIDVALIDITY)");
  EXPECT_EQ(sent[2], "A0003 ENABLE QRESYNC");
  EXPECT_EQ(sent[3], "A0004 EXAMINE \"INBOX\"");
  // The range starts at the mark's UIDNEXT, 120, and ends one below the server's, 125 - 1 = 124.
  EXPECT_EQ(sent[4], "A0005 UID SEARCH UID 120:124 UNSEEN");
  EXPECT_TRUE(sent[5].starts_with("A0006 UID FETCH 123,121 (")) << sent[5];
  // The mark takes the server's UIDNEXT, not the highest reported UID plus one, which would be
  // 124.
  EXPECT_EQ(grew.new_mark, (news::Mark{7, 125}));
  for (const auto& s : grew.summaries) {
    EXPECT_EQ(s.folder, "INBOX");
    EXPECT_EQ(s.account_id, "id-news1");
    EXPECT_EQ(s.uidvalidity, 7u);
    EXPECT_FALSE(s.seen);
  }
  EXPECT_EQ(grew.summaries[0].subject, "m3");

  // Two more, both seen: nothing reported, the mark moves.
  peer.append(user, "INBOX", message(5), {"\\Seen"});
  peer.append(user, "INBOX", message(6), {"\\Seen"});
  auto seen = check(peer, user, news::Mark{7, 125});
  EXPECT_TRUE(seen.summaries.empty());
  EXPECT_EQ(seen.new_mark, (news::Mark{7, 127}));

  // A mark past the server's UIDNEXT follows it down.
  auto fallen = check(peer, user, news::Mark{7, 130});
  EXPECT_TRUE(fallen.summaries.empty());
  EXPECT_EQ(fallen.new_mark, (news::Mark{7, 127}));

  // Another UIDVALIDITY: start again from the server's marks.
  set_marks(peer, user, 9, 200);
  auto changed = check(peer, user, news::Mark{7, 120});
  EXPECT_TRUE(changed.summaries.empty());
  ASSERT_TRUE(changed.new_mark);
  EXPECT_EQ(changed.new_mark->uidvalidity, 9u);
  // The next UID was only given a minimum of 200, so an exact value cannot be expected.
  EXPECT_GE(changed.new_mark->uidnext, 200u);
}

TEST(NewsDovecot, EightyNewGiveTheFiftyHighestAndTheMarkPassesAll) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "news2");
  peer.create_mailbox(user, "INBOX");
  // The expected UIDs are all counted from this starting mark, so the test needs no fixed numbers.
  auto start = check(peer, user, std::nullopt).new_mark;
  ASSERT_TRUE(start);
  for (int i = 0; i < 80; ++i) peer.append(user, "INBOX", message(i));
  auto r = check(peer, user, start);
  ASSERT_EQ(r.summaries.size(), 50u);
  EXPECT_EQ(r.summaries.front().uid, start->uidnext + 79);
  // With a starting UIDNEXT of n, the 80 arrivals take n to n + 79. The highest fifty end at n +
  // 30, and the thirty below them are passed over by the new mark, n + 80.
  EXPECT_EQ(r.summaries.back().uid, start->uidnext + 30);
  EXPECT_EQ(r.new_mark, (news::Mark{start->uidvalidity, start->uidnext + 80}));
}
