// A server that logs in and then never answers: with the time-outs shrunk,
// every reading command fails with the time-out text and answers from the
// cache where it holds something.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/cache.hpp"
#include "support/scripted_server.hpp"

namespace vrem::commands::mail {
namespace {

namespace accounts = vrem::mail::accounts;
using nlohmann::json;
using platform::block_on;
using shared::mail::MailAccount;
using shared::mail::MailMessage;
using shared::mail::MailSummary;
using namespace std::chrono_literals;

// Greeting, the login accepted, then the next command left without an answer
// until the client gives up and closes.
std::vector<test::Step> hangs_after_login() {
  return {test::send("* OK ready\r\n"), test::expect(), test::send("A0001 OK in\r\n"), test::expect(), test::hold()};
}

MailAccount on(std::uint16_t port) {
  MailAccount a;
  a.id = "acc";
  a.email = "ana@example.com";
  a.username = "ana";
  a.imap = {"127.0.0.1", port, shared::mail::MailSecurity::Plain};
  a.smtp = {"127.0.0.1", 587, shared::mail::MailSecurity::StartTls};
  return a;
}

MailSummary cached_summary(std::uint32_t uid) {
  MailSummary s;
  s.account_id = "acc";
  s.folder = "INBOX";
  s.uidvalidity = 7;
  s.uid = uid;
  s.subject = "guardada " + std::to_string(uid);
  s.date = "2024-05-0" + std::to_string(uid) + "T10:00:00Z";
  return s;
}

TEST(HangingServer, ReadingCommandsTimeOutAndAnswerFromTheCache) {
  // One connection per command: a timed-out session is dropped, and a fresh
  // one is not tried twice.
  test::ScriptedImapServer server({hangs_after_login(), hangs_after_login(), hangs_after_login(),
                                   hangs_after_login(), hangs_after_login()});
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  auto& state = env.app().state<MailState>();
  state.service_timings = {300ms, 300ms};
  ASSERT_TRUE(block_on(accounts::save({on(server.port())})));
  ASSERT_TRUE(block_on(accounts::set_password("acc", "pw")));
  auto cache = block_on(state.cache());
  ASSERT_TRUE(cache);
  MailMessage stored;
  stored.summary = cached_summary(1);
  stored.text = "corpo guardado";
  ASSERT_TRUE(cache->put_message(stored));
  ASSERT_TRUE(cache->put_page("acc", "INBOX", {{cached_summary(2), cached_summary(1)}, 2, 0, std::nullopt}));

  const std::string timed_out = "IMAP (entrada): o servidor 127.0.0.1 não respondeu em 1 s.";
  auto get = [&](std::uint32_t uid) {
    return env.text("mail_get_message", json{{"accountId", "acc"}, {"folder", "INBOX"}, {"uidvalidity", 7},
                                             {"uid", uid}, {"allowRemoteImages", false}}
                                            .dump());
  };
  auto list = [&](const char* folder) {
    return env.text("mail_list_messages",
                    json{{"accountId", "acc"}, {"folder", folder}, {"offset", 0}, {"limit", 0}}.dump());
  };

  auto message = json::parse(get(1));
  EXPECT_EQ(message["offline"], timed_out);
  EXPECT_EQ(message["text"], "corpo guardado");
  EXPECT_EQ(get(9), "ERR: " + timed_out);  // nothing cached under that key

  auto page = json::parse(list("INBOX"));
  EXPECT_EQ(page["offline"], timed_out);
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["uid"], 2);
  EXPECT_EQ(list("Enviados"), "ERR: " + timed_out);

  auto unified = json::parse(env.text("mail_list_unified", R"({"limit":0})"));
  EXPECT_EQ(unified["errors"], json::parse(R"([{"account_id":"acc","message":")" + timed_out + R"("}])"));
  EXPECT_EQ(unified["offline"], json::array({"acc"}));
  ASSERT_EQ(unified["messages"].size(), 2u);
  EXPECT_EQ(unified["messages"][1]["subject"], "guardada 1");

  // Each command asked once on a connection of its own and was left hanging.
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "A0002 SELECT \"INBOX\"");
  EXPECT_EQ(lines[5], "A0002 EXAMINE \"INBOX\"");
  EXPECT_EQ(lines[7], "A0002 EXAMINE \"Enviados\"");
  EXPECT_EQ(lines[9], "A0002 EXAMINE \"INBOX\"");
}

}  // namespace
}  // namespace vrem::commands::mail
