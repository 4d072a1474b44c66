#include "mail/cache/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "mail/cache/cache.hpp"

namespace vrem::mail::cache {

namespace {
thread_local int t_last_failure = SQLITE_OK;

// uid_in_runs(runs, uid): whether `uid` lies in one of `runs`, a blob of
// (first, last) pairs of 32-bit UIDs in the machine's order, sorted and
// apart (Statement::bind_runs). A binary search per row: a statement that
// scans a folder's rows once tests thousands of runs without a join.
void uid_in_runs(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0])) / (2 * sizeof(std::uint32_t));
  const sqlite3_int64 uid = sqlite3_value_int64(argv[1]);
  auto at = [&](std::size_t i, std::size_t half) {
    std::uint32_t v;
    std::memcpy(&v, bytes + (2 * i + half) * sizeof v, sizeof v);
    return sqlite3_int64{v};
  };
  // The first run whose last UID is not below `uid`.
  std::size_t lo = 0, hi = bytes ? n : 0;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid, 1) < uid)
      lo = mid + 1;
    else
      hi = mid;
  }
  sqlite3_result_int(ctx, lo < n && bytes && at(lo, 0) <= uid ? 1 : 0);
}

std::string message_of(sqlite3* db, int code) {
  t_last_failure = code;
  if (db) return err(sqlite3_errmsg(db));
  return err(sqlite3_errstr(code));
}

// Every page cache, the temporary b-trees of a statement's IN list and
// ORDER BY ... LIMIT included, starts by default with one 85 KB block. A
// search makes two such caches and frees them at its end; where the blocks
// sit at the top of the thread's heap, the allocator hands them back to the
// system each time (brk or madvise, and with them a TLB flush on every core
// the process ran on), which costs many times the search itself. Without
// that first block a cache takes its pages one by one as it needs them.
// The engine's count of the memory it holds is kept under one global mutex
// that every allocation takes; nothing here reads that count.
// This must come before SQLite's initialisation; if some other code
// initialised it first, the call is refused and the defaults stay, which
// changes nothing but the speed.
void configure_once() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}
}  // namespace

bool last_failure_is_damage() {
  const int primary = t_last_failure & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void clear_last_failure() { t_last_failure = SQLITE_OK; }

// ---------------------------------------------------------------- connection

Result<Connection> Connection::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_reader(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  configure_once();
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = message_of(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  rc = sqlite3_create_function_v2(db, "uid_in_runs", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                  nullptr, uid_in_runs, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = message_of(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    kept_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    kept_ = std::move(o.kept_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  kept_.reset();
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::exec(const char* batch) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, batch, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  t_last_failure = rc;
  std::string text = msg ? err(msg) : message_of(db_, rc);
  sqlite3_free(msg);
  return fail(std::move(text));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(err("statement too long"));
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(message_of(db_, rc));
  }
  return Statement(stmt, db_);
}

Result<Statement*> Connection::kept(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
  if (auto it = kept_->find(sql); it != kept_->end()) {
    it->second.reset();
    return &it->second;
  }
  auto st = prepare(sql);
  if (!st) return fail(std::move(st.error()));
  return &kept_->emplace(std::string(sql), std::move(*st)).first->second;
}

std::optional<bool> Connection::holds(const char* table, const char* column, std::int64_t rowid,
                                      std::string_view text) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return std::nullopt;
  }
  std::optional<bool> same = static_cast<std::size_t>(sqlite3_blob_bytes(blob)) == text.size();
  char piece[16384];
  for (std::size_t at = 0; *same && at < text.size();) {
    const std::size_t n = std::min(sizeof piece, text.size() - at);
    if (sqlite3_blob_read(blob, piece, static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) {
      same.reset();
      break;
    }
    same = std::memcmp(piece, text.data() + at, n) == 0;
    at += n;
  }
  sqlite3_blob_close(blob);
  return same;
}

Result<std::int64_t> Connection::query_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(err("no row"));
  return st->integer(0);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error() const { return err(sqlite3_errmsg(db_)); }

// ---------------------------------------------------------------- statement

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    db_ = o.db_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind(int index, std::string_view text) {
  // SQLite takes a null pointer as NULL: an empty text must still be a text.
  const char* data = text.data() ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

Status Statement::bind_runs(int index, std::span<const std::uint32_t> pairs) {
  // SQLite takes a null pointer as NULL: no runs are still a blob.
  static constexpr std::uint32_t none = 0;
  const void* data = pairs.empty() ? static_cast<const void*>(&none) : pairs.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, pairs.size_bytes(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_, rc));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::optional<std::string_view> Statement::text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return std::nullopt;
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

// ---------------------------------------------------------------- transaction

Result<Transaction> Transaction::begin(Connection& db) {
  if (auto st = db.exec("BEGIN DEFERRED"); !st) return fail(std::move(st.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Connection* db = db_;
  auto st = db->exec("COMMIT");
  if (st) db_ = nullptr;
  return st;
}

}  // namespace vrem::mail::cache
