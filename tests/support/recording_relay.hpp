#pragma once
// A plain TCP relay on 127.0.0.1 in front of a real server, recording the
// lines that pass each way: what a client sent (the commands a server
// received) and what the server answered, over every connection, in order.
// A connection ends on both sides as soon as either side closes it.
//
// `black_hole` makes the relay a path that silently loses everything, as a
// network that changed under a sleeping machine: the connections open then
// stop forwarding for good, both ways, without closing either side (what
// arrives, an end included, goes nowhere), and new ones wait unanswered.
// `resume` serves new connections again; the lost ones stay lost.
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
    if (::pipe(wake_) != 0 || ::pipe(gate_) != 0) throw std::runtime_error("pipe failed");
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
    ::close(gate_[0]);
    ::close(gate_[1]);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::uint16_t port() const { return port_; }

  void black_hole() {
    {
      std::lock_guard lock(links_mutex_);
      holding_ = true;
      for (auto& link : links_) {
        std::lock_guard cut(link.mutex);
        link.cut = true;
      }
    }
    nudge();
  }
  void resume() {
    {
      std::lock_guard lock(links_mutex_);
      holding_ = false;
    }
    nudge();
  }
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
  // One connection's switch, read by its pump before each chunk it passes.
  struct Link {
    std::mutex mutex;
    bool cut = false;
  };

  void nudge() { (void)!::write(gate_[1], "x", 1); }

  void accept_loop() {
    for (;;) {
      bool holding = false;
      {
        std::lock_guard lock(links_mutex_);
        holding = holding_;
      }
      // While holding, connections wait in the listen queue.
      pollfd p[3] = {{holding ? -1 : listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {gate_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[1].revents != 0 || stopping_) return;
      if (p[2].revents != 0) {
        char drained[64];
        (void)!::read(gate_[0], drained, sizeof drained);
      }
      if (p[0].revents == 0) continue;
      // Under the lock, so that a connection is either accepted before a
      // black hole (and cut by it) or after the next resume.
      std::lock_guard lock(links_mutex_);
      if (holding_) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = dial(host_, target_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      ++accepted_;
      ++open_;
      Link& link = links_.emplace_back();
      pumps_.emplace_back([this, client, server, &link] { pump(client, server, link); });
    }
  }

  void pump(int client, int server, Link& link) {
    std::string from_client, from_server;
    char buf[16384];
    int fds[2] = {client, server};  // a side lost in a black hole after its end is no longer watched
    for (bool open = true; open;) {
      pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (p[side].revents == 0) continue;
        int from = side == 0 ? client : server, to = side == 0 ? server : client;
        auto n = ::recv(from, buf, sizeof buf, 0);
        std::lock_guard lock(link.mutex);
        if (link.cut) {
          if (n <= 0) fds[side] = -1;
          open = fds[0] >= 0 || fds[1] >= 0;
          continue;
        }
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
  int gate_[2] = {-1, -1};  // wakes the acceptor when holding starts or ends
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0}, open_{0};
  std::thread acceptor_;
  std::list<std::thread> pumps_;  // touched by the acceptor only, joined after it
  std::mutex links_mutex_;
  bool holding_ = false;
  std::list<Link> links_;  // one per accepted connection, for the relay's life
  mutable std::mutex mutex_;
  std::vector<std::string> client_lines_, server_lines_;
};

}  // namespace vrem::test
