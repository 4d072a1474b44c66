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
  // The header is left open on purpose: no blank line ends it here, because the first
  // Content-Type, written by the loop or by the text part, belongs to it.
  std::string m = "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: funda\r\n"
                  "Date: Thu, 02 May 2024 10:00:00 +0000\r\nMessage-ID: <funda@example.com>\r\nMIME-Version: 1.0\r\n";
  // Each turn writes a Content-Type, the blank line that ends that header, and the first delimiter
  // of the new multipart. The next turn's Content-Type thus becomes the header of the part just
  // opened. With levels = 2 this gives b0, then b1 inside it.
  for (int i = 0; i < levels; ++i)
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\ntexto do fundo\r\n";
  // The closing delimiters go from the innermost outwards, since a part must end before the one
  // around it: for levels = 2, --b1-- and then --b0--.
  for (int i = levels; i-- > 0;) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

// The deep message is stored between ordinary ones, so the test also shows that it does not cost
// the list its neighbours.
TEST(MailServiceDovecot, AMessageNestedSeventyDeepIsListedAndOpened) {
  // The Dovecot process is shared between tests, and the user made for this test keeps its INBOX
  // apart from theirs. UIDs and counts below depend on that.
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
  // Newest arrival first. The deep message carries a later Date header than m3 but was stored
  // before it, so an order by that header would put "funda" first and fail.
  const std::vector<std::string> all{"m3", "funda", "m2", "m1"};

  auto listed = block_on(service::list_messages_synced(sessions, account(peer, user), password(user), "INBOX", 0, 50, nullptr));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(subjects(listed->page.messages), all);
  EXPECT_EQ(listed->page.messages[1].uid, deep);

  std::vector<service::AccountPair> pairs;
  pairs.push_back({account(peer, user), password(user)});
  // One account goes in, so one entry comes back, with a result of its own that can fail
  // separately from the call.
  auto unified = block_on(service::list_unified(sessions, std::move(pairs), 50));
  ASSERT_EQ(unified.size(), 1u);
  ASSERT_TRUE(unified[0].result) << unified[0].result.error();
  EXPECT_EQ(subjects(unified[0].result->messages), all);

  auto opened = block_on(service::get_message(sessions, account(peer, user), password(user), "INBOX", v, deep, false));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->summary.subject, "funda");
  EXPECT_NE(opened->text.find("texto do fundo"), std::string::npos) << opened->text;
}

// A message past the reader's bounds: it opens with its text and its
// attachments; one attachment within the bounds is saved, fetched alone,
// one past them is refused with a text.
TEST(MailServiceDovecot, AnAttachmentOfAMessagePastTheBoundsIsFetchedAlone) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "svcbig");
  // Each line of 76 "A" characters decodes to 57 zero bytes, as every four characters give three.
  // The CRLF makes it 78 bytes as stored, and this stored size is what counts against the reader's
  // limits.
  auto lines = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(76, 'A') + "\r\n";
    return out;
  };
  std::string m = "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: anexos\r\n"
                  "Message-ID: <anexos@example.com>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                  "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nVeja os anexos.\r\n";
  // The first attachment takes 4'000 * 78 = 312'000 bytes as stored and the second 9'000 * 78 =
  // 702'000. With max_literal at 512 << 10 = 524'288, the first fits alone, while the second and
  // the whole message do not.
  const std::size_t sizes[] = {4'000, 9'000};
  for (std::size_t i = 0; i < 2; ++i)
    m += "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"a" + std::to_string(i + 1) + ".bin\"\r\n\r\n" + lines(sizes[i]);
  m += "--b1--\r\n";
  const auto uid = peer.append(user, "INBOX", m);
  const auto v = uidvalidity(peer, user, "INBOX");
  auto o = options(peer);
  o.limits = {.max_literal = 512 << 10, .response_margin = 512 << 10};
  imap::SessionCache sessions(o);

  auto opened = block_on(service::get_message(sessions, account(peer, user), password(user), "INBOX", v, uid, false));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(opened->text.find("Veja os anexos."), std::string::npos) << opened->text;
  // Both attachments are listed, even the one that cannot be fetched: the limit must show when it
  // is saved, not hide it from the reader.
  ASSERT_EQ(opened->attachments.size(), 2u);
  EXPECT_EQ(opened->attachments[1].filename, "a2.bin");

  // The last argument is the attachment's position in the opened message, counted from 0, so 0 is
  // a1.bin and 1 is a2.bin.
  auto saved = block_on(service::saved_attachment(sessions, account(peer, user), password(user), "INBOX", v, uid, 0));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->filename, "a1.bin");
  EXPECT_EQ(saved->bytes, std::string(4'000 * 57, '\0'));

  auto refused = block_on(service::saved_attachment(sessions, account(peer, user), password(user), "INBOX", v, uid, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Esta parte da mensagem passa do limite de leitura e não pode ser baixada.");
  // The message is too large to be read in one piece, so fetch_raw still answers but must say
  // through `rebuilt` that this is not the stored source as it stands.
  auto raw = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, uid, false));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->rebuilt);
}

// A message whose one part is an attachment, past the bounds: it opens
// with the attachment listed with its size, and saving it fetches the part
// alone.
TEST(MailServiceDovecot, AMessageOfOneAttachmentPastTheBoundsIsSavedFromItsPart) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "svcone");
  // The same 4'000 lines as a1.bin above: 312'000 bytes encoded, 228'000 decoded. Here they are
  // the body of the message itself, with no multipart around them.
  std::string encoded;
  for (int i = 0; i < 4'000; ++i) encoded += std::string(76, 'A') + "\r\n";
  const auto uid = peer.append(user, "INBOX",
                               "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: o contrato\r\n"
                               "Message-ID: <contrato@example.com>\r\nMIME-Version: 1.0\r\n"
                               "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
                               "Content-Disposition: attachment; filename=\"contrato.pdf\"\r\n\r\n" +
                                   encoded);
  const auto v = uidvalidity(peer, user, "INBOX");
  // The bound is 312'000 + 64 bytes. The From, To and Subject lines alone take 69 bytes with their
  // line ends, so the whole message passes it and the body does not. Shortening the header below
  // 64 bytes would make the test miss its case.
  auto o = options(peer);
  // The part fits; the message, with its header, does not.
  o.limits = {.max_literal = encoded.size() + 64, .response_margin = 16 << 10};
  imap::SessionCache sessions(o);

  auto opened = block_on(service::get_message(sessions, account(peer, user), password(user), "INBOX", v, uid, false));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->summary.subject, "o contrato");
  ASSERT_EQ(opened->attachments.size(), 1u);
  EXPECT_EQ(opened->attachments[0].filename, "contrato.pdf");
  EXPECT_EQ(opened->attachments[0].mime, "application/pdf");
  // The size told is that of the decoded file, 228'000 bytes, and not the 312'000 that its base64
  // takes on the server.
  EXPECT_EQ(opened->attachments[0].size, 4'000u * 57);

  auto saved = block_on(service::saved_attachment(sessions, account(peer, user), password(user), "INBOX", v, uid, 0));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->filename, "contrato.pdf");
  // Comparing inside EXPECT_TRUE and printing just the size keeps a failure from dumping 228'000
  // bytes.
  EXPECT_TRUE(saved->bytes == std::string(4'000 * 57, '\0')) << saved->bytes.size();
  auto raw = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, uid, false));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->rebuilt);
}

TEST(MailServiceDovecot, FetchRawMarksSeenOnlyWhenAsked) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "svcfetch");
  // Stored with \Flagged so that the check after the fetch can tell "no flag was touched" from
  // "there were no flags at all".
  const auto quiet = peer.append(user, "INBOX", message(1), {"\\Flagged"});
  const auto opened = peer.append(user, "INBOX", message(2));
  const auto v = uidvalidity(peer, user, "INBOX");
  imap::SessionCache sessions(options(peer));

  auto raw = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, quiet, false));
  ASSERT_TRUE(raw) << raw.error();
  // The raw text must equal the stored message byte for byte, line ends included.
  EXPECT_EQ(raw->raw, message(1));
  EXPECT_FALSE(raw->summary.seen);
  // The flags are read on a separate connection, so they are what the server holds and not what
  // the cached session believes.
  auto flags = flags_of(peer, user, "INBOX", quiet);
  EXPECT_TRUE(has(flags, "\\Flagged") && !has(flags, "\\Seen"));

  auto marked = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, opened, true));
  ASSERT_TRUE(marked) << marked.error();
  // The summary returned must already count the mark this same call set, and the server must have
  // kept it, which the last check reads on another connection.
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
  // This fetch leaves an open session in the cache. Without it the later calls would log in
  // afresh, and the removal would not happen behind a session already in use.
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

  // Any value other than v would do. A new UIDVALIDITY means that UIDs learned under the old one
  // no longer name the same messages, so the old v must be turned down even though message b is
  // still there.
  auto moved = peer.doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(v + 7), "INBOX"});
  ASSERT_EQ(moved.exit_code, 0) << moved.errors;
  auto changed = block_on(service::fetch_raw(sessions, account(peer, user), password(user), "INBOX", v, b, false));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "A pasta mudou no servidor; recarregue a lista.");
  // Deleting needs the same check as reading, and more so: a stale UID could hit a different
  // message. The UID list at the end shows that b was left in place.
  auto undeleted = block_on(service::delete_message(sessions, account(peer, user), password(user), "INBOX", v, b));
  ASSERT_FALSE(undeleted);
  EXPECT_EQ(undeleted.error(), "A pasta mudou no servidor; recarregue a lista.");
  EXPECT_EQ(uids(peer, user, "INBOX"), std::vector<std::uint32_t>{b});
}

TEST(MailServiceDovecot, DeleteMovesToTrashOrRemovesForGood) {
  // "other" carries \Deleted from another client: MOVE and UID EXPUNGE
  // leave it, and so does a plain EXPUNGE (no UIDPLUS), around which its
  // mark is taken off and put back.
  struct Row {
    // An empty capability keeps the server's defaults. The two strings take MOVE away, and the
    // second takes UIDPLUS away too, so each row drives another way of deleting. Inside Trash
    // there is nowhere to move to: of three messages one goes for good and two stay, hence 2.
    const char* name;
    std::string capability;
    std::string folder;
    std::size_t trash_after;  // messages in Trash afterwards
  } rows[] = {
      {"move", "", "INBOX", 1},
      {"copy-uid-expunge", "IMAP4rev1 SASL-IR LITERAL+ IDLE UIDPLUS SPECIAL-USE", "INBOX", 1},
      {"copy-expunge", "IMAP4rev1 SASL-IR LITERAL+ IDLE SPECIAL-USE", "INBOX", 1},
      {"inside-trash", "", "Trash", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DovecotOptions o;
    o.users = {{"alice", "pw-alice"}};
    o.capability = r.capability;
    // A server for each row, because the capabilities are a setting of the whole server. It also
    // starts Trash empty, which the counts need.
    DovecotPeer peer(o);
    const auto target = peer.append("alice", r.folder, message(1));
    const auto other = peer.append("alice", r.folder, message(2));
    // `kept` carries no mark and `other` does, so the list of UIDs below catches both a delete
    // that takes too much and an expunge that sweeps up marked messages.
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
    EXPECT_EQ(uids(peer, "alice", r.folder), (std::vector<std::uint32_t>{other, kept}));
    // On the row without UIDPLUS the mark was taken off for a moment, so finding it here shows
    // that it was put back.
    EXPECT_TRUE(has(flags_of(peer, "alice", r.folder, other), "\\Deleted"));
    EXPECT_EQ(uids(peer, "alice", "Trash").size(), r.trash_after);
  }
}

}  // namespace
}  // namespace vrem::test::mailsvc
