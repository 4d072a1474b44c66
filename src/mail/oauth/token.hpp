#pragma once
// Cached OAuth access tokens: one lockable slot per account and resource,
// shared by every token source of that account, refreshed one caller at a time.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "mail/auth.hpp"
#include "mail/error.hpp"
#include "platform/async.hpp"

namespace vrem::mail::google {
class OAuthClient;
}

namespace vrem::mail::auth {

struct AccessToken {
  std::string token;
  std::chrono::steady_clock::time_point expires;
};

// A cached token is reused only while it stays valid for more than this.
inline constexpr std::chrono::seconds kReuseMargin{60};

bool still_fresh(const AccessToken& token, std::chrono::steady_clock::time_point now);

struct TokenSlot {
  platform::AsyncMutex lock;
  std::optional<AccessToken> token;  // touched only while `lock` is held
  // Under `lock`: the answer of every refresh once the provider said the
  // grant is revoked or expired (RFC 6749 5.2 invalid_grant); a sign-in
  // makes a new slot.
  std::optional<MailError> revoked;

  static std::shared_ptr<TokenSlot> empty() { return std::make_shared<TokenSlot>(); }
  static std::shared_ptr<TokenSlot> seeded(AccessToken token) {
    auto slot = std::make_shared<TokenSlot>();
    slot->token = std::move(token);
    return slot;
  }
};

// The Google token source of an account.
struct GoogleAuth {
  std::string user;
  std::string refresh_token;
  std::shared_ptr<TokenSlot> slot;
  std::shared_ptr<const google::OAuthClient> client;

  asio::awaitable<std::expected<std::string, MailError>> access_token(bool force) const;
  // The login method's token source over this one.
  TokenSource source() const;
};

}  // namespace vrem::mail::auth
