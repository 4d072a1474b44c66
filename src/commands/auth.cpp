/*
 * Signs the user in and out and answers who is signed in, keeping the client's token, the session
 * file, the keychain and the optional second identity in step. Login obtains a token, reads the
 * user's tenants and role with it, then saves the session and swaps the token in one commit before
 * writing the keychain. Checking, refreshing and theme changes go to the second identity while it
 * is active and to the session file otherwise. Logout drops the token and raises a sign-out
 * counter first, then removes secrets and stored keys; renewals compare that counter so that they
 * do not restore what logout removed.
 */
#include "commands/auth.hpp"

#include "commands/rows.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "commands/auth_store.hpp"
#include "commands/mail/state.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::commands::auth {

using nlohmann::json;
namespace http = platform::http;

// ---- store access --------------------------------------------------------------

// The store's calls are short file operations, made on the calling task.
asio::awaitable<Result<SessionStore>> open_session_store() { co_return platform::store::open(kSessionFile); }

// A save that fails puts the keys back as the file holds them: a command
// that answers the failure leaves the session as it is on disk.
asio::awaitable<Status> save_session_store(SessionStore store) { co_return store->save_or_revert(); }

// Runs the whole commit inside the callback given to change_jwt, so the permission check, the file
// write and the token swap form one step for others who go through change_jwt. An empty `allowed`
// means no condition; one that answers false yields "not authenticated" with store and token
// untouched.
asio::awaitable<Status> commit_session(const RestClient& client, platform::store::Store& store, const std::string& token,
                                       const std::function<void(platform::store::Store&)>& change,
                                       const std::function<bool()>& allowed) {
  // Filled in by the callback through a reference; it lives in this coroutine's frame, which
  // outlasts the awaited change_jwt.
  Status saved;
  RestClient::JwtChange commit = [&](std::optional<std::string>& jwt) {
    if (allowed && !allowed()) {
      saved = fail("not authenticated");
      return;
    }
    change(store);
    saved = store.save_or_revert();
    // The token is replaced only after the save succeeded, so a failed write leaves the previous
    // token paired with the previous session.
    if (saved) jwt = token;
  };
  co_await client.change_jwt(commit);
  co_return saved;
}

// A missing key and a value of another JSON type both come back as nullopt, which lets callers
// supply their default with value_or.
std::optional<std::string> text_key(const platform::store::Store& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

// Goes through the JSON text of the list and parses it back into a value the store can hold; if
// that does not give an array, an empty array is stored.
json tenants_value(const std::vector<TenantSummary>& tenants) {
  auto v = shared::json::parse(shared::to_json_text(tenants));
  return v && v->is_array() ? std::move(*v) : json::array();
}

}  // namespace

http::Pairs login_form(std::string username, std::string password, std::string database) {
  http::Pairs form;
  form.emplace_back("username", std::move(username));
  form.emplace_back("password", std::move(password));
  form.emplace_back("database_name", std::move(database));
  return form;
}

// Changes the store's keys without saving, so the caller must save afterwards. An absent id or
// theme removes its key instead of leaving the old one, otherwise a value of the previously
// signed-in user would show up under the new one.
void store_user_facts(platform::store::Store& store, const CurrentUserData& data) {
  if (data.user_id) store.set("user_id", *data.user_id);
  else store.remove("user_id");
  if (data.ui_theme) store.set("ui_theme", *data.ui_theme);
  else store.remove("ui_theme");
  store.set("accessible_tenants", tenants_value(data.accessible_tenants));
  store.set("role", data.role);
}

// Missing key, non-array value and a list that cannot be converted all read as no tenants, so a
// damaged entry does not stop the session from loading.
std::vector<TenantSummary> stored_tenants(const platform::store::Store& store) {
  auto v = store.get("accessible_tenants");
  if (!v || !v->is_array()) return {};
  auto list = shared::from_json_value<std::vector<TenantSummary>>(*v);
  return list ? std::move(*list) : std::vector<TenantSummary>{};
}

namespace {

// The pointer refers into `obj` and is valid only while that document lives unchanged. A
// non-object gives nullptr, as a missing key does.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON null or number under the key counts as absent, the same as no key at all.
std::optional<std::string> text_member(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string debug_form(const json* v) { return v ? "Some(" + shared::json::dump(*v) + ")" : "None"; }

// For the log only: two tenants come out as ["acme(owner)", "beta(member)"], an empty list as [].
std::string tenant_list_form(const std::vector<TenantSummary>& tenants) {
  std::string out = "[";
  for (std::size_t i = 0; i < tenants.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}({})\"", tenants[i].database_name, tenants[i].role);
  }
  return out + "]";
}

// The DualState lock is taken only in these plain functions, never in a
// coroutine body, so that it is released before any suspension.
//
// Applies `change` to the second identity's profile while it is still held
// and active; false when it is not.
template <class F>
bool update_active_secondary(identity::DualState& dual, F change) {
  // The lock is held through the test and the change, so the identity cannot be dropped between
  // them. `change` runs under it and should do no more than edit the profile.
  auto s = dual.lock();
  if (!s->secondary || !s->active) return false;
  change(s->secondary->info);
  return true;
}

// Also the sign-out's mark: renewals begun before it store nothing.
void sign_out_identities(identity::DualState& dual) {
  auto s = dual.lock();
  s->secondary.reset();
  s->active = false;
  // The counter only grows here, and a renewal that remembered the earlier value sees the
  // difference in no_signout_since.
  ++s->signouts;
}

// The session's keychain writes of renewals and the sign-out's removals.
std::mutex& session_secrets_mutex() {
  // One mutex for the whole process, created on first use; C++ makes that initialisation
  // thread-safe.
  static std::mutex m;
  return m;
}

// The keys of the signed-in user, removed by logout in this order.
constexpr std::string_view kUserKeys[] = {"username", "database", "user_id", "ui_theme", "accessible_tenants", "role"};

// A failure of the client that says nothing of the user's tenants: no answer,
// an unreadable one, a throttle or a server error (not a refusal such as 403
// or 404, which an ERP without the listing gives).
bool throttled_or_failed(std::string_view error) {
  // Reads the client's error text, which starts either with one of these two prefixes or with a
  // status and a space. "503 — x" and "429 — x" give true, "403 — x" gives false.
  if (error.starts_with("Request failed: ") || error.starts_with("Read failed: ")) return true;
  if (error.size() < 4 || error[3] != ' ') return false;
  int status = 0;
  auto [end, ec] = std::from_chars(error.data(), error.data() + 3, status);
  // All three characters must be digits of the number: for "50x " the parse stops after two, `end`
  // falls short and the text is not taken for a status.
  return ec == std::errc() && end == error.data() + 3 && (status == 429 || status >= 500);
}

// The fallback is static because a reference is returned; a local empty array would be gone before
// the caller's loop starts.
const json& array_or_empty(const json* v) {
  static const json empty = json::array();
  return v && v->is_array() ? *v : empty;
}

}  // namespace

std::uint64_t signouts_now(identity::DualState& dual) { return dual.lock()->signouts; }

bool no_signout_since(identity::DualState& dual, std::uint64_t seen) { return signouts_now(dual) == seen; }

// The check and the write share the mutex with remove_session_secrets. Logout raises the counter
// before it removes, so either this write comes first and the removal erases it, or the check sees
// the new count and nothing is written. Checking outside the mutex would let a token reappear
// after logout.
bool write_renewed_secrets(identity::DualState& dual, std::uint64_t seen, const std::function<void()>& write) {
  std::lock_guard lock(session_secrets_mutex());
  if (!no_signout_since(dual, seen)) return false;
  write();
  return true;
}

// The sign-out counter must already have been raised when this runs; otherwise a renewal waiting
// for the mutex would pass its check and write the secrets again.
void remove_session_secrets(const std::function<void()>& remove) {
  std::lock_guard lock(session_secrets_mutex());
  remove();
}

// ---- current user ------------------------------------------------------------

std::string incomplete_tenants_text(const std::string& why) {
  return fmt::format("A lista de empresas do usuário veio incompleta ({}). Tente de novo em instantes.", why);
}

// Reads three parallel arrays by index and appends to `out`. With ids ["a","b"], names ["Acme"]
// and database names ["x","y"], the second tenant gets its id "b" as name, because names is too
// short. A tenant without a database name is skipped, since there would be nothing to switch to.
void collect_tenants(const json& ids, const json& names, const json& database_names, std::string_view role,
                     std::vector<TenantSummary>& out) {
  if (!ids.is_array()) return;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i].is_string()) continue;
    std::string id = ids[i].get<std::string>();
    std::string name = names.is_array() && i < names.size() && names[i].is_string() ? names[i].get<std::string>() : id;
    if (!database_names.is_array() || i >= database_names.size() || !database_names[i].is_string()) continue;
    std::string db = database_names[i].get<std::string>();
    if (db.empty()) continue;
    // Compares with everything already in `out`, including entries of an earlier call, so the
    // first entry for an id keeps its role.
    bool known = false;
    for (const auto& t : out) known = known || t.id == id;
    if (known) continue;
    out.push_back(TenantSummary{id, name, db, std::string(role), false, false, false});
  }
}

// An element without a database name gives nullopt. A missing or empty name falls back to the
// database name, a missing id becomes an empty string, and any role other than "owner" counts as
// "member".
std::optional<TenantSummary> tenants_from_me(const json& element) {
  auto db = text_member(element, "data_unit_name");
  if (!db || db->empty()) return std::nullopt;
  TenantSummary t;
  auto name = text_member(element, "name");
  t.name = name && !name->empty() ? *name : *db;
  t.id = text_member(element, "data_unit_id").value_or("");
  t.database_name = *db;
  t.role = text_member(element, "role") == "owner" ? "owner" : "member";
  // Only a JSON true sets a flag; a missing key, a null or a text such as "true" leaves it false.
  auto flag = [&](std::string_view key) {
    const json* m = member(element, key);
    return m && m->is_boolean() && m->get<bool>();
  };
  t.suspended = flag("suspended");
  t.blocked = flag("blocked");
  t.archived = flag("archived");
  return t;
}

// Recomputes the role from the current database and tenant list, with a stored "root" carried in
// as the root flag. The result tells the caller whether there is a change worth writing back.
bool normalize_user_role(UserInfo& info) {
  std::string role(shared::role_for_tenant(info.role == "root", info.database, info.accessible_tenants));
  if (role == info.role) return false;
  info.role = std::move(role);
  return true;
}

// Gathers id, theme, tenants and role with whatever token `client` carries. It answers no error of
// its own: a failed /current-user gives the role "member" with no tenants, and a tenant listing
// that failed for a passing reason is reported in tenants_incomplete, which callers must look at
// before storing the list.
asio::awaitable<CurrentUserData> fetch_current_user_data(const RestClient& client, std::string database) {
  CurrentUserData out;
  auto answer = co_await client.get("/current-user");
  if (!answer) {
    platform::diag("current-user", "GET /current-user falhou: {} -> tenants vazio", answer.error());
    out.role = "member";
    co_return out;
  }
  // The user may be wrapped in "result" or be the answer itself. `user` refers into `answer`,
  // which stays alive in the coroutine frame across the later awaits.
  const json* result = member(*answer, "result");
  const json& user = result ? *result : *answer;
  platform::diag("current-user", "owner_of_data_units_id={} data_units_with_access_allowed_id={} is_root={}",
                 debug_form(member(user, "owner_of_data_units_id")),
                 debug_form(member(user, "data_units_with_access_allowed_id")), debug_form(member(user, "is_root")));
  out.user_id = text_member(user, "_id");
  if (const json* ui = member(user, "ui")) out.ui_theme = text_member(*ui, "theme");

  // Owned tenants go first: collect_tenants keeps the first entry of an id, so a tenant found in
  // both lists stays "owner".
  collect_tenants(array_or_empty(member(user, "owner_of_data_units_id")),
                  array_or_empty(member(user, "owner_of_data_units_name")),
                  array_or_empty(member(user, "owner_of_data_units_data_unit_name")), "owner", out.accessible_tenants);
  collect_tenants(array_or_empty(member(user, "data_units_with_access_allowed_id")),
                  array_or_empty(member(user, "data_units_with_access_allowed_name")),
                  array_or_empty(member(user, "data_units_with_access_allowed_data_unit_name")), "member",
                  out.accessible_tenants);
  const json* root_flag = member(user, "is_root");
  bool is_root = root_flag && root_flag->is_boolean() && root_flag->get<bool>();

  if (!is_root) {
    // A proxy's throttle or an ERP briefly away is asked once more.
    auto me = co_await client.get_retried_once("/me/tenants");
    if (me) {
      // A successful listing replaces the lists taken from /current-user, even when it is empty;
      // they serve only as the fallback when the listing fails.
      out.accessible_tenants.clear();
      for (const auto& doc : array_or_empty(member(*me, "docs")))
        if (auto t = tenants_from_me(doc)) out.accessible_tenants.push_back(std::move(*t));
    } else {
      platform::diag("current-user", "GET /me/tenants falhou: {} -> espelho do /current-user", me.error());
      // A refusal such as 403 keeps the fallback list and counts as complete. A 429, a 5xx or no
      // answer marks it incomplete, because the listing might have said something else.
      if (throttled_or_failed(me.error())) out.tenants_incomplete = me.error();
    }
  }
  // Must come after the listing above, as the role depends on the final tenant entries for this
  // database.
  out.role = std::string(shared::role_for_tenant(is_root, database, out.accessible_tenants));

  // A root user whose own lists are empty gets the data units instead, with one request for a page
  // of 200. Entries lacking an id or a database name are skipped, and a failed request leaves the
  // list empty.
  if (is_root && out.accessible_tenants.empty()) {
    auto units = co_await client.get("/searches-data-units?qty_docs_page=200");
    if (units) {
      for (const auto& doc : array_or_empty(member(*units, "docs"))) {
        auto id = text_member(doc, "_id");
        auto db = text_member(doc, "data_unit_name");
        if (!id || !db) continue;
        std::optional<std::string> name;
        // The name is taken from project_base first, then from the unit itself, and last from the
        // database name.
        if (const json* base = member(doc, "project_base")) name = text_member(*base, "name");
        if (!name) name = text_member(doc, "name");
        out.accessible_tenants.push_back(TenantSummary{*id, name.value_or(*db), *db, "owner", false, false, false});
      }
    }
  }
  platform::diag("current-user", "role={} tenants={}", out.role, tenant_list_form(out.accessible_tenants));
  co_return out;
}

asio::awaitable<std::pair<std::string, UserInfo>> profile_for_token(const RestClient& client, std::string token,
                                                                    std::string username, std::string database) {
  // A detached client carries the given token, so the profile is read without changing the token
  // of the shared one. The token is copied here because it is moved into the result below.
  RestClient other = client.detached(token);
  CurrentUserData data = co_await fetch_current_user_data(other, database);
  UserInfo info{std::move(username), std::move(database), std::move(data.user_id), std::move(data.ui_theme),
                std::move(data.accessible_tenants), std::move(data.role)};
  co_return std::pair{std::move(token), std::move(info)};
}

// ---- commands ------------------------------------------------------------------

asio::awaitable<Result<std::optional<UserInfo>>> check_auth(const RestClient& client, platform::shell::App& app) {
  // No token is a normal answer, an empty optional, and not a failure.
  if (!co_await client.has_jwt()) co_return std::optional<UserInfo>{};
  if (auto secondary = identity::active_secondary_info(app)) {
    // The role is recomputed on the copy, and only that field is written back, so other fields of
    // the held profile are not overwritten with older values.
    if (normalize_user_role(*secondary))
      if (auto dual = app.try_state<identity::DualState>())
        update_active_secondary(*dual, [&](UserInfo& info) { info.role = secondary->role; });
    co_return std::optional<UserInfo>{std::move(*secondary)};
  }
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  const auto& st = **store;
  UserInfo info{text_key(st, "username").value_or("usuario"),
                text_key(st, "database").value_or("\u2014"),
                text_key(st, "user_id"),
                text_key(st, "ui_theme"),
                stored_tenants(st),
                text_key(st, "role").value_or("member")};
  // The file is written only when the role really changed; an ordinary check just reads it.
  if (normalize_user_role(info)) {
    (*store)->set("role", info.role);
    if (auto saved = co_await save_session_store(*store); !saved) co_return fail(std::move(saved.error()));
  }
  co_return std::optional<UserInfo>{std::move(info)};
}

// Reads the user's data again and stores it where the active identity lives: in the held profile
// for a second identity, in the session file otherwise.
asio::awaitable<Result<UserInfo>> refresh_current_user(const RestClient& client, identity::DualState& dual,
                                                       platform::shell::App& app) {
  if (!co_await client.has_jwt()) co_return fail("not authenticated");
  if (auto secondary = identity::active_secondary_info(app)) {
    UserInfo copy = std::move(*secondary);
    CurrentUserData data = co_await fetch_current_user_data(client, copy.database);
    copy.user_id = std::move(data.user_id);
    copy.ui_theme = std::move(data.ui_theme);
    copy.accessible_tenants = std::move(data.accessible_tenants);
    copy.role = std::move(data.role);
    // The fetch suspends, so the second identity may be gone by now; update_active_secondary then
    // changes nothing, and the caller still receives the fetched profile.
    update_active_secondary(dual, [&](UserInfo& info) { info = copy; });
    co_return copy;
  }
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  std::string username = text_key(**store, "username").value_or("usuario");
  std::string database = text_key(**store, "database").value_or("\u2014");
  CurrentUserData data = co_await fetch_current_user_data(client, database);
  // Must stay ahead of store_user_facts: an incomplete list would otherwise replace the good one
  // in the session file.
  if (data.tenants_incomplete) co_return fail(incomplete_tenants_text(*data.tenants_incomplete));
  store_user_facts(**store, data);
  if (auto saved = co_await save_session_store(*store); !saved) co_return fail(std::move(saved.error()));
  co_return UserInfo{std::move(username), std::move(database), std::move(data.user_id), std::move(data.ui_theme),
                     std::move(data.accessible_tenants), std::move(data.role)};
}

// The lambda copies `theme` instead of moving it, and runs only when a second identity is active;
// without one the text is still whole for the session file.
asio::awaitable<Status> persist_ui_theme(identity::DualState& dual, platform::shell::App&, std::string theme) {
  if (update_active_secondary(dual, [&](UserInfo& info) { info.ui_theme = theme; })) co_return Status{};
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  (*store)->set("ui_theme", std::move(theme));
  co_return co_await save_session_store(*store);
}

// The steps run from least to most lasting: ask for a token, read the user's data with it, open
// the store, commit the session, then write the token to the keychain. A failure before the commit
// returns with the shared client's token unchanged.
asio::awaitable<Result<UserInfo>> login(const RestClient& client, identity::DualState& dual, platform::shell::App& app,
                                        std::string username, std::string password, std::string database) {
  // Copies, because reauth_secondary takes its arguments by move while the ordinary sign-in below
  // still needs the originals. An engaged result is the final answer of this login, success or
  // failure; only an empty one goes on.
  std::optional<std::string> renew_database = database;
  std::optional<std::string> renew_password = password;
  auto handed = co_await reauth_secondary(client, dual, app, std::move(renew_database), std::move(renew_password));
  if (handed) co_return std::move(*handed);

  // The whole sign-in goes to the address in use now; what it stores belongs
  // to that origin.
  const std::string api_url = co_await client.base_url();
  const RestClient at_base = client.pinned(api_url, co_await client.get_jwt());
  platform::diag("login", "POST /login user={} db={}", username, database);
  http::Pairs form = login_form(username, password, database);
  auto answer = co_await at_base.post_form("/login", std::move(form));
  if (!answer) {
    platform::diag("login", "FAIL HTTP/parse: {}", answer.error());
    co_return fail(std::move(answer.error()));
  }
  auto token = extract_access_token(*answer);
  if (!token) {
    // Cut to kQuoteBytes so that a large answer does not flood the log and the message shown.
    std::string body(shared::text::cut_bytes(shared::json::dump(*answer), api::rest_client::kQuoteBytes));
    platform::diag("login", "FAIL no access_token in response. Body: {}", body);
    co_return fail("Login response sem access_token. Body: " + body);
  }
  platform::diag("login", "OK token len={}", token->size());
  // The keychain call blocks, so it is run through run_blocking. Capturing by reference works
  // because the coroutine awaits the end of the call.
  co_await platform::run_blocking([&] { save_password_to_keyring(username, password); });

  // The user's data is read with the new token on a client of its own; the
  // token and the identity it belongs to then change in one step, under the
  // token's lock that a calendar sync reads both under, so that a session
  // stored earlier is never paired with this token.
  const RestClient as_new = client.pinned(api_url, *token);
  CurrentUserData data = co_await fetch_current_user_data(as_new, database);
  if (data.tenants_incomplete) {
    platform::diag("login", "FAIL lista de empresas incompleta: {}", *data.tenants_incomplete);
    co_return fail(incomplete_tenants_text(*data.tenants_incomplete));
  }

  // A session file that cannot be read fails the sign-in before anything of
  // it is put in use.
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  // The session is saved before the token is put in use or in the keychain:
  // a save that fails leaves neither, and nothing of this sign-in stays.
  auto committed = co_await commit_session(client, **store, *token, [&](platform::store::Store& st) {
    st.set("api_url", api_url);
    st.set("username", username);
    st.set("database", database);
    store_user_facts(st, data);
  });
  if (!committed) co_return fail(std::move(committed.error()));
  // Comes after the commit so that the keychain does not hold a token whose session was not saved.
  // The strings are still used here, which is why they are moved only in the return below.
  co_await platform::run_blocking([&] {
    save_session_token(*token);
    bind_session(origin_of(api_url), *token, username, password);
  });
  co_return UserInfo{std::move(username), std::move(database), std::move(data.user_id), std::move(data.ui_theme),
                     std::move(data.accessible_tenants), std::move(data.role)};
}

asio::awaitable<Status> logout(const RestClient& client, identity::DualState& dual, platform::shell::App& app) {
  // The token goes with the second identity and the sign-out's mark in one
  // step, under the token's lock that every renewal commits under: a renewal
  // that ends after it finds the mark moved and puts nothing back.
  RestClient::JwtChange forget = [&](std::optional<std::string>& jwt) {
    // Token and counter change inside one callback. If the counter moved later, a renewal
    // committing in between would still find the old count and put a token back.
    jwt.reset();
    sign_out_identities(dual);
  };
  co_await client.change_jwt(forget);
  if (auto mail = app.try_state<vrem::commands::mail::MailState>()) mail->idle.stop_all();
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  // Read before the keys are removed below, since the keychain password is filed under this name.
  auto username = text_key(**store, "username");
  co_await platform::run_blocking([&] {
    remove_session_secrets([&] {
      if (username) delete_password_from_keyring(*username);
      delete_session_token();
      delete_session_binding();
    });
  });
  // The api_url key written by login is not among kUserKeys, so the address survives the sign-out.
  // Removing an entry changes the store in memory; the save below puts it on disk.
  for (std::string_view key : kUserKeys) (*store)->remove(key);
  co_return co_await save_session_store(*store);
}

// ---- router rows -----------------------------------------------------------

namespace {
// Each row ties a command name to its handler and names the arguments taken from the request, in
// the order of the handler's own parameters. The client, the identities and the app get no name
// here. Reordering login's three names would put the password into another string without a
// compile error.
constexpr rows::Command kRows[] = {
    rows::task<&silent_reauth>("silent_reauth"),
    rows::task<&switch_tenant>("switch_tenant", "databaseName"),
    rows::task<&refresh_current_user>("refresh_current_user"),
    rows::task<&persist_ui_theme>("persist_ui_theme", "theme"),
    rows::task<&logout>("logout"),
    rows::task<&check_auth>("check_auth"),
    rows::task<&login>("login", "username", "password", "databaseName"),
};
}  // namespace

// The span refers to a constexpr array at namespace scope, so it stays valid for the whole run.
std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::auth
