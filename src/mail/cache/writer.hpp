#pragma once
// The statements that write summaries and their full-text rows, prepared on
// first use and stepped for every summary of one call (there is no statement
// cache across calls). Inside the caller's transaction.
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

  // The summary's row inserted or updated in place; its rowid.
  Result<std::int64_t> upsert(const MailSummary& summary);
  // See mail::cache::index.
  Status index(std::int64_t rowid, const MailSummary& summary, std::optional<std::string_view> body);

 private:
  Connection& db_;
  std::optional<Statement> upsert_;
  std::optional<Statement> read_;
  std::optional<Statement> delete_;
  std::optional<Statement> insert_;
  std::string json_;
  std::string sender_;
};

}  // namespace vrem::mail::cache
