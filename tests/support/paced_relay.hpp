#pragma once
// A plain TCP relay on 127.0.0.1 in front of a real server that passes what
// clients send at a set pace (bytes per second), as a slow uplink does, and
// what the server answers at once. The receive buffer it reads clients from
// is small, so that a client's writes wait on the pace too.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace vrem::test {

class PacedRelay {
 public:
  PacedRelay(std::string target_host, std::uint16_t target_port, std::size_t bytes_per_second)
      : host_(std::move(target_host)), target_port_(target_port), rate_(bytes_per_second) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    listen_ = listen_loopback(port_);
    int small = 16 * 1024;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PacedRelay() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  PacedRelay(const PacedRelay&) = delete;
  PacedRelay& operator=(const PacedRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes passed from clients to the server so far, over all connections.
  std::size_t passed() const { return passed_; }
  void set_rate(std::size_t bytes_per_second) { rate_ = bytes_per_second; }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0 || stopping_) return;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = dial(host_, target_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  void pump(int client, int server) {
    using clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(20);
    char buf[65536];
    auto next = clock::now();
    for (bool open = true; open && !stopping_;) {
      // The client's side is read only when its share of the pace is due.
      const bool due = clock::now() >= next;
      pollfd p[3] = {{due ? client : -1, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ms = due ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count());
      if (::poll(p, 3, std::max(ms, due ? 200 : 1)) < 0) continue;
      if (p[2].revents != 0) break;
      if (p[1].revents != 0) {
        auto n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
      if (open && due && p[0].revents != 0) {
        const std::size_t share = std::clamp<std::size_t>(rate_ / 50, 1, sizeof buf);
        auto n = ::recv(client, buf, share, 0);
        if (n <= 0 || ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          open = false;
        } else {
          passed_ += static_cast<std::size_t>(n);
          next = clock::now() + kTick * static_cast<long>(n) / static_cast<long>(std::max<std::size_t>(share, 1));
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  std::string host_;
  std::uint16_t target_port_;
  std::atomic<std::size_t> rate_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> passed_{0};
  std::thread acceptor_;
  std::list<std::thread> pumps_;
};

}  // namespace vrem::test
