// Keychain entries in the Secret Service (gnome-keyring, KWallet) through
// libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <algorithm>

#include "platform/keychain.hpp"

namespace vrem::platform::keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.vrem.client.Password",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Whether an error says the Secret Service could not be addressed at all:
// the session bus cannot be reached (no address, nothing listening, no
// autolaunch) or nothing on it provides the service.
bool unaddressable(const GError* err) {
  if (!err) return false;
  if (err->domain == G_IO_ERROR) return true;  // from connecting to the bus
  if (err->domain != G_DBUS_ERROR) return false;
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

Error take_error(GError* err, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, err && err->message ? err->message : "unknown error");
  Fault fault = unaddressable(err) ? Fault::unavailable : Fault::refused;
  if (err) g_error_free(err);
  return Error{fault, std::move(text)};
}

// Whether an item of the entry exists in a locked collection. The lookup
// answers "no such entry" for it when the unlock was refused or no prompt
// could be shown; this search unlocks nothing and reads no secret.
bool locked_item(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!secrets) {
    if (err) g_error_free(err);
    return false;
  }
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err);
  bool locked = false;
  for (GList* l = items; l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  if (err) g_error_free(err);
  g_object_unref(secrets);
  return locked;
}

class SecretServiceKeychain final : public Keychain {
 public:
  Outcome<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string s(service), a(account), pw(secret);
    std::string label = fmt::format("Password for '{}' on '{}'", a, s);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                             nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    std::fill(pw.begin(), pw.end(), '\0');
    if (!ok || err) return std::unexpected(take_error(err, "Secret Service store failed"));
    return {};
  }

  Outcome<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                                            nullptr);
    // A locked keyring whose unlock was refused, or could not be asked for,
    // answers no secret, or a failure of the unlock: either way the entry
    // is there, and the caller hears that the keyring is locked.
    if (!pw && !unaddressable(err) && locked_item(s, a)) {
      if (err) g_error_free(err);
      return std::unexpected(Error::locked("Secret Service lookup failed: the keyring is locked"));
    }
    if (err) {
      if (pw) secret_password_free(pw);
      return std::unexpected(take_error(err, "Secret Service lookup failed"));
    }
    if (!pw) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(pw)};
    secret_password_free(pw);
    return out;
  }

  Outcome<bool> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err, "Secret Service delete failed"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace vrem::platform::keychain
