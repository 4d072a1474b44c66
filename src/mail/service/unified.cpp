/*
 * Asks several accounts at once with one coroutine each, and separately orders the summaries they
 * yield. list_unified and check_new share a shape: copy the ids and pick the executors, move the
 * pairs into tasks, then hand everything to join_all. Ids, executors and tasks must stay aligned
 * by index, since a task that throws is matched to its account only by position. Ordinary failures
 * travel as values inside an Outcome. merge_unified does no I/O: it sorts by the number date_key
 * makes of each date.
 */
#include "mail/service/unified.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "mail/service/join.hpp"
#include "mail/service/service.hpp"
#include "shared/civil.hpp"

namespace vrem::mail::service {

namespace {

using shared::mail::MailPage;
using shared::mail::MailSummary;

// The pointer must not be null, because rethrowing a null exception_ptr is undefined.
std::string task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "erro desconhecido";
  }
}

template <class T>
auto failed_task(const std::vector<std::string>& ids) {
  // The handler holds its own copy of the ids, so it does not depend on the caller's vector
  // staying alive.
  return [ids](std::size_t i, std::exception_ptr e) {
    return Outcome<T>{ids[i], fail(task_failure(e))};
  };
}

asio::awaitable<Outcome<MailPage>> inbox_page(imap::SessionCache& sessions, AccountPair pair, std::uint32_t limit,
                                              Timings timings) {
  // Copied first, because the account is moved into the call below while the outcome still needs
  // its id.
  std::string id = pair.account.id;
  if (!pair.auth) co_return Outcome<MailPage>{std::move(id), fail(std::move(pair.auth.error()))};
  auto got = co_await page(sessions, std::move(pair.account), std::move(*pair.auth), "INBOX", 0, limit, timings);
  co_return Outcome<MailPage>{std::move(id), std::move(got)};
}

asio::awaitable<Outcome<news::CheckResult>> inbox_news(imap::SessionCache& sessions, AccountPair pair,
                                                       std::optional<news::Mark> mark, Timings timings) {
  std::string id = pair.account.id;
  if (!pair.auth) co_return Outcome<news::CheckResult>{std::move(id), fail(std::move(pair.auth.error()))};
  // The lambda captures id and mark by value, so it does not refer to this coroutine's locals.
  auto got = co_await sessions.run(std::move(pair.account), std::move(*pair.auth), timings.read,
                                   [id, mark](imap::Session& s) { return news::check_inbox(s, id, mark); });
  if (!got) co_return Outcome<news::CheckResult>{std::move(id), fail(std::move(got.error()).into_text())};
  co_return Outcome<news::CheckResult>{std::move(id), std::move(*got)};
}

// Each account's task starts where its session's operations run, so that
// the accounts' pages are read and parsed on threads of their own.
std::vector<asio::any_io_executor> homes_of(imap::SessionCache& sessions, const std::vector<AccountPair>& pairs) {
  std::vector<asio::any_io_executor> homes;
  homes.reserve(pairs.size());
  // A pair without a login method gets an empty executor instead of being skipped, which keeps the
  // indexes in step with the tasks.
  for (const auto& p : pairs) homes.push_back(p.auth ? sessions.home(p.account.id) : asio::any_io_executor());
  return homes;
}

std::vector<std::string> ids_of(const std::vector<AccountPair>& pairs) {
  std::vector<std::string> ids;
  ids.reserve(pairs.size());
  for (const auto& p : pairs) ids.push_back(p.account.id);
  return ids;
}

// Reads `width` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  // On failure pos stays where it was, though out may already be overwritten. Reading 4 digits of
  // "2024-05" at 0 gives 2024 and moves pos to 4.
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// Consumes one character if it is among any_of; otherwise, or at the end of the text, pos does not
// move.
bool expect(std::string_view s, std::size_t& pos, std::string_view any_of) {
  if (pos >= s.size() || any_of.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

asio::awaitable<std::vector<Outcome<MailPage>>> list_unified(imap::SessionCache& sessions,
                                                             std::vector<AccountPair> pairs, std::uint32_t limit,
                                                             Timings timings) {
  // Both lists must be built before the loop below moves the accounts out of the pairs.
  auto ids = ids_of(pairs);
  auto homes = homes_of(sessions, pairs);
  std::vector<asio::awaitable<Outcome<MailPage>>> tasks;
  tasks.reserve(pairs.size());
  for (auto& p : pairs) tasks.push_back(inbox_page(sessions, std::move(p), limit, timings));
  co_return co_await detail::join_all(std::move(tasks), failed_task<MailPage>(ids), std::move(homes));
}

asio::awaitable<std::vector<Outcome<news::CheckResult>>> check_new(imap::SessionCache& sessions,
                                                                  std::vector<AccountPair> pairs, news::Marks marks,
                                                                  Timings timings) {
  auto ids = ids_of(pairs);
  auto homes = homes_of(sessions, pairs);
  std::vector<asio::awaitable<Outcome<news::CheckResult>>> tasks;
  tasks.reserve(pairs.size());
  for (auto& p : pairs) {
    std::optional<news::Mark> mark;
    // The mark is looked up in a statement of its own, before p is moved from and its id lost.
    if (auto it = marks.find(p.account.id); it != marks.end()) mark = it->second;
    tasks.push_back(inbox_news(sessions, std::move(p), mark, timings));
  }
  co_return co_await detail::join_all(std::move(tasks), failed_task<news::CheckResult>(ids), std::move(homes));
}

// Parses strictly from left to right, then combines the fields: "1970-01-02T01:00:00+01:00" gives
// 1 day + 3600 - 3600 = 86400.
std::int64_t date_key(std::string_view s) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, "-") || !digits(s, pos, 2, month) || !expect(s, pos, "-") ||
      !digits(s, pos, 2, day) || !expect(s, pos, "Tt ") || !digits(s, pos, 2, hour) || !expect(s, pos, ":") ||
      !digits(s, pos, 2, minute) || !expect(s, pos, ":") || !digits(s, pos, 2, second))
    return lowest;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A point needs at least one digit after it, so "12:00:00.Z" is rejected.
    if (pos == start) return lowest;
  }
  std::int64_t offset = 0;
  // UTC leaves the offset at 0, so there is nothing to do here.
  if (expect(s, pos, "Zz")) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ":") || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return lowest;
    // "-03:30" gives -12600, and subtracting that below moves the local time forward to UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return lowest;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. Trailing text is rejected, and second 60 is
  // accepted for leap seconds, giving the same key as second 0 of the next minute.
  if (pos != s.size() || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 60)
    return lowest;
  const std::int64_t days =
      shared::civil::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * shared::civil::kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
}

std::vector<MailSummary> merge_unified(std::vector<std::vector<MailSummary>> lists, std::uint32_t limit) {
  // Sorting these small entries avoids swapping whole summaries; the pointers hold because lists
  // is not resized before the final move.
  struct Entry {
    std::int64_t key;
    std::size_t at;  // position in the concatenation: keeps the sort stable
    MailSummary* summary;
  };
  std::vector<Entry> all;
  for (auto& list : lists)
    for (auto& s : list) all.push_back({date_key(s.date), all.size(), &s});
  // Unreadable dates have the lowest key and so come last. The position breaks the remaining ties,
  // as std::sort alone does not keep equal elements in order.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    if (a.summary->account_id != b.summary->account_id) return a.summary->account_id < b.summary->account_id;
    if (a.summary->uid != b.summary->uid) return a.summary->uid > b.summary->uid;
    return a.at < b.at;
  });
  // Cut only after sorting, so the newest remain whichever list they came from.
  if (all.size() > limit) all.resize(limit);
  std::vector<MailSummary> out;
  out.reserve(all.size());
  for (auto& e : all) out.push_back(std::move(*e.summary));
  return out;
}

}  // namespace vrem::mail::service
