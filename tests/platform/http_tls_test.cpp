#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::platform::http {
namespace {

Result<std::string> get_text(const Client& client, std::string url) {
  return block_on([](Client c, std::string u) -> asio::awaitable<Result<std::string>> {
    Request req{.url = u};
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return fail(resp.error());
    co_return co_await resp->text();
  }(client, std::move(url)));
}

// A variable of the environment set for one scope.
struct ScopedEnv {
  const char* name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    ::setenv(n, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name, old->c_str(), 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// HTTPS through OpenSSL: the test CA is trusted only where it is added, or
// named by SSL_CERT_FILE.
TEST(HttpTls, TrustsTheAddedCaOnly) {
  test::TempDir dir("http-tls");
  test::TestCertificates certs(dir.path());
  httplib::SSLServer server(certs.cert_file().c_str(), certs.key_file().c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/tls", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread runner([&] { server.listen_after_bind(); });
  // On every way out (a failed assertion too) the server is stopped and its
  // thread joined. stop() is lost on a server whose loop has not begun yet.
  struct StopFirst {
    httplib::SSLServer& server;
    std::thread& thread;
    ~StopFirst() {
      for (int i = 0; i < 60'000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server.stop();
      thread.join();
    }
  } stop_first{server, runner};
  std::string url = "https://localhost:" + std::to_string(port) + "/tls";

  {
    auto trusting = Client::create({.extra_ca_file = certs.ca_file().string()});
    ASSERT_TRUE(trusting) << trusting.error();
    auto ok = get_text(*trusting, url);
    EXPECT_EQ(ok.value_or(ok.error()), "secure");
  }  // closes its kept-alive connection, so that the server can stop at once

  // An unknown CA: a text of its own, naming the certificate.
  auto plain = get_text(Client::create().value(), url);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("error sending request for url (" + url +
                                        "): o certificado do servidor não é de confiança"))
      << plain.error();
  EXPECT_NE(plain.error().find("SSL_CERT_FILE"), std::string::npos) << plain.error();

  // The company's CA named by the standard variable, as the system's own
  // tools read it.
  {
    ScopedEnv file("SSL_CERT_FILE", certs.ca_file().string());
    auto trusting = Client::create();
    ASSERT_TRUE(trusting) << trusting.error();
    auto ok = get_text(*trusting, url);
    EXPECT_EQ(ok.value_or(ok.error()), "secure");
  }
  {
    // Another CA's file: still refused with the certificate's text.
    test::TempDir other_dir("http-tls-other");
    test::TestCertificates other(other_dir.path());
    ScopedEnv file("SSL_CERT_FILE", other.ca_file().string());
    auto refused = get_text(Client::create().value(), url);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("o certificado do servidor não é de confiança"), std::string::npos) << refused.error();
  }

  auto missing = Client::create({.extra_ca_file = (dir / "none.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "builder error");
}

}  // namespace
}  // namespace vrem::platform::http
