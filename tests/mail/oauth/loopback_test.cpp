#include "mail/oauth/loopback.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <poll.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vrem::mail::loopback {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connection to the loopback port.
tcp::socket connected(asio::io_context& ctx, std::uint16_t port) {
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  return s;
}

// Plays the browser: one connection, the raw request, the whole answer.
std::string send_raw(std::uint16_t port, const std::string& request) {
  asio::io_context ctx;
  tcp::socket s = connected(ctx, port);
  asio::write(s, asio::buffer(request));
  std::string out;
  std::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string get(std::uint16_t port, const std::string& target) {
  return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

struct Wait {
  std::uint16_t port = 0;
  std::future<Result<std::string>> result;

  explicit Wait(std::string state, Timings timings = {}) {
    auto listener = bind_listener();
    // Without a listener there is nothing to wait on: the test fails here.
    if (!listener) throw std::runtime_error("no loopback listener: " + listener.error());
    port = listener->local_endpoint().port();
    auto task = wait_for_code(std::move(*listener), std::move(state), google_error, timings);
    result = asio::co_spawn(asio::make_strand(platform::executor()), std::move(task), asio::use_future);
  }
  bool done() { return result.wait_for(0ms) == std::future_status::ready; }
};

TEST(Loopback, ListensOnLoopbackOnly) {
  auto listener = bind_listener();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(listener->local_endpoint().port(), 0);
  EXPECT_EQ(port_of(*listener).value(), listener->local_endpoint().port());
}

// A port that cannot be read back fails with the sign-in's text, not an exception.
TEST(Loopback, UnreadablePortIsAFailureText) {
  asio::ip::tcp::acceptor closed(platform::io());
  auto port = port_of(closed);
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().starts_with("Não consegui abrir a porta local do login (")) << port.error();
  EXPECT_TRUE(port.error().ends_with(").")) << port.error();
}

TEST(Loopback, RefusalsKeepWaitingUntilTheRedirect) {
  Wait wait("s t/1");
  // Other paths, bad method, no state, wrong state, no code.
  auto icon = get(wait.port, "/favicon.ico");
  EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(icon.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(send_raw(wait.port, "POST /?state=s HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(send_raw(wait.port, "get / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  auto no_state = get(wait.port, "/");
  EXPECT_TRUE(no_state.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(no_state.find("<h2>Pedido recusado</h2>"), std::string::npos);
  auto wrong = get(wait.port, "/?state=s%2Bt%2F1&code=abc");  // %2B is a plus, not the space the state has
  EXPECT_NE(wrong.find("Pedido recusado"), std::string::npos);
  auto empty_code = get(wait.port, "/?state=s+t%2F1&code=");
  EXPECT_TRUE(empty_code.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(empty_code.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_FALSE(wait.done());

  auto ok = get(wait.port, "/?state=other&state=s+t%2F1&code=4%2F0Ab");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(ok.find("Pronto, pode voltar ao Vrem Client."), std::string::npos);
  auto code = wait.result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "4/0Ab");
  // The port no longer accepts.
  asio::io_context ctx;
  tcp::socket s(ctx);
  std::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), wait.port), ec);
  EXPECT_TRUE(ec);
}

TEST(Loopback, ProviderErrorWinsOverCodeAndIsEscapedOnlyInThePage) {
  {
    Wait wait("st");
    auto answer = get(wait.port, "/?state=st&code=abc&error=access_denied");
    EXPECT_NE(answer.find("<h2>Login não concluído</h2><p>Você não autorizou o acesso.</p>"), std::string::npos);
    auto r = wait.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Você não autorizou o acesso.");
  }
  {
    Wait wait("st");
    auto answer = get(wait.port, "/?state=st&error=%3Cb%3E%26");
    EXPECT_NE(answer.find("O Google recusou o login (&lt;b&gt;&amp;)."), std::string::npos);
    auto r = wait.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "O Google recusou o login (<b>&).");
  }
}

// Connections are served side by side: silent ones, one that trickles a
// byte at a time and more than the bound of them never hold up the browser's
// redirect, which is answered while they still wait within their own bound.
TEST(Loopback, SlowConnectionsNeverDelayTheRedirect) {
  Timings t;
  t.read = 60s;  // far past the wait below: only serving side by side passes
  t.connections = 4;
  Wait wait("st", t);
  asio::io_context ctx;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), wait.port);
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 6; ++i) silent.emplace_back(ctx).connect(at);
  tcp::socket trickle(ctx);
  trickle.connect(at);
  asio::write(trickle, asio::buffer(std::string("GET /?sta")));

  auto started = std::chrono::steady_clock::now();
  auto answer = get(wait.port, "/?state=st&code=quick");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  ASSERT_EQ(wait.result.wait_for(20s), std::future_status::ready);
  auto r = wait.result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Beyond the bound the oldest were closed; the wait's end closes the rest.
  for (auto& s : silent) {
    std::string rest;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(rest.empty());
  }
}

// The bound is on the whole head: a connection that keeps sending a byte now
// and then is closed when it runs out, like a silent one.
TEST(Loopback, TricklingConnectionGetsNoMoreThanItsHeadBound) {
  Timings t;
  t.read = 300ms;
  Wait wait("st", t);
  asio::io_context ctx;
  tcp::socket trickle = connected(ctx, wait.port);
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    std::error_code ec;
    asio::write(trickle, asio::buffer(std::string("G")), ec);
    closed = static_cast<bool>(ec);
    std::this_thread::sleep_for(50ms);
    if (!closed && trickle.available(ec) == 0 && !ec) {
      // A closed peer shows as a readable end of stream.
      pollfd p{trickle.native_handle(), POLLIN, 0};
      closed = ::poll(&p, 1, 0) == 1;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_FALSE(wait.done());
}

TEST(Loopback, SilentConnectionIsDroppedAfterItsHeadBound) {
  Timings t;
  t.read = 50ms;
  Wait wait("st", t);
  asio::io_context ctx;
  tcp::socket silent = connected(ctx, wait.port);
  // Head in pieces on the next connection is still assembled.
  tcp::socket s = connected(ctx, wait.port);
  asio::write(s, asio::buffer(std::string("GET /?state=st&co")));
  asio::write(s, asio::buffer(std::string("de=z HTTP/1.1\r\n\r\n")));
  auto r = wait.result.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "z");
  std::string rest;
  std::error_code ec;
  asio::read(silent, asio::dynamic_buffer(rest), ec);
  EXPECT_TRUE(rest.empty());  // closed without an answer
}

TEST(Loopback, ParseRequestLine) {
  EXPECT_FALSE(parse_request_line(""));
  EXPECT_FALSE(parse_request_line("GET\r\n"));
  auto r = parse_request_line("GET  /x?a=1&b&c=%41%zz+y&d=%FF&a=2 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/x");
  EXPECT_EQ(r->params.at("a"), "2");
  EXPECT_EQ(r->params.at("b"), "");
  EXPECT_EQ(r->params.at("c"), "A%zz y");
  EXPECT_FALSE(r->params.contains("d"));
  auto big = parse_request_line("GET /?state=1 HTTP/1.1\nX: " + std::string(20000, 'a'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->params.at("state"), "1");
}

TEST(Loopback, PageAndGoogleErrors) {
  EXPECT_EQ(page("a<b", "\"q\"&"),
            "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Vrem Client</title></head>"
            "<body style=\"font-family:sans-serif;max-width:32em;margin:4em auto;text-align:center\"><h2>a&lt;b</h2>"
            "<p>\"q\"&amp;</p></body></html>");
  EXPECT_EQ(google_error("access_denied", "x"), "Você não autorizou o acesso.");
  EXPECT_TRUE(google_error("org_internal", "").starts_with("Este app do Google só aceita"));
  EXPECT_TRUE(google_error("admin_policy_enforced", "").starts_with("O administrador do Google Workspace"));
  EXPECT_EQ(google_error("server_error", "d"), "O Google recusou o login (server_error).");
}

}  // namespace
}  // namespace vrem::mail::loopback
