#pragma once
// The second identity (impersonation or paired login), held in memory only,
// and the commands that start, switch and end it.
//
// While a second identity is active the shared ERP client carries its token.
// Every change of the held identity that also changes the client's token is
// made in one step under the token's write lock (RestClient::change_jwt), so
// a request never goes out as an identity the state no longer shows.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/rest_client.hpp"
#include "commands/rows_fwd.hpp"
#include "platform/shell.hpp"
#include "shared/result.hpp"
#include "shared/user.hpp"

namespace vrem::commands::identity {

struct Secondary {
  std::string token;
  shared::UserInfo info;
  std::string password;  // a paired login's; empty for an impersonation
  bool impersonated = false;
};

// What the state yields when the second identity has just become active.
using Activated = std::pair<std::string, shared::UserInfo>;

struct DualSession {
  std::optional<Secondary> secondary;
  bool active = false;
  // Advanced each time a second identity is stored, so that a renewal begun
  // for one identity can tell whether that same identity is still held.
  std::uint64_t generation = 0;
  // Advanced by each sign-out, so that a renewal of the primary session begun
  // before one stores nothing after it.
  std::uint64_t signouts = 0;

  // Holds `next` as the active second identity: "dual-already-paired" when
  // one is held already, "dual-same-kind" unless exactly one of the primary
  // role and the new one is "root".
  Status attach(std::string_view primary_role, Secondary next);
  // Drops an inactive held identity and attaches `next`:
  // "impersonate-root-secondary" while one is active (nothing changes);
  // "dual-same-kind" as attach (the old identity stays dropped).
  Status replace_with_impersonation(std::string_view primary_role, Secondary next);
  // Drops a held impersonation, active or not; "dual-not-impersonated"
  // otherwise.
  Status end_impersonation();
  // Flips `active`: the second identity's token and profile when it has just
  // become active, nothing when the primary has; "dual-no-secondary" without
  // one.
  Result<std::optional<Activated>> toggle();
};

// One DualSession behind a plain mutex, held only for a read or an update
// and never across a suspension.
class DualState {
 public:
  class Guard {
   public:
    Guard(std::mutex& mu, DualSession& s) : lock_(mu), session_(&s) {}
    DualSession* operator->() const { return session_; }
    DualSession& operator*() const { return *session_; }

   private:
    std::unique_lock<std::mutex> lock_;
    DualSession* session_;
  };
  Guard lock() { return Guard(mu_, session_); }

 private:
  std::mutex mu_;
  DualSession session_;
};

// Exactly 24 ASCII hexadecimal digits, nothing trimmed.
bool valid_user_id(std::string_view id);

// Which second identity is held, whether it is active, and whether it is an
// impersonation; all false without one.
shared::IdentityStatus identity_status(DualState& dual);

// A copy of the active second identity's profile; nothing when none is held,
// it is inactive, or no DualState is registered.
std::optional<shared::UserInfo> active_secondary_info(platform::shell::App& app);

// ---- commands ------------------------------------------------------------------

// Signs a second account in beside the current identity and makes it active.
asio::awaitable<Result<shared::UserInfo>> dual_login(const api::RestClient& client, DualState& dual,
                                                     platform::shell::App& app, std::string username,
                                                     std::string password, std::string database);
// A root identity acts as the user `user_id` in `database`.
asio::awaitable<Result<shared::UserInfo>> impersonate_user(const api::RestClient& client, DualState& dual,
                                                           platform::shell::App& app, std::string user_id,
                                                           std::string username, std::string database);
// Flips between the two identities; the profile of the one now active.
asio::awaitable<Result<shared::UserInfo>> switch_identity(const api::RestClient& client, DualState& dual,
                                                          platform::shell::App& app);
// Drops an impersonation and returns to the primary user.
asio::awaitable<Result<shared::UserInfo>> end_impersonation(const api::RestClient& client, DualState& dual,
                                                            platform::shell::App& app);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::identity
