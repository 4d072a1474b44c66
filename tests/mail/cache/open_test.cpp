// Opening the cache file: folders, modes, schema, schema versions, recovery
// from an unreadable file, and the job runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "mail/cache/cache_fixture.hpp"
#include "platform/runtime.hpp"
#include "support/eventually.hpp"

namespace vrem::mail::cache::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_bytes(const fs::path& p, std::size_t n) {
  std::mt19937 gen(7);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
  bytes.replace(0, 16, "not sqlite at al");  // never the SQLite header by chance
  vrem::test::write_file(p, bytes);
}

// A cache with one row in each table.
void fill(const MailCache& c) {
  ASSERT_TRUE(c.put_folders("a", {{"INBOX", "Entrada", shared::mail::FolderRole::Inbox, true, 2}}));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({summary("a", "INBOX", 1, 1)})));
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, 2), "texto")));
}

std::int64_t rows(const MailCache& c) {
  return count(c, "SELECT (SELECT COUNT(*) FROM summaries) + (SELECT COUNT(*) FROM messages) + "
                  "(SELECT COUNT(*) FROM folders) + (SELECT COUNT(*) FROM search)");
}

TEST_F(CacheTest, FreshNestedPathGetsPrivateFilesAndTheSchema) {
  auto old_mask = ::umask(022);
  fs::path file = tmp / "x" / "y" / "mail-cache.sqlite";
  auto c = MailCache::open(file);
  ::umask(old_mask);
  ASSERT_TRUE(c) << c.error();

  EXPECT_EQ(count(*c, "PRAGMA user_version"), 1);
  EXPECT_EQ(column(*c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(count(*c, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(count(*c, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(mode_of(tmp / "x"), 0700u);
  EXPECT_EQ(mode_of(tmp / "x" / "y"), 0700u);
  for (const char* name : {"mail-cache.sqlite", "mail-cache.sqlite-wal", "mail-cache.sqlite-shm"}) {
    EXPECT_TRUE(fs::exists(file.parent_path() / name)) << name;
    EXPECT_EQ(mode_of(file.parent_path() / name), 0600u) << name;
  }

  const std::vector<std::string> schema{
      "CREATE TABLE summaries (\n"
      "    account_id TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
      "    uid INTEGER NOT NULL, date TEXT NOT NULL, json TEXT NOT NULL,\n"
      "    UNIQUE (account_id, folder, uidvalidity, uid)\n"
      ")",
      "CREATE INDEX summaries_by_date\n"
      "    ON summaries (account_id, folder, date DESC, uid DESC)",
      "CREATE TABLE messages (\n"
      "    account_id TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
      "    uid INTEGER NOT NULL, json TEXT NOT NULL,\n"
      "    PRIMARY KEY (account_id, folder, uidvalidity, uid)\n"
      ")",
      "CREATE TABLE folders (account_id TEXT PRIMARY KEY, json TEXT NOT NULL)",
      "CREATE VIRTUAL TABLE search USING fts5(\n"
      "    subject, sender, body,\n"
      "    tokenize = 'unicode61 remove_diacritics 2'\n"
      ")",
  };
  EXPECT_EQ(column(*c, "SELECT sql FROM sqlite_master WHERE name IN "
                       "('summaries', 'summaries_by_date', 'messages', 'folders', 'search') ORDER BY rowid"),
            schema);
}

// After many large writes the log on disk stays near 1 MiB beside the
// database, and the page cache follows the file: the least for a new one, a
// quarter of the file once it has grown.
TEST_F(CacheTest, TheLogStaysSmallAndThePageCacheFollowsTheFile) {
  auto c = open();
  EXPECT_EQ(count(c, "PRAGMA cache_size"), -2048);
  EXPECT_EQ(count(c, "PRAGMA journal_size_limit"), 1 << 20);
  const std::string long_subject(900, 'x');
  for (std::uint32_t round = 0; round < 80; ++round) {
    std::vector<MailSummary> list;
    for (std::uint32_t i = 1; i <= 200; ++i)
      list.push_back(summary("a", "F" + std::to_string(round), 1, i, "2024-05-01T10:00:00Z",
                             long_subject + std::to_string(round * 1000 + i)));
    ASSERT_TRUE(c.put_page("a", "F" + std::to_string(round), page_of(std::move(list))));
  }
  const auto file = static_cast<std::int64_t>(fs::file_size(path()));
  const auto log = static_cast<std::int64_t>(fs::file_size(companion(path(), "sqlite-wal")));
  ASSERT_GT(file, 12 << 20);
  EXPECT_LT(log, 2 << 20) << "database " << file << " bytes";
  const std::int64_t kib = -count(c, "PRAGMA cache_size");
  EXPECT_GT(kib, 2048);
  EXPECT_LE(kib * 1024, file / 4);
}

// A folder listed page after page lets the log grow past what other writes
// leave (fewer checkpoints, each syncing the files twice), and once the
// listing stops for the quiet time the log is emptied and truncated; a
// write of another kind that commits meanwhile truncates it at once. The
// pages are all there either way.
TEST_F(CacheTest, AListingsLongerLogIsTruncatedOnceItStops) {
  auto c = open();
  c.set_sweep_timings({std::chrono::seconds(20), std::chrono::milliseconds(100), std::chrono::seconds(3)});
  auto log = [&] { return static_cast<std::int64_t>(fs::file_size(companion(path(), "sqlite-wal"))); };
  const std::string long_subject(900, 'x');
  constexpr std::uint32_t kTotal = 8000, kPage = 50;
  auto list_from = [&](std::uint32_t offset) {
    MailPage page;
    page.total = kTotal;
    page.offset = offset;
    for (std::uint32_t uid = kTotal - offset; uid > kTotal - offset - kPage; --uid)
      page.messages.push_back(summary("a", "INBOX", 1, uid, "2024-05-01T10:00:00Z", long_subject + std::to_string(uid)));
    FolderSync sync;
    sync.uidvalidity = 1;
    sync.modseq = 7;
    return c.put_synced_page("a", "INBOX", sync, page);
  };
  // Half the folder, and on to a page after which the log is long.
  std::int64_t longest = 0;
  std::uint32_t offset = 0;
  for (; offset < kTotal && (offset < kTotal / 2 || log() <= (1 << 20)); offset += kPage) {
    ASSERT_TRUE(list_from(offset));
    longest = std::max(longest, log());
  }
  ASSERT_GT(fs::file_size(path()), 6u << 20);
  // Longer than an ordinary write ever leaves it (TheLogStaysSmall...).
  EXPECT_GT(longest, 2 << 20);
  ASSERT_GT(log(), 1 << 20);
  // A write of another kind: the log goes at its commit.
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, kTotal), "corpo")));
  EXPECT_EQ(log(), 0);

  longest = 0;
  for (; offset < kTotal; offset += kPage) {
    ASSERT_TRUE(list_from(offset));
    longest = std::max(longest, log());
  }
  EXPECT_GT(longest, 1 << 20);
  EXPECT_TRUE(vrem::test::eventually([&] { return log() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries"), kTotal);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM search"), kTotal);
  auto first = c.page("a", "INBOX", 0, 2);
  ASSERT_TRUE(first && *first);
  ASSERT_EQ((*first)->messages.size(), 2u);
  EXPECT_EQ((*first)->messages[0].uid, kTotal);
  EXPECT_EQ((*first)->messages[1].uid, kTotal - 1);
  expect_integrity(c);
}

// A large write leaves no log behind it: the commit that makes the log long
// checkpoints it and truncates the file, on a small database at a quarter of
// a MiB. So after a removal, whose steps let the log grow.
TEST_F(CacheTest, ALargeWriteTruncatesTheLog) {
  auto c = open();
  auto log = [&] { return fs::file_size(companion(path(), "sqlite-wal")); };
  const auto large = message_of(summary("a", "INBOX", 1, 1), std::string(2 << 20, 'p') + " fim");
  ASSERT_TRUE(c.put_message(large));
  EXPECT_EQ(log(), 0u);
  // Small writes after it: the log holds at most the last quarter MiB and a page.
  for (std::uint32_t uid = 2; uid < 40; ++uid) {
    ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, uid), std::string(20000, 'q'))));
    EXPECT_LT(log(), 512u << 10) << uid;
  }
  std::vector<MailSummary> list;
  for (std::uint32_t uid = 1; uid <= 2000; ++uid) list.push_back(summary("b", "INBOX", 1, uid));
  ASSERT_TRUE(c.put_page("b", "INBOX", page_of(list)));
  ASSERT_TRUE(c.forget_account("b"));
  for (;;) {
    auto more = c.forget_step();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
  }
  ASSERT_TRUE(c.put_message(message_of(summary("a", "INBOX", 1, 1), std::string(2 << 20, 'r'))));
  EXPECT_EQ(log(), 0u);
  // The index merges by itself again once the removal is over.
  EXPECT_EQ(count(c, "SELECT v FROM search_config WHERE k='automerge'"), 4);
  expect_integrity(c);
}

TEST_F(CacheTest, OtherSchemaVersionsEmptyTheCacheWithoutRecovery) {
  for (int version : {0, 2}) {
    SCOPED_TRACE(version);
    {
      auto c = open();
      fill(c);
      ASSERT_EQ(rows(c), 6);  // two summaries and their full-text rows, a message, a folder list
      auto set = "PRAGMA user_version = " + std::to_string(version);
      exec(c, set.c_str());
    }
    ::testing::internal::CaptureStderr();
    auto c = open();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    EXPECT_EQ(rows(c), 0);
    EXPECT_EQ(count(c, "PRAGMA user_version"), 1);
    EXPECT_FALSE(fs::exists(companion(path(), "sqlite.bad")));
    fill(c);  // the tables were made again
    expect_integrity(c);
  }
}

TEST_F(CacheTest, RandomBytesAreMovedAsideAndAFreshCacheOpens) {
  fs::create_directories(path().parent_path());
  write_bytes(path(), 8192);
  vrem::test::write_file(companion(path(), "sqlite-wal"), "stale log");
  std::string garbage = vrem::test::read_file(path());

  ::testing::internal::CaptureStderr();
  auto c = MailCache::open(path());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error();

  EXPECT_EQ(log, "[mail] cache ilegível, recriando: Cache do e-mail: file is not a database\n");
  EXPECT_EQ(vrem::test::read_file(companion(path(), "sqlite.bad")), garbage);
  EXPECT_EQ(count(*c, "PRAGMA user_version"), 1);
  EXPECT_EQ(rows(*c), 0);
  fill(*c);
  EXPECT_EQ(rows(*c), 6);
  EXPECT_EQ(mode_of(path()), 0600u);
  expect_integrity(*c);
}

TEST_F(CacheTest, AnEarlierCopyIsNeverReplaced) {
  fs::create_directories(path().parent_path());
  vrem::test::write_file(companion(path(), "sqlite.bad"), "an earlier copy");
  write_bytes(path(), 4096);
  std::string garbage = vrem::test::read_file(path());
  ::testing::internal::CaptureStderr();
  auto c = MailCache::open(path());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(vrem::test::read_file(companion(path(), "sqlite.bad")), "an earlier copy");
  EXPECT_EQ(vrem::test::read_file(fs::path(companion(path(), "sqlite.bad")) += ".1"), garbage);
}

TEST_F(CacheTest, AFileThatCannotBeOpenedIsNoDamage) {
  // A folder where the database should be: the open fails, and nothing is
  // moved or deleted.
  tmp.write("data/mail-cache.sqlite/keep", "x");
  tmp.write("data/mail-cache.sqlite-wal", "log");
  ::testing::internal::CaptureStderr();
  auto c = MailCache::open(path());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Cache do e-mail: unable to open database file");
  EXPECT_EQ(log, "");
  EXPECT_EQ(tmp.read("data/mail-cache.sqlite/keep"), "x");
  EXPECT_EQ(tmp.read("data/mail-cache.sqlite-wal"), "log");
  EXPECT_FALSE(fs::exists(companion(path(), "sqlite.bad")));
}

// The default file system of the engine with its writes failing as on a
// full disk while `full` is set: the engine's own unix files, whose write
// step is swapped for one that answers SQLITE_FULL.
struct FullDisk {
  static inline std::atomic<bool> full{false};
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline std::mutex mu;
  static inline std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> methods;

  static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
    if (full) return SQLITE_FULL;
    return original(f)->xWrite(f, data, n, at);
  }
  static const sqlite3_io_methods* original(sqlite3_file* f) {
    std::lock_guard lk(mu);
    for (const auto& [from, to] : methods)
      if (to.get() == f->pMethods) return from;
    return f->pMethods;
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    int rc = real->xOpen(real, name, f, flags, out);
    if (rc != SQLITE_OK || !f->pMethods) return rc;
    std::lock_guard lk(mu);
    auto& copy = methods[f->pMethods];
    if (!copy) {
      copy = std::make_unique<sqlite3_io_methods>(*f->pMethods);
      copy->xWrite = &write;
    }
    f->pMethods = copy.get();
    return rc;
  }
  FullDisk() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "vrem-full-disk";
    vfs.xOpen = &open;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~FullDisk() {
    full = false;
    sqlite3_vfs_unregister(&vfs);
  }
};

TEST_F(CacheTest, AFullDiskKeepsTheCacheForTheNextStart) {
  FullDisk disk;
  auto crashed = tmp / "crashed";
  fs::create_directories(crashed);
  {
    // A process that wrote a page and died: its files are copied while it
    // still holds them, so the log holds the page.
    auto c = open();
    ASSERT_TRUE(c.put_page("a", "INBOX", page_of({summary("a", "INBOX", 1, 7)})));
    for (const char* name : {"mail-cache.sqlite", "mail-cache.sqlite-wal"})
      fs::copy_file(path().parent_path() / name, crashed / name);
  }
  fs::remove_all(path().parent_path());
  fs::rename(crashed, path().parent_path());
  const std::string db = vrem::test::read_file(path());
  const std::string wal = vrem::test::read_file(companion(path(), "sqlite-wal"));
  ASSERT_FALSE(wal.empty());

  FullDisk::full = true;
  ::testing::internal::CaptureStderr();
  auto refused = MailCache::open(path());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cache do e-mail: database or disk is full");
  EXPECT_EQ(log, "");
  EXPECT_EQ(vrem::test::read_file(path()), db);
  EXPECT_EQ(vrem::test::read_file(companion(path(), "sqlite-wal")), wal);
  EXPECT_FALSE(fs::exists(companion(path(), "sqlite.bad")));

  // With room again, the cached page answers.
  FullDisk::full = false;
  auto c = open();
  auto page = c.page("a", "INBOX", 0, 50);
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(*page);
  ASSERT_EQ((*page)->messages.size(), 1u);
  EXPECT_EQ((*page)->messages[0].uid, 7u);
  expect_integrity(c);
}

TEST_F(CacheTest, FolderThatCannotBeMadeFailsWithoutRecovery) {
  tmp.write("data", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  auto c = MailCache::open(tmp / "data" / "sub" / "mail-cache.sqlite");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Cache do e-mail: pasta " + (tmp / "data" / "sub").string() + ": Not a directory");
  EXPECT_EQ(log, "");
}

TEST_F(CacheTest, ReopenKeepsTheRows) {
  {
    auto c = open();
    fill(c);
  }
  auto c = open();
  EXPECT_EQ(rows(c), 6);
  auto folders = c.folders("a");
  ASSERT_TRUE(folders && *folders);
  EXPECT_EQ((*folders)->at(0).name, "Entrada");
  expect_integrity(c);
}

TEST_F(CacheTest, ThrowingJobRollsBackAndTheNextJobWorks) {
  auto c = open();
  auto failed = platform::block_on(c.run([](MailCache& h) -> Status {
    auto held = h.lock();
    auto tx = Transaction::begin(held.db());
    if (!tx) return fail(tx.error());
    if (auto st = held.db().exec("INSERT INTO folders VALUES ('a', '[]')"); !st) return st;
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cache do e-mail: a tarefa falhou: boom");

  auto next = platform::block_on(c.run([](MailCache& h) { return h.folders("a"); }));
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(*next);  // the insert was rolled back
  auto put = platform::block_on(c.run([](MailCache& h) { return h.put_folders("a", {}); }));
  EXPECT_TRUE(put) << put.error();
  auto plain = platform::block_on(c.run([](MailCache& h) { return count(h, "SELECT COUNT(*) FROM folders"); }));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 1);
  expect_integrity(c);
}

}  // namespace
}  // namespace vrem::mail::cache::test
