#pragma once
// The primary ERP session: its keychain entries and the store file
// "session.json", the start-up restore, the current user with tenants and
// roles, sign-in and sign-out.
//
// Store keys of "session.json": "api_url", "username", "database", "user_id",
// "ui_theme", "accessible_tenants", "role" (and "jwt", left by older
// releases, moved to the keychain at start-up). A reader takes a key only
// when it holds a JSON text ("accessible_tenants": an array).
//
// Keychain: service "vrem-client" holds the ERP password under the user name
// as typed; service "vrem-client-session" the primary session token under
// "session-token". Keychain calls never fail the operation that makes them.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "commands/identity.hpp"
#include "commands/rows_fwd.hpp"
#include "platform/shell.hpp"
#include "shared/result.hpp"
#include "shared/user.hpp"

namespace vrem::platform::store {
class Store;
}

namespace vrem::commands::auth {

using api::RestClient;
using shared::TenantSummary;
using shared::UserInfo;

inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kPasswordService = "vrem-client";
inline constexpr std::string_view kSessionService = "vrem-client-session";
inline constexpr std::string_view kSessionAccount = "session-token";

// Puts a new session in force in one step under the token's lock: `change`
// sets the keys of "session.json", the store is saved, and only when that
// save succeeds does `token` become the client's token. A failed save puts
// the keys back as the file holds them, leaves the token as it was, and is
// the answer.
// With `allowed`, it is asked under the same lock first: when it answers
// false nothing changes and the answer is "not authenticated".
asio::awaitable<Status> commit_session(const RestClient& client, platform::store::Store& store, const std::string& token,
                                       const std::function<void(platform::store::Store&)>& change,
                                       const std::function<bool()>& allowed = {});

// ---- keychain (blocking calls; never fail their caller) ----------------------

struct KeyringEntry {
  std::string service;
  std::string account;
};

// The password entry of `account` in service "vrem-client".
Result<KeyringEntry> keyring_entry(std::string_view account);
// Stores the secret; a failure prints "[keyring] save FAIL user={}: {}".
void save_password_to_keyring(std::string_view account, std::string_view secret);
// The secret, or nothing (no entry, or the keychain failed).
std::optional<std::string> load_password_from_keyring(std::string_view account);
// Removes the entry; every failure is ignored.
void delete_password_from_keyring(std::string_view account);

// The same three for the session token entry.
void save_session_token(std::string_view token);
std::optional<std::string> load_session_token();
void delete_session_token();

// The primary session token (the "session-token" entry), or nothing.
std::optional<std::string> stored_jwt();

// The token of an ERP answer: "result"."access_token" when that is a text,
// else a top-level text "access_token", else nothing.
std::optional<std::string> extract_access_token(const nlohmann::json& answer);

// Hands the saved base URL and session token to the shared client, moving an
// older "jwt" value to the keychain first. Completes only once the client
// holds them, so the first command already sees the restored session. Fails
// only when "session.json" cannot be opened.
asio::awaitable<Status> restore_session(platform::shell::App& app);
// When the keyring was locked at start-up, the session token is read again
// (at most one read at a time; nothing to do otherwise): once the keyring
// is unlocked, a client still without a token gets the stored one, under
// the same origin rule, for the client's address. Every task command runs
// it first.
asio::awaitable<void> restore_after_unlock(platform::shell::App& app);

// ---- current user ------------------------------------------------------------

struct CurrentUserData {
  std::vector<TenantSummary> accessible_tenants;
  std::optional<std::string> user_id;
  std::optional<std::string> ui_theme;
  std::string role;  // "root", "owner" or "member"
  // Why "/me/tenants" could not be read even when asked again (throttled,
  // failing or unreachable): the tenants are then only those of
  // "/current-user", without their flags.
  std::optional<std::string> tenants_incomplete{};

  bool operator==(const CurrentUserData&) const = default;
};

// The failure of a sign-in, tenant switch or refresh whose tenant list came
// incomplete (CurrentUserData::tenants_incomplete): nothing of it is stored.
std::string incomplete_tenants_text(const std::string& why);

// Asks "/current-user", "/me/tenants" (not for root) and, for a root user
// without tenants, "/searches-data-units?qty_docs_page=200". Never fails:
// a failed "/current-user" gives a member without tenants.
asio::awaitable<CurrentUserData> fetch_current_user_data(const RestClient& client, std::string database);

// Appends one tenant per usable index of the parallel arrays (ids, names,
// database names), skipping ids already in `out`.
void collect_tenants(const nlohmann::json& ids, const nlohmann::json& names, const nlohmann::json& database_names,
                     std::string_view role, std::vector<TenantSummary>& out);
// One element of the "docs" of "/me/tenants", or nothing without a
// non-empty "data_unit_name".
std::optional<TenantSummary> tenants_from_me(const nlohmann::json& element);
// Recomputes `role` from the record's database and tenants; true when changed.
bool normalize_user_role(UserInfo& info);
// The profile of `token` fetched on a detached client; never fails.
asio::awaitable<std::pair<std::string, UserInfo>> profile_for_token(const RestClient& client, std::string token,
                                                                    std::string username, std::string database);

// ---- commands ------------------------------------------------------------------

// Null without a session token; the active second identity, or the stored
// primary user. Fails only with the store's error text.
asio::awaitable<Result<std::optional<UserInfo>>> check_auth(const RestClient& client, platform::shell::App& app);
// "not authenticated" without a token; else the user fetched again.
asio::awaitable<Result<UserInfo>> refresh_current_user(const RestClient& client, identity::DualState& dual,
                                                       platform::shell::App& app);
asio::awaitable<Status> persist_ui_theme(identity::DualState& dual, platform::shell::App& app, std::string theme);

// ---- renewing the session -------------------------------------------------------

// Signs a user in on a client of its own: the token and the profile. Changes
// nothing of the running session. Fails with the client's error text or
// "Login response sem access_token".
asio::awaitable<Result<std::pair<std::string, UserInfo>>> authenticate(const RestClient& client, std::string username,
                                                                       std::string password, std::string database);

// What a renewal of the second identity works from, copied under the lock.
struct SecondaryCopy {
  std::string username;
  std::string database;
  std::string password;
  std::optional<std::string> user_id;
  bool impersonated = false;
  std::uint64_t generation = 0;  // DualSession::generation when copied
};

// Nothing while no second identity is active (the caller goes on with the
// primary session); otherwise the renewed profile of the second identity for
// `database` (default: its own), or the error text to answer. A paired login
// signs in again with `password` (default: the one it last used).
asio::awaitable<std::optional<Result<UserInfo>>> reauth_secondary(const RestClient& client, identity::DualState& dual,
                                                                  platform::shell::App& app,
                                                                  std::optional<std::string> database,
                                                                  std::optional<std::string> password);
// The impersonation branch: asks the impersonation again with the stored
// primary token, for `database`.
asio::awaitable<Result<UserInfo>> reimpersonate(const RestClient& client, identity::DualState& dual,
                                                SecondaryCopy copy, std::string database);

// Moves the signed-in user into the tenant `database`: through "/me/session",
// or by signing in again with the stored password ("vrem_data", or when the
// ERP refused the current token).
asio::awaitable<Result<UserInfo>> switch_tenant(const RestClient& client, identity::DualState& dual,
                                                platform::shell::App& app, std::string database);
// Signs in again with the stored user name, database and password.
asio::awaitable<Status> silent_reauth(const RestClient& client, identity::DualState& dual, platform::shell::App& app);

// Signs in: the client's error text, "Login response sem access_token. Body:
// {}" or the store's error text on failure.
asio::awaitable<Result<UserInfo>> login(const RestClient& client, identity::DualState& dual, platform::shell::App& app,
                                        std::string username, std::string password, std::string database);
// Forgets the session (token, second identity, keychain entries, user keys;
// "api_url" stays). Fails only with the store's error text.
asio::awaitable<Status> logout(const RestClient& client, identity::DualState& dual, platform::shell::App& app);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::auth
