// The mail service's operations on Dovecot: fetching with and without the
// read mark, the two "gone" texts, deletion with and without MOVE and
// UIDPLUS, and a message nested deeper than the IMAP parser reads.
#include <gtest/gtest.h>

#include "mail/service/service.hpp"
#include "mail/service/dovecot_fixture.hpp"
#include "mail/service/unified.hpp"

namespace vrem::test::mailsvc {
namespace {

namespace service = vrem::mail::service;

// A message of `levels` multipart/mixed parts, one inside the other, around
// one line of text.
std::string nested_message(int levels) {
  std::string m = "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: funda\r\n"
                  "Date: Thu, 02 May 2024 10:00:00 +0000\r\nMessage-ID: <funda@example.com>\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < levels; ++i)
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\ntexto do fundo\r\n";
  for (int i = levels; i-- > 0;) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

TEST(MailServiceDovecot, AMessageNestedSeventyDeepIsListedAndOpened) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "svcdeep");
  for (int n = 1; n <= 2; ++n) peer.append(user, "INBOX", message(n));
  const auto deep = peer.append(user, "INBOX", nested_message(70));
  peer.append(user, "INBOX", message(3));
  const auto v = uidvalidity(peer, user, "INBOX");
  imap::SessionCache sessions(options(peer));
  auto subjects = [](const std::vector<vrem::shared::mail::MailSummary>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.subject);
    return out;
  };
  const std::vector<std::string> all{"m3", "funda", "m2", "m1"};

  auto page = block_on(service::list_messages(sessions, account(peer, user), password(user), "INBOX", 0, 50));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(subjects(page->messages), all);
  EXPECT_EQ(page->messages[1].uid, deep);

  std::vector<service::AccountPair> pairs;
  pairs.push_back({account(peer, user), password(user)});
  auto unified = block_on(service::list_unified(sessions, std::move(pairs), 50));
  ASSERT_EQ(unified.size(), 1u);
  ASSERT_TRUE(unified[0].result) << unified[0].result.error();
  EXPECT_EQ(subjects(unified[0].result->messages), all);

  auto opened = block_on(service::get_message(sessions, account(peer, user), password(user), "INBOX", v, deep, false));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->summary.subject, "funda");
  EXPECT_NE(opened->text.find("texto do fundo"), std::string::npos) << opened->text;
}

TEST(MailServiceDovecot, FetchRawMarksSeenOnlyWhenAsked) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "svcfetch");
  const auto quiet = peer.append(user, "INBOX", message(1), {"\\Flagged"});
  const auto opened = peer.append(user, "INBOX", message(2));
  const auto v = uidvalidity(peer, user, "INBOX");
  imap::SessionCache sessions(options(peer));

  auto raw = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, quiet, false));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->raw, message(1));
  EXPECT_FALSE(raw->summary.seen);
  auto flags = flags_of(peer, user, "INBOX", quiet);
  EXPECT_TRUE(has(flags, "\\Flagged") && !has(flags, "\\Seen"));

  auto marked = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, opened, true));
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(marked->summary.seen);
  EXPECT_EQ(marked->summary.subject, "m2");
  EXPECT_TRUE(has(flags_of(peer, user, "INBOX", opened), "\\Seen"));
}

TEST(MailServiceDovecot, ExpungedElsewhereAndNewUidValidityGiveTheGoneTexts) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "svcgone");
  const auto a = peer.append(user, "INBOX", message(1));
  const auto b = peer.append(user, "INBOX", message(2));
  const auto v = uidvalidity(peer, user, "INBOX");
  imap::SessionCache sessions(options(peer));
  ASSERT_TRUE(block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, a, false)));
  {
    // A second client removes the message while our session stays open.
    auto other = login(peer, user);
    ASSERT_TRUE(block_on(other.select("INBOX")));
    ASSERT_TRUE(block_on(ops::expunge_uid(other, a, true)));
  }
  auto gone = block_on(service::get_message(sessions, account(peer, user), password(user), "INBOX", v, a, false));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "A mensagem não existe mais nesta pasta.");

  auto moved = peer.doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(v + 7), "INBOX"});
  ASSERT_EQ(moved.exit_code, 0) << moved.errors;
  auto changed = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, b, false));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "A pasta mudou no servidor; recarregue a lista.");
  auto undeleted = block_on(service::delete_message(sessions, account(peer, user), password(user), "INBOX", v, b));
  ASSERT_FALSE(undeleted);
  EXPECT_EQ(undeleted.error(), "A pasta mudou no servidor; recarregue a lista.");
  EXPECT_EQ(uids(peer, user, "INBOX"), std::vector<std::uint32_t>{b});
}

TEST(MailServiceDovecot, DeleteMovesToTrashOrRemovesForGood) {
  // "other" carries \Deleted from another client: only a plain EXPUNGE
  // (no UIDPLUS) takes it along; MOVE and UID EXPUNGE leave it.
  struct Row {
    const char* name;
    std::string capability;
    std::string folder;
    bool other_removed;
    std::size_t trash_after;  // messages in Trash afterwards
  } rows[] = {
      {"move", "", "INBOX", false, 1},
      {"copy-uid-expunge", "IMAP4rev1 SASL-IR LITERAL+ IDLE UIDPLUS SPECIAL-USE", "INBOX", false, 1},
      {"copy-expunge", "IMAP4rev1 SASL-IR LITERAL+ IDLE SPECIAL-USE", "INBOX", true, 1},
      {"inside-trash", "", "Trash", false, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DovecotOptions o;
    o.users = {{"alice", "pw-alice"}};
    o.capability = r.capability;
    DovecotPeer peer(o);
    const auto target = peer.append("alice", r.folder, message(1));
    const auto other = peer.append("alice", r.folder, message(2));
    const auto kept = peer.append("alice", r.folder, message(3));
    {
      auto elsewhere = login(peer, "alice");
      ASSERT_TRUE(block_on(elsewhere.select(ops::wire(r.folder))));
      ASSERT_TRUE(block_on(elsewhere.uid_store(std::to_string(other), "+FLAGS.SILENT (\\Deleted)")));
    }
    const auto v = uidvalidity(peer, "alice", r.folder);
    imap::SessionCache sessions(options(peer));
    auto done =
        block_on(service::delete_message(sessions, account(peer, "alice"), password("alice"), r.folder, v, target));
    ASSERT_TRUE(done) << done.error();
    std::vector<std::uint32_t> left{other, kept};
    if (r.other_removed) left = {kept};
    EXPECT_EQ(uids(peer, "alice", r.folder), left);
    EXPECT_EQ(uids(peer, "alice", "Trash").size(), r.trash_after);
  }
}

}  // namespace
}  // namespace vrem::test::mailsvc
