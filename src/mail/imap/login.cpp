/*
 * Turns an account and a credential into a logged-in IMAP session, or into a MailError with a
 * message for the user. A login nests from the outside in: connect_login supplies credentials,
 * login_once sets the time limit, login_steps runs the sequence and open brings up the connection,
 * whose TLS and greeting order depends on the server's security setting. Each step returns a
 * std::expected, and the first error ends the attempt. A refusal by the server goes through
 * login_failure, which separates a rejected credential from a condition of the server.
 */
#include "mail/imap/login.hpp"

#include <fmt/format.h>

#include "platform/async.hpp"
#include "shared/presets.hpp"
#include "shared/text.hpp"

namespace vrem::mail::imap {

namespace {

std::string_view label() { return side_label(MailSide::Imap); }

}  // namespace

std::expected<void, std::string> tls_connector(const platform::net::TlsConfig& tls) {
  return platform::net::Stream::check_tls(tls);
}

// Upgrades the caller's stream in place. Both the stream and the text behind host are only
// referenced, so they must outlive the await.
asio::awaitable<std::expected<void, MailError>> tls_wrap(platform::net::Stream& stream, std::string_view host,
                                                         const platform::net::TlsConfig& tls) {
  // Settings that fail the check are reported as a TLS error for this host before any handshake
  // starts.
  if (auto c = tls_connector(tls); !c) co_return std::unexpected(error::tls_error(MailSide::Imap, host, c.error()));
  auto r = co_await stream.start_tls(std::string(host), tls);
  if (!r) co_return std::unexpected(error::tls_error(MailSide::Imap, host, r.error()));
  co_return std::expected<void, MailError>{};
}

// Success means only that one response could be read; its content is not looked at here.
asio::awaitable<std::expected<void, MailError>> greeting(Connection& connection, std::string_view host) {
  auto r = co_await connection.read_response();
  if (r) co_return std::expected<void, MailError>{};
  // A closed connection gets its own message, since nothing was received that could be called a
  // wrong answer. Both outcomes are Final.
  if (r.error().kind == ImapError::Kind::Closed)
    co_return std::unexpected(
        MailError{fmt::format("{}: o servidor {} fechou a conexão logo ao conectar.", label(), host), std::nullopt,
                  MailErrorKind::Final});
  co_return std::unexpected(MailError{fmt::format("{}: o servidor {} não respondeu como IMAP ({}).", label(), host,
                                                  r.error().text),
                                      std::nullopt, MailErrorKind::Final});
}

asio::awaitable<std::expected<Connection, MailError>> open(const shared::mail::MailServer& server,
                                                           const ConnectOptions& options) {
  using shared::mail::MailSecurity;
  // Runs before the connect, so a refused server is never contacted. StartTls passes this test
  // because the connection is upgraded below before open returns it.
  if (server.security == MailSecurity::Plain && !shared::mail::plain_allowed(server.host))
    co_return std::unexpected(MailError::final_(fmt::format("{}: conexão sem TLS só é permitida com localhost.", label())));
  auto tcp = co_await platform::net::Stream::connect(server.host, server.port);
  if (!tcp)
    co_return std::unexpected(
        error::connect_error(MailSide::Imap, server.host, server.port, tcp.error().code, tcp.error().text));
  platform::net::Stream stream = std::move(*tcp);
  // With Tls the handshake must come before the greeting, which the server already sends
  // encrypted. With StartTls the greeting arrives in clear text and the upgrade follows it.
  if (server.security == MailSecurity::Tls) {
    if (auto t = co_await tls_wrap(stream, server.host, options.tls); !t) co_return std::unexpected(t.error());
  }
  Connection c(std::move(stream), options.limits);
  c.set_selection_recheck(options.selection_recheck);
  if (auto g = co_await greeting(c, server.host); !g) co_return std::unexpected(g.error());
  if (server.security == MailSecurity::StartTls) {
    // A refused STARTTLS ends the attempt instead of going on in clear text, so no credential is
    // sent over an unencrypted connection.
    auto s = co_await c.starttls();
    if (!s)
      co_return std::unexpected(
          error::tls_error(MailSide::Imap, server.host, fmt::format("STARTTLS recusado: {}", s.error().description())));
    // The stream now belongs to the Connection, so it is wrapped there. No second greeting is
    // read: a server sends none after STARTTLS, and waiting for one would hang until the time
    // limit.
    if (auto t = co_await tls_wrap(c.stream(), server.host, options.tls); !t) co_return std::unexpected(t.error());
  }
  co_return c;
}

namespace {

// The response code of a refusal text "[CODE args] text", upper-cased; empty without one.
std::string response_code(std::string_view text) {
  if (!text.starts_with('[')) return {};
  // A space ends the code as well as the bracket, which drops its arguments. In "[LIMIT] Too many"
  // the bracket is at 6, so five characters from position 1 give "LIMIT".
  auto end = text.find_first_of(" ]");
  if (end == std::string_view::npos) return {};
  return shared::text::ascii_upper(text.substr(1, end - 1));
}

// Whether a refusal's text names a limit on simultaneous connections rather
// than the credential, as Gmail's "[ALERT] Too many simultaneous connections.
// (Failure)" does.
bool names_connection_limit(std::string_view text) {
  const std::string lower = shared::text::ascii_lower(text);
  // Only the server's text is lower-cased, so an entry added here must be in lower case to match.
  // The same holds for the list in names_credential.
  for (std::string_view w : {"too many simultaneous connections", "too many connections", "simultaneous connections",
                             "maximum number of connections", "connection limit", "connections limit"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Whether an [ALERT] is about the credential: Gmail alerts "Invalid
// credentials", "Application-specific password required" and "Please log in
// via your web browser" for a password it will not take.
bool names_credential(std::string_view text) {
  const std::string lower = shared::text::ascii_lower(text);
  for (std::string_view w : {"password", "credential", "log in via", "login via", "sign in via", "web login",
                             "authentication failed", "username", "user name", "senha", "token"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

MailError login_failure(const shared::mail::MailAccount& account, const ImapError& failure) {
  const auto& host = account.imap.host;
  // Only a NO is sorted by its response code below; failures such as a closed connection keep the
  // general conversion.
  if (failure.kind != ImapError::Kind::No) {
    // BAD says the command was not understood, which no other password mends.
    if (failure.kind == ImapError::Kind::Bad)
      return MailError{fmt::format("{}: o servidor {} não aceitou o comando de login ({}).", label(), host,
                                   shared::text::trim_unicode(failure.text)),
                       std::nullopt, MailErrorKind::Final};
    return MailError::from(failure);
  }
  // The limit is decided before the credential, so a text without a code that mentions both a user
  // name and too many connections counts as a limit. With a code such as AUTHENTICATIONFAILED the
  // words about connections are not consulted.
  const std::string code = response_code(failure.text);
  // A limit the server names in words, with no code or under [ALERT], is a
  // limit as [LIMIT] is: the credential was never in question.
  const bool limit = code == "LIMIT" || ((code.empty() || code == "ALERT") && names_connection_limit(failure.text));
  // Only an answer about the credential refuses it (RFC 5530); a plain NO is
  // taken as one, an [ALERT] only when its words are about the credential.
  if (!limit && (code.empty() || code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" ||
                 code == "EXPIRED" || (code == "ALERT" && names_credential(failure.text))))
    return error::auth_error(MailSide::Imap, auth::auth_account(account), failure.text);
  const std::string reason = error::auth_reason(failure.text);
  const std::string why = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  // The kind is set once for all the branches below, which fill in the message; the limit branch
  // alone also sets wait.
  MailError e{{}, std::nullopt, MailErrorKind::Connection};
  if (limit) {
    e.message = fmt::format("{}: o servidor {} já tem todas as conexões que permite desta conta{}. Feche o e-mail em "
                            "outro aparelho ou tente de novo em instantes.",
                            label(), host, why);
    e.wait = MailWait::ServerLimit;
  } else if (code == "INUSE") {
    e.message = fmt::format("{}: a caixa está em uso por outra conexão no servidor {}{}. Tente de novo em instantes.",
                            label(), host, why);
  } else if (code == "UNAVAILABLE") {
    // The server cannot check logins for now.
    e.message = fmt::format("{}: o servidor {} não pode conferir o login agora{}.", label(), host, why);
  } else if (code == "SERVERBUG") {
    e.message = fmt::format("{}: o servidor {} teve uma falha interna no login{}. Tente de novo mais tarde.", label(),
                            host, why);
  } else {
    // Reached only with a code, such as an unknown one or an [ALERT] about something else. The
    // server's whole text is quoted, code included, because no branch above explains it.
    e.message = fmt::format("{}: o servidor {} não aceitou o login agora ({}).", label(), host,
                            shared::text::trim_unicode(failure.text));
  }
  return e;
}

namespace {
// The parameters are taken by value so that the coroutine frame owns them while it is suspended
// under the time limit.
asio::awaitable<std::expected<Session, MailError>> login_steps(shared::mail::MailAccount account,
                                                               auth::Credential credential, ConnectOptions options) {
  auto c = co_await open(account.imap, options);
  if (!c) co_return std::unexpected(c.error());
  ImapResult<void> r;
  if (auto* pw = std::get_if<auth::PasswordCredential>(&credential)) {
    r = co_await c->login(account.username, pw->password);
  } else {
    // std::get throws if Credential holds neither of the two types, so a new alternative needs its
    // own branch. The user name here comes from the credential, not from the account.
    auto& oauth = std::get<auth::OAuthCredential>(credential);
    XOAuth2 xoauth(oauth.user, oauth.token);
    r = co_await c->authenticate_xoauth2(xoauth);
  }
  if (!r) co_return std::unexpected(login_failure(account, r.error()));
  co_return std::move(*c);
}
}  // namespace

asio::awaitable<std::expected<Session, MailError>> login_once(const shared::mail::MailAccount& account,
                                                              const auth::Credential& credential,
                                                              const ConnectOptions& options) {
  std::string host = account.imap.host;
  auto r = co_await platform::within(options.login_timeout, login_steps(account, credential, options));
  // A value here means only that the steps finished in time; it may still carry their own error,
  // which is passed on unchanged.
  if (r) co_return std::move(*r);
  // Rounded up so that a limit below one second is not shown as 0 s; 1,500 ms reads as 2 s.
  auto secs = std::chrono::ceil<std::chrono::seconds>(options.login_timeout).count();
  co_return std::unexpected(MailError{fmt::format("{}: o servidor {} não respondeu em {} s.", label(), host, secs),
                                      std::nullopt, MailErrorKind::Connection});
}

asio::awaitable<std::expected<Session, MailError>> connect_login(const shared::mail::MailAccount& account,
                                                                 const auth::Auth& auth,
                                                                 const ConnectOptions& options) {
  // The lambda captures by reference, which holds because with_auth is awaited to its end within
  // this frame. Each call of it opens a new connection.
  co_return co_await auth::with_auth<Session>(
      auth, [&](auth::Credential credential) -> asio::awaitable<std::expected<Session, MailError>> {
        co_return co_await login_once(account, credential, options);
      });
}

asio::awaitable<std::expected<void, MailError>> test_login(const shared::mail::MailAccount& account,
                                                           const auth::Auth& auth, const ConnectOptions& options) {
  auto s = co_await connect_login(account, auth, options);
  if (!s) co_return std::unexpected(s.error());
  // The session is a parameter, not a capture, so the coroutine's own frame keeps it alive while
  // LOGOUT runs.
  auto logout = [](Session session) -> asio::awaitable<ImapResult<void>> { co_return co_await session.logout(); };
  (void)co_await platform::within(options.logout_timeout, logout(std::move(*s)));
  co_return std::expected<void, MailError>{};
}

}  // namespace vrem::mail::imap
