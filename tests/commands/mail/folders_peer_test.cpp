// Folders, pages, flags and deletion through the router against Dovecot,
// online and then with the account's port closed.
#include <gtest/gtest.h>

#include "commands/mail/state.hpp"
#include "commands/mail/mail_fixture.hpp"
#include "mail/cache/cache.hpp"

namespace vrem::commands {
namespace {

using shared::mail::MailFolder;
using shared::mail::MailPage;
using test::mailcmd::has;
using test::mailcmd::message;

// Drives the folder, page, flag and delete commands through the router, first against a live
// Dovecot mailbox and then with the account pointed at a port where nothing listens. The small
// builders turn ids, folder, UIDVALIDITY and UID into the JSON arguments, and page_of parses a
// reply back. The fixture looks at three places after a change: the command's answer, the server's
// own flags and UIDs, and the cached summary. The single test is one long sequence whose steps
// depend on each other, since the offline half reads what the online half left in the cache.
MailPage page_of(const std::string& reply) {
  auto p = shared::from_json_text<MailPage>(reply);
  if (!p) ADD_FAILURE() << reply;
  return p ? *p : MailPage{};
}

std::string page_args(const std::string& id, const std::string& folder, int offset, int limit) {
  return nlohmann::json{{"accountId", id}, {"folder", folder}, {"offset", offset}, {"limit", limit}}.dump();
}

// UIDVALIDITY travels with the UID because a UID names a message only while the folder keeps that
// value.
std::string key_args(const std::string& id, const std::string& folder, std::uint32_t validity, std::uint32_t uid) {
  return nlohmann::json{{"accountId", id}, {"folder", folder}, {"uidvalidity", validity}, {"uid", uid}}.dump();
}

// Starts from key_args and adds the two optional flags. They say "leave it alone" in different
// ways on purpose: an unset seen is sent as an explicit null, an unset flagged is left out, so the
// command has to accept both.
std::string flag_args(const std::string& id, const std::string& folder, std::uint32_t validity, std::uint32_t uid,
                      std::optional<bool> seen, std::optional<bool> flagged) {
  auto j = nlohmann::json::parse(key_args(id, folder, validity, uid));
  j["seen"] = seen ? nlohmann::json(*seen) : nlohmann::json(nullptr);
  if (flagged) j["flagged"] = *flagged;
  return j.dump();
}

class MailFoldersDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot.imap().add_user({"folders", "pw-folders"});
    ASSERT_TRUE(env.start());
  }
  // The cached summary of a message, none when the cache has none.
  std::optional<shared::mail::MailSummary> cached(const std::string& id, const std::string& folder,
                                                  std::uint32_t uid) {
    // Reads the cache directly instead of asking the router, which would go to the server and
    // could refill what is being checked. A cache error is recorded as a test failure; a folder
    // that was not cached just gives nullopt.
    auto cache = platform::block_on(dovecot.state().cache());
    if (!cache) return std::nullopt;
    // The limit of 1000 is well above the 205 messages of the test, so a summary that is held
    // cannot be missed for being on a later page.
    auto page = cache->page(id, folder, 0, 1000);
    if (!page) ADD_FAILURE() << page.error();
    if (!page || !*page) return std::nullopt;
    for (const auto& s : (*page)->messages)
      if (s.uid == uid) return s;
    return std::nullopt;
  }
  test::ErpApp env;
  // Takes env by reference, so it has to be declared after it: members are built in order of
  // declaration.
  test::mailcmd::MailDovecot dovecot{env, "folders", "pw-folders"};
};

TEST_F(MailFoldersDovecot, OnlineThenFromTheCacheWhenThePortCloses) {
  {
    auto side = dovecot.side();
    // Odd numbers get \Seen and even ones do not, so 1 to 205 gives 103 read and 102 unread. 1 + i
    // % 28 stays between 1 and 28: i = 27 gives 28 and i = 28 gives 1 again.
    for (int i = 1; i <= 205; ++i)
      ASSERT_TRUE(platform::block_on(vrem::mail::ops::append(side, "INBOX", i % 2 ? "(\\Seen)" : "",
                                                             message("m" + std::to_string(i), 1 + i % 28))));
  }
  auto id = dovecot.save(dovecot.imap().plain_port());
  const auto validity = dovecot.uidvalidity("INBOX");

  // Folders, with their roles and unread counts.
  auto folders_text = env.text("mail_list_folders", nlohmann::json{{"accountId", id}}.dump());
  auto folders = shared::from_json_text<std::vector<MailFolder>>(folders_text);
  ASSERT_TRUE(folders) << folders_text;
  auto inbox = std::find_if(folders->begin(), folders->end(), [](const MailFolder& f) { return f.path == "INBOX"; });
  ASSERT_NE(inbox, folders->end()) << folders_text;
  // The 102 even numbers from 2 to 204 were appended without \Seen.
  EXPECT_EQ(inbox->unread, 102u);
  EXPECT_TRUE(std::any_of(folders->begin(), folders->end(), [](const MailFolder& f) {
    return f.path == "Trash" && f.role == shared::mail::FolderRole::Trash;
  })) << folders_text;

  // Pages: 0 asks for 50, 500 for 200, 1 for 1.
  struct Size {
    int limit;
    std::size_t want;
  };
  // With 205 messages the ceiling of 200 shows in the page size, while total still counts the
  // whole folder. These listings also put the 200 newest summaries in the cache, which the offline
  // total further down relies on.
  for (auto [limit, want] : {Size{0, 50}, Size{1, 1}, Size{500, 200}, Size{200, 200}}) {
    auto page = page_of(env.text("mail_list_messages", page_args(id, "INBOX", 0, limit)));
    EXPECT_EQ(page.messages.size(), want) << limit;
    EXPECT_EQ(page.total, 205u);
    EXPECT_FALSE(page.offline);
  }
  auto newest = page_of(env.text("mail_list_messages", page_args(id, "INBOX", 0, 5)));
  ASSERT_EQ(newest.messages.size(), 5u);
  const auto uid = newest.messages[0].uid;

  // Flags: \Seen alone, then \Seen cleared and \Flagged set; the server and the cached summary follow.
  EXPECT_EQ(env.text("mail_set_flags", flag_args(id, "INBOX", validity, uid, true, std::nullopt)), "null");
  EXPECT_TRUE(has(dovecot.flags("INBOX", uid), "\\Seen"));
  EXPECT_FALSE(has(dovecot.flags("INBOX", uid), "\\Flagged"));
  // Checked before the next line dereferences a second lookup.
  ASSERT_TRUE(cached(id, "INBOX", uid));
  EXPECT_TRUE(cached(id, "INBOX", uid)->seen);
  EXPECT_EQ(env.text("mail_set_flags", flag_args(id, "INBOX", validity, uid, false, true)), "null");
  EXPECT_FALSE(has(dovecot.flags("INBOX", uid), "\\Seen"));
  EXPECT_TRUE(has(dovecot.flags("INBOX", uid), "\\Flagged"));
  auto summary = cached(id, "INBOX", uid);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->seen);
  EXPECT_TRUE(summary->flagged);
  // The summary as listed before any flag changed, with just the two expected differences applied.
  // Comparing whole structs then catches a flag update that disturbs the subject, date or another
  // field.
  auto others = newest.messages[0];
  others.seen = false;
  others.flagged = true;
  EXPECT_EQ(*summary, others);  // nothing else of the summary changed
  // A changed folder: refused, nothing changes anywhere.
  EXPECT_EQ(env.text("mail_set_flags", flag_args(id, "INBOX", validity + 1, uid, true, std::nullopt)),
            "ERR: A pasta mudou no servidor; recarregue a lista.");
  // \Seen was cleared in the step before, so a refused request that still got through would show
  // here.
  EXPECT_FALSE(has(dovecot.flags("INBOX", uid), "\\Seen"));
  EXPECT_FALSE(cached(id, "INBOX", uid)->seen);

  // Delete: to Trash, then inside Trash for good; the cache forgets both.
  auto second = newest.messages[1].uid;
  EXPECT_EQ(env.text("mail_delete_message", key_args(id, "INBOX", validity, second)), "null");
  // Held in a variable because begin and end must come from the same vector; two calls would give
  // iterators into different ones.
  auto inbox_uids = dovecot.uids("INBOX");
  EXPECT_EQ(std::count(inbox_uids.begin(), inbox_uids.end(), second), 0);
  EXPECT_FALSE(cached(id, "INBOX", second));
  // Besides finding the message, this listing puts Trash in the cache. Without it the check after
  // the second deletion would pass with nothing ever stored.
  auto trash = page_of(env.text("mail_list_messages", page_args(id, "Trash", 0, 0)));
  ASSERT_EQ(trash.messages.size(), 1u);
  // The move gives the message a UID of Trash's own, so it is recognised by its subject, and the
  // next deletion needs Trash's UIDVALIDITY as well.
  EXPECT_EQ(trash.messages[0].subject, newest.messages[1].subject);
  const auto trash_validity = dovecot.uidvalidity("Trash");
  ASSERT_TRUE(cached(id, "Trash", trash.messages[0].uid));
  EXPECT_EQ(env.text("mail_delete_message", key_args(id, "Trash", trash_validity, trash.messages[0].uid)), "null");
  EXPECT_TRUE(dovecot.uids("Trash").empty());
  EXPECT_FALSE(cached(id, "Trash", trash.messages[0].uid));

  // The port closes: the cached list and page come back, changes are refused.
  auto before_folders = env.text("mail_list_folders", nlohmann::json{{"accountId", id}}.dump());
  auto before_page = page_of(env.text("mail_list_messages", page_args(id, "INBOX", 0, 5)));
  auto before_summary = cached(id, "INBOX", uid);
  const auto closed = test::free_port();
  // Saved under the same id, so the account keeps its cached mail and only the port differs.
  dovecot.save(closed, 1, id);

  // The stored list, each folder saying that it came from the cache.
  auto stored_folders = shared::from_json_text<std::vector<MailFolder>>(
      env.text("mail_list_folders", nlohmann::json{{"accountId", id}}.dump()));
  auto online_folders = shared::from_json_text<std::vector<MailFolder>>(before_folders);
  ASSERT_TRUE(stored_folders && online_folders);
  for (auto& f : *stored_folders) {
    EXPECT_TRUE(f.offline && f.offline->starts_with("IMAP (entrada)")) << f.path;
    // The note is the one expected difference from the online list; once it is cleared, the lists
    // can be compared whole.
    f.offline.reset();
  }
  EXPECT_EQ(*stored_folders, *online_folders);
  auto offline = page_of(env.text("mail_list_messages", page_args(id, "INBOX", 0, 5)));
  ASSERT_TRUE(offline.offline);
  EXPECT_TRUE(offline.offline->starts_with("IMAP (entrada)")) << *offline.offline;
  EXPECT_EQ(offline.messages, before_page.messages);
  auto past_end = page_of(env.text("mail_list_messages", page_args(id, "INBOX", 5000, 5)));
  EXPECT_TRUE(past_end.messages.empty());
  // The cache's total: the summaries it holds (the 200 newest listed, less the deleted one).
  EXPECT_EQ(offline.total, 199u);
  EXPECT_EQ(past_end.total, offline.total);
  EXPECT_TRUE(past_end.offline);
  // Archive was never listed, so there is nothing to fall back on, and the text that was a note on
  // the cached page becomes the error itself.
  auto uncached = env.text("mail_list_messages", page_args(id, "Archive", 0, 5));
  EXPECT_EQ(uncached, "ERR: " + *offline.offline);

  auto refused = env.text("mail_set_flags", flag_args(id, "INBOX", validity, uid, true, true));
  EXPECT_EQ(refused, "ERR: " + *offline.offline);
  EXPECT_EQ(env.text("mail_delete_message", key_args(id, "INBOX", validity, uid)), refused);
  // A refused change must not reach the cache either, or the offline list would show flags the
  // server never got.
  EXPECT_EQ(cached(id, "INBOX", uid), before_summary);
  // Neither flag: no session at all, so no failure, and the cache as it was.
  EXPECT_EQ(env.text("mail_set_flags", flag_args(id, "INBOX", validity, uid, std::nullopt, std::nullopt)), "null");
  EXPECT_EQ(cached(id, "INBOX", uid), before_summary);
  // An unknown account fails first, whatever the cache holds.
  EXPECT_EQ(env.text("mail_set_flags", flag_args("nobody", "INBOX", validity, uid, std::nullopt, std::nullopt)),
            "ERR: Conta de e-mail não encontrada.");
  EXPECT_EQ(env.text("mail_list_folders", R"({"accountId":"nobody"})"), "ERR: Conta de e-mail não encontrada.");
}

}  // namespace
}  // namespace vrem::commands
