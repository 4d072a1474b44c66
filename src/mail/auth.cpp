/*
 * Supplies the credential for a login attempt and keeps the refusals that servers gave to earlier
 * ones. The login retry in with_auth takes a credential from Auth::credential, looks it up with
 * Refusals::known before sending it, and passes an authentication refusal to Refusals::remember.
 * Both find an entry by side and digest, so a refusal over IMAP does not block SMTP. RefusedLogins
 * gives login methods of the same account id one shared Refusals, and each class guards its map
 * with its own mutex.
 */
#include "mail/auth.hpp"

#include "mail/accounts/accounts.hpp"
#include "mail/oauth/microsoft.hpp"
#include "shared/presets.hpp"

namespace vrem::mail::auth {

namespace {

asio::awaitable<std::expected<Credential, MailError>> oauth(const TokenSource& source, bool force) {
  auto token = co_await source.access_token(force);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return Credential{OAuthCredential{source.user, std::move(*token)}};
}

// What a refusal is remembered by: the secret's digest, never the secret.
std::string digest(const Credential& credential) {
  // The "p:" and "t:" prefixes keep a password and a token from ever sharing a key.
  if (auto* p = std::get_if<PasswordCredential>(&credential)) return "p:" + accounts::sha256_hex(p->password);
  const auto& o = std::get<OAuthCredential>(credential);
  return "t:" + accounts::sha256_hex(o.user + '\n' + o.token);
}

}  // namespace

std::optional<MailError> Refusals::known(MailSide side, const Credential& credential) const {
  std::lock_guard guard(mutex_);
  auto it = refused_.find({side, digest(credential)});
  if (it == refused_.end()) return std::nullopt;
  // Expiry is checked only on lookup, hence the mutable map. With a three-minute hold, a token
  // refused at 10:00:00 is let through again from exactly 10:03:00.
  if (it->second.until && now_() >= *it->second.until) {
    refused_.erase(it);
    return std::nullopt;
  }
  return it->second.refusal;
}

void Refusals::remember(MailSide side, const Credential& credential, const MailError& refusal) {
  // The answer of every later login with this secret: the server's refusal,
  // and why nothing was sent.
  MailError kept = refusal;
  const bool password = std::holds_alternative<PasswordCredential>(credential);
  const std::string_view why = password
                                   ? "Esta senha não será tentada de novo até ser informada outra vez na conta."
                                   : "Este acesso só será tentado de novo em alguns minutos, ou depois de renovado ou reconectado.";
  kept.detail = kept.detail ? *kept.detail + " " + std::string(why) : std::string(why);
  std::optional<std::chrono::steady_clock::time_point> until;
  if (!password) until = now_() + oauth_hold_;
  std::lock_guard guard(mutex_);
  // A second refusal of the same secret replaces the kept text and starts the hold anew.
  refused_.insert_or_assign({side, digest(credential)}, Held{std::move(kept), until});
}

void Refusals::clear() {
  std::lock_guard guard(mutex_);
  refused_.clear();
}

std::shared_ptr<Refusals> RefusedLogins::of(const std::string& account_id) {
  std::lock_guard guard(mutex_);
  auto& held = accounts_[account_id];
  // A new id gets a null pointer from operator[], filled while the lock is still held, so two
  // first callers receive the same object.
  if (!held) held = std::make_shared<Refusals>();
  return held;
}

void RefusedLogins::forget(const std::string& account_id) {
  std::lock_guard guard(mutex_);
  // Cleared, not only dropped: a watcher or an operation that holds the
  // account's login method sees it too.
  if (auto it = accounts_.find(account_id); it != accounts_.end()) {
    // Takes the Refusals mutex inside this one; Refusals never calls back here, so the order
    // cannot invert.
    it->second->clear();
    accounts_.erase(it);
  }
}

asio::awaitable<std::expected<Credential, MailError>> Auth::credential(bool force) const {
  if (auto* p = std::get_if<Password>(&method)) co_return Credential{PasswordCredential{p->password}};
  if (auto* g = std::get_if<Google>(&method)) co_return co_await oauth(g->source, force);
  co_return co_await oauth(std::get<Microsoft>(method).source, force);
}

Auth Auth::microsoft(::vrem::mail::microsoft::MicrosoftAuth account) {
  // One heap object both yields the token source and stays reachable through the method for Graph.
  auto shared = std::make_shared<const ::vrem::mail::microsoft::MicrosoftAuth>(std::move(account));
  return Auth{Microsoft{shared->source(), shared}, nullptr};
}

error::AuthAccount auth_account(const shared::mail::MailAccount& account) {
  error::AuthAccount out;
  switch (account.auth) {
    case shared::mail::MailAuth::Password: out.auth = error::AuthMethod::Password; break;
    case shared::mail::MailAuth::OauthGoogle: out.auth = error::AuthMethod::OauthGoogle; break;
    case shared::mail::MailAuth::OauthMicrosoft: out.auth = error::AuthMethod::OauthMicrosoft; break;
  }
  // Without a preset for the address, the label and the app-password flag keep their defaults.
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
