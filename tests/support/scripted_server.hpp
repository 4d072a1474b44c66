#pragma once
// A scripted IMAP server on 127.0.0.1 for what a real server will not do:
// each accepted connection runs one script of sends, expected lines, a TLS
// upgrade, a close or a silent hold, and records every line it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrem::test {

struct Step {
  enum class Op { Send, Expect, Tls, Close, Hold } op;
  std::string data;  // Send: bytes; Expect: ignored (the line is recorded)
};
inline Step send(std::string bytes) { return {Step::Op::Send, std::move(bytes)}; }
inline Step expect() { return {Step::Op::Expect, {}}; }
inline Step tls() { return {Step::Op::Tls, {}}; }
inline Step close_now() { return {Step::Op::Close, {}}; }
inline Step hold() { return {Step::Op::Hold, {}}; }
// One script after another: `greeting() + std::vector<Step>{expect(), ...}`.
inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ScriptedImapServer {
 public:
  // One script per connection, in the order the connections arrive.
  ScriptedImapServer(std::vector<std::vector<Step>> scripts, std::filesystem::path cert = {},
                     std::filesystem::path key = {})
      : scripts_(std::move(scripts)), cert_(std::move(cert)), key_(std::move(key)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedImapServer() {
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // Every line received, CRLF removed, over all connections.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve() {
    // SSL_write has no MSG_NOSIGNAL: a client that already gave up would
    // otherwise end the whole test binary with SIGPIPE. Blocked in this
    // thread, the write fails with EPIPE and the signal dies with the thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (auto& script : scripts_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;  // the client never came
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      run(fd, script);
      ::close(fd);
    }
  }

  void run(int fd, const std::vector<Step>& script) {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string pending;
    auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::recv(fd, b, n, 0)); };
    auto wr = [&](const std::string& s) {
      if (ssl)
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      else
        ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    };
    for (const auto& step : script) {
      if (step.op == Step::Op::Send) {
        wr(step.data);
      } else if (step.op == Step::Op::Expect) {
        for (;;) {
          auto nl = pending.find('\n');
          if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            break;
          }
          char b[4096];
          int n = rd(b, sizeof b);
          if (n <= 0) goto done;
          pending.append(b, static_cast<std::size_t>(n));
        }
      } else if (step.op == Step::Op::Tls) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) goto done;
        pending.clear();
      } else if (step.op == Step::Op::Close) {
        goto done;
      } else if (step.op == Step::Op::Hold) {
        char b[4096];
        while (rd(b, sizeof b) > 0) {
        }
        goto done;
      }
    }
    {  // end of script: wait for the client to go away
      char b[4096];
      while (rd(b, sizeof b) > 0) {
      }
    }
  done:
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  std::vector<std::vector<Step>> scripts_;
  std::filesystem::path cert_, key_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t accepted_ = 0;
};

}  // namespace vrem::test
