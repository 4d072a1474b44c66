// g++ 12 reports a false mismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "commands/notifications.hpp"

namespace vrem::commands::notifications {

asio::awaitable<Result<nlohmann::json>> get_notifications(const vrem::api::RestClient& client) {
  co_return co_await client.get("/app/notifications");
}

}  // namespace vrem::commands::notifications
