#pragma once
// The user's ERP notifications.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/result.hpp"

namespace vrem::commands::notifications {

// GET "/app/notifications"; the client's failure text unchanged.
asio::awaitable<Result<nlohmann::json>> get_notifications(const vrem::api::RestClient& client);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::notifications
