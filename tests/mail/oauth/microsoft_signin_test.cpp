/*
 * Drives the Microsoft sign-in from end to end against a fake identity platform on loopback.
 * sign_in() passes the authorize address to the Browser, whose thread follows the redirect back to
 * the flow's listener; the flow then posts the code to the token endpoint and builds a Grant.
 * MicrosoftState carries the client, which may be null, the means to cancel a running flow, and
 * the grants and tokens kept afterwards.
 */
#include "mail/oauth/microsoft_signin.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail/oauth/google.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::microsoft {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Recorded;
using test::Reply;

std::string id_token(const std::string& payload) { return "h." + vrem::shared::encoding::base64url_encode(payload) + ".s"; }

// The first value under the key, or an empty string when there is none. It takes a plain list, so
// it serves both query and form pairs.
std::string value_of(const test::HeaderList& pairs, const std::string& key) {
  for (auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

// The fake identity platform: the authorize endpoint sends the browser back
// with `redirect_query` and the issued state.
struct Platform {
  FakeHttp server;
  std::string redirect_query = "code=c0de";
  // The preferred_username claim stands where an e-mail would be, and the grant takes its address
  // from it. The scope names the same Outlook resource that client() sets up.
  Reply token = Reply::json(
      R"({"access_token":"at","refresh_token":"rt","scope":"https://outlook.test/IMAP.AccessAsUser.All offline_access","id_token":")" +
      id_token(R"({"preferred_username":"ana@contoso.test","name":"Ana"})") + "\"}");
  Platform() {
    // Reads redirect_query at the time of the request, so a test may change it after construction.
    // The state is appended in every case, errors included, because the listener refuses a
    // redirect without it.
    server.on("GET", "/authorize", [this](const Recorded& r) {
      auto q = r.query_pairs();
      return Reply::redirect(value_of(q, "redirect_uri") + "/?" + redirect_query + "&state=" + value_of(q, "state"));
    });
    server.on("POST", "/token", [this](const Recorded&) { return token; });
  }
  std::shared_ptr<const MsClient> client() {
    // The two resources have different hosts, which lets a test tell a scope for mail from one for
    // Graph.
    return MsClient::create("app", MsEndpoints{.authorize_url = server.url("/authorize"),
                                               .token_url = server.url("/token"),
                                               .outlook_resource = "https://outlook.test",
                                               .graph_resource = "https://graph.test"})
        .value();
  }
};

struct Browser {
  std::vector<std::thread> threads;
  std::vector<std::string> opened;
  std::mutex m;
  bool follow = true;
  oauth::Opener opener() {
    // Records the address and returns without waiting. The request needs a thread of its own
    // because it ends at the listener of the very flow that called the opener.
    return [this](const std::string& url) -> Status {
      std::lock_guard lock(m);
      opened.push_back(url);
      if (follow)
        threads.emplace_back([url] {
          auto client = platform::http::Client::create().value();
          platform::http::Request req;
          req.url = url;
          auto resp = platform::block_on(client.send(std::move(req)));
          if (resp) (void)platform::block_on(resp->bytes());
        });
      return {};
    };
  }
  // Takes the lock, so a test may poll it while a flow is still running on the executor.
  std::size_t count() {
    std::lock_guard lock(m);
    return opened.size();
  }
  // The threads use the fake platform, so the tests declare the Browser after it: this join then
  // runs before the server is destroyed.
  ~Browser() {
    for (auto& t : threads) t.join();
  }
};

// Shrunk bounds, so that the time-out case takes half a second instead of minutes.
oauth::SignInTimings quick() {
  oauth::SignInTimings t;
  t.browser = 500ms;
  t.loopback.read = 200ms;
  return t;
}

TEST(MicrosoftSignIn, FullFlow) {
  Platform p;
  MicrosoftState state(p.client());
  Browser browser;
  auto grant = platform::block_on(sign_in(state, browser.opener(), std::nullopt, quick()));
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->email, "ana@contoso.test");
  EXPECT_EQ(grant->name, "Ana");
  auto requests = p.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto form = requests[1].form_pairs();
  EXPECT_EQ(value_of(form, "redirect_uri"), value_of(requests[0].query_pairs(), "redirect_uri"));
  // The token request names the Outlook resource and no Graph scope.
  EXPECT_EQ(value_of(form, "scope"), "https://outlook.test/IMAP.AccessAsUser.All offline_access");
  // The challenge sent first must be the one derived from the verifier sent later, or a real
  // provider would refuse the code.
  EXPECT_EQ(google::pkce_challenge(value_of(form, "code_verifier")),
            value_of(requests[0].query_pairs(), "code_challenge"));
  // The way of a finished sign-in: the grant waits under an id, is read to seed the account, and
  // is then taken away, after which the id gives the expired text. The seeded refresh token "rt"
  // wins over the "ignored" one passed to tokens().
  auto id = state.put_pending(*grant).value();
  state.seed("acc", state.pending(id).value());
  EXPECT_EQ(state.tokens("acc", "ignored")->refresh, "rt");
  state.take_pending(id);
  EXPECT_EQ(state.pending(id).error(), "O login com Microsoft expirou; clique em “Entrar com Microsoft” de novo.");
}

TEST(MicrosoftSignIn, Failures) {
  struct Case {
    std::string name;
    std::string redirect_query;
    std::optional<Reply> token;
    bool follow;
    std::string text;
  };
  // The Graph scope alone is not enough, since the IMAP permission is missing. In "no refresh"
  // that permission is in upper case under another prefix and still counts, so the flow gets as
  // far as the missing refresh token. An empty token keeps the platform's good answer, which the
  // declined and time-out cases never ask for.
  std::vector<Case> cases{
      {"declined", "error=access_denied&error_description=AADSTS65004%3A+declined", std::nullopt, true,
       "Você não aceitou as permissões do Vrem. Clique em “Entrar com Microsoft” de novo e aceite para conectar a conta."},
      {"no imap", "code=c",
       Reply::json(R"({"access_token":"a","refresh_token":"r","scope":"https://graph.test/Mail.Send offline_access","id_token":"a.b"})"),
       true, "A Microsoft não liberou a leitura do e-mail (IMAP) para o Vrem. Entre de novo e aceite as permissões."},
      {"no refresh", "code=c", Reply::json(R"({"access_token":"a","scope":"X/IMAP.ACCESSASUSER.ALL"})"), true,
       "A Microsoft não devolveu a autorização permanente; entre de novo."},
      {"expired code", "code=c", Reply::json(R"({"error":"invalid_grant"})", 400), true,
       "O código da Microsoft expirou ou já foi usado; entre de novo."},
      {"time-out", "code=c", std::nullopt, false,
       "O login com Microsoft expirou (5 minutos sem resposta). Tente de novo."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p;
    p.redirect_query = c.redirect_query;
    if (c.token) p.token = *c.token;
    MicrosoftState state(p.client());
    Browser browser;
    browser.follow = c.follow;
    auto grant = platform::block_on(sign_in(state, browser.opener(), std::nullopt, quick()));
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error(), c.text);
  }
}

TEST(MicrosoftSignIn, NoClientAndCancel) {
  // A null client stands for a computer where this sign-in is not set up; the flow must fail
  // before it opens a browser.
  MicrosoftState none(nullptr);
  Browser browser;
  EXPECT_EQ(platform::block_on(sign_in(none, browser.opener(), std::nullopt, quick())).error(),
            "O login com Microsoft não está disponível neste computador.");
  EXPECT_EQ(browser.count(), 0u);

  Platform p;
  MicrosoftState state(p.client());
  Browser idle;
  idle.follow = false;
  auto slow = quick();
  // Long enough that the flow is still waiting when it is cancelled.
  slow.browser = 10s;
  auto first = asio::co_spawn(asio::make_strand(platform::executor()),
                              sign_in(state, idle.opener(), std::nullopt, slow), asio::use_future);
  while (idle.count() == 0) std::this_thread::yield();
  // Sent after the address has been opened, so there is a running flow to cancel.
  state.cancel();
  EXPECT_EQ(first.get().error(), "Login com Microsoft cancelado.");
}

}  // namespace
}  // namespace vrem::mail::microsoft
