#pragma once
// The SMTP client engine (RFC 5321) on one owned byte stream: greeting,
// EHLO, STARTTLS, AUTH (PLAIN, LOGIN, XOAUTH2), one delivery and the NOOP
// probe, each network step bounded by its own time-out. Failures are typed
// values whose text reads like "permanent error (535): 5.7.8 no" so that the
// wording layer above can quote it.
//
// Nothing is sent on a STARTTLS connection before TLS is up, and AUTH lines
// carry secrets: they are never written anywhere but to the server.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mail/auth.hpp"
#include "platform/net.hpp"

namespace vrem::mail::smtp_client {

struct Failure {
  enum class Kind {
    Transient,    // a 4xx reply
    Permanent,    // a 5xx reply
    Timeout,      // one network step outlasted its bound
    Tls,          // TLS could not be set up, or STARTTLS is not offered
    Refused,      // the TCP connection was refused
    NotFound,     // the host name did not resolve
    NoMechanism,  // no login mechanism both sides know
    Io,           // another connect, read or write failure; the stream ended
    Protocol,     // an answer that is not SMTP, or one out of order
    // The message's DATA ended before its final "." went out (the server
    // took no byte for step_timeout, or the stream broke): not delivered.
    Cut,
    // The whole DATA went out, then no reply came (the server closed, was
    // silent past step_timeout, or answered garbage): it may be delivered.
    Unknown,
    TooLarge,   // larger than the SIZE the server announced; nothing was sent
    NeedsUtf8,  // an address with a non-ASCII local part, and no SMTPUTF8
    // An address that is no path a server can take once its domain is
    // converted; `text` is the address. Nothing was sent.
    BadAddress,
  };
  Kind kind = Kind::Protocol;
  int code = 0;      // the reply code of Transient and Permanent
  std::string text;  // the client's description

  bool is_reply() const { return kind == Kind::Transient || kind == Kind::Permanent; }
};

template <class T>
using SmtpResult = std::expected<T, Failure>;

enum class Security { Tls, StartTls, Plain };

struct Options {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::Tls;
  std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(30);
  platform::net::TlsConfig tls;
  std::string ehlo_name;  // empty: this machine's host name, or "localhost"
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code, in order

  // "permanent error (550): 5.1.1 no such user" and the like.
  std::string describe() const;
  bool positive() const { return code >= 200 && code < 400; }
};

// DATA's content: lines ending in CRLF (a bare CR or LF becomes CRLF), every
// line that begins with "." gets one more, and "." CRLF ends it.
std::string dot_stuff(std::string_view message);
// The size that MAIL FROM announces (RFC 1870): the message with CRLF line
// ends, without the doubled dots and the final ".".
std::uint64_t wire_size(std::string_view message);

// A domain in ASCII: IDNA A-labels (RFC 5890) for a name with non-ASCII
// labels (UTS 46 with the STD3 rules), an ASCII host name or address
// literal as it stands; none when a label is not a valid IDN or the result
// is no host name (letters, digits, hyphens; labels of 1 to 63 octets).
std::optional<std::string> ascii_domain(std::string_view domain);
// The same domain as U-labels, read back from its A-labels (so "Ação.Ex"
// is "ação.ex"), where it has non-ASCII labels; an ASCII name as it stands,
// and the A-labels where the reading back fails or differs.
std::optional<std::string> unicode_domain(std::string_view domain);
// local@domain with the domain in ASCII; none when the local part is not
// ASCII (only SMTPUTF8 carries it) or the domain is not a valid IDN.
std::optional<std::string> ascii_address(std::string_view address);
// local@domain as SMTPUTF8 carries it: a valid UTF-8 local part without
// controls, blanks or angle brackets, and the domain's U-labels.
std::optional<std::string> utf8_address(std::string_view address);

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Connects, secures the stream as `options.security` says, reads the
  // greeting and says EHLO (again after STARTTLS).
  static asio::awaitable<SmtpResult<Client>> open(Options options);

  // A password credential logs in as `user` with PLAIN, else LOGIN; an OAuth
  // credential with XOAUTH2 only. A mechanism the server does not announce
  // is not tried.
  asio::awaitable<SmtpResult<void>> login(std::string_view user, const auth::Credential& credential);
  // MAIL FROM, RCPT TO for each recipient (the first refusal ends it), DATA.
  // MAIL FROM carries SIZE= where the server offers SIZE, BODY=8BITMIME for
  // an `eight_bit` message where it offers 8BITMIME, and SMTPUTF8 where it
  // offers that and an address needs it; without SMTPUTF8 the domains go as
  // A-labels, with it as U-labels read back from them. An address that is no
  // path once converted is refused (BadAddress) before MAIL FROM. A message over the announced SIZE (TooLarge) and a non-ASCII
  // local part without SMTPUTF8 (NeedsUtf8) are refused before MAIL FROM.
  // Each write of the DATA waits at most step_timeout for the server to take
  // a byte, however long the whole DATA takes; a failure while writing it is
  // Cut, a missing reply after the final "." is Unknown.
  asio::awaitable<SmtpResult<void>> deliver(std::string_view from, const std::vector<std::string>& recipients,
                                            std::string_view message, bool eight_bit = false);
  // The refusals of deliver that come before MAIL FROM (TooLarge,
  // NeedsUtf8), known from the EHLO answer alone.
  SmtpResult<void> check(std::string_view from, const std::vector<std::string>& recipients,
                         std::string_view message) const;
  asio::awaitable<SmtpResult<void>> noop();
  // QUIT and close; failures are ignored.
  asio::awaitable<void> quit();

  // The EHLO keywords, upper-cased, with their parameters ("AUTH PLAIN LOGIN").
  const std::vector<std::string>& extensions() const;
  bool has_extension(std::string_view keyword) const;
  // The message size limit of SIZE; none when SIZE is not offered or names
  // no limit (0 or no number).
  std::optional<std::uint64_t> size_limit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrem::mail::smtp_client
