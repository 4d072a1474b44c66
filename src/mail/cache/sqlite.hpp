#pragma once
// A thin RAII layer over SQLite for the mail cache: one connection, its
// prepared statements and a transaction guard. Every failure is the text
// "Cache do e-mail: {}" with the engine's message (see err in cache.hpp).
//
// The connection is opened without SQLite's own mutex: the cache handle's
// lock serialises all use of it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vrem::mail::cache {

class Statement;

// Whether the last failure that this thread turned into an error text was
// the engine finding the file damaged or no database (SQLITE_CORRUPT,
// SQLITE_NOTADB), as opposed to a full disk, an I/O error, a lock or a
// refused access; clear_last_failure starts a new watch.
bool last_failure_is_damage();
void clear_last_failure();

class Connection {
 public:
  // Read-write, created when missing, URI names allowed, no SQLite mutex,
  // extended result codes on, busy time-out 5,000 ms.
  static Result<Connection> open(const std::filesystem::path& path);
  // Read-only on an existing file, otherwise as open: a reader beside the
  // connection that writes, which in WAL mode sees the last commit made
  // before each of its reads began.
  static Result<Connection> open_reader(const std::filesystem::path& path);

  Connection(Connection&& o) noexcept : db_(o.db_), kept_(std::move(o.kept_)) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements; rows are discarded.
  Status exec(const char* batch);
  Result<Statement> prepare(std::string_view sql);
  // The statement for `sql`, prepared on its first use and kept with the
  // connection for the calls that follow; reset and unbound when handed out.
  // The caller steps it to its end or resets it before it lets go.
  Result<Statement*> kept(std::string_view sql);
  // Whether the text or blob in `column` of the row `rowid` of `table` is
  // `text`, read piece by piece from the pages where it lies, without a copy
  // of the whole value. Absent when the value cannot be read that way (no
  // such row, table or column, a value that is no text).
  std::optional<bool> holds(const char* table, const char* column, std::int64_t rowid, std::string_view text);
  // The first column of the first row as an integer ("PRAGMA user_version").
  Result<std::int64_t> query_int(std::string_view sql);

  // Whether a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  // The engine's message for the last failure, prefixed as the cache's errors.
  std::string error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const std::filesystem::path& path, int flags);
  sqlite3* db_ = nullptr;
  // Statements are finalized before the connection closes (see the destructor).
  std::unique_ptr<std::map<std::string, Statement, std::less<>>> kept_;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts are bound without a copy: they
  // must outlive the next step().
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  // Binds runs of UIDs, (first, last) pairs sorted and apart, as the blob
  // that the connection's function uid_in_runs(runs, uid) reads. Without a
  // copy, as texts are.
  Status bind_runs(int index, std::span<const std::uint32_t> pairs);

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps a statement that yields no row (or whose rows do not matter).
  Status run();
  // Makes the statement ready for new bindings and steps.
  void reset();

  // Column readers for the current row. text() is absent for NULL; its view
  // lives until the next step or reset.
  std::optional<std::string_view> text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Resets a kept statement when it goes away, whatever way the caller leaves:
// the statement lets go of its row, its read of the file and its bindings.
class Resetting {
 public:
  explicit Resetting(Statement& st) : st_(st) {}
  Resetting(const Resetting&) = delete;
  Resetting& operator=(const Resetting&) = delete;
  ~Resetting() { st_.reset(); }

 private:
  Statement& st_;
};

// "BEGIN DEFERRED" on construction through begin(); commit() ends it.
// A guard that goes away without a commit (an early return, an exception)
// issues "ROLLBACK" when the connection is still inside the transaction,
// ignoring a failure of the rollback.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_ = nullptr;
};

}  // namespace vrem::mail::cache
