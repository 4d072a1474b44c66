// A keychain that takes two seconds to answer, read by the new-mail check
// while it starts the IDLE watchers: an IMAP page on the same task thread
// and a logout go on meanwhile.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/mail/check.hpp"
#include "commands/mail/folders.hpp"
#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "support/scripted_server.hpp"

namespace vrem::commands::mail {
namespace {

namespace accounts = vrem::mail::accounts;
using platform::block_on;
using shared::mail::MailAccount;
using namespace std::chrono_literals;

MailAccount on(std::string id, std::uint16_t port) {
  MailAccount a;
  a.id = std::move(id);
  a.email = "ana@example.com";
  a.username = "ana";
  a.imap = {"127.0.0.1", port, shared::mail::MailSecurity::Plain};
  a.smtp = {"127.0.0.1", 587, shared::mail::MailSecurity::StartTls};
  return a;
}

// Every read of the secret of account "slow" takes two seconds, on the
// thread that asks; the lookups begun and ended are counted.
class SlowKeychain final : public accounts::CredentialStore {
 public:
  explicit SlowKeychain(std::shared_ptr<accounts::CredentialStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> read(std::string_view key) override {
    if (key != "slow") return inner_->read(key);
    ++begun;
    std::this_thread::sleep_for(2s);
    auto r = inner_->read(key);
    ++ended;
    return r;
  }
  Status write(std::string_view key, std::string_view value) override { return inner_->write(key, value); }
  void remove(std::string_view key) override { inner_->remove(key); }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};

 private:
  std::shared_ptr<accounts::CredentialStore> inner_;
};

class SlowKeychainCheck : public ::testing::Test {
 protected:
  void TearDown() override { accounts::set_credential_store(nullptr); }
  test::ErpApp env;
};

TEST_F(SlowKeychainCheck, APageOnTheSameThreadAndALogoutDoNotWaitForIt) {
  // The page of "other", then the check's EXAMINE on the same session.
  test::ScriptedImapServer server({{test::send("* OK ready\r\n"), test::expect(), test::send("A0001 OK in\r\n"),
                                    test::expect(), test::send("* 0 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nA0002 OK done\r\n"),
                                    test::expect(),
                                    test::send("* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 1] ok\r\nA0003 OK done\r\n"),
                                    test::hold()}});
  ASSERT_TRUE(env.start());
  auto& state = env.app().state<MailState>();
  ASSERT_TRUE(block_on(accounts::save({on("slow", 1), on("other", server.port())})));
  ASSERT_TRUE(block_on(accounts::set_password("slow", "pw")));
  ASSERT_TRUE(block_on(accounts::set_password("other", "pw")));
  ASSERT_TRUE(block_on(state.cache()));
  auto keys = std::make_shared<SlowKeychain>(accounts::credential_store());
  accounts::set_credential_store(keys);

  std::atomic<bool> page_done{false}, checked{false};
  int ended_at_page_start = -1, ended_at_page_end = -1;
  std::optional<Result<shared::mail::MailPage>> page;
  std::thread side([&] {
    block_on([&]() -> asio::awaitable<void> {
      // The check and the page share this task's strand, and with it its thread.
      auto strand = co_await asio::this_coro::executor;
      asio::co_spawn(
          strand,
          [&]() -> asio::awaitable<void> {
            (void)co_await mail_check_new(env.app(), state);
            checked = true;
          },
          asio::detached);
      auto give_up = std::chrono::steady_clock::now() + 20s;
      while (keys->begun == 0 && std::chrono::steady_clock::now() < give_up) co_await platform::sleep_for(5ms);
      ended_at_page_start = keys->ended;
      page = co_await mail_list_messages(state, "other", "INBOX", 0, 50);
      ended_at_page_end = keys->ended;
      page_done = true;
      while (!checked && std::chrono::steady_clock::now() < give_up) co_await platform::sleep_for(20ms);
    }());
  });

  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!page_done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  // The first lookup (the watchers' logins) is still under way.
  const int ended_before_logout = keys->ended;
  EXPECT_EQ(env.text("logout"), "null");
  const int ended_after_logout = keys->ended;
  side.join();

  ASSERT_TRUE(page);
  ASSERT_TRUE(*page) << page->error();
  EXPECT_EQ((*page)->total, 0u);
  EXPECT_EQ(ended_at_page_start, 0);
  EXPECT_EQ(ended_at_page_end, 0);
  EXPECT_EQ(ended_before_logout, 0);
  EXPECT_EQ(ended_after_logout, 0);
  EXPECT_TRUE(checked);
  // The logout came while the watchers' logins were built: none started.
  EXPECT_TRUE(state.idle.watched().empty());
}

}  // namespace
}  // namespace vrem::commands::mail
