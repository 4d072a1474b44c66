/*
 * Opens TCP connections, upgrades them to verified TLS in place, and moves bytes through whichever
 * layer is current. A Stream owns one Impl, which holds the plain socket until start_tls moves it
 * into the TLS stream; reads, writes and closing then pick the layer by whether that stream
 * exists. TLS contexts come from a process-wide cache keyed by the extra CA file, so streams with
 * equal trust share one. Network errors come back as values, and calls on a Stream without an Impl
 * fail or do nothing.
 */
#include "platform/net.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/net_tls.hpp"

namespace vrem::platform::net {

namespace {
// Makes each awaited operation return its error code in a tuple with its results, instead of
// throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// Asio reports a CA file that cannot be loaded by throwing; the catch turns that into the error
// text. The extra file adds to the system store, it does not replace it.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_context(const TlsConfig& config) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    if (!config.extra_ca_file.empty()) ctx->load_verify_file(config.extra_ca_file);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Which trust a context holds: the extra CA file's path and what tells one
// version of the file from another.
struct ContextKey {
  // Empty when only the system store is trusted; the other fields then stay zero, so all such
  // configurations share one key.
  std::string ca_file;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  auto operator<=>(const ContextKey&) const = default;
};

// Gives nothing when the file cannot be examined. A file replaced by renaming shows a new inode,
// and one rewritten in place normally a new size or time, so either gets a fresh context.
std::optional<ContextKey> key_of(const TlsConfig& config) {
  ContextKey key;
  key.ca_file = config.extra_ca_file;
  if (key.ca_file.empty()) return key;
  struct stat st{};
  if (::stat(key.ca_file.c_str(), &st) != 0) return std::nullopt;
  key.device = st.st_dev;
  key.inode = st.st_ino;
  key.size = st.st_size;
  // Seconds and nanoseconds in one number: 5 s and 7 ns become 5000000007.
  key.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return key;
}
}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> client_context(const TlsConfig& config) {
  auto key = key_of(config);
  if (!key) return make_context(config);  // the load gives the reason
  static std::mutex mutex;
  // Weak pointers, so the cache keeps no context alive: it goes with the last stream that uses it,
  // and a later call builds another.
  static std::map<ContextKey, std::weak_ptr<asio::ssl::context>> contexts;
  std::lock_guard lock(mutex);
  if (auto it = contexts.find(*key); it != contexts.end())
    if (auto ctx = it->second.lock()) return ctx;
  // Built under the lock, so that connections starting together share one.
  auto ctx = make_context(config);
  // A failure is not stored, so the next call tries again.
  if (!ctx) return ctx;
  // Dropping dead entries at each insertion keeps old versions of a CA file from piling up.
  std::erase_if(contexts, [](const auto& entry) { return entry.second.expired(); });
  contexts[*key] = *ctx;
  return ctx;
}

// TCP keep-alive: a peer that vanished (a server that forgot the
// connection over a sleep, a path that drops everything) is found dead
// after about a minute and a half of silence instead of never, with no
// bytes of the protocol sent. Best effort: a socket that refuses it works
// as before.
static void keep_alive(tcp::socket& socket) {
  // 60 seconds idle, then 3 probes 10 seconds apart: 90 seconds until the connection is given up.
  const int on = 1, idle = 60, interval = 10, probes = 3;
  const int fd = socket.native_handle();
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

struct Stream::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) { keep_alive(*socket); }
  std::optional<tcp::socket> socket;  // plain, until TLS takes it over
  // Shared with the cache in client_context: while this stream holds the context, others with the
  // same trust can find it there.
  std::shared_ptr<asio::ssl::context> ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  std::string peer;

  // The TCP socket under either layer. One of the two must exist, which holds from construction
  // on, as start_tls fills tls before it empties socket.
  tcp::socket& lowest() { return tls ? tls->next_layer() : *socket; }
};

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
// A moved-from Stream has no Impl and acts as unconnected.
Stream::Stream() = default;
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

// The host is taken by value so that it lives in the coroutine frame across the suspensions.
asio::awaitable<std::expected<Stream, ConnectFailure>> Stream::connect(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // An address needs no look-up; the resolver would run one on a thread of
  // its own and hand the answer back, two thread switches for nothing.
  std::error_code not_address;
  auto address = asio::ip::make_address(host, not_address);
  if (!not_address) {
    tcp::socket socket(ex);
    auto [cerr] = co_await socket.async_connect(tcp::endpoint(address, port), use_tuple);
    if (cerr) co_return std::unexpected(ConnectFailure{cerr, cerr.message()});
    Stream s;
    s.impl_ = std::make_unique<Impl>(std::move(socket));
    s.impl_->peer = fmt::format("{}:{}", host, port);
    co_return s;
  }
  tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (rerr) co_return std::unexpected(ConnectFailure{rerr, fmt::format("failed to lookup address information: {}", rerr.message())});
  if (results.empty())
    co_return std::unexpected(ConnectFailure{std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"});
  std::error_code last;
  for (const auto& entry : results) {
    // A fresh socket for each address: the first connect opens it for one address family, and the
    // next entry may be of the other, IPv4 after IPv6 for instance.
    tcp::socket socket(ex);
    auto [cerr] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!cerr) {
      Stream s;
      s.impl_ = std::make_unique<Impl>(std::move(socket));
      s.impl_->peer = fmt::format("{}:{}", host, port);
      co_return s;
    }
    last = cerr;
  }
  co_return std::unexpected(ConnectFailure{last, last.message()});
}

// Contacts no server; it only finds or builds the context, which shows whether the extra CA file
// loads.
std::expected<void, std::string> Stream::check_tls(const TlsConfig& config) {
  auto ctx = client_context(config);
  if (!ctx) return std::unexpected(ctx.error());
  return {};
}

// For an upgrade, the caller must first have read the server's plain reply to its end, since the
// handshake takes the next bytes as TLS.
asio::awaitable<std::expected<void, std::string>> Stream::start_tls(std::string host, TlsConfig config) {
  // Also refuses a second call, because the first one empties socket.
  if (!impl_ || !impl_->socket) co_return std::unexpected(std::string("stream not connected"));
  auto ctx = client_context(config);
  // Returns before the socket is moved, so the plain stream is still intact here.
  if (!ctx) co_return std::unexpected(ctx.error());
  impl_->ctx = *ctx;
  impl_->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*impl_->socket), *impl_->ctx);
  impl_->socket.reset();
  SSL* ssl = impl_->tls->native_handle();
  // Asio has OpenSSL free its record buffers whenever they run empty, so a
  // long answer costs a buffer's allocation per record, amid whatever the
  // reader allocates meanwhile; one pair of buffers kept per stream is less.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // The expected name or address must be set before the handshake, where OpenSSL compares it with
  // the certificate as part of verification.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::error_code addr_err;
  (void)asio::ip::make_address(host, addr_err);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only names. For a name, the flag accepts a wildcard only as a whole label: *.example.com, but
  // not f*.example.com.
  if (!addr_err) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) co_return std::unexpected(std::string("invalid IP address"));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
      co_return std::unexpected(std::string("invalid host name"));
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) co_return std::unexpected(std::string("invalid host name"));
  }
  auto [err] = co_await impl_->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (err) {
    std::string text = err.message();
    // The handshake error alone says only that verification failed; this adds the reason, such as
    // an expired certificate.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text = fmt::format("{}: {}", text, X509_verify_cert_error_string(verify));
    co_return std::unexpected(std::move(text));
  }
  co_return std::expected<void, std::string>{};
}

// The buffer must stay valid until the await completes. Ask for at least one byte, since a result
// of 0 means the end of the stream.
asio::awaitable<std::expected<std::size_t, std::error_code>> Stream::read_some(char* data, std::size_t size) {
  if (!impl_) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  std::error_code err;
  std::size_t n = 0;
  if (impl_->tls) {
    std::tie(err, n) = co_await impl_->tls->async_read_some(asio::buffer(data, size), use_tuple);
  } else {
    std::tie(err, n) = co_await impl_->socket->async_read_some(asio::buffer(data, size), use_tuple);
  }
  // A peer that closes without a TLS close_notify ends the stream as well.
  if (err == asio::error::eof || err == asio::ssl::error::stream_truncated) co_return 0;
  if (err) co_return std::unexpected(err);
  co_return n;
}

// The bytes are not copied, so the caller keeps them alive until completion, and starts no other
// write meanwhile, or the two could interleave. After an error, part of the data may already have
// been sent.
asio::awaitable<std::expected<void, std::error_code>> Stream::write_all(std::string_view data) {
  if (!impl_) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  std::error_code err;
  if (impl_->tls) {
    std::tie(err, std::ignore) = co_await asio::async_write(*impl_->tls, asio::buffer(data), use_tuple);
  } else {
    std::tie(err, std::ignore) = co_await asio::async_write(*impl_->socket, asio::buffer(data), use_tuple);
  }
  if (err) co_return std::unexpected(err);
  co_return std::expected<void, std::error_code>{};
}

// The caller sends the rest itself: if 100 bytes were offered and 60 is returned, the next call
// starts at offset 60.
asio::awaitable<std::expected<std::size_t, std::error_code>> Stream::write_some(std::string_view data) {
  if (!impl_) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  std::error_code err;
  std::size_t n = 0;
  if (impl_->tls) {
    std::tie(err, n) = co_await impl_->tls->async_write_some(asio::buffer(data), use_tuple);
  } else {
    std::tie(err, n) = co_await impl_->socket->async_write_some(asio::buffer(data), use_tuple);
  }
  if (err) co_return std::unexpected(err);
  co_return n;
}

asio::awaitable<void> Stream::shutdown() {
  if (!impl_) co_return;
  // Must come before close(), as close_notify travels over the open socket. Its result is dropped,
  // so the socket is closed either way.
  if (impl_->tls) co_await impl_->tls->async_shutdown(use_tuple);
  close();
}

// Uses the overloads that take an error code, so nothing throws and a repeated call does no harm.
// Impl stays, so describe() still names the peer.
void Stream::close() {
  if (!impl_) return;
  std::error_code ignored;
  auto& s = impl_->lowest();
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

std::size_t Stream::unacknowledged() const {
  if (!impl_ || !is_open()) return 0;
  int queued = 0;
  // Counts bytes at the TCP level, so under TLS the record overhead is included and the figure can
  // exceed what the caller wrote.
  if (::ioctl(const_cast<Impl&>(*impl_).lowest().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool Stream::is_open() const { return impl_ && const_cast<Impl&>(*impl_).lowest().is_open(); }
// Tells which layer carries the bytes, not that a handshake succeeded: it turns true as soon as
// start_tls has moved the socket.
bool Stream::is_tls() const { return impl_ && impl_->tls != nullptr; }
std::string Stream::describe() const {
  if (!impl_) return "closed";
  return fmt::format("{} {}", impl_->tls ? "tls" : "tcp", impl_->peer);
}

}  // namespace vrem::platform::net
