#include "mail/send/graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "mail/oauth/microsoft.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::graph {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Recorded;
using test::Reply;

// A fake Graph root and token endpoint on one server; tokens "g1", "g2", ...
struct Fixture {
  FakeHttp server;
  std::atomic<int> issued{0};
  microsoft::MicrosoftAuth auth;
  Options options;
  Fixture() {
    server.on("POST", "/token", [this](const Recorded&) {
      int n = ++issued;
      return Reply::json(R"({"access_token":"g)" + std::to_string(n) + R"(","expires_in":3600,"token_type":"Bearer"})");
    });
    auth.user = "ana@contoso.test";
    auth.tokens = microsoft::MsTokens::create("r0");
    auth.client = microsoft::MsClient::create("app-id", microsoft::MsEndpoints{.authorize_url = server.url("/authorize"),
                                                                             .token_url = server.url("/token"),
                                                                             .outlook_resource = "https://outlook.test",
                                                                             .graph_resource = "https://graph.test"})
                      .value();
    options.root = server.url("/v1.0");
  }
  std::vector<Recorded> graph_requests() const {
    std::vector<Recorded> out;
    for (auto& r : server.requests())
      if (r.path != "/token") out.push_back(r);
    return out;
  }
};

TEST(GraphSend, PostsBase64MimeWithBearer) {
  Fixture f;
  f.server.on("POST", "/v1.0/me/sendMail", Reply::status_only(202));
  const std::string mime = "From: a@b\r\nBcc: c@d\r\n\r\nhi\r\n";
  auto r = platform::block_on(send(f.auth, mime, f.options));
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = f.graph_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer g1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(shared::encoding::base64_decode(reqs[0].body), mime);
  EXPECT_EQ(reqs[0].body.find('\n'), std::string::npos);
}

TEST(GraphSend, OneForcedRefreshAfter401Only) {
  struct Case {
    std::vector<int> statuses;
    std::string body;
    std::size_t posts;
    std::optional<std::string> message;
    MailErrorKind kind = MailErrorKind::Final;
  } cases[] = {
      {{401, 200}, "", 2, std::nullopt},
      {{401, 401}, "", 2, "SMTP (saída): a Microsoft recusou o acesso de envio.", MailErrorKind::Auth},
      {{403}, R"({"error":{"code":"ErrorAccessDenied","message":"no"}})", 1,
       "SMTP (saída): a Microsoft não liberou o envio para o Vrem (ErrorAccessDenied). Reconecte a conta e aceite a "
       "permissão de enviar e-mails; se continuar, peça ao TI para aprovar o Vrem."},
      {{500}, "<html>oops</html>", 1, "SMTP (saída): a Microsoft recusou o envio (HTTP 500 Internal Server Error)."},
      {{400}, R"({"error":{"code":"ErrorInvalidRecipients"}})", 1,
       "SMTP (saída): a Microsoft recusou o envio (HTTP 400 Bad Request, ErrorInvalidRecipients)."},
      {{429}, R"({"error":{"code":42}})", 1, "SMTP (saída): a Microsoft recusou o envio (HTTP 429 Too Many Requests)."},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::atomic<std::size_t> n{0};
    f.server.on("POST", "/v1.0/me/sendMail", [&](const Recorded&) {
      int status = c.statuses.at(std::min(n++, c.statuses.size() - 1));
      return status == 200 ? Reply::status_only(200) : Reply::json(c.body, status);
    });
    auto r = platform::block_on(send(f.auth, "x", f.options));
    auto reqs = f.graph_requests();
    EXPECT_EQ(reqs.size(), c.posts);
    if (!c.message) {
      EXPECT_TRUE(r);
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(reqs.back().header("Authorization"), "Bearer g2");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, *c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().detail);
  }
}

TEST(GraphSend, NoAnswerIsConnectionKindWithoutUrlOrToken) {
  Fixture f;
  Reply dropped;
  dropped.drop = Reply::Drop::before_head;
  Reply slow = Reply::status_only(200);
  slow.head_delay = 3000ms;
  f.server.on("POST", "/v1.0/me/sendMail", dropped);
  f.server.on("GET", "/v1.0/me", slow);
  auto r = platform::block_on(send(f.auth, "x", f.options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MailErrorKind::Connection);
  EXPECT_TRUE(r.error().message.starts_with("SMTP (saída): não consegui falar com a Microsoft ("));
  EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("g1"), std::string::npos);
  EXPECT_EQ(f.graph_requests().size(), 1u);

  // The account test reads the user's id; a request silent for its stall time fails.
  f.options.stall = 200ms;
  auto t = platform::block_on(test(f.auth, f.options));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, MailErrorKind::Connection);
  auto reqs = f.graph_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1.0/me?$select=id");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer g1");
}

TEST(GraphSend, FailedTokenRequestSendsNothing) {
  Fixture f;
  f.server.on("POST", "/token", Reply::json(R"({"error":"invalid_grant","error_description":"AADSTS70000: expired"})", 400));
  auto r = platform::block_on(send(f.auth, "x", f.options));
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.graph_requests().empty());
}

TEST(GraphError, Table) {
  EXPECT_EQ(graph_error(403, "").message,
            "SMTP (saída): a Microsoft não liberou o envio para o Vrem (). Reconecte a conta e aceite a permissão de "
            "enviar e-mails; se continuar, peça ao TI para aprovar o Vrem.");
  EXPECT_EQ(graph_error(401, R"({"error":{"code":"InvalidAuthenticationToken"}})").kind, MailErrorKind::Auth);
  EXPECT_EQ(graph_error(503, R"({"error":{"code":""}})").message,
            "SMTP (saída): a Microsoft recusou o envio (HTTP 503 Service Unavailable).");
  EXPECT_EQ(graph_error(599, "{").message, "SMTP (saída): a Microsoft recusou o envio (HTTP 599).");
  EXPECT_EQ(graph_error(404, R"({"error":"x"})").kind, MailErrorKind::Final);
}

}  // namespace
}  // namespace vrem::mail::graph
