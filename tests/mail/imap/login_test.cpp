// Connection and login against a scripted server: the failures a real
// server will not produce, byte-exact client lines, and the engine's bounds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail/imap/login.hpp"
#include "support/scripted_server.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace imap = vrem::mail::imap;
namespace auth = vrem::mail::auth;
using vrem::mail::MailError;
using vrem::mail::MailErrorKind;
using vrem::test::close_now;
using vrem::test::expect;
using vrem::test::hold;
using vrem::test::ScriptedImapServer;
using vrem::test::send;
using vrem::test::tls;

namespace {

// The greeting is untagged because it answers no command; the first tag a client uses in these
// scripts is A0001.
constexpr const char* greeting_ok = "* OK ready\r\n";

using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailAuth;
using vrem::shared::mail::MailSecurity;

// The username differs from the e-mail address so that the recorded client lines show which of the
// two was sent. The numeric loopback address needs no name lookup and also appears in the expected
// messages.
MailAccount account(std::uint16_t port, MailSecurity security = MailSecurity::Plain,
                    MailAuth method = MailAuth::Password) {
  MailAccount a;
  a.id = "a1";
  a.email = "alice@example.com";
  a.username = "alice";
  a.imap = {"127.0.0.1", port, security};
  a.auth = method;
  return a;
}

// A token source that records whether each request forced a refresh.
auth::TokenSource tokens(std::vector<bool>& forced) {
  // The token text follows the flag, "old" for a plain request and "new" for a forced one, so a
  // test can tell from the wire which one was used. The lambda holds a reference to forced, which
  // therefore has to outlive the token source.
  return {"alice", [&forced](bool force) -> asio::awaitable<std::expected<std::string, MailError>> {
            forced.push_back(force);
            co_return std::string(force ? "new" : "old");
          }};
}

// The login bound is long enough for a loopback exchange yet ends a stuck test. The short logout
// bound matters to TestLoginIgnoresASilentLogout, where the server leaves LOGOUT unanswered.
imap::ConnectOptions fast() {
  imap::ConnectOptions o;
  o.login_timeout = std::chrono::seconds(5);
  o.logout_timeout = std::chrono::milliseconds(200);
  return o;
}

// Goes through login_once, which takes a bare credential. Tests about token requests, retries or
// remembered refusals call connect_login with an auth::Auth instead.
std::expected<imap::Session, MailError> login(const MailAccount& a, auth::Credential c,
                                              imap::ConnectOptions o = fast()) {
  return vrem::platform::block_on(imap::login_once(a, c, o));
}

// Uses EXPECT because ASSERT needs a function returning void. If the login unexpectedly succeeds,
// a default MailError comes back, so the caller's checks run on a real object and error() is not
// read from a result that holds a value.
MailError login_error(const MailAccount& a, auth::Credential c, imap::ConnectOptions o = fast()) {
  auto r = login(a, std::move(c), std::move(o));
  EXPECT_FALSE(r);
  return r ? MailError{} : r.error();
}

// The order of the fields matters: certs is built from dir.path(), so dir has to come first.
// Destruction runs the other way round, which keeps the directory until certs is gone.
struct Certs {
  vrem::test::TempDir dir{"imap-certs"};
  vrem::test::TestCertificates certs{dir.path()};
};
// Built at the first call and then shared, so the certificates are generated once per test
// process, and not at all when no TLS test runs.
Certs& certs() {
  static Certs c;
  return c;
}

}  // namespace

// Plain security with a remote name gives the message about the rule itself, not one about a
// failed lookup or connection.
TEST(ImapConnect, PlainOnlyToTheLocalMachine) {
  auto a = account(1);
  a.imap.host = "mail.example.com";
  auto e = login_error(a, auth::PasswordCredential{"x"});
  EXPECT_EQ(e.text(), "IMAP (entrada): conexão sem TLS só é permitida com localhost.");
  EXPECT_EQ(e.kind, MailErrorKind::Final);
}

TEST(ImapConnect, RefusedConnection) {
  // Declared outside the block because the number must survive the probe. The probe's destructor
  // has to run before the login, or there would still be a listener to accept it.
  std::uint16_t port;
  {
    ScriptedImapServer probe({});  // bound then released at once
    port = probe.port();
  }
  auto e = login_error(account(port), auth::PasswordCredential{"x"});
  EXPECT_EQ(e.text(), fmt::format("IMAP (entrada): o servidor 127.0.0.1:{} recusou a conexão (porta certa?).", port));
  EXPECT_EQ(e.kind, MailErrorKind::Final);
}

// Three ways to fail before any command: no bytes at all, a line of another protocol, and a line
// cut off before its CRLF. The last one starts like a valid greeting and still counts as not IMAP.
// The second and third expected texts stop at the parenthesis, where the variable reason begins.
TEST(ImapConnect, GreetingFailures) {
  struct Case {
    std::vector<vrem::test::Step> script;
    std::string message_start;
  } cases[] = {
      {{close_now()}, "IMAP (entrada): o servidor 127.0.0.1 fechou a conexão logo ao conectar."},
      {{send("HTTP/1.1 400 Bad Request\r\n"), close_now()}, "IMAP (entrada): o servidor 127.0.0.1 não respondeu como IMAP ("},
      {{send("* OK half a gree"), close_now()}, "IMAP (entrada): o servidor 127.0.0.1 não respondeu como IMAP ("},
  };
  for (auto& c : cases) {
    ScriptedImapServer server({c.script});
    auto e = login_error(account(server.port()), auth::PasswordCredential{"x"});
    EXPECT_TRUE(e.message.starts_with(c.message_start)) << e.message;
    EXPECT_EQ(e.kind, MailErrorKind::Final);
    // No line from the client means that the password did not go out to a server that had not
    // greeted properly.
    EXPECT_TRUE(server.lines().empty());
  }
}

// BYE is a well-formed greeting, so connecting succeeds and LOGIN is sent; the failure appears
// when the server closes without a tagged answer. Hence the kind is Connection here, while a bad
// greeting gives Final.
TEST(ImapConnect, ByeGreetingIsAcceptedAndTheLoginFails) {
  ScriptedImapServer server({{send("* BYE too busy\r\n"), expect(), close_now()}});
  auto e = login_error(account(server.port()), auth::PasswordCredential{"pw"});
  EXPECT_EQ(e.text(), "IMAP (entrada): a conexão caiu.");
  EXPECT_EQ(e.kind, MailErrorKind::Connection);
  EXPECT_EQ(server.lines(), std::vector<std::string>{"A0001 LOGIN \"alice\" \"pw\""});
}

TEST(ImapConnect, SilentServerHitsTheLoginBound) {
  ScriptedImapServer server({{hold()}});
  auto o = fast();
  // The bound is under a second, yet the message speaks of whole seconds: 300 ms is shown as 1 s,
  // not as 0 s.
  o.login_timeout = std::chrono::milliseconds(300);
  auto e = login_error(account(server.port()), auth::PasswordCredential{"x"}, o);
  EXPECT_EQ(e.text(), "IMAP (entrada): o servidor 127.0.0.1 não respondeu em 1 s.");
  EXPECT_EQ(e.kind, MailErrorKind::Connection);
}

// The server writes its greeting in clear while the client waits for a TLS handshake. The test CA
// is supplied so that trust cannot be what fails. The checks skip the middle of the message, where
// the TLS error text stands.
TEST(ImapConnect, TlsToAPlainPortFailsInTheHandshake) {
  ScriptedImapServer server({{send(greeting_ok), hold()}});
  auto o = fast();
  o.tls.extra_ca_file = certs().certs.ca_file();
  auto e = login_error(account(server.port(), MailSecurity::Tls), auth::PasswordCredential{"x"}, o);
  EXPECT_TRUE(e.message.starts_with("IMAP (entrada): falha na conexão segura (TLS) com 127.0.0.1 (")) << e.message;
  EXPECT_TRUE(e.message.ends_with("). Confira a porta e o tipo de segurança.")) << e.message;
}

TEST(ImapConnect, UntrustedCertificateIsRefused) {
  // The test CA is not added: the system store alone does not trust it.
  auto& c = certs();
  ScriptedImapServer server({{tls(), send(greeting_ok), hold()}}, c.certs.cert_file(), c.certs.key_file());
  auto e = login_error(account(server.port(), MailSecurity::Tls), auth::PasswordCredential{"x"});
  EXPECT_TRUE(e.message.starts_with("IMAP (entrada): falha na conexão segura (TLS) com 127.0.0.1 (")) << e.message;
  // Tells this failure from others in the handshake, such as plain text on a TLS port, which share
  // the same opening words.
  EXPECT_NE(e.message.find("certificate"), std::string::npos) << e.message;
}

// A refused STARTTLS ends the attempt. Going on without encryption would put the password on the
// wire in clear, so the recorded lines must hold STARTTLS and nothing more.
TEST(ImapStartTls, RefusedStartTlsSendsNoLogin) {
  ScriptedImapServer server({{send(greeting_ok), expect(), send("A0001 NO not today\r\n"), hold()}});
  auto e = login_error(account(server.port(), MailSecurity::StartTls), auth::PasswordCredential{"x"});
  EXPECT_EQ(e.text(),
            "IMAP (entrada): falha na conexão segura (TLS) com 127.0.0.1 (STARTTLS recusado: NO: not today). Confira a "
            "porta e o tipo de segurança.");
  EXPECT_EQ(e.kind, MailErrorKind::Final);
  EXPECT_EQ(server.lines(), std::vector<std::string>{"A0001 STARTTLS"});
}

TEST(ImapStartTls, DataAfterTheOkIsDiscardedAndNoGreetingIsRead) {
  auto& c = certs();
  // The EXISTS travels in the same send as the OK, so it can already sit in the client's buffer
  // when the handshake starts. Kept, this unencrypted line would later pass for one received under
  // TLS. After tls() the script waits for a command without greeting again; a client expecting a
  // second greeting would stall until the login bound.
  ScriptedImapServer server({{send(greeting_ok), expect(), send("A0001 OK begin\r\n* 1 EXISTS\r\n"), tls(), expect(),
                              send("A0002 OK logged in\r\n")}},
                            c.certs.cert_file(), c.certs.key_file());
  auto o = fast();
  o.tls.extra_ca_file = c.certs.ca_file();
  auto s = login(account(server.port(), MailSecurity::StartTls), auth::PasswordCredential{"pw"}, o);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->stream().is_tls());
  EXPECT_EQ(s->unsolicited_count(), 0u);  // the EXISTS sent before the handshake is gone
  // The tag count runs on across the upgrade: STARTTLS took A0001, so LOGIN is A0002, which the
  // script's last answer has to match.
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A0001 STARTTLS", "A0002 LOGIN \"alice\" \"pw\""}));
}

TEST(ImapLogin, RefusedPasswordGivesTheAuthError) {
  ScriptedImapServer server({{send(greeting_ok), expect(),
                              send("A0001 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n")}});
  auto e = login_error(account(server.port()), auth::PasswordCredential{"p\"w\\"});
  EXPECT_EQ(e.text(), "IMAP (entrada): usuário ou senha recusados (Invalid credentials (Failure)).");
  EXPECT_EQ(e.kind, MailErrorKind::Auth);
  EXPECT_EQ(server.lines(), std::vector<std::string>{"A0001 LOGIN \"alice\" \"p\\\"w\\\\\""});
}

// Only an answer about the credential refuses it; the server's own
// conditions have texts of their own and are never remembered.
TEST(ImapLogin, OnlyARefusalOfTheCredentialIsAnAuthFailure) {
  // One tagged answer and the error it must become. The code in brackets does not settle the case
  // alone: [ALERT] is a connection limit, a refused password or neither, depending on the words
  // after it. Where the cause is recognised, the message drops the code; otherwise, as with
  // [CONTACTADMIN], it quotes the answer whole. BAD faults the command and not the credential, so
  // it is Final.
  struct Row {
    const char* answer;
    MailErrorKind kind;
    const char* message;
    // Backoff is the default, so the rows about a connection limit are the ones that name another
    // value, ServerLimit.
    vrem::mail::MailWait wait = vrem::mail::MailWait::Backoff;
  } rows[] = {
      {"NO [AUTHENTICATIONFAILED] Authentication failed.", MailErrorKind::Auth,
       "IMAP (entrada): usuário ou senha recusados (Authentication failed)."},
      {"NO [AUTHORIZATIONFAILED] Not allowed", MailErrorKind::Auth,
       "IMAP (entrada): usuário ou senha recusados (Not allowed)."},
      {"NO [EXPIRED] Password expired", MailErrorKind::Auth, "IMAP (entrada): usuário ou senha recusados (Password expired)."},
      {"NO LOGIN failed.", MailErrorKind::Auth, "IMAP (entrada): usuário ou senha recusados (LOGIN failed)."},
      {"NO [LIMIT] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=3)",
       MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 já tem todas as conexões que permite desta conta (Maximum number of "
       "connections from user+IP exceeded (mail_max_userip_connections=3)). Feche o e-mail em outro aparelho ou tente "
       "de novo em instantes.",
       vrem::mail::MailWait::ServerLimit},
      {"NO [INUSE] Mailbox in use", MailErrorKind::Connection,
       "IMAP (entrada): a caixa está em uso por outra conexão no servidor 127.0.0.1 (Mailbox in use). Tente de novo em "
       "instantes."},
      {"NO [UNAVAILABLE] Temporary authentication failure", MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 não pode conferir o login agora (Temporary authentication failure)."},
      {"NO [SERVERBUG] Internal error", MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 teve uma falha interna no login (Internal error). Tente de novo mais tarde."},
      // Gmail words its limit of simultaneous connections as an [ALERT].
      {"NO [ALERT] Too many simultaneous connections. (Failure)", MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 já tem todas as conexões que permite desta conta (Too many "
       "simultaneous connections). Feche o e-mail em outro aparelho ou tente de novo em instantes.",
       vrem::mail::MailWait::ServerLimit},
      {"NO Too many connections from this address", MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 já tem todas as conexões que permite desta conta (Too many "
       "connections from this address). Feche o e-mail em outro aparelho ou tente de novo em instantes.",
       vrem::mail::MailWait::ServerLimit},
      // Gmail's alerts about the password are refusals of it.
      {"NO [ALERT] Application-specific password required: https://support.google.com/accounts/answer/185833 "
       "(Failure)",
       MailErrorKind::Auth,
       "IMAP (entrada): usuário ou senha recusados (Application-specific password required: "
       "https://support.google.com/accounts/answer/185833 (Failure))."},
      {"NO [ALERT] Please log in via your web browser: https://support.google.com/mail/accounts/answer/78754 "
       "(Failure)",
       MailErrorKind::Auth,
       "IMAP (entrada): usuário ou senha recusados (Please log in via your web browser: "
       "https://support.google.com/mail/accounts/answer/78754 (Failure))."},
      {"NO [ALERT] Invalid credentials (Failure)", MailErrorKind::Auth,
       "IMAP (entrada): usuário ou senha recusados (Invalid credentials (Failure))."},
      // An alert about something else refuses nothing.
      {"NO [ALERT] Your account is not enabled for IMAP use.", MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 não aceitou o login agora ([ALERT] Your account is not enabled for IMAP "
       "use.)."},
      {"NO [CONTACTADMIN] Call us", MailErrorKind::Connection,
       "IMAP (entrada): o servidor 127.0.0.1 não aceitou o login agora ([CONTACTADMIN] Call us)."},
      {"BAD Unknown command", MailErrorKind::Final,
       "IMAP (entrada): o servidor 127.0.0.1 não aceitou o comando de login (Unknown command)."},
  };
  // Each row gets a new server and a new connection, so the client's first command is always
  // tagged A0001 and the answer can carry that tag as fixed text.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    ScriptedImapServer server({{send(greeting_ok), expect(), send(std::string("A0001 ") + r.answer + "\r\n")}});
    auto e = login_error(account(server.port()), auth::PasswordCredential{"pw"});
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.message, r.message);
    EXPECT_EQ(e.wait, r.wait);
  }
}

// A server at its connection limit once: the refusal is not remembered, the
// next command logs in with the same password; an OAuth account is not
// asked for a new token for it.
TEST(ImapLogin, ALimitOnceIsNotARefusal) {
  // The script for the second connection. Tags start again with each connection, so this answer is
  // A0001 too.
  auto accept = std::vector<vrem::test::Step>{send(greeting_ok), expect(), send("A0001 OK welcome\r\n")};
  for (std::string answer : {"NO [LIMIT] Maximum number of connections exceeded",
                             "NO [ALERT] Too many simultaneous connections. (Failure)"})
  for (bool oauth : {false, true}) {
    SCOPED_TRACE((oauth ? "oauth: " : "password: ") + answer);
    auto limited = std::vector<vrem::test::Step>{send(greeting_ok), expect(), send("A0001 " + answer + "\r\n")};
    // The scripts are served in order of connection: the first login meets the limit, the second
    // is accepted.
    ScriptedImapServer server({limited, accept});
    std::vector<bool> forced;
    auto a = account(server.port(), MailSecurity::Plain, oauth ? MailAuth::OauthGoogle : MailAuth::Password);
    auto login_method = oauth ? auth::Auth::google(tokens(forced)) : auth::Auth::password("pw");
    // Gives the method a place to remember refusals, and both logins use the same method. Had the
    // limit been stored as a refusal of the password, the second login would be the one to show
    // it.
    login_method.refusals = std::make_shared<auth::Refusals>();
    auto first = vrem::platform::block_on(imap::connect_login(a, login_method, fast()));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, MailErrorKind::Connection);
    auto second = vrem::platform::block_on(imap::connect_login(a, login_method, fast()));
    EXPECT_TRUE(second) << second.error().text();
    EXPECT_EQ(server.connections(), 2u);
    // One unforced request per login. A credential refusal would have added a forced one, as in
    // OAuthRefusalIsRetriedOnceWithAFreshToken.
    if (oauth) EXPECT_EQ(forced, (std::vector<bool>{false, false}));
  }
}

// Sent as it is, the line feed would end LOGIN and the rest would reach the server as a command of
// its own, DELETE INBOX. The string is rejected before anything is written, hence the empty list
// of lines.
TEST(ImapLogin, PasswordWithALineFeedNeverReachesTheServer) {
  ScriptedImapServer server({{send(greeting_ok), hold()}});
  auto e = login_error(account(server.port()), auth::PasswordCredential{"a\nA0002 DELETE INBOX"});
  EXPECT_EQ(e.kind, MailErrorKind::Protocol);
  EXPECT_TRUE(e.message.starts_with("IMAP (entrada): resposta inesperada do servidor (invalid string")) << e.message;
  EXPECT_TRUE(server.lines().empty());
}

TEST(ImapLogin, XOAuth2Exchange) {
  // The literal is split after \x01 because a C++ hex escape takes as many hex digits as follow:
  // joined to "auth", the "a" would become part of the escape.
  const std::string initial = "user=alice@example.com\x01" "auth=Bearer tok\x01\x01";
  const std::string b64 = imap::base64_encode(initial);
  // Empty challenge: the initial response once more; later empty challenges
  // get an empty line; an error description gets an empty line, then NO.
  ScriptedImapServer server({{send(greeting_ok), expect(), send("+ \r\n"), expect(), send("+\r\n"), expect(),
                              send("+ " + imap::base64_encode("{\"status\":\"401\"}") + "\r\n"), expect(),
                              send("A0001 NO [AUTHENTICATIONFAILED] Invalid token.\r\n")}});
  auto a = account(server.port(), MailSecurity::Plain, MailAuth::OauthGoogle);
  // The user name in the exchange comes from the credential, not from the account, whose username
  // is "alice" without the domain.
  auto e = login_error(a, auth::OAuthCredential{"alice@example.com", "tok"});
  EXPECT_EQ(e.message, "IMAP (entrada): o Google recusou o acesso (Invalid token).");
  EXPECT_EQ(e.detail, "Edite a conta e clique em “Reconectar com Google”.");
  EXPECT_EQ(e.kind, MailErrorKind::Auth);
  // Four client lines for the command and three challenges: the command with the initial response,
  // the same response again for the first empty challenge, then an empty line for the second empty
  // one and another for the JSON error. The server gives its final NO after that last empty line,
  // so a client that did not answer the error would wait for it.
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A0001 AUTHENTICATE XOAUTH2 " + b64, b64, "", ""}));
}

// The asterisk is outside the base64 alphabet, so the challenge cannot be decoded. This counts as
// a broken exchange and not as a refused credential, which would be kind Auth.
TEST(ImapLogin, XOAuth2InvalidBase64Continuation) {
  ScriptedImapServer server({{send(greeting_ok), expect(), send("+ not*base64\r\n"), hold()}});
  auto a = account(server.port(), MailSecurity::Plain, MailAuth::OauthGoogle);
  auto e = login_error(a, auth::OAuthCredential{"u", "t"});
  EXPECT_EQ(e.kind, MailErrorKind::Protocol);
}

// A NO without a code counts as a refusal, so the token is requested again, this time forced, and
// used on a second connection. The flags {false, true} show exactly one retry.
TEST(ImapLogin, OAuthRefusalIsRetriedOnceWithAFreshToken) {
  auto refuse = std::vector<vrem::test::Step>{send(greeting_ok), expect(), send("A0001 NO expired\r\n")};
  auto accept = std::vector<vrem::test::Step>{send(greeting_ok), expect(), send("A0001 OK welcome\r\n")};
  ScriptedImapServer server({refuse, accept});
  auto a = account(server.port(), MailSecurity::Plain, MailAuth::OauthMicrosoft);
  std::vector<bool> forced;
  auto s = vrem::platform::block_on(imap::connect_login(a, auth::Auth::microsoft(tokens(forced)), fast()));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The second connection starts at A0001 again and must carry "new", the text tokens() gives for
  // a forced request. The user is the name held by the token source.
  EXPECT_EQ(lines[1], "A0001 AUTHENTICATE XOAUTH2 " + imap::base64_encode("user=alice\x01" "auth=Bearer new\x01\x01"));
}

// A typed password has no fresher version to fetch, so a second attempt would send the same one
// again. The connection count shows that none is made.
TEST(ImapLogin, PasswordRefusalIsNotRetried) {
  ScriptedImapServer server({{send(greeting_ok), expect(), send("A0001 NO nope\r\n")}});
  auto s = vrem::platform::block_on(imap::connect_login(account(server.port()), auth::Auth::password("pw"), fast()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, MailErrorKind::Auth);
  EXPECT_EQ(server.connections(), 1u);
}

// The server reads LOGOUT and then stays silent. The login has already proved the account by then,
// so running into logout_timeout, 200 ms in fast(), must not turn the result into a failure.
TEST(ImapLogin, TestLoginIgnoresASilentLogout) {
  ScriptedImapServer server({{send(greeting_ok), expect(), send("A0001 OK in\r\n"), expect(), hold()}});
  auto r = vrem::platform::block_on(imap::test_login(account(server.port()), auth::Auth::password("pw"), fast()));
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A0001 LOGIN \"alice\" \"pw\"", "A0002 LOGOUT"}));
}

// The announced literal is 64 GiB and none of it follows. The size has to be rejected from the
// announcement itself: reserving the memory or waiting for the bytes would exhaust the process or
// hang on the silent server.
TEST(ImapEngine, OversizedLiteralIsAProtocolErrorNotAnAllocation) {
  ScriptedImapServer server({{send(greeting_ok), expect(), send("A0001 OK in\r\n"), expect(),
                              send("* 1 FETCH (UID 1 BODY[] {68719476736}\r\n"), hold()}});
  auto s = login(account(server.port()), auth::PasswordCredential{"pw"});
  ASSERT_TRUE(s);
  auto r = vrem::platform::block_on(s->uid_fetch("1", "(UID BODY.PEEK[])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, imap::ImapError::Kind::Parse);
  // Also follows the error through the conversion to MailError, where an engine Parse error
  // becomes kind Protocol.
  EXPECT_EQ(MailError::from(r.error()).kind, MailErrorKind::Protocol);
}

// Follows four events by their moment of arrival. "4 EXISTS" precedes the continuation, so
// idle_start queues it; "5 EXISTS" is handed straight to idle_wait; "2 EXPUNGE" comes after DONE
// but before the tagged OK, so idle_done queues it. The queue therefore ends with 4 and the
// expunge, without 5.
TEST(ImapEngine, IdleAndTheUnsolicitedQueue) {
  ScriptedImapServer server({{send(greeting_ok), expect(), send("A0001 OK in\r\n"), expect(),
                              send("* 4 EXISTS\r\n+ idling\r\n* OK still here\r\n* 5 EXISTS\r\n"), expect(),
                              send("* 2 EXPUNGE\r\nA0002 OK done\r\n")}});
  auto s = login(account(server.port()), auth::PasswordCredential{"pw"});
  ASSERT_TRUE(s);
  auto run = [&]() -> asio::awaitable<void> {
    auto start = co_await s->idle_start();
    EXPECT_TRUE(start);
    // The result has two layers: an error in the expected, and inside it an empty optional for a
    // wait that ran out. Both have to be checked before the response is read.
    auto got = co_await s->idle_wait(std::chrono::seconds(5));
    EXPECT_TRUE(got && *got && std::holds_alternative<imap::Exists>(**got));  // keep-alive passed over
    auto none = co_await s->idle_wait(std::chrono::milliseconds(20));
    EXPECT_TRUE(none && !*none);  // time-out
    EXPECT_TRUE(co_await s->idle_done());
  };
  vrem::platform::block_on(run());
  auto first = s->take_unsolicited();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<imap::Exists>(*first).count, 4u);
  auto second = s->take_unsolicited();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<imap::Expunge>(*second).seq, 2u);
  EXPECT_FALSE(s->take_unsolicited());
  // DONE carries no tag. It ends the IDLE still open under A0002, which is why the script's last
  // answer uses that tag.
  EXPECT_EQ(server.lines().back(), "DONE");
}

// Each command keeps what it asked for however much else the server sends
// with its answer, and the rest waits in the queue within its bounds (10,000
// responses, 4 MiB), the oldest dropped first: after 200,000 flag updates,
// or after 100 whole messages of 200 KB, the newest is still there.
TEST(ImapEngine, EveryCommandKeepsItsAnswerAndQueuesTheRestWithinBounds) {
  using Run = std::function<asio::awaitable<imap::ImapResult<std::string>>(imap::Session&)>;
  // Shared by SELECT and EXAMINE. The three values 3, 9 and 12 differ, so a mixed-up field would
  // show in the expected "3 9 12".
  const std::string mailbox = "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [UIDNEXT 12] n\r\n";
  // Flattens a mailbox into text so that commands with different result types fit the one Run
  // signature. A missing UID value shows as 0 in the comparison.
  auto opened = [](const imap::ImapResult<imap::SelectedMailbox>& m) -> imap::ImapResult<std::string> {
    if (!m) return std::unexpected(m.error());
    return fmt::format("{} {} {}", m->exists, m->uidvalidity.value_or(0), m->uidnext.value_or(0));
  };
  // Pairs a command with the answer the server sends it and the text that answer must come back
  // as. The lambdas are coroutines whose closures live in this array, so the array has to outlast
  // the runs, as it does here.
  struct Command {
    const char* name;
    std::string own;  // the command's own untagged answer, after the flood
    Run run;
    std::string kept;
  } commands[] = {
      {"EXAMINE", mailbox,
       [&](imap::Session& s) -> asio::awaitable<imap::ImapResult<std::string>> { co_return opened(co_await s.examine("INBOX")); },
       "3 9 12"},
      {"SELECT", mailbox,
       [&](imap::Session& s) -> asio::awaitable<imap::ImapResult<std::string>> { co_return opened(co_await s.select("INBOX")); },
       "3 9 12"},
      {"UID SEARCH", "* SEARCH 10 11\r\n",
       [](imap::Session& s) -> asio::awaitable<imap::ImapResult<std::string>> {
         auto r = co_await s.uid_search("UID 10:* UNSEEN");
         if (!r) co_return std::unexpected(r.error());
         co_return fmt::format("{}", fmt::join(*r, " "));
       },
       "10 11"},
      {"LIST", "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Sent) \"/\" \"Sent\"\r\n",
       [](imap::Session& s) -> asio::awaitable<imap::ImapResult<std::string>> {
         auto r = co_await s.list("", "*");
         if (!r) co_return std::unexpected(r.error());
         std::string names;
         // Each name is followed by a space, the last one included, which explains the trailing
         // space in the expected "INBOX Sent ".
         for (const auto& e : *r) names += e.name + " ";
         co_return names;
       },
       "INBOX Sent "},
      {"STATUS", "* STATUS \"INBOX\" (UNSEEN 3)\r\n",
       [](imap::Session& s) -> asio::awaitable<imap::ImapResult<std::string>> {
         auto r = co_await s.status("INBOX", "(UNSEEN)");
         if (!r) co_return std::unexpected(r.error());
         co_return std::to_string(r->unseen.value_or(0));
       },
       "3"},
      // The flood comes after DONE.
      {"IDLE", "",
       [](imap::Session& s) -> asio::awaitable<imap::ImapResult<std::string>> {
         // IDLE has no result to keep, so success of both halves stands for it. No idle_wait comes
         // between them: that call would take responses out of the stream.
         if (auto in = co_await s.idle_start(); !in) co_return std::unexpected(in.error());
         if (auto out = co_await s.idle_done(); !out) co_return std::unexpected(out.error());
         co_return std::string("done");
       },
       "done"},
  };
  struct Flood {
    const char* name;
    std::string bytes;
    std::uint32_t newest;  // UID of its last response
  } floods[] = {{"200,000 flag updates", {}, 200000}, {"100 messages of 200 KB", {}, 100}};
  // Tests the bound on the number of responses: small ones, 200,000 against 10,000, so at least
  // 190,000 have to be dropped. The text is built once here and reused for each command.
  for (std::uint32_t n = 1; n <= 200000; ++n) floods[0].bytes += fmt::format("* {0} FETCH (UID {0} FLAGS ())\r\n", n);
  // 200 << 10 is 204,800 bytes. Twenty such bodies fit in 4 MiB and twenty-one do not, so this
  // flood tests the byte bound while its 100 responses stay far below the bound on their number.
  const std::string message(200 << 10, 'm');
  // In a fmt pattern a doubled brace prints one brace, so {{{1}}} becomes {204800}, the literal's
  // announced length. It must equal the number of bytes sent, or the client would lose its place
  // in the stream.
  for (std::uint32_t n = 1; n <= 100; ++n)
    floods[1].bytes += fmt::format("* {0} FETCH (UID {0} BODY[] {{{1}}}\r\n{2})\r\n", n, message.size(), message);

  // Six commands against two floods make twelve sessions, each with its own server, so a queue
  // never carries over from one pair to the next.
  for (const auto& c : commands) {
    for (const auto& f : floods) {
      SCOPED_TRACE(std::string(c.name) + " after " + f.name);
      std::vector<vrem::test::Step> script{send(greeting_ok), expect(), send("A0001 OK in\r\n"), expect()};
      // IDLE needs two more steps: its continuation, and a wait for DONE, so that the flood falls
      // between DONE and the tagged answer. The string_view makes == compare characters and not
      // pointers.
      if (std::string_view(c.name) == "IDLE") {
        script.push_back(send("+ idling\r\n"));
        script.push_back(expect());
      }
      // The command's own answer comes last before the tagged OK, when the flood has already
      // passed the bounds. An engine that sorted out its answer after trimming, or stopped keeping
      // things once full, would fail here.
      script.push_back(send(f.bytes + c.own + "A0002 OK done\r\n"));
      ScriptedImapServer server({std::move(script)});
      auto s = login(account(server.port()), auth::PasswordCredential{"pw"});
      ASSERT_TRUE(s) << s.error().text();
      auto kept = vrem::platform::block_on(c.run(*s));
      ASSERT_TRUE(kept) << kept.error().description();
      EXPECT_EQ(*kept, c.kept);
      // Read before the queue is drained, to be compared below with the number of responses really
      // taken out.
      const std::size_t queued = s->unsolicited_count();
      EXPECT_GT(queued, 0u);
      EXPECT_LE(queued, 10000u);
      EXPECT_LE(s->unsolicited_bytes(), std::size_t{4} << 20);
      std::optional<imap::Response> last;
      std::size_t taken = 0;
      // Responses come out oldest first, so when the loop ends, last holds the newest one.
      while (auto r = s->take_unsolicited()) {
        last = std::move(r);
        ++taken;
      }
      EXPECT_EQ(taken, queued);
      // The byte count has to return to exactly zero. A response charged with one size and
      // released with another would leave a remainder that shifts the bound over a long session.
      EXPECT_EQ(s->unsolicited_bytes(), 0u);
      // The command's own answer was sent after the flood, so had it been queued too, it would
      // stand last. Finding a flood FETCH there shows that the answer went to its command alone.
      ASSERT_TRUE(last && std::holds_alternative<imap::Fetch>(*last));
      // UIDs rise with the order of sending, so the highest one surviving, 200000 or 100, shows
      // that trimming took the old end of the queue.
      EXPECT_EQ(std::get<imap::Fetch>(*last).uid, f.newest);
    }
  }
}
