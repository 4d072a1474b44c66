#pragma once
// The connection test of an account being edited: the IMAP login and the
// sending side (SMTP, or Graph for Microsoft accounts) at the same time, each
// on a connection of its own and with its own time-outs.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "mail/auth.hpp"
#include "mail/imap/login.hpp"
#include "mail/send/smtp.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::service {

// How the two tests reach their servers; production uses the defaults.
struct TestOptions {
  imap::ConnectOptions imap;
  smtp::Options sending;
};

// Nothing when both sides work; otherwise every failure in one text, the
// IMAP side first (error::join_errors: the messages, then the details, one
// per line). Neither test goes through the session cache.
asio::awaitable<std::optional<std::string>> test_account(shared::mail::MailAccount account, auth::Auth auth,
                                                         TestOptions options = {});

}  // namespace vrem::mail::service
