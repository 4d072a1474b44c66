#pragma once
// Failures of the mail transport (IMAP, SMTP, Graph): one value with the
// user's sentence, an optional hint and the kind that tells the transport
// what to do with the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vrem::mail {

enum class MailErrorKind { Connection, Protocol, Final, Auth };

enum class MailSide { Imap, Smtp };

// "IMAP (entrada)" / "SMTP (saída)".
std::string_view side_label(MailSide side);

namespace imap {
struct ImapError;
}

// What a task that tries on its own (an IDLE watcher) makes of a failure:
// its usual back-off, a long wait for a server that has all the
// connections it allows, or no try until the user signs in again.
enum class MailWait { Backoff, ServerLimit, SignIn };

struct MailError {
  std::string message;
  std::optional<std::string> detail;
  MailErrorKind kind = MailErrorKind::Final;
  MailWait wait = MailWait::Backoff;
  // The server said that this connection's own state went wrong (a
  // "[SERVERBUG]" answer, or a BYE that ended the connection): whatever it
  // holds for the connection (its view of the selected mailbox) cannot be
  // trusted, so the session goes and a new one is asked instead.
  bool session_broken = false;

  static MailError final_(std::string_view text);
  // Every error of the IMAP engine.
  static MailError from(const imap::ImapError& error);

  // The message, or the message, one blank and the detail.
  std::string text() const;
  // Consumes the value into a command's error text.
  std::string into_text() &&;
};

namespace error {

// The login method of the account whose credentials were refused, and what
// the hints look at. The account layer fills it from its `MailAccount`.
enum class AuthMethod { Password, OauthGoogle, OauthMicrosoft };

struct AuthAccount {
  AuthMethod auth = AuthMethod::Password;
  std::optional<std::string> preset_label;  // the e-mail's preset, when it has one
  bool preset_requires_app_password = false;
  std::string imap_host;
  std::string smtp_host;
};

MailError tls_error(MailSide side, std::string_view host, std::string_view failure);
// `failure` is the operating system's error of the resolve or connect;
// `failure_text` its text (defaults to failure.message()).
MailError connect_error(MailSide side, std::string_view host, std::uint16_t port, std::error_code failure,
                        std::string_view failure_text = {});
MailError auth_error(MailSide side, const AuthAccount& account, std::string_view server_text);
// The reason cut out of a refusal text ("" when nothing is left).
std::string auth_reason(std::string_view server_text);
std::string join_errors(std::vector<MailError> errors);
std::optional<std::string> app_password_provider(const AuthAccount& account);
std::string normalize_password(const AuthAccount& account, std::string_view password);

}  // namespace error
}  // namespace vrem::mail
