#pragma once
// An SMTP server on 127.0.0.1 for what aiosmtpd will not do, one connection
// after another: the EHLO keywords the test names, a DATA read at a set pace
// or not read at all past a point, and after the final "." a reply, a close
// or silence. It answers every other command positively and keeps the
// command lines and the bytes of each DATA.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace vrem::test {

struct SmtpScript {
  std::vector<std::string> ehlo{"AUTH PLAIN"};  // the keywords after "250-hello", one a line
  std::size_t bytes_per_second = 0;             // the pace of the DATA read; 0: as it comes
  // Reading stops once this much of a DATA arrived; the connection stays.
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  enum class End { Reply, Close, Silent } end = End::Reply;  // after the final "."
  int receive_buffer = 0;  // SO_RCVBUF of the accepted sockets when set
};

class SmtpScriptServer {
 public:
  explicit SmtpScriptServer(SmtpScript script) : script_(std::move(script)) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    listen_ = listen_loopback(port_);
    if (script_.receive_buffer > 0)  // before accept, so that the window starts small
      ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer, sizeof script_.receive_buffer);
    thread_ = std::thread([this] { serve(); });
  }
  ~SmtpScriptServer() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SmtpScriptServer(const SmtpScriptServer&) = delete;
  SmtpScriptServer& operator=(const SmtpScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Command lines received, CRLF removed, over every connection.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // The bytes of each DATA as they came (dot-stuffed, the final "." kept
  // when it arrived).
  std::vector<std::string> data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // A DATA's message: the final "." and the doubled dots taken away.
  static std::string unstuffed(std::string raw) {
    if (raw.ends_with("\r\n.\r\n")) raw.resize(raw.size() - 3);
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (line_start && raw[i] == '.') ++i;
      if (i >= raw.size()) break;
      out += raw[i];
      line_start = raw[i] == '\n';
    }
    return out;
  }

 private:
  // Waits until fd is readable; false when the server stops first.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
      if (::poll(p, 2, 1000) < 0) return false;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
    return false;
  }
  // Until the client goes or the server stops, reading nothing.
  void linger(int fd) {
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
      if (::poll(p, 2, 1000) < 0 || p[0].revents || p[1].revents) return;
    }
  }
  void reply(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  void serve() {
    while (!stopping_) {
      if (!readable(listen_)) return;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      session(fd);
      ::close(fd);
    }
  }

  void session(int fd) {
    std::string pending;
    char buf[64 * 1024];
    auto fill = [&](std::size_t most) {
      if (!readable(fd)) return false;
      auto n = ::recv(fd, buf, std::min(most, sizeof buf), 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    reply(fd, "220 ready\r\n");
    for (;;) {
      auto nl = pending.find("\r\n");
      if (nl == std::string::npos) {
        if (!fill(sizeof buf)) return;
        continue;
      }
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 2);
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      std::string verb = line.substr(0, 4);
      for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (verb == "EHLO") {
        std::string r = "250-hello\r\n";
        for (std::size_t i = 0; i < script_.ehlo.size(); ++i)
          r += (i + 1 == script_.ehlo.size() ? "250 " : "250-") + script_.ehlo[i] + "\r\n";
        if (script_.ehlo.empty()) r = "250 hello\r\n";
        reply(fd, r);
      } else if (verb == "AUTH") {
        reply(fd, "235 ok\r\n");
      } else if (verb == "QUIT") {
        reply(fd, "221 bye\r\n");
        return;
      } else if (verb == "DATA") {
        reply(fd, "354 go\r\n");
        if (!read_data(fd, pending, fill)) return;
      } else {
        reply(fd, "250 ok\r\n");
      }
    }
  }

  template <class Fill>
  bool read_data(int fd, std::string& pending, Fill& fill) {
    std::string got = std::move(pending);
    pending.clear();
    auto started = std::chrono::steady_clock::now();
    std::size_t tick = script_.bytes_per_second ? std::max<std::size_t>(script_.bytes_per_second / 50, 1) : 64 * 1024;
    auto store = [&] {
      std::lock_guard lock(mutex_);
      data_.push_back(got);
    };
    while (!(got.starts_with(".\r\n") || got.find("\r\n.\r\n") != std::string::npos)) {
      if (got.size() >= script_.stop_after) {
        store();
        linger(fd);
        return false;
      }
      if (script_.bytes_per_second) {  // hold back until the pace allows the next tick
        auto due = started + std::chrono::microseconds(got.size() * 1000000 / script_.bytes_per_second);
        std::this_thread::sleep_until(due);
      }
      if (!fill(tick)) {
        store();
        return false;
      }
      got += pending;
      pending.clear();
    }
    auto end = got.starts_with(".\r\n") ? 3 : got.find("\r\n.\r\n") + 5;
    pending = got.substr(end);
    got.resize(end);
    store();
    if (script_.end == SmtpScript::End::Close) return false;
    if (script_.end == SmtpScript::End::Silent) {
      linger(fd);
      return false;
    }
    reply(fd, "250 queued\r\n");
    return true;
  }

  SmtpScript script_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> data_;
  std::size_t connections_ = 0;
};

}  // namespace vrem::test
