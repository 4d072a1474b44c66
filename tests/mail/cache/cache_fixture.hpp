#pragma once
// Real cache files in a private temporary folder, sample records, and the
// checks every writing test ends with.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/cache/cache.hpp"
#include "mail/cache/sqlite.hpp"
#include "support/tmpdir.hpp"

namespace vrem::mail::cache::test {

inline MailSummary summary(std::string account, std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                           std::string date = "2024-05-01T10:00:00Z", std::string subject = "Assunto",
                           std::string name = "Ana Souza", std::string email = "ana@example.com") {
  MailSummary s;
  s.account_id = std::move(account);
  s.folder = std::move(folder);
  s.uidvalidity = uidvalidity;
  s.uid = uid;
  s.date = std::move(date);
  s.subject = std::move(subject);
  s.from = {std::move(name), std::move(email)};
  s.message_id = "<" + std::to_string(uid) + "@example.com>";
  return s;
}

inline MailPage page_of(std::vector<MailSummary> list) {
  MailPage p;
  p.total = static_cast<std::uint32_t>(list.size());
  p.messages = std::move(list);
  return p;
}

inline MailMessage message_of(MailSummary s, std::string text) {
  MailMessage m;
  m.summary = std::move(s);
  m.text = std::move(text);
  m.message_id = m.summary.message_id;
  return m;
}

// The summaries that every read of the cache sees, for a statement's FROM:
// the file also holds the rows marked gone until the sweep deletes them.
inline const std::string kShown = "(SELECT * FROM summaries WHERE rowid NOT IN (SELECT id FROM gone))";
// Their full-text rows.
inline const std::string kShownSearch = "(SELECT rowid FROM search WHERE rowid NOT IN (SELECT id FROM gone))";

// The first column of every row of a statement, as text.
inline std::vector<std::string> column(const MailCache& cache, const std::string& sql) {
  auto held = cache.lock();
  auto st = held.db().prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error());
  std::vector<std::string> out;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << (row ? "" : row.error());
    if (!row || !*row) break;
    out.emplace_back(st->text(0).value_or("NULL"));
  }
  return out;
}

inline std::int64_t count(const MailCache& cache, const std::string& sql) {
  auto held = cache.lock();
  auto n = held.db().query_int(sql);
  EXPECT_TRUE(n) << (n ? "" : n.error());
  return n ? *n : -1;
}

inline void exec(const MailCache& cache, const char* sql) {
  auto held = cache.lock();
  auto st = held.db().exec(sql);
  ASSERT_TRUE(st) << st.error();
}

// The engine's and the full-text index's own consistency checks, and the
// invariant that every full-text row belongs to a summary.
inline void expect_integrity(const MailCache& cache) {
  EXPECT_EQ(column(cache, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto held = cache.lock();
  auto st = held.db().exec("INSERT INTO search(search) VALUES('integrity-check')");
  EXPECT_TRUE(st) << (st ? "" : st.error());
  auto orphans = held.db().query_int(
      "SELECT COUNT(*) FROM search WHERE rowid NOT IN (SELECT rowid FROM summaries)");
  EXPECT_EQ(orphans.value_or(-1), 0);
}

class CacheTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return tmp / "data" / "mail-cache.sqlite"; }
  MailCache open() {
    auto c = MailCache::open(path());
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  vrem::test::TempDir tmp{"cache"};
};

}  // namespace vrem::mail::cache::test
