#include "mail/auth.hpp"

#include "mail/oauth/microsoft.hpp"
#include "shared/presets.hpp"

namespace vrem::mail::auth {

namespace {

asio::awaitable<std::expected<Credential, MailError>> oauth(const TokenSource& source, bool force) {
  auto token = co_await source.access_token(force);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return Credential{OAuthCredential{source.user, std::move(*token)}};
}

}  // namespace

asio::awaitable<std::expected<Credential, MailError>> Auth::credential(bool force) const {
  if (auto* p = std::get_if<Password>(&method)) co_return Credential{PasswordCredential{p->password}};
  if (auto* g = std::get_if<Google>(&method)) co_return co_await oauth(g->source, force);
  co_return co_await oauth(std::get<Microsoft>(method).source, force);
}

Auth Auth::microsoft(::vrem::mail::microsoft::MicrosoftAuth account) {
  auto shared = std::make_shared<const ::vrem::mail::microsoft::MicrosoftAuth>(std::move(account));
  return Auth{Microsoft{shared->source(), shared}};
}

error::AuthAccount auth_account(const shared::mail::MailAccount& account) {
  error::AuthAccount out;
  switch (account.auth) {
    case shared::mail::MailAuth::Password: out.auth = error::AuthMethod::Password; break;
    case shared::mail::MailAuth::OauthGoogle: out.auth = error::AuthMethod::OauthGoogle; break;
    case shared::mail::MailAuth::OauthMicrosoft: out.auth = error::AuthMethod::OauthMicrosoft; break;
  }
  if (auto preset = shared::mail::preset_for_email(account.email)) {
    out.preset_label = preset->label;
    out.preset_requires_app_password = preset->app_password;
  }
  out.imap_host = account.imap.host;
  out.smtp_host = account.smtp.host;
  return out;
}

std::string normalize_password(const shared::mail::MailAccount& account, std::string_view password) {
  return error::normalize_password(auth_account(account), password);
}

}  // namespace vrem::mail::auth
