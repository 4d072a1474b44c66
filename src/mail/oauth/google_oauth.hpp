#pragma once
// The user's own Google OAuth client: the id in the settings store
// "google.json", the secret in the keychain. Decides which client is in force.
#include <memory>
#include <string>
#include <string_view>

#include "mail/oauth/google.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::mail::google_oauth {

inline constexpr std::string_view kStoreFile = "google.json";
inline constexpr std::string_view kIdKey = "oauth_client_id";
inline constexpr std::string_view kKeychainService = "yihk-bpbdjr-ijzxku-pujwq";
inline constexpr std::string_view kKeychainAccount = "client_secret";

// What the client settings need of the configuration.
struct Settings {
  google::Endpoints endpoints;
  std::string id_suffix = ".apps.googleusercontent.com";  // every Google client id ends with it
  std::string build_client_id;                            // empty: no built-in client
  std::string build_client_secret;
};

Status save(const Settings& settings, std::string_view client_id, std::string_view client_secret);
Status clear();

struct Effective {
  std::shared_ptr<const google::OAuthClient> client;  // null: none
  shared::mail::GoogleOAuthInfo info;
};
// Never fails: a missing or unreadable part falls back to the next source.
Effective effective(const Settings& settings);

}  // namespace vrem::mail::google_oauth
