#pragma once
// A loopback HTTP/1.1 server that answers as a broken or hostile peer does:
// a body that never ends, silence before or after the head, a trickle, a
// length announced far past anything sent. Every connection gets the one
// script the test set; the request itself is read up to its blank line and
// otherwise ignored.
//
//   vrem::test::HostileHttp server;
//   server.set({.status = 500, .endless = "x"});       // "500", then x forever
//   ... client talks to server.url("/any") ...
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrem::test {

struct HostileScript {
  int status = 200;
  std::string content_type = "application/json";
  // Sent as "Content-Length" when not empty (whatever the body really is).
  std::string content_length{};
  bool send_head = true;  // false: silence after the request
  std::string prefix{};   // body bytes sent at once after the head
  // Repeated without end after the prefix, as fast as the client reads.
  std::string endless{};
  // Sent one after another, each after `trickle_gap`, after the prefix.
  std::vector<std::string> trickle{};
  std::chrono::milliseconds trickle_gap{0};
  // After all of the above: close the connection (true) or hold it open in
  // silence until the client goes away (false).
  bool close_after = false;
};

class HostileHttp {
 public:
  HostileHttp();
  ~HostileHttp();  // closes every connection and joins the threads
  HostileHttp(const HostileHttp&) = delete;
  HostileHttp& operator=(const HostileHttp&) = delete;

  void set(HostileScript script);
  std::string url(std::string_view path = "") const;
  // Connections that ended (the client went away or the script closed).
  std::size_t connections_ended() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vrem::test
