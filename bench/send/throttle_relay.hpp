#pragma once
// A TCP relay on 127.0.0.1 in front of a server that passes what clients
// send at a fixed rate, as a slow uplink would, and the server's answers at
// once. One connection at a time is enough for the send benchmark.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace vrem::bench {

class ThrottleRelay {
 public:
  ThrottleRelay(std::string host, std::uint16_t port, std::size_t bytes_per_second)
      : host_(std::move(host)), target_(port), rate_(bytes_per_second) {
    listen_ = test::listen_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ThrottleRelay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  ThrottleRelay(const ThrottleRelay&) = delete;
  ThrottleRelay& operator=(const ThrottleRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = test::dial(host_, target_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::thread up([&] { pump(client, server, rate_); });
      pump(server, client, 0);
      up.join();
      ::close(client);
      ::close(server);
    }
  }

  // Copies from -> to until either side ends; with a rate, no faster than it.
  void pump(int from, int to, std::size_t rate) {
    char buf[16 * 1024];
    std::size_t chunk = rate ? std::min(sizeof buf, std::max<std::size_t>(rate / 100, 1)) : sizeof buf;
    auto started = std::chrono::steady_clock::now();
    std::uint64_t passed = 0;
    for (;;) {
      pollfd p{from, POLLIN, 0};
      int ready = ::poll(&p, 1, 200);
      if (stopping_) break;
      if (ready <= 0) continue;
      auto n = ::recv(from, buf, chunk, 0);
      if (n <= 0) break;
      if (rate)
        std::this_thread::sleep_until(started + std::chrono::microseconds((passed + static_cast<std::uint64_t>(n)) * 1000000 / rate));
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      passed += static_cast<std::uint64_t>(n);
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  std::string host_;
  std::uint16_t target_;
  std::size_t rate_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vrem::bench
