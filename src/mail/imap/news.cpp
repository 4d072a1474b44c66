#include "mail/imap/news.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "mail/accounts/accounts.hpp"
#include "mail/imap/ops.hpp"
#include "mail/mime/parse.hpp"
#include "platform/runtime.hpp"
#include "platform/store.hpp"

namespace vrem::mail::news {

namespace {

constexpr std::string_view kMailbox = "INBOX";
constexpr std::string_view kStatusItems = "(UIDNEXT UIDVALIDITY)";
constexpr std::string_view kFetchItems = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";
// The most messages one SEARCH asks about: its answer stays this many UIDs
// at most, however many unseen messages arrived.
constexpr std::uint32_t kSearchWindow = 10000;

MailError no_uidnext() {
  return MailError{"IMAP (entrada): o servidor não informou o UIDNEXT da Caixa de Entrada.", std::nullopt,
                   MailErrorKind::Final};
}

std::optional<std::uint32_t> u32(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<std::shared_ptr<platform::store::Store>> open_store() {
  auto st = platform::store::open(accounts::kStoreFile);
  if (!st) return fail(fmt::format("Não consegui abrir as marcas da Caixa de Entrada: {}", st.error()));
  return st;
}

}  // namespace

std::vector<std::uint32_t> pick_recent(std::vector<std::uint32_t> uids, std::size_t limit) {
  std::sort(uids.begin(), uids.end(), std::greater<>());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > limit) uids.resize(limit);
  return uids;
}

asio::awaitable<std::expected<CheckResult, MailError>> check_inbox(imap::Session& session, std::string account_id,
                                                                   std::optional<Mark> mark) {
  // Where INBOX is not the session's selection, STATUS tells whether
  // anything arrived without changing the selection (the folder selected
  // for the pages stays so); only new mail has INBOX examined, for the
  // SEARCH. A selected INBOX is examined again: a STATUS of the selected
  // mailbox may answer what the session saw when it selected it (RFC 3501
  // 6.3.10).
  std::optional<imap::SelectedMailbox> opened;
  std::uint32_t uidvalidity = 0;
  std::optional<std::uint32_t> uidnext;
  auto examine = [&]() -> asio::awaitable<std::expected<void, MailError>> {
    auto box = co_await ops::open_folder(session, std::string(kMailbox), false);
    if (!box) co_return std::unexpected(std::move(box.error()));
    opened = std::move(*box);
    co_return std::expected<void, MailError>{};
  };
  if (session.selected() == kMailbox) {
    // Examined anew rather than brought up to date: a kept selection's UIDNEXT is the one it opened with.
    auto box = co_await session.examine(kMailbox);
    if (!box) co_return std::unexpected(MailError::from(box.error()));
    opened = std::move(*box);
    uidvalidity = opened->uidvalidity.value_or(0);
    uidnext = opened->uidnext;
  }
  if (!uidnext) {
    auto status = co_await session.status(kMailbox, kStatusItems);
    if (!status) co_return std::unexpected(MailError::from(status.error()));
    uidnext = status->uidnext;
    // EXAMINE's UIDVALIDITY holds where INBOX was examined.
    if (!opened) uidvalidity = status->uidvalidity.value_or(0);
  }
  if (!uidnext || *uidnext == 0) co_return std::unexpected(no_uidnext());

  Mark current{uidvalidity, *uidnext};
  if (mark && mark->uidvalidity == uidvalidity && mark->uidnext == *uidnext) co_return CheckResult{};
  if (!mark || mark->uidvalidity != uidvalidity || *uidnext < mark->uidnext) co_return CheckResult{{}, current};
  if (!opened) {
    if (auto r = co_await examine(); !r) co_return std::unexpected(std::move(r.error()));
    // Renumbered between the STATUS and the EXAMINE: told as a new mark.
    if (opened->uidvalidity.value_or(0) != uidvalidity)
      co_return CheckResult{{}, Mark{opened->uidvalidity.value_or(0), opened->uidnext.value_or(*uidnext)}};
  }

  std::uint32_t first = mark->uidnext;
  std::uint32_t last = *uidnext - 1;
  // UIDs grow with the message numbers, so the messages past the mark are
  // the newest ones: at most `span` of them, at the top of the mailbox. A
  // short range is one SEARCH; a long one is searched in windows of
  // message numbers from the top down, until the newest are found.
  const std::uint64_t span = std::uint64_t{last} - first + 1;
  std::vector<std::uint32_t> found;
  auto search = [&](std::string criteria) -> asio::awaitable<std::expected<void, MailError>> {
    auto r = co_await session.uid_search(criteria);
    if (!r) co_return std::unexpected(MailError::from(r.error()));
    std::erase_if(*r, [&](std::uint32_t uid) { return uid < first || uid > last; });
    found.insert(found.end(), r->begin(), r->end());
    co_return std::expected<void, MailError>{};
  };
  if (span <= kSearchWindow || opened->exists == 0) {
    if (auto r = co_await search(fmt::format("UID {}:{} UNSEEN", first, last)); !r) co_return std::unexpected(r.error());
  } else {
    const std::uint32_t bottom = span >= opened->exists ? 1 : opened->exists - static_cast<std::uint32_t>(span) + 1;
    for (std::uint32_t top = opened->exists;;) {
      const std::uint32_t low = top - bottom + 1 > kSearchWindow ? top - kSearchWindow + 1 : bottom;
      if (auto r = co_await search(fmt::format("{}:{} UID {}:{} UNSEEN", low, top, first, last)); !r)
        co_return std::unexpected(r.error());
      if (found.size() >= kMostSummaries || low == bottom) break;
      top = low - 1;
    }
  }
  auto chosen = pick_recent(std::move(found), kMostSummaries);
  if (chosen.empty()) co_return CheckResult{{}, current};

  // One summary per asked UID, made as its response arrives, as a page makes
  // its lines: a later response for it brings its flags. A server may add
  // FETCH responses of its own (flag changes of other messages), any number
  // of them; only the asked UIDs count, and the rest go as they arrive.
  std::vector<std::optional<shared::mail::MailSummary>> lines(chosen.size());  // in the order of chosen
  auto fetched =
      co_await session.uid_fetch_each(fmt::format("{}", fmt::join(chosen, ",")), kFetchItems, [&](imap::Fetch&& item) {
        if (!item.uid) return;
        auto at = std::lower_bound(chosen.begin(), chosen.end(), *item.uid, std::greater<>());
        if (at == chosen.end() || *at != *item.uid) return;
        auto& slot = lines[static_cast<std::size_t>(at - chosen.begin())];
        if (slot) parse::merge_fetch(*slot, item);
        else if (item.envelope || item.unreadable)
          slot = parse::summary_from_fetch(item, account_id, kMailbox, uidvalidity);
      });
  if (!fetched) co_return std::unexpected(MailError::from(fetched.error()));
  CheckResult out{{}, current};
  for (auto& summary : lines)  // highest UID first, as chosen
    if (summary && !summary->seen) out.summaries.push_back(std::move(*summary));
  co_return out;
}

// ------------------------------------------------------------------- JSON

std::optional<Mark> mark_from_json(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    auto v = u32(value[0]);
    auto n = u32(value[1]);
    if (!v || !n) return std::nullopt;
    return Mark{*v, *n};
  }
  if (!value.is_object()) return std::nullopt;
  auto v = value.find("uidvalidity");
  auto n = value.find("uidnext");
  if (v == value.end() || n == value.end()) return std::nullopt;
  auto vv = u32(*v);
  auto nn = u32(*n);
  if (!vv || !nn) return std::nullopt;
  return Mark{*vv, *nn};
}

nlohmann::ordered_json mark_to_json(const Mark& mark) {
  return nlohmann::ordered_json{{"uidvalidity", mark.uidvalidity}, {"uidnext", mark.uidnext}};
}

std::optional<Marks> marks_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Marks out;
  for (const auto& [id, v] : value.items()) {
    auto m = mark_from_json(v);
    if (!m) return std::nullopt;
    out.emplace(id, *m);
  }
  return out;
}

nlohmann::ordered_json marks_to_json(const Marks& marks) {
  auto o = nlohmann::ordered_json::object();
  for (const auto& [id, m] : marks) o[id] = mark_to_json(m);
  return o;
}

// ------------------------------------------------------------------ store

Result<Marks> load_marks_blocking() {
  auto st = open_store();
  if (!st) return fail(std::move(st.error()));
  auto value = (*st)->get(kMarksKey);
  if (!value) return Marks{};
  return marks_from_json(*value).value_or(Marks{});
}

Status save_marks_blocking(const Marks& marks) {
  auto st = open_store();
  if (!st) return fail(std::move(st.error()));
  auto& store = **st;
  auto previous = store.get(kMarksKey);
  store.set_ordered(std::string(kMarksKey), marks_to_json(marks));
  if (auto saved = store.save(); !saved) {
    // What is on disk stays in effect; the next check covers the range again.
    if (previous)
      store.set(std::string(kMarksKey), std::move(*previous));
    else
      store.remove(kMarksKey);
    return fail(fmt::format("Não consegui gravar as marcas da Caixa de Entrada: {}", saved.error()));
  }
  return {};
}

Status forget_mark_blocking(std::string_view account_id) {
  auto marks = load_marks_blocking();
  if (!marks) return fail(std::move(marks.error()));
  auto it = marks->find(account_id);
  if (it == marks->end()) return {};
  marks->erase(it);
  return save_marks_blocking(*marks);
}

asio::awaitable<Result<Marks>> load_marks() {
  co_return co_await platform::run_blocking([] { return load_marks_blocking(); });
}

asio::awaitable<Status> save_marks(Marks marks) {
  co_return co_await platform::run_blocking([marks = std::move(marks)] { return save_marks_blocking(marks); });
}

asio::awaitable<Status> forget_mark(std::string account_id) {
  co_return co_await platform::run_blocking(
      [account_id = std::move(account_id)] { return forget_mark_blocking(account_id); });
}

}  // namespace vrem::mail::news
