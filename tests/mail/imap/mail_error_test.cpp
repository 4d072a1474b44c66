// MailError texts, kinds and the builders shared by IMAP and SMTP.
#include <gtest/gtest.h>

#include "mail/error.hpp"
#include "mail/imap/connection.hpp"

namespace mail = vrem::mail;
namespace err = vrem::mail::error;
using mail::MailErrorKind;
using mail::MailSide;

// Without a detail the text is the message alone; with one, a single space joins them.
TEST(ImapMailError, TextForm) {
  EXPECT_EQ(mail::MailError::final_("A pasta mudou no servidor; recarregue a lista.").text(),
            "A pasta mudou no servidor; recarregue a lista.");
  mail::MailError e{"m", "d", MailErrorKind::Auth};
  EXPECT_EQ(e.text(), "m d");
  // Stays last because e is moved from here and its contents cannot be relied on afterwards.
  EXPECT_EQ(std::move(e).into_text(), "m d");
}

TEST(ImapMailError, FromEngineErrors) {
  using K = mail::imap::ImapError::Kind;
  // One engine error and the MailError it must become. The engine's text is trimmed before it goes
  // into parentheses, so "  Error in IMAP command \n" loses its outer blanks and line feed. Closed
  // leaves the text out: its "x" does not appear.
  struct Case {
    K kind;
    const char* text;
    const char* message;
    MailErrorKind out;
    const char* bye = nullptr;  // the BYE read before the connection ended
    // Set by a BYE, by a leading [SERVERBUG] in either letter case, or by Dovecot's "Mailbox was
    // deleted under us" at the start or right after [NONEXISTENT]. The near misses fix the limits:
    // the same words after [TRYCREATE] or "The", the longer "under usual rules", and [SERVERBUG]
    // later in the text leave it false. It is independent of the kind, which stays Final for a NO.
    bool broken = false;        // session_broken
  } cases[] = {
      {K::Io, "Broken pipe", "IMAP (entrada): a conexão caiu (Broken pipe).", MailErrorKind::Connection},
      {K::Closed, "x", "IMAP (entrada): a conexão caiu.", MailErrorKind::Connection},
      {K::Bad, "  Error in IMAP command \n", "IMAP (entrada): o servidor não aceitou o comando (Error in IMAP command).",
       MailErrorKind::Final},
      {K::No, "[NONEXISTENT] Mailbox doesn't exist ", "IMAP (entrada): o servidor recusou ([NONEXISTENT] Mailbox doesn't exist).",
       MailErrorKind::Final},
      {K::Parse, "expected '('", "IMAP (entrada): resposta inesperada do servidor (parse error: expected '(').",
       MailErrorKind::Protocol},
      {K::InvalidString, "line break", "IMAP (entrada): resposta inesperada do servidor (invalid string: line break).",
       MailErrorKind::Protocol},
      {K::Append, "no", "IMAP (entrada): resposta inesperada do servidor (APPEND failed: no).", MailErrorKind::Protocol},
      // The server's own fault on this connection: the session goes, whatever the kind.
      {K::No, "[SERVERBUG] Internal error occurred.", "IMAP (entrada): o servidor recusou ([SERVERBUG] Internal error occurred.).",
       MailErrorKind::Final, nullptr, true},
      {K::Bad, "[serverbug] x", "IMAP (entrada): o servidor não aceitou o comando ([serverbug] x).", MailErrorKind::Final,
       nullptr, true},
      {K::No, "Internal [SERVERBUG] x", "IMAP (entrada): o servidor recusou (Internal [SERVERBUG] x).",
       MailErrorKind::Final},
      // Dovecot's answer from the index a process still holds of a mailbox
      // deleted (and maybe made again) since, with the times it adds; a
      // mailbox really gone, or other words, are an answer about the mailbox.
      {K::No, "Mailbox was deleted under us (0.001 + 0.000 secs).",
       "IMAP (entrada): o servidor recusou (Mailbox was deleted under us (0.001 + 0.000 secs).).", MailErrorKind::Final,
       nullptr, true},
      {K::No, "[NONEXISTENT] Mailbox was deleted under us", "IMAP (entrada): o servidor recusou ([NONEXISTENT] Mailbox was deleted under us).",
       MailErrorKind::Final, nullptr, true},
      {K::No, "[NONEXISTENT] Mailbox doesn't exist: Projetos (0.001 + 0.000 secs).",
       "IMAP (entrada): o servidor recusou ([NONEXISTENT] Mailbox doesn't exist: Projetos (0.001 + 0.000 secs).).",
       MailErrorKind::Final},
      {K::No, "[TRYCREATE] Mailbox was deleted under us", "IMAP (entrada): o servidor recusou ([TRYCREATE] Mailbox was deleted under us).",
       MailErrorKind::Final},
      {K::No, "Mailbox was deleted under usual rules", "IMAP (entrada): o servidor recusou (Mailbox was deleted under usual rules).",
       MailErrorKind::Final},
      {K::No, "The mailbox was deleted under us", "IMAP (entrada): o servidor recusou (The mailbox was deleted under us).",
       MailErrorKind::Final},
      {K::Closed, "connection closed", "IMAP (entrada): a conexão caiu.", MailErrorKind::Connection,
       "[UNAVAILABLE] Mailbox was deleted", true},
      {K::Io, "Connection reset by peer", "IMAP (entrada): a conexão caiu (Connection reset by peer).",
       MailErrorKind::Connection, "Disconnected", true},
  };
  for (const auto& c : cases) {
    mail::imap::ImapError engine{c.kind, c.text};
    // Assigned just for rows that have one, so the others test an error without any BYE, and a
    // null pointer is not turned into a string.
    if (c.bye) engine.bye = c.bye;
    auto e = mail::MailError::from(engine);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, c.out) << c.message;
    EXPECT_EQ(e.session_broken, c.broken) << c.message;
    EXPECT_FALSE(e.detail);
  }
}

TEST(ImapMailError, ConnectErrors) {
  // The error code outranks the text: this text speaks of a failed lookup, yet connection_refused
  // decides the message.
  auto refused = err::connect_error(MailSide::Imap, "h", 993, std::make_error_code(std::errc::connection_refused),
                                    "failed to lookup something");
  EXPECT_EQ(refused.message, "IMAP (entrada): o servidor h:993 recusou a conexão (porta certa?).");
  EXPECT_EQ(err::connect_error(MailSide::Smtp, "h", 1, std::make_error_code(std::errc::timed_out)).message,
            "SMTP (saída): o servidor h não respondeu.");
  // Here the code says nothing useful about the cause, so the words "could not resolve" are what
  // select the message about an unknown server.
  EXPECT_EQ(err::connect_error(MailSide::Imap, "nx", 1, std::make_error_code(std::errc::invalid_argument),
                               "could not resolve to any address")
                .message,
            "IMAP (entrada): não encontrei o servidor nx (endereço certo? há internet?).");
  // Neither code nor text matches a special case, so the system's text is quoted, with host and
  // port.
  EXPECT_EQ(err::connect_error(MailSide::Imap, "h", 2, std::make_error_code(std::errc::network_unreachable),
                               "Network is unreachable")
                .message,
            "IMAP (entrada): não consegui conectar em h:2 (Network is unreachable).");
  EXPECT_EQ(err::tls_error(MailSide::Smtp, "h", "bad").message,
            "SMTP (saída): falha na conexão segura (TLS) com h (bad). Confira a porta e o tipo de segurança.");
}

TEST(ImapMailError, AuthReason) {
  // A server's answer and the part of it worth showing to the user. The SMTP reply prefix, the
  // enhanced status code and the bracketed IMAP code go, and so does what follows the first
  // sentence: "permanent error (535): 5.7.8 Username and Password not accepted. Learn more"
  // becomes "Username and Password not accepted".
  struct Case {
    // A status code is dropped only as three numbers of at most 65535 each: "+5.7.65535 denied"
    // gives "denied", while "5.7.65536 denied", "5.7 denied" and "5.7.x denied" stay whole. Text
    // in debug form yields its quoted part, and the bytes \xc2\xa0, a no-break space in UTF-8, are
    // trimmed like ordinary blanks.
    const char* text;
    const char* reason;
  } cases[] = {
      {"", ""},
      {"permanent error (535): 5.7.8 Username and Password not accepted. Learn more",
       "Username and Password not accepted"},
      {"[AUTHENTICATIONFAILED] Invalid credentials (Failure)", "Invalid credentials (Failure)"},
      {"Bad password...", "Bad password"},
      {"...", ""},
      {"5.7 denied", "5.7 denied"},
      {"5.7.x denied", "5.7.x denied"},
      {"+5.7.65535 denied", "denied"},
      {"5.7.65536 denied", "5.7.65536 denied"},
      {"transient error (454): 4.7.0 Try later", "Try later"},
      {"Error { info: Some(\"bad token\") }", "bad token"},
      {"\xc2\xa0 spaced \xc2\xa0", "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(err::auth_reason(c.text), c.reason) << c.text;
}

TEST(ImapMailError, AuthErrorHints) {
  err::AuthAccount password;
  password.imap_host = "imap.example.com";
  password.smtp_host = "smtp.example.com";
  // With neither a known host nor a preset there is no hint, and an empty reason leaves no empty
  // parentheses in the message.
  auto plain = err::auth_error(MailSide::Imap, password, "");
  EXPECT_EQ(plain.message, "IMAP (entrada): usuário ou senha recusados.");
  EXPECT_FALSE(plain.detail);
  EXPECT_EQ(plain.kind, MailErrorKind::Auth);

  // The Microsoft host is set against a Gmail preset that asks for an app password. The host wins,
  // because an app password would not help there.
  auto ms_host = password;
  ms_host.smtp_host = "smtp.office365.com";
  ms_host.preset_label = "Gmail";
  ms_host.preset_requires_app_password = true;
  EXPECT_EQ(err::auth_error(MailSide::Smtp, ms_host, "x").detail,
            "A Microsoft não aceita mais senha em outros apps: edite a conta e use “Entrar com Microsoft”.");

  auto gmail = password;
  // The IMAP host alone is enough to recognise Gmail; no preset label is set on this account.
  gmail.imap_host = "imap.gmail.com";
  EXPECT_EQ(err::app_password_provider(gmail), "Gmail");
  EXPECT_NE(err::auth_error(MailSide::Imap, gmail, "x").detail->find("Entrar com Google"), std::string::npos);
  // App passwords are often shown in groups, so blanks are removed, including the three-byte em
  // space \xe2\x80\x83. The next line keeps the space for an ordinary account, where it may belong
  // to the password.
  EXPECT_EQ(err::normalize_password(gmail, "abcd efgh\xe2\x80\x83ijkl"), "abcdefghijkl");
  EXPECT_EQ(err::normalize_password(password, "abcd efgh"), "abcd efgh");

  auto zoho = gmail;
  zoho.preset_label = "Zoho";  // a preset without app passwords wins over the host
  EXPECT_FALSE(err::app_password_provider(zoho));
  // The opposite of the Gmail case: the hosts are unknown, so the hint rests on the preset's label
  // and its app-password flag.
  auto yahoo = password;
  yahoo.preset_label = "Yahoo";
  yahoo.preset_requires_app_password = true;
  EXPECT_EQ(err::auth_error(MailSide::Imap, yahoo, "x").detail,
            "O Yahoo exige uma senha de app (com verificação em 2 etapas ativa); a senha normal da conta não funciona "
            "aqui.");

  // For OAuth the advice is to reconnect, not to use an app password. The detail depends on the
  // side: SMTP goes straight to reconnecting, while IMAP starts with the case of an account
  // connected a moment ago.
  err::AuthAccount ms;
  ms.auth = err::AuthMethod::OauthMicrosoft;
  EXPECT_EQ(err::auth_error(MailSide::Smtp, ms, "").detail, "Edite a conta e clique em “Reconectar com Microsoft”.");
  EXPECT_TRUE(err::auth_error(MailSide::Imap, ms, "").detail->starts_with("Se a conta acabou de ser conectada"));
  EXPECT_EQ(err::auth_error(MailSide::Imap, ms, "").message, "IMAP (entrada): a Microsoft recusou o acesso.");
}

TEST(ImapMailError, JoinErrors) {
  mail::MailError a{"a", "d", MailErrorKind::Auth}, b{"b", "d", MailErrorKind::Auth}, c{"c", "e", MailErrorKind::Auth},
      n{"n", std::nullopt, MailErrorKind::Final};
  // Messages come first, one per line, then the details. Both errors carry the detail "d", which
  // is printed once.
  EXPECT_EQ(err::join_errors({a, b}), "a\nb\nd");
  // Different details are both kept, after both messages and in the order of their errors.
  EXPECT_EQ(err::join_errors({a, c}), "a\nc\nd\ne");
  // An error without a detail adds just its message and leaves no blank line.
  EXPECT_EQ(err::join_errors({n, a}), "n\na\nd");
}
