#include "mail/imap/login.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cctype>

namespace vrem::mail::imap {

namespace {

std::string_view label() { return side_label(MailSide::Imap); }

// Runs op, bounded by d. Absent when the time ran out first; the op is then
// cancelled and its frame destroyed.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, ep, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] == 0) {
    if (ep) std::rethrow_exception(ep);
    co_return std::optional<T>(std::move(value));
  }
  co_return std::nullopt;
}

}  // namespace

bool plain_allowed(std::string_view host) {
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

std::expected<void, std::string> tls_connector(const platform::net::TlsConfig& tls) {
  return platform::net::Stream::check_tls(tls);
}

asio::awaitable<std::expected<void, MailError>> tls_wrap(platform::net::Stream& stream, std::string_view host,
                                                         const platform::net::TlsConfig& tls) {
  if (auto c = tls_connector(tls); !c) co_return std::unexpected(error::tls_error(MailSide::Imap, host, c.error()));
  auto r = co_await stream.start_tls(std::string(host), tls);
  if (!r) co_return std::unexpected(error::tls_error(MailSide::Imap, host, r.error()));
  co_return std::expected<void, MailError>{};
}

asio::awaitable<std::expected<void, MailError>> greeting(Connection& connection, std::string_view host) {
  auto r = co_await connection.read_response();
  if (r) co_return std::expected<void, MailError>{};
  if (r.error().kind == ImapError::Kind::Closed)
    co_return std::unexpected(
        MailError{fmt::format("{}: o servidor {} fechou a conexão logo ao conectar.", label(), host), std::nullopt,
                  MailErrorKind::Final});
  co_return std::unexpected(MailError{fmt::format("{}: o servidor {} não respondeu como IMAP ({}).", label(), host,
                                                  r.error().text),
                                      std::nullopt, MailErrorKind::Final});
}

asio::awaitable<std::expected<Connection, MailError>> open(const Server& server, const ConnectOptions& options) {
  if (server.security == Security::Plain && !plain_allowed(server.host))
    co_return std::unexpected(MailError::final_(fmt::format("{}: conexão sem TLS só é permitida com localhost.", label())));
  auto tcp = co_await platform::net::Stream::connect(server.host, server.port);
  if (!tcp)
    co_return std::unexpected(
        error::connect_error(MailSide::Imap, server.host, server.port, tcp.error().code, tcp.error().text));
  platform::net::Stream stream = std::move(*tcp);
  if (server.security == Security::Tls) {
    if (auto t = co_await tls_wrap(stream, server.host, options.tls); !t) co_return std::unexpected(t.error());
  }
  Connection c(std::move(stream), options.limits);
  if (auto g = co_await greeting(c, server.host); !g) co_return std::unexpected(g.error());
  if (server.security == Security::StartTls) {
    auto s = co_await c.starttls();
    if (!s)
      co_return std::unexpected(
          error::tls_error(MailSide::Imap, server.host, fmt::format("STARTTLS recusado: {}", s.error().description())));
    if (auto t = co_await tls_wrap(c.stream(), server.host, options.tls); !t) co_return std::unexpected(t.error());
  }
  co_return c;
}

namespace {
asio::awaitable<std::expected<Session, MailError>> login_steps(LoginAccount account, Credential credential,
                                                               ConnectOptions options) {
  auto c = co_await open(account.imap, options);
  if (!c) co_return std::unexpected(c.error());
  ImapResult<void> r;
  if (auto* pw = std::get_if<PasswordCredential>(&credential)) {
    r = co_await c->login(account.username, pw->password);
  } else {
    auto& oauth = std::get<OAuthCredential>(credential);
    XOAuth2 auth(oauth.user, oauth.token);
    r = co_await c->authenticate_xoauth2(auth);
  }
  if (!r) {
    if (r.error().kind == ImapError::Kind::No || r.error().kind == ImapError::Kind::Bad)
      co_return std::unexpected(error::auth_error(MailSide::Imap, account.auth, r.error().text));
    co_return std::unexpected(MailError::from(r.error()));
  }
  co_return std::move(*c);
}
}  // namespace

asio::awaitable<std::expected<Session, MailError>> login_once(const LoginAccount& account, const Credential& credential,
                                                              const ConnectOptions& options) {
  std::string host = account.imap.host;
  auto r = co_await with_deadline(login_steps(account, credential, options), options.login_timeout);
  if (r) co_return std::move(*r);
  auto secs = std::chrono::ceil<std::chrono::seconds>(options.login_timeout).count();
  co_return std::unexpected(MailError{fmt::format("{}: o servidor {} não respondeu em {} s.", label(), host, secs),
                                      std::nullopt, MailErrorKind::Connection});
}

asio::awaitable<std::expected<Session, MailError>> connect_login(const LoginAccount& account, CredentialSource credential,
                                                                 const ConnectOptions& options) {
  auto first = co_await credential(false);
  if (!first) co_return std::unexpected(first.error());
  auto s = co_await login_once(account, *first, options);
  if (s || s.error().kind != MailErrorKind::Auth || account.auth.auth == error::AuthMethod::Password) co_return s;
  auto again = co_await credential(true);
  if (!again) co_return std::unexpected(again.error());
  co_return co_await login_once(account, *again, options);
}

asio::awaitable<std::expected<void, MailError>> test_login(const LoginAccount& account, CredentialSource credential,
                                                           const ConnectOptions& options) {
  auto s = co_await connect_login(account, std::move(credential), options);
  if (!s) co_return std::unexpected(s.error());
  auto logout = [](Session session) -> asio::awaitable<ImapResult<void>> { co_return co_await session.logout(); };
  (void)co_await with_deadline(logout(std::move(*s)), options.logout_timeout);
  co_return std::expected<void, MailError>{};
}

}  // namespace vrem::mail::imap
