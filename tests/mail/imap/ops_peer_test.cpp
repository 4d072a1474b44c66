// Folder and message operations and the session runner against Dovecot.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "mail/imap/login.hpp"
#include "mail/imap/news.hpp"
#include "mail/imap/ops.hpp"
#include "mail/mime/parse.hpp"
#include "mail/imap/session_cache.hpp"
#include "platform/runtime.hpp"
#include "support/delay_relay.hpp"
#include "support/recording_relay.hpp"
#include "support/peers.hpp"

namespace imap = vrem::mail::imap;
namespace ops = vrem::mail::ops;
namespace auth = vrem::mail::auth;
using vrem::mail::MailErrorKind;
using vrem::platform::block_on;
using vrem::shared::mail::FolderRole;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailFolder;
using vrem::shared::mail::MailSecurity;
using vrem::test::DovecotOptions;
using vrem::test::DovecotPeer;
using vrem::test::shared_peer;

namespace {

// The id is made from the user's name, and the runner's reconnect message quotes it, which one
// test compares word for word.
MailAccount account(DovecotPeer& peer, const std::string& user) {
  MailAccount a;
  a.id = "id-" + user;
  a.username = user;
  a.imap = {peer.host(), peer.imaps_port(), MailSecurity::Tls};
  return a;
}

imap::ConnectOptions options(DovecotPeer& peer) {
  imap::ConnectOptions o;
  // Adds the peer's own CA file to the TLS options, for the connections to its IMAPS port.
  o.tls.extra_ca_file = peer.ca_file();
  return o;
}

// A fresh user of the shared peer, so that tests do not see each other's mail.
std::string new_user(DovecotPeer& peer, const std::string& name) {
  peer.add_user({name, "pw-" + name});
  return name;
}

// Opens a new connection on every call, so a test can have a second client simply by calling it
// again. It throws on failure, with the server's log, because it has to return a session.
imap::Session login(DovecotPeer& peer, const std::string& user) {
  auto s = block_on(imap::login_once(account(peer, user), auth::PasswordCredential{"pw-" + user}, options(peer)));
  if (!s) throw std::runtime_error(s.error().text() + "\n" + peer.log());
  return std::move(*s);
}

// The number is in the subject, the Message-ID and the body, so comparing the raw text also proves
// which message came back.
std::string message(int n) {
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: m" + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.com>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

// The flags of one message, read on a connection of its own.
std::vector<std::string> flags_of(DovecotPeer& peer, const std::string& user, const std::string& folder,
                                  std::uint32_t uid) {
  auto s = login(peer, user);
  // EXAMINE opens the folder read-only, so looking at the flags cannot change them.
  if (!block_on(s.examine(ops::wire(folder)))) return {"<no folder>"};
  auto f = block_on(s.uid_fetch(std::to_string(uid), "(UID FLAGS)"));
  // A UID that no longer exists is no error in IMAP: the command succeeds with no message, hence
  // the check for an empty list.
  if (!f || f->empty() || !(*f)[0].flags) return {"<no message>"};
  return *(*f)[0].flags;
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Leaves the folder open read-only in the session it is given, which matters to whatever the test
// does next with it. It gives 0 on failure, which is never a valid UIDVALIDITY.
std::uint32_t uidvalidity(imap::Session& s, const std::string& folder) {
  auto box = block_on(s.examine(ops::wire(folder)));
  return box && box->uidvalidity ? *box->uidvalidity : 0;
}

// The pointer leads into the given list and is good only as long as that list lives and is not
// changed. It is null when no folder has the path.
const MailFolder* find(const std::vector<MailFolder>& list, std::string_view path) {
  for (const auto& f : list)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace

TEST(ImapOpsDovecot, RolesUnreadCountsAndAFolderMadeByDoveadm) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "roles");
  // Made by doveadm without a special use, so only its name, Portuguese for junk mail, could
  // suggest a role.
  peer.create_mailbox(user, "Lixo Eletrônico");
  peer.append(user, "INBOX", message(1));
  peer.append(user, "INBOX", message(2));
  peer.append(user, "INBOX", message(3), {"\\Seen"});
  peer.append(user, "Lixo Eletrônico", message(4));
  auto s = login(peer, user);
  auto list = block_on(ops::list_folders(s, true));
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::pair<std::string, FolderRole>> got;
  for (auto& f : *list) got.emplace_back(f.path, f.role);
  // The order is compared too: the folders with a role come first, in this fixed order, and the
  // one without comes last.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FolderRole>>{{"INBOX", FolderRole::Inbox},
                                                                  {"Drafts", FolderRole::Drafts},
                                                                  {"Sent", FolderRole::Sent},
                                                                  {"Archive", FolderRole::Archive},
                                                                  {"Junk", FolderRole::Junk},
                                                                  {"Trash", FolderRole::Trash},
                                                                  // the marked Junk wins over the name
                                                                  {"Lixo Eletrônico", FolderRole::Other}}));
  // Three messages were added to INBOX and one of them was already read, which leaves two.
  EXPECT_EQ(find(*list, "INBOX")->unread, 2u);
  EXPECT_EQ(find(*list, "Lixo Eletrônico")->unread, 1u);
  EXPECT_EQ(find(*list, "Lixo Eletrônico")->name, "Lixo Eletrônico");
  auto plain = block_on(ops::list_folders(s, false));
  ASSERT_TRUE(plain);
  // When counts are not asked for, the field is 0 although two messages are unread, so 0 here does
  // not mean that all are read.
  EXPECT_EQ(find(*plain, "INBOX")->unread, 0u);
}

TEST(ImapOpsDovecot, PagingOneHundredTwentyMessagesAtTheEdges) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "paging");
  auto s = login(peer, user);
  // Appended one by one, so message n is the nth of the folder and its subject tells its place.
  for (int n = 1; n <= 120; ++n) ASSERT_TRUE(block_on(ops::append(s, "INBOX", "", message(n))));
  const auto v = uidvalidity(s, "INBOX");
  auto subjects = [](const vrem::shared::mail::MailPage& p) {
    std::vector<std::string> out;
    for (auto& m : p.messages) out.push_back(m.subject);
    return out;
  };
  // Offsets count from the newest message, so a page starts at m(120 - offset) and goes down to m1
  // at the lowest. Offset 100 with limit 50 runs from m20 to m1, 20 messages; offset 70 ends
  // exactly at m1. An offset of 120 or a limit of 0 gives an empty page, not an error.
  struct Row {
    std::uint32_t offset, limit;
    std::size_t count;
    const char* first;
    const char* last;
  } rows[] = {{0, 50, 50, "m120", "m71"}, {100, 50, 20, "m20", "m1"}, {119, 1, 1, "m1", "m1"},
              {120, 50, 0, "", ""},       {0, 0, 0, "", ""},          {70, 50, 50, "m50", "m1"}};
  for (const auto& r : rows) {
    auto page = block_on(ops::list_messages(s, "acc", "INBOX", r.offset, r.limit));
    ASSERT_TRUE(page) << page.error().text();
    // The total and the offset are filled in even when the page itself is empty.
    EXPECT_EQ(page->total, 120u);
    EXPECT_EQ(page->offset, r.offset);
    auto subj = subjects(*page);
    ASSERT_EQ(subj.size(), r.count) << r.offset << "/" << r.limit;
    // front() and back() must not be called on an empty list.
    if (r.count) {
      EXPECT_EQ(subj.front(), r.first);
      EXPECT_EQ(subj.back(), r.last);
      EXPECT_EQ(page->messages.front().uidvalidity, v);
      EXPECT_EQ(page->messages.front().account_id, "acc");
    }
  }
}

// A message to 30,000 addressees: Dovecot sends its ENVELOPE on one line of
// about 1.5 MB. It lists, is reported as new mail and opens; read under
// bounds smaller than its response, it is one unreadable line among the
// others, and the page and the check go on.
TEST(ImapOpsDovecot, AMessageWithAHugeEnvelopeAmongThirtyOthers) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "envelope");
  for (int n = 1; n <= 15; ++n) peer.append(user, "INBOX", message(n));
  std::string huge = "From: Ana <ana@example.com>\r\nSubject: huge\r\nTo: ";
  for (int n = 0; n < 30000; ++n)
    huge += (n ? ",\r\n " : "") + fmt::format("\"Pessoa {}\" <pessoa{}@example.com>", n, n);
  huge += "\r\nMessage-ID: <huge@example.com>\r\n\r\nbody\r\n";
  auto first_session = login(peer, user);
  const auto v = uidvalidity(first_session, "INBOX");
  auto before = block_on(first_session.examine("INBOX"));
  ASSERT_TRUE(before && before->uidnext);
  // Taken after the first 15 messages and before the huge one, so the huge one and the 15 after it
  // count as new.
  const vrem::mail::news::Mark mark{v, *before->uidnext};
  const auto huge_uid = peer.append(user, "INBOX", huge);
  for (int n = 16; n <= 30; ++n) peer.append(user, "INBOX", message(n));

  // 512 << 10 is 524,288 bytes. Even both small bounds together, 1 MiB, stay under the ENVELOPE of
  // about 1.5 MB, while the default bounds take it.
  struct Row {
    const char* name;
    imap::Limits limits;
    const char* subject;
  } rows[] = {{"within the bounds", {}, "huge"},
              {"past the bounds", {.max_literal = 512 << 10, .response_margin = 512 << 10},
               vrem::mail::parse::kUnreadableSubject}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = options(peer);
    // The limits are given when connecting, so each row needs a session of its own.
    o.limits = r.limits;
    auto s = block_on(imap::login_once(account(peer, user), auth::PasswordCredential{"pw-" + user}, o));
    ASSERT_TRUE(s) << s.error().text();
    auto page = block_on(ops::list_messages(*s, "acc", "INBOX", 0, 50));
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->messages.size(), 31u);
    // Newest first, m30 to m16 fill places 0 to 14, the huge message is at 15 and m15 follows at
    // 16. Its UID is known even when its ENVELOPE could not be read, so the line still points at
    // the right message.
    EXPECT_EQ(page->messages[15].uid, huge_uid);
    EXPECT_EQ(page->messages[15].subject, r.subject);
    EXPECT_EQ(page->messages[14].subject, "m16");
    EXPECT_EQ(page->messages[16].subject, "m15");
    auto news = block_on(vrem::mail::news::check_inbox(*s, "acc", mark));
    ASSERT_TRUE(news) << news.error().text();
    // The huge message and m16 to m30 make 16. The huge one arrived first of these, so it comes
    // last.
    ASSERT_EQ(news->summaries.size(), 16u);
    EXPECT_EQ(news->summaries.back().uid, huge_uid);
    EXPECT_EQ(news->summaries.back().subject, r.subject);
    // The connection goes on after it.
    auto opened = block_on(ops::fetch_full(*s, "acc", "INBOX", v, huge_uid, false));
    // Tells the rows apart by their bound: with the default one the message opens, with the small
    // one it is refused.
    if (r.limits.max_literal == imap::Limits{}.max_literal) {
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->summary.subject, "huge");
    } else {
      ASSERT_FALSE(opened);
    }
    // Asked on the same session after the response that was too long, which shows that the rest of
    // that response did not get mixed into the next answer.
    EXPECT_TRUE(block_on(ops::list_messages(*s, "acc", "INBOX", 0, 5)));
  }
}

namespace {

// Base64 lines of 76 characters, `lines` of them.
std::string base64_lines(std::size_t lines, char fill) {
  // Each line is 78 bytes with its line end. `fill` must be a character of the base64 alphabet, or
  // the decoded sizes the tests expect would not hold.
  std::string line(76, fill);
  line += "\r\n";
  std::string out;
  out.reserve(lines * line.size());
  for (std::size_t i = 0; i < lines; ++i) out += line;
  return out;
}

// The text is section 1 and the attachments follow, so encoded[0] becomes "anexo1.bin" in section
// 2, encoded[1] "anexo2.bin" in section 3. Each entry has to end with a line end, because the next
// boundary must start on a new line.
std::string with_attachments(const std::vector<std::string>& encoded) {
  std::string m =
      "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: grande\r\n"
      "Message-ID: <grande@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSegue o anexo.\r\n";
  for (std::size_t i = 0; i < encoded.size(); ++i)
    m += fmt::format(
        "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"anexo{}.bin\"\r\n\r\n{}",
        i + 1, encoded[i]);
  m += "--b1--\r\n";
  return m;
}

}  // namespace

// A message past the reader's bounds opens from its sections: its text, and
// its attachments listed and left on the server; one attachment within the
// bounds is fetched alone, one past them is refused with a text.
TEST(ImapOpsDovecot, AMessagePastTheBoundsOpensByItsSections) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "sections");
  // About 70 MB on the wire: one attachment of 921,000 lines.
  const auto big_uid = peer.append(user, "INBOX", with_attachments({base64_lines(921'000, 'Q')}));
  // One attachment is 4,000 * 78 = 312,000 bytes. Two make 624,000, past the 524,288 of the small
  // bound, while one alone is within it.
  const std::string small_a = base64_lines(4'000, 'A'), small_b = base64_lines(4'000, 'B');
  const auto small_uid = peer.append(user, "INBOX", with_attachments({small_a, small_b}));

  struct Row {
    const char* name;
    std::uint32_t uid;
    imap::Limits limits;
    std::size_t attachments;
    // Whether section 2, which is the first attachment, can be fetched whole under the row's
    // limits.
    bool second_fits;
  } rows[] = {{"70 MB within the usual bounds", big_uid, {}, 1, false},
              {"640 KB past small bounds", small_uid, {.max_literal = 512 << 10, .response_margin = 512 << 10}, 2,
               true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = options(peer);
    o.limits = r.limits;
    auto s = block_on(imap::login_once(account(peer, user), auth::PasswordCredential{"pw-" + user}, o));
    ASSERT_TRUE(s) << s.error().text();
    const auto v = uidvalidity(*s, "INBOX");
    auto opened = block_on(ops::fetch_full(*s, "acc", "INBOX", v, r.uid, true));
    ASSERT_TRUE(opened) << opened.error().text();
    // Says that the raw text was put together from sections and is not the message as the server
    // has it.
    EXPECT_TRUE(opened->rebuilt);
    EXPECT_TRUE(opened->summary.seen);
    // Far less than one attachment of either message, so none of their content can be in it.
    EXPECT_LT(opened->raw.size(), 64u << 10);
    auto shown = vrem::mail::parse::parse_message(opened->raw, opened->summary, std::nullopt,
                                                 vrem::mail::parse::Marks::Read);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->summary.subject, "grande");
    EXPECT_NE(shown->text.find("Segue o anexo."), std::string::npos) << shown->text;
    ASSERT_EQ(shown->attachments.size(), r.attachments);
    EXPECT_EQ(shown->attachments[0].filename, "anexo1.bin");
    // Section 1 is the text, so the attachment at index 0 is section 2 and the one at index 1 is
    // section 3.
    for (std::uint32_t i = 0; i < r.attachments; ++i)
      EXPECT_EQ(vrem::mail::parse::left_section(opened->raw, i, ops::kLeftPartHeader), std::to_string(i + 2));
    // Left on the server, each lists its decoded size from the structure:
    // 57 bytes a line of 76 base64 characters.
    for (std::uint32_t i = 0; i < r.attachments; ++i)
      EXPECT_EQ(shown->attachments[i].size, (r.uid == big_uid ? 921'000u : 4'000u) * 57) << i;

    // The section comes back as it was sent, still in base64, which is why it is compared with the
    // encoded text.
    auto second = block_on(ops::fetch_section(*s, "INBOX", v, r.uid, "2"));
    if (r.second_fits) {
      ASSERT_TRUE(second) << second.error().text();
      // The line end before the next boundary belongs to the boundary.
      EXPECT_TRUE(*second == small_a.substr(0, small_a.size() - 2)) << second->size();
    } else {
      ASSERT_FALSE(second);
      // The refusal must name the reading limit, so that the user can tell it from a failed
      // connection.
      EXPECT_NE(second.error().text().find("limite de leitura"), std::string::npos) << second.error().text();
    }
    // The connection goes on.
    EXPECT_TRUE(block_on(ops::list_messages(*s, "acc", "INBOX", 0, 5)));
  }
}

// A message of one part, an attachment, past the bounds: it opens with that
// part listed with its decoded size and left on the server as section 1,
// which is fetched alone when it fits.
TEST(ImapOpsDovecot, AMessageOfOneAttachmentPastTheBoundsListsItsSize) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "onepart");
  // 4,000 lines, about 310 KB each; the bounds take the part, not the
  // message with its header.
  const std::string encoded = base64_lines(4'000, 'P');
  std::string csv;
  // Six digits, a comma, 68 characters and a line end are 77 bytes, so the 4,000 lines make
  // 308,000. The digits keep the lines different from each other.
  for (int i = 0; i < 4'000; ++i) csv += fmt::format("{:06},{}\r\n", i, std::string(68, 'x'));
  struct Row {
    const char* name;
    const char* headers;
    // Only a reference, so `encoded` and `csv` have to outlive the rows.
    const std::string& content;
    const char* filename;
    // The size after decoding: 228,000 for the base64 rows, and for 7bit the length of the text
    // itself, as nothing is decoded.
    std::uint64_t size;
  } rows[] = {{"a PDF in base64",
               "Content-Type: application/pdf; name=\"relatorio.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"relatorio.pdf\"\r\n",
               encoded, "relatorio.pdf", 4'000u * 57},
              {"a CSV in 7bit", "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=\"dados.csv\"\r\n",
               csv, "dados.csv", csv.size()},
              // The client's own marks written by the sender count for nothing.
              {"marks of the sender's own",
               "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
               "X-Vrem-Left-Size: 12\r\nx-vrem-left-section : 2] BODY[HEADER\r\n"
               "Content-Disposition: attachment; filename=\"fatura.exe\"\r\n",
               encoded, "fatura.exe", 4'000u * 57}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto uid = peer.append(user, "INBOX",
                                 fmt::format("From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: um anexo\r\n"
                                             "Message-ID: <{}@example.com>\r\nMIME-Version: 1.0\r\n{}\r\n{}",
                                             r.filename, r.headers, r.content));
    auto o = options(peer);
    // The bound is 64 bytes more than the part, and the message's header is longer than that. So
    // the whole message is refused while section 1 alone is taken.
    o.limits = {.max_literal = r.content.size() + 64, .response_margin = 16 << 10};
    auto s = block_on(imap::login_once(account(peer, user), auth::PasswordCredential{"pw-" + user}, o));
    ASSERT_TRUE(s) << s.error().text();
    const auto v = uidvalidity(*s, "INBOX");
    auto opened = block_on(ops::fetch_full(*s, "acc", "INBOX", v, uid, false));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->rebuilt);
    EXPECT_LT(opened->raw.size(), 4u << 10);
    auto shown = vrem::mail::parse::parse_message(opened->raw, opened->summary, std::nullopt,
                                                 vrem::mail::parse::Marks::Read);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->summary.subject, "um anexo");
    ASSERT_EQ(shown->attachments.size(), 1u) << opened->raw;
    EXPECT_EQ(shown->attachments[0].filename, r.filename);
    // In the last row the sender's header claims 12 bytes. The value has to be the 228,000 that
    // come from the server's structure.
    EXPECT_EQ(shown->attachments[0].size, r.size);
    // A message that is not multipart has its body as section 1. The section named in the sender's
    // header must not show up here.
    EXPECT_EQ(vrem::mail::parse::left_section(opened->raw, 0, ops::kLeftPartHeader), "1");

    auto content = block_on(ops::fetch_section(*s, "INBOX", v, uid, "1"));
    ASSERT_TRUE(content) << content.error().text();
    // Nothing is cut from the end this time: there is no boundary after the part to which its last
    // line end could belong.
    EXPECT_TRUE(*content == r.content) << content->size();
  }
}

TEST(ImapOpsDovecot, FetchFullMarksSeenOnlyWhenAskedAndSetFlags) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "flags");
  const auto uid_a = peer.append(user, "INBOX", message(1));
  const auto uid_b = peer.append(user, "INBOX", message(2));
  auto s = login(peer, user);
  const auto v = uidvalidity(s, "INBOX");

  // The last argument says whether to mark the message as read. With false the message comes whole
  // and stays unread.
  auto kept_unread = block_on(ops::fetch_full(s, "acc", "INBOX", v, uid_a, false));
  ASSERT_TRUE(kept_unread) << kept_unread.error().text();
  EXPECT_EQ(kept_unread->raw, message(1));
  EXPECT_FALSE(kept_unread->summary.seen);
  // Asked on another connection, because the summary only shows what this client believes and not
  // what the server stored.
  EXPECT_FALSE(has(flags_of(peer, user, "INBOX", uid_a), "\\Seen"));

  auto opened = block_on(ops::fetch_full(s, "acc", "INBOX", v, uid_b, true));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->summary.seen);
  EXPECT_EQ(opened->summary.subject, "m2");
  EXPECT_TRUE(has(flags_of(peer, user, "INBOX", uid_b), "\\Seen"));

  // The last two arguments set \Seen and \Flagged. True adds the flag, false removes it, and
  // nullopt leaves it alone, as the second call shows: \Seen goes and \Flagged stays.
  ASSERT_TRUE(block_on(ops::set_flags(s, "INBOX", v, uid_a, true, true)));
  auto f = flags_of(peer, user, "INBOX", uid_a);
  EXPECT_TRUE(has(f, "\\Seen") && has(f, "\\Flagged"));
  ASSERT_TRUE(block_on(ops::set_flags(s, "INBOX", v, uid_a, false, std::nullopt)));
  f = flags_of(peer, user, "INBOX", uid_a);
  EXPECT_TRUE(!has(f, "\\Seen") && has(f, "\\Flagged"));
}

TEST(ImapOpsDovecot, RecreatedFolderAndExpungedMessageHaveTheirOwnTexts) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "recreate");
  peer.create_mailbox(user, "Projetos");
  const auto uid = peer.append(user, "Projetos", message(1));
  auto s = login(peer, user);
  const auto old_v = uidvalidity(s, "Projetos");

  // The UIDVALIDITY is the right one and only the UID is unknown, so the error must be about the
  // message and not about the folder.
  auto missing = block_on(ops::fetch_full(s, "acc", "Projetos", old_v, uid + 100, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "A mensagem não existe mais nesta pasta.");
  EXPECT_EQ(missing.error().kind, MailErrorKind::Final);

  ASSERT_TRUE(block_on(s.select("INBOX")));  // let the folder go
  ASSERT_EQ(peer.doveadm({"mailbox", "delete", "-u", user, "Projetos"}).exit_code, 0);
  // The new folder has another UIDVALIDITY, but its first message may well get the UID the old one
  // had. Without the check, the calls below could flag or open a different message.
  peer.create_mailbox(user, "Projetos");
  peer.append(user, "Projetos", message(2));
  // Both calls use the old UIDVALIDITY and must be refused before they touch a message.
  auto flagged = block_on(ops::set_flags(s, "Projetos", old_v, uid, true, std::nullopt));
  auto fetched = block_on(ops::fetch_full(s, "acc", "Projetos", old_v, uid, false));
  ASSERT_FALSE(flagged);
  ASSERT_FALSE(fetched);
  for (const auto& e : {flagged.error(), fetched.error()}) {
    EXPECT_EQ(e.text(), "A pasta mudou no servidor; recarregue a lista.");
    EXPECT_EQ(e.kind, MailErrorKind::Final);
  }
  auto page = block_on(ops::list_messages(s, "acc", "Projetos", 0, 50));
  ASSERT_TRUE(page && page->messages.size() == 1u);
  EXPECT_NE(page->messages[0].uidvalidity, old_v);
  // Listing needs no earlier UIDVALIDITY and brings the new one, so reloading the list is indeed
  // the way out that the error text names.
  EXPECT_EQ(page->messages[0].uidvalidity, uidvalidity(s, "Projetos"));
}

TEST(ImapOpsDovecot, MoveAndCopyToANonAsciiFolderAndAppendSeen) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "moving");
  // The name has accented letters, a separator and an ampersand. IMAP's modified UTF-7 uses the
  // ampersand as its escape sign, so a plain one has to be encoded too.
  const std::string target = "Relatórios/Março & Abril";
  auto s = login(peer, user);
  // Creates the folder with a raw command, so the wire form of the name has to be quoted by hand
  // here.
  ASSERT_TRUE(block_on(s.command("CREATE " + *imap::quote(ops::wire(target)))));
  const auto a = peer.append(user, "INBOX", message(1));
  const auto b = peer.append(user, "INBOX", message(2));
  // Opened with SELECT because the move takes a message out of INBOX, which a read-only folder
  // would not allow.
  ASSERT_TRUE(block_on(s.select("INBOX")));
  ASSERT_TRUE(block_on(s.uid_copy(std::to_string(a), ops::wire(target))));
  ASSERT_TRUE(block_on(s.uid_move(std::to_string(b), ops::wire(target))));
  auto inbox = block_on(s.status("INBOX", "(MESSAGES)"));
  auto moved = block_on(s.status(ops::wire(target), "(MESSAGES)"));
  ASSERT_TRUE(inbox && moved);
  // The copied message stays in INBOX and the moved one leaves it, so one is left here and two are
  // in the target.
  EXPECT_EQ(inbox->messages, 1u);
  EXPECT_EQ(moved->messages, 2u);
  auto list = block_on(ops::list_folders(s, false));
  ASSERT_TRUE(list);
  ASSERT_TRUE(find(*list, target));
  // The name is only the part after the last separator, decoded, while the path is the full one.
  EXPECT_EQ(find(*list, target)->name, "Março & Abril");

  ASSERT_TRUE(block_on(ops::append(s, ops::wire("Sent"), "(\\Seen)", message(3))));
  auto sent = login(peer, user);
  auto box = block_on(sent.examine("Sent"));
  ASSERT_TRUE(box && box->exists == 1u);
  // BODY.PEEK does not set \Seen, so the flag found below can only come from the append.
  auto f = block_on(sent.fetch("1", "(UID FLAGS BODY.PEEK[])"));
  ASSERT_TRUE(f && f->size() == 1u);
  EXPECT_TRUE(has(*(*f)[0].flags, "\\Seen"));
  EXPECT_EQ((*f)[0].body, message(3));
}

TEST(ImapOpsDovecot, ExpungeWithAndWithoutUidPlus) {
  // Without UIDPLUS announced, the caller asks for a plain EXPUNGE; what
  // another client flagged \Deleted loses the mark for it and gets it back.
  struct Row {
    const char* name;
    std::string capability;
    bool uidplus;
  } rows[] = {{"uidplus", "", true}, {"no-uidplus", "IMAP4rev1 SASL-IR LITERAL+ IDLE MOVE SPECIAL-USE", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A server of its own for each row, because the announced capabilities belong to the whole
    // server and a change would reach the tests on the shared one.
    DovecotOptions o;
    o.users = {{"alice", "pw-alice"}};
    o.capability = r.capability;
    DovecotPeer peer(o);
    const auto target = peer.append("alice", "INBOX", message(1));
    const auto other = peer.append("alice", "INBOX", message(2));
    const auto kept = peer.append("alice", "INBOX", message(3));
    {
      // This second session plays the other client. It only flags the message and does not expunge
      // it, and it ends with the block, before the session under test logs in.
      auto elsewhere = login(peer, "alice");
      ASSERT_TRUE(block_on(elsewhere.select("INBOX")));
      ASSERT_TRUE(block_on(elsewhere.uid_store(std::to_string(other), "+FLAGS.SILENT (\\Deleted)")));
    }
    auto s = login(peer, "alice");
    auto caps = block_on(s.capability());
    ASSERT_TRUE(caps);
    const bool uidplus = has(*caps, "UIDPLUS");
    // The value passed on comes from the server's answer, as it would in the program. This checks
    // that the row's capability text really took effect.
    EXPECT_EQ(uidplus, r.uidplus);
    const auto v = uidvalidity(s, "INBOX");
    // uidvalidity() left INBOX open read-only, and expunging needs it read-write, so it is opened
    // again and checked against the same UIDVALIDITY.
    ASSERT_TRUE(block_on(ops::select_checked(s, "INBOX", v)));
    // A plain EXPUNGE removes every message flagged \Deleted, so without further care `other`
    // would go along with `target`.
    ASSERT_TRUE(block_on(ops::expunge_uid(s, target, uidplus)));
    auto left = block_on(s.uid_search("ALL"));
    ASSERT_TRUE(left);
    // Only `target` is gone, in both rows.
    EXPECT_EQ(*left, (std::vector<std::uint32_t>{other, kept}));
    // Had the flag not been put back, the other client's deletion would be silently lost.
    EXPECT_TRUE(has(flags_of(peer, "alice", "INBOX", other), "\\Deleted"));
  }
}

TEST(ImapOpsDovecot, KickedSessionReconnectsOnceThroughTheRunner) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "kicked");
  imap::SessionCache cache(options(peer));
  auto a = account(peer, user);
  // Goes through the cache each time with the same account, so a later call uses the session an
  // earlier one left.
  auto run = [&] {
    return block_on(cache.run(a, auth::Auth::password("pw-" + user), std::chrono::seconds(30),
                              [](imap::Session& s) { return ops::list_folders(s, true); }));
  };
  // Logs in and leaves a live session in the cache, without which the kick would have nothing to
  // end.
  ASSERT_TRUE(run());
  // The server closes the connection while the cache still holds the session, so the loss shows
  // only when the session is next used.
  auto kick = peer.doveadm({"kick", user});
  ASSERT_EQ(kick.exit_code, 0) << kick.output << kick.errors;
  // Only the second run is captured, so anything the others print cannot get into the comparison.
  testing::internal::CaptureStderr();
  auto again = run();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().text();
  // The whole output is compared, so a second reconnect or any other message would fail the test.
  EXPECT_EQ(err, "[mail] sessão IMAP caiu (id-" + user + "); reconectando\n");
  EXPECT_TRUE(run());  // the new session is kept
}

namespace {

// `count` folders besides the special ones (made by one doveadm call),
// every tenth holding an unseen message.
void make_folders(DovecotPeer& peer, const std::string& user, imap::Session& s, int count) {
  // All names go to a single doveadm run, as starting the program a thousand times would take far
  // longer.
  std::vector<std::string> args{"mailbox", "create", "-u", user};
  for (int i = 0; i < count; ++i) args.push_back("Pasta " + std::to_string(i) + " ção");
  if (auto made = peer.doveadm(args); made.exit_code != 0) throw std::runtime_error("doveadm: " + made.errors);
  // Puts one message without flags in folders 0, 10, 20 and so on. The folders were named to
  // doveadm in UTF-8, while APPEND needs the wire form of the same name.
  for (int i = 0; i < count; i += 10)
    if (!block_on(ops::append(s, ops::wire("Pasta " + std::to_string(i) + " ção"), "", message(i))))
      throw std::runtime_error("APPEND failed");
}

}  // namespace

// A thousand folders behind a 50 ms round trip list with their counts well
// within the operation's 30 s: in one LIST-STATUS where the server offers it
// (Dovecot does), with the STATUS commands sent together where it does not.
// The counts of the mailbox the session has selected are the mailbox's
// current ones, also after another client changed them.
TEST(ImapOpsDovecot, AThousandFoldersBehindARoundTrip) {
  DovecotOptions plain_status;
  // Leaves out LIST-STATUS, so the client has to ask for each folder's counts with STATUS.
  plain_status.capability = "IMAP4rev1 SASL-IR LITERAL+ IDLE UIDPLUS MOVE SPECIAL-USE";
  DovecotPeer without_list_status(plain_status);
  for (DovecotPeer* p : {&shared_peer<DovecotPeer>(), &without_list_status}) {
    SCOPED_TRACE(p == &without_list_status ? "STATUS sent together" : "LIST-STATUS");
    auto& peer = *p;
    auto user = new_user(peer, "thousand");
    {
      // The folders and messages are made on a direct connection, so the relay's delay does not
      // slow the preparation.
      auto s = login(peer, user);
      make_folders(peer, user, s, 1000);
      for (int n = 0; n < 40; ++n) ASSERT_TRUE(block_on(ops::append(s, "INBOX", "", message(n))));
    }
    // 25 ms each way make the 50 ms round trip. A thousand STATUS commands, each waiting for its
    // answer, would need 50 s and run past the 30 s allowed below.
    vrem::test::DelayRelay relay(peer.plain_host(), peer.plain_port(), std::chrono::milliseconds(25));
    MailAccount a = account(peer, user);
    a.imap = {"127.0.0.1", relay.port(), MailSecurity::Plain};
    imap::SessionCache cache(options(peer));
    auto run = [&] {
      return block_on(cache.run(a, auth::Auth::password("pw-" + user), std::chrono::seconds(30),
                                [](imap::Session& s) -> asio::awaitable<ops::MailResult<std::vector<MailFolder>>> {
                                  co_return co_await ops::list_folders(s, true);
                                }));
    };
    auto listed = run();
    ASSERT_TRUE(listed) << listed.error().text();
    // The thousand made here, INBOX and the five special folders: Drafts, Sent, Archive, Junk and
    // Trash.
    ASSERT_EQ(listed->size(), 1006u);
    EXPECT_EQ(find(*listed, "INBOX")->unread, 40u);
    EXPECT_EQ(find(*listed, "Pasta 990 ção")->unread, 1u);
    // 990 is a multiple of ten and got a message; 991 did not.
    EXPECT_EQ(find(*listed, "Pasta 991 ção")->unread, 0u);

    // The cached session has INBOX selected; another client reads 21.
    auto selected = block_on(cache.run(a, auth::Auth::password("pw-" + user), std::chrono::seconds(30),
                                       [](imap::Session& s) { return ops::list_messages(s, "acc", "INBOX", 0, 5); }));
    ASSERT_TRUE(selected) << selected.error().text();
    {
      auto other = login(peer, user);
      ASSERT_TRUE(block_on(other.select("INBOX")));
      // Marks messages 1 to 21 by their number and not by UID. Of the 40 unread ones, 19 are left.
      ASSERT_TRUE(block_on(other.command("STORE 1:21 +FLAGS.SILENT (\\Seen)")));
    }
    auto again = run();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(find(*again, "INBOX")->unread, 19u);
  }
}

namespace {

// SELECT and EXAMINE commands the relay has seen.
std::size_t openings(const vrem::test::RecordingRelay& relay) {
  // Both commands open a folder, so their sum tells how often the client opened one, read-only or
  // not.
  return relay.commands("SELECT") + relay.commands("EXAMINE");
}

}  // namespace

// Through a relay that records what the client sends: a folder listed page
// by page, then a run of its messages opened one after another, cost one
// EXAMINE and one SELECT, while what another client changes meanwhile (a new
// message, an expunge, a flag) is on the next page all the same. Another
// folder, then the first again, are opened anew.
TEST(ImapOpsDovecot, AWholeFolderAndARunOfOpeningsKeepTheSelection) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "kept");
  {
    auto s = login(peer, user);
    for (int n = 1; n <= 230; ++n) ASSERT_TRUE(block_on(ops::append(s, "INBOX", "", message(n))));
  }
  // The relay connects to the plain port, as commands can be counted only when they are not
  // encrypted.
  vrem::test::RecordingRelay relay(peer.plain_host(), peer.plain_port());
  MailAccount a = account(peer, user);
  a.imap = {"127.0.0.1", relay.port(), MailSecurity::Plain};
  auto logged = block_on(imap::login_once(a, auth::PasswordCredential{"pw-" + user}, options(peer)));
  ASSERT_TRUE(logged) << logged.error().text();
  auto& s = *logged;

  std::vector<std::uint32_t> uids;
  // Five pages, with offsets 0 to 200, the last one holding 30 messages.
  for (std::uint32_t offset = 0; offset < 230; offset += 50) {
    auto page = block_on(ops::list_messages(s, "acc", "INBOX", offset, 50));
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->total, 230u);
    for (const auto& m : page->messages) uids.push_back(m.uid);
  }
  std::sort(uids.begin(), uids.end());
  // 230 different UIDs mean that no message was skipped or listed twice between two pages. As
  // there are no repeats, unique() leaves the list as it was, sorted upwards, and the code below
  // relies on that.
  EXPECT_EQ(std::unique(uids.begin(), uids.end()) - uids.begin(), 230);
  EXPECT_EQ(relay.commands("EXAMINE"), 1u);
  EXPECT_EQ(relay.commands("SELECT"), 0u);

  const std::uint32_t v = block_on(ops::list_messages(s, "acc", "INBOX", 0, 1))->messages.at(0).uidvalidity;
  for (std::size_t i = 0; i < 12; ++i) {
    // The list is sorted upwards, so this goes from the newest message down: i = 0 is message 230,
    // i = 11 is message 219.
    auto opened = block_on(ops::fetch_full(s, "acc", "INBOX", v, uids[uids.size() - 1 - i], true));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->summary.seen);
    EXPECT_EQ(opened->raw, message(static_cast<int>(230 - i)));
  }
  // Marking read needs the folder read-write: one SELECT, then none.
  EXPECT_EQ(relay.commands("SELECT"), 1u);
  EXPECT_EQ(openings(relay), 2u);

  // Third and fourth from the end: message 228 will be expunged and message 227 flagged.
  const std::uint32_t expunged = uids[uids.size() - 3], flagged = uids[uids.size() - 4];
  {
    auto other = login(peer, user);
    // Everything here is done on another connection, so the session under test learns of it only
    // from the server.
    ASSERT_TRUE(block_on(other.select("INBOX")));
    ASSERT_TRUE(block_on(ops::append(other, "INBOX", "", message(231))));
    ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Flagged)", flagged))));
    ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", expunged))));
    ASSERT_TRUE(block_on(other.command("EXPUNGE")));
  }
  auto page = block_on(ops::list_messages(s, "acc", "INBOX", 0, 5));
  ASSERT_TRUE(page) << page.error().text();
  // One message added and one expunged leave the total at 230, so the total alone would not show
  // the changes. The subjects below do: m231 is there, m228 is missing and m227 is flagged.
  EXPECT_EQ(page->total, 230u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : page->messages) got.emplace_back(m.subject, m.flagged);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"m231", false}, {"m230", false}, {"m229", false}, {"m227", true}, {"m226", false}}));
  auto gone = block_on(ops::fetch_full(s, "acc", "INBOX", v, expunged, true));
  ASSERT_FALSE(gone);
  // The folder is still the same one, so the error is about the message and not about a changed
  // folder.
  EXPECT_EQ(gone.error().text(), "A mensagem não existe mais nesta pasta.");
  // The new page and the failed opening were both served from the folder already open.
  EXPECT_EQ(openings(relay), 2u);

  // Opening Archive gives up INBOX, so the listing after it has to open INBOX again. That makes
  // two more EXAMINE commands, three in all. Listing needs no write access, so the number of
  // SELECT commands stays at one.
  ASSERT_TRUE(block_on(ops::list_messages(s, "acc", "Archive", 0, 50)));
  ASSERT_TRUE(block_on(ops::list_messages(s, "acc", "INBOX", 0, 50)));
  EXPECT_EQ(relay.commands("EXAMINE"), 3u);
  EXPECT_EQ(relay.commands("SELECT"), 1u);
}
