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

std::string take_error(GError* err, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return text;
}

class SecretServiceKeychain final : public Keychain {
 public:
  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string s(service), a(account), pw(secret);
    std::string label = fmt::format("Password for '{}' on '{}'", a, s);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                             nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    std::fill(pw.begin(), pw.end(), '\0');
    if (!ok || err) return fail(take_error(err, "Secret Service store failed"));
    return {};
  }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                                            nullptr);
    if (err) {
      if (pw) secret_password_free(pw);
      return fail(take_error(err, "Secret Service lookup failed"));
    }
    if (!pw) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(pw)};
    secret_password_free(pw);
    return out;
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err) return fail(take_error(err, "Secret Service delete failed"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace vrem::platform::keychain
