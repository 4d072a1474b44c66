#pragma once
// The local mail cache: one SQLite file with a full-text index, holding each
// account's folder list, the summaries of the folders listed, the messages
// opened, and a full-text row per summary.
//
// A MailCache is a shared handle: all copies share one connection behind one
// lock, and the connection closes with the last copy. Every operation takes
// the lock once and holds it to its end, so operations never interleave in
// the database. The operations are synchronous; callers reach them through
// run(), which carries a job to the serial pool. A file-backed cache also
// has a second, read-only connection behind a lock of its own, which the
// lookups of run_read use: they are not queued behind a write.
//
// Every failure is a text that begins "Cache do e-mail: ". Reads answer
// absent for a missing row, for a stored text that no longer decodes, and
// for an account that was forgotten (its rows may still be on their way out).
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "mail/sync.hpp"
#include "platform/runtime.hpp"
#include "shared/mail_folder.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::cache {

using shared::mail::MailFolder;
using shared::mail::MailMessage;
using shared::mail::MailPage;
using shared::mail::MailSummary;

class Connection;  // sqlite.hpp
class Transaction;

// The key of one cached message.
struct Key {
  std::string account_id;
  std::string folder;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uid = 0;

  bool operator==(const Key&) const = default;
};

// How far a removal has gone through an account's rows: every row of it
// at or below these rowids is gone (see MailCache::forget_step).
struct RemovalCursor {
  std::int64_t summaries = 0;
  std::int64_t messages = 0;
};

// A run of UIDs of one folder, both ends included.
using UidRange = mail::UidRun;
using mail::FolderState;
using mail::FolderSync;

// How the sweep after deleted mail is paced (shrunk by tests).
struct SweepTimings {
  // The quiet time after the last deletion before the sweep begins:
  // deletions that come close together (a folder listed page after page,
  // a burst of user deletions) are swept once.
  platform::Duration quiet = std::chrono::seconds(20);
  // About how long one step holds the lock: with its commit while it
  // deletes rows marked gone, its commit aside while it merges.
  platform::Duration step = std::chrono::milliseconds(100);
  // The quiet time after a listing's last page before the longer log it
  // let grow (see put_synced_page) is emptied and truncated.
  platform::Duration log = std::chrono::seconds(2);
};

// How an account's removal is paced (shrunk by tests).
struct RemovalTimings {
  // About how long one step holds the lock, its commit aside: what another
  // account's page or search may wait behind it, with the step's commit
  // (which costs about as much again). Shorter steps cost the removal a
  // commit each.
  platform::Duration step = std::chrono::milliseconds(250);
};

// "Cache do e-mail: {}" with the engine's (or encoder's) message.
std::string err(std::string_view message);

// Sets 0600 on the database file and its "-wal" and "-shm" files; failures
// (a file not there yet) are ignored.
void only_owner(const std::filesystem::path& path);

// The companion of the database path whose extension is `ext` in place of
// "sqlite": "sqlite-wal", "sqlite-shm", "sqlite.bad".
std::filesystem::path companion(const std::filesystem::path& path, std::string_view ext);

class MailCache;

namespace detail {
template <class T>
struct RunResult {
  using type = Result<T>;
};
template <>
struct RunResult<void> {
  using type = Status;
};
template <class T>
struct RunResult<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};
// "Cache do e-mail: " and the description of a job that ended by an exception.
std::string job_failure(std::exception_ptr e);
}  // namespace detail

class MailCache {
  struct Inner;

 public:
  // Creates the missing folders (0700) and the file (0600), opens it and
  // applies the schema. A file that the engine finds damaged or no database
  // (SQLITE_CORRUPT, SQLITE_NOTADB) is moved aside to "….sqlite.bad" (or
  // "….sqlite.bad.1", …: an earlier copy stays), its "-wal" and "-shm"
  // deleted, and a new cache is made once; the second failure is the
  // answer. Any other failure (a full disk, an I/O error, a lock, no access)
  // is the answer at once, with the file and its log kept for a later open.
  // A folder that cannot be created fails at once: "Cache do e-mail: pasta {}: {}".
  static Result<MailCache> open(const std::filesystem::path& path);
  // Applies the schema to an open connection and wraps it; the connection
  // is closed when that fails. A schema version other than 1 empties the
  // cache (all tables dropped and made again).
  static Result<MailCache> with(Connection db);

  // Runs job(MailCache&) on the serial pool (the jobs take one lock in turn
  // anyway; see runtime.hpp). A job that returns a Result
  // answers it unchanged; any other value v answers Result(v). A job that
  // throws answers "Cache do e-mail: " and the failure; the handle stays
  // usable (a transaction guard of the job has rolled back).
  template <class F>
  auto run(F job) const -> asio::awaitable<typename detail::RunResult<std::invoke_result_t<F&, MailCache&>>::type>;
  // The same on a thread of its own whose operations take the lock before
  // those of run() that wait for it: what a user waits for (a search, a
  // folder list) is not queued behind a burst of writes.
  template <class F>
  auto run_first(F job) const
      -> asio::awaitable<typename detail::RunResult<std::invoke_result_t<F&, MailCache&>>::type>;
  // The same on the blocking pool, where message() and listed() read
  // through the reader connection, beside whatever the writing one does:
  // each read sees the last commit made before it began (never a row that
  // a committed write removed), and nothing that is still being written.
  // Without a reader (a cache in memory, a reader that did not open) they
  // take the lock as everywhere else.
  template <class F>
  auto run_read(F job) const
      -> asio::awaitable<typename detail::RunResult<std::invoke_result_t<F&, MailCache&>>::type>;

  // ---- folder lists: the list for an account is replaced whole
  Status put_folders(std::string_view account_id, const std::vector<MailFolder>& folders) const;
  Result<std::optional<std::vector<MailFolder>>> folders(std::string_view account_id) const;

  // ---- pages of summaries
  // One transaction. A page whose first summary carries another UIDVALIDITY
  // than the folder's cached rows drops those rows first. Rows keep their
  // rowids; bodies indexed from opened messages stay.
  //
  // The page is taken for what the server holds: a contiguous run of the
  // folder's messages (every message of the run listed), `offset` counted
  // from the newest and `total` the folder's count. The cached UIDs that it
  // shows gone go with it (remove_uids): those between its lowest and its
  // highest UID that it does not list, those above it when it is the newest
  // page (offset 0), those below it when it reaches the oldest message. An
  // empty page at offset 0 of a folder whose total is 0 empties the folder;
  // any other empty page changes nothing. Nothing is written for an account
  // that was forgotten.
  Status put_page(std::string_view account_id, std::string_view folder, const MailPage& page) const;
  // Newest first (date, then UID); absent when the folder has no row. The
  // total counts every row not marked gone, also those that no longer
  // decode (skipped).
  Result<std::optional<MailPage>> page(std::string_view account_id, std::string_view folder, std::uint32_t offset,
                                       std::uint32_t limit) const;

  // ---- a folder's state on a server with mod-sequences
  // What the cache knows of the folder (see FolderState); absent when it
  // knows nothing.
  Result<std::optional<FolderState>> folder_state(std::string_view account_id, std::string_view folder) const;
  // Whether the folder holds any summary of this UIDVALIDITY.
  Result<bool> holds_rows(std::string_view account_id, std::string_view folder, std::uint32_t uidvalidity) const;
  // The cached summaries of those UIDs that are there, in UID order; rows
  // that no longer decode are left out.
  Result<std::vector<MailSummary>> summaries(std::string_view account_id, std::string_view folder,
                                             std::uint32_t uidvalidity, std::span<const std::uint32_t> uids) const;
  // One transaction: a sync that renews the folder drops all its rows
  // first; the UIDs gone leave (with a complete sync, also every cached UID
  // it does not name; with the folder's whole set of UIDs, every cached UID
  // not in it), the changed flags are written into the cached summaries,
  // the page is written as put_page writes it (a page as the server listed
  // it, or none: an empty page with total 0 and offset 0 is written only
  // when the sync is complete or holds the whole set), and then the folder's state
  // as the sync says. The state moves to a new mod-sequence only while no
  // other writer of the folder holds it (see hold): a page or a message
  // read before this sync and written after it may carry older flags, and
  // the next sync then starts from the older state again. Nothing is
  // written for an account that was forgotten.
  Status put_synced_page(std::string_view account_id, std::string_view folder, const FolderSync& sync,
                         const MailPage& page) const;
  // Summaries a listing read ahead of its page, written as a page's are,
  // except that no cached row between them is taken for gone: the rest of
  // the same answer may still bring it. Nothing is written for an account
  // that was forgotten.
  Status put_ahead(std::string_view account_id, std::string_view folder, std::vector<MailSummary> rows) const;

  // The mark of a write on its way: from before a server is asked until
  // its answer is written to the cache. While the folder has more than
  // one, no sync moves its state forward. Released with the object.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : inner_(std::move(o.inner_)), key_(std::move(o.key_)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        inner_ = std::move(o.inner_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    friend class MailCache;
    void release();
    std::shared_ptr<Inner> inner_;
    std::string key_;
  };
  Hold hold(std::string_view account_id, std::string_view folder) const;

  // ---- opened messages
  // One transaction: the message (without its offline notice), its summary
  // and its full-text row with the message text as body. With
  // `only_if_listed`, nothing is written when the summary is no longer
  // cached: a message stored after it was answered, whose summary left with
  // a deletion, a UID the server named gone or a renewed folder in between,
  // is not brought back.
  Status put_message(const MailMessage& message, bool only_if_listed = false) const;
  // Whether the summary of the key is cached.
  Result<bool> listed(const Key& key) const;
  Result<std::optional<MailMessage>> message(const Key& key) const;

  // The mark of a message's store queued after its answer, from before the
  // job is queued until it has run: while the key has one, its lookup is to
  // wait for the store on the serial pool (run) instead of reading what the
  // file holds before it (run_read). Released with the object.
  class Storing {
   public:
    Storing() = default;
    Storing(Storing&& o) noexcept : inner_(std::move(o.inner_)), key_(std::move(o.key_)) {}
    Storing& operator=(Storing&& o) noexcept {
      if (this != &o) {
        release();
        inner_ = std::move(o.inner_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Storing(const Storing&) = delete;
    Storing& operator=(const Storing&) = delete;
    ~Storing() { release(); }

   private:
    friend class MailCache;
    void release();
    std::shared_ptr<Inner> inner_;
    std::string key_;
  };
  Storing storing(const Key& key) const;
  // Whether a store of the key is on its way.
  bool being_stored(const Key& key) const;

  // Changes the flags in the summary's JSON only; a key not cached, or a
  // summary that no longer decodes, succeeds without change.
  Status set_flags(const Key& key, std::optional<bool> seen, std::optional<bool> flagged) const;
  // Deletes the message's full-text row, summary and stored message, in
  // that order, statement by statement.
  Status remove(const Key& key) const;
  // Takes out, in one transaction, what is cached of the UIDs in `gone` of
  // one folder under one UIDVALIDITY: their stored messages are deleted,
  // their summaries marked gone. A summary marked gone is seen by no read
  // (pages and their totals, search, listed, holds_rows, summaries, the
  // flag writes and the prunes of later pages) and is deleted with its
  // full-text row by the sweep; a summary written again under its key is
  // written as a new row. UIDs that are not cached cost nothing. For any
  // answer of the server that shows UIDs gone (a page that no longer lists
  // them, a VANISHED response); put_page and put_synced_page take the UIDs
  // they show gone out the same way.
  Status remove_uids(std::string_view account_id, std::string_view folder, std::uint32_t uidvalidity,
                     std::span<const UidRange> gone) const;

  // ---- removing an account, a short hold of the lock at a time
  // Marks the account forgotten, for this process and in the file: from
  // then on every write for it is dropped (a page or a message that was
  // still on its way), and forget_step takes its rows out, also after a
  // restart when the removal was cut short. Quick: deletes nothing itself.
  Status forget_account(std::string_view account_id) const;
  // Marks every account that has rows in the file but is not in
  // `configured` (a removal that never finished), and takes back the marks
  // that an earlier process left on accounts that are configured. Answers
  // whether any account is marked, that is whether forget_step has work.
  Result<bool> forget_unlisted(const std::vector<std::string>& configured) const;
  // One step of the removal of the marked accounts, under the lock for
  // about RemovalTimings::step and its commit: when they hold most of the
  // summaries, first a part of the full-text index's rebuild from the rows
  // that stay (the old index then emptied and dropped); then a batch of
  // their rows (full-text rows, summaries, stored messages, folder lists);
  // once none is left, a part of
  // the merge of the full-text index that drops what it still knew of them,
  // then freed pages given back to the system; at last the write-ahead log
  // emptied and the marks cleared. With secure_delete, nothing of the
  // accounts' mail stays readable in the file or its log afterwards.
  // Answers whether more steps are needed.
  Result<bool> forget_step() const;

  // ---- what deleted mail leaves in the file
  // Every deletion of cached mail (a page or a sync that shows UIDs gone,
  // remove, remove_uids, a folder renewed or emptied) marks the file in its
  // own transaction. The summaries shown gone are still in the file, marked
  // (remove_uids); the full-text index keeps the words of deleted rows
  // until its segments are merged with the deletions, and the freed pages
  // (zeroed by secure_delete) stay in the file: once no deletion came for
  // the quiet time, sweep_step jobs on the serial pool delete the summaries
  // marked gone with their full-text rows, merge the index into one
  // segment, give the free pages back to the system, empty the write-ahead
  // log and clear the mark. A file opened with the mark (a sweep cut short)
  // is swept after the quiet time too.
  void set_sweep_timings(SweepTimings timings) const;
  // The pace of forget_step.
  void set_removal_timings(RemovalTimings timings) const;
  // One step of the sweep, under the lock for about SweepTimings::step and
  // its commit. Answers whether more steps are needed; false at once when
  // the file has no mark, or while an account is being removed (its
  // removal ends with the same merge; the mark stays for a later sweep).
  Result<bool> sweep_step() const;

  // ---- full-text search
  // At most 100 summaries matching every term of the query (fts_query),
  // newest first; `account_ids` empty means all accounts (never one being
  // removed). A query without terms answers the empty list without touching
  // the database. A failure while stepping ends the list silently.
  Result<std::vector<MailSummary>> search(std::string_view query, const std::vector<std::string>& account_ids) const;

  // The connection under the handle's lock, held while the object lives.
  class Locked {
   public:
    Connection& db() const { return *db_; }

   private:
    friend class MailCache;
    Locked(std::mutex& m, Connection& db) : lock_(m), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    Connection* db_;
  };
  Locked lock() const;
  // In a job of run_read, the reader connection under its own lock; in any
  // other, or without a reader, lock().
  Locked read_lock() const;

 private:
  explicit MailCache(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // How many holds the folder has now.
  int holds(std::string_view account_id, std::string_view folder) const;
  // The accounts forgotten in this process, read and changed under the lock.
  bool forgotten_here(std::string_view account_id) const;
  void forget_here(std::string_view account_id) const;
  // Where the removal of a forgotten account goes on from, in this
  // process; under the lock. No row of a forgotten account is written, so
  // none comes back below it.
  RemovalCursor& removal_cursor(std::string_view account_id) const;
  // The last rowid a rebuild of the full-text index has copied, in this
  // process (negative: not known here); under the lock.
  std::int64_t& index_copy_cursor() const;
  // Whether the log may grow long before a commit checkpoints it (while an
  // account is removed); under the lock.
  void allow_long_log(bool allowed) const;
  // Commits a listing's page: the log may grow to half the database (within
  // 4 MiB and a removal's length) before this commit checkpoints it; a log
  // left longer than other writes leave it is truncated after the quiet
  // time (or by the next other write that commits).
  Status committed_listing(Transaction& tx, std::uint64_t deletions) const;
  // The log emptied and truncated when a listing left it long; under the lock.
  Status truncate_owed_log() const;
  static asio::awaitable<void> truncate_when_quiet(std::weak_ptr<Inner> weak);
  // After the commit of a write that deleted mail: the sweep is due once
  // the quiet time has passed (started when none is waiting or running).
  void note_deleted() const;
  // Commits a write; when the thread marked deletions since `deletions`
  // (deletions_here), notes them once they are in the file.
  Status committed(Transaction& tx, std::uint64_t deletions) const;
  SweepTimings sweep_timings() const;
  RemovalTimings removal_timings() const;
  // Waits for the quiet time, then runs sweep steps until none is needed;
  // ends early once the last handle is gone.
  static asio::awaitable<void> sweep_when_quiet(std::weak_ptr<Inner> weak);
  // Waits until the moment in `last` lies the time in `quiet` behind (both
  // read under the sweep's mutex, as they change meanwhile); false once the
  // last handle is gone.
  static asio::awaitable<bool> until_quiet(const std::weak_ptr<Inner>& weak,
                                           std::chrono::steady_clock::time_point Inner::*last,
                                           platform::Duration SweepTimings::*quiet);
  std::shared_ptr<Inner> inner_;
};

// ---- helpers of the writing operations (inside the caller's transaction)

// The statement that makes the full-text table when it is missing.
extern const char* const kSearchTable;

// The compact JSON text of a record.
template <class T>
Result<std::string> json(const T& value) {
  return shared::to_json_text(value);
}

// Marks the file (inside the caller's transaction): mail was deleted whose
// words and freed pages the sweep takes out. Counted for this thread.
Status mark_deleted(Connection& db);
// How many times this thread marked the file: a write compares the count
// before and after to learn whether it deleted mail.
std::uint64_t deletions_here();
// Merges the full-text index until it is one segment, which holds nothing
// of deleted rows, then gives the free pages back where the file was made
// to; at least one command of each, then until `deadline`. Answers whether
// both are done. Inside the caller's transaction.
Result<bool> merge_and_give_back(Connection& db, std::chrono::steady_clock::time_point deadline);

// Inserts or updates the summary's row in place; answers its rowid.
Result<std::int64_t> upsert_summary(Connection& db, const MailSummary& summary);

// Brings the full-text row of `rowid` in step with the summary. Without a
// body the row's current body stays (the empty text for a new row). A row
// whose three texts are unchanged is not written.
Status index(Connection& db, std::int64_t rowid, const MailSummary& summary, std::optional<std::string_view> body);

// The FTS5 match expression of a user's query: every run of letters and
// digits (with '-', '.', '@', '_' inside) becomes a quoted prefix term, and
// the terms are joined by spaces (all must match). Absent when there is no
// term.
std::optional<std::string> fts_query(std::string_view query);

// ---------------------------------------------------------------- run

namespace detail {
// The thread of MailCache::run_first.
asio::thread_pool& first_pool();
// Marks the reads of the calling thread, while it lives, as reads of a job
// of run_read.
class ReadingHere {
 public:
  ReadingHere();
  ~ReadingHere();
  ReadingHere(const ReadingHere&) = delete;
  ReadingHere& operator=(const ReadingHere&) = delete;

 private:
  bool was_;
};
// Runs the job on `pool` (the serial pool or the first one).
template <class F>
auto run_cache_job(asio::thread_pool& pool, const MailCache& cache, F job)
    -> asio::awaitable<typename RunResult<std::invoke_result_t<F&, MailCache&>>::type>;
}  // namespace detail

template <class F>
auto MailCache::run(F job) const
    -> asio::awaitable<typename detail::RunResult<std::invoke_result_t<F&, MailCache&>>::type> {
  co_return co_await detail::run_cache_job(platform::serial_pool(), *this, std::move(job));
}

template <class F>
auto MailCache::run_first(F job) const
    -> asio::awaitable<typename detail::RunResult<std::invoke_result_t<F&, MailCache&>>::type> {
  co_return co_await detail::run_cache_job(detail::first_pool(), *this, std::move(job));
}

template <class F>
auto MailCache::run_read(F job) const
    -> asio::awaitable<typename detail::RunResult<std::invoke_result_t<F&, MailCache&>>::type> {
  co_return co_await detail::run_cache_job(platform::blocking_pool(), *this,
                                           [job = std::move(job)](MailCache& c) mutable {
                                             detail::ReadingHere reading;
                                             return job(c);
                                           });
}

template <class F>
auto detail::run_cache_job(asio::thread_pool& pool, const MailCache& cache, F job)
    -> asio::awaitable<typename RunResult<std::invoke_result_t<F&, MailCache&>>::type> {
  using R = std::invoke_result_t<F&, MailCache&>;
  using Out = typename detail::RunResult<R>::type;
  std::optional<Out> out;
  std::exception_ptr failure;
  try {
    auto body = [copy = cache, job = std::move(job)]() mutable -> Out {
      if constexpr (std::is_void_v<R>) {
        job(copy);
        return {};
      } else {
        return Out(job(copy));
      }
    };
    out.emplace(co_await platform::detail::run_on(pool, body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return fail(detail::job_failure(failure));
  co_return std::move(*out);
}

}  // namespace vrem::mail::cache
