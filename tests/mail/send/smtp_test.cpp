/*
 * Runs the SMTP sending code against servers that replay fixed steps, and checks the lines sent,
 * the connections made and the error texts. In a script expect() takes one client line and send()
 * answers, so the steps must match the client's lines in number and order; each connection uses up
 * one script. send_once and test_once take a single credential, while send takes an Auth and
 * serves where a second try or the memory of a refusal is under test. The last two tests call the
 * text and formatting helpers directly.
 */
#include "mail/send/smtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/send/smtp_client.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "mail/send/send_fixture.hpp"
#include "support/scripted_server.hpp"

namespace vrem::mail::smtp {
namespace {

using namespace std::chrono_literals;
using shared::mail::MailAccount;
using shared::mail::MailSecurity;
using test::expect;
using test::hold;
using test::send;
using test::Step;
using Kind = smtp_client::Failure::Kind;

// The scripted servers listen on 127.0.0.1.
MailAccount account(std::uint16_t port, MailSecurity security = MailSecurity::Plain,
                    shared::mail::MailAuth how = shared::mail::MailAuth::Password) {
  return test::sending::ana("127.0.0.1", port, security, how);
}

Options fast(std::chrono::milliseconds step = 3000ms, std::chrono::milliseconds whole = 10000ms) {
  Options o;
  o.timings.step = step;
  o.timings.test = whole;
  return o;
}

// Handed to the sending code as it is, without build_message. On the wire its text is five lines,
// the final "." among them, so a script that takes it whole needs five expect() after the 354.
Message tiny() {
  Message m;
  m.from = "ana@example.org";
  m.recipients = {"bob@example.org", "hidden@example.org"};
  m.formatted = "Subject: x\r\n\r\n.hidden dot\r\nhi\r\n";
  return m;
}

// The opening that scripts share: the banner, the EHLO line taken, the capability answer. A test
// passes its own answer to change what the server offers, and appends the steps from AUTH on.
std::vector<Step> greet(std::string ehlo = "250-hello\r\n250 AUTH PLAIN LOGIN XOAUTH2\r\n") {
  return {send("220 ready\r\n"), expect(), send(std::move(ehlo))};
}

TEST(SmtpDelivery, PasswordLoginDeliversDotStuffedData) {
  test::ScriptedImapServer server({greet() + std::vector<Step>{
      expect(), send("235 ok\r\n"), expect(), send("250 ok\r\n"), expect(), send("250 ok\r\n"), expect(),
      send("250 ok\r\n"), expect(), send("354 go\r\n"), expect(), expect(), expect(), expect(), expect(),
      send("250 queued\r\n"), expect(), send("221 bye\r\n")}});
  auto r = platform::block_on(send_once(account(server.port()), auth::PasswordCredential{"pw"}, tiny(), fast()));
  ASSERT_TRUE(r) << r.error().text();
  auto lines = server.lines();
  ASSERT_GE(lines.size(), 12u);
  EXPECT_TRUE(lines[0].starts_with("EHLO "));
  // The length 7 is needed: built from the literal alone, the string would end at the first NUL,
  // before "ana", and be empty.
  EXPECT_EQ(lines[1], "AUTH PLAIN " + shared::encoding::base64_encode(std::string("\0ana\0pw", 7)));
  EXPECT_EQ(lines[2], "MAIL FROM:<ana@example.org>");
  EXPECT_EQ(lines[3], "RCPT TO:<bob@example.org>");
  EXPECT_EQ(lines[4], "RCPT TO:<hidden@example.org>");
  EXPECT_EQ(lines[5], "DATA");
  // Indexes 6 to 10, as the end is exclusive. The line ".hidden dot" travels with its dot doubled,
  // while the lone "." that ends the DATA does not.
  EXPECT_EQ((std::vector<std::string>(lines.begin() + 6, lines.begin() + 11)),
            (std::vector<std::string>{"Subject: x", "", "..hidden dot", "hi", "."}));
  EXPECT_EQ(lines[11], "QUIT");
}

TEST(SmtpDelivery, LoginFallsBackToLoginMechanism) {
  // Only LOGIN is offered, so the client must give the user name and the password in two separate
  // answers. The 535 comes after the second, which makes four lines with EHLO and the AUTH
  // command.
  test::ScriptedImapServer server({greet("250-hello\r\n250 AUTH LOGIN\r\n") + std::vector<Step>{
      expect(), send("334 VXNlcm5hbWU6\r\n"), expect(), send("334 UGFzc3dvcmQ6\r\n"), expect(),
      send("535 5.7.8 bad\r\n")}});
  auto r = platform::block_on(send_once(account(server.port()), auth::PasswordCredential{"pw"}, tiny(), fast()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MailErrorKind::Auth);
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "AUTH LOGIN");
  EXPECT_EQ(lines[2], shared::encoding::base64_encode("ana"));
  EXPECT_EQ(lines[3], shared::encoding::base64_encode("pw"));
}

TEST(SmtpDelivery, GoogleRefusalRefreshesOncePasswordNever) {
  // One refused XOAUTH2 login: a 334 challenge, the client's answer to it, then a 535 over two
  // lines. The expected text keeps the first sentence and drops the 5.7.8 and the pointer to the
  // help page.
  std::vector<Step> refused = greet() + std::vector<Step>{expect(), send("334 eyJzdGF0dXMiOiI0MDAifQ==\r\n"), expect(),
                                                          send("535-5.7.8 Username and Password not accepted. Learn more at\r\n"
                                                               "535 5.7.8 https://support.example.com/BadCredentials\r\n")};
  {
    test::ScriptedImapServer server({refused, refused});
    test::sending::CountingTokens tokens;
    auto a = account(server.port(), MailSecurity::Plain, shared::mail::MailAuth::OauthGoogle);
    auto r = platform::block_on(send(a, tokens.google(), tiny(), fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailErrorKind::Auth);
    EXPECT_EQ(r.error().message, "SMTP (saída): o Google recusou o acesso (Username and Password not accepted).");
    EXPECT_EQ(tokens.forced, (std::vector<bool>{false, true}));
    EXPECT_EQ(server.connections(), 2u);
    auto lines = server.lines();
    // The retry opens a second connection. Each one has three lines, EHLO, AUTH and the empty
    // answer, so index 1 is the AUTH of the first and index 4 that of the second.
    ASSERT_EQ(lines.size(), 6u);
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the "a" of "auth" is one.
    EXPECT_EQ(lines[1], "AUTH XOAUTH2 " + shared::encoding::base64_encode("user=ana@example.org\x01" "auth=Bearer tok1\x01\x01"));
    EXPECT_EQ(lines[2], "");  // the challenge is answered with an empty line
    EXPECT_EQ(lines[4], "AUTH XOAUTH2 " + shared::encoding::base64_encode("user=ana@example.org\x01" "auth=Bearer tok2\x01\x01"));
  }
  {
    test::ScriptedImapServer server({greet() + std::vector<Step>{expect(), send("535 5.7.8 no\r\n")}});
    auto r = platform::block_on(send(account(server.port()), auth::Auth::password("pw"), tiny(), fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailErrorKind::Auth);
    EXPECT_EQ(server.connections(), 1u);
  }
}

// A server that cannot check a login for a moment (454) refuses nothing:
// the same password, and the same token without a refresh, go to the next
// send, which is delivered.
TEST(SmtpDelivery, TemporaryAuthFailureIsNotRememberedAsARefusal) {
  std::vector<Step> busy = greet() + std::vector<Step>{expect(), send("454 4.7.0 Temporary authentication failure\r\n")};
  std::vector<Step> delivered =
      greet() + std::vector<Step>{expect(), send("235 ok\r\n"), expect(), send("250 ok\r\n"), expect(), send("250 ok\r\n"),
                                  expect(), send("250 ok\r\n"), expect(), send("354 go\r\n"), expect(), expect(),
                                  expect(), expect(), expect(), send("250 queued\r\n"), expect(), send("221 bye\r\n")};
  for (auto how : {shared::mail::MailAuth::Password, shared::mail::MailAuth::OauthGoogle}) {
    SCOPED_TRACE(how == shared::mail::MailAuth::Password ? "password" : "oauth");
    test::ScriptedImapServer server({busy, delivered});
    test::sending::CountingTokens tokens;
    auth::Auth login = how == shared::mail::MailAuth::Password ? auth::Auth::password("pw") : tokens.google();
    // One Refusals record goes with the login into both sends, so a 454 wrongly kept as a refusal
    // by the first would reach the second.
    login.refusals = std::make_shared<auth::Refusals>();
    auto a = account(server.port(), MailSecurity::Plain, how);
    auto first = platform::block_on(send(a, login, tiny(), fast()));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, MailErrorKind::Connection);
    auto second = platform::block_on(send(a, login, tiny(), fast()));
    EXPECT_TRUE(second) << second.error().text();
    EXPECT_EQ(server.connections(), 2u);
    // One request for each send and neither forced; a refresh after the 454 would put a true here.
    if (how != shared::mail::MailAuth::Password) EXPECT_EQ(tokens.forced, (std::vector<bool>{false, false}));
  }
}

TEST(SmtpDelivery, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    MailSecurity security;
    std::string message;
    // Rows without a kind expect Final. Even the 451 after DATA does, though its code is
    // transient, while the 454 on AUTH gives Connection.
    MailErrorKind kind = MailErrorKind::Final;
  } cases[] = {
      {"454 on AUTH", greet() + std::vector<Step>{expect(), send("454 4.7.0 Temporary authentication failure\r\n")},
       MailSecurity::Plain,
       "SMTP (saída): o servidor 127.0.0.1 não conseguiu conferir o login agora (Temporary authentication failure). "
       "Tente de novo em instantes.",
       MailErrorKind::Connection},
      {"530 on MAIL", greet() + std::vector<Step>{expect(), send("235 ok\r\n"), expect(), send("530 5.7.0 Authentication required\r\n")},
       MailSecurity::Plain, "SMTP (saída): usuário ou senha recusados (Authentication required).", MailErrorKind::Auth},
      {"534 on AUTH", greet() + std::vector<Step>{expect(), send("534 5.7.9 Please log in with your web browser\r\n")},
       MailSecurity::Plain, "SMTP (saída): usuário ou senha recusados (Please log in with your web browser).",
       MailErrorKind::Auth},
      {"550 on RCPT ends before DATA",
       greet() + std::vector<Step>{expect(), send("235 ok\r\n"), expect(), send("250 ok\r\n"), expect(),
                                   send("550-5.1.1 no such\r\n550 5.1.1 user\r\n")},
       MailSecurity::Plain, "SMTP (saída): o servidor recusou a mensagem (permanent error (550): 5.1.1 no such 5.1.1 user)."},
      {"451 after DATA",
       greet() + std::vector<Step>{expect(), send("235 ok\r\n"), expect(), send("250 ok\r\n"), expect(), send("250 ok\r\n"),
                                   expect(), send("250 ok\r\n"), expect(), send("354 go\r\n"), expect(), expect(),
                                   expect(), expect(), expect(), send("451 4.3.0 try later\r\n")},
       MailSecurity::Plain, "SMTP (saída): falha ao falar com 127.0.0.1 (transient error (451): 4.3.0 try later)."},
      {"silence after connect", {hold()}, MailSecurity::Plain, "SMTP (saída): o servidor 127.0.0.1 não respondeu a tempo."},
      {"no STARTTLS offered", greet("250-hello\r\n250 AUTH PLAIN\r\n"), MailSecurity::StartTls,
       "SMTP (saída): falha na conexão segura (TLS) com 127.0.0.1 (the server does not offer STARTTLS). Confira a porta "
       "e o tipo de segurança."},
      {"no common mechanism", greet("250-hello\r\n250 AUTH CRAM-MD5\r\n"), MailSecurity::Plain,
       "SMTP (saída): o servidor 127.0.0.1 não oferece login por senha nesta porta (tente STARTTLS na 587 ou TLS na "
       "465)."},
      {"not SMTP", {send("* OK IMAP4rev1 ready\r\n")}, MailSecurity::Plain,
       "SMTP (saída): falha ao falar com 127.0.0.1 (invalid reply: * OK IMAP4rev1 ready)."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedImapServer server({c.script});
    // Steps are cut to 300 ms because the row with hold() only ends when a step times out.
    auto r = platform::block_on(
        send_once(account(server.port(), c.security), auth::PasswordCredential{"pw"}, tiny(), fast(300ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    if (std::string_view(c.name).starts_with("550"))
      for (const auto& line : server.lines()) EXPECT_NE(line, "DATA");
  }
}

TEST(SmtpDelivery, WholeTestBoundAndNegativeProbe) {
  // Each step would have seconds; the test as a whole has less.
  {
    // The server takes the AUTH line and never answers. The 200 ms for the whole test run out well
    // before the 5000 ms of the step, and the text is the same as for a step that times out.
    test::ScriptedImapServer server({greet() + std::vector<Step>{expect(), hold()}});
    auto r = platform::block_on(test_once(account(server.port()), auth::PasswordCredential{"pw"}, fast(5000ms, 200ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SMTP (saída): o servidor 127.0.0.1 não respondeu a tempo.");
  }
  {
    // The login succeeds, yet the test must fail, since the command after it gets a 502. The last
    // expect() is there for the QUIT.
    test::ScriptedImapServer server({greet() + std::vector<Step>{expect(), send("235 ok\r\n"), expect(),
                                                                 send("502 5.5.1 no NOOP here\r\n"), expect(),
                                                                 send("221 bye\r\n")}});
    auto r = platform::block_on(test_once(account(server.port()), auth::PasswordCredential{"pw"}, fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SMTP (saída): o servidor 127.0.0.1 não respondeu ao teste.");
  }
}

TEST(SmtpDelivery, PlainOnlyToTheLocalMachine) {
  auto a = account(25);
  // Plain is allowed in the other tests because their host is 127.0.0.1. Changing the host alone
  // must bring the refusal, so no server is started.
  a.smtp.host = "mail.example.org";
  auto r = platform::block_on(send_once(a, auth::PasswordCredential{"pw"}, tiny(), fast()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SMTP (saída): conexão sem TLS só é permitida com localhost.");
}

// No connection is made; the account only lends its host and port to the texts. The port shows in
// just one row, the refused connection, as smtp.example.org:2525.
TEST(SmtpError, RowsByFailure) {
  auto a = account(2525, MailSecurity::Tls);
  a.smtp.host = "smtp.example.org";
  struct Case {
    // Kind, reply code and text, with code 0 where the failure is not a reply. The code alone does
    // not settle the row: 530 with "Authentication required" is Auth, 530 with a demand for
    // STARTTLS is Final. Login refusals show the text without a prefix such as "permanent error
    // (535): 5.7.8", other replies show it whole.
    smtp_client::Failure failure;
    std::string message;
    MailErrorKind kind = MailErrorKind::Final;
  } cases[] = {
      {{Kind::Permanent, 535, "permanent error (535): 5.7.8 bad credentials"},
       "SMTP (saída): usuário ou senha recusados (bad credentials).", MailErrorKind::Auth},
      {{Kind::Transient, 454, "transient error (454): 4.7.0 later"},
       "SMTP (saída): o servidor smtp.example.org não conseguiu conferir o login agora (later). Tente de novo em "
       "instantes.",
       MailErrorKind::Connection},
      {{Kind::Permanent, 534, "permanent error (534): 5.7.9 Application-specific password required"},
       "SMTP (saída): usuário ou senha recusados (Application-specific password required).", MailErrorKind::Auth},
      {{Kind::Permanent, 530, "permanent error (530): 5.7.0 Authentication required"},
       "SMTP (saída): usuário ou senha recusados (Authentication required).", MailErrorKind::Auth},
      {{Kind::Permanent, 530, "permanent error (530): 5.7.0 Must issue a STARTTLS command first"},
       "SMTP (saída): o servidor recusou a mensagem (permanent error (530): 5.7.0 Must issue a STARTTLS command "
       "first)."},
      {{Kind::Timeout, 0, "timed out"}, "SMTP (saída): o servidor smtp.example.org não respondeu a tempo."},
      {{Kind::Tls, 0, "certificate verify failed"},
       "SMTP (saída): falha na conexão segura (TLS) com smtp.example.org (certificate verify failed). Confira a porta "
       "e o tipo de segurança."},
      {{Kind::Refused, 0, "Connection refused"},
       "SMTP (saída): o servidor smtp.example.org:2525 recusou a conexão (porta certa?)."},
      {{Kind::NotFound, 0, "failed to lookup address information: Name or service not known"},
       "SMTP (saída): não encontrei o servidor smtp.example.org (endereço certo? há internet?)."},
      {{Kind::NoMechanism, 0, "no compatible authentication mechanism was found"},
       "SMTP (saída): o servidor smtp.example.org não oferece login por senha nesta porta (tente STARTTLS na 587 ou "
       "TLS na 465)."},
      {{Kind::Permanent, 552, "permanent error (552): Message Too Big"},
       "SMTP (saída): o servidor recusou a mensagem (permanent error (552): Message Too Big)."},
      {{Kind::Transient, 421, "transient error (421): Busy"},
       "SMTP (saída): falha ao falar com smtp.example.org (transient error (421): Busy)."},
      {{Kind::Io, 0, "connection closed by the server"},
       "SMTP (saída): falha ao falar com smtp.example.org (connection closed by the server)."},
  };
  for (const auto& c : cases) {
    auto e = smtp_error(a, c.failure);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, c.kind);
  }
}

TEST(SmtpClient, DotStuffAndReplyText) {
  // Bare LF becomes CRLF, a dot at the start of a line is doubled, and since "end" has no line
  // break one is added before the final ".".
  EXPECT_EQ(smtp_client::dot_stuff(".\n.x\nend"), "..\r\n..x\r\nend\r\n.\r\n");
  // A lone CR counts as a line break too, an existing CRLF is not doubled, and a text that already
  // ends in one gets no empty line before the ".".
  EXPECT_EQ(smtp_client::dot_stuff("a\rb\r\n\r\n.c\r\n"), "a\r\nb\r\n\r\n..c\r\n.\r\n");
  EXPECT_EQ(smtp_client::dot_stuff(""), ".\r\n");
  // The second line has spaces on both sides; describe() trims them and joins the lines with one
  // space. The word permanent or transient follows from the code, 550 against 454.
  smtp_client::Reply r{550, {"5.1.1 one", "  two  "}};
  EXPECT_EQ(r.describe(), "permanent error (550): 5.1.1 one two");
  EXPECT_EQ((smtp_client::Reply{454, {"4.7.0 x"}}).describe(), "transient error (454): 4.7.0 x");
}

}  // namespace
}  // namespace vrem::mail::smtp
