/*
 * Links the IDLE watchers to the page: each watcher gets its login from `auth_for` and a callback
 * that emits the news event.
 */
#include "commands/mail/watch.hpp"

#include <nlohmann/json.hpp>

#include "commands/mail/credentials.hpp"

namespace vrem::commands::mail {

asio::awaitable<void> watch_inboxes(platform::shell::App& app, MailState& state,
                                    std::vector<shared::mail::MailAccount> accounts) {
  co_await state.idle.ensure(
      std::move(accounts), [&state](const shared::mail::MailAccount& account) { return auth_for(state, account); },
      [&app](const std::string& account_id) -> vrem::mail::idle::Announce {
        // The payload is built once per account; `app` is held by reference and must outlive the
        // watchers.
        return [&app, payload = nlohmann::json{{"account_id", account_id}}.dump()] {
          (void)app.emit("mail:news", payload);  // a failed emit changes nothing for the watcher
        };
      });
}

}  // namespace vrem::commands::mail
