/*
 * Drives the complete Google sign-in over real loopback connections, with a fake Google and a fake
 * browser. sign_in() hands its address to the Browser's opener, a browser thread requests it from
 * the Provider, and the redirect leads back to the listener of the flow, which then trades the
 * code at the token endpoint. GoogleState is what flows share: it holds the client, the running
 * flow, the pending grants and the token slots. The last test exercises that state without a flow.
 */
#include "mail/oauth/google_signin.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::google {
namespace {

using oauth::Grant;
using oauth::Opener;
using oauth::SignInTimings;

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Recorded;
using test::Reply;

// Builds a token of three parts separated by dots. Just the middle part carries data; the outer
// two are fillers.
std::string id_token(const std::string& payload) { return "h." + shared::encoding::base64url_encode(payload) + ".s"; }

// The first value under the key, or an empty string when the key is absent, so a missing parameter
// shows up as a failed comparison.
std::string query_value(const Recorded& r, const std::string& key) {
  for (auto& [k, v] : r.query_pairs())
    if (k == key) return v;
  return {};
}

// The fake Google: the authorize endpoint sends the browser back to the
// redirect URI with `redirect_query` (state filled in unless told otherwise).
struct Provider {
  FakeHttp server;
  std::string redirect_query = "code=c0de";
  bool keep_state = true;
  Reply token = Reply::json(R"({"access_token":"at","refresh_token":"rt","scope":"openid https://mail.google.com/","id_token":")" +
                            id_token(R"({"email":"ana@x.com","email_verified":true})") + "\"}");
  Provider() {
    // Both handlers capture this and read the fields when a request arrives, so a test may change
    // redirect_query, keep_state or token after construction. The object must stay where it is
    // while the server runs.
    server.on("GET", "/auth", [this](const Recorded& r) {
      std::string q = redirect_query;
      // Echoes the state of the request, as a real provider does. With keep_state off, the state
      // written in redirect_query is the one that comes back.
      if (keep_state) q += "&state=" + query_value(r, "state");
      return Reply::redirect(query_value(r, "redirect_uri") + "/?" + q);
    });
    server.on("POST", "/token", [this](const Recorded&) { return token; });
  }
  std::shared_ptr<const OAuthClient> client() {
    return OAuthClient::create("cid", std::nullopt,
                               Endpoints{.authorize_url = server.url("/auth"), .token_url = server.url("/token")})
        .value();
  }
};

// Plays the user's browser: follows the address on a thread of its own.
struct Browser {
  std::vector<std::thread> threads;
  std::vector<std::string> opened;
  // Guards the two vectors: the opener may run on an executor thread while the test reads opened.
  std::mutex m;
  bool follow = true;
  Opener opener() {
    // Returns at once and leaves the request to a new thread. The request ends at the flow's own
    // listener, so following it inside the opener would make the flow wait for itself.
    return [this](const std::string& url) -> Status {
      std::lock_guard lock(m);
      opened.push_back(url);
      if (follow)
        threads.emplace_back([url] {
          auto client = platform::http::Client::create().value();
          platform::http::Request req;
          req.url = url;
          // Follows the redirect as well, so this one call visits the authorize endpoint and then
          // the loopback listener.
          auto resp = platform::block_on(client.send(std::move(req)));
          if (resp) (void)platform::block_on(resp->bytes());
        });
      return {};
    };
  }
  // Joining is required, since destroying a joinable std::thread ends the program. The tests
  // declare the Browser after the Provider, so the threads finish while the fake server is still
  // up.
  ~Browser() {
    for (auto& t : threads) t.join();
  }
};

// Shrunk bounds, for flows that end when the browser wait runs out.
SignInTimings quick() {
  SignInTimings t;
  t.browser = 500ms;
  t.loopback.read = 200ms;
  return t;
}

// Bounds for flows the browser answers: nothing waits for them to pass, and a
// loaded machine may take longer than quick()'s to follow the redirect.
SignInTimings answered() {
  SignInTimings t;
  t.browser = 10s;
  return t;
}

// Runs one flow to its end on the calling thread. The hint has blanks around it to show that they
// are trimmed on the way to the authorize request.
Result<Grant> run(GoogleState& state, Browser& browser, SignInTimings timings = answered()) {
  auto flow = sign_in(state, browser.opener(), std::string(" ana@x.com "), mail_scopes(), timings);
  return platform::block_on(std::move(flow));
}

TEST(GoogleSignIn, FullFlowAgainstTheFakes) {
  Provider p;
  GoogleState state;
  state.set_client(p.client());
  Browser browser;
  auto grant = run(state, browser);
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->email, "ana@x.com");
  EXPECT_EQ(grant->refresh_token, "rt");
  // Same redirect URI in both requests; S256 challenge of the verifier sent.
  auto requests = p.server.requests();
  // One authorize request and one token request. The redirect in between goes to the flow's
  // listener and is not seen by this server.
  ASSERT_EQ(requests.size(), 2u);
  std::string redirect = query_value(requests[0], "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(query_value(requests[0], "login_hint"), "ana@x.com");
  std::string verifier;
  for (auto& [k, v] : requests[1].form_pairs()) {
    if (k == "redirect_uri") {
      EXPECT_EQ(v, redirect);
    }
    if (k == "code") {
      EXPECT_EQ(v, "c0de");
    }
    if (k == "code_verifier") verifier = v;
  }
  // 64 characters is what 48 bytes give in base64url: 48 / 3 * 4.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(query_value(requests[0], "code_challenge"), pkce_challenge(verifier));
  EXPECT_EQ(query_value(requests[0], "code_challenge_method"), "S256");
}

TEST(GoogleSignIn, Failures) {
  struct Case {
    std::string name;
    std::string redirect_query;
    bool keep_state;
    std::optional<Reply> token;
    bool follow;
    std::string text;
  };
  // An empty token keeps the Provider's good answer. The forged state is refused by the listener,
  // which goes on waiting, so that case ends with the same time-out text as no answer at all. The
  // text speaks of five minutes whatever bound the test sets.
  std::vector<Case> cases{
      {"denied", "error=access_denied", true, std::nullopt, true, "Você não autorizou o acesso."},
      {"wrong state", "code=x&state=forged", false, std::nullopt, true,
       "O login com Google expirou (5 minutos sem resposta). Tente de novo."},
      {"no browser answer", "", true, std::nullopt, false,
       "O login com Google expirou (5 minutos sem resposta). Tente de novo."},
      {"missing scope", "code=c", true,
       Reply::json(R"({"access_token":"a","refresh_token":"r","scope":"openid email","id_token":"a.b"})"), true,
       "Você não marcou a permissão de acesso ao Gmail. Entre de novo e marque a opção de ler, escrever e enviar "
       "e-mails."},
      {"token error", "code=c", true, Reply::json(R"({"error":"invalid_grant"})", 400), true,
       "O código do Google expirou ou já foi usado; entre de novo."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.redirect_query = c.redirect_query;
    p.keep_state = c.keep_state;
    if (c.token) p.token = *c.token;
    GoogleState state;
    state.set_client(p.client());
    Browser browser;
    browser.follow = c.follow;
    // These flows can end only by running out of time, so they get the short bound. The others get
    // the long one, so that a slow machine does not turn their error into a time-out.
    bool expires = !c.follow || !c.keep_state;
    auto grant = run(state, browser, expires ? quick() : answered());
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error(), c.text);
  }
}

TEST(GoogleSignIn, NoClientFailsAtOnce) {
  GoogleState state;
  EXPECT_FALSE(state.has_client());
  Browser browser;
  auto grant = run(state, browser);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), "Configure o acesso ao Google (ID e chave do cliente OAuth) para entrar com Google.");
  EXPECT_TRUE(browser.opened.empty());
  EXPECT_EQ(state.begin().first, 1u);  // no flow id was used
}

TEST(GoogleSignIn, CancelAndSecondSignIn) {
  Provider p;
  GoogleState state;
  state.set_client(p.client());
  state.cancel();  // nothing running: no effect
  Browser idle;
  idle.follow = false;
  // Ten seconds of browser wait, so that the flows below end by being cancelled and not by the 500
  // ms bound of quick().
  SignInTimings slow = quick();
  slow.browser = 10s;
  // Started on the executor so that this thread can go on while the flow waits for a browser that
  // does not follow the address.
  auto first = asio::co_spawn(asio::make_strand(platform::executor()),
                              sign_in(state, idle.opener(), std::nullopt, mail_scopes(), slow), asio::use_future);
  // Once the address has been opened the flow is under way, and the next sign-in has something to
  // replace. The lock is released on each turn, which lets the opener in.
  while (true) {
    std::lock_guard lock(idle.m);
    if (!idle.opened.empty()) break;
  }
  Browser browser;
  // Starting a second flow on the same state cancels the first, which reports it as a
  // cancellation, while the second completes normally.
  auto second = run(state, browser);
  EXPECT_EQ(first.get().error(), "Login com Google cancelado.");
  ASSERT_TRUE(second) << second.error();

  auto third = asio::co_spawn(asio::make_strand(platform::executor()),
                              sign_in(state, idle.opener(), std::nullopt, mail_scopes(), slow), asio::use_future);
  // The count is two because the first flow's address is still in the list.
  while (true) {
    std::lock_guard lock(idle.m);
    if (idle.opened.size() == 2) break;
  }
  state.cancel();
  EXPECT_EQ(third.get().error(), "Login com Google cancelado.");
}

TEST(GoogleState, PendingSlotsAndClient) {
  GoogleState state;
  state.set_pending_life(100ms);
  Grant g{"rt", "at", std::chrono::steady_clock::now() + 1h, "a@b", ""};
  auto id = state.put_pending(g).value();
  // 32 characters is what 24 bytes give in base64url: 24 / 3 * 4.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(state.pending(id)->refresh_token, "rt");
  EXPECT_EQ(state.pending(id)->refresh_token, "rt");  // reading keeps it
  state.take_pending(id);
  EXPECT_EQ(state.pending(id).error(), "O login com Google expirou; clique em “Entrar com Google” de novo.");
  auto old = state.put_pending(g).value();
  std::this_thread::sleep_for(120ms);  // past the shrunk lifetime
  EXPECT_FALSE(state.pending(old));

  auto slot = state.slot("acc");
  EXPECT_EQ(state.slot("acc"), slot);
  state.seed("acc", auth::AccessToken{"seeded", std::chrono::steady_clock::now() + 1h});
  // Seeding puts a new slot in place instead of filling the old one, so a holder of the earlier
  // pointer keeps the earlier slot.
  EXPECT_NE(state.slot("acc"), slot);
  EXPECT_EQ(state.slot("acc")->token->token, "seeded");
  // A new client drops every slot but keeps the pending sign-ins.
  state.set_pending_life(std::chrono::seconds(900));
  auto kept = state.put_pending(g).value();
  state.set_client(OAuthClient::create("c", std::nullopt, Endpoints{.authorize_url = "a", .token_url = "t"}).value());
  EXPECT_FALSE(state.slot("acc")->token);
  EXPECT_TRUE(state.pending(kept));
  state.forget("acc");
}

}  // namespace
}  // namespace vrem::mail::google
