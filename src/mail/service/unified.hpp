#pragma once
// The unified inbox and the new-mail check: every account asked at once,
// one outcome per account (a failure never spoils the others), and the one
// merge order of their summaries.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "mail/auth.hpp"
#include "mail/imap/news.hpp"
#include "mail/imap/session_cache.hpp"
#include "mail/service/limits.hpp"
#include "shared/mail_account.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::service {

// A configured account and its login method, or why that could not be built.
struct AccountPair {
  shared::mail::MailAccount account;
  Result<auth::Auth> auth;
};

template <class T>
struct Outcome {
  std::string account_id;
  Result<T> result;
};

// Per pair, in pair order: the failure of its login method at once, else the
// INBOX page at offset 0 with `limit` (as given), under the read time-out.
asio::awaitable<std::vector<Outcome<shared::mail::MailPage>>> list_unified(imap::SessionCache& sessions,
                                                                          std::vector<AccountPair> pairs,
                                                                          std::uint32_t limit, Timings timings = {});

// Per pair, in pair order: the failure of its login method at once, else the
// INBOX check against the account's mark in `marks` (none when absent),
// under the read time-out.
asio::awaitable<std::vector<Outcome<news::CheckResult>>> check_new(imap::SessionCache& sessions,
                                                                  std::vector<AccountPair> pairs, news::Marks marks,
                                                                  Timings timings = {});

// The sort key of a summary's date: whole seconds since the epoch of an
// RFC 3339 timestamp (offset applied, fraction dropped); the lowest value
// for a date that does not read as one.
std::int64_t date_key(std::string_view date);

// All summaries of all lists, newest first by date_key, then account id
// ascending (bytes), then UID descending; stable; cut to `limit`.
std::vector<shared::mail::MailSummary> merge_unified(std::vector<std::vector<shared::mail::MailSummary>> lists,
                                                     std::uint32_t limit);

inline constexpr std::uint32_t kUncut = std::numeric_limits<std::uint32_t>::max();

}  // namespace vrem::mail::service
