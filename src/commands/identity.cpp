/*
 * Keeps a second identity beside the primary one and moves the shared client's token between them.
 * Login and impersonation check their preconditions, make their network calls without the lock,
 * and then commit inside change_jwt, where the session and the token change together. The state
 * may have moved on during those calls, so the DualSession methods check again at the commit, and
 * their result decides both whether the token is written and what the command returns. Switching
 * and ending read the stored primary token beforehand, so that the commit can put it back.
 */
#include "commands/identity.hpp"

#include "commands/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/auth.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"
#include "shared/text.hpp"

namespace vrem::commands::identity {

using nlohmann::json;
using shared::UserInfo;

namespace {

// Roles are compared with this text exactly, so "Root" would count as not root.
constexpr std::string_view kRoot = "root";

// The DualState lock is taken only in plain functions and in the token
// changes below, never across a suspension.
bool holds_secondary(DualState& dual) { return dual.lock()->secondary.has_value(); }

bool secondary_active(DualState& dual) {
  auto s = dual.lock();
  return s->secondary && s->active;
}

// The current identity: its error text, or "not authenticated" without one.
asio::awaitable<Result<UserInfo>> current_identity(const api::RestClient& client, platform::shell::App& app) {
  // check_auth gives an error, an empty value or a profile. Turning the empty value into an error
  // leaves callers one kind of failure to handle.
  auto current = co_await auth::check_auth(client, app);
  if (!current) co_return fail(std::move(current.error()));
  if (!*current) co_return fail("not authenticated");
  co_return std::move(**current);
}

}  // namespace

// ---- state ---------------------------------------------------------------------

Status DualSession::attach(std::string_view primary_role, Secondary next) {
  // An inactive held identity is refused too. Both checks come before the first write, so a
  // failure leaves the session as it was.
  if (secondary) return fail("dual-already-paired");
  bool primary_root = primary_role == kRoot;
  bool secondary_root = next.info.role == kRoot;
  // Equal flags mean two roots or two others. A "root" primary with a "clerk" gives true and
  // false, so that pair is accepted.
  if (primary_root == secondary_root) return fail("dual-same-kind");
  secondary = std::move(next);
  active = true;
  ++generation;
  return {};
}

Status DualSession::replace_with_impersonation(std::string_view primary_role, Secondary next) {
  if (secondary && active) return fail("impersonate-root-secondary");
  // Must come before attach, which refuses while anything is held. A failure in attach does not
  // bring the old identity back.
  secondary.reset();
  active = false;
  return attach(primary_role, std::move(next));
}

Status DualSession::end_impersonation() {
  if (!secondary || !secondary->impersonated) return fail("dual-not-impersonated");
  // The generation stays as it is: it counts identities stored, not dropped.
  secondary.reset();
  active = false;
  return {};
}

Result<std::optional<Activated>> DualSession::toggle() {
  if (!secondary) return fail("dual-no-secondary");
  // From inactive, the flip yields copies of the token and profile, usable after the lock is
  // released. The next flip yields an empty optional, which is a success and means the primary is
  // in force.
  active = !active;
  if (!active) return std::optional<Activated>{};
  return std::optional<Activated>{Activated{secondary->token, secondary->info}};
}

// impersonate_user puts the id into a URL path without encoding it. Allowing only hexadecimal
// digits keeps characters such as "/" or "?" from changing that path.
bool valid_user_id(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

shared::IdentityStatus identity_status(DualState& dual) {
  // One lock covers the three flags, so they describe the same moment.
  auto s = dual.lock();
  shared::IdentityStatus st;
  if (s->secondary) {
    st.has_secondary = true;
    st.secondary_active = s->active;
    st.impersonated = s->secondary->impersonated;
  }
  return st;
}

std::optional<UserInfo> active_secondary_info(platform::shell::App& app) {
  auto dual = app.try_state<DualState>();
  if (!dual) return std::nullopt;
  auto s = dual->lock();
  if (s->secondary && s->active) return s->secondary->info;
  return std::nullopt;
}

// ---- commands ------------------------------------------------------------------

asio::awaitable<Result<UserInfo>> dual_login(const api::RestClient& client, DualState& dual, platform::shell::App& app,
                                             std::string username, std::string password, std::string database) {
  auto current = co_await current_identity(client, app);
  if (!current) co_return fail(std::move(current.error()));
  // An early answer that spares the sign-in. attach checks again at the commit, because another
  // command may store an identity while this one waits.
  if (holds_secondary(dual)) co_return fail("dual-already-paired");

  auto signed_in = co_await auth::authenticate(client, username, password, database);
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  auto& [token, info] = *signed_in;

  Status attached;
  // A refused attach leaves jwt untouched, so the client goes on with the token it had. The lambda
  // writes to locals of this coroutine, so the result is read only after change_jwt has been
  // awaited.
  api::RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    auto s = dual.lock();
    attached = s->attach(current->role, Secondary{token, info, password, false});
    if (attached) jwt = token;
  };
  co_await client.change_jwt(commit);
  if (!attached) co_return fail(std::move(attached.error()));
  platform::diag("dual", "secundária ativa: {} ({})", info.username, info.role);
  co_return std::move(info);
}

asio::awaitable<Result<UserInfo>> impersonate_user(const api::RestClient& client, DualState& dual,
                                                   platform::shell::App& app, std::string user_id, std::string username,
                                                   std::string database) {
  // Trimming serves only the emptiness test; the database name is sent on as it was given.
  if (!valid_user_id(user_id) || shared::text::trim_unicode(database).empty()) co_return fail("impersonate-invalid-target");
  auto current = co_await current_identity(client, app);
  if (!current) co_return fail(std::move(current.error()));
  if (current->role != kRoot) co_return fail("impersonate-needs-root");
  // replace_with_impersonation would refuse this as well; asking here spares the request.
  if (secondary_active(dual)) co_return fail("impersonate-root-secondary");

  std::string path = "/admin/users/" + user_id + "/impersonate";
  json body{{"database_name", database}};
  auto answer = co_await client.post(std::move(path), body);
  if (!answer) co_return fail(std::move(answer.error()));
  auto token = auth::extract_access_token(*answer);
  if (!token) co_return fail("Impersonate response sem access_token");
  // The token returned here is the one stored and put into the client; the one extracted above has
  // been moved from.
  auto profile = co_await auth::profile_for_token(client, std::move(*token), std::move(username), std::move(database));
  auto& [new_token, info] = profile;

  Status replaced;
  api::RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    auto s = dual.lock();
    replaced = s->replace_with_impersonation(current->role, Secondary{new_token, info, std::string(), true});
    // If the target is itself "root", attach fails after an inactive identity has been dropped.
    // Leaving jwt alone still fits, since the client was not carrying that identity's token.
    if (replaced) jwt = new_token;
  };
  co_await client.change_jwt(commit);
  if (!replaced) co_return fail(std::move(replaced.error()));
  platform::diag("dual", "sessão em nome de {} ({})", info.username, info.role);
  co_return std::move(info);
}

asio::awaitable<Result<UserInfo>> switch_identity(const api::RestClient& client, DualState& dual,
                                                  platform::shell::App& app) {
  // Read first, so that the switch and the token it needs are one step.
  auto primary = co_await platform::run_blocking([] { return auth::stored_jwt(); });

  Result<std::optional<Activated>> toggled = std::optional<Activated>{};
  api::RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    auto s = dual.lock();
    // Three outcomes: an error leaves the token alone, a value puts in the second identity's
    // token, and an empty optional puts back the stored primary token, which may itself be absent.
    toggled = s->toggle();
    if (!toggled) return;
    if (*toggled) jwt = (*toggled)->first;
    else jwt = primary;
  };
  co_await client.change_jwt(commit);
  if (!toggled) co_return fail(std::move(toggled.error()));
  // The second identity's profile was kept with its token, so no request is needed. The primary's
  // is asked for again below.
  if (*toggled) co_return std::move((*toggled)->second);
  // The switch has already happened here: the primary stays selected even though the command
  // reports an error.
  if (!primary) co_return fail("not authenticated");
  co_return co_await current_identity(client, app);
}

asio::awaitable<Result<UserInfo>> end_impersonation(const api::RestClient& client, DualState& dual,
                                                    platform::shell::App& app) {
  auto primary = co_await platform::run_blocking([] { return auth::stored_jwt(); });

  Status ended;
  api::RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    auto s = dual.lock();
    // An inactive impersonation ends as well; the primary token is then simply written again.
    ended = s->end_impersonation();
    if (ended) jwt = primary;
  };
  co_await client.change_jwt(commit);
  if (!ended) co_return fail(std::move(ended.error()));
  if (!primary) co_return fail("not authenticated");
  co_return co_await current_identity(client, app);
}

// ---- router rows -----------------------------------------------------------

namespace {
// identity_status is a plain function and runs at once; the others are coroutines and run as
// tasks.
constexpr rows::Command kRows[] = {
    rows::task<&end_impersonation>("end_impersonation"),
    rows::task<&impersonate_user>("impersonate_user", "userId", "username", "databaseName"),
    rows::task<&switch_identity>("switch_identity"),
    rows::task<&dual_login>("dual_login", "username", "password", "databaseName"),
    rows::at_once<&identity_status>("identity_status"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::identity
