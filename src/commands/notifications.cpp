/*
 * Answers its one command by awaiting a GET on the shared REST client and handing the JSON or
 * error back untouched; the call itself carries no arguments.
 */
#include "commands/notifications.hpp"

#include "commands/rows.hpp"

namespace vrem::commands::notifications {

asio::awaitable<Result<nlohmann::json>> get_notifications(const vrem::api::RestClient& client) {
  co_return co_await client.get("/app/notifications");
}

// ---- router rows -----------------------------------------------------------

namespace {
constexpr rows::Command kRows[] = {
    rows::task<&get_notifications>("get_notifications"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::notifications
