#include "commands/mail/watch.hpp"

#include <nlohmann/json.hpp>

namespace vrem::commands::mail {

void watch_inboxes(platform::shell::App& app, MailState& state,
                   const std::vector<shared::mail::MailAccount>& accounts,
                   const vrem::mail::idle::AuthBuilder& auth_for) {
  state.idle.ensure(accounts, auth_for, [&app](const std::string& account_id) -> vrem::mail::idle::Announce {
    return [&app, payload = nlohmann::json{{"account_id", account_id}}.dump()] {
      (void)app.emit("mail:news", payload);  // a failed emit changes nothing for the watcher
    };
  });
}

}  // namespace vrem::commands::mail
