#pragma once
// Google OAuth 2.0 for an installed application: PKCE, the token endpoint
// and the identity read from the sign-in's ID token.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/oauth/grant.hpp"
#include "platform/http.hpp"
#include "shared/result.hpp"

namespace vrem::mail::google {

// The token endpoint's answer; every field optional, other keys ignored.
struct TokenResponse {
  std::optional<std::string> error;
  std::optional<std::string> access_token;
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
};

// Reads a token answer; a body that is not such an object gives every field absent.
TokenResponse parse_token_response(std::string_view body);

// What one kind of sign-in asks for and insists on.
struct SignInScopes {
  std::string scope;                  // identifiers separated by single blanks
  std::vector<std::string> required;  // each must be granted, as a whole word
  std::string missing_message;
};

struct Identity {
  std::string email;
  std::string name;
};

struct Endpoints {
  std::string authorize_url;  // ".../o/oauth2/v2/auth"
  std::string token_url;      // ".../token"
  // Host and path, without scheme, of the page listing the applications with
  // access to the account (named in the missing-refresh-token message).
  std::string permissions_page = "myaccount.google.com/permissions";
  platform::Duration timeout = std::chrono::seconds(30);
};

class OAuthClient {
 public:
  // Fails with the HTTP client's description when it cannot be built.
  static Result<std::shared_ptr<const OAuthClient>> create(std::string client_id,
                                                           std::optional<std::string> client_secret,
                                                           Endpoints endpoints);
  // The build-time client: none when the trimmed id is empty.
  static std::shared_ptr<const OAuthClient> from_build(std::string_view client_id, std::string_view client_secret,
                                                       Endpoints endpoints);

  const std::string& client_id() const { return client_id_; }

  std::string authorize_url(std::string_view redirect_uri, std::string_view scope, std::string_view challenge,
                            std::string_view state, std::optional<std::string_view> login_hint) const;
  // The client's id and secret are appended to the form. Fails with the OAuth
  // error code, "HTTP {}" or "Não consegui falar com o Google ({}).".
  asio::awaitable<Result<TokenResponse>> post_token(platform::http::Pairs form) const;
  asio::awaitable<Result<oauth::Grant>> exchange(const SignInScopes& scopes, std::string code, std::string verifier,
                                          std::string redirect_uri) const;

  OAuthClient(platform::http::Client http, std::string client_id, std::optional<std::string> client_secret,
              Endpoints endpoints)
      : http_(std::move(http)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        endpoints_(std::move(endpoints)) {}

 private:
  platform::http::Client http_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  Endpoints endpoints_;
};

// The address and name of the ID token's payload (signature not checked).
Result<Identity> identity_from_id_token(std::string_view id_token);
Result<std::string> random_urlsafe(std::size_t n);
std::string pkce_challenge(std::string_view verifier);

}  // namespace vrem::mail::google
