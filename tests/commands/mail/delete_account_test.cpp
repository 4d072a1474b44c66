// Deleting a mail account through the router: the list saved first, then
// everything kept for the account, and what may fail without failing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/cache.hpp"
#include "mail/cache/sqlite.hpp"
#include "mail/imap/news.hpp"
#include "support/eventually.hpp"

namespace vrem::commands::mail {
namespace {

namespace accounts = vrem::mail::accounts;
namespace news = vrem::mail::news;
using platform::block_on;
using shared::mail::MailAccount;

MailAccount account(std::string id) {
  MailAccount a;
  a.id = std::move(id);
  a.email = "ana@example.com";
  a.username = "ana";
  a.imap = {"127.0.0.1", 993, shared::mail::MailSecurity::Tls};
  a.smtp = {"127.0.0.1", 587, shared::mail::MailSecurity::StartTls};
  return a;
}

std::vector<std::string> ids(const std::vector<MailAccount>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

// The keychain as the deletion sees it: records, at the removal of the
// account's secret, what else was still there. `refuse` makes it unreachable.
class Recorder final : public accounts::CredentialStore {
 public:
  explicit Recorder(std::shared_ptr<accounts::CredentialStore> inner, bool refuse = false)
      : inner_(std::move(inner)), refuse_(refuse) {}
  Result<std::optional<std::string>> read(std::string_view k) override {
    if (refuse_) return fail("chaveiro fora do ar");
    return inner_->read(k);
  }
  Status write(std::string_view k, std::string_view v) override {
    if (refuse_) return fail("chaveiro fora do ar");
    return inner_->write(k, v);
  }
  void remove(std::string_view k) override {
    if (k == "a" && seen.empty()) {
      auto list = accounts::load_blocking();
      seen.push_back(list && ids(*list) == std::vector<std::string>{"b"} ? "list saved" : "list not saved");
      auto marks = news::load_marks_blocking();
      seen.push_back(marks && marks->contains("a") ? "mark kept" : "mark gone");
      if (cache) {
        auto page = cache->page("a", "INBOX", 0, 50);
        seen.push_back(page && *page ? "cache kept" : "cache gone");
      }
    }
    if (!refuse_) inner_->remove(k);
  }
  std::vector<std::string> seen;
  std::optional<vrem::mail::cache::MailCache> cache;

 private:
  std::shared_ptr<accounts::CredentialStore> inner_;
  bool refuse_;
};

class DeleteAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(block_on(accounts::save({account("a"), account("b")})));
    ASSERT_TRUE(block_on(accounts::set_password("a", "segredo-a")));
    ASSERT_TRUE(block_on(accounts::set_password("b", "segredo-b")));
    ASSERT_TRUE(block_on(news::save_marks({{"a", {1, 10}}, {"b", {2, 20}}})));
  }
  void TearDown() override { accounts::set_credential_store(nullptr); }
  MailState& state() { return env.app().state<MailState>(); }
  std::optional<vrem::mail::cache::MailCache> seed_cache() {
    auto cache = block_on(state().cache());
    if (!cache) return cache;
    shared::mail::MailSummary s;
    s.account_id = "a";
    s.folder = "INBOX";
    s.uid = 1;
    s.date = "2024-05-01T10:00:00Z";
    EXPECT_TRUE(cache->put_page("a", "INBOX", {{s}, 1, 0, std::nullopt}));
    s.account_id = "b";
    EXPECT_TRUE(cache->put_page("b", "INBOX", {{s}, 1, 0, std::nullopt}));
    return cache;
  }
  std::optional<std::string> secret(const std::string& id) { return block_on(accounts::get_secret(id)).value_or(std::nullopt); }
  test::ErpApp env;
};

TEST_F(DeleteAccount, ListFirstThenEverythingKeptForTheAccount) {
  auto cache = seed_cache();
  ASSERT_TRUE(cache);
  auto recorder = std::make_shared<Recorder>(accounts::credential_store());
  recorder->cache = cache;
  accounts::set_credential_store(recorder);
  auto slot = state().sessions.slot("a");
  state().microsoft.tokens("a", "refresh-a");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a"})"), "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The secret went after the save and before the mark and the cached mail.
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"list saved", "mark kept", "cache kept"}));
  EXPECT_FALSE(secret("a"));
  EXPECT_EQ(secret("b"), "segredo-b");
  EXPECT_NE(state().sessions.slot("a"), slot);
  EXPECT_EQ(state().microsoft.tokens("a", "new")->refresh, "new");
  auto marks = block_on(news::load_marks());
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, (news::Marks{{"b", {2, 20}}}));
  EXPECT_FALSE(*cache->page("a", "INBOX", 0, 50));
  EXPECT_TRUE(*cache->page("b", "INBOX", 0, 50));
  EXPECT_EQ(ids(*block_on(accounts::load())), std::vector<std::string>{"b"});
}

// A new-mail check in progress has loaded the marks with the account's and
// saves them when it ends; the mark is removed after that, not before.
TEST_F(DeleteAccount, TheMarkGoesAfterACheckInProgress) {
  auto pass = block_on(state().check_lock.acquire());
  auto loaded = block_on(news::load_marks());
  ASSERT_TRUE(loaded);
  auto answer = env.call_async("mail_delete_account", R"({"accountId":"a"})");
  (void)answer.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(block_on(news::save_marks(*loaded)));  // the check's own save
  pass.release();
  EXPECT_EQ(test::ErpApp::text_of(test::ErpApp::wait(std::move(answer))), "null");
  auto marks = block_on(news::load_marks());
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, (news::Marks{{"b", {2, 20}}}));
}

TEST_F(DeleteAccount, UnknownIdStillClearsWhatIsKeptUnderIt) {
  // "a " is not "a": nothing trimmed, the list stays, the id's leftovers go.
  ASSERT_TRUE(block_on(accounts::set_password("a ", "sobra")));
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a "})"), "null");
  EXPECT_FALSE(secret("a "));
  EXPECT_EQ(secret("a"), "segredo-a");
  EXPECT_EQ(ids(*block_on(accounts::load())), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DeleteAccount, FailedSaveLeavesEverything) {
  auto cache = seed_cache();
  auto data = env.tmp().path() / "data" / "com.vrem.client";
  std::filesystem::remove(data / "mail.json");
  std::filesystem::create_directories(data / "mail.json" / "x");
  auto answer = env.text("mail_delete_account", R"({"accountId":"a"})");
  EXPECT_TRUE(answer.starts_with("ERR: Não consegui gravar as contas de e-mail: ")) << answer;
  EXPECT_EQ(secret("a"), "segredo-a");
  EXPECT_TRUE(*cache->page("a", "INBOX", 0, 50));
  auto marks = block_on(news::load_marks());
  ASSERT_TRUE(marks);
  EXPECT_TRUE(marks->contains("a"));
}

TEST_F(DeleteAccount, UnreachableKeychainDoesNotFailIt) {
  accounts::set_credential_store(std::make_shared<Recorder>(accounts::credential_store(), true));
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a"})"), "null");
  EXPECT_EQ(ids(*block_on(accounts::load())), std::vector<std::string>{"b"});
}

// The next start finishes a removal that a quit cut short, and removes the
// rows of an account whose deletion ended before the cache was reached: in
// the background, once the cache opens.
TEST_F(DeleteAccount, TheNextStartFinishesARemovalCutShort) {
  const auto file = env.tmp().path() / "data" / "com.vrem.client" / "mail-cache.sqlite";
  {
    // The cache as an earlier process left it.
    auto earlier = vrem::mail::cache::MailCache::open(file);
    ASSERT_TRUE(earlier) << earlier.error();
    for (const char* id : {"a", "gone", "cut"})
      for (std::uint32_t uid = 1; uid <= 300; ++uid) {
        shared::mail::MailSummary s;
        s.account_id = id;
        s.folder = "INBOX";
        s.uid = uid;
        s.subject = std::string("palavrasecreta ") + id;
        ASSERT_TRUE(earlier->put_page(id, "INBOX", {{s}, 300, 300 - uid, std::nullopt}));
      }
    ASSERT_TRUE(earlier->forget_account("cut"));  // and then the window closed
  }
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  auto rows = [&](const char* id) {
    auto held = cache->lock();
    return held.db().query_int(std::string("SELECT COUNT(*) FROM summaries WHERE account_id='") + id + "'").value_or(-1);
  };
  EXPECT_TRUE(test::eventually([&] { return rows("gone") == 0 && rows("cut") == 0; })) << rows("gone") << " " << rows("cut");
  EXPECT_TRUE(test::eventually([&] { return state().cache_sweep.finished(); }));
  EXPECT_EQ(rows("a"), 300);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find("palavrasecreta gone"), std::string::npos);
  EXPECT_EQ(bytes.find("palavrasecreta cut"), std::string::npos);
}

// A write-through that comes after the deletion answered (a page or a
// message that was still on its way) leaves nothing of the account.
TEST_F(DeleteAccount, AWriteAfterTheDeletionKeepsNothing) {
  auto cache = seed_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a"})"), "null");
  shared::mail::MailSummary s;
  s.account_id = "a";
  s.folder = "Sent";
  s.uid = 9;
  shared::mail::MailMessage m;
  m.summary = s;
  m.text = "tarde demais";
  EXPECT_TRUE(block_on(cache->run([&](vrem::mail::cache::MailCache& c) { return c.put_page("a", "Sent", {{s}, 1, 0, std::nullopt}); })));
  EXPECT_TRUE(block_on(cache->run([&](vrem::mail::cache::MailCache& c) { return c.put_message(m); })));
  EXPECT_TRUE(block_on(cache->run([&](vrem::mail::cache::MailCache& c) { return c.put_folders("a", {}); })));
  auto held = cache->lock();
  for (const char* table : {"summaries", "messages", "folders"})
    EXPECT_EQ(held.db().query_int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id='a'").value_or(-1), 0)
        << table;
}

// An account of many cached messages beside a small one, in the cache the
// state opens; answers the file.
std::filesystem::path seed_large(vrem::mail::cache::MailCache& cache, std::uint32_t n) {
  for (const char* id : {"a", "b"}) {
    std::vector<shared::mail::MailSummary> list;
    const std::uint32_t count = id == std::string("a") ? n : 20;
    for (std::uint32_t uid = count; uid >= 1; --uid) {
      shared::mail::MailSummary s;
      s.account_id = id;
      s.folder = "INBOX";
      s.uid = uid;
      s.date = "2024-05-01T10:00:00Z";
      s.subject = std::string(id == std::string("a") ? "palavrasecreta" : "palavraverde") + " n" + std::to_string(uid);
      list.push_back(std::move(s));
    }
    EXPECT_TRUE(cache.put_page(id, "INBOX", {list, count, 0, std::nullopt}));
  }
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.vrem.client" / "mail-cache.sqlite";
}

// What the file holds now, read beside the cache's own connection (a reader
// of the log waits for no step).
std::int64_t rows_in_file(const std::filesystem::path& file, const char* account) {
  auto db = vrem::mail::cache::Connection::open(file);
  if (!db) return -1;
  return db->query_int(std::string("SELECT COUNT(*) FROM summaries WHERE account_id='") + account + "'").value_or(-1);
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The answer comes once the account is out of the list and marked in the
// cache: its rows go after it, step by step, while the other account's
// search and pages go on; from the answer on nothing of it is found.
TEST_F(DeleteAccount, AnswersBeforeTheRowsGoAndShowsNothingOfThemAfter) {
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  const auto file = seed_large(*cache, 30000);
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a"})"), "null");
  EXPECT_GT(rows_in_file(file, "a"), 0);  // still on their way out
  EXPECT_FALSE(state().removal_idle());
  // Meanwhile: the other account is found and listed, the removed one not.
  EXPECT_EQ(env.text("mail_search", R"({"query":"palavrasecreta"})"), "[]");
  EXPECT_NE(env.text("mail_search", R"({"query":"palavraverde"})").find("palavraverde n20"), std::string::npos);
  auto b = block_on(cache->run([](vrem::mail::cache::MailCache& c) { return c.page("b", "INBOX", 0, 50); }));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->messages.size(), 20u);
  EXPECT_FALSE(*cache->page("a", "INBOX", 0, 50));
  EXPECT_TRUE(cache->search("palavrasecreta", {})->empty());

  EXPECT_TRUE(test::eventually([&] { return state().removal_idle(); }));
  EXPECT_EQ(rows_in_file(file, "a"), 0);
  EXPECT_EQ(rows_in_file(file, "b"), 20);
  EXPECT_EQ(file_text(file).find("palavrasecreta"), std::string::npos);
  auto held = cache->lock();
  EXPECT_EQ(held.db().query_int("SELECT COUNT(*) FROM forgotten").value_or(-1), 0);
}

// A quit while the rows go: the next start takes the removal up where it
// stopped and ends it.
TEST_F(DeleteAccount, AQuitDuringTheRemovalLeavesItToTheNextStart) {
  std::filesystem::path file;
  {
    auto cache = block_on(state().cache());
    ASSERT_TRUE(cache);
    file = seed_large(*cache, 30000);
    EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a"})"), "null");
  }
  ASSERT_TRUE(env.start());  // a new process
  const auto left = rows_in_file(file, "a");
  EXPECT_GT(left, 0);
  EXPECT_EQ(env.text("mail_search", R"({"query":"palavrasecreta"})"), "[]");
  EXPECT_TRUE(test::eventually([&] { return rows_in_file(file, "a") == 0; })) << rows_in_file(file, "a");
  EXPECT_TRUE(test::eventually([&] { return state().cache_sweep.finished(); }));
  EXPECT_EQ(rows_in_file(file, "b"), 20);
  EXPECT_EQ(file_text(file).find("palavrasecreta"), std::string::npos);
}

TEST(DeleteAccountNoCache, SucceedsWithoutACacheLine) {
  test::ErpApp env;
  env.tmp().write("data/com.vrem.client/mail-cache.sqlite/keep", "x");
  env.tmp().write("data/com.vrem.client/mail-cache.sqlite.bad/keep", "y");
  ASSERT_TRUE(env.start());
  ASSERT_TRUE(block_on(accounts::save({account("a")})));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"a"})"), "null");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("cache da conta"), std::string::npos) << log;
  EXPECT_TRUE(block_on(accounts::load())->empty());
}

}  // namespace
}  // namespace vrem::commands::mail
