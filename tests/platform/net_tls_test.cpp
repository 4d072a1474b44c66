#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/net.hpp"
#include "platform/net_tls.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/scripted_server.hpp"
#include "support/tmpdir.hpp"

namespace vrem::platform::net {
namespace {

using test::ScriptedImapServer;

struct Certs {
  test::TempDir dir{"net-tls"};
  test::TestCertificates one{dir / "one"};
  test::TestCertificates two{dir / "two"};
};
Certs& certs() {
  static Certs c;
  return c;
}

TlsConfig trusting(const std::filesystem::path& ca) { return TlsConfig{.extra_ca_file = ca.string()}; }

std::shared_ptr<asio::ssl::context> context_of(const TlsConfig& config) {
  auto ctx = client_context(config);
  EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error());
  return ctx ? *ctx : nullptr;
}

// Connects to 127.0.0.1:port and runs the handshake naming `host`.
std::expected<Stream, std::string> tls_to(std::uint16_t port, std::string host, TlsConfig config) {
  return block_on([](std::uint16_t p, std::string h, TlsConfig c) -> asio::awaitable<std::expected<Stream, std::string>> {
    auto s = co_await Stream::connect("127.0.0.1", p);
    if (!s) co_return std::unexpected(s.error().text);
    auto ok = co_await s->start_tls(std::move(h), std::move(c));
    if (!ok) co_return std::unexpected(ok.error());
    co_return std::move(*s);
  }(port, std::move(host), std::move(config)));
}

TEST(TlsContext, OnePerTrustConfiguration) {
  auto& c = certs();
  auto system = context_of({});
  auto one = context_of(trusting(c.one.ca_file()));
  EXPECT_EQ(context_of({}), system);
  EXPECT_EQ(context_of(trusting(c.one.ca_file())), one);
  EXPECT_NE(one, system);
  EXPECT_NE(context_of(trusting(c.two.ca_file())), one);

  // A CA file rewritten on disk is read again; the old context stays usable.
  test::TempDir dir{"net-tls-rewrite"};
  auto pem = dir.write("ca.pem", c.dir.read(c.one.ca_file()));
  auto before = context_of(trusting(pem));
  dir.write("ca.pem", c.dir.read(c.two.ca_file()) + "\n");
  auto after = context_of(trusting(pem));
  EXPECT_NE(after, before);
  EXPECT_EQ(context_of(trusting(pem)), after);

  // A file that cannot be read is an error each time, not a remembered one.
  auto missing = dir / "later.pem";
  EXPECT_FALSE(client_context(trusting(missing)));
  dir.write("later.pem", c.dir.read(c.one.ca_file()));
  EXPECT_TRUE(client_context(trusting(missing)));
}

TEST(TlsContext, ConnectionsShareItAndEachChecksItsOwnHost) {
  auto& c = certs();
  auto config = trusting(c.one.ca_file());
  auto shared = context_of(config);
  auto script = std::vector<test::Step>{test::tls(), test::send("* OK\r\n")};
  ScriptedImapServer a({script}, c.one.cert_file(), c.one.key_file());
  ScriptedImapServer b({script, script}, c.one.cert_file(), c.one.key_file());
  ScriptedImapServer other({script}, c.two.cert_file(), c.two.key_file());

  auto first = tls_to(a.port(), "localhost", config);
  ASSERT_TRUE(first) << first.error();
  // The same trust, another server name: refused on its own connection, and
  // the name of one connection does not leak to the next.
  auto wrong = tls_to(b.port(), "mail.example.com", config);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("certificate"), std::string::npos) << wrong.error();
  auto second = tls_to(b.port(), "127.0.0.1", config);
  ASSERT_TRUE(second) << second.error();
  // Both open connections hold the one context (and so does this test).
  EXPECT_EQ(shared.use_count(), 3);
  // A certificate of another authority is refused with this trust.
  auto untrusted = tls_to(other.port(), "localhost", config);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  block_on(first->shutdown());
  block_on(second->shutdown());
}

}  // namespace
}  // namespace vrem::platform::net
