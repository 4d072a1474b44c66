// Folder lists, pages of summaries, opened messages, flags and removals.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

#include "mail/cache/cache.hpp"
#include "mail/cache/sqlite.hpp"
#include "mail/cache/writer.hpp"

namespace vrem::mail::cache {

namespace {

// The largest encoding buffer a thread keeps from one message to the next.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;

// Binds ?1..?4 of a statement that selects one message by its key.
Status bind_key(Statement& st, const Key& key) {
  if (auto s = st.bind(1, key.account_id); !s) return s;
  if (auto s = st.bind(2, key.folder); !s) return s;
  if (auto s = st.bind(3, std::int64_t{key.uidvalidity}); !s) return s;
  return st.bind(4, std::int64_t{key.uid});
}

// Prepares, binds the key and runs one statement that yields no row.
Status run_keyed(Connection& db, std::string_view sql, const Key& key) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto s = bind_key(*st, key); !s) return s;
  return st->run();
}

Status run_for_account(Connection& db, std::string_view sql, std::string_view account_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto s = st->bind(1, account_id); !s) return s;
  return st->run();
}

// The one text column of the row selected by `key`: absent when there is no row.
Result<std::optional<std::string>> read_keyed(Connection& db, std::string_view sql, const Key& key) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto s = bind_key(*st, key); !s) return fail(std::move(s.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = st->text(0);
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*text));
}

// Binds ?1..?4 from the summary's own fields: the statement reads the texts
// when it steps, so they must outlive the binding (no temporary Key).
Status bind_summary_key(Statement& st, const MailSummary& s) {
  if (auto r = st.bind(1, s.account_id); !r) return r;
  if (auto r = st.bind(2, s.folder); !r) return r;
  if (auto r = st.bind(3, std::int64_t{s.uidvalidity}); !r) return r;
  return st.bind(4, std::int64_t{s.uid});
}

// The rowid of the row that `sql` finds by the summary's key (bound as
// ?1..?4), if any; the statement is let go before the answer.
Result<std::optional<std::int64_t>> keyed_row(Connection& db, const char* sql, const MailSummary& summary) {
  auto st = db.kept(sql);
  if (!st) return fail(std::move(st.error()));
  Resetting let_go(**st);
  if (auto s = bind_summary_key(**st, summary); !s) return fail(std::move(s.error()));
  auto row = (*st)->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>((*st)->integer(0));
}

// What the cache holds of each summary of a page, as far as one pass over
// the stored rows of the page's UID range tells.
enum class Stored : std::uint8_t {
  unknown,    // left to the row-by-row path
  as_listed,  // its row as it would be written, full-text row included
  absent,     // no row under its key
};

// Which summaries of a page the cache holds already as they would be
// written, full-text row included: those need no statement of their own;
// and which it holds no row of: those need no lookup before their insert.
// The stored rows of the page's UID range are read in one pass, in UID
// order, beside the summaries sorted the same way; a summary of another
// UIDVALIDITY, a UID listed twice, or one above the last row read when the
// range holds more rows than the pass reads, is left to the row-by-row path.
Result<std::vector<Stored>> stored_as_listed(Connection& db, const std::vector<MailSummary>& list) {
  std::vector<Stored> kept(list.size(), Stored::unknown);
  if (list.empty()) return kept;
  const MailSummary& first = list.front();
  std::vector<std::size_t> order;
  order.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const MailSummary& s = list[i];
    if (s.account_id == first.account_id && s.folder == first.folder && s.uidvalidity == first.uidvalidity)
      order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return list[a].uid != list[b].uid ? list[a].uid < list[b].uid : a < b;
  });
  if (order.empty()) return kept;
  // A full-text row is there when FTS5's content table holds its texts: a
  // plain rowid lookup instead of a query of the virtual table per row. A
  // statement that cannot be made leaves every summary to the other path.
  auto found = db.kept(
      "SELECT s.uid, s.date, s.json, EXISTS (SELECT 1 FROM search_content AS c WHERE c.id = s.rowid),\n"
      "         EXISTS (SELECT 1 FROM gone AS g WHERE g.id = s.rowid)\n"
      "         FROM summaries AS s WHERE s.account_id=?1 AND s.folder=?2 AND s.uidvalidity=?3\n"
      "         AND s.uid BETWEEN ?4 AND ?5\n"
      "         ORDER BY s.uid LIMIT ?6");
  if (!found) return kept;
  Statement& st = **found;
  Resetting let_go(st);
  if (auto r = st.bind(1, first.account_id); !r) return fail(std::move(r.error()));
  if (auto r = st.bind(2, first.folder); !r) return fail(std::move(r.error()));
  if (auto r = st.bind(3, std::int64_t{first.uidvalidity}); !r) return fail(std::move(r.error()));
  if (auto r = st.bind(4, std::int64_t{list[order.front()].uid}); !r) return fail(std::move(r.error()));
  if (auto r = st.bind(5, std::int64_t{list[order.back()].uid}); !r) return fail(std::move(r.error()));
  // Rows of messages that left the folder since it was last listed are still
  // there (they go after the page is written): a few more than listed.
  const std::size_t most = order.size() * 2 + 64;
  if (auto r = st.bind(6, static_cast<std::int64_t>(most)); !r) return fail(std::move(r.error()));
  std::string json;
  std::size_t at = 0, read = 0;
  // The summaries passed over before the row of `uid`: none of them has a row.
  auto absent_below = [&](std::int64_t uid) {
    for (; at < order.size() && std::int64_t{list[order[at]].uid} < uid; ++at) {
      const bool twice = (at > 0 && list[order[at - 1]].uid == list[order[at]].uid) ||
                         (at + 1 < order.size() && list[order[at + 1]].uid == list[order[at]].uid);
      if (!twice) kept[order[at]] = Stored::absent;
    }
  };
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    ++read;
    const auto uid = st.integer(0);
    absent_below(uid);
    if (at == order.size()) break;
    const MailSummary& s = list[order[at]];
    if (std::int64_t{s.uid} != uid) continue;
    const bool twice = at + 1 < order.size() && list[order[at + 1]].uid == s.uid;
    // A row marked gone is neither: the message under its key now is written
    // as new, through the lookup that finds the mark.
    if (!twice && st.integer(4) == 0 && st.integer(3) != 0 && st.text(1).value_or("") == s.date) {
      json.clear();
      shared::append_json_text(json, s);
      if (st.text(2).value_or("") == json) kept[order[at]] = Stored::as_listed;
    }
    while (at < order.size() && list[order[at]].uid == s.uid) ++at;
  }
  // Every row of the range was read: the summaries above the last one have none.
  if (read < most) absent_below(std::numeric_limits<std::int64_t>::max());
  return kept;
}


// Runs three deletions of a folder's rows, inside the caller's transaction,
// with ?1 the account, ?2 the folder and the values from ?3 on: the
// full-text rows first (they are found through their summaries), then the
// summaries and the stored messages. Mail that goes marks the file for the
// sweep.
Status drop_rows(Connection& db, std::initializer_list<const char*> deletions, std::string_view account_id,
                 std::string_view folder, std::initializer_list<std::int64_t> values) {
  bool deleted = false;
  for (const char* sql : deletions) {
    auto st = db.kept(sql);
    if (!st) return fail(std::move(st.error()));
    Resetting let_go(**st);  // the bound texts are the caller's
    if (auto s = (*st)->bind(1, account_id); !s) return s;
    if (auto s = (*st)->bind(2, folder); !s) return s;
    int at = 3;
    for (std::int64_t v : values)
      if (auto s = (*st)->bind(at++, v); !s) return s;
    if (auto s = (*st)->run(); !s) return s;
    if (sqlite3_changes(db.raw()) > 0 && !std::string_view(sql).starts_with("DELETE FROM folder_states"))
      deleted = true;
  }
  return deleted ? mark_deleted(db) : Status{};
}

// Takes what is cached of the UIDs in the runs of `gone` of one folder
// under one UIDVALIDITY out of the cache: their summaries are marked gone
// (hidden from every read at once; the sweep deletes them with their
// full-text rows) and their stored messages deleted. Deleting the summaries
// here would rewrite most pages of the summaries, their indexes and the
// full-text index when the UIDs are scattered over the folder; a mark per
// row fills a few pages of its own. One statement per table for all the
// runs: a few runs are each looked up in the folder's index; many runs
// close together (thousands of UIDs expunged here and there) are tested
// row by row in one pass over the UIDs between the first and the last,
// which costs a fraction of a lookup per row.
Status drop_uids(Connection& db, std::string_view account_id, std::string_view folder, std::int64_t uidvalidity,
                 std::span<const UidRange> gone) {
  if (gone.empty()) return {};
  std::vector<UidRange> runs(gone.begin(), gone.end());
  for (auto& r : runs)
    if (r.first > r.last) std::swap(r.first, r.last);
  std::sort(runs.begin(), runs.end(), [](const UidRange& a, const UidRange& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    if (std::uint64_t{runs[i].first} <= std::uint64_t{runs[kept].last} + 1)
      runs[kept].last = std::max(runs[kept].last, runs[i].last);
    else
      runs[++kept] = runs[i];
  }
  runs.resize(kept + 1);
  const std::uint64_t width = std::uint64_t{runs.back().last} - runs.front().first + 1;
  const bool one_pass = runs.size() * 16 >= width;
  std::string text;
  std::vector<std::uint32_t> pairs;
  if (one_pass) {
    pairs.reserve(2 * runs.size());
    for (const UidRange& r : runs) {
      pairs.push_back(r.first);
      pairs.push_back(r.last);
    }
  } else {
    text = "[";
    for (const UidRange& r : runs)
      fmt::format_to(std::back_inserter(text), "{}[{},{}]", text.size() > 1 ? "," : "", r.first, r.last);
    text += ']';
  }
  static constexpr const char* by_lookups[] = {
      "INSERT OR IGNORE INTO gone (id) SELECT s.rowid FROM json_each(?4) AS r CROSS JOIN summaries AS s\n"
      "             WHERE s.account_id=?1 AND s.folder=?2 AND s.uidvalidity=?3\n"
      "             AND s.uid BETWEEN json_extract(r.value, '$[0]') AND json_extract(r.value, '$[1]')",
      "DELETE FROM messages WHERE rowid IN (SELECT m.rowid FROM json_each(?4) AS r CROSS JOIN messages AS m\n"
      "             WHERE m.account_id=?1 AND m.folder=?2 AND m.uidvalidity=?3\n"
      "             AND m.uid BETWEEN json_extract(r.value, '$[0]') AND json_extract(r.value, '$[1]'))",
  };
  static constexpr const char* in_one_pass[] = {
      "INSERT OR IGNORE INTO gone (id) SELECT rowid FROM summaries\n"
      "             WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3 AND uid BETWEEN ?5 AND ?6\n"
      "             AND uid_in_runs(?4, uid)",
      "DELETE FROM messages\n"
      "             WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3 AND uid BETWEEN ?5 AND ?6\n"
      "             AND uid_in_runs(?4, uid)",
  };
  bool deleted = false;
  for (const char* sql : one_pass ? in_one_pass : by_lookups) {
    auto st = db.kept(sql);
    if (!st) return fail(std::move(st.error()));
    Resetting let_go(**st);  // the bound texts are the caller's
    if (auto s = (*st)->bind(1, account_id); !s) return s;
    if (auto s = (*st)->bind(2, folder); !s) return s;
    if (auto s = (*st)->bind(3, uidvalidity); !s) return s;
    if (one_pass) {
      if (auto s = (*st)->bind_runs(4, pairs); !s) return s;
      if (auto s = (*st)->bind(5, std::int64_t{runs.front().first}); !s) return s;
      if (auto s = (*st)->bind(6, std::int64_t{runs.back().last}); !s) return s;
    } else if (auto s = (*st)->bind(4, std::string_view(text)); !s) {
      return s;
    }
    if (auto s = (*st)->run(); !s) return s;
    deleted = deleted || sqlite3_changes(db.raw()) > 0;
  }
  return deleted ? mark_deleted(db) : Status{};
}

// Deletes every row of the folder whose UIDVALIDITY is not `current` (-1:
// every row).
Status drop_other_uidvalidity(Connection& db, std::string_view account_id, std::string_view folder,
                              std::int64_t current) {
  return drop_rows(db,
                   {"DELETE FROM search WHERE rowid IN (SELECT rowid FROM summaries\n"
                    "                 WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3)",
                    "DELETE FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3",
                    "DELETE FROM messages WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3",
                    "DELETE FROM folder_states WHERE account_id=?1 AND folder=?2 AND uidvalidity<>?3"},
                   account_id, folder, {current});
}

// The UIDs that the bound statement yields (one column, ascending) and the
// sorted `listed` does not hold, as runs of neighbouring rows with no listed
// UID among them: a block of messages expunged together is one run.
Result<std::vector<UidRange>> unlisted_runs(Statement& rows, const std::vector<std::uint32_t>& listed) {
  std::vector<UidRange> out;
  std::size_t at = 0;
  bool open = false;  // the last run may grow
  for (;;) {
    auto row = rows.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    const auto uid = static_cast<std::uint32_t>(rows.integer(0));
    const std::size_t before = at;
    while (at < listed.size() && listed[at] < uid) ++at;
    if (at != before) open = false;  // a listed UID lies between
    if (at < listed.size() && listed[at] == uid) {
      open = false;
      continue;
    }
    if (open)
      out.back().last = uid;
    else
      out.push_back({uid, uid});
    open = true;
  }
  return out;
}

// The cached UIDs of the folder under one UIDVALIDITY between `low` and
// `high` that the sorted `listed` does not hold (unlisted_runs).
Result<std::vector<UidRange>> unlisted_between(Connection& db, std::string_view account_id, std::string_view folder,
                                               std::uint32_t uidvalidity, std::uint32_t low, std::uint32_t high,
                                               const std::vector<std::uint32_t>& listed) {
  auto st = db.kept(
      "SELECT uid FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3\n"
      "             AND uid BETWEEN ?4 AND ?5 AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)\n"
      "             ORDER BY uid");
  if (!st) return fail(std::move(st.error()));
  Statement& rows = **st;
  Resetting let_go(rows);
  if (auto s = rows.bind(1, account_id); !s) return fail(std::move(s.error()));
  if (auto s = rows.bind(2, folder); !s) return fail(std::move(s.error()));
  if (auto s = rows.bind(3, std::int64_t{uidvalidity}); !s) return fail(std::move(s.error()));
  if (auto s = rows.bind(4, std::int64_t{low}); !s) return fail(std::move(s.error()));
  if (auto s = rows.bind(5, std::int64_t{high}); !s) return fail(std::move(s.error()));
  return unlisted_runs(rows, listed);
}

// The cached UIDs of the page's folder and UIDVALIDITY that the page shows
// gone (see put_page), as runs of neighbouring cached rows with no listed
// UID among them: a block of messages expunged together is one run. Read
// after the page's own rows are written.
Result<std::vector<UidRange>> shown_gone(Connection& db, std::string_view account_id, std::string_view folder,
                                         const MailPage& page) {
  const std::uint32_t uidvalidity = page.messages.front().uidvalidity;
  std::vector<std::uint32_t> listed;
  listed.reserve(page.messages.size());
  for (const MailSummary& s : page.messages)
    if (s.uidvalidity == uidvalidity) listed.push_back(s.uid);
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  // The newest page has nothing above it; a page that reaches the folder's
  // first message has nothing below it.
  const bool newest = page.offset == 0;
  const bool oldest = page.total > 0 && std::uint64_t{page.offset} + page.messages.size() >= page.total;
  const std::uint32_t low = oldest ? 0 : listed.front();
  const std::uint32_t high = newest ? std::numeric_limits<std::uint32_t>::max() : listed.back();
  return unlisted_between(db, account_id, folder, uidvalidity, low, high, listed);
}
}  // namespace

// ---------------------------------------------------------------- summaries

Result<std::optional<std::int64_t>> RowWriter::unchanged(const MailSummary& summary) {
  if (!find_) {
    auto st = db_.kept(
        "SELECT rowid, date, json, EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid) FROM summaries\n"
        "         WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3 AND uid=?4");
    if (!st) return fail(std::move(st.error()));
    find_ = *st;
  }
  Statement& find = *find_;
  find.reset();
  if (auto s = bind_summary_key(find, summary); !s) return fail(std::move(s.error()));
  auto found = find.step();
  if (!found) return fail(std::move(found.error()));
  std::optional<std::int64_t> same;
  if (*found && find.integer(3) != 0) {
    // A row marked gone is of a message the server no longer held: one under
    // its key now is another, written as new, with nothing of the old row
    // (its full-text row either) to be found in it.
    const std::int64_t stale = find.integer(0);
    find.reset();
    for (const char* sql : {"DELETE FROM search WHERE rowid=?1", "DELETE FROM summaries WHERE rowid=?1"}) {
      auto del = db_.kept(sql);
      if (!del) return fail(std::move(del.error()));
      Resetting let_go(**del);
      if (auto s = (*del)->bind(1, stale); !s) return fail(std::move(s.error()));
      if (auto s = (*del)->run(); !s) return fail(std::move(s.error()));
    }
    if (auto s = mark_deleted(db_); !s) return fail(std::move(s.error()));
  } else if (*found && find.text(1).value_or("") == summary.date && find.text(2).value_or("") == json_) {
    same = find.integer(0);
  }
  find.reset();
  return same;
}

Result<std::int64_t> RowWriter::upsert(const MailSummary& summary, bool absent) {
  // Written into the text of the previous row: one buffer for the whole call.
  json_.clear();
  shared::append_json_text(json_, summary);
  wrote_ = false;
  // A row already as it would be written is left alone: a folder listed again
  // mostly brings summaries the cache holds unchanged, and rewriting them
  // costs a statement journal and a secure delete of the old row each. One
  // the caller knows to have no row is not looked for.
  if (!absent) {
    auto same = unchanged(summary);
    if (!same) return fail(std::move(same.error()));
    if (*same) return **same;
  }
  if (!upsert_) {
    auto st = db_.kept(
        "INSERT INTO summaries (account_id, folder, uidvalidity, uid, date, json)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "         ON CONFLICT (account_id, folder, uidvalidity, uid)\n"
        "         DO UPDATE SET date=excluded.date, json=excluded.json\n"
        "         RETURNING rowid");
    if (!st) return fail(std::move(st.error()));
    upsert_ = *st;
  }
  Statement& st = *upsert_;
  st.reset();
  if (auto s = bind_summary_key(st, summary); !s) return fail(std::move(s.error()));
  if (auto s = st.bind(5, summary.date); !s) return fail(std::move(s.error()));
  if (auto s = st.bind(6, json_); !s) return fail(std::move(s.error()));
  auto row = st.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(err("no rowid returned"));
  std::int64_t rowid = st.integer(0);
  if (auto done = st.run(); !done) return fail(std::move(done.error()));
  wrote_ = true;
  return rowid;
}

RowWriter::~RowWriter() {
  for (Statement* st : {find_, upsert_, read_, delete_, insert_})
    if (st) st->reset();
}

Result<std::int64_t> upsert_summary(Connection& db, const MailSummary& summary) {
  RowWriter w(db);
  return w.upsert(summary);
}

// ---------------------------------------------------------------- folders

Status MailCache::put_folders(std::string_view account_id, const std::vector<MailFolder>& folders) const {
  auto held = lock();
  if (forgotten_here(account_id)) return {};
  Connection& db = held.db();
  auto text = json(folders);
  if (!text) return fail(std::move(text.error()));
  auto st = db.prepare(
      "INSERT INTO folders (account_id, json) VALUES (?1, ?2)\n"
      "                 ON CONFLICT DO UPDATE SET json=excluded.json WHERE json IS NOT excluded.json");
  if (!st) return fail(std::move(st.error()));
  if (auto s = st->bind(1, account_id); !s) return s;
  if (auto s = st->bind(2, *text); !s) return s;
  return st->run();
}

Result<std::optional<std::vector<MailFolder>>> MailCache::folders(std::string_view account_id) const {
  std::string text;
  {
    auto held = lock();
    if (forgotten_here(account_id)) return std::nullopt;
    auto st = held.db().prepare("SELECT json FROM folders WHERE account_id=?1");
    if (!st) return fail(std::move(st.error()));
    if (auto s = st->bind(1, account_id); !s) return fail(std::move(s.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto col = st->text(0);
    if (!col) return std::nullopt;
    text.assign(*col);
  }
  auto list = shared::mail::folders_from_json_text(text);
  if (!list) return std::nullopt;
  return std::optional(std::move(*list));
}

// ---------------------------------------------------------------- pages

namespace {

// The page's summaries written as put_page writes them, with their
// full-text rows: one already stored as it would be written is left alone.
Status write_rows(Connection& db, const std::vector<MailSummary>& rows) {
  auto kept = stored_as_listed(db, rows);
  if (!kept) return fail(std::move(kept.error()));
  RowWriter w(db);
  // Every summary first, then the full-text rows: a summary written after
  // a full-text row in the same transaction costs about twice as much.
  struct Written {
    std::size_t at;
    std::int64_t rowid;
    bool wrote;
  };
  std::vector<Written> written;
  written.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((*kept)[i] == Stored::as_listed) continue;
    auto rowid = w.upsert(rows[i], (*kept)[i] == Stored::absent);
    if (!rowid) return fail(std::move(rowid.error()));
    written.push_back({i, *rowid, w.wrote()});
  }
  Statement* indexed = nullptr;
  for (const Written& row : written) {
    // An unchanged row has its full-text row from when it was written: the
    // subject and sender come from the same summary, and a page keeps the
    // body. Only one lost (an earlier removal that failed half-way) is
    // written again.
    if (!row.wrote) {
      if (!indexed) {
        auto st = db.kept("SELECT 1 FROM search WHERE rowid=?1");
        if (!st) return fail(std::move(st.error()));
        indexed = *st;
      }
      indexed->reset();
      if (auto b = indexed->bind(1, row.rowid); !b) return b;
      auto there = indexed->step();
      indexed->reset();
      if (!there) return fail(std::move(there.error()));
      if (*there) continue;
    }
    if (auto st = w.index(row.rowid, rows[row.at], std::nullopt); !st) return st;
  }
  return {};
}

// How write_page takes the page it writes.
struct PageWrite {
  // The cached rows between the page's listed UIDs that it does not list
  // are of messages gone (see put_page).
  bool between_gone = true;
  // The page's rows are the cache's own as stored (their flags written
  // already): only what the page shows gone is written.
  bool rows_stored = false;
};

// put_page's writing, inside the caller's transaction.
Status write_page(Connection& db, std::string_view account_id, std::string_view folder, const MailPage& page,
                  PageWrite how = {}) {
  if (page.messages.empty() && page.offset == 0 && page.total == 0) {
    // The server holds nothing in the folder.
    if (auto s = drop_other_uidvalidity(db, account_id, folder, -1); !s) return s;
  }
  if (!page.messages.empty()) {
    auto current = std::int64_t{page.messages.front().uidvalidity};
    // Whether the folder holds rows of another UIDVALIDITY at all, asked of
    // the indexes on both sides of the current one: the deletions below walk
    // every row of the folder, mostly to find none.
    auto other = db.kept(
        "SELECT EXISTS (SELECT 1 FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity<?3)\n"
        "             OR EXISTS (SELECT 1 FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity>?3)\n"
        "             OR EXISTS (SELECT 1 FROM messages WHERE account_id=?1 AND folder=?2 AND uidvalidity<?3)\n"
        "             OR EXISTS (SELECT 1 FROM messages WHERE account_id=?1 AND folder=?2 AND uidvalidity>?3)");
    if (!other) return fail(std::move(other.error()));
    bool stale = true;
    {
      Resetting let_go(**other);
      if (auto s = (*other)->bind(1, account_id); !s) return s;
      if (auto s = (*other)->bind(2, folder); !s) return s;
      if (auto s = (*other)->bind(3, current); !s) return s;
      auto row = (*other)->step();
      if (!row) return fail(std::move(row.error()));
      stale = !*row || (*other)->integer(0) != 0;
    }
    if (stale)
      if (auto s = drop_other_uidvalidity(db, account_id, folder, current); !s) return s;
    if (!how.rows_stored)
      if (auto s = write_rows(db, page.messages); !s) return s;
    if (!how.between_gone) return {};
    auto gone = shown_gone(db, account_id, folder, page);
    if (!gone) return fail(std::move(gone.error()));
    if (auto st = drop_uids(db, account_id, folder, current, *gone); !st) return st;
  }
  return {};
}

// The flags of a cached summary set to the server's; a row not cached, or
// one that no longer decodes, is left alone.
Status write_flags(Connection& db, std::string_view account_id, std::string_view folder, std::uint32_t uidvalidity,
                   const mail::FlagChange& change) {
  auto st = db.kept(
      "SELECT rowid, json FROM summaries WHERE account_id=?1 AND folder=?2\n"
      "             AND uidvalidity=?3 AND uid=?4 AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)");
  if (!st) return fail(std::move(st.error()));
  Statement& find = **st;
  Resetting let_go(find);
  if (auto r = find.bind(1, account_id); !r) return r;
  if (auto r = find.bind(2, folder); !r) return r;
  if (auto r = find.bind(3, std::int64_t{uidvalidity}); !r) return r;
  if (auto r = find.bind(4, std::int64_t{change.uid}); !r) return r;
  auto row = find.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return {};
  const std::int64_t rowid = find.integer(0);
  auto text = find.text(1);
  if (!text) return {};
  auto summary = shared::from_json_text<MailSummary>(*text);
  if (!summary) return {};
  if (summary->seen == change.seen && summary->flagged == change.flagged && summary->answered == change.answered)
    return {};
  summary->seen = change.seen;
  summary->flagged = change.flagged;
  summary->answered = change.answered;
  find.reset();
  auto updated = json(*summary);
  if (!updated) return fail(std::move(updated.error()));
  auto up = db.kept("UPDATE summaries SET json=?2 WHERE rowid=?1");
  if (!up) return fail(std::move(up.error()));
  Resetting let_go_up(**up);
  if (auto r = (*up)->bind(1, rowid); !r) return r;
  if (auto r = (*up)->bind(2, *updated); !r) return r;
  return (*up)->run();
}

// The cached UIDs of the folder that the sorted list does not name, as runs
// of neighbouring cached rows.
Result<std::vector<UidRange>> not_named(Connection& db, std::string_view account_id, std::string_view folder,
                                        std::uint32_t uidvalidity, const std::vector<std::uint32_t>& named) {
  return unlisted_between(db, account_id, folder, uidvalidity, 0, std::numeric_limits<std::uint32_t>::max(), named);
}

}  // namespace

Status MailCache::put_page(std::string_view account_id, std::string_view folder, const MailPage& page) const {
  auto held = lock();
  if (forgotten_here(account_id)) return {};
  Connection& db = held.db();
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  const auto deletions = deletions_here();
  if (auto s = write_page(db, account_id, folder, page); !s) return s;
  return committed(*tx, deletions);
}

Result<std::optional<FolderState>> MailCache::folder_state(std::string_view account_id,
                                                           std::string_view folder) const {
  auto held = lock();
  auto st = held.db().kept("SELECT uidvalidity, modseq, COALESCE(uidnext, 0) FROM folder_states WHERE account_id=?1 AND folder=?2");
  if (!st) return fail(std::move(st.error()));
  Statement& q = **st;
  Resetting let_go(q);
  if (auto r = q.bind(1, account_id); !r) return fail(std::move(r.error()));
  if (auto r = q.bind(2, folder); !r) return fail(std::move(r.error()));
  auto row = q.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::nullopt;
  const std::int64_t v = q.integer(0), m = q.integer(1);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max() || m <= 0) return std::nullopt;
  FolderState state{static_cast<std::uint32_t>(v), static_cast<std::uint64_t>(m)};
  if (const std::int64_t n = q.integer(2); n > 0 && n <= std::numeric_limits<std::uint32_t>::max())
    state.uidnext = static_cast<std::uint32_t>(n);
  return std::optional(state);
}

Result<bool> MailCache::holds_rows(std::string_view account_id, std::string_view folder,
                                   std::uint32_t uidvalidity) const {
  auto held = lock();
  auto st = held.db().kept(
      "SELECT EXISTS (SELECT 1 FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3\n"
      "             AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid))");
  if (!st) return fail(std::move(st.error()));
  Statement& q = **st;
  Resetting let_go(q);
  if (auto r = q.bind(1, account_id); !r) return fail(std::move(r.error()));
  if (auto r = q.bind(2, folder); !r) return fail(std::move(r.error()));
  if (auto r = q.bind(3, std::int64_t{uidvalidity}); !r) return fail(std::move(r.error()));
  auto row = q.step();
  if (!row) return fail(std::move(row.error()));
  return *row && q.integer(0) != 0;
}

Result<std::vector<MailSummary>> MailCache::summaries(std::string_view account_id, std::string_view folder,
                                                      std::uint32_t uidvalidity,
                                                      std::span<const std::uint32_t> uids) const {
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<MailSummary> out;
  if (sorted.empty()) return out;
  auto held = lock();
  // UIDs close together (a page's, mostly without gaps) are read in one walk
  // of the key's index from the lowest to the highest; the rows between them
  // that were not asked for are passed over. Scattered ones are looked up
  // one by one, so that a walk never crosses far more rows than were asked.
  const bool close = std::uint64_t{sorted.back()} - sorted.front() < 4 * std::uint64_t{sorted.size()};
  auto st = held.db().kept(
      close ? "SELECT uid, json FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3\n"
              "             AND uid BETWEEN ?4 AND ?5 AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)\n"
              "             ORDER BY uid"
            : "SELECT uid, json FROM summaries WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3 AND uid=?4\n"
              "             AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)");
  if (!st) return fail(std::move(st.error()));
  Statement& q = **st;
  Resetting let_go(q);
  out.reserve(sorted.size());
  // The rows the statement steps to from its bounds, kept when asked for.
  auto read = [&](std::uint32_t low, std::uint32_t high) -> Status {
    q.reset();  // and unbound
    if (auto r = q.bind(1, account_id); !r) return r;
    if (auto r = q.bind(2, folder); !r) return r;
    if (auto r = q.bind(3, std::int64_t{uidvalidity}); !r) return r;
    if (auto r = q.bind(4, std::int64_t{low}); !r) return r;
    if (close)
      if (auto r = q.bind(5, std::int64_t{high}); !r) return r;
    for (;;) {
      auto row = q.step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) return {};
      const std::int64_t uid = q.integer(0);
      if (!std::binary_search(sorted.begin(), sorted.end(), uid)) continue;
      auto text = q.text(1);
      if (!text) continue;
      auto summary = shared::from_json_text<MailSummary>(*text);
      // Only a row that is what it says it is: the key inside its JSON too.
      if (summary && summary->uid == uid && summary->uidvalidity == uidvalidity) out.push_back(std::move(*summary));
    }
  };
  if (close) {
    if (auto r = read(sorted.front(), sorted.back()); !r) return fail(std::move(r.error()));
  } else {
    for (std::uint32_t uid : sorted)
      if (auto r = read(uid, uid); !r) return fail(std::move(r.error()));
  }
  return out;
}

Status MailCache::put_synced_page(std::string_view account_id, std::string_view folder, const FolderSync& sync,
                                  const MailPage& page) const {
  auto held = lock();
  if (forgotten_here(account_id)) return {};
  Connection& db = held.db();
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  const auto deletions = deletions_here();
  const std::int64_t v = sync.uidvalidity;
  if (sync.renew)
    if (auto s = drop_other_uidvalidity(db, account_id, folder, -1); !s) return s;
  // Every UID the sync shows gone, deleted together.
  std::vector<UidRange> gone(sync.vanished.begin(), sync.vanished.end());
  if (sync.complete) {
    std::vector<std::uint32_t> named;
    named.reserve(sync.changed.size());
    for (const auto& c : sync.changed) named.push_back(c.uid);
    std::sort(named.begin(), named.end());
    auto unnamed = not_named(db, account_id, folder, sync.uidvalidity, named);
    if (!unnamed) return fail(std::move(unnamed.error()));
    gone.insert(gone.end(), unnamed->begin(), unnamed->end());
  }
  if (sync.held) {
    auto unheld = not_named(db, account_id, folder, sync.uidvalidity, *sync.held);
    if (!unheld) return fail(std::move(unheld.error()));
    gone.insert(gone.end(), unheld->begin(), unheld->end());
  }
  if (auto s = drop_uids(db, account_id, folder, v, gone); !s) return s;
  for (const auto& c : sync.changed)
    if (auto s = write_flags(db, account_id, folder, sync.uidvalidity, c); !s) return s;
  // An empty page says the folder is empty only when it is not a short
  // answer: with a complete sync or the whole set of UIDs behind it.
  if (!sync.ahead.empty() && !page.messages.empty()) {
    // The summaries read ahead list the messages that follow the page's on
    // the server: with it, one longer run of the folder.
    MailPage run;
    run.total = page.total;
    run.offset = page.offset;
    run.messages.reserve(page.messages.size() + sync.ahead.size());
    run.messages.insert(run.messages.end(), page.messages.begin(), page.messages.end());
    run.messages.insert(run.messages.end(), sync.ahead.begin(), sync.ahead.end());
    if (auto s = write_page(db, account_id, folder, run); !s) return s;
  } else if (!page.messages.empty() || sync.complete || sync.held) {
    if (auto s = write_page(db, account_id, folder, page, {.rows_stored = sync.page_cached}); !s) return s;
  }
  if (sync.forget) {
    if (auto s = drop_rows(db, {"DELETE FROM folder_states WHERE account_id=?1 AND folder=?2"}, account_id, folder, {});
        !s)
      return s;
  } else if (sync.modseq && *sync.modseq > 0 && *sync.modseq <= std::uint64_t{std::numeric_limits<std::int64_t>::max()} &&
             holds(account_id, folder) <= 1) {
    auto st = db.kept(
        "INSERT INTO folder_states (account_id, folder, uidvalidity, modseq, uidnext) VALUES (?1, ?2, ?3, ?4, NULLIF(?5, 0))\n"
        "             ON CONFLICT (account_id, folder) DO UPDATE SET uidvalidity=excluded.uidvalidity,\n"
        "             modseq=excluded.modseq, uidnext=excluded.uidnext\n"
        "             WHERE uidvalidity<>excluded.uidvalidity OR modseq<>excluded.modseq\n"
        "                OR (excluded.uidnext IS NOT NULL AND uidnext IS NOT excluded.uidnext)");
    if (!st) return fail(std::move(st.error()));
    Resetting let_go(**st);
    if (auto r = (*st)->bind(1, account_id); !r) return r;
    if (auto r = (*st)->bind(2, folder); !r) return r;
    if (auto r = (*st)->bind(3, v); !r) return r;
    if (auto r = (*st)->bind(4, static_cast<std::int64_t>(*sync.modseq)); !r) return r;
    if (auto r = (*st)->bind(5, static_cast<std::int64_t>(sync.uidnext.value_or(0))); !r) return r;
    if (auto r = (*st)->run(); !r) return r;
  }
  return committed_listing(*tx, deletions);
}

Status MailCache::put_ahead(std::string_view account_id, std::string_view folder, std::vector<MailSummary> rows) const {
  if (rows.empty()) return {};
  auto held = lock();
  if (forgotten_here(account_id)) return {};
  Connection& db = held.db();
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  const auto deletions = deletions_here();
  MailPage run;
  run.messages = std::move(rows);
  if (auto s = write_page(db, account_id, folder, run, {.between_gone = false}); !s) return s;
  return committed_listing(*tx, deletions);
}

Result<std::optional<MailPage>> MailCache::page(std::string_view account_id, std::string_view folder,
                                                std::uint32_t offset, std::uint32_t limit) const {
  auto held = lock();
  if (forgotten_here(account_id)) return std::nullopt;
  Connection& db = held.db();
  // Both statements are kept with the connection: a page is asked for often.
  std::int64_t n = 0;
  {
    // The rows marked gone are counted through their marks: with none, the
    // count costs what it did without them.
    auto kept = db.kept(
        "SELECT (SELECT COUNT(*) FROM summaries WHERE account_id=?1 AND folder=?2)\n"
        "             - (SELECT COUNT(*) FROM gone AS g CROSS JOIN summaries AS s ON s.rowid = g.id\n"
        "             WHERE s.account_id=?1 AND s.folder=?2)");
    if (!kept) return fail(std::move(kept.error()));
    Statement& count = **kept;
    Resetting let_go(count);
    if (auto s = count.bind(1, account_id); !s) return fail(std::move(s.error()));
    if (auto s = count.bind(2, folder); !s) return fail(std::move(s.error()));
    auto row = count.step();
    if (!row) return fail(std::move(row.error()));
    n = *row ? count.integer(0) : 0;
  }
  if (n <= 0) return std::nullopt;

  MailPage out;
  out.total = n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(n);
  out.offset = offset;
  auto kept = db.kept(
      "SELECT json FROM summaries WHERE account_id=?1 AND folder=?2\n"
      "                 AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)\n"
      "                 ORDER BY date DESC, uid DESC LIMIT ?3 OFFSET ?4");
  if (!kept) return fail(std::move(kept.error()));
  Statement& st = **kept;
  Resetting let_go(st);
  if (auto s = st.bind(1, account_id); !s) return fail(std::move(s.error()));
  if (auto s = st.bind(2, folder); !s) return fail(std::move(s.error()));
  if (auto s = st.bind(3, std::int64_t{limit}); !s) return fail(std::move(s.error()));
  if (auto s = st.bind(4, std::int64_t{offset}); !s) return fail(std::move(s.error()));
  out.messages.reserve(std::min<std::uint32_t>(limit, out.total));
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;  // a failed step ends the list
    auto text = st.text(0);
    if (!text) continue;
    auto summary = shared::from_json_text<MailSummary>(*text);
    if (summary) out.messages.push_back(std::move(*summary));
  }
  return std::optional(std::move(out));
}

// ---------------------------------------------------------------- messages

Status MailCache::put_message(const MailMessage& message, bool only_if_listed) const {
  // Stored without its offline notice; a message that has none (every answer
  // of the server) is encoded as it is, without a copy of its texts. The
  // text goes into a buffer the thread keeps, so that a large message is not
  // written each time into memory fresh from the system.
  std::optional<MailMessage> copy;
  if (message.offline) {
    copy.emplace(message);
    copy->offline.reset();
  }
  thread_local std::string encoded;
  encoded.clear();
  shared::append_json_text(encoded, copy ? *copy : message);
  struct Scratch {
    ~Scratch() {
      encoded.clear();
      if (encoded.capacity() > kKeptScratch) std::string().swap(encoded);
    }
  } let_go;
  const std::string& text = encoded;

  auto held = lock();
  if (forgotten_here(message.summary.account_id)) return {};
  Connection& db = held.db();
  if (only_if_listed) {
    auto listed = keyed_row(db,
                            "SELECT rowid FROM summaries WHERE account_id=?1 AND folder=?2\n"
                            "             AND uidvalidity=?3 AND uid=?4\n"
                            "             AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)",
                            message.summary);
    if (!listed) return fail(std::move(listed.error()));
    if (!*listed) return {};
  }
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  const auto deletions = deletions_here();
  // A message opened again is mostly stored as it is: compared in place, it
  // needs no write.
  bool same = false;
  {
    auto stored = keyed_row(db,
                            "SELECT rowid FROM messages WHERE account_id=?1 AND folder=?2\n"
                            "             AND uidvalidity=?3 AND uid=?4",
                            message.summary);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) same = db.holds("messages", "json", **stored, text).value_or(false);
  }
  if (!same) {
    auto st = db.kept(
        "INSERT INTO messages (account_id, folder, uidvalidity, uid, json)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO UPDATE SET json=excluded.json\n"
        "             WHERE json IS NOT excluded.json");
    if (!st) return fail(std::move(st.error()));
    Resetting let_go_row(**st);
    if (auto s = bind_summary_key(**st, message.summary); !s) return s;
    if (auto s = (*st)->bind(5, text); !s) return s;
    if (auto s = (*st)->run(); !s) return s;
  }
  RowWriter w(db);
  auto rowid = w.upsert(message.summary);
  if (!rowid) return fail(std::move(rowid.error()));
  if (auto s = w.index(*rowid, message.summary, std::string_view(message.text)); !s) return s;
  return committed(*tx, deletions);
}

Result<std::optional<MailMessage>> MailCache::message(const Key& key) const {
  auto held = read_lock();
  if (forgotten_here(key.account_id)) return std::nullopt;
  auto text = read_keyed(held.db(),
                         "SELECT json FROM messages WHERE account_id=?1 AND folder=?2\n"
                         "                 AND uidvalidity=?3 AND uid=?4",
                         key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto m = shared::from_json_text<MailMessage>(**text);
  if (!m) return std::nullopt;
  m->offline.reset();
  return std::optional(std::move(*m));
}

Result<bool> MailCache::listed(const Key& key) const {
  auto held = read_lock();
  auto st = held.db().kept(
      "SELECT 1 FROM summaries WHERE account_id=?1 AND folder=?2\n"
      "             AND uidvalidity=?3 AND uid=?4 AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)");
  if (!st) return fail(std::move(st.error()));
  Resetting let_go(**st);
  if (auto s = bind_key(**st, key); !s) return fail(std::move(s.error()));
  auto row = (*st)->step();
  if (!row) return fail(std::move(row.error()));
  return *row;
}

Status MailCache::set_flags(const Key& key, std::optional<bool> seen, std::optional<bool> flagged) const {
  auto held = lock();
  Connection& db = held.db();
  auto text = read_keyed(db,
                         "SELECT json FROM summaries WHERE account_id=?1 AND folder=?2\n"
                         "                 AND uidvalidity=?3 AND uid=?4\n"
                         "                 AND NOT EXISTS (SELECT 1 FROM gone WHERE id = summaries.rowid)",
                         key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return {};
  auto summary = shared::from_json_text<MailSummary>(**text);
  if (!summary) return {};
  if (seen) summary->seen = *seen;
  if (flagged) summary->flagged = *flagged;
  auto updated = json(*summary);
  if (!updated) return fail(std::move(updated.error()));
  auto st = db.prepare(
      "UPDATE summaries SET json=?5 WHERE account_id=?1 AND folder=?2\n"
      "             AND uidvalidity=?3 AND uid=?4");
  if (!st) return fail(std::move(st.error()));
  if (auto s = bind_key(*st, key); !s) return s;
  if (auto s = st->bind(5, *updated); !s) return s;
  return st->run();
}

Status MailCache::remove(const Key& key) const {
  auto held = lock();
  Connection& db = held.db();
  bool deleted = false;
  for (const char* sql : {
           "DELETE FROM search WHERE rowid IN (SELECT rowid FROM summaries\n"
           "             WHERE account_id=?1 AND folder=?2 AND uidvalidity=?3 AND uid=?4)",
           "DELETE FROM summaries WHERE account_id=?1 AND folder=?2\n"
           "                     AND uidvalidity=?3 AND uid=?4",
           "DELETE FROM messages WHERE account_id=?1 AND folder=?2\n"
           "                     AND uidvalidity=?3 AND uid=?4",
       }) {
    if (auto s = run_keyed(db, sql, key); !s) return s;
    deleted = deleted || sqlite3_changes(db.raw()) > 0;
  }
  if (!deleted) return {};
  if (auto s = mark_deleted(db); !s) return s;
  note_deleted();
  return {};
}

Status MailCache::remove_uids(std::string_view account_id, std::string_view folder, std::uint32_t uidvalidity,
                              std::span<const UidRange> gone) const {
  auto held = lock();
  Connection& db = held.db();
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  const auto deletions = deletions_here();
  if (auto s = drop_uids(db, account_id, folder, std::int64_t{uidvalidity}, gone); !s) return s;
  return committed(*tx, deletions);
}

// ---------------------------------------------------------------- removing an account

namespace {

using Clock = std::chrono::steady_clock;

// Rows read per statement of a step (a step goes on while its time lasts):
// summaries are small, stored messages may be megabytes each.
constexpr std::int64_t kSummaryRows = 256;
constexpr std::int64_t kMessageRows = 8;
// While a removal runs the index merges nothing by itself: each step's
// deletions would be merged into the index's large segments commit after
// commit, rewriting them many times over; the removal merges the index once,
// after its last row, and then gives the index its automatic merge back
// (FTS5's default of 4). The setting is kept in the file, so a removal cut
// short resumes with it.
constexpr const char* kPauseMerge = "INSERT INTO search(search, rank) VALUES('automerge', 0)";
constexpr const char* kResumeMerge = "INSERT INTO search(search, rank) VALUES('automerge', 4)";

Result<std::vector<std::string>> texts(Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    if (auto t = st->text(0)) out.emplace_back(*t);
  }
}

// The integers of the first column of every row `st` answers.
Result<std::vector<std::int64_t>> first_column(Statement& st) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    out.push_back(st.integer(0));
  }
}

// The rowids of the account's next rows after `after` (at most `n`), in
// rowid order: the order in which the rows, their full-text rows and their
// lengths lie in their tables, so that a step's deletions fall on a few
// neighbouring pages. Through an index on the account the rows would come
// in its order (by date), spread over every page of those tables, and each
// step would rewrite most of them.
Result<std::vector<std::int64_t>> next_rows(Connection& db, const char* sql, std::string_view account_id,
                                            std::int64_t after, std::int64_t n) {
  auto st = db.kept(sql);
  if (!st) return fail(std::move(st.error()));
  Resetting let_go(**st);
  if (auto s = (*st)->bind(1, account_id); !s) return fail(std::move(s.error()));
  if (auto s = (*st)->bind(2, n); !s) return fail(std::move(s.error()));
  if (auto s = (*st)->bind(3, after); !s) return fail(std::move(s.error()));
  return first_column(**st);
}

Status run_with_rowid(Connection& db, const char* sql, std::int64_t rowid) {
  auto st = db.kept(sql);
  if (!st) return fail(std::move(st.error()));
  Resetting let_go(**st);
  if (auto s = (*st)->bind(1, rowid); !s) return s;
  return (*st)->run();
}

// Deletes the account's rows until `deadline`, from the rowids past
// `cursor` on (moved along; rows before it are gone); answers whether none
// is left.
Result<bool> drop_account_rows(Connection& db, std::string_view account_id, RemovalCursor& cursor,
                               Clock::time_point deadline) {
  for (;;) {
    auto rows = next_rows(db,
                          "SELECT rowid FROM summaries NOT INDEXED WHERE account_id=?1 AND rowid>?3\n"
                          "             ORDER BY rowid LIMIT ?2",
                          account_id, cursor.summaries, kSummaryRows);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) break;
    for (std::int64_t rowid : *rows) {
      if (auto s = run_with_rowid(db, "DELETE FROM search WHERE rowid=?1", rowid); !s) return fail(std::move(s.error()));
      if (auto s = run_with_rowid(db, "DELETE FROM summaries WHERE rowid=?1", rowid); !s)
        return fail(std::move(s.error()));
      cursor.summaries = rowid;
      if (Clock::now() >= deadline) return false;
    }
  }
  for (;;) {
    auto rows = next_rows(db,
                          "SELECT rowid FROM messages NOT INDEXED WHERE account_id=?1 AND rowid>?3\n"
                          "             ORDER BY rowid LIMIT ?2",
                          account_id, cursor.messages, kMessageRows);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) break;
    for (std::int64_t rowid : *rows) {
      if (auto s = run_with_rowid(db, "DELETE FROM messages WHERE rowid=?1", rowid); !s)
        return fail(std::move(s.error()));
      cursor.messages = rowid;
      if (Clock::now() >= deadline) return false;
    }
  }
  if (auto s = run_for_account(db, "DELETE FROM folders WHERE account_id=?1", account_id); !s)
    return fail(std::move(s.error()));
  if (auto s = run_for_account(db, "DELETE FROM folder_states WHERE account_id=?1", account_id); !s)
    return fail(std::move(s.error()));
  return true;
}

// ---- the full-text index made anew from the rows that stay
//
// FTS5 deletes a row by reading its texts back, tokenizing them and writing
// a delete marker for every word, which a merge then works through: when the
// accounts removed hold most of the index's rows, copying the rows that stay
// into a new index and letting the old one go costs a fraction of that. The
// stages, kept in the file across a quit:
// - "search_touched" and its triggers on the index's content table come
//   with "search_next", a new index of the same kind; steps copy into it the
//   rows of the accounts that stay, in rowid order (sharing their rowids with
//   their summaries), while every write to the index notes its rowid;
// - once all are copied, each rowid noted is copied again as the index holds
//   it now; then, in the same step, the triggers go, the index becomes
//   "search_gone" and "search_next" the index: a step sees one of them whole;
// - steps empty "search_gone"'s tables with plain row deletions, then drop
//   it (one DROP would free all its pages in one statement);
// - "search_touched" stays until the accounts' rows are all gone, so that
//   the choice is not made again for rows the old index alone held.
// Reads and writes of the other accounts go to the index as before.

constexpr const char* kTouched = "search_touched";
constexpr const char* kNext = "search_next";
constexpr const char* kGone = "search_gone";
constexpr const char* kNoteWrites =
    "CREATE TABLE search_touched (id INTEGER PRIMARY KEY);\n"
    "CREATE TRIGGER search_touched_insert AFTER INSERT ON search_content\n"
    "  BEGIN INSERT OR IGNORE INTO search_touched (id) VALUES (new.id); END;\n"
    "CREATE TRIGGER search_touched_delete AFTER DELETE ON search_content\n"
    "  BEGIN INSERT OR IGNORE INTO search_touched (id) VALUES (old.id); END;\n"
    "CREATE TRIGGER search_touched_update AFTER UPDATE ON search_content\n"
    "  BEGIN INSERT OR IGNORE INTO search_touched (id) VALUES (old.id);\n"
    "        INSERT OR IGNORE INTO search_touched (id) VALUES (new.id); END;";
constexpr const char* kSwap =
    "DROP TRIGGER search_touched_insert; DROP TRIGGER search_touched_delete;\n"
    "DROP TRIGGER search_touched_update;\n"
    "ALTER TABLE search RENAME TO search_gone; ALTER TABLE search_next RENAME TO search;";
constexpr const char* kAbandon =
    "DROP TRIGGER IF EXISTS search_touched_insert; DROP TRIGGER IF EXISTS search_touched_delete;\n"
    "DROP TRIGGER IF EXISTS search_touched_update;\n"
    "DROP TABLE IF EXISTS search_next; DROP TABLE IF EXISTS search_touched;";
// A row of the index as it holds it now, copied when its summary is of an
// account that stays.
constexpr const char* kCopyRow =
    "INSERT INTO search_next (rowid, subject, sender, body)\n"
    "  SELECT c.id, c.c0, c.c1, c.c2 FROM search_content AS c JOIN summaries AS s ON s.rowid = c.id\n"
    "  WHERE c.id = ?1 AND s.account_id NOT IN (SELECT account_id FROM forgotten)";
constexpr std::int64_t kAllCopied = std::numeric_limits<std::int64_t>::max();
// FTS5's own rows of its data table (the averages and the structure), which
// its DROP reads: they stay until then.
constexpr std::int64_t kLastOwnDataRow = 10;

Result<bool> table_exists(Connection& db, const char* name) {
  auto found = db.query_int(fmt::format("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name='{}')", name));
  if (!found) return fail(std::move(found.error()));
  return *found != 0;
}

Result<std::vector<std::int64_t>> rowids_after(Connection& db, const char* sql, std::int64_t after, std::int64_t n) {
  auto st = db.kept(sql);
  if (!st) return fail(std::move(st.error()));
  Resetting let_go(**st);
  if (auto s = (*st)->bind(1, after); !s) return fail(std::move(s.error()));
  if (auto s = (*st)->bind(2, n); !s) return fail(std::move(s.error()));
  return first_column(**st);
}

// Whether the removed accounts hold more rows than the accounts that stay.
Result<bool> worth_rebuilding(Connection& db) {
  auto removed = db.query_int(
      "SELECT COUNT(*) FROM summaries WHERE account_id IN (SELECT account_id FROM forgotten)");
  if (!removed) return fail(std::move(removed.error()));
  if (*removed == 0) return false;
  auto all = db.query_int("SELECT COUNT(*) FROM summaries");
  if (!all) return fail(std::move(all.error()));
  return *removed > *all - *removed;
}

// Takes the rebuild as far as `deadline` allows; answers whether the index
// is done with (rebuilt and in place, or left as it is). `may_begin`: a
// rebuild may begin (no row of the removal has gone yet in this process).
Result<bool> rebuild_index(Connection& db, std::int64_t& copied, bool may_begin, Clock::time_point deadline) {
  auto touched = table_exists(db, kTouched);
  if (!touched) return fail(std::move(touched.error()));
  if (!*touched) {
    if (!may_begin) return true;
    auto worth = worth_rebuilding(db);
    if (!worth) return fail(std::move(worth.error()));
    if (!*worth) return true;
    std::string next(kSearchTable);
    const std::string_view name = "EXISTS search ";
    next.replace(next.find(name), name.size(), "EXISTS search_next ");
    if (auto s = db.exec(next.c_str()); !s) return fail(std::move(s.error()));
    // Merged once, at the removal's end, like the index it replaces.
    if (auto s = db.exec("INSERT INTO search_next(search_next, rank) VALUES('automerge', 0)"); !s)
      return fail(std::move(s.error()));
    if (auto s = db.exec(kNoteWrites); !s) return fail(std::move(s.error()));
    copied = 0;
  }
  auto next = table_exists(db, kNext);
  if (!next) return fail(std::move(next.error()));
  if (!*next) return true;
  if (copied < 0) {
    // A rebuild that an earlier process began: it copied in rowid order.
    auto last = db.query_int("SELECT COALESCE(MAX(id), 0) FROM search_next_content");
    if (!last) return fail(std::move(last.error()));
    copied = *last;
  }
  while (copied != kAllCopied) {
    auto rows = rowids_after(db,
                             "SELECT rowid FROM summaries NOT INDEXED WHERE rowid > ?1\n"
                             "  AND account_id NOT IN (SELECT account_id FROM forgotten) ORDER BY rowid LIMIT ?2",
                             copied, kSummaryRows);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) {
      copied = kAllCopied;
      break;
    }
    for (std::int64_t rowid : *rows) {
      if (auto s = run_with_rowid(db, kCopyRow, rowid); !s) return fail(std::move(s.error()));
      copied = rowid;
      if (Clock::now() >= deadline) return false;
    }
  }
  // The rows written since the rebuild began, as the index holds them now
  // (or not at all).
  for (;;) {
    auto rows = rowids_after(db, "SELECT id FROM search_touched WHERE id > ?1 ORDER BY id LIMIT ?2",
                             std::numeric_limits<std::int64_t>::min(), kSummaryRows);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) break;
    for (std::int64_t rowid : *rows) {
      if (auto s = run_with_rowid(db, "DELETE FROM search_next WHERE rowid=?1", rowid); !s)
        return fail(std::move(s.error()));
      if (auto s = run_with_rowid(db, kCopyRow, rowid); !s) return fail(std::move(s.error()));
      if (auto s = run_with_rowid(db, "DELETE FROM search_touched WHERE id=?1", rowid); !s)
        return fail(std::move(s.error()));
      if (Clock::now() >= deadline) return false;
    }
  }
  if (auto s = db.exec(kSwap); !s) return fail(std::move(s.error()));
  copied = -1;
  return true;
}

// Empties the old index's tables until `deadline`, then drops it; answers
// whether it is gone. Nothing reads it once it is no longer the index.
Result<bool> drop_old_index(Connection& db, Clock::time_point deadline) {
  auto gone = table_exists(db, kGone);
  if (!gone) return fail(std::move(gone.error()));
  if (!*gone) return true;
  // Stored texts may be megabytes a row; the rest is small.
  static const std::string deletions[] = {
      "DELETE FROM search_gone_content WHERE id IN (SELECT id FROM search_gone_content ORDER BY id LIMIT 8)",
      "DELETE FROM search_gone_docsize WHERE id IN (SELECT id FROM search_gone_docsize ORDER BY id LIMIT 512)",
      fmt::format("DELETE FROM search_gone_data WHERE id IN (SELECT id FROM search_gone_data WHERE id > {}\n"
                  "  ORDER BY id LIMIT 64)",
                  kLastOwnDataRow),
      "DELETE FROM search_gone_idx WHERE (segid, term) IN (SELECT segid, term FROM search_gone_idx LIMIT 512)",
  };
  for (const std::string& sql : deletions) {
    for (;;) {
      auto st = db.kept(sql);
      if (!st) return fail(std::move(st.error()));
      Resetting let_go(**st);
      if (auto s = (*st)->run(); !s) return fail(std::move(s.error()));
      if (sqlite3_changes64(db.raw()) == 0) break;
      if (Clock::now() >= deadline) return false;
    }
  }
  if (auto s = db.exec("DROP TABLE search_gone"); !s) return fail(std::move(s.error()));
  return true;
}

// The distinct account ids of a table, read through its index one id at a
// time rather than row by row.
std::string distinct_accounts(const char* table) {
  return fmt::format(
      "WITH RECURSIVE a(id) AS (SELECT min(account_id) FROM {0}\n"
      "             UNION ALL SELECT (SELECT min(account_id) FROM {0} WHERE account_id > a.id) FROM a\n"
      "             WHERE a.id IS NOT NULL) SELECT id FROM a WHERE id IS NOT NULL",
      table);
}

}  // namespace

Status MailCache::forget_account(std::string_view account_id) const {
  auto held = lock();
  forget_here(account_id);
  return run_for_account(held.db(), "INSERT OR IGNORE INTO forgotten (account_id) VALUES (?1)", account_id);
}

Result<bool> MailCache::forget_unlisted(const std::vector<std::string>& configured) const {
  auto held = lock();
  Connection& db = held.db();
  auto listed = [&](std::string_view id) { return std::find(configured.begin(), configured.end(), id) != configured.end(); };
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  // A mark that an earlier process left on an account that is configured
  // now is taken back; one of this process stays, whatever the caller's
  // list (it may have been read before the removal).
  auto marks = texts(db, "SELECT account_id FROM forgotten");
  if (!marks) return fail(std::move(marks.error()));
  bool taken_back = false;
  for (const std::string& id : *marks)
    if (listed(id) && !forgotten_here(id)) {
      if (auto s = run_for_account(db, "DELETE FROM forgotten WHERE account_id=?1", id); !s)
        return fail(std::move(s.error()));
      taken_back = true;
    }
  // A rebuild of the index still copying left that account's rows out: the
  // index as it is holds them, and the copy is let go.
  if (taken_back) {
    auto next = table_exists(db, kNext);
    if (!next) return fail(std::move(next.error()));
    if (*next) {
      if (auto s = db.exec(kAbandon); !s) return fail(std::move(s.error()));
      index_copy_cursor() = -1;
    }
  }
  for (const char* table : {"summaries", "messages", "folders", "folder_states"}) {
    auto ids = texts(db, distinct_accounts(table));
    if (!ids) return fail(std::move(ids.error()));
    for (const std::string& id : *ids) {
      if (listed(id)) continue;
      forget_here(id);
      if (auto s = run_for_account(db, "INSERT OR IGNORE INTO forgotten (account_id) VALUES (?1)", id); !s)
        return fail(std::move(s.error()));
    }
  }
  auto left = db.query_int("SELECT EXISTS (SELECT 1 FROM forgotten)");
  if (!left) return fail(std::move(left.error()));
  if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
  return *left != 0;
}

Result<bool> MailCache::forget_step() const {
  auto held = lock();
  Connection& db = held.db();
  const auto deadline = Clock::now() + removal_timings().step;
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  auto marks = texts(db, "SELECT account_id FROM forgotten");
  if (!marks) return fail(std::move(marks.error()));
  if (marks->empty()) return false;
  // The log grows long while steps follow one another, and is back to its
  // usual length once the removal ends or fails.
  allow_long_log(true);
  // While the removal runs, the pages it frees are not zeroed (deleted
  // cells within the pages that stay still are): it ends only once the
  // free list is empty, every free page either filled with a page moved
  // there or cut off the file's end, and the log is emptied after. Zeroing
  // them too wrote every freed page to the log and then into the file, just
  // before the vacuum takes it away.
  if (auto s = db.exec("PRAGMA secure_delete = FAST"); !s) return fail(std::move(s.error()));
  struct Zeroing {
    Connection& db;
    ~Zeroing() { (void)db.exec("PRAGMA secure_delete = ON"); }
  } zeroing{db};
  bool going_on = false;
  auto usual_log = [this, &going_on] {
    if (!going_on) allow_long_log(false);
  };
  struct AtExit {
    decltype(usual_log)& run;
    ~AtExit() { run(); }
  } at_exit{usual_log};
  auto more = [&]() -> Result<bool> {
    if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
    going_on = true;
    return true;
  };
  if (auto s = db.exec(kPauseMerge); !s) return fail(std::move(s.error()));
  const int changes = sqlite3_total_changes(db.raw());
  bool untouched = true;
  for (const std::string& id : *marks) {
    const RemovalCursor& at = removal_cursor(id);
    if (at.summaries != 0 || at.messages != 0) untouched = false;
  }
  auto rebuilt = rebuild_index(db, index_copy_cursor(), untouched, deadline);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  if (!*rebuilt) return more();
  for (const std::string& id : *marks) {
    auto done = drop_account_rows(db, id, removal_cursor(id), deadline);
    if (!done) return fail(std::move(done.error()));
    if (!*done) return more();
  }
  auto old_index = drop_old_index(db, deadline);
  if (!old_index) return fail(std::move(old_index.error()));
  if (!*old_index) return more();
  // No row of the accounts is left to choose a rebuild for; its page goes
  // back with the others.
  if (auto s = db.exec("DROP TABLE IF EXISTS search_touched"); !s) return fail(std::move(s.error()));
  // The deletions reach the index as a segment of their own when their
  // transaction commits: the merge comes after.
  if (sqlite3_total_changes(db.raw()) != changes) return more();
  // The index keeps the words of deleted rows until its segments are merged
  // with the deletions, and the freed pages stay in the file.
  auto done = merge_and_give_back(db, deadline);
  if (!done) return fail(std::move(done.error()));
  if (!*done) return more();
  if (auto s = db.exec(kResumeMerge); !s) return fail(std::move(s.error()));
  if (auto s = db.exec("DELETE FROM forgotten"); !s) return fail(std::move(s.error()));
  if (auto s = tx->commit(); !s) return fail(std::move(s.error()));
  // What the log still holds of the removed mail goes with it.
  if (auto s = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !s) return fail(std::move(s.error()));
  // The sweep waits while a removal runs: mail of the other accounts shown
  // gone meanwhile is still in the file, hidden, and is swept now.
  auto unswept = db.query_int("SELECT EXISTS (SELECT 1 FROM unswept)");
  if (!unswept) return fail(std::move(unswept.error()));
  if (*unswept != 0) note_deleted();
  return false;
}

}  // namespace vrem::mail::cache
