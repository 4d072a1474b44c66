#pragma once
// The HTTP client every network peer other than the mail servers goes
// through. A `Client` is one connection pool (kept-alive connections, reused by
// every request of every copy); its transfers are driven by the task pool, so
// a stream that stays open for minutes holds no thread.
//
//   auto client = http::Client::create().value();
//   http::Request req{.method = "POST", .url = base + "/login"};
//   req.body = http::Body::form({{"user", name}, {"pass", secret}});
//   auto resp = co_await client.send(std::move(req));   // fails before the head
//   if (!resp) co_return fail("Request failed: " + resp.error());
//   auto text = co_await resp->text();                   // fails while reading
//
// Error texts are "error sending request for url (URL)", "error following
// redirect for url (URL)", "builder error" (with " for url (URL)" when the URL
// parsed), "request or response body error for url (URL)" and "error decoding
// response body for url (URL)". `send` fails only before the response head;
// the body readers only while reading the body.
//
// Bounds: a body read whole is read against a limit (a body longer than it,
// by its Content-Length or as it arrives, ends the transfer with "response
// body too large (more than N bytes) for url (URL)"); a request with a stall
// time ends when no byte has moved for that long, its text followed by
// ": no data received for N s".
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/limits.hpp"
#include "platform/runtime.hpp"
#include "shared/result.hpp"

namespace vrem::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The standard reason phrase of a status ("Not Found" for 404, "I'm a teapot"
// for 418), or "" for a code that has none. HTTP/2 answers carry no phrase,
// so texts shown to people take it from here, not from the answer.
std::string_view reason_phrase(int status);
// The status and, when it has a standard reason phrase, a blank and that
// phrase: "404 Not Found", "599".
std::string status_text(int status);
// A failure text of this client without its " for url (URL)" part, for
// texts shown to people.
std::string without_url(std::string text);
// The body of an answer outside 2xx as it goes into a one-line failure text
// after the status: the body itself when it is JSON (the server's own error)
// or one short line of plain text; otherwise (an HTML page, such as a
// proxy's own error page, an empty body, a longer text) the status in words,
// in Portuguese, with the page's <title> when it has one:
// "o servidor intermediário não recebeu resposta válida do serviço (página
// do servidor: “502 Bad Gateway”)". `body` is the bytes as the server sent
// them: a text in the charset of `content_type` (UTF-8 when none), a page
// read in its own encoding as a browser finds it (byte order mark,
// `content_type`, its <meta> charset) with its character references read.
std::string error_body_text(int status, std::string_view content_type, std::string_view body);

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> file_name{};   // adds filename="..."
  std::optional<std::string> content_type{};  // the part's Content-Type
};

struct Body {
  struct Bytes {
    std::string data;
    std::string content_type;  // empty: no Content-Type is added
  };
  struct Json {
    std::string text;
  };
  struct Form {
    Pairs pairs;
  };
  struct Multipart {
    std::vector<Part> parts;
  };
  struct Pieces {
    std::vector<std::string> texts;
    std::string content_type;  // empty: no Content-Type is added
  };
  std::variant<std::monostate, Bytes, Json, Form, Multipart, Pieces> value;

  static Body none() { return {}; }
  static Body bytes(std::string data, std::string content_type = {}) { return {Bytes{std::move(data), std::move(content_type)}}; }
  // Adds "Content-Type: application/json" unless the request sets one.
  static Body json(std::string text) { return {Json{std::move(text)}}; }
  // application/x-www-form-urlencoded, pairs in order (see form_encode).
  static Body form(Pairs pairs) { return {Form{std::move(pairs)}}; }
  // multipart/form-data with a generated boundary.
  static Body multipart(std::vector<Part> parts) { return {Multipart{std::move(parts)}}; }
  // The texts one after another as one byte body, each sent from where it
  // lies: a large payload between short texts around it is not joined into a
  // copy. Rewound when a redirect sends the body again.
  static Body pieces(std::vector<std::string> texts, std::string content_type = {}) {
    return {Pieces{std::move(texts), std::move(content_type)}};
  }
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};  // sent in this order; "Accept: */*" is added unless one is set
  Body body{};
  std::optional<Duration> timeout{};        // whole exchange, body included
  std::optional<Duration> connect_timeout{};
  // No byte received or sent for this long ends the exchange (while the
  // reader lets the body wait, the server is not counted as silent).
  std::optional<Duration> stall{};
  std::optional<BasicAuth> basic_auth{};
  // When set, `send` writes into it on a failure before the response head
  // whether the whole body had gone out: a server may then have acted on a
  // request it never answered.
  std::shared_ptr<bool> body_sent{};
  // Asks for the body as the server has it ("Accept-Encoding: identity"):
  // an event stream that a proxy compresses reaches the reader only when the
  // compressor lets go, often at its end. A coded answer is still decoded.
  bool identity_encoding = false;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// What one wait on a streamed body yields.
struct Piece {
  enum class Kind { data, end, idle };
  Kind kind = Kind::end;
  std::string data{};  // Kind::data: the bytes that arrived
};

class Response {
 public:
  Response();
  ~Response();  // an unfinished transfer is cancelled and its connection closed
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status() const;
  const std::string& reason() const;   // "OK", "Not Found", as the server sent it
  const Headers& headers() const;      // in the order received
  std::optional<std::string> header(std::string_view name) const;  // first of that name, case-insensitive
  // The wait "Retry-After" asks for (see retry_after below); nullopt when the
  // answer names none or names it unreadably.
  std::optional<Duration> retry_after() const;
  const std::string& url() const;      // the URL answered, after redirects
  bool is_success() const { return status() >= 200 && status() <= 299; }

  // The whole body as bytes, at most `limit` of them (see Bounds above).
  asio::awaitable<Result<std::string>> bytes(std::size_t limit = limits::kAnswer);
  // The whole body decoded in the charset of "Content-Type" (UTF-8 when none
  // or unknown), malformed sequences replaced by U+FFFD.
  asio::awaitable<Result<std::string>> text(std::size_t limit = limits::kAnswer);
  // The body of an answer outside 2xx for an error text: its text within
  // limits::kErrorBody; the bound's own text when it is longer; "" when it
  // cannot be read.
  asio::awaitable<std::string> error_text();
  // The same body as bytes, undecoded (the bound's own text when longer).
  asio::awaitable<std::string> error_bytes();
  // error_text() as error_body_text() shows it: what a failure text puts
  // after the status.
  asio::awaitable<std::string> error_summary();
  // Whether the last whole read failed because the body passed its bound.
  bool body_too_large() const;
  // The next bytes of the body as they arrive; Kind::end once the body is
  // complete; Kind::idle when `idle` passed without any byte (the transfer
  // stays open and the next call waits again).
  asio::awaitable<Result<Piece>> next(std::optional<Duration> idle = std::nullopt);
  // The next line of the body without its LF (a CR before it is kept);
  // nullopt at the end of the body (a last line without LF is yielded first).
  // Idle passes as the error "idle"; a line longer than `limit` bytes is the
  // error "line too large (more than N bytes) for url (URL)".
  asio::awaitable<Result<std::optional<std::string>>> line(std::optional<Duration> idle = std::nullopt,
                                                           std::size_t limit = limits::kAnswer);

  // Cancels the transfer and closes its connection.
  void abort();

  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  std::optional<Duration> timeout{};          // default total time-out of every request
  std::optional<Duration> connect_timeout{};  // default connect time-out
  std::optional<Duration> stall{};            // default stall time (Request::stall)
  std::string extra_ca_file{};                // a PEM file trusted on top of the system store
  long max_redirects = 10;                    // redirects followed per request; one more fails
  // false: no redirect is followed; a 3xx answer is the response, as it came.
  bool follow_redirects = true;
};

class Client {
 public:
  // Fails only when TLS cannot be initialised.
  static Result<Client> create(ClientOptions options = {});

  // Sends the request and waits for the final response head (redirects
  // followed, at most ClientOptions::max_redirects, unless the client follows
  // none). Aborting the waiting task cancels the transfer.
  asio::awaitable<Result<Response>> send(Request request) const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

// Whether text may be a header value: no byte 0x00–0x08, 0x0A–0x1F or 0x7F.
bool valid_header_value(std::string_view text);
// Whether text is a header name (an HTTP token).
bool valid_header_name(std::string_view text);

// Whether `url` has the scheme, host and effective port of `base_url`
// (credentials meant for the base go nowhere else).
bool same_origin(std::string_view base_url, std::string_view url);
// "scheme://host:port" of `url` (scheme and host lower-case, the scheme's
// default port written out), the form in which same_origin compares; none
// when it is no URL.
std::optional<std::string> origin(std::string_view url);

// application/x-www-form-urlencoded pairs (shared::encoding::form_urlencode
// of each name and value).
std::string form_encode(const Pairs& pairs);
// url with the pairs appended to its query ("?" or "&"); unchanged when empty.
std::string with_query(std::string url, const Pairs& pairs);

// Decodes bytes in the charset named by a Content-Type value (UTF-8 when none
// or unknown); malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// A "Retry-After" value as a wait from `now`: delay-seconds, or an HTTP date
// (every form RFC 9110 lets a recipient read), a date already past being no
// wait at all. At most a day, so that no caller multiplies an absurd value;
// each caller bounds it further by what it is willing to wait. nullopt for
// anything else (a negative or fractional number, text, an empty value).
std::optional<Duration> retry_after(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace vrem::platform::http
