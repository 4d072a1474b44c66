/*
 * Answers loopback HTTP connections with a scripted misbehaviour. One acceptor thread takes
 * connections and starts a thread for each, which reads the request head, copies the current
 * script and plays it until it ends, the client leaves or the server stops. The mutex guards the
 * script, the descriptors and the threads. Waits are polls of at most 100 ms with a look at
 * `stopping` in between, which is what lets the destructor join every thread.
 */
#include "support/hostile_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vrem::test {

struct HostileHttp::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> ended{0};
  mutable std::mutex mu;
  HostileScript script;
  // Descriptors of accepted connections, kept until the destructor closes them; a finished
  // connection is only shut down, so its number cannot be reused by a later accept meanwhile.
  std::vector<int> open;
  std::vector<std::thread> threads;
  std::thread acceptor;

  HostileScript current() const {
    std::lock_guard lock(mu);
    return script;
  }

  // Waits up to `d` for the client to go away (or the server to stop);
  // true when it did.
  bool client_gone(int fd, std::chrono::milliseconds d) const {
    // The check runs at least once, so even a `d` of zero waits up to 50 ms for the client; bytes
    // that arrive are read and dropped.
    auto until = std::chrono::steady_clock::now() + d;
    char sink[4096];
    do {
      if (stopping) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  bool send_all(int fd, std::string_view data) const {
    while (!data.empty()) {
      if (stopping) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // May take only part of the data; the sent part is cut off the view and the loop goes on
      // with the rest.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    // The request up to its blank line; a body it may carry stays unread.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Copied after the request is read, so a later set() changes the next answers, not one under
    // way.
    HostileScript s = current();
    if (!s.send_head) {
      while (!client_gone(fd, std::chrono::seconds(1))) {
      }
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(s.status) + " Hostile\r\nContent-Type: " + s.content_type + "\r\n";
    if (!s.content_length.empty()) head += "Content-Length: " + s.content_length + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head) || !send_all(fd, s.prefix)) return;
    if (!s.endless.empty()) {
      // Whole copies of the text up to at least 64 KiB, so the repetition has no break between
      // blocks; "abc" gives 21846 copies, 65538 bytes.
      std::string block;
      while (block.size() < 64 * 1024) block += s.endless;
      while (send_all(fd, block)) {
      }
      return;
    }
    for (const auto& piece : s.trickle) {
      if (client_gone(fd, s.trickle_gap)) return;
      if (!send_all(fd, piece)) return;
    }
    if (s.close_after) return;
    while (!client_gone(fd, std::chrono::seconds(1))) {
    }
  }
};

HostileHttp::HostileHttp() : impl_(std::make_shared<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so the system picks a free one, which getsockname reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  impl_->listener = fd;
  impl_->port = ntohs(addr.sin_port);
  auto* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    while (!impl->stopping) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(impl->mu);
      impl->open.push_back(c);
      impl->threads.emplace_back([impl, c] {
        impl->serve(c);
        ::shutdown(c, SHUT_RDWR);
        ++impl->ended;
      });
    }
  });
}

HostileHttp::~HostileHttp() {
  impl_->stopping = true;
  // The acceptor goes first: after it has ended no new thread can be added to the list.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->open) ::close(fd);
  ::close(impl_->listener);
}

void HostileHttp::set(HostileScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::string HostileHttp::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::size_t HostileHttp::connections_ended() const { return impl_->ended; }

}  // namespace vrem::test
