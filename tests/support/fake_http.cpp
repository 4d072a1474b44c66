/*
 * Runs a small HTTP/1.1 server on a loopback port that answers from registered routes and records
 * what it received. An acceptor thread gives each connection its own worker, which loops: parse a
 * request, record it, pick a handler, send the reply, then reuse the connection unless something
 * ends it. Replies may carry delays, chunked pieces, a dropped connection or a stream held open.
 * The threads share one Impl, whose mutex guards routes, records, counters, sockets and workers,
 * and whose condition variable wakes waiting callers. Shutdown sets a stop flag, which the polling
 * loops check at short intervals.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vrem::test {

namespace {

// Compares without regard to ASCII case. The casts matter because tolower is undefined for
// negative char values, which bytes above 0x7F can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips blanks and tabs from both ends, the padding allowed around a header value; a string of
// nothing else becomes empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Supplies the reason phrase when a reply leaves its own empty.
const char* standard_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Splits at '&' and the first '=' before decoding, so an encoded %26 or %3D stays inside its name
// or value. "a=1&&b=x=y&c" gives (a, 1), (b, x=y) and (c, empty); order and duplicates are kept.
HeaderList split_pairs(std::string_view text) {
  HeaderList out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    auto item = text.substr(pos, amp - pos);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(item), "");
      else
        out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
    }
    // For the last item amp equals the text's size, so pos ends one past it and the loop stops.
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// Turns '+' into a blank and %XX into its byte. A '%' without two hex digits after it is copied as
// it stands: "%41+b%zz" becomes "A b%zz".
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first header of that name in order of arrival, or nullopt when there is none;
// header_all gives the repeated ones too.
std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Recorded::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) out.push_back(v);
  return out;
}

HeaderList Recorded::query_pairs() const { return split_pairs(query); }
// Parses the body as a form whatever its Content-Type says.
HeaderList Recorded::form_pairs() const { return split_pairs(body); }

Reply Reply::status_only(int status, std::string reason) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

Reply Reply::text(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(std::string body, int status) { return text(std::move(body), "application/json", status); }

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The pieces make serve_connection send the body chunked, one chunk per piece that has data, after
// that piece's delay.
Reply Reply::stream(std::vector<Piece> pieces, std::string content_type) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces = std::move(pieces);
  return r;
}

// Appends without replacing a header of the same name, and returns the reply so that calls can be
// chained.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

struct FakeHttp::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  // Notified when a request is recorded, a connection is accepted or a client's close is counted;
  // the wait_for methods sleep on it.
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback_handler;
  std::vector<Recorded> recorded;
  std::size_t accepted = 0;
  std::size_t closed_by_client = 0;
  // Sockets whose workers still run, so that the destructor can shut them down and wake those
  // workers.
  std::set<int> open_fds;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> workers;

  void serve_connection(int fd, std::size_t number);
  // Looks for the exact path under the method, then under "*", then for a prefix route, and last
  // takes the fallback, which may be empty. The handler is returned as a copy, so it can run after
  // the lock is released and even if its route is replaced meanwhile.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find({method, path});
    if (it == routes.end()) it = routes.find({"*", path});
    if (it != routes.end()) return it->second;
    // Prefix routes ("/a/b/*"): the longest prefix that the path extends.
    const Handler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [key, handler] : routes) {
      const auto& [m, p] = key;
      if (!p.ends_with("/*") || (m != method && m != "*")) continue;
      std::string_view prefix(p.data(), p.size() - 1);
      if (path.size() > prefix.size() && path.starts_with(prefix) && prefix.size() > best_len) {
        best = &handler;
        best_len = prefix.size();
      }
    }
    if (best) return *best;
    return fallback_handler;
  }
  void note_client_close() {
    std::lock_guard lock(mutex);
    ++closed_by_client;
    changed.notify_all();
  }
};

namespace {

// Reads from a connection with a small buffer of bytes already received.
struct Conn {
  int fd;
  std::string buffer;
  // Points at the flag in Impl, so a blocked read or pause can end when the server stops.
  const std::atomic<bool>* stopping;

  // false on end of stream or error
  bool fill() {
    char tmp[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The timeout of 100 ms bounds how long a silent connection takes to notice the stop flag;
      // without a stop the wait simply goes on.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) {
        if (stopping->load()) return false;
        continue;
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buffer.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }
  // Takes one line without its CRLF. What was received beyond it stays in the buffer for the body
  // or the next request.
  bool read_line(std::string& line) {
    for (;;) {
      auto pos = buffer.find("\r\n");
      if (pos != std::string::npos) {
        line = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to `out` and does not clear it, which lets the chunks of a body collect in one string.
  bool read_exact(std::size_t n, std::string& out) {
    while (buffer.size() < n)
      if (!fill()) return false;
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return where SIGPIPE would end the process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits `delay`, returning false early when the client closed the
  // connection or the server stops. Bytes the client sends meanwhile are kept.
  bool pause(std::chrono::milliseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    for (;;) {
      if (stopping->load()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      // The cast to milliseconds rounds down, so 0.4 ms left would give a timeout of 0 and a busy
      // loop; adding 1 avoids that. The cap of 50 ms keeps the stop flag checked during long
      // delays.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 50)));
      if (r > 0) {
        // A client that has shut down just its sending side counts as gone here as well.
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) buffer.append(tmp, static_cast<std::size_t>(n));
      }
    }
  }
};

}  // namespace

// Serves requests on one connection until it ends, then closes the socket. `client_closed` is set
// where the client went away while the server was still running, and stays false where the server
// itself ends the connection.
void FakeHttp::Impl::serve_connection(int fd, std::size_t number) {
  Conn c{fd, {}, &stopping};
  bool client_closed = false;
  for (;;) {
    Recorded rec;
    rec.connection = number;
    std::string line;
    if (!c.read_line(line)) {
      client_closed = !stopping.load();
      break;
    }
    // Blank lines ahead of a request line are skipped.
    if (line.empty()) continue;
    {
      // "GET /a?b=1 HTTP/1.1" gives method GET, target /a?b=1, version HTTP/1.1, path /a and query
      // b=1. A line with fewer than two blanks ends the connection.
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) break;
      rec.method = line.substr(0, sp1);
      rec.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      rec.version = line.substr(sp2 + 1);
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    }
    bool ok = true;
    for (;;) {
      if (!c.read_line(line)) {
        ok = false;
        break;
      }
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      rec.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    if (!ok) {
      client_closed = !stopping.load();
      break;
    }
    // Must go out before the body is read, because a client that sent this header may hold the
    // body back until it sees the interim reply.
    if (auto expect = rec.header("Expect"); expect && iequal(*expect, "100-continue"))
      c.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    if (auto te = rec.header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
      for (;;) {
        if (!c.read_line(line)) {
          ok = false;
          break;
        }
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
        // means 26 bytes.
        std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          // Reads past trailer headers up to the blank line, so they are not taken for the next
          // request.
          while (c.read_line(line) && !line.empty()) {
          }
          break;
        }
        // The extra read_line consumes the CRLF that follows the chunk's data.
        if (!c.read_exact(size, rec.body) || !c.read_line(line)) {
          ok = false;
          break;
        }
      }
    } else if (auto cl = rec.header("Content-Length")) {
      ok = c.read_exact(std::stoul(*cl), rec.body);
    }
    if (!ok) {
      client_closed = !stopping.load();
      break;
    }
    {
      // Recorded before the handler runs, so a handler finds its own request in the list, and
      // wait_for_requests can return before the reply is sent.
      std::lock_guard lock(mutex);
      recorded.push_back(rec);
      changed.notify_all();
    }
    // The handler runs without the lock, so it may call the server's own methods, and a slow one
    // does not hold up other connections.
    Handler h = find(rec.method, rec.path);
    Reply reply = h ? h(rec) : Reply::status_only(404);

    if (reply.head_delay.count() > 0 && !c.pause(reply.head_delay)) {
      client_closed = !stopping.load();
      break;
    }
    // The request stays recorded, but the client gets no response head, just a closed connection.
    if (reply.drop == Reply::Drop::before_head) break;

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? std::string(standard_reason(reply.status)) : reply.reason) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    bool chunked = !reply.pieces.empty() || reply.hold_open;
    // These replies have no body by the rules of HTTP, so a plain one goes out without
    // Content-Length.
    bool no_body = reply.status == 204 || reply.status == 304 || reply.status / 100 == 1 || rec.method == "HEAD";
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!no_body)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!chunked && !no_body && reply.drop != Reply::Drop::after_head) head += reply.body;
    if (!c.send_all(head)) {
      client_closed = true;
      break;
    }
    if (!chunked && reply.drop == Reply::Drop::after_head) {
      // Promise the body, send half of it, and go.
      c.send_all(std::string_view(reply.body).substr(0, reply.body.size() / 2));
      break;
    }
    bool gone = false;
    if (chunked) {
      // In a chunked reply the plain body becomes the first chunk, sent without delay ahead of the
      // pieces.
      if (!reply.body.empty()) reply.pieces.insert(reply.pieces.begin(), Piece{{}, reply.body});
      for (const auto& piece : reply.pieces) {
        if (piece.delay.count() > 0 && !c.pause(piece.delay)) {
          gone = true;
          break;
        }
        // A chunk of size 0 would end the body, so a piece without data acts as a pure delay.
        if (piece.data.empty()) continue;
        char size[32];
        // The size line is hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.data.size());
        if (!c.send_all(std::string(size) + piece.data + "\r\n")) {
          gone = true;
          break;
        }
      }
      if (gone) {
        client_closed = !stopping.load();
        break;
      }
      // Leaves out the closing zero chunk, so the client sees a body cut off after the last piece.
      if (reply.drop == Reply::Drop::after_head) break;
      if (reply.hold_open) {
        // Keeps the unfinished body open until the client leaves or the server stops, whichever
        // makes pause return false.
        while (c.pause(std::chrono::milliseconds(1000))) {
        }
        client_closed = !stopping.load();
        break;
      }
      if (!c.send_all("0\r\n\r\n")) {
        client_closed = true;
        break;
      }
    }
    if (reply.close) break;
    if (auto conn = rec.header("Connection"); conn && iequal(*conn, "close")) break;
  }
  if (client_closed) note_client_close();
  {
    // The descriptor leaves the set before it is closed. In the other order the system could reuse
    // the number, and the destructor would shut down a socket that is not ours.
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
  }
  ::close(fd);
}

FakeHttp::FakeHttp() : impl_(std::make_shared<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake http: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so several
  // servers can run side by side.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    throw std::runtime_error("fake http: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  // The thread and its workers hold their own reference to Impl.
  auto impl = impl_;
  impl_->acceptor = std::thread([impl] {
    for (;;) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      // Wakes every 50 ms at the latest to look at the stop flag, since no connection may ever
      // arrive.
      int r = ::poll(&p, 1, 50);
      if (impl->stopping.load()) return;
      if (r <= 0) continue;
      int cfd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      // Without Nagle's algorithm small pieces leave at once, so the delays between them reach the
      // client as set.
      int yes = 1;
      ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::lock_guard lock(impl->mutex);
      // Connections are numbered from 1 in order of acceptance; the number ends up in
      // Recorded::connection.
      std::size_t number = ++impl->accepted;
      impl->open_fds.insert(cfd);
      impl->workers.emplace_back([impl, cfd, number] { impl->serve_connection(cfd, number); });
      impl->changed.notify_all();
    }
  });
}

// The order matters. Once the acceptor is joined, no new socket or worker can appear; shutting the
// sockets down then wakes workers blocked on them. A handler that is still running is waited for.
FakeHttp::~FakeHttp() {
  impl_->stopping.store(true);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins happen without the lock: a worker needs the mutex to finish, and
    // joining it under the lock would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  ::close(impl_->listen_fd);
}

std::uint16_t FakeHttp::port() const { return impl_->port; }

std::string FakeHttp::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeHttp::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttp::on(std::string method, std::string path, Reply reply) {
  // Hands out a fresh copy per request, which serve_connection may change while sending.
  on(std::move(method), std::move(path), Handler([reply](const Recorded&) { return reply; }));
}

void FakeHttp::fallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback_handler = std::move(handler);
}

std::vector<Recorded> FakeHttp::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeHttp::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

Recorded FakeHttp::last() const {
  std::lock_guard lock(impl_->mutex);
  // With nothing recorded this is a default Recorded, not an error.
  return impl_->recorded.empty() ? Recorded{} : impl_->recorded.back();
}

// Empties the requests but leaves both connection counters, so wait_for_requests counts from here
// while wait_for_client_close keeps its running total.
void FakeHttp::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

std::size_t FakeHttp::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeHttp::connections_closed_by_client() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_by_client;
}

// Waits for a total of `n` recorded requests, not `n` further ones, and returns at once if they
// are there already; false means the limit ran out.
bool FakeHttp::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

bool FakeHttp::wait_for_client_close(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed_by_client >= n; });
}

}  // namespace vrem::test
