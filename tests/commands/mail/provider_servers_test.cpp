// Accounts whose stored list no longer fits their secrets: a Google or
// Microsoft account whose servers are not its provider's, a secret under an
// account of another kind or on other hosts than it was given for, a second
// account of one id. Every command that would log in, send, test or watch
// refuses them before any connection and before any token refresh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/runtime.hpp"
#include "platform/store.hpp"
#include "shared/codec.hpp"
#include "shared/presets.hpp"
#include "support/fake_http.hpp"

namespace vrem::commands {
namespace {

// A loopback port that listens but never accepts: whatever connects stays in
// its queue, where connected() finds it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

nlohmann::json account(std::string id, std::string auth, std::string email, std::uint16_t port) {
  nlohmann::json server = {{"host", "127.0.0.1"}, {"port", port}, {"security", "plain"}};
  return {{"id", std::move(id)}, {"label", ""},   {"display_name", ""}, {"email", email},
          {"username", email},   {"imap", server}, {"smtp", server},     {"signature", ""},
          {"auth", std::move(auth)}, {"notify", true}};
}

nlohmann::json mail_to(std::string account_id) {
  return {{"account_id", std::move(account_id)}, {"to", {{{"name", "Bob"}, {"email", "bob@example.org"}}}},
          {"cc", nlohmann::json::array()},       {"bcc", nlohmann::json::array()},
          {"subject", "Oi"},                     {"body", "oi\n"},
          {"references", nlohmann::json::array()}, {"in_reply_to", nullptr},
          {"attachments", nlohmann::json::array()}};
}

TEST(ProviderServers, OAuthAccountsPointedElsewhereReachNoServerAndRefreshNoToken) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  // The identity providers and Graph answer as they would, so that a token
  // refresh or a Graph call would succeed and show up here.
  test::FakeHttp providers;
  providers.on("POST", "/token", test::Reply::json(R"({"access_token":"g-access","expires_in":3600})"));
  providers.on("POST", "/common/oauth2/v2.0/token",
               test::Reply::json(R"({"access_token":"ms-access","expires_in":3600,"refresh_token":"r2"})"));
  providers.on("POST", "/v1.0/me/sendMail", test::Reply::status_only(202));
  providers.on("GET", "/v1.0/me", test::Reply::json(R"({"id":"x"})"));

  test::ErpApp env;
  env.adjust = [&](app::config::Settings& s) {
    s.google_client_id = "cid";
    s.google_client_secret = "secret";
    s.google_token_url = providers.url("/token");
    s.microsoft_client_id = "app";
    s.microsoft_login_url = providers.url("/common");
    s.graph_url = providers.url("/v1.0");
  };
  ASSERT_TRUE(env.start());
  // Both sign-ins have a client: only the servers stand in the way.
  ASSERT_TRUE(env.app().state<mail::MailState>().google.client());
  ASSERT_TRUE(env.app().state<mail::MailState>().microsoft.client());

  // The list as any writer of the store file can leave it.
  auto store = platform::store::open(vrem::mail::accounts::kStoreFile);
  ASSERT_TRUE(store) << store.error();
  (*store)->set("accounts", nlohmann::json::array({account("g", "oauth_google", "ana@gmail.com", listener.port()),
                                                    account("m", "oauth_microsoft", "ana@outlook.com", listener.port())}));
  ASSERT_TRUE((*store)->save());
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password("g", "refresh-g")));
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password("m", "refresh-m")));

  const std::string google =
      "O servidor de entrada (IMAP) desta conta não é do Google; a autorização não foi enviada. Edite a conta e salve "
      "de novo.";
  const std::string microsoft =
      "O servidor de entrada (IMAP) desta conta não é da Microsoft; a autorização não foi enviada. Edite a conta e "
      "salve de novo.";
  const nlohmann::json errors = nlohmann::json::array(
      {{{"account_id", "g"}, {"message", google}}, {{"account_id", "m"}, {"message", microsoft}}});
  struct Case {
    std::string command;
    std::string payload;
    std::string want;  // the error text; empty: an answer whose "errors" are both accounts'
  } cases[] = {
      {"mail_list_folders", R"({"accountId":"g"})", "ERR: " + google},
      {"mail_list_folders", R"({"accountId":"m"})", "ERR: " + microsoft},
      {"mail_send", nlohmann::json{{"mail", mail_to("g")}}.dump(), "ERR: " + google},
      {"mail_send", nlohmann::json{{"mail", mail_to("m")}}.dump(), "ERR: " + microsoft},
      {"mail_check_new", "{}", ""},
      {"mail_list_unified", R"({"limit":10})", ""},
  };
  for (const auto& c : cases) {
    auto got = env.text(c.command, c.payload);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.command << " " << c.payload;
      continue;
    }
    auto answer = nlohmann::json::parse(got, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.command << ": " << got;
    EXPECT_EQ(answer["errors"], errors) << c.command << ": " << got;
    EXPECT_EQ(answer["messages"], nlohmann::json::array()) << c.command << ": " << got;
  }

  EXPECT_TRUE(env.app().state<mail::MailState>().idle.watched().empty());
  EXPECT_FALSE(listener.connected());
  EXPECT_TRUE(providers.requests().empty()) << providers.requests().front().method << " "
                                            << providers.requests().front().target;
}

// The list edited while the client was closed, as in each case below: the
// secrets were stored for the accounts as saved, and nothing reaches the
// listener the edited list points at.
TEST(BoundSecrets, SecretsUnderEditedAccountsReachNoServer) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  test::FakeHttp providers;
  providers.on("POST", "/token", test::Reply::json(R"({"access_token":"g-access","expires_in":3600})"));
  test::ErpApp env;
  env.adjust = [&](app::config::Settings& s) {
    s.google_client_id = "cid";
    s.google_client_secret = "secret";
    s.google_token_url = providers.url("/token");
  };
  ASSERT_TRUE(env.start());
  ASSERT_TRUE(env.app().state<mail::MailState>().google.client());

  shared::mail::MailAccount google;
  google.id = "g";
  google.email = google.username = "ana@gmail.com";
  google.auth = shared::mail::MailAuth::OauthGoogle;
  std::tie(google.imap, google.smtp) = shared::mail::google_servers();
  shared::mail::MailAccount password = google;
  password.id = "p";
  password.email = password.username = "ana@example.com";
  password.auth = shared::mail::MailAuth::Password;
  password.imap = {"imap.example.com", 993, shared::mail::MailSecurity::Tls};
  password.smtp = {"smtp.example.com", 587, shared::mail::MailSecurity::StartTls};
  namespace accounts = vrem::mail::accounts;
  ASSERT_TRUE(platform::block_on(accounts::set_password("g", "1//refresh-g", accounts::binding_of(google))));
  ASSERT_TRUE(platform::block_on(accounts::set_password("p", "pw-p", accounts::binding_of(password))));

  auto json_of = [](const shared::mail::MailAccount& a) { return nlohmann::json::parse(shared::to_json_text(a)); };
  auto test_input = [&](const nlohmann::json& a) {
    return nlohmann::json{{"input", {{"account", a}, {"password", nullptr}, {"oauth_session", nullptr}}}}.dump();
  };
  const auto turned = account("g", "password", "ana@gmail.com", listener.port());  // a Google token as a password
  auto moved = json_of(password);  // a password on another host
  moved["imap"]["host"] = moved["smtp"]["host"] = "127.0.0.1";
  moved["imap"]["port"] = moved["smtp"]["port"] = listener.port();
  moved["imap"]["security"] = moved["smtp"]["security"] = "plain";
  const std::string again = "Informe a senha da conta.";
  const std::string twice = "Não consegui ler as contas de e-mail: há duas contas com o id “g”.";
  struct Case {
    const char* name;
    nlohmann::json list;
    std::string g_text, p_text;  // each account's refusal
    bool list_refused;           // the whole list is refused with the account's text
  } cases[] = {
      {"kind and host edited", nlohmann::json::array({turned, moved}), again, again, false},
      {"a second entry of one id first", nlohmann::json::array({turned, json_of(google), json_of(password)}), twice,
       twice, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = platform::store::open(accounts::kStoreFile);
    ASSERT_TRUE(store) << store.error();
    (*store)->set("accounts", c.list);
    ASSERT_TRUE((*store)->save());
    for (auto [id, text, as_stored] : {std::tuple{"g", c.g_text, turned}, {"p", c.p_text, moved}}) {
      EXPECT_EQ(env.text("mail_list_folders", nlohmann::json{{"accountId", id}}.dump()), "ERR: " + text) << id;
      EXPECT_EQ(env.text("mail_send", nlohmann::json{{"mail", mail_to(id)}}.dump()), "ERR: " + text) << id;
      EXPECT_EQ(env.text("mail_test_account", test_input(as_stored)), "ERR: " + text) << id;
    }
    for (auto [command, payload] : {std::pair{"mail_check_new", "{}"}, {"mail_list_unified", R"({"limit":10})"}}) {
      auto got = env.text(command, payload);
      if (c.list_refused) {
        EXPECT_EQ(got, "ERR: " + twice) << command;
        continue;
      }
      auto answer = nlohmann::json::parse(got, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << command << ": " << got;
      EXPECT_EQ(answer["errors"], nlohmann::json::array({{{"account_id", "g"}, {"message", again}},
                                                         {{"account_id", "p"}, {"message", again}}}))
          << command;
    }
  }
  EXPECT_TRUE(env.app().state<mail::MailState>().idle.watched().empty());
  EXPECT_FALSE(listener.connected());
  EXPECT_TRUE(providers.requests().empty());
  // The secrets stay for the accounts they were given for.
  EXPECT_EQ(env.secret(accounts::kKeychainService, "g"), "1//refresh-g");
  EXPECT_EQ(env.secret(accounts::kKeychainService, "p"), "pw-p");
}

}  // namespace
}  // namespace vrem::commands
