#pragma once
// The new-mail check of an account's INBOX and the marks it leaves.
//
// A `Mark` is where the last check stopped: the INBOX's UIDVALIDITY and
// UIDNEXT. A check compares the current UIDNEXT with it, searches the new UID
// range for unseen messages and fetches the summaries of the newest 50. The
// marks of all accounts live under "inbox_marks" of the shared "mail.json"
// store, next to the account list; only that key is read and written here.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/error.hpp"
#include "mail/imap/connection.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::news {

struct Mark {
  std::uint32_t uidvalidity = 0;  // 0 when the server reported none
  std::uint32_t uidnext = 0;      // every UID from here on is new for the next check
  bool operator==(const Mark&) const = default;
};

using Marks = std::map<std::string, Mark, std::less<>>;

inline constexpr std::string_view kMarksKey = "inbox_marks";
inline constexpr std::size_t kMostSummaries = 50;

struct CheckResult {
  std::vector<shared::mail::MailSummary> summaries;  // newest first, none seen
  std::optional<Mark> new_mark;                       // absent: the stored mark stays
};

// Runs inside the session runner, which owns the session and the time-out.
asio::awaitable<std::expected<CheckResult, MailError>> check_inbox(imap::Session& session, std::string account_id,
                                                                   std::optional<Mark> mark);

// At most `limit` UIDs: the highest, highest first, each once.
std::vector<std::uint32_t> pick_recent(std::vector<std::uint32_t> uids, std::size_t limit);

// {"uidvalidity": n, "uidnext": m}, or the array [n, m]; members in any order,
// others ignored; a missing member or a value outside 32 bits unsigned is no mark.
std::optional<Mark> mark_from_json(const nlohmann::json& value);
// Written {"uidvalidity": n, "uidnext": m}, in this order.
nlohmann::ordered_json mark_to_json(const Mark& mark);
// A whole "inbox_marks" value: absent when it is no object or any member is no mark.
std::optional<Marks> marks_from_json(const nlohmann::json& value);
nlohmann::ordered_json marks_to_json(const Marks& marks);

// The store operations (file work: call them off the task threads, or use the
// awaitable forms).
Result<Marks> load_marks_blocking();
Status save_marks_blocking(const Marks& marks);
Status forget_mark_blocking(std::string_view account_id);

asio::awaitable<Result<Marks>> load_marks();
asio::awaitable<Status> save_marks(Marks marks);
asio::awaitable<Status> forget_mark(std::string account_id);

}  // namespace vrem::mail::news
