/*
 * Runs an interactive Microsoft sign-in from browser to oauth::Grant, and keeps the token objects
 * that an account's users share. sign_in opens a local listener, sends the browser to the
 * authorize URL, waits for the code and exchanges it together with the PKCE verifier. The grant is
 * returned only when the reply carries the IMAP scope, both tokens and an address. sign_in does
 * not touch the account map, which has its own mutex; a grant enters it through seed.
 */
#include "mail/oauth/microsoft_signin.hpp"

#include <fmt/format.h>

#include "mail/oauth/google.hpp"

#include <algorithm>
#include <cctype>

namespace vrem::mail::microsoft {

MicrosoftState::MicrosoftState(std::shared_ptr<const MsClient> client) : client_(std::move(client)) {}

Result<std::shared_ptr<const MsClient>> MicrosoftState::client() const {
  if (!client_) return fail("O login com Microsoft não está disponível neste computador.");
  return client_;
}

// An existing entry wins and the passed refresh token is then ignored: the entry may already hold
// a rotated, newer one. Sharing one object also makes all callers for the account use the same
// locks.
std::shared_ptr<MsTokens> MicrosoftState::tokens(const std::string& account_id, std::string refresh_token) {
  std::lock_guard lock(tokens_mutex_);
  auto& t = tokens_[account_id];
  if (!t) t = MsTokens::create(std::move(refresh_token));
  return t;
}

// Replaces the entry outright, so the account starts without an earlier revocation or hold.
// Whoever still holds the old object keeps using the old tokens until it calls tokens() again.
void MicrosoftState::seed(const std::string& account_id, const oauth::Grant& grant) {
  std::lock_guard lock(tokens_mutex_);
  tokens_[account_id] = MsTokens::seeded(grant);
}

// Removes only the map's reference; current holders keep the object alive. An unknown account is
// ignored.
void MicrosoftState::forget(const std::string& account_id) {
  std::lock_guard lock(tokens_mutex_);
  tokens_.erase(account_id);
}

asio::awaitable<Result<oauth::Grant>> sign_in(MicrosoftState& state, oauth::Opener opener,
                                               std::optional<std::string> login_hint,
                                               oauth::SignInTimings timings) {
  auto client = state.client();
  if (!client) co_return fail(client.error());
  auto [flow, signal] = state.begin();
  // Ends the flow on every way out, including the early returns and the destruction of a suspended
  // coroutine.
  struct Finish {
    MicrosoftState& state;
    std::uint64_t flow;
    ~Finish() { state.finish(flow); }
  } finish{state, flow};

  // The listener must exist before the browser opens, because its port is part of the redirect
  // address.
  auto listener = loopback::bind_listener();
  if (!listener) co_return fail(listener.error());
  auto port = loopback::port_of(*listener);
  if (!port) co_return fail(port.error());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}", *port);
  // The verifier stays in this process until the exchange; the URL carries only the challenge
  // derived from it.
  auto verifier = google::random_urlsafe(48);
  if (!verifier) co_return fail(verifier.error());
  auto state_value = google::random_urlsafe(24);
  if (!state_value) co_return fail(state_value.error());
  std::string url = (*client)->authorize_url(redirect_uri, google::pkce_challenge(*verifier), *state_value,
                                             login_hint ? std::optional<std::string_view>(*login_hint) : std::nullopt);
  if (auto opened = opener(url); !opened)
    co_return fail(fmt::format("Não consegui abrir o navegador ({}).", opened.error()));

  oauth::BrowserTexts texts{"Login com Microsoft cancelado.",
                             "O login com Microsoft expirou (5 minutos sem resposta). Tente de novo."};
  auto waiting = oauth::wait_for_browser(std::move(*listener), *state_value, signal, timings, redirect_error,
                                          std::move(texts));
  auto code = co_await std::move(waiting);
  if (!code) co_return fail(code.error());

  // The redirect address must equal the one in the authorize URL, or the server refuses the code.
  // The scope names IMAP alone, as one token serves one resource.
  platform::http::Pairs form{{"grant_type", "authorization_code"},
                             {"code", std::move(*code)},
                             {"code_verifier", std::move(*verifier)},
                             {"redirect_uri", redirect_uri},
                             {"scope", (*client)->imap_scope()}};
  auto posting = (*client)->post_token(std::move(form));
  auto answer = co_await std::move(posting);
  if (!answer) {
    const auto& e = answer.error();
    switch (e.kind) {
      // What was refused here is the one-time code, not a stored grant, hence a different text
      // from the one a failed refresh gives.
      case TokenError::Kind::Expired:
      case TokenError::Kind::SignIn: co_return fail("O código da Microsoft expirou ou já foi usado; entre de novo.");
      case TokenError::Kind::Policy:
        co_return fail("Uma regra da sua empresa (Acesso Condicional) bloqueou o login neste computador. Fale com o TI.");
      case TokenError::Kind::AdminConsent:
        co_return fail(
            "A sua empresa precisa aprovar o Vrem uma vez. Envie ao TI o link de aprovação que aparece no formulário "
            "e tente de novo depois.");
      case TokenError::Kind::Unreachable: co_return fail(e.text);
      case TokenError::Kind::Other: co_return fail(fmt::format("A Microsoft recusou o login ({}).", e.text));
    }
  }
  // A missing scope becomes empty and fails the check below, unlike in access_token, which accepts
  // its absence.
  std::string scope = answer->scope.value_or("");
  std::transform(scope.begin(), scope.end(), scope.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (scope.find("imap.accessasuser.all") == std::string::npos)
    co_return fail(
        "A Microsoft não liberou a leitura do e-mail (IMAP) para o Vrem. Entre de novo e aceite as permissões.");
  if (!answer->access_token || answer->access_token->empty()) co_return fail("A Microsoft não devolveu o acesso.");
  // Without a refresh token the account would stop working when the first access token expires.
  if (!answer->refresh_token || answer->refresh_token->empty())
    co_return fail("A Microsoft não devolveu a autorização permanente; entre de novo.");
  if (!answer->id_token) co_return fail("A Microsoft não informou o e-mail da conta.");
  auto identity = identity_from_id_token(*answer->id_token);
  if (!identity) co_return fail(identity.error());
  co_return oauth::Grant{std::move(*answer->refresh_token), std::move(*answer->access_token),
                          expiry(answer->expires_in), std::move(identity->first), std::move(identity->second)};
}

}  // namespace vrem::mail::microsoft
