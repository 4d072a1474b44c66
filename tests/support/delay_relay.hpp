#pragma once
// A plain TCP relay on 127.0.0.1 that adds a round trip to every connection:
// each chunk is passed on `one_way` after it arrived, in each direction, so
// that a command and its answer take 2 * one_way more than they would, while
// commands sent together still travel together.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace vrem::test {

class DelayRelay {
 public:
  DelayRelay(std::string target_host, std::uint16_t target_port, std::chrono::milliseconds one_way)
      : host_(std::move(target_host)), target_port_(target_port), one_way_(one_way) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    listen_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& l : links_) l->stop();
    for (auto& l : links_) l->join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // One direction of one connection: a reader that stamps each chunk and a
  // writer that passes it on when its time has come.
  class Pipe {
   public:
    Pipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
      reader_ = std::thread([this] { read_loop(); });
      writer_ = std::thread([this] { write_loop(); });
    }
    void stop() {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      ready_.notify_all();
      ::shutdown(from_, SHUT_RDWR);
      ::shutdown(to_, SHUT_RDWR);
    }
    void join() {
      reader_.join();
      writer_.join();
    }

   private:
    void read_loop() {
      char buf[65536];
      for (;;) {
        auto n = ::recv(from_, buf, sizeof buf, 0);
        std::lock_guard lock(mutex_);
        if (n <= 0 || done_) {
          done_ = true;
          ready_.notify_all();
          return;
        }
        chunks_.push_back({std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<std::size_t>(n))});
        ready_.notify_all();
      }
    }
    void write_loop() {
      std::unique_lock lock(mutex_);
      for (;;) {
        ready_.wait(lock, [&] { return done_ || !chunks_.empty(); });
        if (chunks_.empty()) break;
        auto due = chunks_.front().due;
        if (ready_.wait_until(lock, due, [&] { return false; })) continue;
        std::string bytes = std::move(chunks_.front().bytes);
        chunks_.pop_front();
        lock.unlock();
        bool sent = ::send(to_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        lock.lock();
        if (!sent) break;
      }
      // The other side learns that this one ended once what it sent is through.
      ::shutdown(to_, SHUT_WR);
    }

    struct Chunk {
      std::chrono::steady_clock::time_point due;
      std::string bytes;
    };
    int from_, to_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> chunks_;
    bool done_ = false;
    std::thread reader_, writer_;
  };

  struct Link {
    Link(int client, int server, std::chrono::milliseconds delay)
        : client_(client), server_(server), up_(client, server, delay), down_(server, client, delay) {}
    ~Link() {
      ::close(client_);
      ::close(server_);
    }
    void stop() {
      up_.stop();
      down_.stop();
    }
    void join() {
      up_.join();
      down_.join();
    }
    int client_, server_;
    Pipe up_, down_;
  };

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
      links_.push_back(std::make_unique<Link>(client, server, one_way_));
    }
  }

  std::string host_;
  std::uint16_t target_port_;
  std::chrono::milliseconds one_way_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::list<std::unique_ptr<Link>> links_;  // touched by the acceptor only, until it is joined
};

}  // namespace vrem::test
