#include <nlohmann/json.hpp>

#include "commands/auth.hpp"
#include "commands/auth_store.hpp"
#include "platform/diag.hpp"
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

asio::awaitable<Status> restore_session(platform::shell::App& app) {
  auto store = co_await open_session_store();
  if (!store) co_return fail(std::move(store.error()));
  const RestClient& client = app.state<RestClient>();

  auto legacy = text_key(**store, "jwt");
  auto token = co_await platform::run_blocking([&]() -> std::optional<std::string> {
    auto held = keychain::keychain()->get(kSessionService, kSessionAccount);
    std::optional<std::string> current = held ? std::move(*held) : std::nullopt;
    if (!legacy) return current;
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
    return moves ? legacy : current;
  });
  if (token) co_await client.set_jwt(std::move(token));
  if (auto url = text_key(**store, "api_url")) co_await client.set_base_url(std::move(*url));
  co_return Status{};
}

}  // namespace vrem::commands::auth
