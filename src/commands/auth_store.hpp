#pragma once
// Access to "session.json" for the session commands: opening and saving on
// the blocking pool, and the typed reads of its keys.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/store.hpp"
#include "shared/result.hpp"
#include "shared/user.hpp"

namespace vrem::commands::auth {

using SessionStore = std::shared_ptr<platform::store::Store>;

// Opens "session.json"; the store's error text on failure.
asio::awaitable<Result<SessionStore>> open_session_store();
// Saves the store; the store's error text on failure.
asio::awaitable<Status> save_session_store(SessionStore store);

// The key's value when it is a JSON text.
std::optional<std::string> text_key(const platform::store::Store& store, std::string_view key);
// "accessible_tenants" as tenants; empty when missing, not an array or unreadable.
std::vector<shared::TenantSummary> stored_tenants(const platform::store::Store& store);

// The "/login" form: "username", "password", "database_name", in this order.
platform::http::Pairs login_form(std::string username, std::string password, std::string database);

struct CurrentUserData;
// Writes the facts of a fetch: a missing id or theme removes its key;
// "accessible_tenants" becomes a JSON array (empty if it cannot be written).
void store_user_facts(platform::store::Store& store, const CurrentUserData& data);

}  // namespace vrem::commands::auth
