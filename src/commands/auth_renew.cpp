// Renewing a session without asking for the password: the second identity
// signed in or impersonated again, the tenant switch and the silent re-login
// of the primary user.
#include <nlohmann/json.hpp>

#include "commands/auth.hpp"
#include "commands/auth_store.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::commands::auth {

using nlohmann::json;
namespace http = platform::http;

namespace {

// The root users' central database: entered only by signing in again.
constexpr std::string_view kRootDatabase = "vrem_data";

// The active second identity's facts, or nothing when none is active.
std::optional<SecondaryCopy> copy_active_secondary(identity::DualState& dual) {
  auto s = dual.lock();
  if (!s->secondary || !s->active) return std::nullopt;
  const identity::Secondary& sec = *s->secondary;
  SecondaryCopy copy;
  copy.username = sec.info.username;
  copy.database = sec.info.database;
  copy.password = sec.password;
  if (sec.impersonated) copy.user_id = sec.info.user_id;
  copy.impersonated = sec.impersonated;
  copy.generation = s->generation;
  return copy;
}

// Whether the identity `copy` was taken from is still held and active.
bool still_current(const identity::DualSession& s, const SecondaryCopy& copy) {
  return s.secondary && s.active && s.generation == copy.generation && s.secondary->impersonated == copy.impersonated;
}

std::string quoted_answer(const json& answer) {
  return std::string(shared::text::cut_bytes(shared::json::dump(answer), api::rest_client::kQuoteBytes));
}

// The tenant switch's sign-in with the stored password of `username`, on a
// client pinned to the origin the password was given at.
asio::awaitable<Result<json>> relogin(const RestClient& client, std::string username, std::string database) {
  const std::string origin = origin_of(co_await client.base_url());
  auto password = co_await platform::run_blocking([&] { return load_bound_password(username, origin); });
  if (!password) co_return fail("needs-password");
  http::Pairs form = login_form(std::move(username), std::move(*password), std::move(database));
  co_return co_await client.post_form("/login", std::move(form));
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, UserInfo>>> authenticate(const RestClient& client, std::string username,
                                                                       std::string password, std::string database) {
  RestClient anonymous = client.detached(std::nullopt);
  http::Pairs form = login_form(username, std::move(password), database);
  auto answer = co_await anonymous.post_form("/login", std::move(form));
  if (!answer) co_return fail(std::move(answer.error()));
  auto token = extract_access_token(*answer);
  if (!token) co_return fail("Login response sem access_token");
  co_return co_await profile_for_token(client, std::move(*token), std::move(username), std::move(database));
}

asio::awaitable<std::optional<Result<UserInfo>>> reauth_secondary(const RestClient& client, identity::DualState& dual,
                                                                  platform::shell::App&,
                                                                  std::optional<std::string> database,
                                                                  std::optional<std::string> password) {
  auto copy = copy_active_secondary(dual);
  if (!copy) co_return std::nullopt;
  std::string target = database ? std::move(*database) : copy->database;
  if (copy->impersonated) {
    auto renewed = co_await reimpersonate(client, dual, std::move(*copy), std::move(target));
    co_return std::optional<Result<UserInfo>>{std::move(renewed)};
  }

  std::string secret = password ? std::move(*password) : copy->password;
  auto signed_in = co_await authenticate(client, copy->username, secret, target);
  if (!signed_in) co_return std::optional<Result<UserInfo>>{fail(std::move(signed_in.error()))};
  auto& [token, info] = *signed_in;

  // Stored only for the identity it was begun for; one dropped, replaced or
  // switched off meanwhile keeps the token it had, and so does the client.
  bool stored = false;
  RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    auto s = dual.lock();
    if (!still_current(*s, *copy)) return;
    s->secondary->token = token;
    s->secondary->info = info;
    s->secondary->password = secret;
    jwt = token;
    stored = true;
  };
  co_await client.change_jwt(commit);
  if (!stored) co_return std::optional<Result<UserInfo>>{fail("dual-no-secondary")};
  co_return std::optional<Result<UserInfo>>{std::move(info)};
}

asio::awaitable<Result<UserInfo>> reimpersonate(const RestClient& client, identity::DualState& dual,
                                                SecondaryCopy copy, std::string database) {
  if (!copy.user_id) co_return fail("impersonation-no-reauth");
  auto primary = co_await platform::run_blocking([] { return stored_jwt(); });
  if (!primary) co_return fail("impersonation-no-reauth");

  RestClient as_primary = client.detached(std::move(primary));
  std::string path = "/admin/users/" + *copy.user_id + "/impersonate";
  json body{{"database_name", database}};
  auto answer = co_await as_primary.post(std::move(path), body);
  if (!answer) co_return fail(std::move(answer.error()));
  auto token = extract_access_token(*answer);
  if (!token) co_return fail("Impersonate response sem access_token");
  auto profile = co_await profile_for_token(client, std::move(*token), copy.username, database);
  auto& [new_token, info] = profile;

  bool stored = false;
  RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    auto s = dual.lock();
    if (!still_current(*s, copy)) return;
    s->secondary->token = new_token;
    s->secondary->info = info;
    jwt = new_token;
    stored = true;
  };
  co_await client.change_jwt(commit);
  if (!stored) co_return fail("dual-not-impersonated");
  platform::diag("dual", "sessão em nome de {} -> {}", info.username, database);
  co_return std::move(info);
}

asio::awaitable<Result<UserInfo>> switch_tenant(const RestClient& client, identity::DualState& dual,
                                                platform::shell::App& app, std::string database) {
  std::optional<std::string> renew_database = database;
  std::optional<std::string> no_password;
  // Taken before anything is asked: a sign-out after this point wins.
  const std::uint64_t signouts = signouts_now(dual);
  auto handed = co_await reauth_secondary(client, dual, app, std::move(renew_database), std::move(no_password));
  if (handed) co_return std::move(*handed);

  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  auto username = text_key(**store, "username");
  if (!username) co_return fail("not authenticated");

  // Every request of the switch goes to the address in use now, and the new
  // token belongs to its origin.
  const std::string base = co_await client.base_url();
  const RestClient at_base = client.pinned(base, co_await client.get_jwt());
  Result<json> answer = fail(std::string());
  if (database == kRootDatabase) {
    platform::diag("switch_tenant", "banco central do root -> re-login com senha");
    answer = co_await relogin(at_base, *username, database);
  } else {
    platform::diag("switch_tenant", "POST /me/session db={}", database);
    json body{{"data_unit_name", database}};
    answer = co_await at_base.post("/me/session", body);
    if (!answer && answer.error().starts_with("401 ")) {
      platform::diag("switch_tenant", "/me/session: {} -> re-login com senha", answer.error());
      answer = co_await relogin(at_base, *username, database);
    }
  }
  if (!answer) co_return fail(std::move(answer.error()));
  auto token = extract_access_token(*answer);
  if (!token) {
    std::string body = quoted_answer(*answer);
    platform::diag("switch_tenant", "FAIL no access_token. Body: {}", body);
    co_return fail("Switch sem access_token. Body: " + body);
  }
  // The new tenant's user is read with its token on a client of its own; the
  // token and the identity it belongs to then change in one step, under the
  // token's lock that a calendar sync reads both under, so that no request
  // pairs this tenant's token with the previous tenant's identity.
  const RestClient as_new = client.pinned(base, *token);
  CurrentUserData data = co_await fetch_current_user_data(as_new, database);
  if (data.tenants_incomplete) {
    platform::diag("switch_tenant", "FAIL lista de empresas incompleta: {}", *data.tenants_incomplete);
    co_return fail(incomplete_tenants_text(*data.tenants_incomplete));
  }
  // Saved before the token is put in use or in the keychain: a failed save
  // keeps the previous tenant's token and session.
  auto committed = co_await commit_session(
      client, **store, *token,
      [&](platform::store::Store& st) {
        st.set("database", database);
        store_user_facts(st, data);
      },
      [&] { return no_signout_since(dual, signouts); });
  if (!committed) co_return fail(std::move(committed.error()));
  bool kept = co_await platform::run_blocking([&] {
    return write_renewed_secrets(dual, signouts, [&] {
      save_session_token(*token);
      bind_session_token(origin_of(base), *token);
    });
  });
  if (!kept) co_return fail("not authenticated");
  platform::diag("switch_tenant", "OK -> {}", database);
  co_return UserInfo{std::move(*username), std::move(database), std::move(data.user_id), std::move(data.ui_theme),
                     std::move(data.accessible_tenants), std::move(data.role)};
}

asio::awaitable<Status> silent_reauth(const RestClient& client, identity::DualState& dual, platform::shell::App& app) {
  std::optional<std::string> no_database;
  std::optional<std::string> no_password;
  const std::uint64_t signouts = signouts_now(dual);
  auto handed = co_await reauth_secondary(client, dual, app, std::move(no_database), std::move(no_password));
  if (handed) {
    if (!*handed) co_return fail(std::move(handed->error()));
    co_return Status{};
  }

  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  auto username = text_key(**store, "username");
  auto database = text_key(**store, "database");
  if (!username || !database) co_return fail("not-authenticated");
  // The password goes only to the origin it was given at, on a client pinned
  // there.
  const std::string base = co_await client.base_url();
  const std::string origin = origin_of(base);
  auto password = co_await platform::run_blocking([&] { return load_bound_password(*username, origin); });
  if (!password) co_return fail("no-cached-password");

  platform::diag("silent_reauth", "POST /login user={} db={}", *username, *database);
  http::Pairs form = login_form(*username, std::move(*password), *database);
  const RestClient at_base = client.pinned(base, co_await client.get_jwt());
  auto answer = co_await at_base.post_form("/login", std::move(form));
  if (!answer) co_return fail(std::move(answer.error()));
  auto token = extract_access_token(*answer);
  if (!token) {
    platform::diag("silent_reauth", "FAIL no access_token in response");
    co_return fail("no-access-token");
  }
  platform::diag("silent_reauth", "OK token len={}", token->size());
  // Put in use only while no sign-out came since the renewal began, in one
  // step with the sign-out's own change of the token.
  bool in_use = false;
  RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    if (!no_signout_since(dual, signouts)) return;
    jwt = *token;
    in_use = true;
  };
  co_await client.change_jwt(commit);
  if (!in_use) co_return fail("not-authenticated");
  bool kept = co_await platform::run_blocking([&] {
    return write_renewed_secrets(dual, signouts, [&] {
      save_session_token(*token);
      bind_session_token(origin, *token);
    });
  });
  if (!kept) co_return fail("not-authenticated");
  co_return Status{};
}

}  // namespace vrem::commands::auth
