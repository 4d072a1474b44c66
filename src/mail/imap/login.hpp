#pragma once
// The login to an account's IMAP server: connection, TLS, greeting and the
// LOGIN or AUTHENTICATE XOAUTH2 step, bounded in time.
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "mail/auth.hpp"
#include "mail/error.hpp"
#include "mail/imap/connection.hpp"
#include "platform/net.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::imap {

struct ConnectOptions {
  std::chrono::steady_clock::duration login_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration logout_timeout = std::chrono::seconds(10);
  Limits limits;
  // A kept selection unused for longer than this is confirmed with a NOOP
  // before a listing asks for its changes (Connection::selection_doubted).
  std::chrono::steady_clock::duration selection_recheck = std::chrono::seconds(5);
  platform::net::TlsConfig tls;  // production: system trust store only
};

// Connects to the server as its security says and reads the greeting. A
// "plain" server that is not the local machine fails before any traffic.
asio::awaitable<std::expected<Connection, MailError>> open(const shared::mail::MailServer& server,
                                                           const ConnectOptions& options = {});
asio::awaitable<std::expected<void, MailError>> greeting(Connection& connection, std::string_view host);
asio::awaitable<std::expected<void, MailError>> tls_wrap(platform::net::Stream& stream, std::string_view host,
                                                         const platform::net::TlsConfig& tls);
std::expected<void, std::string> tls_connector(const platform::net::TlsConfig& tls);
// What a tagged NO or BAD to LOGIN or AUTHENTICATE means. A refusal of the
// credential (kind Auth, mail::error::auth_error) is a NO with
// [AUTHENTICATIONFAILED], [AUTHORIZATIONFAILED], [EXPIRED] or no code, or an
// [ALERT] whose words are about the credential; any other NO is a condition
// of the server ([LIMIT], [INUSE], [UNAVAILABLE], [SERVERBUG], another
// [ALERT], ...) with a text of its own, kind Connection. A limit of
// connections, as [LIMIT] or in words (Gmail's "[ALERT] Too many simultaneous
// connections."), has MailWait::ServerLimit. A BAD is Final.
MailError login_failure(const shared::mail::MailAccount& account, const ImapError& failure);
// One login (LOGIN with the account's user name, or AUTHENTICATE XOAUTH2)
// within login_timeout, which covers connect, TLS, greeting and login.
asio::awaitable<std::expected<Session, MailError>> login_once(const shared::mail::MailAccount& account,
                                                              const auth::Credential& credential,
                                                              const ConnectOptions& options = {});
// login_once through auth::with_auth: at most two logins, the second after an
// OAuth refusal with a freshly refreshed token.
asio::awaitable<std::expected<Session, MailError>> connect_login(const shared::mail::MailAccount& account,
                                                                 const auth::Auth& auth,
                                                                 const ConnectOptions& options = {});
// connect_login, then LOGOUT within logout_timeout (its outcome ignored).
asio::awaitable<std::expected<void, MailError>> test_login(const shared::mail::MailAccount& account,
                                                           const auth::Auth& auth, const ConnectOptions& options = {});

}  // namespace vrem::mail::imap
