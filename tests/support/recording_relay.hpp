#pragma once
// A plain TCP relay on 127.0.0.1 in front of a real server, recording the
// lines that pass each way: what a client sent (the commands a server
// received) and what the server answered, over every connection, in order.
// A connection ends on both sides as soon as either side closes it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace vrem::test {

class RecordingRelay {
 public:
  RecordingRelay(std::string target_host, std::uint16_t target_port)
      : host_(std::move(target_host)), target_port_(target_port) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    listen_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingRelay() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Lines from clients / from the server, CRLF removed, over all connections.
  std::vector<std::string> client_lines() const {
    std::lock_guard lock(mutex_);
    return client_lines_;
  }
  std::vector<std::string> server_lines() const {
    std::lock_guard lock(mutex_);
    return server_lines_;
  }
  // Client lines whose text after the tag starts with `verb` ("A0003 IDLE" for "IDLE").
  std::size_t commands(std::string_view verb) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(client_lines_.begin(), client_lines_.end(), [&](const std::string& l) {
      auto sp = l.find(' ');
      return sp != std::string::npos && std::string_view(l).substr(sp + 1).starts_with(verb);
    }));
  }
  // Server lines that start with `prefix`.
  std::size_t answers(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(server_lines_.begin(), server_lines_.end(),
                                                  [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::size_t connections() const { return accepted_; }
  std::size_t open_connections() const { return open_; }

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
      ++accepted_;
      ++open_;
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  void pump(int client, int server) {
    std::string from_client, from_server;
    char buf[16384];
    for (bool open = true; open;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (p[side].revents == 0) continue;
        int from = side == 0 ? client : server, to = side == 0 ? server : client;
        auto n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          open = false;
          break;
        }
        record(side == 0 ? from_client : from_server, side == 0 ? client_lines_ : server_lines_,
               std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
    --open_;
  }

  void record(std::string& pending, std::vector<std::string>& lines, std::string_view bytes) {
    pending.append(bytes);
    std::lock_guard lock(mutex_);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      pending.erase(0, nl + 1);
    }
  }

  std::string host_;
  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0}, open_{0};
  std::thread acceptor_;
  std::list<std::thread> pumps_;  // touched by the acceptor only, joined after it
  mutable std::mutex mutex_;
  std::vector<std::string> client_lines_, server_lines_;
};

}  // namespace vrem::test
