// The ERP REST client: URL joining, shared headers, bodies, failure texts and
// the sharing between copies and detached clients, against a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "api/rest_client.hpp"
#include "platform/runtime.hpp"
#include "support/fake_http.hpp"

using vrem::Result;
using vrem::api::RestClient;
using vrem::platform::block_on;
using vrem::test::FakeHttp;
using vrem::test::Reply;
using nlohmann::json;

namespace {

Result<json> get(const RestClient& c, std::string path) { return block_on(c.get(std::move(path))); }

class RestClientTest : public ::testing::Test {
 protected:
  FakeHttp server;
  RestClient client{server.url()};
  void SetUp() override { server.fallback([](const auto&) { return Reply::json(R"({"ok":true})"); }); }
};

}  // namespace

TEST_F(RestClientTest, SharedHeadersFollowTokenAndLocale) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> locale;
    std::optional<std::string> authorization;  // as received (the server trims blanks)
    std::optional<std::string> accept_language;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"token and locale", "abc.def", "pt-BR", "Bearer abc.def", "pt-BR"},
      {"empty token is still a token", "", std::nullopt, "Bearer", std::nullopt},
      {"token with a line feed is left out", "abc\ndef", "es", std::nullopt, "es"},
      {"empty locale is sent empty", std::nullopt, "", std::nullopt, ""},
      {"locale with a control byte is left out", "t", "pt\x01", "Bearer t", std::nullopt},
      {"tab and bytes from 0x80 are allowed", "t\xC3\xA7", "pt\tBR", "Bearer t\xC3\xA7", "pt\tBR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear();
    block_on(client.set_jwt(c.token));
    block_on(client.set_locale(c.locale));
    EXPECT_EQ(block_on(client.has_jwt()), c.token.has_value());
    auto r = get(client, "/app/domains");
    ASSERT_TRUE(r) << r.error();
    auto req = server.last();
    EXPECT_EQ(req.header("Authorization"), c.authorization);
    EXPECT_EQ(req.header("Accept-Language"), c.accept_language);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "*/*");
    EXPECT_FALSE(req.header("User-Agent"));
  }
}

TEST_F(RestClientTest, UrlIsBaseFollowedByPath) {
  block_on(client.set_base_url(server.url("/")));
  ASSERT_TRUE(get(client, "/app/domains"));
  EXPECT_EQ(server.last().target, "//app/domains");
  block_on(client.set_base_url(server.url("/api")));
  ASSERT_TRUE(get(client, "/searches-data-units?qty_docs_page=20"));
  EXPECT_EQ(server.last().target, "/api/searches-data-units?qty_docs_page=20");
  EXPECT_EQ(block_on(client.base_url()), server.url("/api"));
}

TEST_F(RestClientTest, QueryAndFormEncoding) {
  auto r = block_on(client.get_with_query("/q", {{"domain", ""}, {"message", "a b"}, {"x", "ç*&"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.last().target, "/q?message=a+b&x=%C3%A7*%26");
  ASSERT_TRUE(block_on(client.get_with_query("/q?page=2", {{"a", "1"}})));
  EXPECT_EQ(server.last().target, "/q?page=2&a=1");
  ASSERT_TRUE(block_on(client.get_with_query("/q", {{"a", ""}, {"b", ""}})));
  EXPECT_EQ(server.last().target, "/q");

  block_on(client.set_jwt("tk"));
  ASSERT_TRUE(block_on(client.post_form("/login", {{"username", "ana maria"}, {"password", "p&=ç"}, {"database_name", "acme"}})));
  auto form = server.last();
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.body, "username=ana+maria&password=p%26%3D%C3%A7&database_name=acme");
  EXPECT_EQ(form.header_all("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(form.header("Authorization"), "Bearer tk");

  ASSERT_TRUE(block_on(client.post("/admin/users/1/impersonate", json{{"z", 1}, {"database_name", "acme"}})));
  auto post = server.last();
  EXPECT_EQ(post.body, R"({"database_name":"acme","z":1})");
  EXPECT_EQ(post.header_all("Content-Type"), std::vector<std::string>{"application/json"});
}

namespace {

// An error page as nginx writes its own.
Reply proxy_page(int status, const std::string& phrase) {
  std::string title = std::to_string(status) + " " + phrase;
  return Reply::text("<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
                         "</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n",
                     "text/html", status);
}

}  // namespace

TEST_F(RestClientTest, FailureTexts) {
  const std::string dash = " \u2014 ";
  std::string b400(400, 'x');
  std::string b401(401, 'y');
  // Bytes 400 and 401 (1-based) are one two-byte character.
  std::string split = std::string(399, 'z') + "\xC3\xA7" + "tail";
  Reply unread = Reply::text("partial", "text/plain", 500);
  unread.with_header("Content-Length", "100");
  unread.drop = Reply::Drop::after_head;
  struct Case {
    const char* what;
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"401 with body", Reply::json(R"({"detail":"no"})", 401), "401" + dash + R"({"detail":"no"})"},
      {"500 without body", Reply::status_only(500), "500" + dash + "erro interno do servidor (Internal Server Error)"},
      {"500 whose body cannot be read", unread, "500" + dash + "erro interno do servidor (Internal Server Error)"},
      // A reverse proxy's own pages are told in a line, with their title.
      {"proxy 502", proxy_page(502, "Bad Gateway"),
       "502" + dash + "o servidor intermediário não recebeu resposta válida do serviço (página do servidor: "
                      "“502 Bad Gateway”)"},
      {"proxy 504", proxy_page(504, "Gateway Time-out"),
       "504" + dash + "o servidor intermediário esperou demais pela resposta do serviço (página do servidor: "
                      "“504 Gateway Time-out”)"},
      {"proxy 413", proxy_page(413, "Request Entity Too Large"),
       "413" + dash + "pedido grande demais para o servidor (página do servidor: “413 Request Entity Too Large”)"},
      {"proxy 429", proxy_page(429, "Too Many Requests"),
       "429" + dash + "pedidos demais: o servidor pediu uma pausa (página do servidor: “429 Too Many Requests”)"},
      {"html without title, entities in a title",
       Reply::text("<!DOCTYPE html><p>down</p>", "text/html", 503), "503" + dash + "serviço indisponível no momento (Service Unavailable)"},
      {"title with entities and line breaks",
       Reply::text("<html><head><TITLE>\r\n Erro &amp; manuten&ccedil;&atilde;o\n</TITLE></head></html>", "text/html", 500),
       "500" + dash + "erro interno do servidor (página do servidor: “Erro & manutenção”)"},
      {"several lines of plain text", Reply::text("line one\nline two", "text/plain", 418),
       "418" + dash + "o servidor recusou o pedido (I'm a teapot)"},
      {"html page", Reply::text("<html>oi</html>", "text/html"),
       "Parse failed: expected value at line 1 column 1" + dash + "body: <html>oi</html>"},
      {"empty 200", Reply::text("", "application/json"),
       "Parse failed: EOF while parsing a value at line 1 column 0" + dash + "body: "},
      {"204", Reply::status_only(204), "Parse failed: EOF while parsing a value at line 1 column 0" + dash + "body: "},
      {"400 bytes quoted whole", Reply::text(b400), "Parse failed: expected value at line 1 column 1" + dash + "body: " + b400},
      {"401 bytes cut", Reply::text(b401),
       "Parse failed: expected value at line 1 column 1" + dash + "body: " + std::string(400, 'y') + "\u2026"},
      {"cut on a character boundary", Reply::text(split),
       "Parse failed: expected value at line 1 column 1" + dash + "body: " + std::string(399, 'z') + "\u2026"},
      {"latin-1 body decoded", Reply::text("caf\xE9", "text/plain; charset=iso-8859-1", 502), "502" + dash + "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("GET", "/x", c.reply);
    auto r = get(client, "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// get_retried_once asks again after a throttle or a proxy's failure, waiting
// the answer's Retry-After within its bound; other refusals are final.
TEST_F(RestClientTest, ThrottledListingIsAskedOnceMore) {
  struct Case {
    const char* what;
    Reply first;
    bool asked_again;
  };
  const Case cases[] = {
      {"429 with Retry-After", Reply::status_only(429).with_header("Retry-After", "0"), true},
      {"429 asking for an hour, waited within the bound", Reply::status_only(429).with_header("Retry-After", "3600"), true},
      {"503 with a date", Reply::status_only(503).with_header("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"), true},
      {"502 of a proxy", Reply::text("<html></html>", "text/html", 502), true},
      {"404 is final", Reply::status_only(404), false},
      {"401 is final", Reply::status_only(401), false},
  };
  vrem::api::rest_client::Timings t;
  t.retry_wait = std::chrono::milliseconds(10);
  t.retry_wait_max = std::chrono::milliseconds(50);
  RestClient quick{server.url(), t};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> seen = 0;
    server.on("GET", "/me/tenants", [&](const auto&) { return seen++ == 0 ? c.first : Reply::json(R"({"docs":[]})"); });
    auto r = block_on(quick.get_retried_once("/me/tenants"));
    EXPECT_EQ(seen.load(), c.asked_again ? 2 : 1);
    EXPECT_EQ(static_cast<bool>(r), c.asked_again);
  }
  // Throttled twice: the second answer is the failure.
  server.on("GET", "/me/tenants", Reply::status_only(429).with_header("Retry-After", "0"));
  server.clear();
  auto twice = block_on(quick.get_retried_once("/me/tenants"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("429 \u2014 ")) << twice.error();
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RestClientTest, RecordShapeFailuresAndTransportFailures) {
  struct Shape {
    std::string name;
    static constexpr auto json_record() {
      using namespace vrem::shared::codec;
      return record<Shape>("Shape", field("name", &Shape::name));
    }
  };
  server.on("GET", "/rec", Reply::json(R"({"other":1})"));
  auto rec = block_on(client.get<Shape>("/rec"));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "Parse failed: missing field `name` at line 1 column 11 \u2014 body: {\"other\":1}");

  server.on("GET", "/drop", [] {
    Reply r;
    r.drop = Reply::Drop::before_head;
    return r;
  }());
  auto dropped = get(client, "/drop");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "Request failed: error sending request for url (" + server.url("/drop") + ")");

  for (int i = 0; i < 12; ++i) server.on("GET", "/r" + std::to_string(i), Reply::redirect("/r" + std::to_string(i + 1)));
  auto loop = get(client, "/r0");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().starts_with("Request failed: error following redirect for url (")) << loop.error();

  // Not a URL, and a URL of another scheme: nothing is sent.
  auto before = server.request_count();
  block_on(client.set_base_url("abc"));
  auto junk = get(client, "/app/domains");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Request failed: builder error");
  auto junk_health = block_on(client.health());
  ASSERT_FALSE(junk_health);
  EXPECT_EQ(junk_health.error(), "Connection failed: builder error");
  block_on(client.set_base_url("file:///etc"));
  auto file = get(client, "/passwd");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Request failed: builder error for url (file:///etc/passwd)");
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(RestClientTest, HealthCarriesNoSharedHeadersAndHasATimeOut) {
  auto quick = RestClient::create(server.url(), {.health = std::chrono::milliseconds(300)});
  ASSERT_TRUE(quick);
  block_on(quick->set_jwt("secret-token"));
  block_on(quick->set_locale("pt-BR"));
  server.on("GET", "/health", Reply::json("{}"));
  auto ok = block_on(quick->health());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);
  auto req = server.last();
  EXPECT_FALSE(req.header("Authorization"));
  EXPECT_FALSE(req.header("Accept-Language"));
  EXPECT_FALSE(req.header("Content-Type"));

  server.on("GET", "/health", Reply::text("down", "text/plain", 503));
  auto down = block_on(quick->health());
  ASSERT_TRUE(down);
  EXPECT_FALSE(*down);

  Reply slow = Reply::json("{}");
  slow.head_delay = std::chrono::milliseconds(2000);
  server.on("GET", "/health", slow);
  auto late = block_on(quick->health());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Connection failed: ")) << late.error();
}

TEST_F(RestClientTest, CopiesShareEverythingDetachedClientsOnlyTheirToken) {
  block_on(client.set_jwt("primary"));
  RestClient copy = client;
  RestClient other = client.detached("second");
  block_on(copy.set_locale("es"));
  block_on(client.set_base_url(server.url("/v2")));
  EXPECT_EQ(block_on(other.get_jwt()), "second");
  EXPECT_EQ(block_on(client.get_jwt()), "primary");

  ASSERT_TRUE(get(other, "/x"));
  auto req = server.last();
  EXPECT_EQ(req.target, "/v2/x");
  EXPECT_EQ(req.header("Authorization"), "Bearer second");
  EXPECT_EQ(req.header("Accept-Language"), "es");

  block_on(other.set_jwt(std::nullopt));
  EXPECT_FALSE(block_on(other.has_jwt()));
  EXPECT_EQ(block_on(copy.get_jwt()), "primary");
  // One pool: the detached client reused the connection of the others.
  ASSERT_TRUE(get(client, "/y"));
  EXPECT_EQ(server.connections_accepted(), 1u);
}
