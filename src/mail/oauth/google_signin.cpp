/*
 * Holds the state shared by Google sign-ins and drives the browser flow from start to Grant.
 * sign_in() takes the current client, opens a local listener, sends the browser to Google, waits
 * for the code and exchanges it. The client and the token slots have a mutex each, and no method
 * holds both at once.
 */
#include "mail/oauth/google_signin.hpp"

#include <fmt/format.h>

namespace vrem::mail::google {

// The first three scopes provide the ID token with its address and name; only Gmail access is
// checked against what the user granted.
SignInScopes mail_scopes() {
  return SignInScopes{"openid email profile https://mail.google.com/",
                      {"https://mail.google.com/"},
                      "Você não marcou a permissão de acesso ao Gmail. Entre de novo e marque a opção de ler, escrever "
                      "e enviar e-mails."};
}

GoogleState::GoogleState() = default;

// The slots are cleared after the swap, so one created while the old client was still in place is
// dropped too. The first lock is released before the second is taken.
void GoogleState::set_client(std::shared_ptr<const OAuthClient> client) {
  {
    std::lock_guard lock(client_mutex_);
    client_ = std::move(client);
  }
  std::lock_guard lock(slots_mutex_);
  slots_.clear();
}

Result<std::shared_ptr<const OAuthClient>> GoogleState::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_) return fail("Configure o acesso ao Google (ID e chave do cliente OAuth) para entrar com Google.");
  // Hands out a shared_ptr copy, so a running flow keeps its client even if set_client() replaces
  // it meanwhile.
  return client_;
}

bool GoogleState::has_client() const {
  std::lock_guard lock(client_mutex_);
  return client_ != nullptr;
}

std::shared_ptr<auth::TokenSlot> GoogleState::slot(const std::string& account_id) {
  std::lock_guard lock(slots_mutex_);
  // Created on first use; later calls for the same account get the same slot until seed(),
  // forget() or set_client() replaces or drops it.
  auto& s = slots_[account_id];
  if (!s) s = auth::TokenSlot::empty();
  return s;
}

void GoogleState::seed(const std::string& account_id, auth::AccessToken token) {
  std::lock_guard lock(slots_mutex_);
  // Replaces the slot rather than updating it: whoever already holds the old pointer keeps the old
  // slot.
  slots_[account_id] = auth::TokenSlot::seeded(std::move(token));
}

void GoogleState::forget(const std::string& account_id) {
  std::lock_guard lock(slots_mutex_);
  slots_.erase(account_id);
}

asio::awaitable<Result<oauth::Grant>> sign_in(GoogleState& state, oauth::Opener opener,
                                              std::optional<std::string> login_hint, SignInScopes scopes,
                                              oauth::SignInTimings timings) {
  auto client = state.client();
  if (!client) co_return fail(client.error());
  auto [flow, signal] = state.begin();
  // Ends the flow on every way out, including the early returns below and a coroutine destroyed
  // while suspended.
  struct Finish {
    GoogleState& state;
    std::uint64_t flow;
    ~Finish() { state.finish(flow); }
  } finish{state, flow};

  // The listener comes first because the redirect address needs its port, and because it must
  // already be accepting when the browser opens.
  auto listener = loopback::bind_listener();
  if (!listener) co_return fail(listener.error());
  auto port = loopback::port_of(*listener);
  if (!port) co_return fail(port.error());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}", *port);
  // 48 bytes give a 64-character verifier, within the 43 to 128 that PKCE allows. Only its hash
  // goes into the browser's address; the verifier itself is kept for the exchange.
  auto verifier = random_urlsafe(48);
  if (!verifier) co_return fail(verifier.error());
  auto state_value = random_urlsafe(24);
  if (!state_value) co_return fail(state_value.error());
  std::string url = (*client)->authorize_url(redirect_uri, scopes.scope, pkce_challenge(*verifier), *state_value,
                                             login_hint ? std::optional<std::string_view>(*login_hint) : std::nullopt);
  if (auto opened = opener(url); !opened)
    co_return fail(fmt::format("Não consegui abrir o navegador ({}).", opened.error()));

  oauth::BrowserTexts texts{"Login com Google cancelado.",
                     "O login com Google expirou (5 minutos sem resposta). Tente de novo."};
  auto waiting = oauth::wait_for_browser(std::move(*listener), *state_value, signal, timings, loopback::google_error,
                                  std::move(texts));
  auto code = co_await std::move(waiting);
  if (!code) co_return fail(code.error());
  // The redirect address must be the same string that went into the authorize address, or Google
  // refuses the code. scopes is passed by reference and lives in this coroutine's frame until the
  // exchange ends.
  auto exchanging = (*client)->exchange(scopes, std::move(*code), std::move(*verifier), redirect_uri);
  co_return co_await std::move(exchanging);
}

}  // namespace vrem::mail::google
