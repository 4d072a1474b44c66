/*
 * Stores, removes and selects the Google OAuth client. The id lives in a settings file and its
 * secret in the keychain, so save() and clear() order their two writes to keep the pair matched
 * when the file cannot be written. effective() reads both back and falls through from the user's
 * client to the built-in one and then to none.
 */
#include "mail/oauth/google_oauth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

#include "platform/keychain.hpp"
#include "platform/store.hpp"
#include "shared/text.hpp"

namespace vrem::mail::google_oauth {

Status save(const Settings& settings, std::string_view client_id, std::string_view client_secret) {
  auto id = shared::text::trim_unicode(client_id);
  auto secret = shared::text::trim_unicode(client_secret);
  const auto& suffix = settings.id_suffix;
  // The length test rejects the bare suffix, which ends_with() alone would accept.
  if (id.size() <= suffix.size() || !id.ends_with(suffix) || shared::text::has_white_space(id))
    return fail(fmt::format("O ID do cliente termina com “{}”. Copie o ID inteiro da credencial.", suffix));
  if (secret.empty() || shared::text::has_white_space(secret)) return fail("Cole também a chave secreta do cliente.");
  auto store = platform::store::open(kStoreFile);
  if (!store) return fail(store.error());
  auto keychain = platform::keychain::keychain();
  // The id and its secret change together: a failed save puts the earlier
  // secret back (or none), and the id in memory stays as the file holds it.
  auto earlier = keychain->get(kKeychainService, kKeychainAccount);
  // The secret is written before the id, so a keychain failure leaves here with the file
  // untouched.
  if (auto stored = keychain->set(kKeychainService, kKeychainAccount, secret); !stored)
    return fail(fmt::format("Não consegui guardar a chave no chaveiro ({}).", stored.error().text));
  (*store)->set(std::string(kIdKey), nlohmann::json(std::string(id)));
  auto saved = (*store)->save_or_revert();
  if (!saved && earlier) {
    // An earlier secret is put back and an earlier absence is restored by removal. If the earlier
    // read itself failed, this block is skipped, since there is no known value to return to.
    if (*earlier) (void)keychain->set(kKeychainService, kKeychainAccount, **earlier);
    else (void)keychain->remove(kKeychainService, kKeychainAccount);
  }
  // Reports the outcome of the file save; the result of the restore is ignored.
  return saved;
}

Status clear() {
  auto store = platform::store::open(kStoreFile);
  if (!store) return fail(store.error());
  (*store)->remove(kIdKey);
  // The secret goes only once the file no longer names its client.
  if (auto saved = (*store)->save_or_revert(); !saved) return saved;
  (void)platform::keychain::keychain()->remove(kKeychainService, kKeychainAccount);
  // Success even if the keychain removal failed: effective() looks up the secret only when the
  // file holds an id.
  return {};
}

Effective effective(const Settings& settings) {
  std::string id;
  if (auto store = platform::store::open(kStoreFile)) {
    // A value that is not a string leaves id empty, the same as no value at all.
    if (auto value = (*store)->get(kIdKey); value && value->is_string()) id = value->get<std::string>();
  }
  if (!id.empty()) {
    auto secret = platform::keychain::keychain()->get(kKeychainService, kKeychainAccount);
    // Both layers need checking: the lookup can fail, or succeed and find nothing. Either way the
    // built-in client is tried next.
    if (secret && *secret) {
      if (auto client = google::OAuthClient::create(id, **secret, settings.endpoints))
        return Effective{*client, {"app", id}};
    }
  }
  // The id reported is the one the client holds, already trimmed by from_build(), rather than the
  // raw setting.
  if (auto built = google::OAuthClient::from_build(settings.build_client_id, settings.build_client_secret,
                                                   settings.endpoints))
    return Effective{built, {"build", built->client_id()}};
  return Effective{nullptr, {"none", ""}};
}

}  // namespace vrem::mail::google_oauth
