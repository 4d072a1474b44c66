/*
 * Makes one new-mail pass over the stored accounts: it loads them, sees to their watchers, gathers
 * the logins, checks against the stored marks and merges what was found. The lock spans everything
 * from the loading of the marks to their saving, so two passes cannot overwrite each other's
 * marks.
 */
#include "commands/mail/check.hpp"

#include <utility>
#include <vector>

#include "commands/mail/credentials.hpp"
#include "commands/mail/watch.hpp"
#include "commands/rows.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/imap/news.hpp"
#include "mail/service/unified.hpp"

namespace vrem::commands::mail {

namespace service = vrem::mail::service;
namespace news = vrem::mail::news;
using shared::mail::MailAccount;
using shared::mail::MailAccountError;
using shared::mail::MailNews;
using shared::mail::MailSummary;

asio::awaitable<Result<MailNews>> mail_check_new(platform::shell::App& app, MailState& state) {
  auto pass = co_await state.check_lock.acquire();  // released on every way out
  auto list = co_await vrem::mail::accounts::load();
  if (!list) co_return fail(std::move(list.error()));

  co_await watch_inboxes(app, state, *list);
  // Every account's login, whatever its notify flag.
  std::vector<service::AccountPair> pairs;
  pairs.reserve(list->size());
  for (const auto& account : *list) {
    // The login is not tested here: a failed one goes into the pair as it is, so an account
    // without its password does not end the pass for the others.
    auto login = co_await auth_for(state, account);
    pairs.push_back(service::AccountPair{account, std::move(login)});
  }

  auto marks = co_await news::load_marks();
  if (!marks) co_return fail(std::move(marks.error()));
  // A copy from before the pass, needed because the loop below changes *marks in place.
  const news::Marks loaded = *marks;

  auto outcomes = co_await service::check_new(state.sessions, std::move(pairs), *marks, state.service_timings);
  MailNews answer;
  std::vector<std::vector<MailSummary>> lists;
  for (auto& o : outcomes) {
    if (!o.result) {
      // A failed account keeps its old mark, so its next check starts from the same point.
      answer.errors.push_back(MailAccountError{std::move(o.account_id), std::move(o.result.error())});
      continue;
    }
    lists.push_back(std::move(o.result->summaries));
    if (o.result->new_mark) (*marks)[o.account_id] = *o.result->new_mark;
  }
  answer.messages = service::merge_unified(std::move(lists), service::kUncut);

  // A pass that moved no mark writes nothing.
  if (*marks != loaded)
    if (auto saved = co_await news::save_marks(std::move(*marks)); !saved) co_return fail(std::move(saved.error()));
  co_return answer;
}

// ---- router rows -----------------------------------------------------------

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_check_new>("mail_check_new"),
};

}  // namespace

std::span<const rows::Command> check_rows() { return kRows; }

}  // namespace vrem::commands::mail
