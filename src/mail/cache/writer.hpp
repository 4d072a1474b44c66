#pragma once
// The statements that write summaries and their full-text rows, kept by the
// connection and stepped for every summary of one call. Inside the caller's
// transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/cache/cache.hpp"
#include "mail/cache/sqlite.hpp"

namespace vrem::mail::cache {

class RowWriter {
 public:
  explicit RowWriter(Connection& db) : db_(db) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  // Lets go of the rows its statements may still stand on.
  ~RowWriter();

  // The summary's row inserted or updated in place; its rowid. A row that
  // already holds the same date and JSON is not written; `absent` (the
  // caller read that no row has the summary's key) skips that lookup.
  Result<std::int64_t> upsert(const MailSummary& summary, bool absent = false);
  // Whether the last upsert wrote its row.
  bool wrote() const { return wrote_; }
  // See mail::cache::index.
  Status index(std::int64_t rowid, const MailSummary& summary, std::optional<std::string_view> body);

 private:
  // The rowid of the summary's row when it holds the date and JSON to write.
  Result<std::optional<std::int64_t>> unchanged(const MailSummary& summary);

  Connection& db_;
  Statement* find_ = nullptr;
  Statement* upsert_ = nullptr;
  Statement* read_ = nullptr;
  Statement* delete_ = nullptr;
  Statement* insert_ = nullptr;
  std::string json_;
  bool wrote_ = false;
  std::string sender_;
};

}  // namespace vrem::mail::cache
