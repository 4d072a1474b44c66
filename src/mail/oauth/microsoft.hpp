#pragma once
// Microsoft identity platform (v2.0, "common" tenant) as a public client with
// PKCE, and each Microsoft account's tokens: the rotating refresh token and
// one access-token slot per resource (IMAP, Graph).
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mail/auth.hpp"
#include "mail/oauth/grant.hpp"
#include "mail/error.hpp"
#include "mail/oauth/token.hpp"
#include "platform/async.hpp"
#include "platform/http.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::mail::microsoft {

struct MsEndpoints {
  std::string authorize_url;  // ".../common/oauth2/v2.0/authorize"
  std::string token_url;      // ".../common/oauth2/v2.0/token"
  std::string outlook_resource = "https://outlook.office.com";
  std::string graph_resource = "https://graph.microsoft.com";
  platform::Duration timeout = std::chrono::seconds(30);
};

struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
TokenResponse parse_token_response(std::string_view body);

// The members read from an ID token's payload; other members are ignored.
struct IdClaims {
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  std::optional<std::string> name;

  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = IdClaims;
    return record<A>("IdClaims", field("email", &A::email), field("preferred_username", &A::preferred_username),
                     field("name", &A::name));
  }
};

struct TokenError {
  // Expired: the grant itself is revoked or expired; SignIn: the user must
  // sign in again in person (multi-factor); Policy: a rule of the company
  // (Conditional Access) refuses this request now and may lift by itself.
  enum class Kind { Expired, AdminConsent, Unreachable, Other, Policy, SignIn };
  Kind kind = Kind::Other;
  std::string text;  // Unreachable and Other only
};

// What an access token is for, each with its own slot and scope: IMAP (and
// the SMTP XOAUTH2 login), Graph sending of a whole message, and Graph's
// draft road (a draft, upload sessions for its large attachments, the
// draft's send), which needs Mail.ReadWrite on top.
enum class TokenPurpose { Imap, Graph, GraphDraft };
inline constexpr std::size_t kTokenPurposes = 3;

class MsClient {
 public:
  static Result<std::shared_ptr<const MsClient>> create(std::string client_id, MsEndpoints endpoints);

  std::string authorize_url(std::string_view redirect_uri, std::string_view challenge, std::string_view state,
                            std::optional<std::string_view> login_hint) const;
  // "client_id" is appended as the last field.
  asio::awaitable<std::expected<TokenResponse, TokenError>> post_token(platform::http::Pairs form) const;

  std::string sign_in_scope() const;
  std::string imap_scope() const;
  std::string graph_scope() const;
  std::string graph_draft_scope() const;
  std::string scope_of(TokenPurpose purpose) const;
  const std::string& client_id() const { return client_id_; }

  MsClient(platform::http::Client http, std::string client_id, MsEndpoints endpoints)
      : http_(std::move(http)), client_id_(std::move(client_id)), endpoints_(std::move(endpoints)) {}

 private:
  platform::http::Client http_;
  std::string client_id_;
  MsEndpoints endpoints_;
};

TokenError token_error(std::string_view code, std::string_view description);
// What a send is told when the draft road's grant (Mail.ReadWrite) is
// missing: the direct send's limit, and that reconnecting lifts it.
std::string draft_grant_text();
std::string redirect_error(std::string_view code, std::string_view description);
Result<std::pair<std::string, std::string>> identity_from_id_token(std::string_view id_token);
std::chrono::steady_clock::time_point expiry(std::optional<std::uint64_t> seconds);

struct MsTokens {
  platform::AsyncMutex refresh_lock;
  std::string refresh;         // touched only under refresh_lock
  std::uint64_t rotations = 0;  // under refresh_lock: how often `refresh` was replaced
  // Held while a rotated refresh token is handed to its store, outside the
  // other locks; `stored` (under it) is the rotation handed last.
  platform::AsyncMutex store_lock;
  std::uint64_t stored = 0;
  std::shared_ptr<auth::TokenSlot> imap = auth::TokenSlot::empty();
  std::shared_ptr<auth::TokenSlot> graph = auth::TokenSlot::empty();
  std::shared_ptr<auth::TokenSlot> graph_draft = auth::TokenSlot::empty();
  // Under refresh_lock: the answer of every refresh once the refresh token
  // itself was refused for good (revoked or expired); a sign-in makes new
  // tokens.
  std::optional<MailError> revoked;
  // Under refresh_lock, one per purpose: a refusal that passes (a company's
  // access rule, a multi-factor demand) answers that purpose's refreshes
  // until `until`, and leaves the other purposes alone.
  struct Held {
    MailError refusal;
    std::chrono::steady_clock::time_point until;
  };
  std::array<std::optional<Held>, kTokenPurposes> held;
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  std::chrono::steady_clock::duration passing_hold = kPassingHold;
  static constexpr std::chrono::minutes kPassingHold{3};

  std::shared_ptr<auth::TokenSlot>& slot(TokenPurpose purpose);

  static std::shared_ptr<MsTokens> create(std::string refresh_token);
  static std::shared_ptr<MsTokens> seeded(const oauth::Grant& grant);
};

// Takes every new refresh token a refresh brings (to the keychain). It runs
// after the refresh has let go of the token locks; rotations reach it in
// order, and one that a later rotation overtook is skipped. Its own failures
// are its business.
using OnRenew = std::shared_ptr<const std::function<asio::awaitable<void>(std::string refresh_token)>>;

struct MicrosoftAuth {
  std::string user;
  std::shared_ptr<MsTokens> tokens;
  std::shared_ptr<const MsClient> client;
  OnRenew on_renew;  // may be null

  asio::awaitable<std::expected<std::string, MailError>> access_token(TokenPurpose purpose, bool force) const;
  // The IMAP token source of the login method (SMTP uses it as well).
  auth::TokenSource source() const;
};

}  // namespace vrem::mail::microsoft
