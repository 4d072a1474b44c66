// The mail search through the router, on the application as assembled at
// start-up, with the cache file in its data directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/mail/search.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/cache.hpp"
#include "mail/cache/cell.hpp"

namespace vrem::commands {
namespace {

using shared::mail::MailAccount;
using shared::mail::MailSummary;

// Runs mail_search against a cache file laid down before the application starts. seed() writes
// rows of two accounts straight into that file, and each test then chooses which accounts are
// configured, so the answer shows which rows the search lets through. Another test blocks the
// file's place instead, to see the command refuse. The order matters: prepare the data directory,
// start the application, then call.
MailAccount account(std::string id) {
  MailAccount a;
  a.id = std::move(id);
  a.label = "Trabalho";
  a.email = "ana@example.com";
  a.username = "ana";
  a.imap = {"127.0.0.1", 993, shared::mail::MailSecurity::Tls};
  a.smtp = {"127.0.0.1", 587, shared::mail::MailSecurity::StartTls};
  return a;
}

// The uid is also the day of the month, as a single digit: uid 2 gives 2024-05-02T08:00:00Z. Keep
// it between 1 and 9, since 10 would give the malformed day 010.
MailSummary summary(std::string account_id, std::uint32_t uid, std::string subject) {
  MailSummary s;
  s.account_id = std::move(account_id);
  s.folder = "INBOX";
  s.uidvalidity = 1;
  s.uid = uid;
  s.subject = std::move(subject);
  s.date = "2024-05-0" + std::to_string(uid) + "T08:00:00Z";
  s.from = {"Ana", "ana@example.com"};
  return s;
}

class MailSearchRouter : public ::testing::Test {
 protected:
  std::filesystem::path cache_path() const {
    return env.tmp().path() / "data" / "com.vrem.client" / vrem::mail::cache::kFileName;
  }
  // Rows of two accounts written before the application starts.
  void seed() {
    auto c = vrem::mail::cache::MailCache::open(cache_path());
    ASSERT_TRUE(c) << c.error();
    shared::mail::MailPage page;
    page.messages = {summary("a", 1, "Relatório de maio"), summary("a", 2, "Almoço")};
    ASSERT_TRUE(c->put_page("a", "INBOX", page));
    page.messages = {summary("gone", 3, "Relatório antigo")};
    ASSERT_TRUE(c->put_page("gone", "INBOX", page));
  }
  test::ErpApp env;
};

TEST_F(MailSearchRouter, NoCacheRefusesAndLogsOnce) {
  // The file inside turns each of these two names into a non-empty directory, which SQLite can't
  // open as a database and a rename can't replace.
  env.tmp().write("data/com.vrem.client/mail-cache.sqlite/keep", "x");
  env.tmp().write("data/com.vrem.client/mail-cache.sqlite.bad/keep", "y");
  ASSERT_TRUE(env.start());
  ::testing::internal::CaptureStderr();
  // Concurrent first callers share the one attempt; a later call makes none.
  std::vector<std::future<platform::shell::Reply>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(env.call_async("mail_search", R"({"query":"relatorio"})"));
  for (auto& call : calls) EXPECT_EQ(env.text_of(env.wait(std::move(call))), std::string("ERR: ") + mail::kSearchNeedsCache);
  EXPECT_EQ(env.text("mail_search", R"({"query":"relatorio"})"), std::string("ERR: ") + mail::kSearchNeedsCache);
  std::string log = ::testing::internal::GetCapturedStderr();
  // Compares the whole of stderr, so a second attempt by any of the four calls would show as an
  // extra line.
  EXPECT_EQ(log, "[mail] cache local indisponível: Cache do e-mail: unable to open database file\n");
}

TEST_F(MailSearchRouter, NoConfiguredAccountFindsNothing) {
  seed();
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.text("mail_search", R"({"query":"relatorio"})"), "[]");
}

TEST_F(MailSearchRouter, HitsOfConfiguredAccountsOnly) {
  seed();
  ASSERT_TRUE(env.start());
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::save({account("a")})));
  // The unaccented query matches "Relatório" in both accounts' rows; only the row of "a" may come
  // back, because "gone" was never saved as an account.
  auto found = env.text("mail_search", R"({"query":"relatorio"})");
  EXPECT_EQ(found, "[" + shared::to_json_text(summary("a", 1, "Relatório de maio")) + "]");
  EXPECT_EQ(env.text("mail_search", R"({"query":"  "})"), "[]");
  // A blank query is a valid one with no hits, while a missing one is an argument error.
  EXPECT_TRUE(env.text("mail_search", "{}").starts_with("ERR: invalid args `query`"));
}

}  // namespace
}  // namespace vrem::commands
