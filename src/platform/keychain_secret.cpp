// Keychain entries in the Secret Service (gnome-keyring, KWallet) through
// libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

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

// The schema's attributes without its name. A keyring that has been locked
// since the daemon started shows its items with hashed attributes under a
// generic schema name, so a search that names the schema misses them.
const SecretSchema* unnamed_schema() {
  static const SecretSchema s = [] {
    SecretSchema copy = *schema();
    copy.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return copy;
  }();
  return &s;
}

// What a lookup that found no secret left behind.
enum class Locked { none, unlocked, still_locked };

// Whether the item's schema name shows: the lookup saw it, and asked for
// its unlock itself.
bool named(SecretItem* item) {
  GHashTable* attributes = secret_item_get_attributes(item);
  if (!attributes) return false;
  const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
  const bool ours = name && std::string_view(name) == schema()->name;
  g_hash_table_unref(attributes);
  return ours;
}

// Whether an item of the entry lies in a locked collection, which the lookup
// answers as "no such entry" when the unlock was refused or could not be
// asked for, or when it never saw the item (locked since the start). Items
// the lookup did not see are offered to the Secret Service's unlock once (it
// prompts where it can); the answer says whether they were unlocked. No
// secret is read.
Locked locked_item(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!secrets) {
    if (err) g_error_free(err);
    return Locked::none;
  }
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GList* items =
      secret_service_search_sync(secrets, unnamed_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err);
  if (err) g_clear_error(&err);
  GList* locked = nullptr;
  bool seen = false;
  for (GList* l = items; l; l = l->next) {
    if (!secret_item_get_locked(SECRET_ITEM(l->data))) continue;
    locked = g_list_prepend(locked, l->data);
    seen = seen || named(SECRET_ITEM(l->data));
  }
  Locked answer = Locked::none;
  if (locked && seen) {
    // Its unlock was refused a moment ago: no second prompt.
    answer = Locked::still_locked;
    g_list_free(locked);
  } else if (locked) {
    GList* unlocked = nullptr;
    gint count = secret_service_unlock_sync(secrets, locked, nullptr, &unlocked, &err);
    if (err) g_clear_error(&err);
    answer = count > 0 ? Locked::unlocked : Locked::still_locked;
    g_list_free_full(unlocked, g_object_unref);
    g_list_free(locked);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(secrets);
  return answer;
}

gchar* lookup(const std::string& service, const std::string& account, GError** err) {
  return secret_password_lookup_sync(schema(), nullptr, err, "service", service.c_str(), "account", account.c_str(),
                                     nullptr);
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
    gchar* pw = lookup(s, a, &err);
    // A locked keyring whose unlock was refused, or could not be asked for,
    // answers no secret, or a failure of the unlock: the entry is there, and
    // once unlocked it is read; else the caller hears that the keyring is locked.
    if (!pw && !unaddressable(err)) {
      switch (locked_item(s, a)) {
        case Locked::none: break;
        case Locked::unlocked:
          g_clear_error(&err);
          pw = lookup(s, a, &err);
          break;
        case Locked::still_locked:
          g_clear_error(&err);
          return std::unexpected(Error::locked("Secret Service lookup failed: the keyring is locked"));
      }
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
