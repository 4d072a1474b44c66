/*
 * Drives the HTTP client against scripted servers and checks both what the caller gets back and
 * what went over the wire. A test registers replies on the fixture's server, sends a request, and
 * then reads the server's record of requests and connections, which is cleared between cases where
 * counts matter. Whole exchanges go through one blocking helper that turns the first failing step
 * into a text marked with its phase. Tests of piecewise reading, aborting and cancelling run a
 * coroutine of their own, since they must act while the transfer is open. The last tests call
 * plain functions and need no server.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "platform/async.hpp"
#include "support/fake_http.hpp"

namespace vrem::platform::http {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Piece;
using test::Recorded;
using test::Reply;

// A finished exchange held by value, so a test can look at it after the response and its transfer
// are gone.
struct Fetched {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// Sends and reads the whole body; the error text of whichever step failed,
// marked "head:" or "body:".
Result<Fetched> fetch(const Client& client, Request req) {
  // Client and request are by-value parameters, which live in the coroutine frame across each
  // suspension; captures would live in the closure object, outside that frame.
  return block_on([](Client c, Request r) -> asio::awaitable<Result<Fetched>> {
    auto resp = co_await c.send(std::move(r));
    // The mark tells a failure before the head from one after it: the same kind of time-out is
    // "head:" when the server is slow to answer and "body:" when it stalls halfway.
    if (!resp) co_return fail("head: " + resp.error());
    Fetched f{resp->status(), resp->reason(), resp->headers(), {}};
    auto text = co_await resp->text();
    if (!text) co_return fail("body: " + text.error());
    f.body = *text;
    co_return f;
  }(client, std::move(req)));
}

class HttpTest : public ::testing::Test {
 protected:
  FakeHttp server;
  // A client that cannot be created fails the test here. Being declared after the server, it is
  // destroyed first, while the server still exists. Each test gets a new pair, so connection
  // counts start from nothing.
  Client client = Client::create().value();
};

TEST_F(HttpTest, DefaultHeadersAndOrderOnTheWire) {
  server.on("GET", "/a", Reply::text("hello"));
  Request req{.url = server.url("/a?x=1")};
  req.header("X-First", "1").header("Authorization", "Bearer t").header("X-Empty", "").header("X-Last", "\xc3\xa9");
  auto r = fetch(client, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello");
  auto got = server.last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/a");
  EXPECT_EQ(got.query, "x=1");
  EXPECT_EQ(got.header("Accept"), "*/*");
  EXPECT_FALSE(got.header("User-Agent"));
  EXPECT_FALSE(got.header("Content-Type"));
  // Every encoding this libcurl decodes is offered.
  ASSERT_TRUE(got.header("Accept-Encoding"));
  EXPECT_NE(got.header("Accept-Encoding")->find("gzip"), std::string::npos);
  // Host, Accept and the like are on the wire too, so the list is narrowed to the headers set
  // above before their order is compared.
  std::vector<std::string> names;
  for (const auto& [n, v] : got.headers)
    if (n.starts_with("X-") || n == "Authorization") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"X-First", "Authorization", "X-Empty", "X-Last"}));
  // libcurl reads "Name:" without a value as an order to leave the header out, so an empty header
  // has to be handed to it in another form to get here.
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("X-Last"), "\xc3\xa9");

  // An Accept of the request replaces the default one.
  Request own{.url = server.url("/a")};
  own.header("Accept", "text/event-stream");
  ASSERT_TRUE(fetch(client, own));
  // All values are fetched, not just one, to show that the default was replaced and not sent
  // alongside.
  EXPECT_EQ(server.last().header_all("Accept"), std::vector<std::string>{"text/event-stream"});
}

TEST_F(HttpTest, BodyForms) {
  server.on("*", "/echo", Reply::status_only(204));
  struct Case {
    const char* name;
    std::string method;
    Body body;
    std::string content_type;  // expected prefix; "" = none sent
    std::string wire;          // expected body ("" = check skipped when multipart)
  };
  // The form row shows the encoding: a blank becomes "+", "&" becomes %26, "=" becomes %3D, and
  // "é" goes out as its UTF-8 bytes %C3%A9. An empty value keeps its "=". Strings with a NUL give
  // their length, or they would be cut at it; empty pieces must add nothing to the body.
  std::vector<Case> cases = {
      {"json", "POST", Body::json(R"({"a":1})"), "application/json", R"({"a":1})"},
      {"form", "POST", Body::form({{"na me", "a b&c=d/é"}, {"x", ""}}), "application/x-www-form-urlencoded",
       "na+me=a+b%26c%3Dd%2F%C3%A9&x="},
      {"bytes typed", "PUT", Body::bytes(std::string("\0\1\2", 3), "application/octet-stream"),
       "application/octet-stream", std::string("\0\1\2", 3)},
      {"bytes untyped", "PATCH", Body::bytes("raw"), "", "raw"},
      {"empty post", "POST", Body::none(), "", ""},
      {"pieces typed", "POST", Body::pieces({"", "ab", "", std::string("\0c", 2)}, "text/plain"), "text/plain",
       std::string("ab\0c", 4)},
      {"pieces untyped", "PUT", Body::pieces({"x", "y"}), "", "xy"},
      {"no pieces", "POST", Body::pieces({}), "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.method = c.method, .url = server.url("/echo"), .body = c.body};
    auto r = fetch(client, req);
    ASSERT_TRUE(r) << r.error();
    auto got = server.last();
    EXPECT_EQ(got.method, c.method);
    // Compared for every row, so an empty expectation means that no body byte was sent.
    EXPECT_EQ(got.body, c.wire);
    // An untyped body must send no Content-Type at all, which is not the same as an empty one;
    // libcurl would otherwise add the form type to a POST by itself.
    if (c.content_type.empty())
      EXPECT_FALSE(got.header("Content-Type"));
    else
      EXPECT_EQ(got.header("Content-Type"), c.content_type);
    // libcurl may add "Expect: 100-continue" to an upload and then wait for the server's consent
    // before it sends the body.
    EXPECT_FALSE(got.header("Expect"));
  }

  Request mp{.method = "POST", .url = server.url("/echo")};
  // The first part has neither file name nor type and must get no Content-Type line; the second
  // has both. The boundary is not fixed, so the parts are looked for as fragments of the body.
  mp.body = Body::multipart({{"field", "value", std::nullopt, std::nullopt},
                             {"file", "PDFDATA", "report.pdf", "application/pdf"}});
  ASSERT_TRUE(fetch(client, mp));
  auto got = server.last();
  auto ct = got.header("Content-Type").value_or("");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  EXPECT_NE(got.body.find("Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"), std::string::npos);
  EXPECT_NE(got.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"report.pdf\"\r\n"
                          "Content-Type: application/pdf\r\n\r\nPDFDATA\r\n"),
            std::string::npos)
      << got.body;

  // The value is the Base64 form of "user:p:ss". A colon in the password does no harm, as the user
  // name ends at the first one.
  Request auth{.url = server.url("/echo"), .basic_auth = BasicAuth{"user", "p:ss"}};
  ASSERT_TRUE(fetch(client, auth));
  EXPECT_EQ(server.last().header("Authorization"), "Basic dXNlcjpwOnNz");
}

// A body in pieces far larger than one read of curl's goes out whole, and
// again from its start when a 307 sends it on.
TEST_F(HttpTest, BodyInPiecesIsRewoundForARedirect) {
  server.on("POST", "/from", Reply::redirect("/to", 307));
  server.on("POST", "/to", Reply::status_only(204));
  std::string middle;
  // Counting numbers instead of one repeated byte make a block that is lost, doubled or out of
  // place show up in the comparison.
  for (int i = 0; middle.size() < 300000; ++i) middle += std::to_string(i) + ",";
  Request req{.method = "POST", .url = server.url("/from")};
  req.body = Body::pieces({"head|", middle, "", "|tail"}, "application/x-test");
  auto r = fetch(client, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 kB of text, twice.
    EXPECT_TRUE(g.body == "head|" + middle + "|tail") << g.path << ": " << g.body.size() << " bytes";
    // "head|" and "|tail" add 5 bytes each to the middle. The length must be known before the
    // first read and be the same when the body is sent again.
    EXPECT_EQ(g.header("Content-Length"), std::to_string(middle.size() + 10));
  }
  EXPECT_EQ(got[1].path, "/to");
}

TEST_F(HttpTest, ConnectionsAreKeptAliveAcrossCopies) {
  server.on("GET", "/k", Reply::text("k"));
  Client copy = client;
  ASSERT_TRUE(fetch(client, {.url = server.url("/k")}));
  ASSERT_TRUE(fetch(copy, {.url = server.url("/k")}));
  // The copy shares the first client's pool. With a pool of its own it would have opened a second
  // connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(server.requests().at(1).connection, 1u);
}

// A request resumes on the thread of the task that sent it, also when the
// kept-alive connection was last used by a task of another thread.
TEST_F(HttpTest, RequestsResumeOnTheThreadOfTheirTask) {
  server.on("GET", "/t", Reply::text("t"));
  // Captures nothing, so the coroutines it starts depend only on their own parameters. It returns
  // the thread it stayed on, or an error that names the step after which it woke up elsewhere.
  auto loop = [](Client c, std::string url) -> asio::awaitable<Result<std::thread::id>> {
    auto home = std::this_thread::get_id();
    // The rounds after the first can reuse a connection, and reading each body to its end is what
    // frees it for the next.
    for (int i = 0; i < 5; ++i) {
      auto resp = co_await c.send({.url = url});
      if (!resp) co_return fail(resp.error());
      if (std::this_thread::get_id() != home) co_return fail("head resumed on another thread");
      auto body = co_await resp->bytes();
      if (!body) co_return fail(body.error());
      // Checked after the body as well as after the head, since each is a wait of its own that
      // could resume elsewhere.
      if (std::this_thread::get_id() != home) co_return fail("body resumed on another thread");
    }
    co_return home;
  };
  std::set<std::thread::id> threads;
  for (int task = 0; task < 4; ++task) {
    // Each waited for from a thread of its own, whose tasks run on the
    // context that thread was given: the contexts in turn.
    std::optional<Result<std::thread::id>> r;
    // The join makes it right to read r afterwards and keeps the tasks one after another, so the
    // 20 requests never overlap and one connection can serve them all.
    std::thread([&] { r = block_on(loop(client, server.url("/t"))); }).join();
    // Two layers: the optional is empty if the thread never stored a result, and the Result inside
    // holds the task's own error.
    ASSERT_TRUE(r && *r) << (r ? r->error() : "not run");
    threads.insert(**r);
  }
  // Guards the test itself: had all tasks shared one thread, the checks in the loop would have
  // proved nothing.
  EXPECT_GT(threads.size(), 1u) << "the tasks should have run on different threads";
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpTest, RedirectChains) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  server.fallback([&](const Recorded& r) {
    if (!r.path.starts_with("/r/")) return Reply::status_only(404);
    int n = std::stoi(r.path.substr(3));
    if (n == 0) return Reply::text("landed");
    // Odd steps answer 302 and even ones 307, so one chain mixes both kinds.
    return Reply::redirect("/r/" + std::to_string(n - 1), n % 2 ? 302 : 307);
  });
  auto ten = fetch(client, {.url = server.url("/r/10")});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "landed");
  // Ten redirects are allowed: /r/10 down to /r/1 redirect and /r/0 answers, which makes 11
  // requests.
  EXPECT_EQ(server.request_count(), 11u);

  // Empties the record but keeps the replies; the next chain still needs the fallback.
  server.clear();
  auto eleven = fetch(client, {.url = server.url("/r/11")});
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("head: error following redirect for url (" + server.url("/r/")))
      << eleven.error();
  // /r/11 down to /r/1 are asked for; the answer of /r/1 is the eleventh redirect and is not
  // followed, so /r/0 is never reached.
  EXPECT_EQ(server.request_count(), 11u);
}

TEST_F(HttpTest, RedirectToAnotherHostDropsAuthorization) {
  FakeHttp other;
  other.on("GET", "/there", Reply::text("there"));
  // Another host name and another port, though on the same machine, which is enough to make it
  // another origin.
  std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/there";
  server.on("GET", "/here", Reply::redirect(elsewhere));
  server.on("GET", "/same", Reply::redirect("/there"));
  server.on("GET", "/there", Reply::text("same host"));

  Request req{.url = server.url("/here")};
  req.header("Authorization", "Bearer secret");
  auto r = fetch(client, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "there");
  // The first server did get the header, so its absence at the other one comes from the redirect
  // and not from the request.
  EXPECT_EQ(server.last().header("Authorization"), "Bearer secret");
  EXPECT_FALSE(other.last().header("Authorization"));

  // The control case: a relative Location stays at the same origin, where the header has to be
  // kept or the request would lose its login.
  Request same{.url = server.url("/same")};
  same.header("Authorization", "Bearer secret");
  ASSERT_TRUE(fetch(client, same));
  EXPECT_EQ(server.last().path, "/there");
  EXPECT_EQ(server.last().header("Authorization"), "Bearer secret");
}

// A write keeps its method and body through every redirect that keeps them,
// at its own origin; the others are refused with the new address, and the
// write is never answered by the GET of another resource.
TEST_F(HttpTest, RedirectsNeverTurnAWriteIntoARead) {
  // Echoes method and body, so a write that became a GET or lost its body on the way shows in the
  // answer.
  server.on("*", "/landed", [](const Recorded& r) { return Reply::text(r.method + " " + r.body); });
  // By default libcurl turns a POST into a GET after 301 and 302, while 307 and 308 keep the
  // method; here all four must keep it.
  for (int status : {301, 302, 307, 308})
    for (const char* method : {"POST", "PUT", "PATCH"}) {
      SCOPED_TRACE(std::to_string(status) + " " + method);
      server.on(method, "/w", Reply::redirect("/landed", status));
      // Comes after the reply is registered, which it leaves in place, so that the count below
      // covers this pair alone.
      server.clear();
      Request req{.method = method, .url = server.url("/w")};
      req.body = Body::json(R"({"n":1})");
      auto r = fetch(client, req);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, std::string(method) + R"( {"n":1})");
      ASSERT_EQ(server.request_count(), 2u);
      EXPECT_EQ(server.last().header("Content-Type"), "application/json");
    }

  FakeHttp other;
  other.on("*", "/elsewhere", Reply::text("taken"));
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/elsewhere";
  // Same address and port with only the scheme changed. That is another origin too, and nothing
  // there speaks TLS, so the refusal has to come before any connection is tried.
  const std::string upgraded = "https://127.0.0.1:" + std::to_string(server.port()) + "/w";
  struct Refused {
    int status;
    std::string location;
    std::string want;  // after "error following redirect for url (URL): "
  };
  // Three grounds for refusal: a 303 asks for a GET of another resource, another host would be
  // given the body, and a change to https is another origin. The last gets advice on the
  // configured address added, the first a warning that the redirect confirms nothing.
  const Refused refused[] = {
      {303, "/landed",
       "o servidor redirecionou o POST para " + server.url("/landed") +
           " (303 See Other) e o pedido não foi reenviado; esse redirecionamento não confirma que o pedido foi aceito"},
      {307, elsewhere, "o servidor redirecionou o POST para " + elsewhere + " (307 Temporary Redirect) e o pedido não foi reenviado"},
      {301, upgraded,
       "o servidor redirecionou o POST para " + upgraded +
           " (301 Moved Permanently) e o pedido não foi reenviado; o servidor só atende por https: troque http:// por "
           "https:// no endereço configurado"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.location);
    server.on("POST", "/w", Reply::redirect(c.location, c.status));
    server.clear();
    Request req{.method = "POST", .url = server.url("/w")};
    req.header("Authorization", "Bearer secret");
    req.body = Body::form({{"password", "pw"}});
    auto r = fetch(client, req);
    ASSERT_FALSE(r);
    // The address in brackets is the one that was asked for; the redirect's target appears only in
    // the text after it.
    EXPECT_EQ(r.error(), "head: error following redirect for url (" + server.url("/w") + "): " + c.want);
    EXPECT_EQ(server.request_count(), 1u);
  }
  // Checked once after all three cases: neither the body nor the header ever left for the other
  // server.
  EXPECT_EQ(other.request_count(), 0u);

  // A GET and a HEAD follow as before, a 303 and another origin included.
  server.on("GET", "/g", Reply::redirect("/landed", 303));
  auto got = fetch(client, {.url = server.url("/g")});
  ASSERT_TRUE(got) << got.error();
  // The blank at the end is the echo's separator before an empty body.
  EXPECT_EQ(got->body, "GET ");
}

TEST_F(HttpTest, OnlyHttpSchemes) {
  server.on("GET", "/ftp", Reply::redirect("ftp://127.0.0.1/file"));
  // libcurl can read file URLs itself, so without a limit on schemes a server could have the
  // client return a local file as the body.
  server.on("GET", "/file", Reply::redirect("file:///etc/passwd"));
  for (const char* path : {"/ftp", "/file"}) {
    auto r = fetch(client, {.url = server.url(path)});
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().starts_with("head: error following redirect for url (")) << r.error();
  }
  auto bad = fetch(client, {.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(bad);
  // The address can be parsed, so the message quotes it; "abc" below has no scheme, is no URL, and
  // leaves the message without one.
  EXPECT_EQ(bad.error(), "head: builder error for url (ftp://127.0.0.1/x)");
  auto junk = fetch(client, {.url = "abc"});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "head: builder error");
}

TEST_F(HttpTest, HeaderInjectionNeverReachesTheWire) {
  server.on("GET", "/h", Reply::text("x"));
  struct Case {
    std::string name, value;
  };
  // A line break would end the header and start another one. NUL and DEL are refused as well, as
  // are names that are empty or hold a blank or a colon. The NUL case gives its length, or the
  // value would be just "a".
  for (const auto& c : std::vector<Case>{{"X-A", "a\r\nX-Evil: 1"},
                                         {"X-A", "a\nb"},
                                         {"X-A", std::string("a\0b", 3)},
                                         {"X-A", "a\x7f"},
                                         {"X A", "v"},
                                         {"X-A:", "v"},
                                         {"", "v"}}) {
    Request req{.url = server.url("/h")};
    req.header(c.name, c.value);
    auto r = fetch(client, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "head: builder error for url (" + server.url("/h") + ")");
  }
  EXPECT_EQ(server.request_count(), 0u);
  // No connection was even opened, so the check comes before any network work.
  EXPECT_EQ(server.connections_accepted(), 0u);
  // Tab and bytes from 0x80 up are allowed.
  Request ok{.url = server.url("/h")};
  ok.header("X-A", "a\tb \xff");
  EXPECT_TRUE(fetch(client, ok));
}

TEST_F(HttpTest, TotalTimeOutBeforeAndAfterTheHead) {
  auto slow = Reply::text("late");
  // Far longer than the 100 ms allowed, so the time-out always comes first, yet bounded should the
  // time-out fail.
  slow.head_delay = 5s;
  server.on("GET", "/slow", slow);
  Request req{.url = server.url("/slow"), .timeout = 100ms};
  auto r = fetch(client, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "head: error sending request for url (" + server.url("/slow") + ")");

  // The total time-out covers the body too; the pool's default applies.
  server.on("GET", "/trickle", Reply::stream({{0ms, "a"}, {5s, "b"}}));
  // The limit is set on the client and the request names none. "a" comes at once and completes the
  // head; "b" would come after 5 s, so the 200 ms run out within the body.
  auto bounded = Client::create({.timeout = 200ms}).value();
  auto t = fetch(bounded, {.url = server.url("/trickle")});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "body: request or response body error for url (" + server.url("/trickle") + ")");
}

TEST_F(HttpTest, ConnectTimeOut) {
  // A listener whose backlog is full leaves further connects unanswered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 Linux queues a single finished connection and ignores further attempts, as
  // nobody calls accept here.
  ASSERT_EQ(::listen(fd, 0), 0);
  // Port 0 was bound, so the kernel chose one; it has to be read back before the fillers and the
  // URL can use it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so the connects that get no answer return at once instead of stalling the
    // test. The sockets stay open until the end to keep the queue full.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto started = std::chrono::steady_clock::now();
  auto r = fetch(client, {.url = url, .connect_timeout = 150ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "head: error sending request for url (" + url + ")");
  // A wide margin over 150 ms for slow machines, still short enough to show that the connect limit
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST_F(HttpTest, DroppedConnections) {
  auto before = Reply::text("never");
  // The connection ends with no status line at all, so the failure belongs to the send.
  before.drop = Reply::Drop::before_head;
  server.on("GET", "/before", before);
  auto r = fetch(client, {.url = server.url("/before")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "head: error sending request for url (" + server.url("/before") + ")");

  auto after = Reply::text(std::string(1000, 'x'));
  // The head gets through and the send succeeds; the missing bytes come to light only when the
  // body is read.
  after.drop = Reply::Drop::after_head;
  server.on("GET", "/after", after);
  auto a = fetch(client, {.url = server.url("/after")});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "body: request or response body error for url (" + server.url("/after") + ")");

  // A stream that breaks off after its data must not pass for a complete body, even though "part"
  // itself arrived.
  auto chunked = Reply::stream({{0ms, "part"}});
  chunked.drop = Reply::Drop::after_head;
  server.on("GET", "/after-chunk", chunked);
  auto c = fetch(client, {.url = server.url("/after-chunk")});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("body: request or response body error")) << c.error();
}

TEST_F(HttpTest, CharsetDecoding) {
  struct Case {
    std::string content_type, bytes, text;
  };
  // E9 in ISO-8859-1 becomes C3 A9, and 80 in windows-1252 is the euro sign. An unknown charset
  // falls back to UTF-8, and bytes that are not valid there each become U+FFFD, a sequence cut off
  // at the end included.
  std::vector<Case> cases = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/html; charset=\"windows-1252\"", "\x80", "\xe2\x82\xac"},
      {"text/plain", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain; charset=no-such-charset", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"application/json", "a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    // Registering the same path again replaces the reply of the round before.
    server.on("GET", "/t", Reply::text(c.bytes, c.content_type));
    auto r = fetch(client, {.url = server.url("/t")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, c.text);
  }
}

// Every request offers the codings this libcurl decodes; one that asks for
// the body as it is (an event stream) offers only "identity". Either way a
// coded answer, from a server that codes regardless, reads decoded.
TEST_F(HttpTest, ContentCodingsOfferedAndDecoded) {
  // gzip of "hello, coded body".
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\x4f\x49\x4d\x51\x48"
      "\xca\x4f\xa9\x04\x00\x99\xd7\xa8\x90\x11\x00\x00\x00",
      37);
  // Sent coded whatever the request offered, so the second round gets gzip although it asked for
  // "identity".
  server.on("GET", "/coded", Reply::text(gzipped).with_header("Content-Encoding", "gzip"));
  for (bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "identity" : "default");
    Request req{.url = server.url("/coded")};
    req.identity_encoding = identity;
    auto r = fetch(client, req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "hello, coded body");
    auto offered = server.last().header_all("Accept-Encoding");
    // Exactly one header, so "identity" replaces the default offer instead of joining it.
    ASSERT_EQ(offered.size(), 1u);
    if (identity)
      EXPECT_EQ(offered[0], "identity");
    else
      EXPECT_NE(offered[0].find("gzip"), std::string::npos) << offered[0];
  }
}

TEST_F(HttpTest, StreamedPiecesArriveBeforeTheBodyEnds) {
  auto stream = Reply::stream({{0ms, "data: 1\n\n"}, {30ms, "data: 2\n"}, {0ms, "\n"}});
  stream.hold_open = true;  // the body never ends by itself
  server.on("GET", "/events", stream);
  auto got = block_on([](Client c, std::string url) -> asio::awaitable<Result<std::string>> {
    Request req{.url = url};
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return fail(resp.error());
    std::string seen;
    // Each event is 9 bytes, which makes 18 in all. Pieces may be cut or joined anywhere on the
    // way, so the loop counts bytes and not pieces.
    while (seen.size() < 18) {
      auto p = co_await resp->next(2s);
      if (!p) co_return fail(p.error());
      // An end or an idle wait is a success with another kind, so it has to be ruled out before
      // the data is used.
      if (p->kind != http::Piece::Kind::data) co_return fail("unexpected end or idle");
      seen += p->data;
    }
    // Nothing more comes: the wait reports idle and the transfer stays usable.
    auto idle = co_await resp->next(50ms);
    if (!idle || idle->kind != http::Piece::Kind::idle) co_return fail("no idle");
    co_return seen;
  }(client, server.url("/events")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "data: 1\n\ndata: 2\n\n");
  // Dropping the response closed the connection.
  EXPECT_TRUE(server.wait_for_client_close(1));
}

TEST_F(HttpTest, LinesAcrossPieces) {
  // The second object is split between two pieces, and "tail" has no line end, so the reader must
  // carry a remainder over and hand out what is left when the body ends.
  server.on("GET", "/ndjson", Reply::stream({{0ms, "{\"a\":1}\n{\"b\""}, {10ms, ":2}\r\n"}, {0ms, "tail"}},
                                            "application/x-ndjson"));
  auto lines = block_on([](Client c, std::string url) -> asio::awaitable<Result<std::vector<std::string>>> {
    Request req{.url = url};
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return fail(resp.error());
    std::vector<std::string> out;
    for (;;) {
      auto l = co_await resp->line();
      if (!l) co_return fail(l.error());
      // Three outcomes: an error, an empty optional at the end of the body, or a line. An empty
      // line is a value, so it does not stop the loop.
      if (!*l) co_return out;
      out.push_back(**l);
    }
  }(client, server.url("/ndjson")));
  ASSERT_TRUE(lines) << lines.error();
  // Only "\n" ends a line and is removed; the "\r" before it stays for the caller to deal with.
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}\r", "tail"}));
}

TEST_F(HttpTest, AbortClosesTheConnection) {
  auto stream = Reply::stream({{0ms, "first"}});
  stream.hold_open = true;
  server.on("GET", "/hold", stream);
  auto r = block_on([](Client c, std::string url) -> asio::awaitable<Result<std::string>> {
    Request req{.url = url};
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return fail(resp.error());
    // Waits for a first piece, so the abort hits a transfer whose body is under way.
    auto p = co_await resp->next();
    if (!p) co_return fail(p.error());
    resp->abort();
    auto after = co_await resp->next();
    // Reading on must give an error at once; an end of body would make the aborted transfer look
    // complete.
    if (after) co_return fail("read after abort succeeded");
    co_return p->data;
  }(client, server.url("/hold")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "first");
  EXPECT_TRUE(server.wait_for_client_close(1));
  // The pool still works afterwards, on a new connection.
  server.on("GET", "/k", Reply::text("k"));
  ASSERT_TRUE(fetch(client, {.url = server.url("/k")}));
  // The aborted connection still had an unfinished body on it and cannot be reused, so the second
  // request opens a new one.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpTest, CancelledWaitsCloseTheConnection) {
  auto slow = Reply::text("late");
  slow.head_delay = 5s;
  server.on("GET", "/slow", slow);
  auto stream = Reply::stream({{0ms, "first"}});
  stream.hold_open = true;
  server.on("GET", "/hold", stream);

  // Waiting for the head, bounded by a deadline that cancels the wait.
  auto head = block_on([](Client c, std::string url) -> asio::awaitable<bool> {
    Request req{.url = url};
    // No value means that the deadline passed first. The 50 ms are far below the server's 5 s, so
    // the wait is cancelled before the head arrives.
    auto r = co_await within(50ms, c.send(std::move(req)));
    co_return r.has_value();
  }(client, server.url("/slow")));
  EXPECT_FALSE(head);
  EXPECT_TRUE(server.wait_for_client_close(1));

  // Waiting for body bytes, likewise.
  auto body = block_on([](Client c, std::string url) -> asio::awaitable<Result<bool>> {
    Request req{.url = url};
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return fail(resp.error());
    auto first = co_await resp->next();
    if (!first) co_return fail(first.error());
    // The first piece has been read and the server sends nothing more, so this wait can end only
    // through the deadline.
    auto more = co_await within(50ms, resp->next());
    co_return more.has_value();
  }(client, server.url("/hold")));
  ASSERT_TRUE(body) << body.error();
  EXPECT_FALSE(*body);
  // The count runs over the whole test: the first connection was closed by the cancelled send, the
  // second by this cancelled read.
  EXPECT_TRUE(server.wait_for_client_close(2));
}

TEST_F(HttpTest, LargeBodyIsReadWhole) {
  std::string big(5 << 20, 'z');
  // One odd byte in 5 MiB of the same letter shows a shift or a swapped block that the size alone
  // would miss.
  big[12345] = 'q';
  server.on("GET", "/big", Reply::stream({{0ms, big.substr(0, 3 << 20)}, {0ms, big.substr(3 << 20)}},
                                         "application/octet-stream"));
  auto r = fetch(client, {.url = server.url("/big")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body, big);
}

// One table for every "HTTP {}" text: the standard phrase, or the number
// alone for a status that has none.
TEST(HttpStatus, StandardReasonPhrases) {
  // 299, 599 and 0 have no standard phrase and give the bare number, with no blank after it. The
  // phrase for 203 is written without a hyphen, and the comparison is exact.
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},          {203, "203 Non Authoritative Information"},
      {404, "404 Not Found"},   {405, "405 Method Not Allowed"},
      {410, "410 Gone"},        {415, "415 Unsupported Media Type"},
      {418, "418 I'm a teapot"}, {422, "422 Unprocessable Entity"},
      {503, "503 Service Unavailable"}, {299, "299"}, {599, "599"}, {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
  EXPECT_EQ(reason_phrase(599), "");
}

// Every client reads "Retry-After" through one reader: seconds, the three
// date forms, and nothing it cannot read.
TEST(HttpRetryAfter, SecondsAndDates) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  // Delays are capped at one day: 86401 gives 86400, and so does a number too long for any integer
  // type, which must not overflow. Dates count from the fixed time above, so 07:28:30 gives 30,
  // and one already past gives 0, not a negative wait. Signs, fractions and units give no value.
  struct Case {
    const char* value;
    std::optional<long long> seconds;
  } cases[] = {
      {"3", 3},
      {" 120\t", 120},
      {"0", 0},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999999999999", 86400},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30},        // IMF-fixdate
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 60},    // RFC 850
      {"Wed Oct 21 07:28:05 2015", 5},              // asctime
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},         // already past
      {"Thu, 21 Oct 2100 07:28:00 GMT", 86400},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"3 s", std::nullopt},
      {"soon", std::nullopt},
      {"+3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = retry_after(c.value, now);
    // Having no value differs from a wait of 0: the header could not be read, and the caller has
    // to choose its own delay.
    if (!c.seconds) {
      EXPECT_FALSE(got) << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*got).count(), *c.seconds) << c.value;
  }
}

TEST(HttpEncoding, FormAndQuery) {
  // "*", "-", "." and "_" stay as they are, while "~" is encoded, as HTML forms do and plain URL
  // encoding does not.
  EXPECT_EQ(form_encode({{"a b", "*-._~!é"}}), "a+b=*-._%7E%21%C3%A9");
  EXPECT_EQ(with_query("http://h/p", {{"message", "a b"}}), "http://h/p?message=a+b");
  // The address already has a query, so the pairs follow with "&" and not a second "?". With no
  // pairs, as below, nothing is added.
  EXPECT_EQ(with_query("http://h/p?x=1", {{"y", "2"}, {"z", "&"}}), "http://h/p?x=1&y=2&z=%26");
  EXPECT_EQ(with_query("http://h/p", {}), "http://h/p");
  EXPECT_TRUE(valid_header_value("a\tb\x80"));
  // Of the control characters below 0x20 only the tab is allowed; 0x1f is the last of them.
  EXPECT_FALSE(valid_header_value("a\x1f"));
}

}  // namespace
}  // namespace vrem::platform::http
