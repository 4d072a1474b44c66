// The cache file: folders, permissions, schema, and the one recovery from an
// unreadable file.
#include "mail/cache/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "mail/cache/sqlite.hpp"
#include "platform/async.hpp"
#include "platform/diag.hpp"
#include "platform/paths.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <thread>

namespace vrem::mail::cache {

namespace fs = std::filesystem;

namespace {
// What the log's hook reads and counts at each commit.
struct LogCounts {
  // Commits since the page cache was last sized; read under the cache's lock.
  std::atomic<std::int64_t> commits{0};
  // The database's pages when the page cache was last sized.
  std::atomic<std::int64_t> file_pages{0};
  // Set while an account is removed (MailCache::allow_long_log).
  std::atomic<bool> long_log{false};
  // Set during the commit of a listing's page (MailCache::committed_listing).
  std::atomic<bool> listing{false};
  // A listing's commit left pages in the log.
  std::atomic<bool> owed{false};
};
}  // namespace

struct MailCache::Inner {
  explicit Inner(Connection c) : db(std::move(c)) {}
  std::mutex m;
  Connection db;
  // The read-only connection of run_read's lookups, under reader_m; absent
  // for a cache in memory or when it did not open.
  std::mutex reader_m;
  std::optional<Connection> reader;
  // Under forgotten_m (read by the reader's lookups too), changed under m.
  // Never emptied: a write that was on its way when its account was removed
  // may come at any later time.
  std::mutex forgotten_m;
  std::set<std::string, std::less<>> forgotten;
  // The keys whose store is on its way ("account\nfolder\nuidvalidity\nuid"),
  // under storing_mutex.
  std::mutex storing_mutex;
  std::multiset<std::string, std::less<>> storing;
  // Under m: how far each removal of this process has gone.
  std::map<std::string, RemovalCursor, std::less<>> removals;
  // Under m: see index_copy_cursor.
  std::int64_t index_copied = -1;
  // Under m.
  RemovalTimings removal_timings;
  LogCounts log;
  // The holds of each folder ("account\nfolder"), under holds_mutex (not m:
  // a hold is taken and let go while jobs run).
  std::mutex holds_mutex;
  std::map<std::string, int, std::less<>> holds;
  // The sweep after deleted mail, under sweep_mutex.
  std::mutex sweep_mutex;
  SweepTimings sweep_timings;
  std::chrono::steady_clock::time_point last_deletion{};
  bool sweep_armed = false;  // a sweep waits or runs
  // The truncation of a log a listing left long, under sweep_mutex.
  std::chrono::steady_clock::time_point last_listing{};
  bool truncation_armed = false;  // a truncation waits or runs
};

namespace {
std::string hold_key(std::string_view account_id, std::string_view folder) {
  std::string key(account_id);
  key += '\n';
  key += folder;
  return key;
}
}  // namespace

MailCache::Hold MailCache::hold(std::string_view account_id, std::string_view folder) const {
  Hold h;
  h.inner_ = inner_;
  h.key_ = hold_key(account_id, folder);
  std::lock_guard guard(inner_->holds_mutex);
  ++inner_->holds[h.key_];
  return h;
}

void MailCache::Hold::release() {
  if (!inner_) return;
  {
    std::lock_guard guard(inner_->holds_mutex);
    if (auto it = inner_->holds.find(key_); it != inner_->holds.end() && --it->second <= 0) inner_->holds.erase(it);
  }
  inner_.reset();
}

int MailCache::holds(std::string_view account_id, std::string_view folder) const {
  std::lock_guard guard(inner_->holds_mutex);
  auto it = inner_->holds.find(hold_key(account_id, folder));
  return it == inner_->holds.end() ? 0 : it->second;
}

namespace {
std::string storing_key(const Key& key) {
  return fmt::format("{}\n{}\n{}\n{}", key.account_id, key.folder, key.uidvalidity, key.uid);
}
}  // namespace

MailCache::Storing MailCache::storing(const Key& key) const {
  Storing s;
  s.inner_ = inner_;
  s.key_ = storing_key(key);
  std::lock_guard guard(inner_->storing_mutex);
  inner_->storing.insert(s.key_);
  return s;
}

void MailCache::Storing::release() {
  if (!inner_) return;
  {
    std::lock_guard guard(inner_->storing_mutex);
    if (auto it = inner_->storing.find(key_); it != inner_->storing.end()) inner_->storing.erase(it);
  }
  inner_.reset();
}

bool MailCache::being_stored(const Key& key) const {
  const std::string k = storing_key(key);
  std::lock_guard guard(inner_->storing_mutex);
  return inner_->storing.find(k) != inner_->storing.end();
}

bool MailCache::forgotten_here(std::string_view account_id) const {
  std::lock_guard guard(inner_->forgotten_m);
  return inner_->forgotten.find(account_id) != inner_->forgotten.end();
}

void MailCache::forget_here(std::string_view account_id) const {
  std::lock_guard guard(inner_->forgotten_m);
  inner_->forgotten.emplace(account_id);
}

RemovalCursor& MailCache::removal_cursor(std::string_view account_id) const {
  auto it = inner_->removals.find(account_id);
  if (it == inner_->removals.end()) it = inner_->removals.emplace(std::string(account_id), RemovalCursor{}).first;
  return it->second;
}

std::int64_t& MailCache::index_copy_cursor() const { return inner_->index_copied; }

void MailCache::allow_long_log(bool allowed) const { inner_->log.long_log = allowed; }

void MailCache::set_removal_timings(RemovalTimings timings) const {
  auto held = lock();
  inner_->removal_timings = timings;
}

RemovalTimings MailCache::removal_timings() const { return inner_->removal_timings; }

Status MailCache::committed_listing(Transaction& tx, std::uint64_t deletions) const {
  inner_->log.listing = true;
  auto done = committed(tx, deletions);
  inner_->log.listing = false;
  if (!inner_->log.owed.load()) return done;
  std::lock_guard guard(inner_->sweep_mutex);
  inner_->last_listing = std::chrono::steady_clock::now();
  if (!inner_->truncation_armed) {
    inner_->truncation_armed = true;
    // Holds no handle while it waits: the cache closes with its last user.
    platform::spawn(truncate_when_quiet(inner_));
  }
  return done;
}

Status MailCache::truncate_owed_log() const {
  if (!inner_->log.owed.load()) return {};
  if (auto s = inner_->db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !s) return s;
  inner_->log.owed = false;
  return {};
}

asio::awaitable<bool> MailCache::until_quiet(const std::weak_ptr<Inner>& weak,
                                             std::chrono::steady_clock::time_point Inner::*last,
                                             platform::Duration SweepTimings::*quiet) {
  for (;;) {
    platform::Duration wait{};
    {
      auto inner = weak.lock();
      if (!inner) co_return false;
      std::lock_guard guard(inner->sweep_mutex);
      wait = (*inner).*last + inner->sweep_timings.*quiet - std::chrono::steady_clock::now();
    }
    if (wait <= platform::Duration::zero()) co_return true;
    co_await platform::sleep_for(wait);
  }
}

asio::awaitable<void> MailCache::truncate_when_quiet(std::weak_ptr<Inner> weak) {
  for (;;) {
    if (!co_await until_quiet(weak, &Inner::last_listing, &SweepTimings::log)) co_return;
    const auto started = std::chrono::steady_clock::now();
    Status truncated;
    {
      auto inner = weak.lock();
      if (!inner) co_return;
      MailCache cache(std::move(inner));
      truncated = co_await cache.run([](MailCache& c) {
        auto held = c.lock();
        return c.truncate_owed_log();
      });
    }
    if (!truncated) platform::diag("mail", "cache (registro): {}", truncated.error());
    auto inner = weak.lock();
    if (!inner) co_return;
    std::lock_guard guard(inner->sweep_mutex);
    // A listing that went on meanwhile is waited for again.
    if (!truncated || inner->last_listing < started) {
      inner->truncation_armed = false;
      co_return;
    }
  }
}

void MailCache::set_sweep_timings(SweepTimings timings) const {
  std::lock_guard guard(inner_->sweep_mutex);
  inner_->sweep_timings = timings;
}

SweepTimings MailCache::sweep_timings() const {
  std::lock_guard guard(inner_->sweep_mutex);
  return inner_->sweep_timings;
}

void MailCache::note_deleted() const {
  std::lock_guard guard(inner_->sweep_mutex);
  inner_->last_deletion = std::chrono::steady_clock::now();
  if (inner_->sweep_armed) return;
  inner_->sweep_armed = true;
  // Holds no handle while it waits: the cache closes with its last user.
  platform::spawn(sweep_when_quiet(inner_));
}

asio::awaitable<void> MailCache::sweep_when_quiet(std::weak_ptr<Inner> weak) {
  for (;;) {
    if (!co_await until_quiet(weak, &Inner::last_deletion, &SweepTimings::quiet)) co_return;
    const auto started = std::chrono::steady_clock::now();
    Status swept;
    for (;;) {
      auto inner = weak.lock();
      if (!inner) co_return;
      MailCache cache(std::move(inner));
      auto more = co_await cache.run([](MailCache& c) { return c.sweep_step(); });
      if (!more) {
        swept = fail(std::move(more.error()));
        break;
      }
      if (!*more) break;
    }
    if (!swept) platform::diag("mail", "cache (limpeza): {}", swept.error());
    auto inner = weak.lock();
    if (!inner) co_return;
    std::lock_guard guard(inner->sweep_mutex);
    // Deletions that came while it ran are swept after their own quiet
    // time; after a failure, the next deletion or start tries again.
    if (!swept || inner->last_deletion < started) {
      inner->sweep_armed = false;
      co_return;
    }
  }
}

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kDropAll =
    "DROP TABLE IF EXISTS search; DROP TABLE IF EXISTS summaries;\n"
    "                 DROP TABLE IF EXISTS messages; DROP TABLE IF EXISTS folders;\n"
    "                 DROP TABLE IF EXISTS forgotten; DROP TABLE IF EXISTS folder_states;\n"
    "                 DROP TABLE IF EXISTS unswept; DROP TABLE IF EXISTS search_next;\n"
    "                 DROP TABLE IF EXISTS search_gone; DROP TABLE IF EXISTS search_touched;\n"
    "                 DROP TABLE IF EXISTS gone;";

constexpr const char* kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS summaries (\n"
    "    account_id TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
    "    uid INTEGER NOT NULL, date TEXT NOT NULL, json TEXT NOT NULL,\n"
    "    UNIQUE (account_id, folder, uidvalidity, uid)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS summaries_by_date\n"
    "    ON summaries (account_id, folder, date DESC, uid DESC);\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    account_id TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
    "    uid INTEGER NOT NULL, json TEXT NOT NULL,\n"
    "    PRIMARY KEY (account_id, folder, uidvalidity, uid)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS folders (account_id TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    // The accounts being removed: their rows, then what the index and the
    // free pages still hold of them, go step by step, across restarts.
    "CREATE TABLE IF NOT EXISTS forgotten (account_id TEXT PRIMARY KEY);\n"
    // Up to which mod-sequence the summaries of a folder hold the server's
    // flags, on servers that keep mod-sequences.
    // uidnext: the server's UIDNEXT said with that mod-sequence, or NULL.
    "CREATE TABLE IF NOT EXISTS folder_states (\n"
    "    account_id TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
    "    modseq INTEGER NOT NULL, uidnext INTEGER, PRIMARY KEY (account_id, folder)\n"
    ");\n"
    // One row while deleted mail may still be read in the full-text index
    // or the free pages: the sweep takes it out, also after a restart.
    "CREATE TABLE IF NOT EXISTS unswept (id INTEGER PRIMARY KEY);\n"
    // The rowids of summaries that the server named gone: no read of the
    // cache sees them from the answer that told it on, and the sweep deletes
    // them with their full-text rows. A summary deleted in any other way
    // takes its mark along, so that a rowid used again is never hidden.
    "CREATE TABLE IF NOT EXISTS gone (id INTEGER PRIMARY KEY);\n"
    "CREATE TRIGGER IF NOT EXISTS summaries_unmark AFTER DELETE ON summaries\n"
    "    BEGIN DELETE FROM gone WHERE id = old.rowid; END;\n";

// Creates `dir` and its missing ancestors with mode 0700 (cached mail must
// not sit in a folder others can list).
Status make_dirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      e = ENOTDIR;
    }
    return fail(fmt::format("Cache do e-mail: pasta {}: {}", dir.string(), std::strerror(e)));
  }
  return {};
}

// Makes the database file with mode 0600 before SQLite opens it, so that it
// is never readable by others (SQLite would create it 0644 under the usual
// umask, and its "-wal" and "-shm" take the database file's mode). A failure
// here is left for SQLite's open to report.
void precreate(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

const char* const kSearchTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(\n"
    "    subject, sender, body,\n"
    "    tokenize = 'unicode61 remove_diacritics 2'\n"
    ");\n";

namespace {

Result<MailCache> attempt(const fs::path& path) {
  precreate(path);
  auto db = Connection::open(path);
  if (!db) return fail(std::move(db.error()));
  return MailCache::with(std::move(*db));
}

}  // namespace

std::string err(std::string_view message) { return fmt::format("Cache do e-mail: {}", message); }

fs::path companion(const fs::path& path, std::string_view ext) {
  fs::path p = path;
  p.replace_extension(fs::path(std::string(".").append(ext)));
  return p;
}

void only_owner(const fs::path& path) {
  for (const fs::path& p : {path, companion(path, "sqlite-wal"), companion(path, "sqlite-shm")})
    (void)::chmod(p.c_str(), 0600);
}

std::string detail::job_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return err(fmt::format("a tarefa falhou: {}", x.what()));
  } catch (...) {
    return err("a tarefa falhou");
  }
}

Result<MailCache> MailCache::open(const fs::path& path) {
  if (path.has_parent_path())
    if (auto made = make_dirs(path.parent_path()); !made) return fail(std::move(made.error()));

  clear_last_failure();
  auto first = attempt(path);
  if (!first) {
    // Only a damaged file is set aside: a full disk, an I/O error, a lock or
    // a refused access says nothing of the content, and the file with its
    // write-ahead log stays for a later open.
    if (!last_failure_is_damage()) return first;
    platform::diag("mail", "cache ilegível, recriando: {}", first.error());
    if (auto aside = platform::paths::move_aside(path, ".bad"); !aside)
      platform::diag("mail", "{}", aside.error());
    (void)::unlink(companion(path, "sqlite-wal").c_str());
    (void)::unlink(companion(path, "sqlite-shm").c_str());
    first = attempt(path);
    if (!first) return first;
  }
  only_owner(path);
  return first;
}

namespace {

// The log is checkpointed and truncated back to nothing once it holds an
// eighth of the database, within these bounds (pages: 256 KiB to 1 MiB), so
// that after a large write the files on disk are the database and little
// more. A log that starts over is also cut back to 1 MiB.
constexpr std::int64_t kLeastCheckpointPages = 64, kMostCheckpointPages = 256;
// While an account is removed, a log of up to 16 MiB: every checkpoint syncs
// the files twice and copies each page the steps changed since the last
// one, and the steps change the same pages of the indexes again and again.
// The removal's end truncates the log. A folder listed page after page
// (a commit of some 40 pages each, mostly the same pages of the indexes and
// of the full-text index again) lets the log grow to half the database,
// within 4 MiB and the removal's length, and truncates it once the listing
// stops: the database's size is read only every so many commits, and a
// folder listed into a new cache would otherwise checkpoint at almost
// every page.
constexpr std::int64_t kRemovalCheckpointPages = 4096;
constexpr std::int64_t kLeastListingCheckpointPages = 1024;
constexpr const char* kLogPragmas = "PRAGMA journal_size_limit = 1048576;";
// The page cache is a quarter of the file, within these bounds (KiB), and is
// sized again after this many commits.
constexpr std::int64_t kLeastCacheKib = 2048, kMostCacheKib = 32768;
constexpr std::int64_t kResizeAfterCommits = 64;

// The log's length at which a commit checkpoints it, for a database of
// `file_pages` pages.
std::int64_t checkpoint_pages(std::int64_t file_pages) {
  return std::clamp<std::int64_t>(file_pages / 8, kLeastCheckpointPages, kMostCheckpointPages);
}

// At each commit in WAL mode: once the log is long, a checkpoint that
// empties it and truncates the file (with one connection no reader holds it
// back), counting the commits.
int on_log_commit(void* data, sqlite3* db, const char* schema, int pages) {
  auto* counts = static_cast<LogCounts*>(data);
  counts->commits.fetch_add(1);
  const std::int64_t file_pages = counts->file_pages.load();
  const std::int64_t usual = checkpoint_pages(file_pages);
  const bool listing = counts->listing.load();
  const std::int64_t limit = counts->long_log.load() ? kRemovalCheckpointPages
                             : listing ? std::clamp<std::int64_t>(file_pages / 2, kLeastListingCheckpointPages,
                                                                kRemovalCheckpointPages)
                                       : usual;
  if (pages >= limit) {
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
      counts->owed = false;
  } else if (listing && pages > 0) {
    // Whatever a listing leaves goes once it stops, also the few pages of
    // the commits after a checkpoint of its own.
    counts->owed = true;
  }
  return SQLITE_OK;
}

// cache_size for the file as it is now; its page count goes to `file_pages`.
Status fit_page_cache(Connection& db, std::atomic<std::int64_t>& file_pages) {
  auto pages = db.query_int("PRAGMA page_count");
  if (!pages) return fail(std::move(pages.error()));
  auto size = db.query_int("PRAGMA page_size");
  if (!size) return fail(std::move(size.error()));
  file_pages = *pages;
  const std::int64_t kib = std::clamp<std::int64_t>(*pages * *size / 4 / 1024, kLeastCacheKib, kMostCacheKib);
  return db.exec(fmt::format("PRAGMA cache_size = -{};", kib).c_str());
}

}  // namespace

Result<MailCache> MailCache::with(Connection db) {
  auto version = db.query_int("PRAGMA user_version");
  if (!version) return fail(std::move(version.error()));
  if (static_cast<std::int32_t>(*version) != kSchemaVersion)
    if (auto st = db.exec(kDropAll); !st) return fail(std::move(st.error()));
  // With the write-ahead log, NORMAL syncs at checkpoints instead of at every
  // commit: a crash of the process loses nothing and the file stays sound, a
  // power cut may take back the last writes, which the server holds anyway.
  // The page cache grows with the file up to 32 MiB, where it holds a large
  // message's pages from one opening to the next, so that the write-through
  // of an unchanged copy compares it in memory instead of reading megabytes
  // back from the file page by page; a small cache costs a small file's worth.
  // A new file gives its freed pages back step by step (forget_step). Only
  // a file without tables and not yet in WAL mode takes this; on a file
  // made before it changes nothing.
  if (auto st = db.exec("PRAGMA auto_vacuum = INCREMENTAL;"); !st) return fail(std::move(st.error()));
  if (auto st = db.exec("PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON; PRAGMA synchronous = NORMAL;");
      !st)
    return fail(std::move(st.error()));
  if (auto st = db.exec(kLogPragmas); !st) return fail(std::move(st.error()));
  if (auto st = db.exec(kSchema); !st) return fail(std::move(st.error()));
  // A file made before the states kept their UIDNEXT gets the column (NULL:
  // not known), its states kept.
  auto with_uidnext = db.query_int("SELECT COUNT(*) FROM pragma_table_info('folder_states') WHERE name = 'uidnext'");
  if (!with_uidnext) return fail(std::move(with_uidnext.error()));
  if (*with_uidnext == 0)
    if (auto st = db.exec("ALTER TABLE folder_states ADD COLUMN uidnext INTEGER;"); !st)
      return fail(std::move(st.error()));
  if (auto st = db.exec(kSearchTable); !st) return fail(std::move(st.error()));
  auto set_version = fmt::format("PRAGMA user_version = {};", kSchemaVersion);
  if (auto st = db.exec(set_version.c_str()); !st) return fail(std::move(st.error()));
  std::atomic<std::int64_t> file_pages{0};
  if (auto st = fit_page_cache(db, file_pages); !st) return fail(std::move(st.error()));
  auto inner = std::make_shared<Inner>(std::move(db));
  inner->log.file_pages = file_pages.load();
  sqlite3_wal_hook(inner->db.raw(), &on_log_commit, &inner->log);
  // Opened once the schema is in place: the reader never sees a file being
  // made or emptied. A lookup without it takes the writer's lock.
  if (const char* file = sqlite3_db_filename(inner->db.raw(), "main"); file && *file) {
    if (auto reader = Connection::open_reader(file)) {
      inner->reader.emplace(std::move(*reader));
    } else {
      platform::diag("mail", "cache: sem conexão de leitura ({}); as leituras esperam pelas escritas",
                     reader.error());
    }
  }
  auto unswept = inner->db.query_int("SELECT EXISTS (SELECT 1 FROM unswept)");
  if (!unswept) return fail(std::move(unswept.error()));
  MailCache cache(std::move(inner));
  // A sweep that an earlier process did not finish.
  if (*unswept != 0) cache.note_deleted();
  return cache;
}

namespace {
// Operations of run_first waiting for the lock; the others let them pass.
std::atomic<int> g_first_waiting{0};
thread_local bool t_first_lane = false;
// Set while a job of run_read runs on this thread.
thread_local bool t_reading = false;
}  // namespace

detail::ReadingHere::ReadingHere() : was_(t_reading) { t_reading = true; }
detail::ReadingHere::~ReadingHere() { t_reading = was_; }

MailCache::Locked MailCache::read_lock() const {
  if (t_reading && inner_->reader) return Locked(inner_->reader_m, *inner_->reader);
  return lock();
}

asio::thread_pool& detail::first_pool() {
  static asio::thread_pool pool(1);
  static const bool marked = [] {
    asio::post(pool, [] { t_first_lane = true; });
    return true;
  }();
  (void)marked;
  return pool;
}

MailCache::Locked MailCache::lock() const {
  auto refit = [this] {
    // Sized again as the file grows; a failure leaves the size it had.
    if (inner_->log.commits.load() >= kResizeAfterCommits) {
      inner_->log.commits = 0;
      (void)fit_page_cache(inner_->db, inner_->log.file_pages);
    }
  };
  if (t_first_lane) {
    g_first_waiting.fetch_add(1);
    Locked held(inner_->m, inner_->db);
    g_first_waiting.fetch_sub(1);
    refit();
    return held;
  }
  // One job's operation at most runs before a waiting one of run_first.
  while (g_first_waiting.load() > 0) std::this_thread::yield();
  Locked held(inner_->m, inner_->db);
  refit();
  return held;
}

}  // namespace vrem::mail::cache
