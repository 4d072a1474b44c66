// Folder and message operations, and the runner's time-outs, against a
// scripted server: answers a real server will not give, and the client's
// lines compared byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail/cache/offline.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "mail/imap/session_cache.hpp"
#include "platform/runtime.hpp"
#include "support/scripted_server.hpp"
#include "support/tmpdir.hpp"

namespace imap = vrem::mail::imap;
namespace ops = vrem::mail::ops;
namespace auth = vrem::mail::auth;
using vrem::mail::MailErrorKind;
using vrem::shared::mail::FolderRole;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::test::close_now;
using vrem::test::expect;
using vrem::test::hold;
using vrem::test::ScriptedImapServer;
using vrem::test::send;
using vrem::test::Step;
using namespace std::chrono_literals;

namespace {

const std::string login_line = "A0001 LOGIN \"alice\" \"pw\"";

// Greeting and an accepted login, then the rest of the script.
std::vector<Step> logged_in(std::vector<Step> rest) {
  std::vector<Step> s{send("* OK ready\r\n"), expect(), send("A0001 OK in\r\n")};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// The same, the login's answer saying what the server offers: a folder
// list then asks no CAPABILITY.
std::vector<Step> logged_in_offering(std::vector<Step> rest) {
  std::vector<Step> s{send("* OK ready\r\n"), expect(), send("A0001 OK [CAPABILITY IMAP4rev1] in\r\n")};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

MailAccount account(std::uint16_t port) {
  MailAccount a;
  a.id = "acc";
  a.username = "alice";
  a.imap = {"127.0.0.1", port, MailSecurity::Plain};
  return a;
}

imap::Session session(ScriptedImapServer& server) {
  auto s = vrem::platform::block_on(imap::login_once(account(server.port()), auth::PasswordCredential{"pw"}));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

std::string fetch_line(std::uint32_t seq, std::optional<std::uint32_t> uid, std::string_view flags = "") {
  std::string uid_item = uid ? "UID " + std::to_string(*uid) + " " : "";
  return "* " + std::to_string(seq) + " FETCH (" + uid_item + "FLAGS (" + std::string(flags) +
         ") INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" ENVELOPE (NIL \"m" + std::to_string(seq) +
         "\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1))\r\n";
}

// A body structure `levels` multiparts deep around a named PDF (whether that
// leaf was read shows in has_attachments), beside a second named PDF at the
// top when asked.
std::string nested_structure(int levels, bool top_attachment) {
  const std::string pdf = "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 4)";
  std::string b = std::string(static_cast<std::size_t>(levels), '(') + pdf;
  for (int i = 0; i < levels; ++i) b += " \"MIXED\")";
  if (top_attachment) b = "(" + b + " " + pdf + " \"MIXED\")";
  return b;
}

// The letters of a summary's flags: S for seen, F for flagged.
std::string flag_letters(const vrem::shared::mail::MailSummary& s) {
  return std::string(s.seen ? "S" : "") + (s.flagged ? "F" : "");
}

// A page as a server without mod-sequences lists it: no sync.
vrem::mail::offline::Online<vrem::mail::SyncedPage> ready(vrem::shared::mail::MailPage page) {
  co_return vrem::mail::SyncedPage{std::move(page), std::nullopt};
}

}  // namespace

const Step plain_capability = send("* CAPABILITY IMAP4rev1 IDLE\r\nA0002 OK\r\n");

// Without LIST-STATUS the counts come from STATUS commands sent all at once:
// the server here reads every one of them before it answers the first.
TEST(ImapFolderOps, StatusRefusedForOneFolderLeavesItAtZero) {
  ScriptedImapServer server({logged_in({
      expect(), plain_capability,
      expect(),
      send("* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Noselect) \"/\" \"Pastas\"\r\n"
           "* LIST () \"/\" \"Pastas/Lixo Eletr&APQ-nico\"\r\n* LIST (\\Sent) \"/\" \"Caixa\"\r\nA0003 OK done\r\n"),
      expect(), expect(), expect(),
      send("* STATUS \"INBOX\" (UNSEEN 3)\r\nA0004 OK\r\nA0005 NO [NOPERM] no access\r\n"
           "* STATUS \"Caixa\" (UNSEEN 1)\r\nA0006 OK\r\n"),
  })});
  auto s = session(server);
  auto list = vrem::platform::block_on(ops::list_folders(s, true));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(server.lines(), (std::vector<std::string>{login_line, "A0002 CAPABILITY", "A0003 LIST \"\" *",
                                                      "A0004 STATUS \"INBOX\" (UNSEEN)",
                                                      "A0005 STATUS \"Pastas/Lixo Eletr&APQ-nico\" (UNSEEN)",
                                                      "A0006 STATUS \"Caixa\" (UNSEEN)"}));
  ASSERT_EQ(list->size(), 4u);
  // Inbox, sent, junk, other.
  EXPECT_EQ((*list)[0].path, "INBOX");
  EXPECT_EQ((*list)[0].unread, 3u);
  EXPECT_EQ((*list)[1].path, "Caixa");
  EXPECT_EQ((*list)[1].role, FolderRole::Sent);
  EXPECT_EQ((*list)[1].unread, 1u);
  EXPECT_EQ((*list)[2].path, "Pastas/Lixo Eletrônico");
  EXPECT_EQ((*list)[2].role, FolderRole::Junk);
  EXPECT_EQ((*list)[2].unread, 0u);
  EXPECT_EQ((*list)[3].path, "Pastas");
  EXPECT_FALSE((*list)[3].selectable);
}

TEST(ImapFolderOps, StatusAnsweredWithoutItsLineLeavesThatFolderAtZero) {
  ScriptedImapServer server({logged_in({
      expect(), plain_capability,
      expect(), send("* LIST () \"/\" \"a\"\r\n* LIST () \"/\" \"b\"\r\n* LIST () \"/\" \"c\"\r\nA0003 OK\r\n"),
      expect(), expect(), expect(),
      send("* STATUS \"a\" (UNSEEN 1)\r\nA0004 OK\r\n"
           "A0005 OK done\r\n"  // no untagged STATUS
           "* STATUS \"b\" (UNSEEN 9)\r\n"  // too late for b
           "* STATUS \"c\" (UNSEEN 4)\r\nA0006 OK\r\n"),
      expect(), send("* 2 EXISTS\r\nA0007 OK\r\n"),
  })});
  auto s = session(server);
  auto list = vrem::platform::block_on(ops::list_folders(s, true));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].unread, 1u);
  EXPECT_EQ((*list)[1].path, "b");
  EXPECT_EQ((*list)[1].unread, 0u);
  EXPECT_EQ((*list)[2].unread, 4u);
  // The session goes on.
  auto more = vrem::platform::block_on(s.noop());
  EXPECT_TRUE(more) << more.error().text;
}

TEST(ImapFolderOps, ConnectionDropAtTheThirdStatusFailsTheListing) {
  ScriptedImapServer server({logged_in({
      expect(), plain_capability,
      expect(), send("* LIST () \"/\" \"a\"\r\n* LIST () \"/\" \"b\"\r\n* LIST () \"/\" \"c\"\r\nA0003 OK\r\n"),
      expect(), expect(), expect(),
      send("* STATUS \"a\" (UNSEEN 1)\r\nA0004 OK\r\n* STATUS \"b\" (UNSEEN 2)\r\nA0005 OK\r\n"),
      close_now(),
  })});
  auto s = session(server);
  auto list = vrem::platform::block_on(ops::list_folders(s, true));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, MailErrorKind::Connection);
  EXPECT_EQ(server.lines().back(), "A0006 STATUS \"c\" (UNSEEN)");
}

// A STATUS refused with [SERVERBUG] (Dovecot's, from a process that kept a
// replaced mailbox's old index) says the connection's own state is broken:
// the listing fails so that it is asked again on a new session, once the
// batch's answers are read, where a plain refusal leaves that folder at 0.
TEST(ImapFolderOps, AServerBugInOneStatusFailsTheListingAsABrokenSession) {
  ScriptedImapServer server({logged_in({
      expect(), plain_capability,
      expect(), send("* LIST () \"/\" \"a\"\r\n* LIST () \"/\" \"b\"\r\n* LIST () \"/\" \"c\"\r\nA0003 OK\r\n"),
      expect(), expect(), expect(),
      send("* STATUS \"a\" (UNSEEN 1)\r\nA0004 OK\r\n"
           "A0005 NO [SERVERBUG] Internal error occurred. Refer to server log for more information.\r\n"
           "* STATUS \"c\" (UNSEEN 4)\r\nA0006 OK\r\n"),
      expect(), send("A0007 OK\r\n"),
  })});
  auto s = session(server);
  auto list = vrem::platform::block_on(ops::list_folders(s, true));
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().session_broken);
  // Every answer of the batch was read: the connection is in step.
  auto more = vrem::platform::block_on(s.noop());
  EXPECT_TRUE(more) << more.error().text;
}

// LIST-STATUS answers the folders and their counts in one command. The
// selected mailbox stays selected, also where the server offers UNSELECT:
// it is brought up to date with a NOOP first, its count comes from a
// SEARCH and no STATUS is sent for it.
TEST(ImapFolderOps, ListStatusAndTheSelectedMailbox) {
  const std::string examine = "* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-ONLY] done\r\n";
  const std::string list = "* LIST () \"/\" \"INBOX\"\r\n* LIST () \"/\" \"b\"\r\n";
  const std::string listed_status = "A0005 LIST \"\" * RETURN (STATUS (UNSEEN UIDVALIDITY))";
  ScriptedImapServer server(
      {logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS UNSELECT\r\nA0003 OK\r\n"),
                  expect(), send("A0004 OK\r\n"),
                  expect(), send(list + "* STATUS \"INBOX\" (UNSEEN 21 UIDVALIDITY 5)\r\n* STATUS \"b\" (UNSEEN 2)\r\nA0005 OK\r\n"),
                  expect(), send("* SEARCH 4 9 11 12\r\nA0006 OK\r\n")}),
       logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\nA0003 OK\r\n"),
                  expect(), send("A0004 OK\r\n"),
                  expect(), send(list + "* STATUS \"INBOX\" (UNSEEN 40)\r\n* STATUS \"b\" (UNSEEN 2)\r\nA0005 OK\r\n"),
                  expect(), send("* SEARCH 4 9\r\nA0006 OK\r\n")}),
       logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 IDLE\r\nA0003 OK\r\n"),
                  expect(), send("A0004 OK\r\n"),
                  expect(), send(list + "A0005 OK\r\n"),
                  expect(), send("* STATUS \"b\" (UNSEEN 2)\r\nA0006 OK\r\n"),
                  expect(), send("* STATUS \"INBOX\" (UNSEEN 30 UIDVALIDITY 5)\r\nA0007 OK\r\n"),
                  expect(), send("* SEARCH 4 9 11\r\nA0008 OK\r\n")}),
       // The mailbox was replaced under its name elsewhere: the server's
       // count stands and the selection is dropped.
       logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\nA0003 OK\r\n"),
                  expect(), send("A0004 OK\r\n"),
                  expect(), send(list + "* STATUS \"INBOX\" (UNSEEN 3 UIDVALIDITY 6)\r\n* STATUS \"b\" (UNSEEN 2)\r\nA0005 OK\r\n")}),
       // A count that fails on the selection leaves the server's.
       logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\nA0003 OK\r\n"),
                  expect(), send("A0004 OK\r\n"),
                  expect(), send(list + "* STATUS \"INBOX\" (UNSEEN 7 UIDVALIDITY 5)\r\n* STATUS \"b\" (UNSEEN 2)\r\nA0005 OK\r\n"),
                  expect(), send("A0006 NO Mailbox does not exist\r\n")}),
       // A NOOP answered with a warning (Dovecot's, on a selection whose
       // mailbox was replaced, whose STATUS it answers from the old one):
       // the name is examined anew before the counts are asked.
       logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\nA0003 OK\r\n"),
                  expect(), send("* NO Internal error occurred. Refer to server log for more information.\r\nA0004 OK\r\n"),
                  expect(), send("* OK [CLOSED] closed\r\n* 1 EXISTS\r\n* OK [UIDVALIDITY 6] v\r\nA0005 OK [READ-ONLY] done\r\n"),
                  expect(), send(list + "* STATUS \"INBOX\" (UNSEEN 1 UIDVALIDITY 6)\r\n* STATUS \"b\" (UNSEEN 2)\r\nA0006 OK\r\n"),
                  expect(), send("* SEARCH 1\r\nA0007 OK\r\n")}),
       // ... and one refused: likewise, and a name gone leaves none selected.
       logged_in({expect(), send(examine),
                  expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\nA0003 OK\r\n"),
                  expect(), send("A0004 NO Mailbox does not exist\r\n"),
                  expect(), send("A0005 NO Mailbox does not exist\r\n"),
                  expect(), send(list + "* STATUS \"b\" (UNSEEN 2)\r\nA0006 OK\r\n")})});
  struct Row {
    std::uint32_t inbox;
    std::vector<std::string> lines;
    bool kept;
  } rows[] = {
      {4, {"A0003 CAPABILITY", "A0004 NOOP", listed_status, "A0006 UID SEARCH UNSEEN"}, true},
      {2, {"A0003 CAPABILITY", "A0004 NOOP", listed_status, "A0006 UID SEARCH UNSEEN"}, true},
      {3,
       {"A0003 CAPABILITY", "A0004 NOOP", "A0005 LIST \"\" *", "A0006 STATUS \"b\" (UNSEEN)",
        "A0007 STATUS \"INBOX\" (UNSEEN UIDVALIDITY)", "A0008 UID SEARCH UNSEEN"},
       true},
      {3, {"A0003 CAPABILITY", "A0004 NOOP", listed_status}, false},
      {7, {"A0003 CAPABILITY", "A0004 NOOP", listed_status, "A0006 UID SEARCH UNSEEN"}, false},
      {1,
       {"A0003 CAPABILITY", "A0004 NOOP", "A0005 EXAMINE \"INBOX\"",
        "A0006 LIST \"\" * RETURN (STATUS (UNSEEN UIDVALIDITY))", "A0007 UID SEARCH UNSEEN"},
       true},
      {0,
       {"A0003 CAPABILITY", "A0004 NOOP", "A0005 EXAMINE \"INBOX\"",
        "A0006 LIST \"\" * RETURN (STATUS (UNSEEN))"},
       false},
  };
  std::size_t seen = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lines.back());
    auto s = session(server);
    ASSERT_TRUE(vrem::platform::block_on(s.examine("INBOX")));
    auto folders = vrem::platform::block_on(ops::list_folders(s, true));
    ASSERT_TRUE(folders) << folders.error().text();
    ASSERT_EQ(folders->size(), 2u);
    EXPECT_EQ((*folders)[0].unread, r.inbox);
    EXPECT_EQ((*folders)[1].unread, 2u);
    auto lines = server.lines();
    std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(seen) + 2, lines.end());
    EXPECT_EQ(got, r.lines);
    EXPECT_EQ(s.selected().has_value(), r.kept);
    seen = lines.size();
  }
}

// What the login's answer offers is not asked again; the special-use marks
// are asked with the counts, the namespaces once per session, and a LIST
// response that cannot be read costs only its own folder.
TEST(ImapFolderOps, MarksWithTheCountsNamespacesOnceAndAnUnreadableFolderLeftOut) {
  const std::string list = "* LIST (\\Trash) \"/\" \"Papierkorb\"\r\n* LIST () \"/\" \"Trash\"\r\n"
                           "* LIST () \"/\" \"Public/Sent\"\r\n* LIST () \"/\" [Gmail]\r\n"
                           "* LIST (\\Sent \"/\" broken\r\n* LIST () \"/\" INBOX\r\n";
  ScriptedImapServer server({{send("* OK ready\r\n"), expect(),
                              send("A0001 OK [CAPABILITY IMAP4rev1 LIST-STATUS SPECIAL-USE NAMESPACE] in\r\n"), expect(),
                              send("* NAMESPACE ((\"\" \"/\")) NIL ((\"Public/\" \"/\"))\r\nA0002 OK\r\n"), expect(),
                              send(list + "* STATUS \"Trash\" (UNSEEN 4)\r\n* STATUS [Gmail] (UNSEEN 1)\r\nA0003 OK\r\n"),
                              expect(), send(list + "A0004 OK\r\n")}});
  auto s = session(server);
  testing::internal::CaptureStderr();
  auto counted = vrem::platform::block_on(ops::list_folders(s, true));
  auto plain = vrem::platform::block_on(ops::list_folders(s, false));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counted) << counted.error().text();
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(server.lines(), (std::vector<std::string>{login_line, "A0002 NAMESPACE",
                                                      "A0003 LIST \"\" * RETURN (SPECIAL-USE STATUS (UNSEEN))",
                                                      "A0004 LIST \"\" *"}));
  EXPECT_NE(err.find("broken"), std::string::npos) << err;
  for (const auto* list_of : {&*counted, &*plain}) {
    std::vector<std::pair<std::string, FolderRole>> got;
    for (const auto& f : *list_of) got.emplace_back(f.path, f.role);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, FolderRole>>{{"INBOX", FolderRole::Inbox},
                                                                    {"Papierkorb", FolderRole::Trash},
                                                                    {"[Gmail]", FolderRole::Other},
                                                                    {"Public/Sent", FolderRole::Other},
                                                                    {"Trash", FolderRole::Other}}));
  }
  EXPECT_EQ((*counted)[2].unread, 1u);
  EXPECT_EQ((*counted)[4].unread, 4u);
}

TEST(ImapFolderOps, NilAndTrailingDelimitersAndNonExistentWithoutCounts) {
  ScriptedImapServer server({logged_in_offering({
      expect(),
      send("* LIST () NIL \"Flat/Name\"\r\n* LIST () \"/\" \"Projetos/\"\r\n"
           "* LIST (\\NonExistent \\HasChildren) \"/\" \"Velha\"\r\nA0002 OK\r\n"),
  })});
  auto s = session(server);
  auto list = vrem::platform::block_on(ops::list_folders(s, false));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(server.lines(), (std::vector<std::string>{login_line, "A0002 LIST \"\" *"}));  // no STATUS
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Flat/Name");
  EXPECT_EQ((*list)[1].path, "Projetos/");
  EXPECT_EQ((*list)[1].name, "");
  EXPECT_EQ((*list)[2].path, "Velha");
  EXPECT_FALSE((*list)[2].selectable);
}

TEST(ImapMessageOps, ExamineWithoutUidValidityAndAFetchWithoutUid) {
  ScriptedImapServer server({logged_in({
      expect(), send("* 3 EXISTS\r\n* 0 RECENT\r\nA0002 OK [READ-ONLY] done\r\n"),
      expect(), send(fetch_line(2, 12, "\\Seen") + fetch_line(3, std::nullopt) + fetch_line(1, 11) + "A0003 OK\r\n"),
      expect(), send("* 3 EXISTS\r\nA0004 OK [READ-WRITE] done\r\n"),
      expect(), send("A0005 OK\r\n"),
  })});
  auto s = session(server);
  auto page = vrem::platform::block_on(ops::list_messages(s, "acc", "Caixa de Entrada/Março", 0, 50));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->total, 3u);
  EXPECT_EQ(page->offset, 0u);
  EXPECT_FALSE(page->offline);
  ASSERT_EQ(page->messages.size(), 2u);  // the FETCH without UID is left out
  EXPECT_EQ(page->messages[0].uid, 12u);
  EXPECT_EQ(page->messages[0].uidvalidity, 0u);
  EXPECT_TRUE(page->messages[0].seen);
  EXPECT_EQ(page->messages[0].folder, "Caixa de Entrada/Março");
  EXPECT_EQ(page->messages[1].uid, 11u);
  // UIDVALIDITY 0 passes the check on a server that reports none.
  auto flags = vrem::platform::block_on(ops::set_flags(s, "Caixa de Entrada/Março", 0, 12, std::nullopt, true));
  EXPECT_TRUE(flags) << flags.error().text();
  EXPECT_EQ(server.lines(),
            (std::vector<std::string>{login_line, "A0002 EXAMINE \"Caixa de Entrada/Mar&AOc-o\"",
                                      "A0003 FETCH 1:3 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)",
                                      "A0004 SELECT \"Caixa de Entrada/Mar&AOc-o\"",
                                      "A0005 UID STORE 12 +FLAGS.SILENT (\\Flagged)"}));
}

// The folder the session has selected is not opened again: a page of it
// is a NOOP, whose EXPUNGE and EXISTS set the range the FETCH asks, and an
// opening that marks read opens it read-write once; a page of another
// folder opens that one.
TEST(ImapMessageOps, TheSelectedFolderIsKeptAndBroughtUpToDateByNoop) {
  const std::string body = "Subject: x\r\n\r\nHi\r\n";
  const std::string full = "* 3 FETCH (UID 13 FLAGS () BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                           ")\r\n";
  ScriptedImapServer server({logged_in({
      expect(), send("* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-ONLY] done\r\n"),
      expect(), send(fetch_line(2, 12) + fetch_line(3, 13) + "A0003 OK\r\n"),
      // Another client removed the first message and added two.
      expect(), send("* 1 EXPUNGE\r\n* 4 EXISTS\r\nA0004 OK\r\n"),
      expect(), send(fetch_line(3, 14) + fetch_line(4, 15) + "A0005 OK\r\n"),
      expect(), send("* 4 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0006 OK [READ-WRITE] done\r\n"),
      expect(), send(full + "A0007 OK\r\n"),
      expect(), send("A0008 OK\r\n"),
      expect(), send("A0009 OK\r\n"),
      expect(), send(fetch_line(4, 15) + "A0010 OK\r\n"),
      expect(), send("* 0 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\nA0011 OK [READ-ONLY] done\r\n"),
  })});
  auto s = session(server);
  auto first = vrem::platform::block_on(ops::list_messages(s, "acc", "INBOX", 0, 2));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->total, 3u);
  auto second = vrem::platform::block_on(ops::list_messages(s, "acc", "INBOX", 0, 2));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->total, 4u);
  ASSERT_EQ(second->messages.size(), 2u);
  EXPECT_EQ(second->messages[0].uid, 15u);
  auto opened = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 13, true));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->summary.seen);
  auto newest = vrem::platform::block_on(ops::list_messages(s, "acc", "INBOX", 0, 1));
  ASSERT_TRUE(newest) << newest.error().text();
  EXPECT_EQ(newest->total, 4u);
  auto other = vrem::platform::block_on(ops::list_messages(s, "acc", "Arquivo", 0, 50));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->total, 0u);
  EXPECT_EQ(server.lines(),
            (std::vector<std::string>{login_line, "A0002 EXAMINE \"INBOX\"",
                                      "A0003 FETCH 2:3 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)",
                                      "A0004 NOOP",
                                      "A0005 FETCH 3:4 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)",
                                      "A0006 SELECT \"INBOX\"",
                                      "A0007 UID FETCH 13 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])",
                                      "A0008 UID STORE 13 +FLAGS.SILENT (\\Seen)", "A0009 NOOP",
                                      "A0010 FETCH 4:4 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)",
                                      "A0011 EXAMINE \"Arquivo\""}));
}

// A kept selection whose mailbox went (deleted, or replaced under its name,
// as Cyrus refuses the command after an accepted NOOP): the opening and the
// flag change open the folder anew and check it again, once.
TEST(ImapMessageOps, AKeptSelectionRefusedIsOpenedAndCheckedAnew) {
  const std::string body = "Subject: x\r\n\r\nHi\r\n";
  const std::string full = "* 2 FETCH (UID 12 FLAGS (\\Seen) BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                           ")\r\n";
  const std::string gone = "NO Mailbox does not exist\r\n";
  struct Row {
    const char* name;
    bool flag;               // set_flags, else fetch_full
    std::uint32_t reopened;  // the UIDVALIDITY of the new selection
    std::string answer;      // of the command sent again
    std::string error;       // empty: it succeeds
    bool again = false;      // opened_again (a selection for writing, as set_flags)
  } rows[] = {
      {"open, replaced", false, 9, "", "A pasta mudou no servidor; recarregue a lista."},
      {"open, same folder", false, 5, full + "A0006 OK\r\n", ""},
      {"flag, replaced", true, 9, "", "A pasta mudou no servidor; recarregue a lista."},
      {"flag, same folder", true, 5, "A0006 OK\r\n", ""},
      {"opened again, replaced", true, 9, "", "A pasta mudou no servidor; recarregue a lista.", true},
      {"opened again, same folder", true, 5, "* 2 FETCH (UID 12 FLAGS (\\Seen))\r\nA0006 OK\r\n", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string verb = r.flag ? "SELECT" : "EXAMINE";
    const std::string mode = r.flag ? "READ-WRITE" : "READ-ONLY";
    std::vector<Step> script = {
        expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [" + mode + "] done\r\n"),
        expect(), send("A0003 OK\r\n"),  // the NOOP of the kept selection
        expect(), send("A0004 " + gone),
        expect(), send(fmt::format("* 1 EXISTS\r\n* OK [UIDVALIDITY {}] v\r\nA0005 OK [{}] done\r\n", r.reopened, mode)),
    };
    if (!r.answer.empty()) {
      script.push_back(expect());
      script.push_back(send(r.answer));
    }
    ScriptedImapServer server({logged_in_offering(script)});
    auto s = session(server);
    ASSERT_TRUE(vrem::platform::block_on(r.flag ? s.select("INBOX") : s.examine("INBOX")));
    std::string failure;
    if (r.again) {
      auto flags = vrem::platform::block_on(ops::opened_again(s, "INBOX", 5, 12));
      if (!flags) failure = flags.error().text();
      else EXPECT_TRUE(flags->seen);
    } else if (r.flag) {
      auto done = vrem::platform::block_on(ops::set_flags(s, "INBOX", 5, 12, std::nullopt, true));
      if (!done) failure = done.error().text();
    } else {
      auto opened = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 12, false));
      if (!opened) failure = opened.error().text();
      else EXPECT_EQ(opened->raw, body);
    }
    EXPECT_EQ(failure, r.error);
    const std::string command = r.again  ? "UID FETCH 12 (UID FLAGS)"
                                : r.flag ? "UID STORE 12 +FLAGS.SILENT (\\Flagged)"
                                         : "UID FETCH 12 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])";
    std::vector<std::string> lines{login_line, "A0002 " + verb + " \"INBOX\"", "A0003 NOOP", "A0004 " + command,
                                   "A0005 " + verb + " \"INBOX\""};
    if (!r.answer.empty()) lines.push_back("A0006 " + command);
    EXPECT_EQ(server.lines(), lines);
  }
}

TEST(ImapMessageOps, SeenStoreRefusedWithNoStillOpensTheMessage) {
  const std::string body = "Subject: x\r\n\r\nHi\r\n";
  const std::string full = "* 1 FETCH (UID 7 FLAGS () BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  struct Row {
    const char* answer;
    bool opened;
  } rows[] = {{"A0004 NO [READ-ONLY] mailbox is read-only\r\n", true}, {"A0004 BAD what\r\n", false}};
  for (const auto& r : rows) {
    ScriptedImapServer server({logged_in({
        expect(), send("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-ONLY] done\r\n"),
        expect(), send(full + "A0003 OK\r\n"),
        expect(), send(r.answer),
    })});
    auto s = session(server);
    testing::internal::CaptureStderr();
    auto m = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 7, true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.lines(), (std::vector<std::string>{
                                  login_line, "A0002 SELECT \"INBOX\"",
                                  "A0003 UID FETCH 7 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])",
                                  "A0004 UID STORE 7 +FLAGS.SILENT (\\Seen)"}));
    if (r.opened) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->raw, body);
      EXPECT_FALSE(m->summary.seen);
      EXPECT_TRUE(err.starts_with("[mail] ")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind, MailErrorKind::Final);
      EXPECT_TRUE(err.empty()) << err;
    }
  }
}

// A message opened again asks only for its flags: the last ones sent for
// its UID (whatever else comes around them), the \\Seen STORE only when it
// is unseen, a refused STORE leaving it unread, and no response for the UID
// is the gone text.
TEST(ImapMessageOps, AMessageOpenedAgainAsksForItsFlagsAlone) {
  const std::string selected = "* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-WRITE] done\r\n";
  const std::string fetch = "A0003 UID FETCH 7 (UID FLAGS)";
  const std::string store = "A0004 UID STORE 7 +FLAGS.SILENT (\\Seen)";
  struct Row {
    const char* name;
    std::string answer;  // to the UID FETCH
    std::string stored;  // the answer to the STORE; "" when none is sent
    std::optional<vrem::mail::FlagChange> flags;
  } rows[] = {
      {"seen and flagged", "* 2 FETCH (UID 7 FLAGS (\\Seen \\Flagged))\r\nA0003 OK\r\n", "", {{7, true, true, false}}},
      {"unseen, then marked",
       "* 1 FETCH (UID 6 FLAGS (\\Seen))\r\n* 2 FETCH (UID 7 FLAGS (\\Seen))\r\n* 2 FETCH (UID 7 FLAGS (\\Answered))\r\n"
       "A0003 OK\r\n",
       "A0004 OK\r\n",
       {{7, true, false, true}}},
      {"read-only", "* 2 FETCH (UID 7 FLAGS ())\r\nA0003 OK\r\n", "A0004 NO [READ-ONLY] no\r\n",
       {{7, false, false, false}}},
      {"gone", "* 1 FETCH (UID 6 FLAGS ())\r\nA0003 OK\r\n", "", std::nullopt},
  };
  for (const auto& r : rows) {
    std::vector<Step> steps = {expect(), send(selected), expect(), send(r.answer)};
    if (!r.stored.empty()) steps.insert(steps.end(), {expect(), send(r.stored)});
    ScriptedImapServer server({logged_in(std::move(steps))});
    auto s = session(server);
    testing::internal::CaptureStderr();
    auto got = vrem::platform::block_on(ops::opened_again(s, "INBOX", 5, 7));
    testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = {login_line, "A0002 SELECT \"INBOX\"", fetch};
    if (!r.stored.empty()) lines.push_back(store);
    EXPECT_EQ(server.lines(), lines) << r.name;
    if (r.flags) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().text();
      EXPECT_EQ(*got, *r.flags) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message, "A mensagem não existe mais nesta pasta.") << r.name;
    }
  }
}

// The opened message takes each item from the responses for its UID that
// carry it: the body from the one with the body, the envelope, date and
// structure from the first with them, the flags from the last with flags;
// whatever comes for that UID around them.
TEST(ImapMessageOps, TheMessageTakesEachItemFromTheResponseThatCarriesIt) {
  const std::string body = "Subject: inteiro\r\n\r\nOi\r\n";
  const std::string literal = "BODY[] {" + std::to_string(body.size()) + "}\r\n" + body;
  const std::string full = "* 1 FETCH (UID 7 FLAGS () ENVELOPE (NIL \"inteiro\" NIL NIL NIL NIL NIL NIL NIL NIL) " +
                           literal + ")\r\n";
  // Everything but the body, as a server that splits the answer sends it.
  const std::string summary =
      "* 1 FETCH (UID 7 FLAGS (\\Seen) INTERNALDATE \"02-Jan-2024 10:00:00 +0000\" ENVELOPE (\"Tue, 2 Jan 2024 "
      "10:00:00 +0000\" \"separado\" ((\"Ana\" NIL \"ana\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL) "
      "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1)(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL "
      "\"BASE64\" 4) \"MIXED\"))\r\n";
  struct Row {
    const char* name;
    std::string answer;
    std::string flags;  // flag_letters of the summary
    std::string subject;
    std::string from = "";
    std::string date = "";
    bool has_attachments = false;
  } rows[] = {
      {"a flags-only response before it", "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n" + full, "", "inteiro"},
      {"an envelope-only response before it",
       "* 1 FETCH (UID 7 ENVELOPE (NIL \"antes\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n" + full, "", "antes"},
      {"a flag update after it", full + "* 1 FETCH (UID 7 FLAGS (\\Seen \\Flagged))\r\n", "SF", "inteiro"},
      {"the summary items, then the body alone", summary + "* 1 FETCH (UID 7 " + literal + ")\r\n", "S", "separado",
       "ana@example.com", "2024-01-02T10:00:00Z", true},
      {"the body alone, then the summary items", "* 1 FETCH (UID 7 " + literal + ")\r\n" + summary, "S", "separado",
       "ana@example.com", "2024-01-02T10:00:00Z", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedImapServer server({logged_in({
        expect(), send("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK done\r\n"),
        expect(), send(r.answer + "A0003 OK\r\n"),
    })});
    auto s = session(server);
    auto m = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 7, false));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->raw, body);
    EXPECT_EQ(m->summary.uid, 7u);
    EXPECT_EQ(m->summary.subject, r.subject);
    EXPECT_EQ(m->summary.from.email, r.from);
    EXPECT_EQ(m->summary.date, r.date);
    EXPECT_EQ(m->summary.has_attachments, r.has_attachments);
    EXPECT_EQ(flag_letters(m->summary), r.flags);
  }
}

// A message far larger than one read: its first bytes come with the line that
// announces it, the rest in pieces, and what follows in the last piece. It
// arrives byte for byte and the session goes on; cut off halfway, the fetch
// fails.
TEST(ImapMessageOps, LargeMessageInPiecesOrCutOff) {
  std::string body = "Subject: grande\r\n\r\n";
  while (body.size() < (3u << 19)) body += "linha {5}\r\n\x01\xff) ok\r\n";
  const std::string head = "* 1 FETCH (UID 7 FLAGS () BODY[] {" + std::to_string(body.size()) + "}\r\n";
  const std::string selected = "* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK done\r\n";
  {
    ScriptedImapServer server({logged_in({
        expect(), send(selected),
        expect(), send(head + body.substr(0, 1000)), send(body.substr(1000, 700000)),
        send(body.substr(701000) + ")\r\n* 1 FETCH (FLAGS (\\Seen))\r\nA0003 OK\r\n"),
        expect(), send("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0004 OK done\r\n"),
        expect(), send("A0005 OK\r\n"),
    })});
    auto s = session(server);
    auto m = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 7, false));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->raw == body) << m->raw.size() << " of " << body.size() << " bytes";
    auto flags = vrem::platform::block_on(ops::set_flags(s, "INBOX", 5, 7, true, std::nullopt));
    EXPECT_TRUE(flags) << flags.error().text();
    EXPECT_EQ(server.lines().back(), "A0005 UID STORE 7 +FLAGS.SILENT (\\Seen)");
  }
  {
    ScriptedImapServer server({logged_in({
        expect(), send(selected),
        expect(), send(head + body.substr(0, 400000)), close_now(),
    })});
    auto s = session(server);
    auto m = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 7, false));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().text().find("closed in the middle of a response"), std::string::npos) << m.error().text();
  }
}

TEST(ImapRunner, SilenceHitsTheOperationAndTheProbeTimeOuts) {
  // Operation: a fresh session that never answers LIST gives the time-out
  // text and is not retried.
  {
    ScriptedImapServer server({logged_in_offering({expect(), hold()})});
    imap::SessionCache cache;
    auto r = vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 200ms,
                                                [](imap::Session& s) { return ops::list_folders(s, false); }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "IMAP (entrada): o servidor 127.0.0.1 não respondeu em 1 s.");
    EXPECT_EQ(r.error().kind, MailErrorKind::Connection);
    EXPECT_FALSE(cache.slot("acc")->session);
    EXPECT_EQ(server.connections(), 1u);
  }
  // Probe: a session idle past the bound whose NOOP goes unanswered is
  // replaced by a new login, without a reconnect line.
  {
    ScriptedImapServer server({logged_in_offering({expect(), send("A0002 OK\r\n"), expect(), hold()}),
                               logged_in_offering({expect(), send("A0002 OK\r\n")})});
    auto now = std::chrono::steady_clock::now();
    imap::SessionCache cache({}, imap::SessionTimings{.probe_after = 120s, .probe_timeout = 100ms},
                             [&] { return now; });
    auto op = [](imap::Session& s) { return ops::list_folders(s, false); };
    ASSERT_TRUE(vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, op)));
    now += 121s;
    testing::internal::CaptureStderr();
    auto r = vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, op));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(server.lines(), (std::vector<std::string>{login_line, "A0002 LIST \"\" *", "A0003 NOOP", login_line,
                                                        "A0002 LIST \"\" *"}));
  }
}

// A server that says it broke the connection's own state ("[SERVERBUG]",
// as a Dovecot process whose index of the open mailbox went stale answers
// until its connection ends; or a BYE) costs that connection: the operation
// is asked once more on a new one, reused or fresh, and a second such answer
// is told.
TEST(ImapRunner, AServerBugOrAByeIsAskedOnceMoreOnANewSession) {
  const Step examined = send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-ONLY] done\r\n");
  const Step listed = send(fetch_line(1, 11) + fetch_line(2, 12) + "A0003 OK\r\n");
  const std::string bug = "NO [SERVERBUG] Internal error occurred.\r\n";
  auto op = [](imap::Session& s) { return ops::list_messages(s, "acc", "INBOX", 0, 20); };
  struct Row {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    bool listed_first;  // a first run lists the folder and keeps the session
    bool answered;
    std::vector<std::string> lines;
  };
  const std::string examine = "A0002 EXAMINE \"INBOX\"";
  const std::string fetch = "A0003 FETCH 1:2 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";
  const Row rows[] = {
      // The kept selection's NOOP says so: the folder is not opened again there.
      {"kept selection", {logged_in_offering({expect(), examined, expect(), listed, expect(), send("A0004 " + bug)}),
                          logged_in_offering({expect(), examined, expect(), listed})},
       true, true,
       {login_line, examine, fetch, "A0004 NOOP", login_line, examine, fetch}},
      {"fresh session", {logged_in_offering({expect(), send("A0002 " + bug)}),
                         logged_in_offering({expect(), examined, expect(), listed})},
       false, true, {login_line, examine, login_line, examine, fetch}},
      {"BYE", {logged_in_offering({expect(), send("* BYE [UNAVAILABLE] Mailbox was deleted\r\n"), close_now()}),
               logged_in_offering({expect(), examined, expect(), listed})},
       false, true, {login_line, examine, login_line, examine, fetch}},
      {"twice", {logged_in_offering({expect(), send("A0002 " + bug)}), logged_in_offering({expect(), send("A0002 " + bug)})},
       false, false, {login_line, examine, login_line, examine}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedImapServer server(r.scripts);
    imap::SessionCache cache;
    if (r.listed_first) ASSERT_TRUE(vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, op)));
    testing::internal::CaptureStderr();
    auto page = vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, op));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reconectando"), std::string::npos) << err;
    if (r.answered) {
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(page->messages.size(), 2u);
      EXPECT_TRUE(cache.slot("acc")->session);
    } else {
      ASSERT_FALSE(page);
      EXPECT_NE(page.error().text().find("[SERVERBUG]"), std::string::npos) << page.error().text();
      EXPECT_FALSE(cache.slot("acc")->session);
    }
    EXPECT_EQ(server.lines(), r.lines);
    EXPECT_EQ(server.connections(), r.scripts.size());
  }
}

// A Dovecot process that held a mailbox's index when another client deleted
// (or renamed) the mailbox and made it again answers from that index: it
// refuses to open the name ("Mailbox was deleted under us", with or without
// [NONEXISTENT], with its times), refuses the selection's commands so, and
// sends "* NO [SERVERBUG]" in place of the folder's STATUS in a LIST-STATUS,
// while a new connection reads the new mailbox. Each is asked once more on a
// new session; a mailbox really gone is told at once, and a second such
// answer is told.
TEST(ImapRunner, AViewOfAMailboxDeletedUnderTheSessionIsAskedOnANewSession) {
  const std::string deleted = "NO Mailbox was deleted under us (0.001 + 0.000 secs).\r\n";
  const std::string examine = "A0002 EXAMINE \"Projetos\"";
  const std::string fetch = "A0003 FETCH 1:2 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";
  const Step examined = send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-ONLY] done\r\n");
  const Step listed = send(fetch_line(1, 11) + fetch_line(2, 12) + "A0003 OK\r\n");
  auto with = [](std::string caps, std::vector<Step> rest) {
    std::vector<Step> s{send("* OK ready\r\n"), expect(), send("A0001 OK [CAPABILITY " + caps + "] in\r\n")};
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
  };
  const std::string statuses = "IMAP4rev1 LIST-STATUS";
  const std::string list_status = "A0002 LIST \"\" * RETURN (STATUS (UNSEEN))";
  const std::string list = "* LIST () \"/\" \"INBOX\"\r\n* STATUS \"INBOX\" (UNSEEN 2)\r\n* LIST () \"/\" \"Projetos\"\r\n";
  const std::string counted = list + "* STATUS \"Projetos\" (UNSEEN 20)\r\nA0002 OK List completed.\r\n";
  enum class Op { Page, Folders };
  struct Row {
    const char* name;
    Op op;
    std::vector<std::vector<Step>> scripts;
    bool listed_first;  // a first run lists the folder and keeps the session
    std::optional<std::string> told;  // the failure told, if any
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"opened", Op::Page,
       {logged_in_offering({expect(), send("A0002 " + deleted)}), logged_in_offering({expect(), examined, expect(), listed})},
       false, std::nullopt, {login_line, examine, login_line, examine, fetch}},
      {"opened, with its code", Op::Page,
       {logged_in_offering({expect(), send("A0002 NO [NONEXISTENT] Mailbox was deleted under us\r\n")}),
        logged_in_offering({expect(), examined, expect(), listed})},
       false, std::nullopt, {login_line, examine, login_line, examine, fetch}},
      {"kept selection", Op::Page,
       {logged_in_offering({expect(), examined, expect(), listed, expect(), send("A0004 OK\r\n"), expect(),
                            send("A0005 " + deleted)}),
        logged_in_offering({expect(), examined, expect(), listed})},
       true, std::nullopt,
       {login_line, examine, fetch, "A0004 NOOP", "A0005 FETCH 1:2 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)",
        login_line, examine, fetch}},
      {"gone for real", Op::Page,
       {logged_in_offering({expect(), send("A0002 NO [NONEXISTENT] Mailbox doesn't exist: Projetos (0.001 + 0.000 secs).\r\n")})},
       false, "Mailbox doesn't exist", {login_line, examine}},
      {"twice", Op::Page,
       {logged_in_offering({expect(), send("A0002 " + deleted)}), logged_in_offering({expect(), send("A0002 " + deleted)})},
       false, "deleted under us", {login_line, examine, login_line, examine}},
      {"a count in a LIST-STATUS", Op::Folders,
       {with(statuses, {expect(), send(list + "* NO [SERVERBUG] Internal error occurred. Refer to server log for more "
                                              "information. [2026-12-17 22:15:41]\r\nA0002 OK List completed.\r\n")}),
        with(statuses, {expect(), send(counted)})},
       false, std::nullopt, {login_line, list_status, login_line, list_status}},
      {"a STATUS", Op::Folders,
       {with("IMAP4rev1", {expect(), send("* LIST () \"/\" \"INBOX\"\r\n* LIST () \"/\" \"Projetos\"\r\nA0002 OK\r\n"),
                           expect(), expect(),
                           send("* STATUS \"INBOX\" (UNSEEN 2)\r\nA0003 OK\r\nA0004 NO [NONEXISTENT] Mailbox was deleted under us (0.001 + 0.000 secs).\r\n")}),
        with(statuses, {expect(), send(counted)})},
       false, std::nullopt,
       {login_line, "A0002 LIST \"\" *", "A0003 STATUS \"INBOX\" (UNSEEN)", "A0004 STATUS \"Projetos\" (UNSEEN)",
        login_line, list_status}},
      {"a warned selection opened anew", Op::Folders,
       {with(statuses, {expect(), examined, expect(), listed, expect(),
                        send("* NO Internal error occurred. Refer to server log for more information.\r\nA0004 OK\r\n"),
                        expect(), send("* OK [CLOSED] Previous mailbox closed.\r\nA0005 " + deleted)}),
        with(statuses, {expect(), send(counted)})},
       true, std::nullopt,
       {login_line, examine, fetch, "A0004 NOOP", "A0005 EXAMINE \"Projetos\"", login_line, list_status}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedImapServer server(r.scripts);
    imap::SessionCache cache;
    auto page = [](imap::Session& s) { return ops::list_messages(s, "acc", "Projetos", 0, 20); };
    auto folders = [](imap::Session& s) { return ops::list_folders(s, true); };
    if (r.listed_first) ASSERT_TRUE(vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, page)));
    testing::internal::CaptureStderr();
    std::optional<std::string> failure;
    if (r.op == Op::Page) {
      auto got = vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, page));
      if (got) EXPECT_EQ(got->messages.size(), 2u);
      else failure = got.error().text();
    } else {
      auto got = vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 5s, folders));
      if (got) {
        ASSERT_EQ(got->size(), 2u);
        for (const auto& f : *got) EXPECT_EQ(f.unread, f.path == "Projetos" ? 20u : 2u) << f.path;
      } else {
        failure = got.error().text();
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("reconectando") != std::string::npos, r.scripts.size() > 1) << err;
    if (r.told) {
      ASSERT_TRUE(failure);
      EXPECT_NE(failure->find(*r.told), std::string::npos) << *failure;
    } else {
      EXPECT_FALSE(failure) << *failure;
    }
    EXPECT_EQ(server.lines(), r.lines);
    EXPECT_EQ(server.connections(), r.scripts.size());
  }
}

// A message nested past the parser's bound costs only its own parts: the
// page and the opened message keep its envelope, flags, date and UID, and
// its attachment flag follows the parts that were read.
TEST(ImapMessageOps, DeeplyNestedBodyStructureIsCutForThatMessageAlone) {
  struct Row {
    int levels;
    bool top_attachment;
    bool has_attachments;
  } rows[] = {{63, false, true}, {2000, false, false}, {2000, true, true}};
  const std::string raw = "Subject: fundo\r\n\r\ntexto\r\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.levels);
    const std::string deep = "UID 12 FLAGS (\\Flagged) INTERNALDATE \"02-Jan-2024 10:00:00 +0000\" ENVELOPE (NIL "
                             "\"fundo\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE " +
                             nested_structure(r.levels, r.top_attachment);
    ScriptedImapServer server({logged_in({
        expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK [READ-ONLY] done\r\n"),
        expect(), send(fetch_line(1, 11) + "* 2 FETCH (" + deep + ")\r\nA0003 OK\r\n"),
        expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0004 OK done\r\n"),
        expect(), send("* 2 FETCH (" + deep + " BODY[] {" + std::to_string(raw.size()) + "}\r\n" + raw +
                       ")\r\nA0005 OK\r\n"),
    })});
    auto s = session(server);
    auto page = vrem::platform::block_on(ops::list_messages(s, "acc", "INBOX", 0, 50));
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->messages.size(), 2u);
    const auto& m = page->messages[0];
    EXPECT_EQ(m.uid, 12u);
    EXPECT_EQ(m.subject, "fundo");
    EXPECT_EQ(m.date, "2024-01-02T10:00:00Z");
    EXPECT_EQ(flag_letters(m), "F");
    EXPECT_EQ(m.has_attachments, r.has_attachments);
    EXPECT_EQ(page->messages[1].uid, 11u);
    auto full = vrem::platform::block_on(ops::fetch_full(s, "acc", "INBOX", 5, 12, false));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->raw, raw);
    EXPECT_EQ(full->summary.subject, "fundo");
    EXPECT_EQ(full->summary.has_attachments, r.has_attachments);
  }
}

// A page holds one summary per message of the range it asked for, whatever
// else the server sends in the same answer; the cache keeps that page.
TEST(ImapMessageOps, APageHoldsOneSummaryPerMessageOfItsRange) {
  std::string flood;  // the page's 50, then 200,000 responses over the whole folder
  for (std::uint32_t seq = 199951; seq <= 200000; ++seq) flood += fetch_line(seq, seq, "\\Seen");
  for (std::uint32_t seq = 1; seq <= 200000; ++seq)
    flood += seq % 1000 == 0 ? fetch_line(seq, seq)
                             : "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(seq) + " FLAGS ())\r\n";
  std::vector<std::uint32_t> flood_uids;
  for (std::uint32_t uid = 200000; uid >= 199951; --uid) flood_uids.push_back(uid);
  struct Row {
    const char* name;
    std::uint32_t exists;
    std::string answer;
    std::vector<std::uint32_t> uids;  // newest first
    std::vector<std::string> flags;   // flag_letters of each
    std::vector<std::string> subjects = {};  // of each, when given
  } rows[] = {
      {"a flag update after the full response", 2,
       fetch_line(1, 11) + fetch_line(2, 12) + "* 1 FETCH (UID 11 FLAGS (\\Seen \\Flagged))\r\n", {12, 11},
       {"", "SF"}},
      {"the same response twice", 2, fetch_line(1, 11, "\\Seen") + fetch_line(2, 12) + fetch_line(2, 12), {12, 11},
       {"", "S"}},
      {"200,000 responses to a page of 50", 200000, std::move(flood), flood_uids,
       std::vector<std::string>(50, "")},
      {"one UID at two sequence numbers", 3,
       fetch_line(1, 103) + fetch_line(3, 103) + fetch_line(2, 102) + fetch_line(1, 101), {103, 102, 101},
       {"", "", ""}, {"m3", "m2", "m1"}},
      // Dovecot's form of a flag update; the EXPUNGE moved the old 3 to 2.
      {"a flag update without UID after an EXPUNGE", 3,
       fetch_line(1, 101) + fetch_line(2, 102) + fetch_line(3, 103) + "* 1 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Seen \\Flagged))\r\n",
       {103, 102}, {"SF", ""}, {"m3", "m2"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedImapServer server({logged_in({
        expect(), send("* " + std::to_string(r.exists) + " EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK done\r\n"),
        expect(), send(std::move(r.answer) + "A0003 OK\r\n"),
    })});
    auto s = session(server);
    auto page = vrem::platform::block_on(ops::list_messages(s, "acc", "INBOX", 0, 50));
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::uint32_t> uids;
    std::vector<std::string> flags, subjects;
    for (const auto& m : page->messages) {
      uids.push_back(m.uid);
      flags.push_back(flag_letters(m));
      subjects.push_back(m.subject);
      EXPECT_FALSE(m.subject.empty()) << m.uid;
      EXPECT_EQ(m.date, "2024-01-01T10:00:00Z") << m.uid;
    }
    EXPECT_EQ(uids, r.uids);
    EXPECT_EQ(flags, r.flags);
    if (!r.subjects.empty()) EXPECT_EQ(subjects, r.subjects);

    vrem::test::TempDir dir("page");
    auto opened = vrem::mail::cache::MailCache::open(dir / "mail-cache.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    vrem::mail::offline::Cache cache(std::move(*opened));
    auto written = vrem::platform::block_on(vrem::mail::offline::list_synced(
        cache, "acc", "INBOX", 0, 50, [&](std::shared_ptr<vrem::mail::KnownFolder>) { return ready(*page); }));
    ASSERT_TRUE(written) << written.error();
    auto stored = cache->page("acc", "INBOX", 0, 200);
    ASSERT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error());
    EXPECT_EQ((*stored)->messages, page->messages);
    auto found = cache->search(page->messages.back().subject, {"acc"});
    ASSERT_TRUE(found) << found.error();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().uid, page->messages.back().uid);
  }
}

// One response may hold its largest literal and a margin more, however the
// server splits the rest over lines and literals. A FETCH response past that
// is read past without being kept and stands for its message alone, marked
// unreadable: the command and the connection go on. Any other response past
// it, and a FETCH response past four times the bound, fail the command as a
// malformed answer; the runner drops the session, and the next command runs
// on a new connection.
TEST(ImapRunner, AResponseOverItsBoundIsOneUnreadableMessageOrAFailedCommand) {
  struct Row {
    const char* name;
    imap::Limits limits;
    std::size_t literal;  // bytes of each literal
    int literals;         // how many in the one response, for another UID
  } rows[] = {
      {"three literals held in the buffer", {.max_literal = 64 << 10, .response_margin = 16 << 10}, 60 << 10, 3},
      {"five literals read apart", {.max_literal = 1 << 20, .response_margin = 64 << 10}, 600 << 10, 5},
      {"short literals on many lines", {.max_literal = 64 << 10, .response_margin = 16 << 10}, 1, 15000},
      {"one literal past the largest", {.max_literal = 64 << 10, .response_margin = 16 << 10}, 65 << 10, 1},
      {"one line past the bound", {.max_literal = 64 << 10, .response_margin = 16 << 10}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string flood = "* 2 FETCH (UID 8 FLAGS (\\Seen) BODY[] {" + std::to_string(r.literal) + "}\r\n" +
                        std::string(r.literal, 'x');
    for (int i = 1; i < r.literals; ++i)
      flood += " BODY[" + std::to_string(i) + "] {" + std::to_string(r.literal) + "}\r\n" + std::string(r.literal, 'x');
    if (r.literals == 0) flood = "* 2 FETCH (UID 8 ENVELOPE (NIL \"" + std::string(200 << 10, 's') + "\"";
    flood += ")\r\n* 1 FETCH (UID 7 FLAGS () BODY[] {4}\r\nOi\r\n)\r\n* 2 FETCH (UID 8 BODY[] {4}\r\nOi\r\n)\r\n";
    ScriptedImapServer server({logged_in_offering({
        expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0002 OK done\r\n"),
        expect(), send(flood + "A0003 OK\r\n"),
        expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\nA0004 OK done\r\n"),
        expect(), send(flood + "A0005 OK\r\n"),
        // Read by its sections, the summary items are past the bound too.
        expect(), send(flood + "A0006 OK\r\n"),
        expect(), send("* LIST () \"/\" \"INBOX\"\r\nA0007 OK\r\n"),
    })});
    imap::ConnectOptions options;
    options.limits = r.limits;
    imap::SessionCache cache(options);
    auto run = [&](auto op) {
      return vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 10s, op));
    };
    auto m = run([](imap::Session& s) { return ops::fetch_full(s, "acc", "INBOX", 5, 7, false); });
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->raw, "Oi\r\n");
    // The unreadable message itself: its UID was read, nothing more is
    // believed of it, and its summary items, asked apart, are past the bound too.
    auto unreadable = run([](imap::Session& s) { return ops::fetch_full(s, "acc", "INBOX", 5, 8, false); });
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().text().find("limite"), std::string::npos) << unreadable.error().text();
    auto listed = run([](imap::Session& s) { return ops::list_folders(s, false); });
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(server.connections(), 1u);
  }

  std::string fetch_flood = "* 2 FETCH (UID 8 BODY[] {61440}\r\n" + std::string(61440, 'x');
  for (int i = 1; i < 10; ++i) fetch_flood += " BODY[" + std::to_string(i) + "] {61440}\r\n" + std::string(61440, 'x');
  fetch_flood += ")\r\n";
  for (const std::string& flood : {"* LIST () \"/\" \"" + std::string(100 << 10, 'n') + "\"\r\n", fetch_flood}) {
    ScriptedImapServer server({logged_in_offering({expect(), send(flood + "A0002 OK\r\n")}),
                               logged_in_offering({expect(), send("* LIST () \"/\" \"INBOX\"\r\nA0002 OK\r\n")})});
    imap::ConnectOptions options;
    options.limits = {.max_literal = 64 << 10, .response_margin = 16 << 10};
    imap::SessionCache cache(options);
    auto list = [&] {
      return vrem::platform::block_on(cache.run(account(server.port()), auth::Auth::password("pw"), 10s,
                                                [](imap::Session& s) { return ops::list_folders(s, false); }));
    };
    auto failed = list();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, MailErrorKind::Protocol);
    EXPECT_EQ(failed.error().text(), fmt::format("IMAP (entrada): resposta inesperada do servidor (parse error: "
                                                 "response larger than {} bytes).",
                                                 options.limits.max_response()));
    EXPECT_FALSE(cache.slot("acc")->session);
    auto listed = list();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(server.connections(), 2u);
  }
}
