// Deleting a message on a scripted server, byte for byte: a Trash folder the
// server lists as not selectable is never the target of the move, and where
// there is no Trash one is made; nothing is removed for good outside it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail/imap/session_cache.hpp"
#include "mail/service/service.hpp"
#include "platform/runtime.hpp"
#include "support/scripted_server.hpp"

namespace vrem::mail::service {
namespace {

using platform::block_on;
using shared::mail::MailAccount;
using test::expect;
using test::send;

// The account of the scripted server on `port`.
MailAccount scripted(std::uint16_t port) {
  MailAccount account;
  account.id = "acc";
  account.username = "alice";
  account.imap = {"127.0.0.1", port, shared::mail::MailSecurity::Plain};
  return account;
}

TEST(MailServiceDelete, TrashThatCannotBeSelectedIsPassedOverAndNoneIsMade) {
  struct Row {
    const char* name;
    // Sent with the answer to LOGIN, so no CAPABILITY command appears among the expected lines.
    // MOVE decides between UID MOVE and copying, CREATE-SPECIAL-USE whether the first CREATE
    // carries the mark.
    std::string capability;             // what the login's answer says the server offers
    // In the first row "Trash" has the \Trash mark but also \Noselect, so "Lixeira" is taken by
    // its name. In the second both candidates are unselectable, one by \Noselect and one by
    // \NonExistent.
    std::string list;                   // the LIST answer
    // Empty when a usable trash was listed. In the third row NO [USEATTR] leads to a CREATE
    // without the mark, and NO [ALREADYEXISTS] to that one counts as success.
    std::vector<std::string> made;      // the lines between LIST and SELECT
    // Without MOVE the message is copied, flagged and expunged. UID SEARCH DELETED comes before
    // the flag because a plain EXPUNGE removes every message in the folder flagged \Deleted, not
    // just UID 5; here the search finds none.
    std::vector<std::string> then;      // the lines after SELECT
    std::vector<std::string> answers;   // one tagged answer per line of `made` and `then`
  } rows[] = {
      {"a later selectable trash takes the message", "IMAP4rev1 MOVE UIDPLUS",
       "* LIST (\\Noselect \\HasChildren \\Trash) \"/\" \"Trash\"\r\n* LIST () \"/\" \"INBOX\"\r\n"
       "* LIST (\\HasNoChildren) \"/\" \"Lixeira\"\r\n",
       {},
       {"A0004 UID MOVE 5 \"Lixeira\""},
       {"A0004 OK moved\r\n"}},
      {"only an unselectable trash: a Trash is made, with its mark where the server can",
       "IMAP4rev1 MOVE UIDPLUS CREATE-SPECIAL-USE",
       "* LIST (\\Noselect) \"/\" \"Lixeira\"\r\n* LIST (\\NonExistent) \"/\" \"Lixo\"\r\n"
       "* LIST () \"/\" \"INBOX\"\r\n",
       {"A0003 CREATE \"Trash\" (USE (\\Trash))", "A0004 SUBSCRIBE \"Trash\""},
       {"A0006 UID MOVE 5 \"Trash\""},
       {"A0003 OK made\r\n", "A0004 OK\r\n", "A0006 OK moved\r\n"}},
      {"a mark the server cannot give: made plain, and an existing one is taken",
       "IMAP4rev1 CREATE-SPECIAL-USE", "* LIST () \"/\" \"INBOX\"\r\n",
       {"A0003 CREATE \"Trash\" (USE (\\Trash))", "A0004 CREATE \"Trash\"", "A0005 SUBSCRIBE \"Trash\""},
       {"A0007 UID COPY 5 \"Trash\"", "A0008 UID SEARCH DELETED", "A0009 UID STORE 5 +FLAGS.SILENT (\\Deleted)",
        "A0010 EXPUNGE"},
       {"A0003 NO [USEATTR] no\r\n", "A0004 NO [ALREADYEXISTS] there\r\n", "A0005 OK\r\n", "A0007 OK\r\n",
        "* SEARCH\r\nA0008 OK\r\n", "A0009 OK\r\n", "* 1 EXPUNGE\r\nA0010 OK\r\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<test::Step> script{send("* OK ready\r\n"), expect(),
                                   send("A0001 OK [CAPABILITY " + r.capability + "] in\r\n"), expect(),
                                   send(r.list + "A0002 OK listed\r\n")};
    // LOGIN and LIST use A0001 and A0002, then each line of made takes a tag, so SELECT gets
    // A0003, A0005 and A0006 in the three rows.
    const std::string select_tag = fmt::format("A{:04}", 3 + r.made.size());
    // Runs on through both loops: the first uses up the answers for made, the second starts where
    // it stopped, after the SELECT. So answers must hold made.size() + then.size() entries.
    std::size_t answer = 0;
    for (; answer < r.made.size(); ++answer) script.insert(script.end(), {expect(), send(r.answers[answer])});
    script.insert(script.end(),
                  {expect(), send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n" + select_tag + " OK [READ-WRITE] in\r\n")});
    for (; answer < r.answers.size(); ++answer) script.insert(script.end(), {expect(), send(r.answers[answer])});
    test::ScriptedImapServer server({script});
    const MailAccount account = scripted(server.port());
    {
      // A new cache for each row forces a new login, and the tags start again at A0001.
      imap::SessionCache sessions;
      auto done = block_on(delete_message(sessions, account, auth::Auth::password("pw"), "INBOX", 7, 5));
      ASSERT_TRUE(done) << done.error();
    }
    std::vector<std::string> want{"A0001 LOGIN \"alice\" \"pw\"", "A0002 LIST \"\" *"};
    want.insert(want.end(), r.made.begin(), r.made.end());
    want.push_back(select_tag + " SELECT \"INBOX\"");
    want.insert(want.end(), r.then.begin(), r.then.end());
    EXPECT_EQ(server.lines(), want);
  }
}

TEST(MailServiceDelete, ATrashThatCannotBeMadeLeavesTheMessageWhereItIs) {
  // The server offers no CREATE-SPECIAL-USE, so the plain CREATE comes at once. The script ends
  // with its refusal.
  test::ScriptedImapServer server({{send("* OK ready\r\n"), expect(), send("A0001 OK [CAPABILITY IMAP4rev1] in\r\n"),
                                    expect(), send("* LIST () \"/\" \"INBOX\"\r\nA0002 OK\r\n"), expect(),
                                    send("A0003 NO [NOPERM] not here\r\n")}});
  const MailAccount account = scripted(server.port());
  imap::SessionCache sessions;
  auto done = block_on(delete_message(sessions, account, auth::Auth::password("pw"), "INBOX", 7, 5));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("A mensagem não foi apagada."), std::string::npos) << done.error();
  // No SELECT follows the failed CREATE, so INBOX is never opened and nothing in it can be copied,
  // flagged or removed.
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A0001 LOGIN \"alice\" \"pw\"", "A0002 LIST \"\" *",
                                                      "A0003 CREATE \"Trash\""}));
}

}  // namespace
}  // namespace vrem::mail::service
