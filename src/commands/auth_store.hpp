#pragma once
// Access to "session.json" for the session commands: opening and saving on
// the blocking pool, and the typed reads of its keys.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/identity.hpp"
#include "platform/http.hpp"
#include "platform/store.hpp"
#include "shared/result.hpp"
#include "shared/user.hpp"

namespace vrem::commands::auth {

using SessionStore = std::shared_ptr<platform::store::Store>;

// Opens "session.json"; the store's error text on failure.
asio::awaitable<Result<SessionStore>> open_session_store();
// Saves the store; the store's error text on failure, with the keys put
// back as the file holds them.
asio::awaitable<Status> save_session_store(SessionStore store);

// The key's value when it is a JSON text.
std::optional<std::string> text_key(const platform::store::Store& store, std::string_view key);
// "accessible_tenants" as tenants; empty when missing, not an array or unreadable.
std::vector<shared::TenantSummary> stored_tenants(const platform::store::Store& store);

// The "/login" form: "username", "password", "database_name", in this order.
platform::http::Pairs login_form(std::string username, std::string password, std::string database);

// ---- the origin the session's secrets were given at -----------------------------
//
// Beside the token and the password, the keychain holds what they belong to
// (service "vrem-client-session", account "session-binding"): for each, the
// origin (scheme, host, port) of the ERP that issued or accepted it and the
// SHA-256 digest of that very secret, and for the password its user name.
// A secret is used only at its own origin, and only while it is the secret
// of that digest. Blocking calls (the keychain); none fails its caller.

inline constexpr std::string_view kBindingAccount = "session-binding";

// The origin of a base URL as the client sends to it; the text itself when
// it is no URL (so that only the same text matches it).
std::string origin_of(std::string_view base_url);
// After a sign-in at `origin`: the token and the password of `username`.
void bind_session(std::string_view origin, std::string_view token, std::string_view username,
                  std::string_view password);
// After a renewal at `origin`: the token; the password's binding stays.
void bind_session_token(std::string_view origin, std::string_view token);
// The stored password of `username` when it was given at `origin`.
std::optional<std::string> load_bound_password(std::string_view username, std::string_view origin);
void delete_session_binding();

// ---- a sign-out sticks ----------------------------------------------------------
//
// A renewal of the primary session (silent re-login, tenant switch) takes the
// sign-out count when it begins and stores its token, its keys and its
// keychain entries only while the count has not moved.

// The sign-out count now.
std::uint64_t signouts_now(identity::DualState& dual);
// Whether no sign-out came after `seen`.
bool no_signout_since(identity::DualState& dual, std::uint64_t seen);
// Runs `write` (the keychain writes of a renewal; blocking) unless a sign-out
// came after `seen`, one at a time with the sign-out's removals, so that no
// renewed secret lands after them. Whether it ran.
bool write_renewed_secrets(identity::DualState& dual, std::uint64_t seen, const std::function<void()>& write);
// Runs the sign-out's keychain removals (blocking), one at a time with
// write_renewed_secrets.
void remove_session_secrets(const std::function<void()>& remove);

struct CurrentUserData;
// Writes the facts of a fetch: a missing id or theme removes its key;
// "accessible_tenants" becomes a JSON array (empty if it cannot be written).
void store_user_facts(platform::store::Store& store, const CurrentUserData& data);

}  // namespace vrem::commands::auth
