// The sweep after deleted mail: the full-text index merged with the
// deletions, the freed pages given back, the log emptied.
#include <sqlite3.h>

#include <chrono>

#include "mail/cache/cache.hpp"
#include "mail/cache/sqlite.hpp"

namespace vrem::mail::cache {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::uint64_t t_deletions = 0;

// Leaf pages of the full-text index written per merge command (a negative
// count merges segments of every level, down to one), and free pages given
// back per incremental vacuum.
constexpr const char* kMergeCommand = "INSERT INTO search(search, rank) VALUES('merge', -64)";
constexpr const char* kVacuumCommand = "PRAGMA incremental_vacuum(256)";
// The summaries marked gone deleted per batch, lowest rowids first: the rows,
// their full-text rows and their lengths lie in rowid order in their tables,
// so a batch falls on neighbouring pages of them.
constexpr const char* kDropGone[] = {
    "DELETE FROM search WHERE rowid IN (SELECT id FROM gone ORDER BY id LIMIT 256)",
    "DELETE FROM summaries WHERE rowid IN (SELECT id FROM gone ORDER BY id LIMIT 256)",
};

// Deletes the summaries marked gone until none is left (true) or until
// `deadline` (false); at least one batch. Their marks go with them.
Result<bool> drop_gone(Connection& db, Clock::time_point deadline) {
  for (;;) {
    auto left = db.query_int("SELECT EXISTS (SELECT 1 FROM gone)");
    if (!left) return fail(std::move(left.error()));
    if (*left == 0) return true;
    for (const char* sql : kDropGone)
      if (auto s = db.exec(sql); !s) return fail(std::move(s.error()));
    if (Clock::now() >= deadline) return false;
  }
}

// One merge command; answers whether it found work (FTS5 counts two changes
// or more when it merged anything).
Result<bool> merge_once(Connection& db) {
  const int before = sqlite3_total_changes(db.raw());
  if (auto s = db.exec(kMergeCommand); !s) return fail(std::move(s.error()));
  return sqlite3_total_changes(db.raw()) - before >= 2;
}

}  // namespace

// The free pages go back where the file was made to (auto_vacuum
// INCREMENTAL).
Result<bool> merge_and_give_back(Connection& db, Clock::time_point deadline) {
  for (;;) {
    auto merged = merge_once(db);
    if (!merged) return fail(std::move(merged.error()));
    if (!*merged) break;
    if (Clock::now() >= deadline) return false;
  }
  auto vacuum = db.query_int("PRAGMA auto_vacuum");
  if (!vacuum) return fail(std::move(vacuum.error()));
  if (*vacuum != 2) return true;
  for (;;) {
    auto free = db.query_int("PRAGMA freelist_count");
    if (!free) return fail(std::move(free.error()));
    if (*free == 0) return true;
    if (auto s = db.exec(kVacuumCommand); !s) return fail(std::move(s.error()));
    if (Clock::now() >= deadline) return false;
  }
}

Status mark_deleted(Connection& db) {
  auto st = db.kept("INSERT OR IGNORE INTO unswept (id) VALUES (1)");
  if (!st) return fail(std::move(st.error()));
  Resetting let_go(**st);
  if (auto s = (*st)->run(); !s) return s;
  ++t_deletions;
  return {};
}

std::uint64_t deletions_here() { return t_deletions; }

Status MailCache::committed(Transaction& tx, std::uint64_t deletions) const {
  if (auto s = tx.commit(); !s) return s;
  if (deletions_here() != deletions) note_deleted();
  return {};
}

Result<bool> MailCache::sweep_step() const {
  auto held = lock();
  Connection& db = held.db();
  const auto step = sweep_timings().step;
  const auto deadline = Clock::now() + step;
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  auto marked = db.query_int("SELECT EXISTS (SELECT 1 FROM unswept)");
  if (!marked) return fail(std::move(marked.error()));
  if (*marked == 0) return false;
  auto removing = db.query_int("SELECT EXISTS (SELECT 1 FROM forgotten)");
  if (!removing) return fail(std::move(removing.error()));
  if (*removing != 0) return false;
  // The rows marked gone first; their deletions reach the full-text index
  // when their transaction commits, so the merge is left to the next step.
  // Scattered over the tables, the deleted rows' pages cost their commit
  // about as long again as the deletions: half the step for them.
  const int changes = sqlite3_total_changes(db.raw());
  auto dropped = drop_gone(db, Clock::now() + step / 2);
  if (!dropped) return fail(std::move(dropped.error()));
  if (!*dropped || sqlite3_total_changes(db.raw()) != changes) {
    if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
    return true;
  }
  auto done = merge_and_give_back(db, deadline);
  if (!done) return fail(std::move(done.error()));
  if (!*done) {
    if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
    return true;
  }
  if (auto s = db.exec("DELETE FROM unswept"); !s) return fail(std::move(s.error()));
  if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
  // The log still holds the pages as they were before the deletions.
  if (auto s = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !s) return fail(std::move(s.error()));
  return false;
}

}  // namespace vrem::mail::cache
