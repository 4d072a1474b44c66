// Records in the cache: pages and their UIDVALIDITY purge, opened messages,
// flags, removals and the wipe of an account.
#include <gtest/gtest.h>

#include "mail/cache/cache_fixture.hpp"

namespace vrem::mail::cache::test {
namespace {

namespace fs = std::filesystem;

std::int64_t rowid_of(const MailCache& c, const MailSummary& s) {
  return count(c, "SELECT rowid FROM summaries WHERE account_id='" + s.account_id + "' AND folder='" + s.folder +
                      "' AND uidvalidity=" + std::to_string(s.uidvalidity) + " AND uid=" + std::to_string(s.uid));
}

std::vector<std::string> keys(const MailCache& c, const char* table) {
  return column(c, std::string("SELECT account_id || '/' || folder || '/' || uidvalidity || '/' || uid FROM ") +
                       table + " ORDER BY 1");
}

std::vector<std::uint32_t> uids(const std::vector<MailSummary>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& s : list) out.push_back(s.uid);
  return out;
}

TEST_F(CacheTest, NewUidValidityPurgesOnlyThatFolder) {
  auto c = open();
  for (const char* account : {"a", "b"})
    for (const char* folder : {"INBOX", "Sent"}) {
      ASSERT_TRUE(c.put_page(account, folder, page_of({summary(account, folder, 7, 1), summary(account, folder, 7, 2)})));
      ASSERT_TRUE(c.put_message(message_of(summary(account, folder, 7, 1), "corpo")));
    }
  ASSERT_EQ(count(c, "SELECT COUNT(*) FROM search"), 8);

  // An empty answer deletes nothing, even with other rows of another UIDVALIDITY.
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({})));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries"), 8);

  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({summary("a", "INBOX", 8, 5)})));
  EXPECT_EQ(keys(c, "summaries"), (std::vector<std::string>{"a/INBOX/8/5", "a/Sent/7/1", "a/Sent/7/2", "b/INBOX/7/1",
                                                            "b/INBOX/7/2", "b/Sent/7/1", "b/Sent/7/2"}));
  EXPECT_EQ(keys(c, "messages"), (std::vector<std::string>{"a/Sent/7/1", "b/INBOX/7/1", "b/Sent/7/1"}));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 7);
  expect_integrity(c);
}

// Account ids and folder paths too long for a string's inline buffer (an
// account's UUID) are stored as given, by pages and by opened messages alike.
TEST_F(CacheTest, LongKeysAreStoredAsGiven) {
  auto c = open();
  const std::string account = "d87ed0d1-375a-4ddc-8ba8-87b27ba44d45";
  const std::string folder = "Caixa de Entrada/Projetos de 2024/Relatórios";
  ASSERT_TRUE(c.put_page(account, folder, page_of({summary(account, folder, 7, 1), summary(account, folder, 7, 2)})));
  ASSERT_TRUE(c.put_message(message_of(summary(account, folder, 7, 3), "corpo")));
  EXPECT_EQ(keys(c, "summaries"), (std::vector<std::string>{account + "/" + folder + "/7/1", account + "/" + folder + "/7/2",
                                                            account + "/" + folder + "/7/3"}));
  EXPECT_EQ(keys(c, "messages"), (std::vector<std::string>{account + "/" + folder + "/7/3"}));
  auto page = c.page(account, folder, 0, 10);
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->total, 3u);
  expect_integrity(c);
}

TEST_F(CacheTest, PageTotalsAndOffsetsCountADamagedRow) {
  auto c = open();
  // Newest first by date, then by UID; the undated one last.
  ASSERT_TRUE(c.put_page("a", "INBOX",
                         page_of({summary("a", "INBOX", 1, 1, "2024-01-01T00:00:00Z"),
                                  summary("a", "INBOX", 1, 2, "2024-03-01T00:00:00Z"),
                                  summary("a", "INBOX", 1, 3, "2024-03-01T00:00:00Z"),
                                  summary("a", "INBOX", 1, 4, ""), summary("a", "INBOX", 1, 5, "2024-02-01T00:00:00Z"),
                                  summary("a", "INBOX", 1, 6, "2023-12-01T00:00:00Z")})));
  exec(c, "UPDATE summaries SET json='{\"broken' WHERE uid=5");

  struct Case {
    std::uint32_t offset, limit;
    std::vector<std::uint32_t> uids;
  };
  for (const Case& k : std::vector<Case>{{0, 50, {3, 2, 1, 6, 4}},
                                         {0, 2, {3, 2}},
                                         {2, 2, {1}},  // the damaged row takes its place and is skipped
                                         {4, 10, {6, 4}},
                                         {6, 10, {}},
                                         {99, 10, {}}}) {
    SCOPED_TRACE(testing::Message() << k.offset << "+" << k.limit);
    auto p = c.page("a", "INBOX", k.offset, k.limit);
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(*p);
    EXPECT_EQ(uids((*p)->messages), k.uids);
    EXPECT_EQ((*p)->total, 6u);
    EXPECT_EQ((*p)->offset, k.offset);
    EXPECT_FALSE((*p)->offline);
  }
  auto none = c.page("a", "Never listed", 0, 50);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Flags on the damaged row: success, nothing changed.
  ASSERT_TRUE(c.set_flags({"a", "INBOX", 1, 5}, true, true));
  EXPECT_EQ(column(c, "SELECT json FROM summaries WHERE uid=5"), std::vector<std::string>{"{\"broken"});
  expect_integrity(c);
}

TEST_F(CacheTest, RowidAndBodyStayThroughPageMessagePage) {
  auto c = open();
  auto s = summary("a", "INBOX", 3, 10, "2024-05-01T10:00:00Z", "Reunião");
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({s})));
  auto rowid = rowid_of(c, s);
  EXPECT_TRUE(c.search("orcamento", {})->empty());

  auto m = message_of(s, "Segue o orçamento anual.");
  m.summary.seen = true;
  m.offline = "IMAP (entrada): sem rede";
  ASSERT_TRUE(c.put_message(m));
  ASSERT_TRUE(c.put_message(m));
  EXPECT_EQ(rowid_of(c, s), rowid);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 1);

  auto back = c.message({"a", "INBOX", 3, 10});
  ASSERT_TRUE(back && *back);
  auto want = m;
  want.offline.reset();
  EXPECT_EQ(**back, want);
  EXPECT_EQ(column(c, "SELECT json FROM messages"), std::vector<std::string>{shared::to_json_text(want)});

  // Listing the folder again: same rowid, the summary updated, the body kept,
  // and no full-text write for the unchanged row.
  auto changes_before = count(c, "SELECT total_changes()");
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({s})));
  EXPECT_EQ(count(c, "SELECT total_changes()") - changes_before, 1);  // the upsert alone
  EXPECT_EQ(rowid_of(c, s), rowid);
  // The same page and the same message once more write no row at all.
  changes_before = count(c, "SELECT total_changes()");
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({s})));
  m.summary = s;
  ASSERT_TRUE(c.put_message(m));
  ASSERT_TRUE(c.put_message(m));
  EXPECT_EQ(count(c, "SELECT total_changes()") - changes_before, 1);  // the message's new summary, once
  auto found = c.search("orcamento", {"a"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<MailSummary>{s});

  auto missing = c.message({"a", "INBOX", 4, 10});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  exec(c, "UPDATE messages SET json='[]'");
  auto damaged = c.message({"a", "INBOX", 3, 10});
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(*damaged);
  expect_integrity(c);
}

// A message stored again unchanged writes nothing; any difference, also one
// of the same length at its very end, and a full-text row that lost the body,
// are written.
TEST_F(CacheTest, AMessageStoredAgainIsComparedWhole) {
  auto c = open();
  auto s = summary("a", "INBOX", 3, 10, "2024-05-01T10:00:00Z", "Reunião");
  std::string body(300'000, 'x');
  body += " orcamento final";
  auto m = message_of(s, body);
  ASSERT_TRUE(c.put_message(m));
  auto rowid = rowid_of(c, s);
  auto changes = [&] { return count(c, "SELECT total_changes()"); };
  auto before = changes();
  ASSERT_TRUE(c.put_message(m));
  EXPECT_EQ(changes() - before, 0);

  m.text.back() = 'm';  // "finam": same length, last byte
  ASSERT_TRUE(c.put_message(m));
  EXPECT_EQ(shared::to_json_text(**c.message({"a", "INBOX", 3, 10})), shared::to_json_text(m));
  EXPECT_EQ(c.search("finam", {})->size(), 1u);
  EXPECT_TRUE(c.search("final", {})->empty());

  // The search row lost and made again by a listing, with an empty body: the
  // unchanged message puts its body back.
  exec(c, "DELETE FROM search");
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({s})));
  EXPECT_TRUE(c.search("finam", {})->empty());
  ASSERT_TRUE(c.put_message(m));
  EXPECT_EQ(c.search("finam", {})->size(), 1u);
  EXPECT_EQ(rowid_of(c, s), rowid);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM messages"), 1);
  expect_integrity(c);
}

// A page listed again is compared with the stored rows of its UID range in
// one pass: changed, new, doubled and far-apart summaries are still written,
// and the unchanged ones are not.
TEST_F(CacheTest, APageListedAgainWritesOnlyWhatChanged) {
  auto c = open();
  std::vector<MailSummary> first;
  for (std::uint32_t uid = 1; uid <= 300; ++uid) first.push_back(summary("a", "INBOX", 1, uid));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(first)));
  auto changes = [&] { return count(c, "SELECT total_changes()"); };

  // Three summaries spread over the range that holds many more cached rows
  // than the page: the pass stops early, the rest go row by row.
  std::vector<MailSummary> sparse = {first[299], first[0], first[150]};
  sparse[1].subject = "Assunto novo";
  auto before = changes();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(sparse)));
  EXPECT_GE(changes() - before, 2);  // the summary and its full-text row
  EXPECT_EQ(c.search("novo", {})->size(), 1u);

  // Unchanged, changed, new and a UID listed twice.
  std::vector<MailSummary> again = {first[10], first[11], first[12], summary("a", "INBOX", 1, 400), first[12]};
  again[1].seen = true;
  again[4].subject = "Assunto repetido";
  before = changes();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(again)));
  EXPECT_GE(changes() - before, 3);
  auto stored = c.page("a", "INBOX", 0, 500);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->total, 301u);
  for (const auto& m : (*stored)->messages) {
    if (m.uid == 12) EXPECT_TRUE(m.seen);
    if (m.uid == 13) EXPECT_EQ(m.subject, "Assunto repetido");
  }
  EXPECT_EQ(c.search("repetido", {})->size(), 1u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 301);

  // The whole range once more, then unchanged: nothing written.
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(first)));
  before = changes();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(first)));
  EXPECT_EQ(changes() - before, 0);
  EXPECT_EQ(c.search("novo", {})->size(), 0u);
  expect_integrity(c);
}

TEST_F(CacheTest, FlagsChangeOnlyTheSummaryJson) {
  auto c = open();
  auto s = summary("a", "INBOX", 1, 1);
  ASSERT_TRUE(c.put_message(message_of(s, "texto")));
  const Key key{"a", "INBOX", 1, 1};

  struct Case {
    std::optional<bool> seen, flagged;
    bool want_seen, want_flagged;
  };
  for (const Case& k : std::vector<Case>{{true, std::nullopt, true, false},
                                         {std::nullopt, true, true, true},
                                         {std::nullopt, std::nullopt, true, true},
                                         {false, false, false, false}}) {
    ASSERT_TRUE(c.set_flags(key, k.seen, k.flagged));
    auto p = c.page("a", "INBOX", 0, 50);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->messages.at(0).seen, k.want_seen);
    EXPECT_EQ((*p)->messages.at(0).flagged, k.want_flagged);
  }
  // The stored message keeps the flags it was stored with.
  EXPECT_EQ((*c.message(key))->summary, s);
  EXPECT_TRUE(c.set_flags({"a", "INBOX", 1, 99}, true, std::nullopt));
  expect_integrity(c);
}

TEST_F(CacheTest, RemoveTakesOneMessageOutOfEveryTable) {
  auto c = open();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({summary("a", "INBOX", 1, 1), summary("a", "INBOX", 1, 2)})));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, 1), "texto")));
  ASSERT_TRUE(c.remove({"a", "INBOX", 1, 1}));
  ASSERT_TRUE(c.remove({"a", "INBOX", 1, 1}));  // not cached: success
  EXPECT_EQ(keys(c, "summaries"), std::vector<std::string>{"a/INBOX/1/2"});
  EXPECT_EQ(keys(c, "messages"), std::vector<std::string>{});
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 1);
  expect_integrity(c);
}

TEST_F(CacheTest, ForgetAccountLeavesNoRowAndAnEmptyLog) {
  auto c = open();
  for (const char* account : {"a", "b"}) {
    ASSERT_TRUE(c.put_folders(account, {{"INBOX", "Entrada", shared::mail::FolderRole::Inbox, true, 0}}));
    std::vector<MailSummary> list;
    for (std::uint32_t uid = 1; uid <= 50; ++uid) list.push_back(summary(account, "INBOX", 1, uid));
    ASSERT_TRUE(c.put_page(account, "INBOX", page_of(list)));
    ASSERT_TRUE(c.put_message(message_of(summary(account, "INBOX", 1, 1), "segredo da conta")));
  }
  ASSERT_TRUE(c.forget_account("a"));
  for (const char* table : {"summaries", "messages", "folders"})
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id='a'"), 0) << table;
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 50);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries WHERE account_id='b'"), 50);
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  expect_integrity(c);

  // An account without rows still runs the batch.
  ASSERT_TRUE(c.put_folders("b", {}));
  ASSERT_GT(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  ASSERT_TRUE(c.forget_account("nobody"));
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  expect_integrity(c);
}

// An account holding most of the indexed text: the full-text table is made
// again from the other accounts' rows, which must stay found as before.
TEST_F(CacheTest, ForgetAccountWithMostOfTheTextKeepsTheOthersSearchable) {
  auto c = open();
  ASSERT_TRUE(c.put_page("b", "INBOX", page_of({summary("b", "INBOX", 1, 1, "2024-05-01T10:00:00Z", "Orçamento azul")})));
  ASSERT_TRUE(c.put_message(message_of(summary("b", "INBOX", 1, 1, "2024-05-01T10:00:00Z", "Orçamento azul"), "corpo verde")));
  std::vector<MailSummary> list;
  for (std::uint32_t uid = 1; uid <= 20; ++uid) list.push_back(summary("a", "INBOX", 1, uid));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(list)));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, 1), std::string(4000, 'x') + " segredo")));
  ASSERT_TRUE(c.forget_account("a"));
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 1);
  for (const char* query : {"orcamento", "verde", "azul"}) {
    auto found = c.search(query, {});
    ASSERT_TRUE(found) << query;
    ASSERT_EQ(found->size(), 1u) << query;
    EXPECT_EQ((*found)[0].account_id, "b");
  }
  EXPECT_TRUE(c.search("segredo", {})->empty());
  // The summary and its full-text row still share the rowid a later write uses.
  ASSERT_TRUE(c.put_message(message_of(summary("b", "INBOX", 1, 1, "2024-05-01T10:00:00Z", "Orçamento azul"), "corpo roxo")));
  EXPECT_EQ(c.search("roxo", {})->size(), 1u);
  EXPECT_TRUE(c.search("verde", {})->empty());
  expect_integrity(c);
}

TEST_F(CacheTest, FolderListsAreReplacedWholeAndDamageReadsAbsent) {
  auto c = open();
  using shared::mail::FolderRole;
  ASSERT_TRUE(c.put_folders("a", {{"INBOX", "Entrada", FolderRole::Inbox, true, 3}, {"Lixo", "Lixo", FolderRole::Trash, true, 0}}));
  std::vector<MailFolder> next{{"Arquivo", "Arquivo", FolderRole::Archive, true, 1}};
  ASSERT_TRUE(c.put_folders("a", next));
  auto got = c.folders("a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, next);
  EXPECT_FALSE(*c.folders("b"));
  exec(c, "UPDATE folders SET json='{}'");
  auto damaged = c.folders("a");
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(*damaged);
  expect_integrity(c);
}

}  // namespace
}  // namespace vrem::mail::cache::test
