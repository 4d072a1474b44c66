#include "mail/oauth/google_signin.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::google {

using namespace asio::experimental::awaitable_operators;

struct CancelSignal::Impl {
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel{platform::io(), 1};
};

CancelSignal::CancelSignal() : impl_(std::make_unique<Impl>()) {}
CancelSignal::~CancelSignal() = default;
void CancelSignal::fire() { impl_->channel.try_send(asio::error_code{}, true); }
asio::awaitable<void> CancelSignal::wait() {
  std::error_code ec;
  co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

SignInScopes mail_scopes() {
  return SignInScopes{"openid email profile https://mail.google.com/",
                      {"https://mail.google.com/"},
                      "Você não marcou a permissão de acesso ao Gmail. Entre de novo e marque a opção de ler, escrever "
                      "e enviar e-mails."};
}

GoogleState::GoogleState() = default;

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
  return client_;
}

bool GoogleState::has_client() const {
  std::lock_guard lock(client_mutex_);
  return client_ != nullptr;
}

std::pair<std::uint64_t, std::shared_ptr<CancelSignal>> SignInBook::begin() {
  auto signal = std::make_shared<CancelSignal>();
  std::uint64_t id = ++counter_;
  std::lock_guard lock(flow_mutex_);
  if (flow_) flow_->second->fire();
  flow_ = std::pair{id, signal};
  return {id, signal};
}

void SignInBook::cancel() {
  std::lock_guard lock(flow_mutex_);
  if (flow_) flow_->second->fire();
  flow_.reset();
}

void SignInBook::finish(std::uint64_t flow) {
  std::lock_guard lock(flow_mutex_);
  if (flow_ && flow_->first == flow) flow_.reset();
}

Result<std::string> SignInBook::put_pending(Grant grant) {
  auto id = random_urlsafe(24);
  if (!id) return fail(id.error());
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_, [&](const auto& e) { return now - e.second.stored >= pending_life; });
  pending_[*id] = Pending{std::move(grant), now};
  return *id;
}

Result<Grant> SignInBook::pending(const std::string& session_id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(session_id);
  if (it == pending_.end() || std::chrono::steady_clock::now() - it->second.stored >= pending_life)
    return fail(expired_message_);
  return it->second.grant;
}

void SignInBook::take_pending(const std::string& session_id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(session_id);
}

std::shared_ptr<auth::TokenSlot> GoogleState::slot(const std::string& account_id) {
  std::lock_guard lock(slots_mutex_);
  auto& s = slots_[account_id];
  if (!s) s = auth::TokenSlot::empty();
  return s;
}

void GoogleState::seed(const std::string& account_id, auth::AccessToken token) {
  std::lock_guard lock(slots_mutex_);
  slots_[account_id] = auth::TokenSlot::seeded(std::move(token));
}

void GoogleState::forget(const std::string& account_id) {
  std::lock_guard lock(slots_mutex_);
  slots_.erase(account_id);
}

asio::awaitable<Result<std::string>> wait_for_browser(asio::ip::tcp::acceptor listener, std::string state,
                                                      std::shared_ptr<CancelSignal> signal, SignInTimings timings,
                                                      loopback::Describer describe, BrowserTexts texts) {
  auto redirect = loopback::wait_for_code(std::move(listener), std::move(state), std::move(describe),
                                          timings.loopback);
  auto bounded = platform::within(timings.browser, std::move(redirect));
  auto cancelled = signal->wait();
  auto first = co_await (std::move(cancelled) || std::move(bounded));
  if (first.index() == 0) co_return fail(std::move(texts.cancelled));
  auto& outcome = std::get<1>(first);
  if (!outcome) co_return fail(std::move(texts.expired));
  co_return std::move(*outcome);
}

asio::awaitable<Result<Grant>> sign_in(GoogleState& state, Opener opener, std::optional<std::string> login_hint,
                                       SignInScopes scopes, SignInTimings timings) {
  auto client = state.client();
  if (!client) co_return fail(client.error());
  auto [flow, signal] = state.begin();
  struct Finish {
    GoogleState& state;
    std::uint64_t flow;
    ~Finish() { state.finish(flow); }
  } finish{state, flow};

  auto listener = loopback::bind_listener();
  if (!listener) co_return fail(listener.error());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener->local_endpoint().port());
  auto verifier = random_urlsafe(48);
  if (!verifier) co_return fail(verifier.error());
  auto state_value = random_urlsafe(24);
  if (!state_value) co_return fail(state_value.error());
  std::string url = (*client)->authorize_url(redirect_uri, scopes.scope, pkce_challenge(*verifier), *state_value,
                                             login_hint ? std::optional<std::string_view>(*login_hint) : std::nullopt);
  if (auto opened = opener(url); !opened)
    co_return fail(fmt::format("Não consegui abrir o navegador ({}).", opened.error()));

  BrowserTexts texts{"Login com Google cancelado.",
                     "O login com Google expirou (5 minutos sem resposta). Tente de novo."};
  auto waiting = wait_for_browser(std::move(*listener), *state_value, signal, timings, loopback::google_error,
                                  std::move(texts));
  auto code = co_await std::move(waiting);
  if (!code) co_return fail(code.error());
  auto exchanging = (*client)->exchange(scopes, std::move(*code), std::move(*verifier), redirect_uri);
  co_return co_await std::move(exchanging);
}

}  // namespace vrem::mail::google
