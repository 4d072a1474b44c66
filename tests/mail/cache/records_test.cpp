// Records in the cache: pages and their UIDVALIDITY purge, opened messages,
// flags, removals and the wipe of an account.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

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

MailPage page_at(std::vector<MailSummary> list, std::uint32_t offset, std::uint32_t total) {
  MailPage p;
  p.messages = std::move(list);
  p.offset = offset;
  p.total = total;
  return p;
}

// The summaries of UIDs 1 to `last` of one folder, oldest first.
std::vector<MailSummary> uids_up_to(const char* account, const char* folder, std::uint32_t uidvalidity,
                                    std::uint32_t last) {
  std::vector<MailSummary> out;
  for (std::uint32_t uid = 1; uid <= last; ++uid) out.push_back(summary(account, folder, uidvalidity, uid));
  return out;
}

// The bytes of the cache file and of its log, for words that must be gone.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page is a contiguous run of the folder on the server: the cached UIDs
// it shows gone leave with their full-text rows and stored messages, and
// nothing it does not cover is touched.
TEST_F(CacheTest, APageTakesOutTheUidsItShowsGone) {
  struct Case {
    const char* folder;
    std::vector<std::uint32_t> listed;
    std::uint32_t offset, total;
    std::vector<std::uint32_t> kept;
  };
  const std::vector<Case> cases = {
      {"middle", {5, 7, 8, 10}, 3, 20, {1, 2, 3, 4, 5, 7, 8, 10, 11, 12}},
      {"newest", {8, 10}, 0, 9, {1, 2, 3, 4, 5, 6, 7, 8, 10}},
      {"oldest", {3, 5}, 8, 10, {3, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"whole", {2, 12}, 0, 2, {2, 12}},
      {"emptied", {}, 0, 0, {}},
      {"past the end", {}, 12, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"nothing gone", {4, 5, 6}, 6, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  // A body word of one message of one case, no prefix of another.
  auto word = [&](const Case& k, std::uint32_t uid) {
    return std::string("palavra") + static_cast<char>('a' + uid) + static_cast<char>('a' + (&k - cases.data()));
  };
  auto c = open();
  for (const Case& k : cases) {
    std::vector<MailSummary> all;
    for (std::uint32_t uid = 1; uid <= 12; ++uid) all.push_back(summary("a", k.folder, 5, uid));
    ASSERT_TRUE(c.put_page("a", k.folder, page_at(all, 0, 12)));
    for (std::uint32_t uid : {1u, 6u, 9u, 11u})
      ASSERT_TRUE(c.put_message(message_of(summary("a", k.folder, 5, uid), word(k, uid))));
    // The same UIDs in another account's folder of the same name stay.
    for (auto& s : all) s.account_id = "b";
    ASSERT_TRUE(c.put_page("b", k.folder, page_at(all, 0, 12)));
  }
  // An emptied folder loses the rows of every UIDVALIDITY.
  ASSERT_TRUE(c.put_message(message_of(summary("a", "emptied", 4, 20), "velho")));

  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    std::vector<MailSummary> listed;
    for (std::uint32_t uid : k.listed) listed.push_back(summary("a", k.folder, 5, uid));
    std::reverse(listed.begin(), listed.end());  // newest first, as a server's page comes
    ASSERT_TRUE(c.put_page("a", k.folder, page_at(listed, k.offset, k.total)));
    const std::string where = std::string(" WHERE account_id='a' AND folder='") + k.folder + "' ORDER BY uid";
    std::vector<std::string> want;
    for (std::uint32_t uid : k.kept) want.push_back(std::to_string(uid));
    EXPECT_EQ(column(c, "SELECT uid FROM " + kShown + where), want);
    std::vector<std::string> messages;
    for (std::uint32_t uid : k.kept)
      if (uid == 1 || uid == 6 || uid == 9 || uid == 11) messages.push_back(std::to_string(uid));
    EXPECT_EQ(column(c, "SELECT uid FROM messages" + where), messages);
    for (std::uint32_t uid : {1u, 6u, 9u, 11u}) {
      const bool kept = std::find(k.kept.begin(), k.kept.end(), uid) != k.kept.end();
      auto found = c.search(word(k, uid), {"a"});
      ASSERT_TRUE(found);
      EXPECT_EQ(found->size(), std::size_t{0} + (kept ? 1 : 0)) << uid;
    }
    auto cached = c.page("a", k.folder, 0, 50);
    ASSERT_TRUE(cached);
    if (k.kept.empty())
      EXPECT_FALSE(*cached);
    else
      EXPECT_EQ((*cached)->total, k.kept.size());
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM summaries WHERE account_id='b' AND folder='") + k.folder + "'"),
              12);
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), count(c, "SELECT COUNT(*) FROM summaries"));
  expect_integrity(c);
}

// The removal of UIDs that a server names gone (a VANISHED answer): only
// that folder under that UIDVALIDITY, runs and single UIDs alike.
TEST_F(CacheTest, RemoveUidsTakesOutTheRunsGiven) {
  auto c = open();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at(uids_up_to("a", "INBOX", 5, 10), 0, 10)));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 5, 3), "palavra")));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "Sent", 5, 3), "palavra")));
  const std::vector<UidRange> gone = {{2, 4}, {7, 7}, {20, 4000000000u}};
  ASSERT_TRUE(c.remove_uids("a", "INBOX", 5, gone));
  EXPECT_EQ(column(c, "SELECT uid FROM " + kShown + " WHERE folder='INBOX' ORDER BY uid"),
            (std::vector<std::string>{"1", "5", "6", "8", "9", "10"}));
  EXPECT_EQ(keys(c, "messages"), std::vector<std::string>{"a/Sent/5/3"});
  ASSERT_TRUE(c.remove_uids("a", "INBOX", 6, std::vector<UidRange>{{1, 10}}));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM " + kShown), 7);
  EXPECT_EQ(c.search("palavra", {})->size(), 1u);
  expect_integrity(c);
}

// The state keeps the UIDNEXT said with its mod-sequence: a sync that names
// one sets it, a mod-sequence that moves without one leaves it unknown, one
// that stays keeps it. A file whose states were written before they kept a
// UIDNEXT opens with its states, the UIDNEXT unknown.
TEST_F(CacheTest, TheStateKeepsTheUidnextSaidWithItsModSequence) {
  {
    auto c = open();
    ASSERT_TRUE(c.put_page("a", "INBOX", page_at(uids_up_to("a", "INBOX", 5, 3), 0, 3)));
    auto write = [&](std::uint64_t modseq, std::optional<std::uint32_t> uidnext) {
      FolderSync sync;
      sync.uidvalidity = 5;
      sync.modseq = modseq;
      sync.uidnext = uidnext;
      ASSERT_TRUE(c.put_synced_page("a", "INBOX", sync, page_at({}, 0, 3)));
    };
    struct Step {
      std::uint64_t modseq;
      std::optional<std::uint32_t> uidnext;
      FolderState then;
    } steps[] = {
        {10, 4, {5, 10, 4}},
        {10, std::nullopt, {5, 10, 4}},
        {12, std::nullopt, {5, 12, std::nullopt}},
        {12, 9, {5, 12, 9}},
        {12, 11, {5, 12, 11}},
    };
    for (const auto& st : steps) {
      write(st.modseq, st.uidnext);
      EXPECT_EQ(c.folder_state("a", "INBOX")->value(), st.then) << st.modseq;
    }
    // As a file of before: the table without the column, its state kept.
    exec(c, "CREATE TABLE old_states AS SELECT account_id, folder, uidvalidity, modseq FROM folder_states;"
            "DROP TABLE folder_states;"
            "CREATE TABLE folder_states (account_id TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,"
            " modseq INTEGER NOT NULL, PRIMARY KEY (account_id, folder));"
            "INSERT INTO folder_states SELECT * FROM old_states; DROP TABLE old_states;");
  }
  auto c = open();
  EXPECT_EQ(c.folder_state("a", "INBOX")->value(), (FolderState{5, 12}));
  FolderSync sync;
  sync.uidvalidity = 5;
  sync.modseq = 12;
  sync.uidnext = 13;
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", sync, page_at({}, 0, 3)));
  EXPECT_EQ(c.folder_state("a", "INBOX")->value(), (FolderState{5, 12, 13}));
  expect_integrity(c);
}

// A sync from a server with mod-sequences: what it shows gone leaves, the
// flags it brings land in the cached rows, a complete one also drops every
// UID it does not name; the state moves only while the folder has one
// writer on its way, and a new UIDVALIDITY takes it away with the rows.
TEST_F(CacheTest, ASyncWritesItsChangesAndMovesTheStateAlone) {
  auto c = open();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at(uids_up_to("a", "INBOX", 5, 8), 0, 8)));
  ASSERT_TRUE(c.put_page("a", "Sent", page_at({summary("a", "Sent", 5, 2)}, 0, 1)));
  EXPECT_EQ(*c.folder_state("a", "INBOX"), std::nullopt);
  auto flags = [&](std::uint32_t uid) {
    auto got = c.summaries("a", "INBOX", 5, std::vector<std::uint32_t>{uid});
    if (!got || got->empty()) return std::string("-");
    const auto& s = got->front();
    return std::string(s.seen ? "S" : "") + (s.flagged ? "F" : "") + (s.answered ? "A" : "");
  };

  FolderSync sync;
  sync.uidvalidity = 5;
  sync.vanished = {{2, 3}, {100, 200}};
  sync.changed = {{4, true, true, false}, {6, false, false, true}, {50, true, false, false}};
  sync.modseq = 77;
  {
    auto mine = c.hold("a", "INBOX");
    auto other = c.hold("a", "INBOX");  // a page read before this sync, still on its way
    ASSERT_TRUE(c.put_synced_page("a", "INBOX", sync, page_at({}, 0, 6)));
    EXPECT_EQ(*c.folder_state("a", "INBOX"), std::nullopt);
  }
  EXPECT_EQ(column(c, "SELECT uid FROM " + kShown + " WHERE folder='INBOX' ORDER BY uid"),
            (std::vector<std::string>{"1", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(flags(4), "SF");
  EXPECT_EQ(flags(6), "A");
  EXPECT_EQ(flags(1), "");
  {
    auto mine = c.hold("a", "INBOX");
    ASSERT_TRUE(c.put_synced_page("a", "INBOX", sync, page_at({}, 0, 6)));
  }
  EXPECT_EQ(c.folder_state("a", "INBOX")->value(), (FolderState{5, 77}));
  EXPECT_EQ(uids(*c.summaries("a", "INBOX", 5, std::vector<std::uint32_t>{8, 1, 2, 4, 4, 9})),
            (std::vector<std::uint32_t>{1, 4, 8}));

  // Complete: 1 and 8 are all the server holds, with the page of them.
  FolderSync every;
  every.uidvalidity = 5;
  every.complete = true;
  every.changed = {{1, true, false, false}, {8, false, true, false}};
  every.modseq = 90;
  auto one = summary("a", "INBOX", 5, 1), eight = summary("a", "INBOX", 5, 8);
  one.seen = true;
  eight.flagged = true;
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", every, page_at({eight, one}, 0, 2)));
  EXPECT_EQ(column(c, "SELECT uid FROM " + kShown + " WHERE folder='INBOX' ORDER BY uid"),
            (std::vector<std::string>{"1", "8"}));
  EXPECT_EQ(flags(1), "S");
  EXPECT_EQ(c.folder_state("a", "INBOX")->value(), (FolderState{5, 90}));

  // A folder made again: its first page drops the rows and the state of the old one.
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at({summary("a", "INBOX", 6, 1)}, 0, 1)));
  EXPECT_EQ(*c.folder_state("a", "INBOX"), std::nullopt);
  FolderSync none;
  none.uidvalidity = 6;
  none.modseq = 3;
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", none, page_at({}, 0, 1)));
  ASSERT_TRUE(c.folder_state("a", "INBOX")->has_value());
  none.forget = true;
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", none, page_at({}, 0, 1)));
  EXPECT_EQ(*c.folder_state("a", "INBOX"), std::nullopt);
  EXPECT_EQ(keys(c, "summaries"), (std::vector<std::string>{"a/INBOX/6/1", "a/Sent/5/2"}));
  expect_integrity(c);
}

// A sync that holds the folder's whole set of UIDs takes out every cached
// UID it lacks, also the runs that lie between two pages (no page's own
// range covers them), with their full-text rows; an empty set empties the
// folder; a sync that renews the folder drops all its rows before its page.
TEST_F(CacheTest, TheWholeSetOfUidsAndARenewalTakeOutWhatNoPageCovers) {
  auto c = open();
  // Cached: 1..10 of INBOX, opened messages 5 and 6, a word in 5's text.
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at(uids_up_to("a", "INBOX", 5, 10), 0, 10)));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 5, 5), "palavraperdida")));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 5, 6), "palavrafica")));
  ASSERT_TRUE(c.put_page("a", "Sent", page_at({summary("a", "Sent", 5, 5)}, 0, 1)));
  // The server lost 4 and 5, where the two pages of five meet: the newest
  // page lists 10..7 and 6, the oldest 3..1.
  FolderSync sync;
  sync.uidvalidity = 5;
  sync.held = std::vector<std::uint32_t>{1, 2, 3, 6, 7, 8, 9, 10};
  sync.modseq = 20;
  std::vector<MailSummary> newest;
  for (std::uint32_t uid : {10u, 9u, 8u, 7u, 6u}) newest.push_back(summary("a", "INBOX", 5, uid));
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", sync, page_at(newest, 0, 8)));
  EXPECT_EQ(column(c, "SELECT uid FROM " + kShown + " WHERE folder='INBOX' ORDER BY uid"),
            (std::vector<std::string>{"1", "2", "3", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(keys(c, "messages"), std::vector<std::string>{"a/INBOX/5/6"});
  EXPECT_EQ(c.search("palavraperdida", {})->size(), 0u);
  EXPECT_EQ(c.search("palavrafica", {})->size(), 1u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), count(c, "SELECT COUNT(*) FROM summaries"));

  // Renewed: mail of the same UIDs is other mail now.
  FolderSync renew;
  renew.uidvalidity = 5;
  renew.renew = true;
  renew.modseq = 4;
  auto other = summary("a", "INBOX", 5, 6);
  other.subject = "outra";
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", renew, page_at({other}, 0, 1)));
  EXPECT_EQ(keys(c, "summaries"), (std::vector<std::string>{"a/INBOX/5/6", "a/Sent/5/5"}));
  EXPECT_TRUE(keys(c, "messages").empty());
  EXPECT_EQ(c.summaries("a", "INBOX", 5, std::vector<std::uint32_t>{6})->front().subject, "outra");
  EXPECT_EQ(c.search("palavrafica", {})->size(), 0u);
  EXPECT_EQ(c.folder_state("a", "INBOX")->value(), (FolderState{5, 4}));

  // The whole set empty: the folder is emptied by an empty page.
  FolderSync empty;
  empty.uidvalidity = 5;
  empty.held = std::vector<std::uint32_t>{};
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", empty, page_at({}, 0, 0)));
  EXPECT_EQ(keys(c, "summaries"), std::vector<std::string>{"a/Sent/5/5"});
  expect_integrity(c);
}

// The summaries asked by UID: only those asked, of the folder and the
// UIDVALIDITY asked, each once and in UID order, whether the UIDs are close
// together (cached rows between them not asked for) or far apart; a row
// whose JSON names another key is no answer.
TEST_F(CacheTest, SummariesAnswerOnlyTheUidsAsked) {
  auto c = open();
  std::vector<MailSummary> rows;
  for (std::uint32_t uid : {1u, 2u, 3u, 5u, 6u, 9u, 40u, 100000u}) rows.push_back(summary("a", "INBOX", 5, uid));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at(rows, 0, 8)));
  ASSERT_TRUE(c.put_page("a", "Sent", page_at({summary("a", "Sent", 5, 4)}, 0, 1)));
  ASSERT_TRUE(c.put_page("b", "INBOX", page_at({summary("b", "INBOX", 5, 7)}, 0, 1)));
  exec(c, "UPDATE summaries SET json=replace(json, '\"uid\":3', '\"uid\":33') WHERE folder='INBOX' AND uid=3");

  struct Case {
    std::uint32_t uidvalidity;
    std::vector<std::uint32_t> asked, answered;
  };
  for (const Case& k : std::vector<Case>{{5, {9, 2, 4, 7, 2, 1}, {1, 2, 9}},
                                         {5, {6, 5, 3}, {5, 6}},
                                         {5, {100000, 1, 40}, {1, 40, 100000}},
                                         {5, {4294967295u, 0}, {}},
                                         {5, {}, {}},
                                         {6, {1, 2, 9}, {}}}) {
    SCOPED_TRACE(testing::Message() << k.asked.size() << " asked under " << k.uidvalidity);
    auto got = c.summaries("a", "INBOX", k.uidvalidity, k.asked);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(uids(*got), k.answered);
    for (const auto& s : *got) EXPECT_EQ(s.account_id + "/" + s.folder, "a/INBOX");
  }
}

TEST_F(CacheTest, NewUidValidityPurgesOnlyThatFolder) {
  auto c = open();
  for (const char* account : {"a", "b"})
    for (const char* folder : {"INBOX", "Sent"}) {
      ASSERT_TRUE(c.put_page(account, folder, page_of({summary(account, folder, 7, 1), summary(account, folder, 7, 2)})));
      ASSERT_TRUE(c.put_message(message_of(summary(account, folder, 7, 1), "corpo")));
    }
  ASSERT_EQ(count(c, "SELECT COUNT(*) FROM search"), 8);

  // An empty answer past the folder's end deletes nothing, even with other
  // rows of another UIDVALIDITY.
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at({}, 2, 2)));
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
// one pass: changed, new and doubled summaries are still written, the
// unchanged ones are not, and the rows of the range it no longer lists go.
TEST_F(CacheTest, APageListedAgainWritesOnlyWhatChanged) {
  auto c = open();
  std::vector<MailSummary> first;
  for (std::uint32_t uid = 1; uid <= 300; ++uid) first.push_back(summary("a", "INBOX", 1, uid));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(first)));
  auto changes = [&] { return count(c, "SELECT total_changes()"); };

  // Three summaries spread over a range that holds many more cached rows
  // than the page (a server that expunged the others): the pass stops
  // early, the rest go row by row, and the rows between go.
  std::vector<MailSummary> sparse = {first[299], first[150], first[0]};
  sparse[2].subject = "Assunto novo";
  auto before = changes();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at(sparse, 50, 1000)));
  EXPECT_GE(changes() - before, 2);  // the summary and its full-text row
  EXPECT_EQ(c.search("novo", {})->size(), 1u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM " + kShown), 3);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM " + kShownSearch), 3);

  // Unchanged, changed, new and a UID listed twice.
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(first)));
  exec(c, "DELETE FROM search WHERE rowid IN (SELECT rowid FROM summaries WHERE uid=14)");
  exec(c, "DELETE FROM summaries WHERE uid=14");
  std::vector<MailSummary> again = {first[13], first[12], first[12], first[11], first[10]};
  again[3].seen = true;
  again[2].subject = "Assunto repetido";
  before = changes();
  ASSERT_TRUE(c.put_page("a", "INBOX", page_at(again, 100, 1000)));
  EXPECT_GE(changes() - before, 3);
  auto stored = c.page("a", "INBOX", 0, 500);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->total, 300u);
  for (const auto& m : (*stored)->messages) {
    if (m.uid == 12) EXPECT_TRUE(m.seen);
    if (m.uid == 13) EXPECT_EQ(m.subject, "Assunto repetido");
  }
  EXPECT_EQ(c.search("repetido", {})->size(), 1u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 300);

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

// Runs a removal to its end step by step, as the mail commands do; answers
// the number of steps.
int forget_all(const MailCache& c) {
  for (int steps = 1;; ++steps) {
    auto more = c.forget_step();
    EXPECT_TRUE(more) << (more ? "" : more.error());
    if (!more || !*more) return steps;
  }
}

void seed_account(const MailCache& c, const std::string& account, std::uint32_t n, const std::string& word) {
  ASSERT_TRUE(c.put_folders(account, {{"INBOX", "Entrada", shared::mail::FolderRole::Inbox, true, 0}}));
  std::vector<MailSummary> list;
  for (std::uint32_t uid = 1; uid <= n; ++uid) list.push_back(summary(account, "INBOX", 1, uid));
  ASSERT_TRUE(c.put_page(account, "INBOX", page_of(list)));
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    ASSERT_TRUE(c.put_message(message_of(summary(account, "INBOX", 1, uid), word + " da conta " + account)));
}

std::int64_t rows_of(const MailCache& c, const std::string& account) {
  std::int64_t n = 0;
  for (const char* table : {"summaries", "messages", "folders", "folder_states"})
    n += count(c, std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id='" + account + "'");
  return n;
}

// After the removal no row of the account is left, nothing of its mail can
// be read in the file or its log, and a write for it that comes late (a page
// or a message still on its way) is dropped.
TEST_F(CacheTest, ForgetAccountLeavesNoRowNoWordAndTakesNoLateWrite) {
  auto c = open();
  seed_account(c, "a", 600, "segredoazul");
  seed_account(c, "b", 50, "corpoverde");
  FolderSync state;
  state.uidvalidity = 1;
  state.modseq = 12;
  ASSERT_TRUE(c.put_synced_page("a", "INBOX", state, page_of({})));
  ASSERT_TRUE(c.folder_state("a", "INBOX")->has_value());
  ASSERT_TRUE(c.forget_account("a"));
  // Marked, not removed yet: what comes now for the account is not written.
  const auto before = rows_of(c, "a");
  ASSERT_TRUE(c.put_page("a", "Sent", page_of({summary("a", "Sent", 1, 1)})));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "Sent", 1, 2), "tarde")));
  ASSERT_TRUE(c.put_folders("a", {}));
  EXPECT_EQ(rows_of(c, "a"), before);

  EXPECT_GE(forget_all(c), 1);
  EXPECT_EQ(rows_of(c, "a"), 0);
  EXPECT_EQ(rows_of(c, "b"), 50 + 3 + 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), 50);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM forgotten"), 0);
  EXPECT_EQ(c.search("corpoverde", {})->size(), 3u);
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  for (const fs::path& f : {path(), companion(path(), "sqlite-wal"), companion(path(), "sqlite-shm")})
    EXPECT_EQ(file_bytes(f).find("segredoazul"), std::string::npos) << f;
  // A new file gives its freed pages back.
  EXPECT_EQ(count(c, "PRAGMA freelist_count"), 0);

  // Still dropped once the removal is over.
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, 1), "segredoazul")));
  EXPECT_EQ(rows_of(c, "a"), 0);
  // An account without rows: one step, and the log emptied.
  ASSERT_TRUE(c.put_folders("b", {}));
  ASSERT_TRUE(c.forget_account("nobody"));
  EXPECT_EQ(forget_all(c), 1);
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  expect_integrity(c);
}

// A removal cut short by a quit, and one that never began (the process
// ended between the account list's save and the cache), are finished when
// the cache opens again and learns the configured accounts; a mark that a
// configured account carries from an earlier process is taken back.
TEST_F(CacheTest, ForgetUnlistedFinishesWhatAQuitCutShort) {
  {
    auto c = open();
    seed_account(c, "a", 400, "segredoazul");
    seed_account(c, "b", 20, "corpoverde");
    seed_account(c, "c", 20, "segredoroxo");
    seed_account(c, "d", 20, "corpoamarelo");
    ASSERT_TRUE(c.forget_account("a"));
    ASSERT_TRUE(c.forget_step());
    ASSERT_TRUE(c.forget_account("d"));
  }
  auto c = open();
  auto marked = c.forget_unlisted({"b", "d"});
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(*marked);
  forget_all(c);
  EXPECT_EQ(rows_of(c, "a"), 0);
  EXPECT_EQ(rows_of(c, "c"), 0);
  EXPECT_EQ(rows_of(c, "b"), 20 + 3 + 1);
  EXPECT_EQ(rows_of(c, "d"), 20 + 3 + 1);
  EXPECT_EQ(c.search("corpoamarelo", {})->size(), 3u);
  for (const fs::path& f : {path(), companion(path(), "sqlite-wal")})
    for (const char* word : {"segredoazul", "segredoroxo"}) EXPECT_EQ(file_bytes(f).find(word), std::string::npos) << f << word;
  // The swept accounts take no write; the configured ones do.
  ASSERT_TRUE(c.put_page("c", "INBOX", page_of({summary("c", "INBOX", 1, 1)})));
  ASSERT_TRUE(c.put_page("d", "Sent", page_of({summary("d", "Sent", 1, 1)})));
  EXPECT_EQ(rows_of(c, "c"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries WHERE account_id='d' AND folder='Sent'"), 1);
  // Nothing left to do.
  marked = c.forget_unlisted({"b", "d"});
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  expect_integrity(c);
}

// An account holding most of the indexed text: the other accounts' rows
// stay found as before, and keep sharing their rowids with their summaries.
TEST_F(CacheTest, ForgetAccountWithMostOfTheTextKeepsTheOthersSearchable) {
  auto c = open();
  ASSERT_TRUE(c.put_page("b", "INBOX", page_of({summary("b", "INBOX", 1, 1, "2024-05-01T10:00:00Z", "Orçamento azul")})));
  ASSERT_TRUE(c.put_message(message_of(summary("b", "INBOX", 1, 1, "2024-05-01T10:00:00Z", "Orçamento azul"), "corpo verde")));
  std::vector<MailSummary> list;
  for (std::uint32_t uid = 1; uid <= 20; ++uid) list.push_back(summary("a", "INBOX", 1, uid));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of(list)));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, 1), std::string(4000, 'x') + " segredo")));
  ASSERT_TRUE(c.forget_account("a"));
  forget_all(c);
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

std::vector<MailSummary> account_rows(const std::string& account, std::uint32_t n, const std::string& word) {
  std::vector<MailSummary> list;
  for (std::uint32_t uid = 1; uid <= n; ++uid)
    list.push_back(summary(account, "INBOX", 1, uid, "2024-05-01T10:00:00Z", "Conta " + word));
  return list;
}

bool has_table(const MailCache& c, const char* name) {
  return count(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + name + "'") == 1;
}

// A removal cut short by a quit, while the other accounts' mail is written,
// read and deleted between its steps: afterwards every word of the accounts
// that stay finds exactly their messages, nothing of the removed account is
// found or left in the file, and the full-text rows still share their rowids
// with their summaries. Once with the removed account holding most of the
// rows (the index is made anew from the others' rows), once with it holding
// few (its rows are deleted from the index).
TEST_F(CacheTest, ARemovalCutShortKeepsEveryWordOfTheOthersAndNoneOfItsOwn) {
  struct Case {
    const char* name;
    std::uint32_t removed_rows;
    bool rebuilt;
    const char* quit_while;  // a table the quit comes while it is there
  };
  for (const Case& k : {Case{"most of the rows, quit during the copy", 300, true, "search_next"},
                        Case{"most of the rows, quit while the old index goes", 300, true, "search_gone"},
                        Case{"few rows", 45, false, nullptr}}) {
    SCOPED_TRACE(k.name);
    fs::remove_all(path().parent_path());
    std::vector<MailSummary> bravo = account_rows("b", 50, "bravo");
    {
      auto c = open();
      // One row a step, so that the writes fall between the steps.
      c.set_removal_timings({std::chrono::milliseconds(0)});
      ASSERT_TRUE(c.put_page("b", "INBOX", page_of(bravo)));
      for (std::uint32_t uid = 1; uid <= 3; ++uid)
        ASSERT_TRUE(c.put_message(message_of(bravo[uid - 1], "corpoverde da conta b")));
      std::vector<MailSummary> removed = account_rows("a", k.removed_rows, "segredovermelho");
      ASSERT_TRUE(c.put_page("a", "INBOX", page_of(removed)));
      for (std::uint32_t uid = 1; uid <= 10; ++uid)
        ASSERT_TRUE(c.put_message(message_of(removed[uid - 1], "segredoazul " + std::to_string(uid))));
      ASSERT_TRUE(c.put_page("c", "INBOX", page_of(account_rows("c", 30, "charlie"))));

      ASSERT_TRUE(c.forget_account("a"));
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.forget_step());
      EXPECT_EQ(has_table(c, "search_next"), k.rebuilt);
      // Rows already copied and rows still to copy: a body added, a
      // subject changed, a message deleted, a new message, another account.
      ASSERT_TRUE(c.put_message(message_of(bravo[4], "cometa")));
      ASSERT_TRUE(c.put_message(message_of(bravo[44], "planeta")));
      ASSERT_TRUE(c.remove({"b", "INBOX", 1, 3}));
      bravo.erase(bravo.begin() + 2);
      bravo[5].subject = "Conta bravo girassol";  // UID 7
      bravo.push_back(summary("b", "INBOX", 1, 51, "2024-05-02T10:00:00Z", "Conta bravo"));
      ASSERT_TRUE(c.put_page("b", "INBOX", page_of(bravo)));
      ASSERT_TRUE(c.put_message(message_of(summary("c", "INBOX", 1, 2, "2024-05-01T10:00:00Z", "Conta charlie"),
                                           "estrela")));
      EXPECT_EQ(c.search("cometa", {})->size(), 1u);
      EXPECT_TRUE(c.search("segredovermelho", {})->empty());
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.forget_step());
      // The old index goes once the account's rows are gone.
      auto at_quit = [&] {
        return has_table(c, k.quit_while) &&
               (std::string_view(k.quit_while) != "search_gone" || rows_of(c, "a") == 0);
      };
      if (k.quit_while) {
        for (int i = 0; i < 5000 && !at_quit(); ++i) ASSERT_TRUE(c.forget_step());
        ASSERT_TRUE(c.forget_step());
        ASSERT_TRUE(at_quit());
      }
    }  // the quit
    auto c = open();
    c.set_removal_timings({std::chrono::milliseconds(0)});
    auto marked = c.forget_unlisted({"b", "c"});
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(*marked);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.forget_step());
    ASSERT_TRUE(c.put_message(message_of(bravo[8], "luaazul")));  // UID 10
    EXPECT_GE(forget_all(c), 1);

    struct Found {
      const char* word;
      std::vector<std::string> keys;  // account/uid, sorted
    };
    std::vector<std::string> every_bravo, every_charlie;
    for (const MailSummary& s : bravo) every_bravo.push_back("b/" + std::to_string(s.uid));
    for (std::uint32_t uid = 1; uid <= 30; ++uid) every_charlie.push_back("c/" + std::to_string(uid));
    std::sort(every_bravo.begin(), every_bravo.end());
    std::sort(every_charlie.begin(), every_charlie.end());
    const std::vector<Found> table = {
        {"bravo", every_bravo},
        {"charlie", every_charlie},
        {"corpoverde", {"b/1", "b/2"}},
        {"cometa", {"b/5"}},
        {"planeta", {"b/45"}},
        {"girassol", {"b/7"}},
        {"estrela", {"c/2"}},
        {"luaazul", {"b/10"}},
        {"segredovermelho", {}},
        {"segredoazul", {}},
        {"conta", {}},  // filled below: every message that stays
    };
    for (const Found& f : table) {
      auto found = c.search(f.word, {});
      ASSERT_TRUE(found) << f.word;
      std::vector<std::string> got;
      for (const MailSummary& s : *found) got.push_back(s.account_id + "/" + std::to_string(s.uid));
      std::sort(got.begin(), got.end());
      if (std::string_view(f.word) == "conta") {
        EXPECT_EQ(got.size(), every_bravo.size() + every_charlie.size());
        continue;
      }
      EXPECT_EQ(got, f.keys) << f.word;
    }
    EXPECT_EQ(rows_of(c, "a"), 0);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), static_cast<std::int64_t>(bravo.size() + 30));
    for (const char* table : {"search_next", "search_gone", "search_touched"}) EXPECT_FALSE(has_table(c, table)) << table;
    EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
    for (const fs::path& f : {path(), companion(path(), "sqlite-wal")})
      for (const char* word : {"segredovermelho", "segredoazul"})
        EXPECT_EQ(file_bytes(f).find(word), std::string::npos) << f << " " << word;
    EXPECT_EQ(count(c, "PRAGMA freelist_count"), 0);
    expect_integrity(c);
  }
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
