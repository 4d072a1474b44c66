// The new-mail pass through the router against Dovecot: two accounts, one
// with a wrong password; IDLE watchers announcing through "mail:news".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/mail/mail_fixture.hpp"

namespace vrem::commands {
namespace {

using shared::mail::MailNews;
using test::mailcmd::message;

MailNews news_of(const std::string& reply) {
  auto n = shared::from_json_text<MailNews>(reply);
  if (!n) ADD_FAILURE() << reply;
  return n ? *n : MailNews{};
}

class MailCheckDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    good.imap().add_user({"news-good", "pw-good"});
    good.imap().add_user({"news-bad", "pw-bad"});
    ASSERT_TRUE(env.start());
  }
  std::filesystem::path mail_json() const { return env.tmp().path() / "data" / "com.vrem.client" / "mail.json"; }
  nlohmann::json marks() const {
    auto v = nlohmann::json::parse(env.tmp().read(mail_json()));
    return v.contains("inbox_marks") ? v["inbox_marks"] : nlohmann::json();
  }
  // Waits for a "mail:news" event of the account (generous: Dovecot may poll).
  bool announced(const std::string& id) {
    const std::string want = nlohmann::json{{"account_id", id}}.dump();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : env.headless().events())
        if (e.name == "mail:news" && e.payload == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  test::ErpApp env;
  test::mailcmd::MailDovecot good{env, "news-good", "pw-good"};
  test::mailcmd::MailDovecot bad{env, "news-bad", "wrong-password"};
};

TEST_F(MailCheckDovecot, FirstPassStoresMarksThenNewMailIsReportedOnce) {
  EXPECT_EQ(env.text("mail_check_new"), R"({"messages":[],"errors":[]})");  // no accounts: nothing stored
  EXPECT_FALSE(std::filesystem::exists(mail_json()));

  good.append("INBOX", message("old"));
  auto good_id = good.save(good.imap().plain_port());
  auto bad_id = bad.save(bad.imap().plain_port());

  // First pass: no messages, the healthy account's mark stored, the other's login text.
  auto first = news_of(env.text("mail_check_new"));
  EXPECT_TRUE(first.messages.empty());
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_EQ(first.errors[0].account_id, bad_id);
  EXPECT_TRUE(first.errors[0].message.starts_with("IMAP (entrada)")) << first.errors[0].message;
  auto stored = marks();
  ASSERT_TRUE(stored.is_object()) << stored;
  EXPECT_TRUE(stored.contains(good_id));
  EXPECT_FALSE(stored.contains(bad_id));
  EXPECT_EQ(env.app().state<mail::MailState>().idle.watched().size(), 2u);

  // Nothing moved: nothing written.
  auto written = std::filesystem::last_write_time(mail_json());
  auto file = env.tmp().read(mail_json());
  EXPECT_TRUE(news_of(env.text("mail_check_new")).messages.empty());
  EXPECT_EQ(env.tmp().read(mail_json()), file);
  EXPECT_EQ(std::filesystem::last_write_time(mail_json()), written);

  // An arrival: the watcher announces it, the next pass reports it, the one after does not.
  good.append("INBOX", message("fresh", 2));
  EXPECT_TRUE(announced(good_id));
  auto second = news_of(env.text("mail_check_new"));
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].subject, "fresh");
  EXPECT_EQ(second.messages[0].account_id, good_id);
  EXPECT_EQ(second.errors.size(), 1u);
  EXPECT_TRUE(news_of(env.text("mail_check_new")).messages.empty());

  // Two passes at once: the second waits for the first's marks, so one report in all.
  good.append("INBOX", message("twice", 3));
  auto a = env.call_async("mail_check_new");
  auto b = env.call_async("mail_check_new");
  auto na = news_of(env.text_of(env.wait(std::move(a))));
  auto nb = news_of(env.text_of(env.wait(std::move(b))));
  EXPECT_EQ(na.messages.size() + nb.messages.size(), 1u);
}

TEST_F(MailCheckDovecot, MessagesOfSeveralAccountsComeNewestFirstAcrossAccounts) {
  test::mailcmd::MailDovecot other{env, "news-bad", "pw-bad"};
  auto one = good.save(good.imap().plain_port());
  auto two = other.save(other.imap().plain_port());
  ASSERT_TRUE(news_of(env.text("mail_check_new")).errors.empty());
  good.append_dated("INBOX", message("g-old"), 3);
  other.append_dated("INBOX", message("o-new"), 9);
  good.append_dated("INBOX", message("g-new"), 20);
  other.append_dated("INBOX", message("o-seen"), 25, "(\\Seen)");
  auto got = news_of(env.text("mail_check_new"));
  std::vector<std::string> subjects;
  for (const auto& m : got.messages) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"g-new", "o-new", "g-old"}));
  (void)one;
  (void)two;
}

}  // namespace
}  // namespace vrem::commands
