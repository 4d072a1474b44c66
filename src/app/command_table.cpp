// The command table: the rows of every command area, gathered once. Areas
// follow each other in the order of their first command in the handler
// table, and each area keeps that table's order among its own rows; lookup
// is by name, so the order is only the table's reading order.
#include <vector>

#include "app/router.hpp"
#include "commands/api.hpp"
#include "commands/api_explorer.hpp"
#include "commands/auth.hpp"
#include "commands/calendar.hpp"
#include "commands/chat.hpp"
#include "commands/conversations.hpp"
#include "commands/google_oauth.hpp"
#include "commands/identity.hpp"
#include "commands/jobs.hpp"
#include "commands/mail/accounts.hpp"
#include "commands/mail/attachment.hpp"
#include "commands/mail/check.hpp"
#include "commands/mail/flags.hpp"
#include "commands/mail/folders.hpp"
#include "commands/mail/reading.hpp"
#include "commands/mail/search.hpp"
#include "commands/mail/send.hpp"
#include "commands/mail/settings.hpp"
#include "commands/mail/staging.hpp"
#include "commands/mail_ai.hpp"
#include "commands/notifications.hpp"
#include "commands/provider.hpp"
#include "commands/updater.hpp"

namespace vrem::app::router {

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (std::span<const Command> area : {
             router::command_rows(),                // ping, spike_emit, toggle_devtools
             commands::google_oauth::command_rows(),
             commands::mail::account_rows(),
             commands::mail::search_rows(),
             commands::mail::settings_rows(),
             commands::mail::staging_rows(),
             commands::mail::send_rows(),
             commands::mail::reading_rows(),
             commands::mail_ai::command_rows(),
             commands::conversations::command_rows(),
             commands::provider::command_rows(),
             commands::chat::command_rows(),
             commands::mail::folder_rows(),
             commands::mail::check_rows(),
             commands::mail::flag_rows(),
             commands::mail::attachment_rows(),
             commands::jobs::command_rows(),
             commands::api_explorer::command_rows(),
             commands::notifications::command_rows(),
             commands::updater::command_rows(),
             commands::identity::command_rows(),
             commands::auth::command_rows(),
             commands::api::command_rows(),
             commands::calendar::command_rows(),
         })
      all.insert(all.end(), area.begin(), area.end());
    return all;
  }();
  return table;
}

}  // namespace vrem::app::router
