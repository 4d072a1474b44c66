#pragma once
// The login to an account's IMAP server: connection, TLS, greeting and the
// LOGIN or AUTHENTICATE XOAUTH2 step, bounded in time.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "mail/error.hpp"
#include "mail/imap/connection.hpp"
#include "platform/net.hpp"

namespace vrem::mail::imap {

enum class Security { Tls, StartTls, Plain };

struct Server {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::Tls;
};

// What the login reads of a mail account.
struct LoginAccount {
  std::string username;
  Server imap;
  error::AuthAccount auth;  // for the refusal's text and hints
};

struct PasswordCredential {
  std::string password;
};
struct OAuthCredential {
  std::string user;
  std::string token;
};
using Credential = std::variant<PasswordCredential, OAuthCredential>;

// Gives a credential; force asks for a freshly refreshed access token.
using CredentialSource = std::function<asio::awaitable<std::expected<Credential, MailError>>(bool force)>;

struct ConnectOptions {
  std::chrono::steady_clock::duration login_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration logout_timeout = std::chrono::seconds(10);
  Limits limits;
  platform::net::TlsConfig tls;  // production: system trust store only
};

// True for "localhost", "127.0.0.1" and "::1" (trimmed, any case).
bool plain_allowed(std::string_view host);

asio::awaitable<std::expected<Connection, MailError>> open(const Server& server, const ConnectOptions& options = {});
asio::awaitable<std::expected<void, MailError>> greeting(Connection& connection, std::string_view host);
asio::awaitable<std::expected<void, MailError>> tls_wrap(platform::net::Stream& stream, std::string_view host,
                                                         const platform::net::TlsConfig& tls);
std::expected<void, std::string> tls_connector(const platform::net::TlsConfig& tls);
asio::awaitable<std::expected<Session, MailError>> login_once(const LoginAccount& account, const Credential& credential,
                                                              const ConnectOptions& options = {});
// At most two logins: an OAuth login refused with an Auth error is tried
// once more with credential(true).
asio::awaitable<std::expected<Session, MailError>> connect_login(const LoginAccount& account, CredentialSource credential,
                                                                 const ConnectOptions& options = {});
// connect_login, then LOGOUT within logout_timeout (its outcome ignored).
asio::awaitable<std::expected<void, MailError>> test_login(const LoginAccount& account, CredentialSource credential,
                                                           const ConnectOptions& options = {});

}  // namespace vrem::mail::imap
