/*
 * Runs the Microsoft sign-in and token code against a fake HTTP server and checks the exact texts
 * and requests that come out. The first tests call functions directly: the authorize URL, the
 * error texts and the identity read from an ID token. The others go through access_token, which
 * answers from a token cached per purpose or sends the shared refresh token to the server. A
 * rotated refresh token passes to on_renew, and the next refresh must send it, so the tests follow
 * the chain r0, r1, r2 in requests and stores alike. Refusals are remembered by the tokens object,
 * so each failure case starts from a new fixture.
 */
#include "mail/oauth/microsoft.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "mail/oauth/google.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::microsoft {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Recorded;
using test::Reply;

// Gives the first value posted under the key. A missing field and an empty one both come back as
// "", so a comparison with a non-empty text fails for either.
std::string field(const Recorded& r, const std::string& key) {
  for (auto& [k, v] : r.form_pairs())
    if (k == key) return v;
  return {};
}

// The renewal callback captures this, so a fixture has to stay where it was built and must not be
// copied or moved. The server is declared first because the constructor needs its URL, and it is
// therefore destroyed last.
struct Fixture {
  FakeHttp server;
  std::shared_ptr<const MsClient> client;
  MicrosoftAuth auth;
  std::vector<std::string> renewed;
  Fixture() {
    client = MsClient::create("app-id", MsEndpoints{.authorize_url = "https://login.test/common/oauth2/v2.0/authorize",
                                                     .token_url = server.url("/token"),
                                                     .outlook_resource = "https://outlook.test",
                                                     .graph_resource = "https://graph.test"})
                 .value();
    auth.user = "ana@contoso.test";
    // The refresh token every fixture starts with. The fake replies number theirs from r1, so
    // seeing r0 in a request means no rotation had taken effect yet.
    auth.tokens = MsTokens::create("r0");
    auth.client = client;
    // The lambda is a coroutine that reaches this through its closure, not through its frame. The
    // shared pointer owns that closure and has to keep it alive until the coroutine ends.
    auth.on_renew = std::make_shared<const std::function<asio::awaitable<void>(std::string)>>(
        [this](std::string t) -> asio::awaitable<void> {
          renewed.push_back(std::move(t));
          co_return;
        });
  }
  // Blocks the test until the coroutine is done, so calls made through here run strictly one after
  // another. Tests that need overlapping calls use co_spawn instead.
  std::expected<std::string, MailError> get(TokenPurpose p, bool force = false) {
    return platform::block_on(auth.access_token(p, force));
  }
};

TEST(MicrosoftClient, AuthorizeUrl) {
  Fixture f;
  std::string base =
      "https://login.test/common/oauth2/v2.0/authorize?client_id=app-id&redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2F"
      "&response_type=code&response_mode=query&scope=openid%20email%20profile%20offline_access%20https%3A%2F%2F"
      "outlook.test%2FIMAP.AccessAsUser.All%20https%3A%2F%2Fgraph.test%2FMail.Send%20https%3A%2F%2Fgraph.test%2F"
      "User.Read%20https%3A%2F%2Fgraph.test%2FMail.ReadWrite&code_challenge=c&code_challenge_method=S256&state=s&prompt=select_account";
  // No hint and a blank hint must give the same URL, with no empty login_hint at its end.
  EXPECT_EQ(f.client->authorize_url("http://127.0.0.1:8/", "c", "s", std::nullopt), base);
  EXPECT_EQ(f.client->authorize_url("http://127.0.0.1:8/", "c", "s", "  "), base);
  EXPECT_EQ(f.client->authorize_url("http://127.0.0.1:8/", "c", "s", " a@b "), base + "&login_hint=a%40b");
  // The bytes are U+00A0 before the address and U+3000 after it, so trimming has to know Unicode
  // spaces and not only ASCII ones. The literal is split after \xA0 because the "a" that follows
  // would otherwise be read as another hex digit.
  EXPECT_EQ(f.client->authorize_url("http://127.0.0.1:8/", "c", "s", "\xC2\xA0" "a@b\xE3\x80\x80"),
            base + "&login_hint=a%40b");
  // A hint made of nothing but a U+3000 space trims to empty and counts as no hint.
  EXPECT_EQ(f.client->authorize_url("http://127.0.0.1:8/", "c", "s", "\xE3\x80\x80"), base);
}

TEST(MicrosoftClient, ErrorTexts) {
  // What a refresh refusal is, by its AADSTS number first and its code next.
  struct Kinds {
    std::string code, description;
    TokenError::Kind kind;
  };
  // The same code lands in different kinds depending on the number: invalid_grant alone is
  // Expired, with AADSTS65001 it is AdminConsent and with AADSTS53003 it is Policy. The number is
  // found in the middle of a text too, as in "x AADSTS65001 y". Without a number the code decides,
  // so a bare interaction_required is SignIn.
  std::vector<Kinds> kinds{
      {"invalid_grant", "", TokenError::Kind::Expired},
      {"invalid_grant", "AADSTS50173: The provided grant has expired due to it being revoked", TokenError::Kind::Expired},
      {"invalid_grant", "AADSTS700082: The refresh token has expired due to inactivity.", TokenError::Kind::Expired},
      {"invalid_grant", "x AADSTS65001 y", TokenError::Kind::AdminConsent},
      {"invalid_grant", "AADSTS53003: Access has been blocked by Conditional Access policies.", TokenError::Kind::Policy},
      {"invalid_grant", "AADSTS53000: Device is not in required device state: compliant.", TokenError::Kind::Policy},
      {"interaction_required", "AADSTS53001: Device is not in required device state: domain_joined.",
       TokenError::Kind::Policy},
      {"invalid_grant", "AADSTS50076: Due to a configuration change made by your administrator, you must use multi-factor authentication.",
       TokenError::Kind::SignIn},
      {"interaction_required", "AADSTS50079: The user is required to use multi-factor authentication.",
       TokenError::Kind::SignIn},
      {"interaction_required", "", TokenError::Kind::SignIn},
      {"consent_required", "", TokenError::Kind::Expired},
  };
  for (auto& k : kinds) EXPECT_EQ(token_error(k.code, k.description).kind, k.kind) << k.description;
  // With neither a known number nor a known code, the kind is Other and the code itself serves as
  // the text.
  auto other = token_error("temporarily_unavailable", "");
  EXPECT_EQ(other.kind, TokenError::Kind::Other);
  EXPECT_EQ(other.text, "temporarily_unavailable");

  struct Case {
    std::string code, description, message;
  };
  // The code "x" means nothing by itself, so those rows show the number choosing the message. In
  // the server_error rows the description is trimmed and cut at its first period: " First
  // sentence. Trace ID: 1" leaves "First sentence". One that starts with a period leaves nothing,
  // and the code is shown in its place.
  std::vector<Case> cases{
      {"x", "AADSTS90095: need admin", "A sua empresa precisa aprovar o Vrem uma vez. Envie ao TI o link de aprovação que aparece no formulário e tente de novo depois."},
      {"x", "AADSTS65004: declined", "Você não aceitou as permissões do Vrem. Clique em “Entrar com Microsoft” de novo e aceite para conectar a conta."},
      {"x", "AADSTS53003: blocked", "Uma regra da sua empresa (Acesso Condicional) bloqueou o login neste computador. Fale com o TI."},
      {"x", "AADSTS700016: app", "A Microsoft não encontrou o app Vrem. Atualize o Vrem Client."},
      {"access_denied", "", "O login não foi concluído. Se a Microsoft pediu aprovação do administrador, envie ao TI o link de aprovação que aparece abaixo e tente de novo depois que ele aprovar."},
      {"server_error", " First sentence. Trace ID: 1\r\nmore", "A Microsoft recusou o login (First sentence)."},
      {"server_error", ".starts with a period", "A Microsoft recusou o login (server_error)."},
  };
  for (auto& c : cases) EXPECT_EQ(redirect_error(c.code, c.description), c.message) << c.description;
}

TEST(MicrosoftClient, Identity) {
  // Builds the three dot-separated parts of a JWT with the payload in the middle as base64url. The
  // outer parts are fixed letters, so the results below differ by payload alone.
  auto token = [](const std::string& payload) { return "h." + vrem::shared::encoding::base64url_encode(payload) + ".s"; };
  // The address is trimmed, but the name is handed on with its spaces.
  auto a = identity_from_id_token(token(R"({"email":" ana@x.com ","name":" Ana "})")).value();
  EXPECT_EQ(a.first, "ana@x.com");
  EXPECT_EQ(a.second, " Ana ");
  // An email that is not an address, here "nope", is passed over for preferred_username, which is
  // trimmed in the same way.
  EXPECT_EQ(identity_from_id_token(token(R"({"email":"nope","preferred_username":" u@x.com"})"))->first, "u@x.com");
  // A readable payload without a usable address has its own message, apart from the one for a
  // token that cannot be read.
  EXPECT_EQ(identity_from_id_token(token(R"({"email":"nope"})")).error(), "A Microsoft não informou o e-mail da conta.");
  EXPECT_EQ(identity_from_id_token("nodot").error(), "A Microsoft devolveu uma identidade inválida.");
  // A number where text belongs makes the whole identity invalid. A null, tested further down,
  // only counts as absent and lets preferred_username step in.
  EXPECT_EQ(identity_from_id_token(token(R"({"email":5})")).error(), "A Microsoft devolveu uma identidade inválida.");
  // This payload is an ordinary literal because a raw one would keep the \x escapes as text. They
  // stand for U+00A0 and U+3000, which are trimmed from the address.
  EXPECT_EQ(identity_from_id_token(token("{\"email\":\"\xC2\xA0" "ana@x.com\xE3\x80\x80\"}"))->first, "ana@x.com");
  EXPECT_EQ(identity_from_id_token(token(R"({"email":null,"preferred_username":"u@x.com"})"))->first, "u@x.com");
  // A member given twice, or a payload that is no object, is no identity.
  for (std::string payload : {R"({"email":"a@x.com","email":"b@x.com"})",
                              R"({"name":"A","email":"a@x.com","name":"B"})", R"(["a@x.com",null,"A"])",
                              R"({"email":"a@x.com"} x)"})
    EXPECT_EQ(identity_from_id_token(token(payload)).error(), "A Microsoft devolveu uma identidade inválida.")
        << payload;
}

TEST(MicrosoftTokens, RotationIsStoredBeforeTheNewTokenIsUsed) {
  Fixture f;
  // Counts requests from 1, so aN and rN name the request that produced them. Being atomic, it
  // does not depend on which thread runs the handler.
  std::atomic<int> n{0};
  f.server.on("POST", "/token", [&](const Recorded&) {
    int i = ++n;
    return Reply::json(fmt::format(R"({{"access_token":"a{}","refresh_token":"r{}","expires_in":3600}})", i, i));
  });
  EXPECT_EQ(f.get(TokenPurpose::Imap).value(), "a1");
  // The callback has already finished when get returns a1. If the token were handed out before the
  // store, a crash in between could leave only the replaced r0 on disk.
  EXPECT_EQ(f.renewed, std::vector<std::string>{"r1"});
  EXPECT_EQ(field(f.server.last(), "refresh_token"), "r0");
  // A refresh names the scopes of a single resource plus offline_access.
  EXPECT_EQ(field(f.server.last(), "scope"), "https://outlook.test/IMAP.AccessAsUser.All offline_access");
  EXPECT_EQ(f.server.last().form_pairs().back().first, "client_id");
  EXPECT_EQ(f.get(TokenPurpose::Imap).value(), "a1");  // cached
  // Graph has its own cached token, so a1 does not serve it. Its request must send r1, because the
  // refresh token is common to both purposes.
  EXPECT_EQ(f.get(TokenPurpose::Graph).value(), "a2");
  EXPECT_EQ(field(f.server.last(), "refresh_token"), "r1");
  // Mail.ReadWrite is part of the authorize URL but not of this refresh scope.
  EXPECT_EQ(field(f.server.last(), "scope"), "https://graph.test/Mail.Send https://graph.test/User.Read offline_access");
  EXPECT_EQ(f.renewed, (std::vector<std::string>{"r1", "r2"}));
}

// on_renew runs only for a refresh token that is non-empty and differs from the one in use. The
// first reply repeats r0 and the second sends an empty text, so neither may reach the store.
TEST(MicrosoftTokens, SameOrEmptyRefreshTokenCallsNothing) {
  Fixture f;
  f.server.on("POST", "/token", Reply::json(R"({"access_token":"a","refresh_token":"r0","expires_in":30})"));
  f.get(TokenPurpose::Imap);
  f.server.on("POST", "/token", Reply::json(R"({"access_token":"a","refresh_token":""})"));
  f.get(TokenPurpose::Imap);  // 30 s lifetime: refreshed again
  EXPECT_EQ(f.server.request_count(), 2u);
  EXPECT_TRUE(f.renewed.empty());
}

// Both purposes draw on one refresh token, so their refreshes have to take turns. If both read the
// token at once, the second request would send r0 again after the server had replaced it.
TEST(MicrosoftTokens, ConcurrentPurposesRefreshInTurnWithTheRotatedToken) {
  Fixture f;
  std::atomic<int> n{0};
  f.server.on("POST", "/token", [&](const Recorded&) {
    int i = ++n;
    auto r = Reply::json(fmt::format(R"({{"access_token":"a{}","refresh_token":"r{}"}})", i, i));
    // Keeps the first reply back for 50 ms so the second call arrives while the first refresh is
    // still open. Without the delay the calls might never overlap and the test would prove little.
    r.head_delay = 50ms;
    return r;
  });
  // Each call has its own strand, so the executor does not serialize the two. The turn-taking has
  // to come from access_token.
  auto one = asio::co_spawn(asio::make_strand(platform::executor()), f.auth.access_token(TokenPurpose::Imap, false), asio::use_future);
  auto two = asio::co_spawn(asio::make_strand(platform::executor()), f.auth.access_token(TokenPurpose::Graph, false), asio::use_future);
  ASSERT_TRUE(one.get());
  ASSERT_TRUE(two.get());
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Either purpose may win the race, so only the refresh tokens are checked in order, not the
  // scopes.
  EXPECT_EQ(field(requests[0], "refresh_token"), "r0");
  EXPECT_EQ(field(requests[1], "refresh_token"), "r1");
}

// The store of a rotated refresh token (a keychain write) holds no token
// lock: another refresh of the account goes ahead meanwhile, and the stores
// still come in the order of the rotations.
TEST(MicrosoftTokens, RenewalRunsOutsideTheLocksAndInOrder) {
  Fixture f;
  std::atomic<int> n{0};
  f.server.on("POST", "/token", [&](const Recorded&) {
    int i = ++n;
    return Reply::json(fmt::format(R"({{"access_token":"a{}","refresh_token":"r{}"}})", i, i));
  });
  // An asynchronous mutex lets the store of r1 wait without blocking a thread of the executor,
  // which the second refresh may need.
  platform::AsyncMutex gate;
  auto closed = gate.try_lock();  // the store of r1 waits until it opens
  ASSERT_TRUE(closed);
  // Tells the test thread that the store of r1 has begun.
  std::promise<void> storing_r1;
  // The text is a by-value parameter, so it lives in the coroutine frame across the wait. Only r1
  // stops at the gate; r2 could run straight through, so its place after r1 must come from the
  // order access_token keeps.
  f.auth.on_renew = std::make_shared<const std::function<asio::awaitable<void>(std::string)>>(
      [&](std::string t) -> asio::awaitable<void> {
        if (t == "r1") {
          storing_r1.set_value();
          auto open = co_await gate.lock();
        }
        f.renewed.push_back(std::move(t));
      });
  auto one = asio::co_spawn(asio::make_strand(platform::executor()), f.auth.access_token(TokenPurpose::Imap, false),
                            asio::use_future);
  // The second refresh starts only once the store of r1 is under way: had
  // it started earlier, its rotation could reach the store first and r1,
  // overtaken, would rightly never be stored.
  ASSERT_EQ(storing_r1.get_future().wait_for(5s), std::future_status::ready);
  // So far only the IMAP refresh has reached the server, so the next request must belong to Graph.
  ASSERT_EQ(f.server.request_count(), 1u);
  auto two = asio::co_spawn(asio::make_strand(platform::executor()), f.auth.access_token(TokenPurpose::Graph, false),
                            asio::use_future);
  ASSERT_TRUE(f.server.wait_for_requests(2));  // while the store of r1 still waits
  // The rotated token is used from memory before its store has finished.
  EXPECT_EQ(field(f.server.requests()[1], "refresh_token"), "r1");
  // Releases the gate. The store of r1 can finish now, and the one of r2 has to follow it.
  closed.reset();
  EXPECT_EQ(one.get().value(), "a1");
  EXPECT_EQ(two.get().value(), "a2");
  EXPECT_EQ(f.renewed, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(f.auth.tokens->refresh, "r2");
}

TEST(MicrosoftTokens, SeededImapNeedsNoRequestGraphDoes) {
  Fixture f;
  // A sign-in grant carries a refresh token and a first access token. The expiry is an hour ahead,
  // far enough for the access token to be reused.
  oauth::Grant g{"rg", "seed", std::chrono::steady_clock::now() + 1h, "a@b", ""};
  f.auth.tokens = MsTokens::seeded(g);
  f.server.on("POST", "/token", Reply::json(R"({"access_token":"g"})"));
  EXPECT_EQ(f.get(TokenPurpose::Imap).value(), "seed");
  EXPECT_EQ(f.server.request_count(), 0u);
  // The seed fills the IMAP side only. Graph has to ask, and it sends the grant's "rg" in place of
  // the fixture's r0.
  EXPECT_EQ(f.get(TokenPurpose::Graph).value(), "g");
  EXPECT_EQ(field(f.server.last(), "refresh_token"), "rg");
}

TEST(MicrosoftTokens, RefreshFailures) {
  struct Case {
    Reply reply;
    std::string message;
    MailErrorKind kind;
  };
  // A body with an error is a refusal even under status 200. Where the body gives no error code,
  // the message falls back to the status and its reason phrase. In the last row expires_in is
  // text, which spoils the whole reply: neither the access token nor the refresh token "new" may
  // be taken from it.
  std::vector<Case> cases{
      {Reply::json(R"({"error":"invalid_grant"})", 400),
       "A autorização da Microsoft expirou ou foi revogada. Edite a conta e clique em “Reconectar com Microsoft”.",
       MailErrorKind::Auth},
      {Reply::json(R"({"error":"x","error_description":"AADSTS65001"})", 200),
       "A sua empresa precisa aprovar o Vrem uma vez. Envie ao TI o link de aprovação que aparece no formulário e tente de novo depois.",
       MailErrorKind::Auth},
      {Reply::text("<html>", "text/html", 502), "A Microsoft recusou renovar o acesso (HTTP 502 Bad Gateway).",
       MailErrorKind::Auth},
      {Reply::text("x", "text/plain", 405), "A Microsoft recusou renovar o acesso (HTTP 405 Method Not Allowed).",
       MailErrorKind::Auth},
      {Reply::text("x", "text/plain", 410), "A Microsoft recusou renovar o acesso (HTTP 410 Gone).", MailErrorKind::Auth},
      {Reply::text("x", "text/plain", 422), "A Microsoft recusou renovar o acesso (HTTP 422 Unprocessable Entity).",
       MailErrorKind::Auth},
      {Reply::json(R"({"access_token":"a","expires_in":"10","refresh_token":"new"})"), "A Microsoft não devolveu o acesso.",
       MailErrorKind::Final},
  };
  for (auto& c : cases) {
    // A new fixture for each row, since a refusal remembered from one row would answer the next
    // without a request.
    Fixture f;
    f.server.on("POST", "/token", c.reply);
    auto r = f.get(TokenPurpose::Imap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    // A failed refresh changes nothing: no access token is cached, r0 stays in use and the store
    // is not called.
    EXPECT_FALSE(f.auth.tokens->imap->token);
    EXPECT_EQ(f.auth.tokens->refresh, "r0");
    EXPECT_TRUE(f.renewed.empty());
  }
  Fixture f;
  // Relies on nothing listening on port 1 of this machine. No HTTP reply arrives, so the kind is
  // Connection, and only the start of the message is compared because the rest carries the cause.
  f.auth.client = MsClient::create("app", MsEndpoints{.authorize_url = "a", .token_url = "http://127.0.0.1:1/t"}).value();
  auto r = f.get(TokenPurpose::Imap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MailErrorKind::Connection);
  EXPECT_TRUE(r.error().message.starts_with("Não consegui falar com a Microsoft ("));
}

// A refresh token refused for good is sent once: both purposes answer the
// same afterwards without a request, until a sign-in brings new tokens.
TEST(MicrosoftTokens, ARevokedGrantIsAskedOnceUntilANewSignIn) {
  Fixture f;
  f.server.on("POST", "/token", Reply::json(R"({"error":"invalid_grant"})", 400));
  auto first = f.get(TokenPurpose::Imap);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().wait, MailWait::SignIn);
  // Graph is included although only IMAP was refused: the dead refresh token is the same for both.
  for (auto purpose : {TokenPurpose::Imap, TokenPurpose::Graph, TokenPurpose::Imap}) {
    auto again = f.get(purpose);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, first.error().message);
  }
  EXPECT_EQ(f.server.request_count(), 1u);
}

// A company's access rule is named and held for a few minutes for its own
// purpose only; once the hold passes, the next request refreshes again. A
// multi-factor demand keeps the reconnect text and passes the same way.
TEST(MicrosoftTokens, APassingRefusalIsHeldForItsPurposeOnlyAndLifts) {
  struct Case {
    std::string description;
    std::string message;
  } cases[] = {
      {"AADSTS53003: Access has been blocked by Conditional Access policies. The access policy does not allow token issuance.",
       "Uma regra de acesso da sua empresa (Acesso Condicional) bloqueou agora o acesso do Vrem à conta Microsoft, por "
       "exemplo pelo local, pelo dispositivo ou pela frequência de login. O Vrem tenta de novo em alguns minutos; se "
       "continuar, fale com o TI."},
      {"AADSTS50076: Due to a configuration change made by your administrator, or because you moved to a new "
       "location, you must use multi-factor authentication to access 'graph'.",
       "A autorização da Microsoft expirou ou foi revogada. Edite a conta e clique em “Reconectar com Microsoft”."},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The tokens read this variable as their clock, by reference, so moving it forward passes the
    // hold without sleeping.
    auto now = std::chrono::steady_clock::now();
    f.auth.tokens->now = [&now] { return now; };
    std::atomic<bool> blocked{true};
    std::atomic<int> n{0};
    f.server.on("POST", "/token", [&](const Recorded& r) {
      // Counts before the decision, so refused requests are included: 1 is the Graph refusal, 2
      // the IMAP refresh and 3 the Graph refresh after the hold.
      ++n;
      // The rule covers Graph only.
      if (blocked && field(r, "scope").find("graph.test") != std::string::npos)
        return Reply::json(nlohmann::json{{"error", "invalid_grant"}, {"error_description", c.description}}.dump(), 400);
      return Reply::json(fmt::format(R"({{"access_token":"a{}","expires_in":3600}})", n.load()));
    });
    auto first = f.get(TokenPurpose::Graph);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, c.message);
    EXPECT_EQ(first.error().kind, MailErrorKind::Auth);
    // The kind is Auth as for a revoked grant, but the wait must not be SignIn, because this
    // refusal lifts by itself.
    EXPECT_NE(first.error().wait, MailWait::SignIn);
    // IMAP still refreshes; Graph is answered from the hold, forced or not.
    EXPECT_TRUE(f.get(TokenPurpose::Imap));
    // Forcing skips a cached token but not the hold, so the count stays at 2.
    EXPECT_EQ(f.get(TokenPurpose::Graph, true).error().message, c.message);
    EXPECT_EQ(n.load(), 2);
    blocked = false;
    // The hold runs from the first refusal, and the clock has not moved since. One second before
    // its end Graph is still refused, though the server would now accept. At exactly kPassingHold
    // the next call asks again, so the end itself is outside the hold.
    now += MsTokens::kPassingHold - 1s;
    EXPECT_FALSE(f.get(TokenPurpose::Graph));
    EXPECT_EQ(n.load(), 2);
    now += 1s;
    auto lifted = f.get(TokenPurpose::Graph);
    ASSERT_TRUE(lifted) << lifted.error().text();
    EXPECT_EQ(n.load(), 3);
  }
}

}  // namespace
}  // namespace vrem::mail::microsoft
