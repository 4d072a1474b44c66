#include "mail/send/smtp_client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/async.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::smtp_client {

namespace {

using Kind = Failure::Kind;

// Bounds of what the server may send in one reply.
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxLines = 512;
// DATA is dot-stuffed in pieces of this size.
constexpr std::size_t kDataPiece = 1 << 20;

std::unexpected<Failure> failure(Kind kind, std::string text, int code = 0) {
  return std::unexpected(Failure{kind, code, std::move(text)});
}

std::unexpected<Failure> from_reply(const Reply& reply) {
  if (reply.code >= 400 && reply.code < 500) return failure(Kind::Transient, reply.describe(), reply.code);
  if (reply.code >= 500 && reply.code < 600) return failure(Kind::Permanent, reply.describe(), reply.code);
  return failure(Kind::Protocol, reply.describe(), reply.code);
}

std::string default_ehlo_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string_view s(name);
  bool ok = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  return ok ? std::string(s) : "localhost";
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Dot-stuffing and CRLF line ends as a state machine over pieces of input.
struct Stuffer {
  bool line_start = true;
  bool after_cr = false;

  void feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
      char c = in[i];
      if (c == '\n' && after_cr) {  // the LF of a CRLF already written
        after_cr = false;
        ++i;
        continue;
      }
      after_cr = false;
      if (c == '\r' || c == '\n') {
        out += "\r\n";
        after_cr = c == '\r';
        line_start = true;
        ++i;
        continue;
      }
      if (line_start && c == '.') out += '.';
      line_start = false;
      auto end = in.find_first_of("\r\n", i);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(i, end - i));
      i = end;
    }
  }
  void finish(std::string& out) {
    if (!line_start) out += "\r\n";
    out += ".\r\n";
  }
};

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// UTS 46 processing as IDNA 2008 registration expects it (no transitional
// mapping of ß and ς), with the Bidi and ContextJ rules and the STD3 rules:
// without them, fullwidth and other compatibility forms of "<", ">", "@",
// "=" and the ideographic space map to their ASCII selves and a domain could
// carry SMTP syntax into a command.
const UIDNA* idna() {
  static const UIDNA* converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* c = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                               &status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  return converter;
}

bool ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// A host name as RFC 5321 takes it: labels of letters, digits and hyphens,
// none empty, none over 63 octets, none beginning or ending with a hyphen,
// at most 253 octets in all; or an address literal of printable ASCII
// without brackets, backslash or angle brackets inside.
bool sendable_domain(std::string_view d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    auto inner = d.substr(1, d.size() - 2);
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f && c != '[' && c != ']' && c != '\\' && c != '<' && c != '>';
    });
  }
  if (d.empty() || d.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = d.find('.', start);
    auto label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), ldh)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A local part that goes between the brackets of a path: printable ASCII
// but space and the brackets, or UTF-8 (RFC 6531) that is valid and holds
// no control character.
bool sendable_local(std::string_view local) {
  if (local.empty() || local.size() > 64 * 4) return false;
  if (!shared::text::valid_utf8(local)) return false;
  for (std::size_t i = 0; i < local.size(); ++i) {
    auto u = static_cast<unsigned char>(local[i]);
    if (u < 0x80) {
      if (u <= 0x20 || u == 0x7f || local[i] == '<' || local[i] == '>') return false;
    } else if (u == 0xc2 && i + 1 < local.size() && static_cast<unsigned char>(local[i + 1]) < 0xa0) {
      return false;  // U+0080..U+009F, the C1 controls
    }
  }
  return true;
}

}  // namespace

std::uint64_t wire_size(std::string_view message) {
  std::uint64_t size = 0;
  bool after_cr = false;
  bool line_start = true;
  for (char c : message) {
    if (c == '\n' && after_cr) {
      after_cr = false;
      continue;
    }
    after_cr = c == '\r';
    line_start = c == '\r' || c == '\n';
    size += line_start ? 2 : 1;
  }
  return line_start ? size : size + 2;
}

std::optional<std::string> ascii_domain(std::string_view domain) {
  if (is_ascii(domain)) {
    if (!sendable_domain(domain)) return std::nullopt;
    return std::string(domain);
  }
  const UIDNA* converter = idna();
  if (!converter || domain.size() > 1024) return std::nullopt;
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(converter, domain.data(), static_cast<int32_t>(domain.size()), out,
                                     static_cast<int32_t>(sizeof out), &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof out)) return std::nullopt;
  std::string ascii(out, static_cast<std::size_t>(n));
  // What goes out is checked, not only what came in.
  if (!sendable_domain(ascii)) return std::nullopt;
  return ascii;
}

std::optional<std::string> unicode_domain(std::string_view domain) {
  auto ascii = ascii_domain(domain);
  if (!ascii || is_ascii(domain)) return ascii;
  const UIDNA* converter = idna();
  if (!converter) return ascii;
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToUnicodeUTF8(converter, ascii->data(), static_cast<int32_t>(ascii->size()), out,
                                      static_cast<int32_t>(sizeof out), &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof out)) return ascii;
  std::string unicode(out, static_cast<std::size_t>(n));
  // The U-labels read back to the same A-labels, or the A-labels stand.
  if (ascii_domain(unicode) != ascii) return ascii;
  return unicode;
}

std::optional<std::string> ascii_address(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos || !is_ascii(address.substr(0, at)) || !sendable_local(address.substr(0, at)))
    return std::nullopt;
  auto domain = ascii_domain(address.substr(at + 1));
  if (!domain) return std::nullopt;
  return std::string(address.substr(0, at + 1)) + *domain;
}

std::optional<std::string> utf8_address(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos || !sendable_local(address.substr(0, at))) return std::nullopt;
  auto domain = unicode_domain(address.substr(at + 1));
  if (!domain) return std::nullopt;
  return std::string(address.substr(0, at + 1)) + *domain;
}

std::string Reply::describe() const {
  std::string joined;
  for (const auto& l : lines) {
    auto t = shared::text::trim_ascii(l);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  std::string_view what = code >= 400 && code < 500   ? "transient error"
                          : code >= 500 && code < 600 ? "permanent error"
                                                      : "unexpected reply";
  return fmt::format("{} ({}): {}", what, code, joined);
}

std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  Stuffer s;
  s.feed(message, out);
  s.finish(out);
  return out;
}

// The bound of every network step of one connection, on one timer. A step
// sets the deadline; the timer wakes only at a deadline it waits for and
// then closes the stream of a step still running, so a step arms no timer of
// its own and starts no task beside it.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  using Clock = std::chrono::steady_clock;
  explicit Watchdog(asio::any_io_executor ex) : timer(std::move(ex)) {}

  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();  // max: no step running
  bool waiting = false;  // a wait is pending on the timer
  bool fired = false;    // the step running outlasted its deadline
  platform::net::Stream* stream = nullptr;  // none once the client is gone
  Clock::duration step{};                   // the running step's limit
  bool draining = false;                    // the running step is a draining one
  std::size_t unacknowledged = 0;           // as the last deadline saw it

  void start_step(Clock::duration limit) {
    fired = false;
    step = limit;
    draining = false;
    deadline = Clock::now() + limit;
    if (!waiting) wait();
  }
  // A step that waits for the server while it still takes bytes already
  // written: the deadline moves on as long as the unacknowledged bytes
  // shrink from one deadline to the next.
  void start_draining_step(Clock::duration limit) {
    start_step(limit);
    draining = stream != nullptr;
    unacknowledged = draining ? stream->unacknowledged() : 0;
  }
  // Tells whether the step ran out of time.
  bool end_step() {
    deadline = Clock::time_point::max();
    draining = false;
    return fired;
  }
  void stop() {
    stream = nullptr;
    timer.cancel();
  }

 private:
  void wait() {
    waiting = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      self->waiting = false;
      if (ec || !self->stream || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline) {  // the deadline of a later step
        self->wait();
        return;
      }
      if (self->draining) {
        auto left = self->stream->unacknowledged();
        if (left < self->unacknowledged) {  // the server is still taking bytes
          self->unacknowledged = left;
          self->deadline = Clock::now() + self->step;
          self->wait();
          return;
        }
      }
      self->fired = true;
      self->stream->close();  // the step's read or write ends with an error
    });
  }
};

struct Client::Impl {
  explicit Impl(asio::any_io_executor ex) : watchdog(std::make_shared<Watchdog>(std::move(ex))) {
    watchdog->stream = &stream;
  }
  ~Impl() { watchdog->stop(); }

  platform::net::Stream stream;
  Options options;
  std::string buffer;
  std::vector<std::string> extensions;
  std::shared_ptr<Watchdog> watchdog;

  template <class T>
  asio::awaitable<SmtpResult<T>> bounded(asio::awaitable<SmtpResult<T>> op) {
    watchdog->start_step(options.step_timeout);
    auto r = co_await std::move(op);
    // An answer that came in with the deadline is kept.
    if (watchdog->end_step() && !r) co_return failure(Kind::Timeout, "timed out waiting for the server");
    co_return r;
  }

  // The bytes must outlive the wait (the callers' locals do).
  asio::awaitable<SmtpResult<void>> write_raw(std::string_view data) {
    auto w = co_await stream.write_all(data);
    if (!w) co_return failure(Kind::Io, fmt::format("write failed: {}", w.error().message()));
    co_return SmtpResult<void>{};
  }
  asio::awaitable<SmtpResult<void>> write(std::string_view data) { return bounded(write_raw(data)); }

  asio::awaitable<SmtpResult<std::string>> read_line_raw() {
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (buffer.size() > kMaxLine) co_return failure(Kind::Protocol, "reply line too long");
      char chunk[4096];
      auto n = co_await stream.read_some(chunk, sizeof chunk);
      if (!n) co_return failure(Kind::Io, fmt::format("read failed: {}", n.error().message()));
      if (*n == 0) co_return failure(Kind::Io, "connection closed by the server");
      buffer.append(chunk, *n);
    }
  }

  asio::awaitable<SmtpResult<Reply>> read_reply_raw() {
    Reply reply;
    for (std::size_t count = 0;; ++count) {
      if (count >= kMaxLines) co_return failure(Kind::Protocol, "reply too long");
      auto line = co_await read_line_raw();
      if (!line) co_return std::unexpected(std::move(line.error()));
      const std::string& l = *line;
      bool digits = l.size() >= 3 && std::all_of(l.begin(), l.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        co_return failure(Kind::Protocol, fmt::format("invalid reply: {}", shared::text::cut_bytes(l, 200)));
      int code = std::stoi(l.substr(0, 3));
      if (count > 0 && code != reply.code)
        co_return failure(Kind::Protocol, fmt::format("invalid reply: {}", shared::text::cut_bytes(l, 200)));
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() <= 3 || l[3] == ' ') co_return reply;
    }
  }
  asio::awaitable<SmtpResult<Reply>> read_reply() { return bounded(read_reply_raw()); }

  // Sends one command line and reads its reply.
  asio::awaitable<SmtpResult<Reply>> command(std::string line) {
    line += "\r\n";
    auto w = co_await write(line);
    if (!w) co_return std::unexpected(std::move(w.error()));
    co_return co_await read_reply();
  }

  // A command whose reply must have the given code (or, with 0, be 2xx).
  asio::awaitable<SmtpResult<Reply>> expect(std::string line, int code = 0) {
    auto r = co_await command(std::move(line));
    if (!r) co_return r;
    bool ok = code ? r->code == code : (r->code >= 200 && r->code < 300);
    if (!ok) co_return from_reply(*r);
    co_return r;
  }

  asio::awaitable<SmtpResult<void>> ehlo() {
    auto r = co_await expect("EHLO " + options.ehlo_name, 250);
    if (!r) co_return std::unexpected(std::move(r.error()));
    extensions.clear();
    for (std::size_t i = 1; i < r->lines.size(); ++i)
      extensions.push_back(shared::text::ascii_upper(shared::text::trim_ascii(r->lines[i])));
    co_return SmtpResult<void>{};
  }

  asio::awaitable<SmtpResult<void>> tls_up() {
    if (auto c = platform::net::Stream::check_tls(options.tls); !c) co_return failure(Kind::Tls, c.error());
    watchdog->start_step(options.step_timeout);
    auto started = co_await stream.start_tls(options.host, options.tls);
    if (watchdog->end_step() && !started) co_return failure(Kind::Timeout, "timed out during the TLS handshake");
    if (!started) co_return failure(Kind::Tls, started.error());
    co_return SmtpResult<void>{};
  }

  bool has(std::string_view keyword) const {
    for (const auto& e : extensions) {
      std::string_view s = e;
      if (s.starts_with(keyword) && (s.size() == keyword.size() || s[keyword.size()] == ' ' || s[keyword.size()] == '='))
        return true;
    }
    return false;
  }

  bool offers_auth(std::string_view mechanism) const {
    for (const auto& e : extensions) {
      std::string_view s = e;
      if (!s.starts_with("AUTH") || s.size() < 5 || (s[4] != ' ' && s[4] != '=')) continue;
      s.remove_prefix(5);
      while (!s.empty()) {
        auto sp = s.find(' ');
        auto word = s.substr(0, sp);
        if (word == mechanism) return true;
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
      }
    }
    return false;
  }

  // Expects 235 after an AUTH exchange step.
  static SmtpResult<void> authenticated(const Reply& r) {
    if (r.code == 235) return {};
    if (r.code >= 400) return from_reply(r);
    return failure(Kind::Protocol, r.describe(), r.code);
  }

  asio::awaitable<SmtpResult<void>> login(std::string_view user, const auth::Credential& credential) {
    using shared::encoding::base64_encode;
    if (const auto* oauth = std::get_if<auth::OAuthCredential>(&credential)) {
      if (!offers_auth("XOAUTH2")) co_return failure(Kind::NoMechanism, "no compatible authentication mechanism was found");
      std::string initial = "user=" + oauth->user + "\x01" + "auth=Bearer " + oauth->token + "\x01\x01";
      auto r = co_await command("AUTH XOAUTH2 " + base64_encode(initial));
      if (!r) co_return std::unexpected(std::move(r.error()));
      // A 334 carries the server's description of a refused token; an empty
      // line ends the exchange with the final answer.
      if (r->code == 334) r = co_await command("");
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return authenticated(*r);
    }
    const auto& password = std::get<auth::PasswordCredential>(credential).password;
    if (offers_auth("PLAIN")) {
      std::string initial = std::string(1, '\0') + std::string(user) + '\0' + password;
      auto r = co_await command("AUTH PLAIN " + base64_encode(initial));
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (r->code == 334) r = co_await command(base64_encode(initial));
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return authenticated(*r);
    }
    if (offers_auth("LOGIN")) {
      auto r = co_await command("AUTH LOGIN");
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (r->code == 334) r = co_await command(base64_encode(user));
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (r->code == 334) r = co_await command(base64_encode(password));
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return authenticated(*r);
    }
    co_return failure(Kind::NoMechanism, "no compatible authentication mechanism was found");
  }

  std::optional<std::uint64_t> size_limit() const {
    for (const auto& e : extensions) {
      std::string_view s = e;
      if (!s.starts_with("SIZE ")) continue;
      auto n = shared::text::trim_ascii(s.substr(5));
      std::uint64_t limit = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), limit);
      if (ec == std::errc() && end == n.data() + n.size() && limit > 0) return limit;
    }
    return std::nullopt;
  }

  // The DATA's bytes, each write bounded by the stall time alone: a server
  // that keeps taking bytes is waited for however slowly it takes them.
  asio::awaitable<SmtpResult<void>> write_data(std::string_view data) {
    while (!data.empty()) {
      watchdog->start_step(options.step_timeout);
      auto n = co_await stream.write_some(data);
      bool late = watchdog->end_step();
      if (!n && late)
        co_return failure(Kind::Cut, fmt::format("the server took no byte for {}", seconds(options.step_timeout)));
      if (!n) co_return failure(Kind::Cut, fmt::format("write failed: {}", n.error().message()));
      data.remove_prefix(*n);
    }
    co_return SmtpResult<void>{};
  }

  struct Envelope {
    bool utf8 = false;  // the addresses go in UTF-8, with SMTPUTF8
    std::string reverse;
    std::vector<std::string> forward;
    std::uint64_t size = 0;
  };

  // The paths and the size as MAIL FROM and RCPT TO give them, or the
  // refusal that keeps the transaction from starting.
  SmtpResult<Envelope> envelope(std::string_view from, const std::vector<std::string>& recipients,
                                std::string_view message) const {
    // Addresses in UTF-8 where the server takes them (RFC 6531); otherwise
    // the domains as A-labels, and a local part that only UTF-8 can carry
    // is refused.
    Envelope e;
    e.utf8 = has("SMTPUTF8") && (!is_ascii(from) || std::any_of(recipients.begin(), recipients.end(), [](const std::string& r) {
               return !is_ascii(r);
             }));
    auto path = [&e](std::string_view address) -> SmtpResult<std::string> {
      // Each path is checked as it goes out, whatever checked it before.
      auto utf8 = utf8_address(address);
      if (!utf8) return failure(Kind::BadAddress, std::string(address));
      if (e.utf8) return std::move(*utf8);
      auto ascii = ascii_address(address);
      if (!ascii) return failure(Kind::NeedsUtf8, fmt::format("the server does not offer SMTPUTF8 for {}", address));
      return std::move(*ascii);
    };
    auto reverse = path(from);
    if (!reverse) return std::unexpected(std::move(reverse.error()));
    e.reverse = std::move(*reverse);
    for (const auto& to : recipients) {
      auto p = path(to);
      if (!p) return std::unexpected(std::move(p.error()));
      e.forward.push_back(std::move(*p));
    }
    // RFC 1870: the size goes with MAIL FROM, and a message over the
    // server's announced limit is not uploaded only to be refused.
    e.size = wire_size(message);
    if (auto limit = size_limit(); limit && e.size > *limit)
      return failure(Kind::TooLarge, fmt::format("the message has {} bytes, the server takes at most {}", e.size, *limit));
    return e;
  }

  asio::awaitable<SmtpResult<void>> deliver(std::string_view from, const std::vector<std::string>& recipients,
                                            std::string_view message, bool eight_bit) {
    auto e = envelope(from, recipients, message);
    if (!e) co_return std::unexpected(std::move(e.error()));
    std::string mail = fmt::format("MAIL FROM:<{}>", e->reverse);
    if (has("SIZE")) mail += fmt::format(" SIZE={}", e->size);
    if (eight_bit && has("8BITMIME")) mail += " BODY=8BITMIME";
    if (e->utf8) mail += " SMTPUTF8";
    if (auto r = co_await expect(std::move(mail)); !r) co_return std::unexpected(std::move(r.error()));
    for (const auto& to : e->forward) {
      if (auto r = co_await expect(fmt::format("RCPT TO:<{}>", to)); !r) co_return std::unexpected(std::move(r.error()));
    }
    if (auto r = co_await expect("DATA", 354); !r) co_return std::unexpected(std::move(r.error()));
    // The end mark goes out with the last piece: a write of its own would
    // wait behind the piece's acknowledgement (Nagle) and cost the server
    // one more read.
    Stuffer stuffer;
    std::string piece;
    std::size_t at = 0;
    do {
      piece.clear();
      auto part = message.substr(at, kDataPiece);
      at += part.size();
      stuffer.feed(part, piece);
      if (at >= message.size()) stuffer.finish(piece);
      if (auto w = co_await write_data(piece); !w) co_return w;
    } while (at < message.size());
    // From here the server may hold the whole message: without its answer,
    // nobody can tell whether it was queued. The bytes still on their way
    // (a slow link holds seconds of them in the send queue) are waited for
    // as long as they keep moving.
    watchdog->start_draining_step(options.step_timeout);
    auto r = co_await read_reply_raw();
    if (watchdog->end_step() && !r) co_return failure(Kind::Unknown, "timed out waiting for the server");
    if (!r) co_return failure(Kind::Unknown, std::move(r.error().text));
    if (r->code < 200 || r->code >= 300) co_return from_reply(*r);
    co_return SmtpResult<void>{};
  }
};

Client::Client() = default;
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

asio::awaitable<SmtpResult<Client>> Client::open(Options options) {
  Client c;
  c.impl_ = std::make_unique<Impl>(co_await asio::this_coro::executor);
  auto& d = *c.impl_;
  d.options = std::move(options);
  if (d.options.ehlo_name.empty()) d.options.ehlo_name = default_ehlo_name();
  auto tcp = co_await platform::within(d.options.step_timeout,
                                       platform::net::Stream::connect(d.options.host, d.options.port));
  if (!tcp) co_return failure(Kind::Timeout, "timed out connecting to the server");
  if (!*tcp) {
    const auto& f = tcp->error();
    // Asio reports the refusal in its own category; the number is the system's.
    if (f.code.value() == ECONNREFUSED) co_return failure(Kind::Refused, "Connection refused");
    if (f.text.starts_with("failed to lookup") || f.text.starts_with("could not resolve"))
      co_return failure(Kind::NotFound, f.text);
    co_return failure(Kind::Io, f.text);
  }
  d.stream = std::move(**tcp);
  if (d.options.security == Security::Tls) {
    if (auto t = co_await d.tls_up(); !t) co_return std::unexpected(std::move(t.error()));
  }
  auto greeting = co_await d.read_reply();
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  if (greeting->code != 220) co_return from_reply(*greeting);
  if (auto e = co_await d.ehlo(); !e) co_return std::unexpected(std::move(e.error()));
  if (d.options.security == Security::StartTls) {
    if (!d.has("STARTTLS")) co_return failure(Kind::Tls, "the server does not offer STARTTLS");
    auto r = co_await d.command("STARTTLS");
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->code != 220) co_return failure(Kind::Tls, fmt::format("STARTTLS refused: {}", r->describe()), r->code);
    // Whatever came before the handshake was not protected: drop it.
    if (!d.buffer.empty()) co_return failure(Kind::Protocol, "data sent before the TLS handshake");
    if (auto t = co_await d.tls_up(); !t) co_return std::unexpected(std::move(t.error()));
    if (auto e = co_await d.ehlo(); !e) co_return std::unexpected(std::move(e.error()));
  }
  co_return c;
}

asio::awaitable<SmtpResult<void>> Client::login(std::string_view user, const auth::Credential& credential) {
  return impl_->login(user, credential);
}

asio::awaitable<SmtpResult<void>> Client::deliver(std::string_view from, const std::vector<std::string>& recipients,
                                                  std::string_view message, bool eight_bit) {
  return impl_->deliver(from, recipients, message, eight_bit);
}

asio::awaitable<SmtpResult<void>> Client::noop() {
  auto r = co_await impl_->expect("NOOP", 250);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return SmtpResult<void>{};
}

asio::awaitable<void> Client::quit() {
  if (!impl_) co_return;
  (void)co_await impl_->command("QUIT");
  impl_->watchdog->start_step(impl_->options.step_timeout);
  co_await impl_->stream.shutdown();
  (void)impl_->watchdog->end_step();
  impl_->stream.close();
}

const std::vector<std::string>& Client::extensions() const { return impl_->extensions; }
bool Client::has_extension(std::string_view keyword) const { return impl_->has(keyword); }
std::optional<std::uint64_t> Client::size_limit() const { return impl_->size_limit(); }

SmtpResult<void> Client::check(std::string_view from, const std::vector<std::string>& recipients,
                               std::string_view message) const {
  auto e = impl_->envelope(from, recipients, message);
  if (!e) return std::unexpected(std::move(e.error()));
  return {};
}

}  // namespace vrem::mail::smtp_client
