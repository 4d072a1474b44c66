/*
 * Hands out Google access tokens, from the account's slot while fresh and otherwise by a refresh
 * request. The slot's lock is held across that request, so callers arriving meanwhile wait and,
 * unless they force a refresh, reuse the new token.
 */
#include "mail/oauth/token.hpp"

#include <fmt/format.h>

#include "mail/oauth/google.hpp"
#include "mail/oauth/oauth.hpp"

namespace vrem::mail::auth {

bool still_fresh(const AccessToken& token, std::chrono::steady_clock::time_point now) {
  // Strictly more than the margin: a token with 61 seconds left is reused, one with exactly 60 is
  // refreshed.
  return token.expires > now + kReuseMargin;
}

asio::awaitable<std::expected<std::string, MailError>> GoogleAuth::access_token(bool force) const {
  auto guard = co_await slot->lock.lock();
  if (!force && slot->token && still_fresh(*slot->token, std::chrono::steady_clock::now()))
    co_return slot->token->token;
  // A revoked grant is asked no more: only a new sign-in mends it.
  if (slot->revoked) co_return std::unexpected(*slot->revoked);
  platform::http::Pairs form{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  auto answer = co_await client->post_token(std::move(form));
  if (!answer) {
    const std::string& t = answer.error();
    if (t == "invalid_grant" || t == "unauthorized_client") {
      auto revoked = MailError::final_(
          "A autorização do Google expirou ou foi revogada. Edite a conta e clique em “Reconectar com Google”.");
      revoked.wait = MailWait::SignIn;
      // Kept in the shared slot, so later refreshes fail without a request, even forced ones.
      // Other failures are not stored, and the next call asks again.
      slot->revoked = revoked;
      co_return std::unexpected(std::move(revoked));
    }
    if (t.starts_with("Não consegui")) co_return std::unexpected(MailError::final_(t));
    co_return std::unexpected(MailError::final_(fmt::format("O Google recusou renovar o acesso ({}).", t)));
  }
  if (!answer->access_token || answer->access_token->empty())
    co_return std::unexpected(MailError::final_("O Google não devolveu o acesso."));
  slot->token = AccessToken{*answer->access_token, oauth::expiry(answer->expires_in)};
  co_return slot->token->token;
}

TokenSource GoogleAuth::source() const {
  // The copy lets the source outlive this object while still sharing its slot.
  auto self = *this;
  return TokenSource{user, [self](bool force) { return self.access_token(force); }};
}

}  // namespace vrem::mail::auth
