// Resolving a mail command's account and login method: the stored account,
// its keychain secret and the shared token slots of the sign-in states.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/mail/credentials.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/oauth/google.hpp"
#include "mail/oauth/microsoft.hpp"
#include "shared/presets.hpp"

namespace vrem::commands::mail {
namespace {

namespace accounts = vrem::mail::accounts;
namespace auth = vrem::mail::auth;
using platform::block_on;
using shared::mail::MailAccount;
using shared::mail::MailAuth;

// The sign-in methods get their provider's own servers in place of the example hosts, because a
// token is refused for an account that names other ones.
MailAccount stored(std::string id, MailAuth method, std::string email = "ana@example.com") {
  MailAccount a;
  a.id = std::move(id);
  a.email = email;
  a.username = email;
  a.auth = method;
  a.imap = {"imap.example.com", 993, shared::mail::MailSecurity::Tls};
  a.smtp = {"smtp.example.com", 587, shared::mail::MailSecurity::StartTls};
  if (method != MailAuth::Password) {
    auto servers =
        method == MailAuth::OauthGoogle ? shared::mail::google_servers() : shared::mail::microsoft_servers();
    a.imap = servers.first;
    a.smtp = servers.second;
  }
  return a;
}

// Moves only the incoming server; the outgoing one stays the provider's, so the refusal has to
// name IMAP.
MailAccount elsewhere(MailAccount a) {
  a.imap = {"127.0.0.1", 1143, shared::mail::MailSecurity::Plain};
  return a;
}

// Throws because the fatal gtest assertions cannot be used in a function that returns a value. The
// endpoints are on the local machine and no case here needs an answer from them.
std::shared_ptr<const vrem::mail::google::OAuthClient> google_client() {
  auto c = vrem::mail::google::OAuthClient::create("cid", "secret", {"http://127.0.0.1:9/auth", "http://127.0.0.1:9/token"});
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

std::shared_ptr<const vrem::mail::microsoft::MsClient> microsoft_client() {
  auto c = vrem::mail::microsoft::MsClient::create("cid", {"http://127.0.0.1:9/a", "http://127.0.0.1:9/t"});
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

// The credential a login would use, without touching the network.
std::string credential_text(const auth::Auth& a) {
  // Flattens the outcome to one string that a table row can hold. A credential that is neither of
  // the two kinds makes std::get throw, which fails the test.
  auto c = block_on(a.credential(false));
  if (!c) return "ERR: " + c.error().text();
  if (auto* p = std::get_if<auth::PasswordCredential>(&*c)) return "password " + p->password;
  auto& o = std::get<auth::OAuthCredential>(*c);
  return "oauth " + o.user + " " + o.token;
}

class MailCredentials : public ::testing::Test {
 protected:
  // The three "nothing-" accounts are in the list but get no secret in the loop below; they stand
  // for accounts whose keychain entry is missing.
  void SetUp() override {
    ASSERT_TRUE(block_on(accounts::save({
        stored("pw", MailAuth::Password),
        stored("gmail", MailAuth::Password, "ana@gmail.com"),
        stored("other", MailAuth::Password, "ana@example.org"),
        stored("google", MailAuth::OauthGoogle, "ana@gmail.com"),
        stored("ms", MailAuth::OauthMicrosoft, "ana@outlook.com"),
        stored("nothing-pw", MailAuth::Password),
        stored("nothing-google", MailAuth::OauthGoogle),
        stored("nothing-ms", MailAuth::OauthMicrosoft),
        elsewhere(stored("google-elsewhere", MailAuth::OauthGoogle, "ana@gmail.com")),
        elsewhere(stored("ms-elsewhere", MailAuth::OauthMicrosoft, "ana@outlook.com")),
    })));
    // The first element is spelled as a pair to give the list its type; the others follow it.
    // These secrets are stored without a binding, so each is bound when it is first resolved.
    for (auto [id, secret] : {std::pair{"pw", "abcd efgh"}, {"gmail", "abcd efgh\u00a0ijkl"},
                              {"other", " abcd efgh "}, {"google", "refresh-g"}, {"ms", "refresh-ms"},
                              {"google-elsewhere", "refresh-g"}, {"ms-elsewhere", "refresh-ms"}})
      ASSERT_TRUE(block_on(accounts::set_password(id, secret)));
  }
  // "ERR: " can come from two places: the lookup of account and secret, or the credential asked of
  // the login method found.
  std::string resolve(MailState& state, std::string id) {
    auto r = block_on(credentials(state, id));
    if (!r) return "ERR: " + r.error();
    EXPECT_EQ(r->first.id, id);
    return credential_text(r->second);
  }
  test::ErpApp env;  // a data folder and an in-memory keychain
};

TEST_F(MailCredentials, EachMethodAndEachMissingPiece) {
  // The access tokens seeded here are good for an hour, so a login uses them as they are and no
  // refresh is tried. The rows expect "g-access" and "ms-access", not the refresh tokens of the
  // keychain.
  MailState with_clients(microsoft_client());
  with_clients.google.set_client(google_client());
  with_clients.google.seed("google", {"g-access", std::chrono::steady_clock::now() + std::chrono::hours(1)});
  with_clients.microsoft.seed("ms", {"refresh-ms", "ms-access", std::chrono::steady_clock::now() + std::chrono::hours(1),
                                     "ana@outlook.com", ""});
  // Has neither client. The row "ms-elsewhere" uses it to show the order of the checks: the
  // servers are refused before the absent client is noticed, while "ms", with good servers, gets
  // as far as the client.
  MailState bare(nullptr);
  struct Row {
    MailState* state;
    const char* id;
    std::string want;
  } rows[] = {
      {&with_clients, "pw", "password abcd efgh"},
      // Only Gmail's app passwords lose their blanks (any Unicode white space).
      {&with_clients, "gmail", "password abcdefghijkl"},
      {&with_clients, "other", "password  abcd efgh "},
      {&with_clients, "google", "oauth ana@gmail.com g-access"},
      {&with_clients, "ms", "oauth ana@outlook.com ms-access"},
      {&with_clients, "missing", "ERR: Conta de e-mail não encontrada."},
      {&with_clients, "nothing-pw", std::string("ERR: ") + kNoPassword},
      {&with_clients, "nothing-google", std::string("ERR: ") + kNoGoogleGrant},
      {&with_clients, "nothing-ms", std::string("ERR: ") + kNoMicrosoftGrant},
      {&bare, "google", "ERR: Configure o acesso ao Google (ID e chave do cliente OAuth) para entrar com Google."},
      {&bare, "ms", "ERR: O login com Microsoft não está disponível neste computador."},
      // Servers that are not the provider's: refused before anything else.
      {&with_clients, "google-elsewhere",
       "ERR: O servidor de entrada (IMAP) desta conta não é do Google; a autorização não foi enviada. Edite a conta e "
       "salve de novo."},
      {&bare, "ms-elsewhere",
       "ERR: O servidor de entrada (IMAP) desta conta não é da Microsoft; a autorização não foi enviada. Edite a conta "
       "e salve de novo."},
  };
  // tokens() returns what is held for an id and uses the given secret only when nothing is.
  // Getting "fresh" back below therefore proves that the refused account left nothing in the
  // state.
  for (const auto& r : rows) EXPECT_EQ(resolve(*r.state, r.id), r.want) << r.id;
  // No token store was made from the refused account's secret.
  EXPECT_EQ(bare.microsoft.tokens("ms-elsewhere", "fresh")->refresh, "fresh");
}

// A stored secret is used only for the kind of account and the hosts it was
// given for, whatever the list says when it is used; a secret stored before
// that was kept is bound at its first use to the account the list names.
TEST_F(MailCredentials, ASecretGoesOnlyToTheKindAndHostsItWasGivenFor) {
  MailState state(microsoft_client());
  state.google.set_client(google_client());
  // Three kinds of account under the same id, so that a row can store a secret for one and list
  // another.
  const auto pw = stored("x", MailAuth::Password);
  const auto google = stored("x", MailAuth::OauthGoogle, "ana@gmail.com");
  const auto ms = stored("x", MailAuth::OauthMicrosoft, "ana@outlook.com");
  // Works on a copy, so the accounts above stay as they are for the other rows.
  auto with = [](MailAccount a, auto change) {
    change(a);
    return a;
  };
  // With this change a stored refresh token would, if used, go to another host as a password.
  const auto local = [](MailAccount& a) {
    a.auth = MailAuth::Password;
    a.imap = a.smtp = {"127.0.0.1", 1143, shared::mail::MailSecurity::Plain};
  };
  const std::string again = std::string("ERR: ") + kPasswordAgain;
  struct Row {
    const char* name;
    std::optional<MailAccount> given;  // what the secret was stored for; none: stored before bindings
    std::vector<MailAccount> list;     // the list when it is used; the row's account is "x"
    std::string want;
    // The defaults let a row with a single use end at want; an empty list means there is no second
    // use.
    std::vector<MailAccount> later = {};  // the list at a second use, when there is one
    std::string later_want = {};
  } rows[] = {
      {"a Google token under an account turned password", google, {with(google, local)}, again},
      {"a Microsoft token under an account turned Google", ms, {stored("x", MailAuth::OauthGoogle)},
       std::string("ERR: ") + kNoGoogleGrant},
      {"a password under an account turned Microsoft", pw, {stored("x", MailAuth::OauthMicrosoft)},
       std::string("ERR: ") + kNoMicrosoftGrant},
      {"another IMAP host", pw, {with(pw, [](MailAccount& a) { a.imap.host = "imap.example.org"; })}, again},
      {"another SMTP host", pw, {with(pw, [](MailAccount& a) { a.smtp.host = "127.0.0.1"; })}, again},
      {"other ports and security, the hosts in other letters", pw,
       {with(pw,
             [](MailAccount& a) {
               // Hosts are compared without regard to case or outer blanks, so " IMAP.Example.COM"
               // is still "imap.example.com". Ports and security are not part of the binding: 993
               // to 143 and 587 to 465 change nothing.
               a.imap = {" IMAP.Example.COM", 143, shared::mail::MailSecurity::StartTls};
               a.smtp.port = 465;
             })},
       "password abcd efgh"},
      {"a second account of the same id placed first", google, {with(google, local), google},
       "ERR: Não consegui ler as contas de e-mail: há duas contas com o id “x”."},
      {"an entry whose id names a chunk of the account's secret", pw,
       {pw, with(pw, [](MailAccount& a) { a.id = "x:chunks:v1:a:0"; })},
       "ERR: Não consegui ler as contas de e-mail: o id “x:chunks:v1:a:0” não é válido."},
      {"an old secret, bound to the account at its first use", std::nullopt, {pw}, "password abcd efgh",
       {with(pw, [](MailAccount& a) { a.imap.host = "127.0.0.1"; })}, again},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Saving accepts even the lists with a doubled or invalid id; they are refused when resolve
    // reads them.
    ASSERT_TRUE(block_on(accounts::save(r.list)));
    // All rows share the id "x", so the secret and binding of the row before must go first.
    accounts::remove_secret(*accounts::credential_store(), "x");
    const std::string secret = r.given && r.given->auth != MailAuth::Password ? "refresh-x" : "abcd efgh";
    // The binding comes from the account the secret was given for, not from the list, which is
    // what lets the two differ. The other form records no binding, as for an old secret.
    if (r.given) ASSERT_TRUE(block_on(accounts::set_password("x", secret, accounts::binding_of(*r.given))));
    else ASSERT_TRUE(block_on(accounts::set_password("x", secret)));
    EXPECT_EQ(resolve(state, "x"), r.want);
    if (r.later.empty()) continue;
    ASSERT_TRUE(block_on(accounts::save(r.later)));
    // The first use bound the old secret to imap.example.com, so the moved IMAP host now asks for
    // the password again. Without that binding this second use would answer "password abcd efgh"
    // as the first did.
    EXPECT_EQ(resolve(state, "x"), r.later_want);
  }
  // No token source was made from a refused secret.
  EXPECT_EQ(state.microsoft.tokens("x", "fresh")->refresh, "fresh");
}

TEST_F(MailCredentials, MicrosoftTokensHeldInMemoryWinAndStayAfterAFailure) {
  MailState bare(nullptr);
  // Without a client the call fails, but the tokens made from the secret stay.
  ASSERT_FALSE(block_on(credentials(bare, "ms")));
  // "ignored" would come back if the failed call had dropped its tokens.
  EXPECT_EQ(bare.microsoft.tokens("ms", "ignored")->refresh, "refresh-ms");

  MailState state(microsoft_client());
  // Held before the first resolution and different from the keychain's "refresh-ms", so the result
  // tells which of the two was taken.
  auto held = state.microsoft.tokens("ms", "rotated-in-memory");
  ASSERT_TRUE(block_on(credentials(state, "ms")));
  // The same object, not an equal copy: a token rotated through one holder is seen by the others.
  EXPECT_EQ(state.microsoft.tokens("ms", "ignored"), held);
  EXPECT_EQ(held->refresh, "rotated-in-memory");
}

TEST_F(MailCredentials, OnRenewStoresTheRotatedTokenAndOnlyLogsAFailedWrite) {
  auto renew = on_renew(stored("ms", MailAuth::OauthMicrosoft, "ana@outlook.com"));
  block_on((*renew)("refresh-ms-2"));
  auto now = block_on(accounts::get_secret("ms"));
  // Two checks: the read worked, and it found a secret.
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, "refresh-ms-2");

  // Finds nothing and fails each write, like a keychain that is locked.
  struct Refusing final : accounts::CredentialStore {
    Result<std::optional<std::string>> read(std::string_view) override { return std::nullopt; }
    Status write(std::string_view, std::string_view) override { return fail("chaveiro trancado"); }
    void remove(std::string_view) override {}
  };
  // Set after renew was made: the function looks up the store when it is called, so it meets this
  // one.
  accounts::set_credential_store(std::make_shared<Refusing>());
  ::testing::internal::CaptureStderr();
  block_on((*renew)("refresh-ms-3"));
  std::string log = ::testing::internal::GetCapturedStderr();
  // The real store must be back before the last check, since Refusing would answer that there is
  // no secret; it would also stay in place for later tests.
  accounts::set_credential_store(nullptr);
  // The line names the account and the reason, but not the token.
  EXPECT_EQ(log, "[mail] conta ms: autorização renovada não gravada: chaveiro trancado\n");
  // A failed write leaves the earlier token in the keychain.
  EXPECT_EQ(**block_on(accounts::get_secret("ms")), "refresh-ms-2");
}

}  // namespace
}  // namespace vrem::commands::mail
