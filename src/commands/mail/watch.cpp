#include "commands/mail/watch.hpp"

#include <nlohmann/json.hpp>

#include "commands/mail/credentials.hpp"

namespace vrem::commands::mail {

void watch_inboxes(platform::shell::App& app, MailState& state,
                   const std::vector<shared::mail::MailAccount>& accounts) {
  state.idle.ensure(
      accounts, [&state](const shared::mail::MailAccount& account) { return auth_for_blocking(state, account); },
      [&app](const std::string& account_id) -> vrem::mail::idle::Announce {
        return [&app, payload = nlohmann::json{{"account_id", account_id}}.dump()] {
          (void)app.emit("mail:news", payload);  // a failed emit changes nothing for the watcher
        };
      });
}

}  // namespace vrem::commands::mail
