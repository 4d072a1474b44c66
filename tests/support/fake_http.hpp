#pragma once
// A scripted HTTP/1.1 server on a free loopback port, for tests of HTTP
// clients. It records every request exactly as it arrived (headers in wire
// order, names as sent) and answers from routes registered by the test:
// whole or chunked bodies, delays, redirects and connections dropped before or
// after the response head. One thread per connection; keep-alive is honoured.
//
//   vrem::test::FakeHttp server;
//   server.on("GET", "/items", vrem::test::Reply::json(R"({"ok":true})"));
//   server.on("POST", "/login", [](const vrem::test::Recorded& r) {
//     return r.header("Authorization") ? vrem::test::Reply::json("{}") : vrem::test::Reply::status_only(401);
//   });
//   ... client talks to server.url("/items") ...
//   EXPECT_EQ(server.requests().at(0).method, "GET");
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrem::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Recorded {
  std::string method;
  std::string target;  // as on the request line: path and "?query"
  std::string path;    // target up to "?"
  std::string query;   // after "?", raw; empty when none
  std::string version; // "HTTP/1.1"
  HeaderList headers;  // in wire order, names as sent
  std::string body;    // de-chunked when sent chunked
  std::size_t connection = 0;  // 1-based number of the connection it came on

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> header_all(std::string_view name) const;
  // The query split into decoded pairs ("+" is a space, %XX decoded).
  HeaderList query_pairs() const;
  // The body as application/x-www-form-urlencoded pairs, decoded.
  HeaderList form_pairs() const;
};

// One piece of a chunked body: sent after `delay`.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string data;
};

// A scripted answer.
struct Reply {
  enum class Drop {
    none,
    before_head,  // close the connection without answering
    after_head,   // send the head (and `body` or the pieces so far), then close mid-body
  };
  int status = 200;
  std::string reason;   // empty: the standard phrase of the status
  HeaderList headers;   // sent in this order
  std::string body;     // sent whole with Content-Length, unless `pieces` is set
  std::vector<Piece> pieces;  // when non-empty: "Transfer-Encoding: chunked", one chunk per piece
  std::chrono::milliseconds head_delay{0};  // wait before the head
  // After the last piece, keep the body open (no final chunk) until the client
  // goes away or the server stops: a silent stream.
  bool hold_open = false;
  Drop drop = Drop::none;
  bool close = false;   // "Connection: close" and close after the answer

  static Reply status_only(int status, std::string reason = {});
  static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
  // A chunked body; each piece after its delay.
  static Reply stream(std::vector<Piece> pieces, std::string content_type = "text/event-stream");

  Reply& with_header(std::string name, std::string value);
};

using Handler = std::function<Reply(const Recorded&)>;

class FakeHttp {
 public:
  // Listens on 127.0.0.1 on a free port; serving starts at once.
  FakeHttp();
  ~FakeHttp();  // stops serving, closes every connection, joins the threads
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "") const;

  // Routes match method and path exactly (the query is not part of the
  // match); a later registration for the same pair replaces the earlier one.
  // The method "*" matches any method. A path ending in "/*" is a prefix
  // route: it takes the paths below it that no exact route takes (the
  // longest prefix wins). Handlers run on connection threads.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);
  // Answers requests no route matches (default: 404 with an empty body).
  void fallback(Handler handler);

  // Every request received so far, in arrival order.
  std::vector<Recorded> requests() const;
  std::size_t request_count() const;
  Recorded last() const;  // the latest request; empty when there is none
  void clear();           // forgets the recorded requests

  // Connections accepted so far, and connections that the client closed
  // (seen as end of stream or an error while reading or writing).
  std::size_t connections_accepted() const;
  std::size_t connections_closed_by_client() const;

  // Wait (up to `limit`) until the counts reach n; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_for_client_close(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-decoding of application/x-www-form-urlencoded text.
std::string form_decode(std::string_view text);

}  // namespace vrem::test
