// The mail cache over a large generated file: 100,000 summaries of three
// accounts (60,000 in one INBOX) and 20,000 opened messages with 2 KB bodies.
//
// Each measured operation runs beside an anchor on the same file: the same
// statement through SQLite's C API, prepared once, stepped, and the rows
// copied out as text. The cache operations run through MailCache::run, as
// the commands call them, and decode their records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mail/cache/cache.hpp"
#include "mail/cache/offline.hpp"
#include "platform/runtime.hpp"
#include "shared/codec.hpp"

namespace {

namespace fs = std::filesystem;
using vrem::mail::cache::MailCache;
using vrem::shared::mail::MailMessage;
using vrem::shared::mail::MailPage;
using vrem::shared::mail::MailSummary;

constexpr const char* kAccounts[] = {"conta-trabalho", "conta-pessoal", "conta-projetos"};
constexpr const char* kRare = "quimera";      // in 5 subjects
constexpr const char* kCommon = "fatura";     // in about 10 % of the subjects
constexpr const char* kPrefix = "ma";         // a two-letter prefix of many words

// Words of two to four syllables.
std::string word(std::mt19937& gen) {
  // No syllable starts with "q" and none is "fa", so random text can never contain a word
  // beginning like kRare or kCommon; those occur only where make_summary adds them. About one word
  // in twenty starts with "ma".
  static const char* syl[] = {"ba", "ca", "de", "fi", "lo", "ma", "ne", "po", "ra", "se",
                              "ta", "vi", "co", "mu", "la", "ri", "so", "te", "pe", "du"};
  std::string w;
  // Takes the raw generator output instead of a standard distribution, whose results may differ
  // between libraries. The remainder gives 0 to 2, hence two to four syllables.
  int n = 2 + static_cast<int>(gen() % 3);
  for (int i = 0; i < n; ++i) w += syl[gen() % 20];
  return w;
}

// Stops at the first word that reaches the wanted size, so the text can run over by up to 8 bytes:
// asking for 30 gives 30 to 38. Asking for 0 gives an empty string.
std::string words(std::mt19937& gen, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += word(gen);
  }
  return out;
}

// The result depends only on the generator's state and the arguments, and serial does not change
// how much is drawn from gen. The fixture relies on this to produce the same summaries a second
// time.
MailSummary make_summary(std::mt19937& gen, const char* account, const char* folder, std::uint32_t uid,
                         std::uint32_t serial) {
  MailSummary s;
  s.account_id = account;
  s.folder = folder;
  s.uidvalidity = 1;
  s.uid = uid;
  s.subject = words(gen, 30);
  if (serial % 10 == 3) s.subject += std::string(" ") + kCommon;
  // Over serials 0 to 99,999 this hits 7, 20007, 40007, 60007 and 80007: three in the first
  // account, two in the second. None of them ends in 3, so no subject carries both marker words.
  if (serial % 20000 == 7) s.subject += std::string(" ") + kRare;
  s.from = {words(gen, 10), word(gen) + "@" + word(gen) + ".com.br"};
  // A date in 2024, spread over the year; 1 in 500 without a date.
  if (serial % 500 != 0) {
    // The unsigned product wraps modulo 2^32, which scatters neighbouring serials over the year.
    // Serial 1 gives t = 5411761, which is day number 62 and becomes 2024-03-07T15:16:01Z. Keeping
    // the day within 1 to 28 makes the date valid in every month.
    std::uint32_t t = (serial * 2654435761u) % (365u * 86400u);
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-%02u-%02uT%02u:%02u:%02uZ", 1 + (t / 86400) % 12, 1 + (t / 86400) % 28,
                  (t / 3600) % 24, (t / 60) % 60, t % 60);
    s.date = buf;
  }
  s.seen = serial % 3 != 0;
  s.message_id = "<" + std::to_string(serial) + "@bench.example>";
  return s;
}

// State shared by all benchmarks of this file. They change the one database in turn, so each sees
// what the earlier ones left in it.
struct Fixture {
  fs::path dir;
  fs::path file;
  std::optional<MailCache> cache;
  std::vector<MailSummary> inbox_page;  // 200 summaries already stored
  // Same order as kAccounts. The search anchor binds these to its three account placeholders, so
  // the count must stay at three.
  std::vector<std::string> ids{kAccounts[0], kAccounts[1], kAccounts[2]};
};

// The first caller builds the database, before its timed loop starts. The object is never deleted;
// BM_ForgetAccount60k closes the cache and removes the directory, after which no benchmark may use
// the fixture.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->dir = fs::temp_directory_path() / ("vrem-bench-cache-" + std::to_string(::getpid()));
    fs::create_directories(fx->dir);
    fx->file = fx->dir / "mail-cache.sqlite";
    auto c = MailCache::open(fx->file);
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().c_str());
      std::abort();
    }
    fx->cache.emplace(*c);
    // This seed, and serial starting at 0 with the big INBOX first, are repeated below to recreate
    // that folder's summaries. Change one place and the other must follow.
    std::mt19937 gen(42);
    std::uint32_t serial = 0;
    struct Share {
      const char* account;
      const char* folder;
      std::uint32_t count;
    };
    for (const Share& sh : {Share{kAccounts[0], "INBOX", 60000}, Share{kAccounts[1], "INBOX", 25000},
                            Share{kAccounts[2], "INBOX", 15000}}) {
      std::vector<MailSummary> batch;
      for (std::uint32_t uid = 1; uid <= sh.count; ++uid) {
        batch.push_back(make_summary(gen, sh.account, sh.folder, uid, serial++));
        // The three counts are multiples of 200, so the first test alone flushes every batch
        // today; the second catches a shorter last batch if a count changes.
        if (batch.size() == 200 || uid == sh.count) {
          // Where the server would have placed this page in the folder.
          MailPage p;
          p.total = sh.count;
          // Counts the messages with a higher uid, which come before this batch when the newest is
          // first. The batch ending at uid 200 gets 60000 - 200 = 59800, and the last one gets 0.
          p.offset = sh.count - uid;
          p.messages = std::move(batch);
          // A moved-from vector is valid but its contents are unspecified, so it is emptied
          // explicitly before reuse.
          batch.clear();
          // The pointer comparison works because Share copies the pointer out of kAccounts. The
          // page kept is the first batch, uids 1 to 200.
          if (sh.account == kAccounts[0] && fx->inbox_page.empty()) fx->inbox_page = p.messages;
          if (auto st = fx->cache->put_page(sh.account, sh.folder, p); !st) std::abort();
        }
      }
    }
    // 20,000 opened messages with 2 KB bodies: every third of the big INBOX.
    std::mt19937 body_gen(7);
    // Replays the summary sequence from its start. The bodies draw from their own generator,
    // because drawing them from this one would shift every later summary away from the stored one.
    std::mt19937 again(42);
    serial = 0;
    for (std::uint32_t uid = 1; uid <= 60000; ++uid) {
      auto s = make_summary(again, kAccounts[0], "INBOX", uid, serial++);
      // Skipped only after make_summary has run, since the generator must advance for every uid.
      // Uids 3, 6 and so on up to 60000 remain, 20,000 in all.
      if (uid % 3 != 0) continue;
      MailMessage m;
      m.summary = s;
      m.text = words(body_gen, 2048);
      m.message_id = s.message_id;
      if (auto st = fx->cache->put_message(m); !st) std::abort();
    }
    return fx;
  }();
  return *f;
}

// ---- the anchor: SQLite's C API on the same file

struct Raw {
  sqlite3* db = nullptr;
  // Opened without the create flag, so a missing file is not silently made. The result is not
  // tested here; a failed open shows up at the first prepare, which aborts.
  explicit Raw(const fs::path& p) { sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr); }
  ~Raw() { sqlite3_close_v2(db); }
  // The caller owns the returned statement and must finalize it before the Raw goes out of scope,
  // or SQLite keeps the connection alive behind the closed handle.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
      std::abort();
    }
    return st;
  }
};

// Steps a statement and copies the first column of every row out.
std::size_t copy_rows(sqlite3_stmt* st, std::vector<std::string>& out) {
  // Clearing keeps the vector's capacity for the next iteration. The text must be copied because
  // SQLite's pointer is valid only until the next step, and the column must not be NULL. The final
  // reset ends the read and makes the statement ready to bind again.
  out.clear();
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_reset(st);
  return out.size();
}

// The limit applies after the sort, so every match has to be joined and ordered before the newest
// 100 are known. That is why a common term costs far more than a rare one. ISO dates sort
// correctly as text.
const std::string kSearchSql =
    "SELECT s.json FROM search JOIN summaries s ON s.rowid = search.rowid\n"
    "             WHERE search MATCH ? AND s.account_id IN (?,?,?) ORDER BY s.date DESC LIMIT 100";

// The median of single calls, in microseconds, as a counter.
struct Median {
  std::vector<double> us;
  template <class F>
  auto time(F f) {
    auto t0 = std::chrono::steady_clock::now();
    // The result is handed back to the caller, so destroying it is not counted in the sample.
    auto r = f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return r;
  }
  void report(benchmark::State& state) {
    if (us.empty()) return;
    // Puts only the middle element in place and leaves the rest partly ordered. With an even count
    // it is the upper of the two middle values: of four samples, the third smallest.
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["p50_us"] = us[us.size() / 2];
  }
};

// Uses the cache's own query builder, so the anchors match on an expression of the cache's making.
// The term must yield a query, because the result is dereferenced untested.
std::string match_of(const char* term) { return *vrem::mail::cache::fts_query(term); }

void BM_SearchAnchor(benchmark::State& state, const char* term) {
  auto& fx = fixture();
  Raw raw(fx.file);
  auto* st = raw.prepare(kSearchSql);
  std::string match = match_of(term);
  std::vector<std::string> rows;
  for (auto _ : state) {
    // SQLITE_STATIC tells SQLite to keep the pointer and not copy the text, so match and the ids
    // must outlive the steps. Both live outside the loop.
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_STATIC);
    for (int i = 0; i < 3; ++i) sqlite3_bind_text(st, i + 2, fx.ids[i].c_str(), -1, SQLITE_STATIC);
    benchmark::DoNotOptimize(copy_rows(st, rows));
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  sqlite3_finalize(st);
}

void BM_Search(benchmark::State& state, const char* term) {
  auto& fx = fixture();
  std::size_t n = 0;
  Median p50;
  for (auto _ : state) {
    auto r = p50.time(
        [&] { return vrem::platform::block_on(fx.cache->run([&](MailCache& c) { return c.search(term, fx.ids); })); });
    // A failed search is shown as 0 rows. Compare this counter with the anchor's, which cannot
    // exceed 100, to see that both did the same work.
    n = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(n);
  p50.report(state);
}

// Leaves out the join, the account filter and the sort, and stops at 100 rowids. The gap to
// BM_SearchAnchor is therefore the price of those three steps.
void BM_BareMatch(benchmark::State& state, const char* term) {
  auto& fx = fixture();
  Raw raw(fx.file);
  auto* st = raw.prepare("SELECT rowid FROM search WHERE search MATCH ? LIMIT 100");
  std::string match = match_of(term);
  std::vector<std::string> rows;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_STATIC);
    benchmark::DoNotOptimize(copy_rows(st, rows));
  }
  sqlite3_finalize(st);
}

void BM_PageAnchor(benchmark::State& state) {
  auto& fx = fixture();
  Raw raw(fx.file);
  auto* count = raw.prepare("SELECT COUNT(*) FROM summaries WHERE account_id=?1 AND folder=?2");
  auto* page = raw.prepare(
      "SELECT json FROM summaries WHERE account_id=?1 AND folder=?2\n"
      "                 ORDER BY date DESC, uid DESC LIMIT ?3 OFFSET ?4");
  std::vector<std::string> rows;
  for (auto _ : state) {
    for (auto* st : {count, page}) {
      sqlite3_bind_text(st, 1, kAccounts[0], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, "INBOX", -1, SQLITE_STATIC);
    }
    // COUNT(*) always gives exactly one row. It must be read before the reset, which discards it.
    sqlite3_step(count);
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);
    sqlite3_bind_int64(page, 3, 50);
    // SQLite steps over the skipped rows one by one, so an offset of 50000 shows the cost of a
    // deep page. The folder's 60,000 summaries still fill it.
    sqlite3_bind_int64(page, 4, state.range(0));
    benchmark::DoNotOptimize(copy_rows(page, rows));
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
}

void BM_Page(benchmark::State& state) {
  auto& fx = fixture();
  auto offset = static_cast<std::uint32_t>(state.range(0));
  Median p50;
  for (auto _ : state) {
    auto r = p50.time([&] {
      return vrem::platform::block_on(
          fx.cache->run([&](MailCache& c) { return c.page(kAccounts[0], "INBOX", offset, 50); }));
    });
    if (!r || !*r || (*r)->messages.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(r);
  }
  p50.report(state);
}

// put_page of 200 summaries that are stored already, unchanged.
void BM_PutPageAnchor(benchmark::State& state) {
  auto& fx = fixture();
  Raw raw(fx.file);
  std::vector<std::string> texts;
  // Encoded before the loop, so the anchor does not pay for turning summaries into JSON.
  for (const auto& s : fx.inbox_page) texts.push_back(vrem::shared::to_json_text(s));
  auto* del_search = raw.prepare(
      "DELETE FROM search WHERE rowid IN (SELECT rowid FROM summaries\n"
      "                 WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3)");
  auto* del_sum = raw.prepare("DELETE FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3");
  auto* del_msg = raw.prepare("DELETE FROM messages WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3");
  auto* upsert = raw.prepare(
      "INSERT INTO summaries (account_id, folder, uidvalidity, uid, date, json)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT (account_id, folder, uidvalidity, uid)\n"
      "         DO UPDATE SET date=excluded.date, json=excluded.json\n"
      "         RETURNING rowid");
  auto* read = raw.prepare("SELECT subject, sender, body FROM search WHERE rowid=?1");
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    // The search rows go first because their subquery finds them through the summaries, which the
    // next statement deletes. Every stored row has uidvalidity 1, so nothing is removed and only
    // the lookups are measured.
    for (auto* st : {del_search, del_sum, del_msg}) {
      sqlite3_bind_text(st, 1, kAccounts[0], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, "INBOX", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, 1);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    for (std::size_t i = 0; i < fx.inbox_page.size(); ++i) {
      const auto& s = fx.inbox_page[i];
      sqlite3_bind_text(upsert, 1, s.account_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 2, s.folder.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(upsert, 3, s.uidvalidity);
      sqlite3_bind_int64(upsert, 4, s.uid);
      sqlite3_bind_text(upsert, 5, s.date.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 6, texts[i].c_str(), -1, SQLITE_STATIC);
      // With RETURNING, the first step writes the row and delivers its rowid; the second runs the
      // statement to its end. The rowid has to be read between them.
      sqlite3_step(upsert);
      auto rowid = sqlite3_column_int64(upsert, 0);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
      sqlite3_bind_int64(read, 1, rowid);
      if (sqlite3_step(read) == SQLITE_ROW) {
        std::string subject(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)));
        std::string sender(reinterpret_cast<const char*>(sqlite3_column_text(read, 1)));
        std::string body(reinterpret_cast<const char*>(sqlite3_column_text(read, 2)));
        // The shift binds tighter than the comparison, so the body is compared with 2^30. The
        // expression exists to make use of all three strings.
        benchmark::DoNotOptimize(subject == s.subject && !sender.empty() && body.size() < 1u << 30);
      }
      sqlite3_reset(read);
    }
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto* st : {del_search, del_sum, del_msg, upsert, read}) sqlite3_finalize(st);
}

void BM_PutPage(benchmark::State& state) {
  auto& fx = fixture();
  MailPage p;
  p.messages = fx.inbox_page;
  p.total = 60000;  // the oldest page of the INBOX
  // The same position, 59800, that the fixture gave this page when it first stored it.
  p.offset = 60000 - 200;
  for (auto _ : state) {
    auto r = vrem::platform::block_on(fx.cache->run([&](MailCache& c) { return c.put_page(kAccounts[0], "INBOX", p); }));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_PutMessage1MB(benchmark::State& state) {
  auto& fx = fixture();
  std::mt19937 gen(3);
  MailMessage m;
  // This is uid 2, which the fixture did not store as an opened message, since it opened only
  // multiples of 3.
  m.summary = fx.inbox_page.at(1);
  m.text = words(gen, 1 << 20);
  for (auto _ : state) {
    m.text[0] = m.text[0] == 'x' ? 'y' : 'x';  // a new body each time: the row is rewritten
    auto r = vrem::platform::block_on(fx.cache->run([&](MailCache& c) { return c.put_message(m); }));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

// The floor of the 1 MB put_message: the same rows written through SQLite's
// C API in one transaction (secure_delete on, as the cache sets it): the
// message's JSON replaced, its full-text row taken out and put back with the
// new body. FTS5 tokenizes the old body to take it out and the new one to
// put it in.
void BM_PutMessage1MBFloor(benchmark::State& state) {
  auto& fx = fixture();
  Raw raw(fx.file);
  sqlite3_exec(raw.db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
  std::mt19937 gen(3);
  std::string body = words(gen, 1 << 20);
  const auto& s = fx.inbox_page.at(2);
  std::string sender = s.from.name + " " + s.from.email;
  auto* up = raw.prepare(
      "INSERT INTO messages (account_id, folder, uidvalidity, uid, json) VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "             ON CONFLICT DO UPDATE SET json=excluded.json");
  auto* del = raw.prepare("DELETE FROM search WHERE rowid=?1");
  auto* ins = raw.prepare("INSERT INTO search (rowid, subject, sender, body) VALUES (?1, ?2, ?3, ?4)");
  // Far above the rowids of the 100,000 summaries, so the floor writes its own full-text row and
  // leaves theirs alone. The first delete finds nothing; later ones remove the row of the
  // iteration before.
  const std::int64_t rowid = 1'000'000'000;
  std::string json;
  for (auto _ : state) {
    body[0] = body[0] == 'x' ? 'y' : 'x';
    // Needs no escaping, because the body holds only lowercase letters and spaces.
    json = "{\"text\":\"" + body + "\"}";
    sqlite3_exec(raw.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_text(up, 1, s.account_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 2, s.folder.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(up, 3, s.uidvalidity);
    sqlite3_bind_int64(up, 4, s.uid);
    sqlite3_bind_text(up, 5, json.c_str(), static_cast<int>(json.size()), SQLITE_STATIC);
    sqlite3_step(up);
    sqlite3_reset(up);
    sqlite3_bind_int64(del, 1, rowid);
    sqlite3_step(del);
    sqlite3_reset(del);
    sqlite3_bind_int64(ins, 1, rowid);
    sqlite3_bind_text(ins, 2, s.subject.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, sender.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(ins);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Takes the extra row out again so that the later benchmarks do not find it in the index.
  sqlite3_exec(raw.db, "DELETE FROM search WHERE rowid=1000000000", nullptr, nullptr, nullptr);
  for (auto* st : {up, del, ins}) sqlite3_finalize(st);
}

// The floor of forget_account, on a copy of the file: the account's rows
// deleted from the three plain tables (secure_delete on), the whole
// full-text table dropped (less than the cache may do: it keeps the other
// accounts' rows), the file rebuilt and the log emptied.
void BM_ForgetAccount60kFloor(benchmark::State& state) {
  auto& fx = fixture();
  fs::path copy = fx.dir / "floor.sqlite";
  {
    // Only the main file is copied below, so whatever is still in the write-ahead log must first
    // be moved into it. The block closes this connection before the copying starts.
    Raw raw(fx.file);
    sqlite3_exec(raw.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(fx.file, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    Raw raw(copy);
    sqlite3_exec(raw.db, "PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON; PRAGMA synchronous = NORMAL;", nullptr,
                 nullptr, nullptr);
    for (const char* sql : {"DELETE FROM summaries WHERE account_id=?1", "DELETE FROM messages WHERE account_id=?1",
                            "DELETE FROM folders WHERE account_id=?1"}) {
      auto* st = raw.prepare(sql);
      sqlite3_bind_text(st, 1, kAccounts[0], -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    // VACUUM cannot run inside a transaction, so no BEGIN is issued here. The table is dropped
    // first so the rebuild leaves its pages out, and the checkpoint comes last because in WAL mode
    // the rebuilt pages go through the log.
    if (sqlite3_exec(raw.db, "DROP TABLE search; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      state.SkipWithError(sqlite3_errmsg(raw.db));
  }
  fs::remove(copy);
}

void BM_FileSize(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fs::file_size(fx.file));
  state.counters["MB"] = static_cast<double>(fs::file_size(fx.file)) / 1e6;
}

// Destructive: runs last, once.
void BM_ForgetAccount60k(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    vrem::platform::block_on(vrem::mail::offline::forget_account(fx.cache, kAccounts[0]));
  }
  state.counters["MB_after"] = static_cast<double>(fs::file_size(fx.file)) / 1e6;
  // The size is read before this point because the file is about to go. The handle is released
  // before its directory is deleted.
  fx.cache.reset();
  fs::remove_all(fx.dir);
}

// Benchmarks run in the order registered here by default. The destructive one has to stay last and
// run a single iteration, as it leaves the fixture without a cache or a file.
BENCHMARK_CAPTURE(BM_SearchAnchor, rare, kRare)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, rare, kRare)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SearchAnchor, common, kCommon)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, common, kCommon)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchAnchor, prefix, kPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, prefix, kPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareMatch, rare, kRare)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareMatch, common, kCommon)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareMatch, prefix, kPrefix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageAnchor)->Arg(0)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page)->Arg(0)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutPageAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutMessage1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutMessage1MBFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSize)->Iterations(1);
BENCHMARK(BM_ForgetAccount60kFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForgetAccount60k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
