#pragma once
// An outgoing mail as one RFC 5322 message, its delivery through the
// account's SMTP server, the sending side of the account test, and the
// wording of every SMTP failure.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/auth.hpp"
#include "mail/error.hpp"
#include "mail/send/graph.hpp"
#include "mail/send/outbox.hpp"
#include "platform/net.hpp"
#include "shared/mail_account.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::smtp_client {
struct Failure;
struct Options;
}  // namespace vrem::mail::smtp_client

namespace vrem::mail::smtp {

struct Timings {
  // Each network step; for each write of the DATA, the time the server may
  // take no byte. A send has no bound of its own: it lasts while it moves.
  std::chrono::steady_clock::duration step = std::chrono::seconds(30);
  std::chrono::steady_clock::duration test = std::chrono::seconds(60);  // one whole test
};

// How the sending side reaches its servers; production uses the defaults.
struct Options {
  Timings timings;
  platform::net::TlsConfig tls;  // SMTP trust: the system store (tests add a CA)
  graph::Options graph;          // Microsoft accounts send through Graph
};

struct Mailbox {
  std::optional<std::string> name;  // none when blank
  std::string email;                // trimmed
};

// "Endereço de e-mail inválido: {}" when the trimmed address is not
// local-part@domain, or holds a control character, a blank, "<" or ">", or
// its domain is not a valid international name or not a host name once
// converted (UTS 46 with the STD3 rules: fullwidth "＞" or "＠" are
// refused, not mapped to "<" and "@"). The envelope and the headers carry
// the converted form; `email` stays as the user wrote it.
Result<Mailbox> mailbox(std::string_view name, std::string_view email);

// The message built once per send.
struct Message {
  std::string from;                     // the envelope's reverse path
  std::vector<std::string> recipients;  // To, Cc and Bcc addresses, in that order
  std::string formatted;                // CRLF lines; no Bcc header
  // A forwarded message kept in 8 bits makes `formatted` need 8BITMIME;
  // `seven_bit` is then the same message with that one re-encoded part by
  // part for a server without it (empty otherwise). A 7-bit form holds only
  // bytes below 128 but NUL, in lines of at most 998 octets, whatever the
  // forwarded parts' labels said.
  bool eight_bit = false;
  std::string seven_bit;
  std::string bcc_header;               // "Bcc: ...\r\n", empty without Bcc recipients
  std::string message_id;               // "<uuid@domain>"

  // The formatted message with the Bcc header among its headers, for
  // senders that take the recipients from the headers (Graph).
  std::string with_bcc() const;
};

// Builds the message; the files' bytes are consumed. Fails with a plain
// text: no recipient, a bad address, or a message the builder refuses.
Result<Message> build_message(const shared::mail::MailAccount& account, const shared::mail::OutgoingMail& mail,
                              std::vector<outbox::OutgoingFile> files);

// The client settings of one attempt: plain only to the local machine.
std::expected<smtp_client::Options, MailError> transport(const shared::mail::MailAccount& account,
                                                         const Options& options = {});

// One connection, one delivery, each step bounded by timings.step. A
// failure while the DATA goes out says the mail was not sent; one after its
// final "." and before the server's answer says it may have been.
asio::awaitable<std::expected<void, MailError>> send_once(const shared::mail::MailAccount& account,
                                                          auth::Credential credential, const Message& message,
                                                          const Options& options = {});
// send_once with one forced token refresh after an OAuth refusal.
asio::awaitable<std::expected<void, MailError>> send(const shared::mail::MailAccount& account, const auth::Auth& auth,
                                                     const Message& message, const Options& options = {});
// One connection test (log in, NOOP, QUIT), bounded by timings.test.
asio::awaitable<std::expected<void, MailError>> test_once(const shared::mail::MailAccount& account,
                                                          auth::Credential credential, const Options& options = {});
// The sending side of the account test: Graph for Microsoft accounts,
// test_once with one refresh for the others.
asio::awaitable<std::expected<void, MailError>> test_connection(const shared::mail::MailAccount& account,
                                                                const auth::Auth& auth, const Options& options = {});

MailError smtp_error(const shared::mail::MailAccount& account, const smtp_client::Failure& failure);

}  // namespace vrem::mail::smtp
