#pragma once
// One owned client byte stream to a mail server: plain TCP, or TLS over TCP
// from the first byte or after an in-place upgrade (STARTTLS). Certificates
// are checked against the system trust store, with the host name (or IP
// address) of the server; there is no way to accept a bad certificate.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vrem::platform::net {

struct ConnectFailure {
  std::error_code code;  // the resolver's or the TCP connect's error
  std::string text;
};

// Trust for TLS. Production leaves `extra_ca_file` empty: only the system
// store is trusted. Tests add their own CA (a PEM file) on top of it.
// Connections with the same trust share one TLS context (net_tls.hpp).
struct TlsConfig {
  std::string extra_ca_file;
};

class Stream {
 public:
  Stream();
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // Resolves host (a numeric address is used as it stands) and connects to
  // the addresses in the resolver's order, stopping at the first that
  // accepts; the failure is that of the last address tried. A name with no
  // address fails with invalid_argument, "could not resolve to any address".
  static asio::awaitable<std::expected<Stream, ConnectFailure>> connect(std::string host, std::uint16_t port);

  // Checks that a TLS client context can be built; the TLS library's text on failure.
  static std::expected<void, std::string> check_tls(const TlsConfig& config);

  // Runs the TLS client handshake over the connected plain stream, with host
  // as the server name (SNI for names) and the name or address checked
  // against the certificate. The TLS library's text on failure; the stream
  // is then unusable.
  asio::awaitable<std::expected<void, std::string>> start_tls(std::string host, TlsConfig config = {});

  // Some bytes; 0 when the peer closed the stream.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(char* data, std::size_t size);
  asio::awaitable<std::expected<void, std::error_code>> write_all(std::string_view data);
  // Some of the bytes, at least one: as many as the stream took at once.
  asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(std::string_view data);
  // The bytes written that the peer has not acknowledged yet (still in this
  // machine's send queue or on their way); 0 when that cannot be told.
  std::size_t unacknowledged() const;
  // Orderly close (TLS close_notify, then TCP shutdown); errors are ignored.
  asio::awaitable<void> shutdown();
  void close();

  bool is_open() const;
  bool is_tls() const;
  std::string describe() const;  // "tls 127.0.0.1:993" and the like

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrem::platform::net
