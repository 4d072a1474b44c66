// Deleting a message on a scripted server, byte for byte: a Trash folder the
// server lists as not selectable is never the target of the move.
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

TEST(MailServiceDelete, TrashThatCannotBeSelectedIsPassedOver) {
  struct Row {
    const char* name;
    std::string list;                   // the LIST answer
    std::vector<std::string> then;      // the lines after SELECT
    std::vector<std::string> answers;   // one tagged answer per line of `then`
  } rows[] = {
      {"a later selectable trash takes the message",
       "* LIST (\\Noselect \\HasChildren \\Trash) \"/\" \"Trash\"\r\n* LIST () \"/\" \"INBOX\"\r\n"
       "* LIST (\\HasNoChildren) \"/\" \"Lixeira\"\r\n",
       {"A0005 UID MOVE 5 \"Lixeira\""},
       {"A0005 OK moved\r\n"}},
      {"only an unselectable trash: removed for good",
       "* LIST (\\Noselect \\Trash) \"/\" \"Trash\"\r\n* LIST (\\NonExistent) \"/\" \"Lixo\"\r\n"
       "* LIST () \"/\" \"INBOX\"\r\n",
       {"A0005 UID STORE 5 +FLAGS.SILENT (\\Deleted)", "A0006 UID EXPUNGE 5"},
       {"A0005 OK stored\r\n", "* 1 EXPUNGE\r\nA0006 OK expunged\r\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<test::Step> script{send("* OK ready\r\n"), expect(), send("A0001 OK in\r\n"),
                                   expect(), send(r.list + "A0002 OK listed\r\n"),
                                   expect(), send("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\nA0003 OK\r\n"),
                                   expect(), send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nA0004 OK [READ-WRITE] in\r\n")};
    for (const auto& a : r.answers) script.insert(script.end(), {expect(), send(a)});
    test::ScriptedImapServer server({script});
    MailAccount account;
    account.id = "acc";
    account.username = "alice";
    account.imap = {"127.0.0.1", server.port(), shared::mail::MailSecurity::Plain};
    {
      imap::SessionCache sessions;
      auto done = block_on(delete_message(sessions, account, auth::Auth::password("pw"), "INBOX", 7, 5));
      ASSERT_TRUE(done) << done.error();
    }
    std::vector<std::string> want{"A0001 LOGIN \"alice\" \"pw\"", "A0002 LIST \"\" *", "A0003 CAPABILITY",
                                  "A0004 SELECT \"INBOX\""};
    want.insert(want.end(), r.then.begin(), r.then.end());
    EXPECT_EQ(server.lines(), want);
  }
}

}  // namespace
}  // namespace vrem::mail::service
