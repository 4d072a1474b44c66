#include "mail/oauth/google_oauth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

#include "platform/keychain.hpp"
#include "platform/store.hpp"

namespace vrem::mail::google_oauth {
namespace {

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point at i (malformed bytes count as themselves).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (n == 0 || i + n >= s.size()) {
    len = 1;
    return c;
  }
  std::uint32_t cp = c & (0x7F >> (n + 1));
  for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n + 1;
  return cp;
}

}  // namespace

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0, len = 0; i < text.size(); i += len)
    if (white_space(decode_at(text, i, len))) return true;
  return false;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    bool space = white_space(decode_at(text, i, len));
    if (!space) {
      if (!seen) start = i;
      seen = true;
      end = i + len;
    }
  }
  return seen ? text.substr(start, end - start) : std::string_view{};
}

Status save(const Settings& settings, std::string_view client_id, std::string_view client_secret) {
  auto id = trim_unicode(client_id);
  auto secret = trim_unicode(client_secret);
  const auto& suffix = settings.id_suffix;
  if (id.size() <= suffix.size() || !id.ends_with(suffix) || has_unicode_space(id))
    return fail(fmt::format("O ID do cliente termina com “{}”. Copie o ID inteiro da credencial.", suffix));
  if (secret.empty() || has_unicode_space(secret)) return fail("Cole também a chave secreta do cliente.");
  auto keychain = platform::keychain::keychain();
  if (auto stored = keychain->set(kKeychainService, kKeychainAccount, secret); !stored)
    return fail(fmt::format("Não consegui guardar a chave no chaveiro ({}).", stored.error().text));
  auto store = platform::store::open(kStoreFile);
  if (!store) return fail(store.error());
  (*store)->set(std::string(kIdKey), nlohmann::json(std::string(id)));
  return (*store)->save();
}

Status clear() {
  (void)platform::keychain::keychain()->remove(kKeychainService, kKeychainAccount);
  auto store = platform::store::open(kStoreFile);
  if (!store) return fail(store.error());
  (*store)->remove(kIdKey);
  return (*store)->save();
}

Effective effective(const Settings& settings) {
  std::string id;
  if (auto store = platform::store::open(kStoreFile)) {
    if (auto value = (*store)->get(kIdKey); value && value->is_string()) id = value->get<std::string>();
  }
  if (!id.empty()) {
    auto secret = platform::keychain::keychain()->get(kKeychainService, kKeychainAccount);
    if (secret && *secret) {
      if (auto client = google::OAuthClient::create(id, **secret, settings.endpoints))
        return Effective{*client, {"app", id}};
    }
  }
  if (auto built = google::OAuthClient::from_build(settings.build_client_id, settings.build_client_secret,
                                                   settings.endpoints))
    return Effective{built, {"build", built->client_id()}};
  return Effective{nullptr, {"none", ""}};
}

}  // namespace vrem::mail::google_oauth
