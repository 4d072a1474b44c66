/*
 * Checks the Google client piece by piece: the authorize address it builds, the token exchange,
 * the reading of the id token and the PKCE helpers. The exchange tests go through a Fixture, which
 * lets a fake server give one prepared answer and returns the resulting Grant or error text.
 * Identity and PKCE tests call the functions directly, without a server. Error texts are compared
 * in full where they are fixed, because the user sees them.
 */
#include "mail/oauth/google.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::google {
namespace {

using oauth::Grant;

using test::FakeHttp;
using test::Reply;

std::string id_token(const std::string& payload) { return "h." + shared::encoding::base64url_encode(payload) + ".sig"; }

// The scopes to ask for, the scope that must have been granted, and the text that is returned when
// it was not.
const SignInScopes kMail{"openid email https://mail.google.com/", {"https://mail.google.com/"},
                         "Marque a permissão do Gmail."};

// The server is declared before the client because the client's endpoints are built from the
// server's address.
struct Fixture {
  FakeHttp server;
  std::shared_ptr<const OAuthClient> client;
  explicit Fixture(std::optional<std::string> secret = std::nullopt) {
    client = OAuthClient::create("cid", std::move(secret),
                                 Endpoints{.authorize_url = server.url("/o/oauth2/v2/auth"),
                                           .token_url = server.url("/token")})
                 .value();
  }
  // Sets the answer of the token endpoint, then runs one exchange to its end. The code, verifier
  // and redirect URI are fixed, so a test can look for them in the form that was sent.
  Result<Grant> exchange(Reply reply) {
    server.on("POST", "/token", reply);
    return platform::block_on(client->exchange(kMail, "the-code", "the-verifier", "http://127.0.0.1:5/"));
  }
};

// An answer with everything a grant needs. Whatever is in extra goes in just before the closing
// brace, so it must begin with a comma.
std::string good_answer(const std::string& extra = "") {
  return R"({"access_token":"at","refresh_token":"rt","expires_in":120,"scope":"openid https://mail.google.com/ email","id_token":")" +
         id_token(R"({"email":"Ana@Example.com","email_verified":true,"name":"Ana"})") + "\"" + extra + "}";
}

TEST(GoogleClient, AuthorizeUrl) {
  Fixture f;
  auto url = f.client->authorize_url("http://127.0.0.1:4000/", "openid https://mail.google.com/", "ch", "st",
                                     "  ana@x.com ");
  // The whole address is compared, so the order of the parameters counts too. Spaces become %20
  // and not a plus, and the hint has lost its blanks before its @ becomes %40.
  EXPECT_EQ(url, f.server.url("/o/oauth2/v2/auth") +
                     "?client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2F&response_type=code"
                     "&scope=openid%20https%3A%2F%2Fmail.google.com%2F&code_challenge=ch"
                     "&code_challenge_method=S256&state=st&access_type=offline&prompt=consent&login_hint=ana%40x.com");
  // A hint that is blank after trimming leaves the parameter out altogether, instead of sending it
  // empty.
  EXPECT_EQ(f.client->authorize_url("r", "s", "c", "t", "   ").find("login_hint"), std::string::npos);
  // The hint is trimmed of Unicode white space, not only ASCII blanks.
  EXPECT_EQ(f.client->authorize_url("http://127.0.0.1:4000/", "openid https://mail.google.com/", "ch", "st",
                                    "\xC2\xA0" "ana@x.com\xE3\x80\x80"),
            url);
  // The same for a hint made of nothing but U+2028, the Unicode line separator.
  EXPECT_EQ(f.client->authorize_url("r", "s", "c", "t", "\xE2\x80\xA8").find("login_hint"), std::string::npos);
}

TEST(GoogleClient, ExchangeSendsFormAndBuildsGrant) {
  Fixture f("sec");
  // Taken before the request, so that it is a sure lower bound: the expiry counts 120 seconds from
  // some later moment.
  auto before = std::chrono::steady_clock::now();
  auto grant = f.exchange(Reply::json(good_answer()));
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->refresh_token, "rt");
  EXPECT_EQ(grant->access_token, "at");
  EXPECT_EQ(grant->email, "Ana@Example.com");
  EXPECT_EQ(grant->name, "Ana");
  EXPECT_GE(grant->expires, before + std::chrono::seconds(120));
  // The client has a secret here, so the form ends with it. The comparison covers the order of the
  // fields as well.
  test::HeaderList want{{"grant_type", "authorization_code"}, {"code", "the-code"},
                        {"code_verifier", "the-verifier"},    {"redirect_uri", "http://127.0.0.1:5/"},
                        {"client_id", "cid"},                 {"client_secret", "sec"}};
  EXPECT_EQ(f.server.last().form_pairs(), want);
}

TEST(GoogleClient, ExchangeFailures) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // The cases also fix which check wins. An error code in the body counts even with status 200,
  // and goes before the HTTP status in the text. An error that is an object is not taken for a
  // code. A missing scope is reported although the id token "a.b" is broken too. An answer without
  // any scope field passes that check, so the next case gets as far as its empty refresh token,
  // which counts as none.
  std::vector<Case> cases{
      {Reply::json(R"({"error":"invalid_grant"})", 400), "O código do Google expirou ou já foi usado; entre de novo."},
      {Reply::json(R"({"error":"invalid_grant"})", 200), "O código do Google expirou ou já foi usado; entre de novo."},
      {Reply::json(R"({"error":"invalid_client"})", 401), "O Google recusou o login (invalid_client)."},
      {Reply::text("oops", "text/plain", 500), "O Google recusou o login (HTTP 500 Internal Server Error)."},
      // Every standard phrase, as the Microsoft client words it too; none for an unknown status.
      {Reply::text("x", "text/plain", 405), "O Google recusou o login (HTTP 405 Method Not Allowed)."},
      {Reply::text("x", "text/plain", 410), "O Google recusou o login (HTTP 410 Gone)."},
      {Reply::text("x", "text/plain", 415), "O Google recusou o login (HTTP 415 Unsupported Media Type)."},
      {Reply::text("x", "text/plain", 422), "O Google recusou o login (HTTP 422 Unprocessable Entity)."},
      {Reply::text("x", "text/plain", 599), "O Google recusou o login (HTTP 599)."},
      {Reply::text("oops", "text/plain", 200), "O Google não devolveu o acesso."},
      {Reply::json(R"({"error":{"x":1},"access_token":"a"})"), "O Google não devolveu o acesso."},
      {Reply::json(R"({"access_token":"at","refresh_token":"rt","scope":"openid email","id_token":"a.b"})"),
       "Marque a permissão do Gmail."},
      {Reply::json(R"({"access_token":"at","refresh_token":"","id_token":"a.b"})"),
       "O Google não devolveu a autorização permanente. Remova o acesso do Vrem Client em "
       "myaccount.google.com/permissions e entre de novo."},
      {Reply::json(R"({"access_token":"at","refresh_token":"rt"})"), "O Google não informou o e-mail da conta."},
      {Reply::json(R"({"access_token":"at","refresh_token":"rt","id_token":"nodots"})"),
       "O Google devolveu uma identidade inválida."},
  };
  for (auto& c : cases) {
    // A new server and client for each case, so no answer carries over to the next.
    Fixture f;
    auto grant = f.exchange(c.reply);
    ASSERT_FALSE(grant) << c.text;
    EXPECT_EQ(grant.error(), c.text);
  }
}

TEST(GoogleClient, UnreachableTokenEndpoint) {
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP answer
  // exists.
  auto client = OAuthClient::create("cid", std::nullopt, Endpoints{.authorize_url = "x", .token_url = "http://127.0.0.1:1/token"}).value();
  auto r = platform::block_on(client->post_token({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não consegui falar com o Google (")) << r.error();
  // The text gives a reason in brackets but must not show the user the address.
  EXPECT_EQ(r.error().find("127.0.0.1:1"), std::string::npos) << r.error();
}

TEST(GoogleIdentity, Claims) {
  // The claim may be the boolean true or the exact string "true". The next two checks show that
  // "True" and the number 1 do not count as verified.
  EXPECT_EQ(identity_from_id_token(id_token(R"({"email":"a@b","email_verified":"true"})"))->email, "a@b");
  EXPECT_EQ(identity_from_id_token(id_token(R"({"email":"a@b","email_verified":"True"})")).error(),
            "O e-mail desta conta Google não está verificado.");
  EXPECT_EQ(identity_from_id_token(id_token(R"({"email":"a@b","email_verified":1})")).error(),
            "O e-mail desta conta Google não está verificado.");
  // An address without an @ is treated like a missing one, even though it is marked as verified.
  EXPECT_EQ(identity_from_id_token(id_token(R"({"email":"ab","email_verified":true})")).error(),
            "O Google não informou o e-mail da conta.");
  // Trailing padding is ignored; the standard alphabet is refused.
  auto padded = "h." + shared::encoding::base64url_encode(R"({"email":"a@b","email_verified":true})") + "==.s";
  EXPECT_TRUE(identity_from_id_token(padded));
  EXPECT_FALSE(identity_from_id_token("h.a+/b.s"));
  // Two characters hold 12 bits and one byte uses 8 of them. A is 0 and B is 1, so the four left
  // over are 0001 and the text is refused; with "AA" they are zero and the result is a single zero
  // byte.
  EXPECT_FALSE(shared::encoding::base64url_decode("AB"));  // unused bits not zero
  EXPECT_EQ(shared::encoding::base64url_decode("AA").value(), std::string(1, '\0'));
}

TEST(GooglePkce, RandomAndChallenge) {
  // The argument counts random bytes, not characters: 24 bytes become 32 characters and 48 become
  // 64. Both are multiples of three, so no padding would arise.
  auto r = random_urlsafe(24).value();
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(random_urlsafe(48)->size(), 64u);
  // The example pair of RFC 7636, which ties the S256 challenge to a known result and not just to
  // itself.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace vrem::mail::google
