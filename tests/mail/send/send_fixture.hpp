#pragma once
// What the send tests share: Ana's account sending through a given SMTP
// server, a mail from her to Bob with a hidden Bcc recipient, and a Google
// token source that counts its requests.
#include <cstdint>
#include <string>
#include <vector>

#include "mail/auth.hpp"
#include "shared/mail_account.hpp"
#include "shared/mail_message.hpp"

namespace vrem::test::sending {

// IMAP on a closed port: tests that need the Sent copy point it elsewhere.
inline shared::mail::MailAccount ana(std::string smtp_host, std::uint16_t smtp_port,
                                     shared::mail::MailSecurity security = shared::mail::MailSecurity::Plain,
                                     shared::mail::MailAuth how = shared::mail::MailAuth::Password) {
  shared::mail::MailAccount a;
  a.id = "acc";
  a.display_name = "Ana";
  a.email = "ana@example.org";
  a.username = "ana";
  a.imap = {"127.0.0.1", 1, shared::mail::MailSecurity::Plain};
  a.smtp = {std::move(smtp_host), smtp_port, security};
  a.auth = how;
  return a;
}

// To Bob with hidden@example.org in Bcc; the body has lines "." and ".x",
// which only survive the SMTP DATA whole if they are dot-stuffed.
inline shared::mail::OutgoingMail to_bob() {
  shared::mail::OutgoingMail m;
  m.account_id = "acc";
  m.to = {{"Bob", "bob@example.org"}};
  m.bcc = {{"", "hidden@example.org"}};
  m.subject = "Relatório";
  m.body = "linha\n.\n.x\nfim";
  return m;
}

// A Google login for "ana@example.org" whose token source answers "tok1",
// "tok2", ... and records whether each request forced a refresh.
struct CountingTokens {
  std::vector<bool> forced;
  mail::auth::Auth google() {
    return mail::auth::Auth::google(mail::auth::TokenSource{
        "ana@example.org", [this](bool force) -> asio::awaitable<std::expected<std::string, mail::MailError>> {
          forced.push_back(force);
          co_return "tok" + std::to_string(forced.size());
        }});
  }
};

}  // namespace vrem::test::sending
