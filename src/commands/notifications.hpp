#pragma once
// The user's ERP notifications.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "shared/result.hpp"

namespace vrem::commands::notifications {

// GET "/app/notifications"; the client's failure text unchanged.
asio::awaitable<Result<nlohmann::json>> get_notifications(const vrem::api::RestClient& client);

}  // namespace vrem::commands::notifications
