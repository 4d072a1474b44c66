#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/auth.hpp"
#include "commands/auth_store.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/diag.hpp"
#include "platform/http.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"

namespace vrem::commands::auth {

namespace keychain = platform::keychain;

namespace {

void save_secret(std::string_view service, std::string_view account, std::string_view secret) {
  auto st = keychain::keychain()->set(service, account, secret);
  if (!st) platform::diag("keyring", "save FAIL user={}: {}", account, st.error().text);
}

std::optional<std::string> load_secret(std::string_view service, std::string_view account) {
  auto r = keychain::keychain()->get(service, account);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void delete_secret(std::string_view service, std::string_view account) {
  (void)keychain::keychain()->remove(service, account);
}

}  // namespace

Result<KeyringEntry> keyring_entry(std::string_view account) {
  return KeyringEntry{std::string(kPasswordService), std::string(account)};
}

void save_password_to_keyring(std::string_view account, std::string_view secret) {
  auto entry = keyring_entry(account);
  if (!entry) return;
  save_secret(entry->service, entry->account, secret);
}

std::optional<std::string> load_password_from_keyring(std::string_view account) {
  auto entry = keyring_entry(account);
  if (!entry) return std::nullopt;
  return load_secret(entry->service, entry->account);
}

void delete_password_from_keyring(std::string_view account) {
  auto entry = keyring_entry(account);
  if (!entry) return;
  delete_secret(entry->service, entry->account);
}

void save_session_token(std::string_view token) { save_secret(kSessionService, kSessionAccount, token); }
std::optional<std::string> load_session_token() { return load_secret(kSessionService, kSessionAccount); }
void delete_session_token() { delete_secret(kSessionService, kSessionAccount); }

std::optional<std::string> stored_jwt() { return load_session_token(); }

std::optional<std::string> extract_access_token(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (auto r = answer.find("result"); r != answer.end() && r->is_object())
    if (auto t = r->find("access_token"); t != r->end() && t->is_string()) return t->get<std::string>();
  if (auto t = answer.find("access_token"); t != answer.end() && t->is_string()) return t->get<std::string>();
  return std::nullopt;
}

// ---- the origin of the session's secrets -------------------------------------

namespace {

std::string digest_of(std::string_view secret) { return mail::accounts::sha256_hex(secret); }

// Where one secret belongs: the origin, the digest of the secret, and for
// the password the user name it is kept under.
struct Bound {
  std::string origin;
  std::string digest;
  std::string user;
  bool holds(std::string_view at, std::string_view secret) const { return origin == at && digest == digest_of(secret); }
};

struct SessionBinding {
  std::optional<Bound> token;
  std::optional<Bound> password;
};

// The binding item is read, changed and written whole: one change at a time.
std::mutex& binding_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<Bound> bound_from(const nlohmann::json& j, std::string_view member, bool with_user) {
  auto m = j.find(member);
  if (m == j.end() || !m->is_object()) return std::nullopt;
  auto origin = m->find("origin"), digest = m->find("digest"), user = m->find("user");
  if (origin == m->end() || !origin->is_string() || digest == m->end() || !digest->is_string()) return std::nullopt;
  Bound b{origin->get<std::string>(), digest->get<std::string>(), {}};
  if (with_user) {
    if (user == m->end() || !user->is_string()) return std::nullopt;
    b.user = user->get<std::string>();
  }
  return b;
}

// None when there is no item; an item that cannot be read binds nothing.
keychain::Outcome<std::optional<SessionBinding>> read_binding() {
  auto held = keychain::keychain()->get(kSessionService, kBindingAccount);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::optional<SessionBinding>{};
  auto j = nlohmann::json::parse(**held, nullptr, false);
  SessionBinding b;
  if (j.is_object()) {
    b.token = bound_from(j, "token", false);
    b.password = bound_from(j, "password", true);
  }
  return std::optional<SessionBinding>{std::move(b)};
}

bool write_binding(const SessionBinding& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (b.token) j["token"] = {{"origin", b.token->origin}, {"digest", b.token->digest}};
  if (b.password)
    j["password"] = {{"user", b.password->user}, {"origin", b.password->origin}, {"digest", b.password->digest}};
  auto st = keychain::keychain()->set(kSessionService, kBindingAccount,
                                      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!st) platform::diag("keyring", "save FAIL user={}: {}", kBindingAccount, st.error().text);
  return bool(st);
}

// At start-up: the token to hand to the client for the saved address, or
// none. Entries stored before bindings existed are bound here, once, to the
// origin saved beside them; a keychain that cannot be read or written then
// hands nothing over and binds nothing.
std::optional<std::string> token_for(std::optional<std::string> token, std::string_view url,
                                     const std::optional<std::string>& username) {
  std::lock_guard lk(binding_mutex());
  auto held = read_binding();
  if (!held) return std::nullopt;
  const std::string origin = origin_of(url);
  if (*held) {
    const auto& bound = (*held)->token;
    if (token && bound && bound->holds(origin, *token)) return token;
    // A token the binding does not know, for the binding's own origin: an
    // older release, which keeps no binding, renewed it there in between.
    // It is bound anew; for any other origin it stays unused.
    const auto& known = bound ? bound : (*held)->password;
    if (!token || !known || known->origin != origin) return std::nullopt;
    SessionBinding renewed = std::move(**held);
    renewed.token = Bound{origin, digest_of(*token), {}};
    if (!write_binding(renewed)) return std::nullopt;
    return token;
  }
  SessionBinding older;
  if (token) older.token = Bound{origin, digest_of(*token), {}};
  if (username) {
    auto password = keychain::keychain()->get(kPasswordService, *username);
    if (!password) return std::nullopt;
    if (*password) older.password = Bound{origin, digest_of(**password), *username};
  }
  if (!older.token && !older.password) return std::nullopt;
  if (!write_binding(older)) return std::nullopt;
  return token;
}

}  // namespace

std::string origin_of(std::string_view base_url) {
  auto o = platform::http::origin(base_url);
  return o ? std::move(*o) : std::string(base_url);
}

void bind_session(std::string_view origin, std::string_view token, std::string_view username,
                  std::string_view password) {
  std::lock_guard lk(binding_mutex());
  write_binding(SessionBinding{Bound{std::string(origin), digest_of(token), {}},
                               Bound{std::string(origin), digest_of(password), std::string(username)}});
}

void bind_session_token(std::string_view origin, std::string_view token) {
  std::lock_guard lk(binding_mutex());
  auto held = read_binding();
  // Unread, the password's binding would be lost: the new token stays
  // unbound instead, and is not handed over at the next start.
  if (!held) return;
  SessionBinding b = *held ? std::move(**held) : SessionBinding{};
  b.token = Bound{std::string(origin), digest_of(token), {}};
  write_binding(b);
}

std::optional<std::string> load_bound_password(std::string_view username, std::string_view origin) {
  std::lock_guard lk(binding_mutex());
  auto held = read_binding();
  if (!held || !*held || !(*held)->password || (*held)->password->user != username) return std::nullopt;
  auto password = load_password_from_keyring(username);
  if (!password || !(*held)->password->holds(origin, *password)) return std::nullopt;
  return password;
}

void delete_session_binding() { delete_secret(kSessionService, kBindingAccount); }

namespace {

// The session token could not be read at start-up because the keyring was
// locked; a read is in progress.
std::atomic<bool> g_restore_pending{false};
std::atomic<bool> g_restoring{false};

bool is_locked(const keychain::Outcome<std::optional<std::string>>& held) {
  return !held && held.error().fault == keychain::Fault::locked;
}

}  // namespace

asio::awaitable<void> restore_after_unlock(platform::shell::App& app) {
  if (!g_restore_pending.load() || g_restoring.exchange(true)) co_return;
  struct Release {
    ~Release() { g_restoring = false; }
  } release;
  const RestClient& client = app.state<RestClient>();
  if (co_await client.has_jwt()) {  // signed in meanwhile
    g_restore_pending = false;
    co_return;
  }
  auto store = co_await open_session_store();
  if (!store) co_return;
  auto username = text_key(**store, "username");
  const std::string url = co_await client.base_url();
  auto token = co_await platform::run_blocking([&]() -> std::optional<std::string> {
    auto held = keychain::keychain()->get(kSessionService, kSessionAccount);
    if (is_locked(held)) return std::nullopt;
    g_restore_pending = false;
    if (!held) return std::nullopt;
    return token_for(std::move(*held), url, username);
  });
  if (token && !co_await client.has_jwt()) co_await client.set_jwt(std::move(token));
}

asio::awaitable<Status> restore_session(platform::shell::App& app) {
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  const RestClient& client = app.state<RestClient>();

  auto legacy = text_key(**store, "jwt");
  auto api_url = text_key(**store, "api_url");
  auto username = text_key(**store, "username");
  // Without a saved address the client keeps its built-in one.
  const std::string url = api_url ? *api_url : co_await client.base_url();
  auto token = co_await platform::run_blocking([&]() -> std::optional<std::string> {
    auto held = keychain::keychain()->get(kSessionService, kSessionAccount);
    // A locked keyring may hold the session: it is read again at a later
    // command, once unlocked.
    g_restore_pending = is_locked(held);
    std::optional<std::string> current = held ? std::move(*held) : std::nullopt;
    if (legacy) {
      // Releases that never wrote the keychain kept the token in the file.
      // Anything that can write the file (the page's store commands among
      // them) could plant a token there, so it moves only into a keychain
      // that answered it has none; a keychain that cannot be read may hold
      // the user's session.
      bool moves = held && !current;
      if (moves) save_session_token(*legacy);
      (*store)->remove("jwt");
      // A failed save leaves "jwt" in the file until the next successful one.
      (void)(*store)->save();
      if (moves) current = legacy;
    }
    // The token goes only to the origin that issued it: for any other saved
    // address the client starts signed out, and the keychain keeps the
    // secrets for their own origin.
    return token_for(std::move(current), url, username);
  });
  if (token) co_await client.set_jwt(std::move(token));
  if (api_url) co_await client.set_base_url(std::move(*api_url));
  co_return Status{};
}

}  // namespace vrem::commands::auth
