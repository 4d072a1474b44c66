// Reading mail through the router against Dovecot: opening a message and
// the unified inbox online, then from the cache once the server's port is
// closed, and the gone texts that take the cached copy with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/mail/folders.hpp"
#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/offline.hpp"
#include "mail/cache/sqlite.hpp"
#include "mail/imap/ops.hpp"
#include "mail/service/service.hpp"
#include "mail/service/dovecot_fixture.hpp"
#include "support/delay_relay.hpp"

namespace vrem::commands::mail {
namespace {

namespace accounts = vrem::mail::accounts;
namespace offline = vrem::mail::offline;
namespace service = vrem::mail::service;
using nlohmann::json;
using platform::block_on;
using shared::mail::MailAccount;
using test::DovecotPeer;
using test::mailsvc::message;

// An account on the peer's plain port (allowed to the local machine).
MailAccount on(const DovecotPeer& peer, std::string id, std::string user) {
  MailAccount a;
  a.id = std::move(id);
  a.email = user + "@example.com";
  a.username = std::move(user);
  a.imap = {peer.plain_host(), peer.plain_port(), shared::mail::MailSecurity::Plain};
  a.smtp = {"127.0.0.1", 2525, shared::mail::MailSecurity::Plain};
  return a;
}

MailAccount nowhere(std::string id) {
  MailAccount a;
  a.id = std::move(id);
  a.email = "x@example.com";
  a.username = "x";
  a.imap = {"127.0.0.1", test::free_port(), shared::mail::MailSecurity::Plain};
  a.smtp = a.imap;
  return a;
}

std::string get_message(test::ErpApp& env, const std::string& id, std::uint32_t v, std::uint32_t uid,
                        bool remote = false) {
  return env.text("mail_get_message", json{{"accountId", id}, {"folder", "INBOX"}, {"uidvalidity", v},
                                           {"uid", uid}, {"allowRemoteImages", remote}}
                                          .dump());
}

class ReadingDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    test::DovecotOptions o;
    o.users = {{"alice", "pw-alice"}, {"bob", "pw-bob"}};
    peer = std::make_unique<DovecotPeer>(o);
    ASSERT_TRUE(env.start());
  }
  MailState& state() { return env.app().state<MailState>(); }
  std::uint32_t validity(const std::string& user) {
    auto s = block_on(vrem::mail::imap::login_once(on(*peer, "x", user),
                                                   vrem::mail::auth::PasswordCredential{"pw-" + user}));
    if (!s) throw std::runtime_error(s.error().text());
    auto box = block_on(s->examine("INBOX"));
    return box && box->uidvalidity ? *box->uidvalidity : 0;
  }
  void add(std::vector<MailAccount> list, std::vector<std::pair<std::string, std::string>> secrets) {
    ASSERT_TRUE(block_on(accounts::save(std::move(list))));
    for (auto& [id, s] : secrets) ASSERT_TRUE(block_on(accounts::set_password(id, s)));
  }
  std::unique_ptr<DovecotPeer> peer;
  test::ErpApp env;
};

TEST_F(ReadingDovecot, OnlineAnswersAreStoredAndServeOnceThePortCloses) {
  const auto uid = peer->append("alice", "INBOX", message(1));
  peer->append("alice", "INBOX", message(2));
  add({on(*peer, "acc", "alice")}, {{"acc", "pw-alice"}});
  const auto v = validity("alice");

  auto online = json::parse(get_message(env, "acc", v, uid));
  EXPECT_TRUE(online.contains("offline") && online["offline"].is_null());
  EXPECT_EQ(online["summary"]["subject"], "m1");
  EXPECT_EQ(online["summary"]["seen"], true);

  // A folder list through the service and the write-through, and a page
  // through its command.
  auto account = on(*peer, "acc", "alice");
  auto login = vrem::mail::auth::Auth::password("pw-alice");
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  auto folders = block_on(offline::list_folders(cache, "acc", service::list_folders(state().sessions, account, login)));
  ASSERT_TRUE(folders) << folders.error();
  auto page = block_on(mail_list_messages(state(), "acc", "INBOX", 0, 0));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_FALSE(page->offline);

  peer.reset();  // the port closes; the cached session is gone with it
  ::testing::internal::CaptureStderr();
  auto cached = json::parse(get_message(env, "acc", v, uid));
  auto cached_page = block_on(mail_list_messages(state(), "acc", "INBOX", 0, 0));
  auto cached_folders =
      block_on(offline::list_folders(cache, "acc", service::list_folders(state().sessions, account, login)));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cached["offline"].is_string()) << cached.dump();
  const std::string failure = cached["offline"];
  EXPECT_TRUE(failure.starts_with("IMAP (entrada): o servidor 127.0.0.1")) << failure;
  EXPECT_NE(failure.find("recusou"), std::string::npos) << failure;
  EXPECT_EQ(cached["summary"]["subject"], "m1");
  EXPECT_EQ(cached["text"], online["text"]);
  ASSERT_TRUE(cached_page) << cached_page.error();
  EXPECT_EQ(cached_page->offline, failure);
  EXPECT_EQ(cached_page->messages, page->messages);
  ASSERT_TRUE(cached_folders);
  for (auto& f : *cached_folders) {
    EXPECT_EQ(f.offline, failure) << f.path;
    f.offline.reset();
  }
  EXPECT_EQ(*cached_folders, *folders);

  // A message never opened has nothing cached: the failure itself.
  EXPECT_EQ(get_message(env, "acc", v, uid + 1), "ERR: " + failure);
  // An unknown account ends before the cache.
  EXPECT_EQ(get_message(env, "missing", v, uid), "ERR: Conta de e-mail não encontrada.");
}

TEST_F(ReadingDovecot, GoneMessageAndNewUidValidityDropTheCachedCopy) {
  const auto a = peer->append("alice", "INBOX", message(1));
  const auto b = peer->append("alice", "INBOX", message(2));
  add({on(*peer, "acc", "alice")}, {{"acc", "pw-alice"}});
  const auto v = validity("alice");
  ASSERT_FALSE(get_message(env, "acc", v, a).starts_with("ERR"));
  ASSERT_FALSE(get_message(env, "acc", v, b).starts_with("ERR"));
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  auto copy = [&](std::uint32_t uid) { return cache->message({"acc", "INBOX", v, uid}).value_or(std::nullopt).has_value(); };
  ASSERT_TRUE(copy(a) && copy(b));

  {
    auto other = block_on(vrem::mail::imap::login_once(on(*peer, "x", "alice"),
                                                       vrem::mail::auth::PasswordCredential{"pw-alice"}));
    ASSERT_TRUE(other);
    ASSERT_TRUE(block_on(other->select("INBOX")));
    ASSERT_TRUE(block_on(vrem::mail::ops::expunge_uid(*other, a, true)));
  }
  EXPECT_EQ(get_message(env, "acc", v, a), "ERR: A mensagem não existe mais nesta pasta.");
  EXPECT_FALSE(copy(a));
  EXPECT_TRUE(copy(b));

  auto moved = peer->doveadm({"mailbox", "update", "-u", "alice", "--uid-validity", std::to_string(v + 3), "INBOX"});
  ASSERT_EQ(moved.exit_code, 0) << moved.errors;
  EXPECT_EQ(get_message(env, "acc", v, b), "ERR: A pasta mudou no servidor; recarregue a lista.");
  EXPECT_FALSE(copy(b));
}

TEST_F(ReadingDovecot, AMessageOpenedAgainIsTheCopyWithTheServersFlags) {
  const auto uid = peer->append("alice", "INBOX", message(1));
  add({on(*peer, "acc", "alice")}, {{"acc", "pw-alice"}});
  const auto v = validity("alice");
  auto first = json::parse(get_message(env, "acc", v, uid));
  ASSERT_TRUE(first["offline"].is_null()) << first.dump();
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  const vrem::mail::cache::Key key{"acc", "INBOX", v, uid};
  // An opening is answered before its copy is stored: the cache's jobs run
  // in turn, so one queued after the answer runs after the store.
  auto settle = [&] { ASSERT_TRUE(block_on(cache->run([](vrem::mail::cache::MailCache&) {}))); };
  settle();

  // The copy's text is what a second opening answers: marked here, so that
  // a fetch and render of the server's text would show.
  auto copy = cache->message(key);
  ASSERT_TRUE(copy && *copy);
  auto marked = **copy;
  marked.text = "o texto da cópia";
  ASSERT_TRUE(cache->put_message(marked));

  // Another client marks it unread and flags it.
  auto flags = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"flags"};
    all.insert(all.end(), args.begin(), args.end());
    for (auto x : {"-u", "alice"}) all.emplace_back(x);
    all.insert(all.end(), {"mailbox", "INBOX", "uid", std::to_string(uid)});
    auto r = peer->doveadm(all);
    return r.exit_code == 0 ? r.output : "exit " + std::to_string(r.exit_code) + ": " + r.errors;
  };
  ASSERT_EQ(flags({"remove", "\\Seen"}).find("exit"), std::string::npos);
  ASSERT_EQ(flags({"add", "\\Flagged"}).find("exit"), std::string::npos);

  auto again = json::parse(get_message(env, "acc", v, uid));
  ASSERT_TRUE(again["offline"].is_null()) << again.dump();
  EXPECT_EQ(again["text"], "o texto da cópia");
  EXPECT_EQ(again["summary"]["seen"], true);
  EXPECT_EQ(again["summary"]["flagged"], true);
  EXPECT_EQ(again["html"], first["html"]);
  // Marked seen on the server again, and the copy keeps the flags it was answered with.
  auto shown = peer->doveadm({"fetch", "-u", "alice", "flags", "mailbox", "INBOX", "uid", std::to_string(uid)});
  ASSERT_EQ(shown.exit_code, 0) << shown.errors;
  EXPECT_NE(shown.output.find("\\Seen"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("\\Flagged"), std::string::npos) << shown.output;
  settle();
  auto kept = cache->message(key);
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->summary.flagged);
  EXPECT_TRUE((*kept)->summary.seen);

  // Remote images allowed: fetched and rendered anew.
  auto remote = json::parse(get_message(env, "acc", v, uid, true));
  ASSERT_TRUE(remote["offline"].is_null()) << remote.dump();
  EXPECT_EQ(remote["text"], first["text"]);
  EXPECT_NE(remote["text"], "o texto da cópia");
}

TEST_F(ReadingDovecot, UnifiedInboxOfFourAccountsWithTheirFailures) {
  peer->append("alice", "INBOX", message(1, "Wed, 01 May 2024 10:00:00 +0000"));
  peer->append("alice", "INBOX", message(2, "Wed, 01 May 2024 12:00:00 +0000"));
  peer->append("alice", "INBOX", message(3, "Wed, 01 May 2024 14:00:00 +0000"));
  // 1: online; 2: server unreachable, INBOX cached; 3: login refused, nothing
  // cached; 4: no secret in the keychain, INBOX cached.
  add({on(*peer, "1-up", "alice"), nowhere("2-down"), on(*peer, "3-refused", "bob"), nowhere("4-nosecret")},
      {{"1-up", "pw-alice"}, {"2-down", "x"}, {"3-refused", "wrong"}});
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  auto summary = [](std::string id, std::uint32_t uid, std::string date) {
    shared::mail::MailSummary s;
    s.account_id = std::move(id);
    s.folder = "INBOX";
    s.uidvalidity = 1;
    s.uid = uid;
    s.date = std::move(date);
    return s;
  };
  // The server files its own arrival dates (now): one cached summary older, one newer.
  ASSERT_TRUE(cache->put_page("2-down", "INBOX", {{summary("2-down", 7, "2000-01-01T00:00:00Z")}, 1, 0, std::nullopt}));
  ASSERT_TRUE(cache->put_page("4-nosecret", "INBOX", {{summary("4-nosecret", 9, "2099-01-01T00:00:00Z")}, 1, 0, std::nullopt}));

  // Only what survives the merge and the limit is written through.
  auto cut = json::parse(env.text("mail_list_unified", R"({"limit":2})"));
  ASSERT_EQ(cut["messages"].size(), 2u) << cut.dump();
  auto written = cache->page("1-up", "INBOX", 0, 50);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->messages.size(), 2u);
  EXPECT_EQ((*written)->messages[0].subject, "m3");

  auto answer = json::parse(env.text("mail_list_unified", R"({"limit":5})"));
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& m : answer["messages"]) got.emplace_back(m["account_id"], m["subject"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"4-nosecret", ""}, {"1-up", "m3"}, {"1-up", "m2"}, {"1-up", "m1"}, {"2-down", ""}}));
  std::vector<std::string> errors;
  for (auto& e : answer["errors"]) errors.push_back(e["account_id"]);
  EXPECT_EQ(errors, (std::vector<std::string>{"2-down", "3-refused", "4-nosecret"}));
  EXPECT_TRUE(answer["errors"][0]["message"].get<std::string>().starts_with("IMAP (entrada): o servidor 127.0.0.1"));
  EXPECT_EQ(answer["errors"][2]["message"],
            "A senha desta conta não está no chaveiro; edite a conta e informe a senha.");
  EXPECT_EQ(answer["offline"], json::array({"2-down", "4-nosecret"}));
  written = cache->page("1-up", "INBOX", 0, 50);
  EXPECT_EQ((*written)->messages.size(), 3u);
}

std::string page_of(test::ErpApp& env, const std::string& id, std::uint32_t offset, std::uint32_t limit) {
  return env.text("mail_list_messages",
                  json{{"accountId", id}, {"folder", "INBOX"}, {"offset", offset}, {"limit", limit}}.dump());
}

std::vector<std::uint32_t> cached_uids(const vrem::mail::cache::MailCache& cache, const std::string& table,
                                       const std::string& account) {
  auto held = cache.lock();
  // Summaries marked gone wait in the file for the sweep; no read sees them.
  const std::string shown = table == "summaries" ? " AND rowid NOT IN (SELECT id FROM gone)" : "";
  auto st = held.db().prepare("SELECT uid FROM " + table + " WHERE account_id='" + account + "'" + shown +
                              " ORDER BY uid");
  std::vector<std::uint32_t> out;
  if (!st) return out;
  while (st->step().value_or(false)) out.push_back(static_cast<std::uint32_t>(st->integer(0)));
  return out;
}

// Another client expunges a block in the middle and at each end of a folder
// the cache holds whole; once every page is listed again, the cache holds
// exactly the server's UIDs and the search finds none of the deleted.
TEST_F(ReadingDovecot, MailExpungedElsewhereLeavesTheCacheAndTheSearch) {
  std::vector<std::uint32_t> all;
  for (int n = 1; n <= 45; ++n) all.push_back(peer->append("alice", "INBOX", message(n)));
  add({on(*peer, "acc", "alice")}, {{"acc", "pw-alice"}});
  const auto v = validity("alice");
  auto list_every_page = [&](std::uint32_t total) {
    for (std::uint32_t offset = 0; offset < total; offset += 10) {
      auto page = json::parse(page_of(env, "acc", offset, 10));
      ASSERT_EQ(page["total"], total) << page.dump();
      ASSERT_FALSE(page.contains("offline") && page["offline"].is_string()) << page.dump();
    }
  };
  list_every_page(45);
  for (int i : {2, 17, 20, 42}) ASSERT_FALSE(get_message(env, "acc", v, all[i]).starts_with("ERR")) << i;
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  ASSERT_EQ(cached_uids(*cache, "summaries", "acc"), all);

  auto expunged = peer->doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "uid",
                                 fmt::format("{}:{},{}:{},{}:{}", all[0], all[3], all[15], all[19], all[41], all[44])});
  ASSERT_EQ(expunged.exit_code, 0) << expunged.errors;
  const auto left = test::mailsvc::uids(*peer, "alice", "INBOX");
  ASSERT_EQ(left.size(), 32u);
  list_every_page(32);

  EXPECT_EQ(cached_uids(*cache, "summaries", "acc"), left);
  EXPECT_EQ(cached_uids(*cache, "messages", "acc"), std::vector<std::uint32_t>{all[20]});
  // Every subject is "m" and its number; the opened bodies say "body".
  std::vector<std::uint32_t> found;
  for (auto& m : json::parse(env.text("mail_search", R"({"query":"m"})"))) found.push_back(m["uid"]);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, left);
  auto bodies = json::parse(env.text("mail_search", R"({"query":"body"})"));
  ASSERT_EQ(bodies.size(), 1u) << bodies.dump();
  EXPECT_EQ(bodies[0]["uid"], all[20]);
  // The offline answer counts what the server last showed.
  EXPECT_EQ((*cache->page("acc", "INBOX", 0, 50))->total, 32u);
}

// A page and a message still on their way from the server (behind a slow
// link) when their account is deleted: nothing of them stays in the cache.
TEST_F(ReadingDovecot, AnswersOnTheirWayWhenTheAccountGoesAreNotKept) {
  const auto uid = peer->append("alice", "INBOX", message(1));
  peer->append("alice", "INBOX", message(2));
  test::DelayRelay relay(peer->plain_host(), peer->plain_port(), std::chrono::milliseconds(250));
  auto slow = on(*peer, "acc", "alice");
  slow.imap.port = relay.port();
  add({slow}, {{"acc", "pw-alice"}});
  const auto v = validity("alice");
  auto page = env.call_async("mail_list_messages", R"({"accountId":"acc","folder":"INBOX","offset":0,"limit":0})");
  auto opened = env.call_async(
      "mail_get_message",
      json{{"accountId", "acc"}, {"folder", "INBOX"}, {"uidvalidity", v}, {"uid", uid}, {"allowRemoteImages", false}}
          .dump());
  // On its way: the greeting alone takes a round trip through the relay.
  ASSERT_EQ(page.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"acc"})"), "null");
  auto listed = json::parse(test::ErpApp::text_of(test::ErpApp::wait(std::move(page))));
  EXPECT_EQ(listed["messages"].size(), 2u) << listed.dump();
  auto message_answer = test::ErpApp::text_of(test::ErpApp::wait(std::move(opened)));
  EXPECT_FALSE(message_answer.starts_with("ERR")) << message_answer;
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cached_uids(*cache, "summaries", "acc").empty());
  EXPECT_TRUE(cached_uids(*cache, "messages", "acc").empty());
}

// A large account removed while another account works: the deletion
// answers first, and the other's search (finding its message), page and
// folder list come in between the removal's steps in the background, each
// within a few seconds; no row of the removed account is left.
TEST_F(ReadingDovecot, RemovingALargeAccountDoesNotStallAnother) {
  peer->append("bob", "INBOX", message(1));
  add({on(*peer, "big", "alice"), on(*peer, "other", "bob")}, {{"big", "pw-alice"}, {"other", "pw-bob"}});
  auto cache = block_on(state().cache());
  ASSERT_TRUE(cache);
  // About 40 MB: 40,000 summaries and 4,000 opened messages of 8 KB.
  std::string body;
  for (int i = 0; body.size() < 8000; ++i) body += "palavra" + std::to_string(i % 997) + " ";
  for (std::uint32_t uid = 1; uid <= 40000; uid += 200) {
    shared::mail::MailPage p;
    p.total = 40000;
    p.offset = 40000 - (uid + 199);
    for (std::uint32_t u = uid + 199; u >= uid; --u) {
      shared::mail::MailSummary s;
      s.account_id = "big";
      s.folder = "INBOX";
      s.uidvalidity = 1;
      s.uid = u;
      s.subject = "Assunto " + std::to_string(u);
      s.date = "2024-05-01T10:00:00Z";
      p.messages.push_back(s);
      if (u % 10 == 0) {
        shared::mail::MailMessage m;
        m.summary = s;
        m.text = body + "segredogrande";
        ASSERT_TRUE(cache->put_message(m));
      }
    }
    ASSERT_TRUE(cache->put_page("big", "INBOX", p));
  }
  ASSERT_FALSE(page_of(env, "other", 0, 0).starts_with("ERR"));

  EXPECT_EQ(env.text("mail_delete_account", R"({"accountId":"big"})"), "null");
  int between = 0;  // commands answered while the removal still ran
  for (bool done = false; !done;) {
    for (const auto& [command, payload] : std::vector<std::pair<std::string, std::string>>{
             {"mail_search", R"({"query":"m1"})"},
             {"mail_list_messages", R"({"accountId":"other","folder":"INBOX","offset":0,"limit":0})"},
             {"mail_list_folders", R"({"accountId":"other"})"}}) {
      auto t0 = std::chrono::steady_clock::now();
      auto answer = env.text(command, payload);
      // Seconds of margin for a loaded machine; that the removal went in
      // steps is shown by the commands answered in between (below).
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << command;
      EXPECT_FALSE(answer.starts_with("ERR")) << command << ": " << answer;
      // The other account's mail stays found while the index is worked on.
      if (command == "mail_search" && !answer.starts_with("ERR")) {
        auto found = json::parse(answer);
        ASSERT_EQ(found.size(), 1u) << answer;
        EXPECT_EQ(found[0]["account_id"], "other") << answer;
      }
      done = state().removal_idle();
      if (!done) ++between;
    }
  }
  EXPECT_GE(between, 1);  // the other account's work came in between
  EXPECT_TRUE(cached_uids(*cache, "summaries", "big").empty());
  EXPECT_TRUE(cached_uids(*cache, "messages", "big").empty());
  EXPECT_EQ(cached_uids(*cache, "summaries", "other").size(), 1u);
}

TEST(ReadingNoAccounts, UnifiedInboxIsEmpty) {
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  EXPECT_EQ(env.text("mail_list_unified", R"({"limit":0})"), R"({"messages":[],"errors":[],"offline":[]})");
}

}  // namespace
}  // namespace vrem::commands::mail
