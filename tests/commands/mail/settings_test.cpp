// The account commands through the router: list, save (secret, list, token
// slots, session and watcher), the pending sign-ins a save consumes, and the
// browser opener of the sign-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/oauth/token.hpp"
#include "support/fake_http.hpp"
#include "support/peers.hpp"

namespace vrem::commands {
namespace {

using shared::mail::MailAccount;
using shared::mail::MailAuth;
using shared::mail::MailSecurity;
namespace accounts = vrem::mail::accounts;

MailAccount password_account(std::string id, std::string email = "ana@example.com") {
  MailAccount a;
  a.id = std::move(id);
  a.label = "Trabalho";
  a.email = std::move(email);
  a.username = "ana";
  a.imap = {"127.0.0.1", 1143, MailSecurity::Plain};
  a.smtp = {"127.0.0.1", 1025, MailSecurity::Plain};
  return a;
}

MailAccount oauth_account(std::string id, MailAuth auth) {
  MailAccount a;
  a.id = std::move(id);
  a.label = "Pessoal";
  a.email = "";
  a.auth = auth;
  return a;
}

vrem::mail::oauth::Grant grant(std::string email, std::string refresh = "refresh-1") {
  return {std::move(refresh), "access-1", std::chrono::steady_clock::now() + std::chrono::hours(1), std::move(email),
          "Ana Souza"};
}

std::string input(const MailAccount& a, std::optional<std::string> password = std::nullopt,
                  std::optional<std::string> session = std::nullopt) {
  nlohmann::json in = {{"account", nlohmann::json::parse(shared::to_json_text(a))},
                       {"password", password ? nlohmann::json(*password) : nlohmann::json(nullptr)},
                       {"oauth_session", session ? nlohmann::json(*session) : nlohmann::json(nullptr)}};
  return nlohmann::json{{"input", in}}.dump();
}

class MailSettings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start()); }
  mail::MailState& state() { return env.app().state<mail::MailState>(); }
  std::optional<std::string> secret(const std::string& id) { return env.secret(accounts::kKeychainService, id); }
  std::string mail_json() {
    auto path = env.tmp().path() / "data" / "com.vrem.client" / "mail.json";
    return std::filesystem::exists(path) ? env.tmp().read(path) : "";
  }
  // Saves and answers the stored account, or fails the test.
  MailAccount save(const std::string& payload) {
    auto r = env.text("mail_save_account", payload);
    EXPECT_FALSE(r.starts_with("ERR")) << r;
    auto a = shared::from_json_text<MailAccount>(r);
    return a ? *a : MailAccount{};
  }
  test::ErpApp env;
};

TEST_F(MailSettings, NewPasswordAccountGetsAUuidItsSecretAndTheEndOfTheList) {
  EXPECT_EQ(env.text("mail_list_accounts"), "[]");
  auto first = save(input(password_account(""), "pw-one"));
  auto second = save(input(password_account("  ", "bia@example.com"), "pw-two"));

  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.id, uuid)) << first.id;
  EXPECT_TRUE(std::regex_match(second.id, uuid)) << second.id;
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(secret(first.id), "pw-one");
  EXPECT_EQ(secret(second.id), "pw-two");
  EXPECT_EQ(mail_json().find("pw-"), std::string::npos);

  auto want = password_account(first.id);
  EXPECT_EQ(first, want);
  auto listed = shared::from_json_text<std::vector<MailAccount>>(env.text("mail_list_accounts"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], first);
  EXPECT_EQ((*listed)[1], second);
}

TEST_F(MailSettings, EditWithoutPasswordKeepsSecretAndPlaceButDropsSessionAndWatcher) {
  auto a = save(input(password_account(""), "pw-one"));
  auto b = save(input(password_account("", "bia@example.com"), "pw-two"));
  // A session slot and a running watcher for the account (its server is closed: it only backs off).
  auto slot_before = state().sessions.slot(a.id);
  platform::block_on(state().idle.ensure(
      {a},
      [](const MailAccount&) -> asio::awaitable<std::expected<vrem::mail::auth::Auth, std::string>> {
        co_return vrem::mail::auth::Auth::password("pw");
      },
      [](const std::string&) { return [] {}; }));
  ASSERT_EQ(state().idle.watched(), std::vector<std::string>{a.id});

  auto edited = a;
  edited.label = "Outro rótulo";
  edited.signature = "-- Ana";
  auto saved = save(input(edited));
  EXPECT_EQ(saved, edited);
  EXPECT_EQ(secret(a.id), "pw-one");
  EXPECT_NE(state().sessions.slot(a.id), slot_before);
  EXPECT_TRUE(state().idle.watched().empty());
  auto listed = shared::from_json_text<std::vector<MailAccount>>(env.text("mail_list_accounts"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<MailAccount>{edited, b}));
}

// The sending-side test of a Microsoft account asks the Graph root of the
// settings, the one mail_send uses.
TEST(MailTestAccount, MicrosoftSendingSideAsksTheConfiguredGraph) {
  test::FakeHttp ms;
  ms.on("GET", "/v1.0/me", test::Reply::json(R"({"id":"x"})"));
  ms.on("POST", "/common/oauth2/v2.0/token", test::Reply::json(R"({"access_token":"t2","expires_in":3600})"));
  test::ErpApp env;
  env.adjust = [&](app::config::Settings& s) {
    s.microsoft_client_id = "app";
    s.microsoft_login_url = ms.url("/common");
    s.graph_url = ms.url("/v1.0");
  };
  ASSERT_TRUE(env.start());
  auto session = env.app().state<mail::MailState>().microsoft.put_pending(grant("ana@contoso.com"));
  ASSERT_TRUE(session);
  // The IMAP side has no server here and fails; the sending side passes.
  auto answer = env.text("mail_test_account", input(oauth_account("", MailAuth::OauthMicrosoft), std::nullopt, *session));
  EXPECT_EQ(answer.find("SMTP (saída)"), std::string::npos) << answer;
  bool asked = false;
  for (const auto& r : ms.requests())
    if (r.method == "GET" && r.path == "/v1.0/me") asked = true;
  EXPECT_TRUE(asked) << answer;
}

TEST_F(MailSettings, UnknownOrPaddedIdAndRefusedInputChangeNothing) {
  auto a = save(input(password_account(""), "pw-one"));
  std::string before = mail_json();
  struct Case {
    std::string payload;
    std::string want;
  };
  auto renamed = [&](std::string id) {
    auto x = a;
    x.id = std::move(id);
    x.label = "mudado";
    return x;
  };
  // A Gmail app password of blanks only is no password.
  auto gmail = password_account("", "ana@gmail.com");
  auto no_email = password_account("");
  no_email.email = "sem-arroba";
  const Case cases[] = {
      {input(renamed("not-stored"), "pw-x"), "ERR: Conta de e-mail não encontrada."},
      {input(renamed(" " + a.id + " "), "pw-x"), "ERR: Conta de e-mail não encontrada."},
      {input(password_account("")), "ERR: Informe a senha da conta."},
      {input(gmail, " \t "), "ERR: Informe a senha da conta."},
      {input(no_email, "pw"), "ERR: Informe um e-mail válido (com @)."},
      {input(oauth_account("", MailAuth::OauthGoogle)), "ERR: Clique em “Entrar com Google” antes de salvar."},
      {R"({"input":{"account":{}}})", ""},
  };
  for (const auto& c : cases) {
    auto got = env.text("mail_save_account", c.payload);
    if (c.want.empty()) EXPECT_TRUE(got.starts_with("ERR: invalid args `input`")) << got;
    else EXPECT_EQ(got, c.want) << c.payload;
  }
  EXPECT_EQ(mail_json(), before);
  EXPECT_EQ(secret(a.id), "pw-one");
  EXPECT_FALSE(secret("not-stored"));

  // A save to other hosts whose list cannot be written: the account as it
  // stays keeps its own password, and the new one is not kept for it.
  const auto file = env.tmp().path() / "data" / "com.vrem.client" / "mail.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "taken");
  auto moved = a;
  moved.imap.host = "127.0.0.2";
  EXPECT_TRUE(env.text("mail_save_account", input(moved, "pw-two")).starts_with("ERR")) << file;
  EXPECT_EQ(secret(a.id), "pw-one");
  for (const auto& [account, want] : {std::pair{a, std::string("pw-one")}, std::pair{moved, std::string()}}) {
    auto held = platform::block_on(accounts::held_secret(account));
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->secret, want) << account.imap.host;
  }
}

TEST_F(MailSettings, GmailAppPasswordIsStoredWithoutItsBlanks) {
  auto gmail = password_account("", "ana@gmail.com");
  gmail.imap = {"imap.gmail.com", 993, MailSecurity::Tls};
  gmail.smtp = {"smtp.gmail.com", 465, MailSecurity::Tls};
  auto a = save(input(gmail, " abcd efgh\tijkl mnop\n"));
  EXPECT_EQ(secret(a.id), "abcdefghijklmnop");
  // Another provider's password keeps its blanks.
  auto b = save(input(password_account(""), " ab cd "));
  EXPECT_EQ(secret(b.id), " ab cd ");
}

TEST_F(MailSettings, GoogleSaveSeedsTheSlotAndConsumesTheSignIn) {
  auto session = state().google.put_pending(grant("ana@gmail.com"));
  ASSERT_TRUE(session);
  auto ms_session = state().microsoft.put_pending(grant("ana@gmail.com"));
  ASSERT_TRUE(ms_session);

  auto google = oauth_account("", MailAuth::OauthGoogle);
  // The session id of the other provider's sign-in is unknown here.
  EXPECT_EQ(env.text("mail_save_account", input(google, std::nullopt, *ms_session)),
            "ERR: O login com Google expirou; clique em “Entrar com Google” de novo.");

  auto a = save(input(google, "ignored", *session));
  EXPECT_EQ(a.email, "ana@gmail.com");
  EXPECT_EQ(a.display_name, "Ana Souza");
  EXPECT_EQ(a.imap.host, "imap.gmail.com");
  EXPECT_EQ(secret(a.id), "refresh-1");
  auto slot = state().google.slot(a.id);
  ASSERT_TRUE(slot->token);
  EXPECT_EQ(slot->token->token, "access-1");

  // Consumed: a second save with it is refused; the Microsoft sign-in stays.
  EXPECT_EQ(env.text("mail_save_account", input(a, std::nullopt, *session)),
            "ERR: O login com Google expirou; clique em “Entrar com Google” de novo.");
  EXPECT_TRUE(state().microsoft.pending(*ms_session));
  // A blank session id is no sign-in: the stored secret is kept.
  auto again = save(input(a, std::nullopt, "  "));
  EXPECT_EQ(again, a);
  EXPECT_EQ(secret(a.id), "refresh-1");
}

TEST_F(MailSettings, ExpiredSignInStoresNothing) {
  state().google.set_pending_life(std::chrono::milliseconds(0));
  auto session = state().google.put_pending(grant("ana@gmail.com"));
  ASSERT_TRUE(session);
  EXPECT_EQ(env.text("mail_save_account", input(oauth_account("", MailAuth::OauthGoogle), std::nullopt, *session)),
            "ERR: O login com Google expirou; clique em “Entrar com Google” de novo.");
  EXPECT_EQ(env.text("mail_list_accounts"), "[]");
}

TEST_F(MailSettings, MicrosoftAccountTurnedPasswordAccountDropsItsTokens) {
  auto session = state().microsoft.put_pending(grant("ana@contoso.com", "ms-refresh"));
  ASSERT_TRUE(session);
  auto a = save(input(oauth_account("", MailAuth::OauthMicrosoft), std::nullopt, *session));
  EXPECT_EQ(secret(a.id), "ms-refresh");
  EXPECT_EQ(state().microsoft.tokens(a.id, "from-keychain")->refresh, "ms-refresh");
  EXPECT_FALSE(state().microsoft.pending(*session));

  auto changed = a;
  changed.auth = MailAuth::Password;
  changed.username = "ana";
  changed.imap = {"127.0.0.1", 1143, MailSecurity::Plain};
  changed.smtp = {"127.0.0.1", 1025, MailSecurity::Plain};
  auto saved = save(input(changed, "new-password"));
  EXPECT_EQ(saved.auth, MailAuth::Password);
  EXPECT_EQ(secret(a.id), "new-password");
  // Forgotten: the next look-up starts from the refresh token it is given.
  EXPECT_EQ(state().microsoft.tokens(a.id, "from-keychain")->refresh, "from-keychain");
}

// Without a password, the test of a stored account logs in with the stored
// secret only where a save would keep it: a password, on the same hosts.
TEST_F(MailSettings, TestWithoutPasswordTriesTheStoredOneOnlyOnItsOwnHosts) {
  auto a = save(input(password_account(""), "pw-one"));
  auto session = state().microsoft.put_pending(grant("ana@contoso.com", "ms-refresh"));
  ASSERT_TRUE(session);
  auto ms = save(input(oauth_account("", MailAuth::OauthMicrosoft), std::nullopt, *session));

  auto moved = a;
  moved.imap.host = "localhost";
  auto ms_as_password = password_account(ms.id, "ana@contoso.com");
  for (const auto& sent : {moved, ms_as_password})
    EXPECT_EQ(env.text("mail_test_account", input(sent)), "ERR: Informe a senha da conta.") << sent.id;

  // Other ports and security on the same hosts: the stored password is tried
  // (and refused by the closed ports).
  auto ported = a;
  ported.imap = {"127.0.0.1", test::free_port(), MailSecurity::Plain};
  ported.smtp = {"127.0.0.1", test::free_port(), MailSecurity::StartTls};
  auto tried = env.text("mail_test_account", input(ported));
  EXPECT_TRUE(tried.starts_with("ERR: IMAP (entrada)")) << tried;
  EXPECT_EQ(secret(a.id), "pw-one");
  EXPECT_EQ(secret(ms.id), "ms-refresh");
}

TEST(MailBrowserOpener, AFailedLaunchEndsTheSignInAtOnce) {
  test::ErpApp env;
  env.shell_hooks.open_url_error = "Nenhum aplicativo para http";
  ASSERT_TRUE(env.start());
  ASSERT_FALSE(env.text("google_oauth_save", R"({"clientId":"123-abc.apps.googleusercontent.com","clientSecret":"s"})")
                   .starts_with("ERR"));
  // Well inside the fixture's wait, far from the sign-in's own time-out.
  EXPECT_EQ(env.text("mail_google_sign_in", R"({"loginHint":null})"),
            "ERR: Não consegui abrir o navegador (Nenhum aplicativo para http).");
  EXPECT_EQ(env.headless().opened_urls().size(), 1u);
}

}  // namespace
}  // namespace vrem::commands
