// The full-text row of each summary, the query's match expression, and the
// search statement.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "mail/cache/cache.hpp"
#include "mail/cache/sqlite.hpp"
#include "mail/cache/writer.hpp"

namespace vrem::mail::cache {

namespace {

constexpr int kSearchLimit = 100;

// Alphabetic, or a decimal digit, letter number or other number.
bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool joiner(UChar32 c) { return c == '-' || c == '.' || c == '@' || c == '_'; }

// Appends the piece [begin, end) of `text` as a term, without the joiners
// at its ends (a piece holds only alphanumerics and joiners, so joiners are
// the only characters to trim).
void add_term(std::string& out, std::string_view piece) {
  auto is_joiner_byte = [](char ch) { return ch == '-' || ch == '.' || ch == '@' || ch == '_'; };
  std::size_t b = 0, e = piece.size();
  while (b < e && is_joiner_byte(piece[b])) ++b;
  while (e > b && is_joiner_byte(piece[e - 1])) --e;
  if (b == e) return;
  if (!out.empty()) out += ' ';
  out += '"';
  out.append(piece.substr(b, e - b));
  out += "\"*";
}

}  // namespace

std::optional<std::string> fts_query(std::string_view query) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(query.size(), INT32_MAX));
  std::int32_t i = 0;
  std::int32_t start = 0;
  while (i < n) {
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Bytes that are no UTF-8 character separate terms like punctuation.
    bool keep = c >= 0 && (joiner(c) || alphanumeric(c));
    if (!keep) {
      add_term(out, query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = i;
    }
  }
  add_term(out, query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n - start)));
  if (out.empty()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- index

Status RowWriter::index(std::int64_t rowid, const MailSummary& summary, std::optional<std::string_view> body) {
  sender_.clear();
  sender_.append(summary.from.name).append(" ").append(summary.from.email);

  // With a body given, the row is compared where FTS5 keeps its texts (the
  // table's content table, one column per indexed column): reading it
  // through the full-text table would copy the whole body out first.
  if (body) {
    if (auto st = db_.kept("SELECT c0, c1 FROM search_content WHERE id=?1")) {
      Statement& stored = **st;
      Resetting let_go(stored);
      if (stored.bind(1, rowid)) {
        auto row = stored.step();
        if (row && *row && stored.text(0).value_or("") == summary.subject &&
            stored.text(1).value_or("") == sender_) {
          stored.reset();
          if (db_.holds("search_content", "c2", rowid, *body).value_or(false)) return {};
        }
      }
    }
  }
  if (!read_) {
    auto st = db_.kept("SELECT subject, sender, body FROM search WHERE rowid=?1");
    if (!st) return fail(std::move(st.error()));
    read_ = *st;
  }
  Statement& read = *read_;
  read.reset();
  if (auto s = read.bind(1, rowid); !s) return s;
  auto row = read.step();
  if (!row) return fail(std::move(row.error()));

  bool current = *row;
  std::string chosen;  // the body to keep when none is given
  if (current) {
    auto subject = read.text(0), sender = read.text(1);
    if (subject.value_or("") == summary.subject && sender.value_or("") == sender_ &&
        (!body || read.text(2).value_or("") == *body))
      return {};
    // Only a row that is rewritten copies the body it keeps.
    if (!body) chosen.assign(read.text(2).value_or(""));
  }
  if (!body) body = std::string_view(chosen);
  if (current) {
    // The texts were read; the statement must let go of its row before the rewrite.
    read.reset();
    if (!delete_) {
      auto st = db_.kept("DELETE FROM search WHERE rowid=?1");
      if (!st) return fail(std::move(st.error()));
      delete_ = *st;
    }
    delete_->reset();
    if (auto s = delete_->bind(1, rowid); !s) return s;
    if (auto s = delete_->run(); !s) return s;
  }
  read.reset();
  if (!insert_) {
    auto st = db_.kept("INSERT INTO search (rowid, subject, sender, body) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(std::move(st.error()));
    insert_ = *st;
  }
  Statement& ins = *insert_;
  ins.reset();
  if (auto s = ins.bind(1, rowid); !s) return s;
  if (auto s = ins.bind(2, summary.subject); !s) return s;
  if (auto s = ins.bind(3, sender_); !s) return s;
  if (auto s = ins.bind(4, *body); !s) return s;
  auto done = ins.run();
  ins.reset();
  return done;
}

Status index(Connection& db, std::int64_t rowid, const MailSummary& summary, std::optional<std::string_view> body) {
  RowWriter w(db);
  return w.index(rowid, summary, body);
}

// ---------------------------------------------------------------- search

Result<std::vector<MailSummary>> MailCache::search(std::string_view query,
                                                   const std::vector<std::string>& account_ids) const {
  auto match = fts_query(query);
  if (!match) return std::vector<MailSummary>{};

  std::string filter;
  if (!account_ids.empty()) {
    std::string marks;
    for (std::size_t i = 0; i < account_ids.size(); ++i) marks += i ? ",?" : "?";
    filter = fmt::format(" AND s.account_id IN ({})", marks);
  }
  // The rows of an account being removed are found no more.
  auto sql = fmt::format(
      "SELECT s.json FROM search JOIN summaries s ON s.rowid = search.rowid\n"
      "             WHERE search MATCH ?{} AND s.account_id NOT IN (SELECT account_id FROM forgotten)\n"
      "             AND NOT EXISTS (SELECT 1 FROM gone WHERE id = s.rowid)\n"
      "             ORDER BY s.date DESC LIMIT {}",
      filter, kSearchLimit);

  auto held = lock();
  // Kept with the connection: preparing a statement over the full-text table
  // costs many times what a search of a rare term does.
  auto kept = held.db().kept(sql);
  if (!kept) return fail(std::move(kept.error()));
  Statement& st = **kept;
  Resetting let_go(st);  // the bound texts are the caller's
  if (auto s = st.bind(1, *match); !s) return fail(std::move(s.error()));
  for (std::size_t i = 0; i < account_ids.size(); ++i)
    if (auto s = st.bind(static_cast<int>(i) + 2, account_ids[i]); !s) return fail(std::move(s.error()));

  std::vector<MailSummary> out;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;  // a failed step ends the list
    auto text = st.text(0);
    if (!text) continue;
    auto summary = shared::from_json_text<MailSummary>(*text);
    if (summary) out.push_back(std::move(*summary));
  }
  return out;
}

}  // namespace vrem::mail::cache
