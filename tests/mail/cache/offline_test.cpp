// Online first, the cache second: what is written through, what is answered
// from the cache when the online attempt fails, and what a gone message
// takes with it; over a real cache file and an injected online attempt.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>

#include "mail/cache/cache_fixture.hpp"
#include "mail/cache/offline.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::cache::test {
namespace {

using platform::block_on;
using shared::mail::MailFolder;

template <class T>
offline::Online<T> ready(Result<T> r) {
  co_return r;
}

// A listing whose server answers `r`, as a server without mod-sequences
// answers: no sync, whatever the cache holds.
asio::awaitable<Result<MailPage>> listed(const offline::Cache& cache, std::string folder, std::uint32_t offset,
                                         std::uint32_t limit, Result<MailPage> r) {
  return offline::list_synced(cache, "acc", std::move(folder), offset, limit,
                              [r = std::move(r)](std::shared_ptr<KnownFolder>) -> asio::awaitable<Result<SyncedPage>> {
                                if (!r) co_return fail(r.error());
                                co_return SyncedPage{*r, std::nullopt};
                              });
}

const std::string kRefused = "IMAP (entrada): o servidor 127.0.0.1:1143 recusou a conexão (porta certa?).";

class Offline : public CacheTest {
 protected:
  void SetUp() override { cache = open(); }
  // Makes every later write of a summary or message fail.
  void break_writes() {
    exec(*cache, "CREATE TRIGGER no_summaries BEFORE INSERT ON summaries BEGIN SELECT RAISE(ABORT, 'disco cheio'); END;"
                 "CREATE TRIGGER no_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disco cheio'); END;"
                 "CREATE TRIGGER no_folders BEFORE INSERT ON folders BEGIN SELECT RAISE(ABORT, 'disco cheio'); END;");
  }
  std::optional<MailMessage> cached(const Key& k) { return cache->message(k).value_or(std::nullopt); }
  // Waits for the cache jobs asked for so far (an opening's store among
  // them): the serial pool runs them in turn.
  void settle() { ASSERT_TRUE(block_on(cache->run([](MailCache&) {}))); }
  // An opening whose fetch answers `fresh` once it has queued, on the
  // serial pool, a job that waits for `gate` and then `meanwhile` (if any):
  // its store can only run after both.
  offline::Online<MailMessage> held_up(std::shared_future<void> gate, MailMessage fresh,
                                       std::function<void(const MailCache&)> meanwhile = {}) {
    asio::post(platform::serial_pool(), [gate] { gate.wait(); });
    if (meanwhile) asio::post(platform::serial_pool(), [c = *cache, meanwhile] { meanwhile(c); });
    co_return fresh;
  }
  offline::Cache cache;
};

TEST_F(Offline, MessageMatrix) {
  const Key key{"acc", "INBOX", 7, 42};
  const Key neighbour{"acc", "INBOX", 7, 43};
  auto fresh = message_of(summary("acc", "INBOX", 7, 42), "novo texto");
  auto old = message_of(summary("acc", "INBOX", 7, 42), "texto guardado");
  auto degraded = fresh;  // its HTML was lost to the HTML parser
  degraded.html_lost = true;
  enum class Cached { None, Old, Fresh };
  struct Row {
    const char* name;
    bool has_cache;
    bool seeded;
    Result<MailMessage> online;
    bool remote_images;
    Result<std::string> answer;             // the text of the answer, or the failure
    std::optional<std::string> notice;      // `offline` of the answer
    Cached after;
  } rows[] = {
      {"success is written", true, false, fresh, false, "novo texto", std::nullopt, Cached::Fresh},
      {"success replaces the old copy", true, true, fresh, false, "novo texto", std::nullopt, Cached::Fresh},
      {"failure answers the copy", true, true, fail(kRefused), false, "texto guardado", kRefused, Cached::Old},
      {"failure without a copy", true, false, fail(kRefused), false, fail(kRefused), std::nullopt, Cached::None},
      {"gone message drops the copy", true, true, fail("A mensagem não existe mais nesta pasta."), false,
       fail("A mensagem não existe mais nesta pasta."), std::nullopt, Cached::None},
      {"changed folder drops the copy", true, true,
       fail("IMAP (entrada): A pasta mudou no servidor; recarregue a lista."), false,
       fail("IMAP (entrada): A pasta mudou no servidor; recarregue a lista."), std::nullopt, Cached::None},
      {"remote images are never stored", true, false, fresh, true, "novo texto", std::nullopt, Cached::None},
      {"remote images leave the old copy", true, true, fresh, true, "novo texto", std::nullopt, Cached::Old},
      {"lost HTML is answered, not stored", true, false, degraded, false, "novo texto", std::nullopt, Cached::None},
      {"lost HTML leaves the old copy", true, true, degraded, false, "novo texto", std::nullopt, Cached::Old},
      {"no cache: success", false, true, fresh, false, "novo texto", std::nullopt, Cached::Old},
      {"no cache: failure", false, true, fail(kRefused), false, fail(kRefused), std::nullopt, Cached::Old},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(cache->remove(key));
    ASSERT_TRUE(cache->put_message(message_of(summary("acc", "INBOX", 7, 43), "vizinha")));
    if (r.seeded) ASSERT_TRUE(cache->put_message(old));
    offline::Cache handle = r.has_cache ? cache : std::nullopt;
    auto got = block_on(offline::get_message(handle, key, r.remote_images, ready(r.online)));
    settle();
    ASSERT_EQ(got.has_value(), r.answer.has_value());
    if (got) {
      EXPECT_EQ(got->text, *r.answer);
      EXPECT_EQ(got->offline, r.notice);
    } else {
      EXPECT_EQ(got.error(), r.answer.error());
    }
    auto now = cached(key);
    switch (r.after) {
      case Cached::None: EXPECT_FALSE(now); break;
      case Cached::Old: ASSERT_TRUE(now); EXPECT_EQ(now->text, "texto guardado"); break;
      case Cached::Fresh: ASSERT_TRUE(now); EXPECT_EQ(now->text, "novo texto"); break;
    }
    if (now) EXPECT_FALSE(now->offline);
    EXPECT_TRUE(cached(neighbour)) << "only the requested key is touched";
  }
  expect_integrity(*cache);
}

TEST_F(Offline, PageMatrixWithThePageSizeOfTheFallback) {
  std::vector<MailSummary> sixty;
  for (std::uint32_t uid = 1; uid <= 60; ++uid)
    sixty.push_back(summary("acc", "INBOX", 3, uid, fmt::format("2024-05-01T10:{:02}:00Z", uid - 1)));
  ASSERT_TRUE(cache->put_page("acc", "INBOX", page_of(sixty)));

  // Limit 0 offline: 50 cached summaries from the requested offset, newest first.
  auto page = block_on(listed(cache, "INBOX", 5, 0, fail(kRefused)));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->offline, kRefused);
  ASSERT_EQ(page->messages.size(), 50u);
  EXPECT_EQ(page->messages.front().uid, 55u);
  EXPECT_EQ(page->messages.back().uid, 6u);
  EXPECT_EQ(page->total, 60u);
  auto capped = block_on(listed(cache, "INBOX", 0, 1000, fail(kRefused)));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->messages.size(), 60u);

  // Nothing cached for the folder: the failure.
  auto empty = block_on(listed(cache, "Arquivo", 0, 50, fail(kRefused)));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kRefused);

  // A server page is answered as it came and written through.
  auto online = page_of({summary("acc", "Arquivo", 9, 1)});
  auto written = block_on(listed(cache, "Arquivo", 0, 50, online));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, online);
  auto stored = cache->page("acc", "Arquivo", 0, 50);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->messages, online.messages);

  // Without a cache the failure passes unchanged.
  auto none = block_on(listed(std::nullopt, "INBOX", 0, 50, fail(kRefused)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kRefused);
  expect_integrity(*cache);
}

TEST_F(Offline, FolderListsComeBackAsStored) {
  MailFolder inbox;
  inbox.path = "INBOX";
  inbox.name = "INBOX";
  inbox.unread = 3;
  std::vector<MailFolder> list{inbox};
  auto missing = block_on(offline::list_folders(cache, "acc", ready<std::vector<MailFolder>>(fail(kRefused))));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kRefused);
  ASSERT_TRUE(block_on(offline::list_folders(cache, "acc", ready<std::vector<MailFolder>>(list))));
  auto again = block_on(offline::list_folders(cache, "acc", ready<std::vector<MailFolder>>(fail(kRefused))));
  ASSERT_TRUE(again);
  list[0].offline = kRefused;
  EXPECT_EQ(*again, list);
}

TEST_F(Offline, FailedWritesAreLoggedAndTheServerAnswerStands) {
  break_writes();
  auto fresh = message_of(summary("acc", "INBOX", 7, 42), "novo texto");
  ::testing::internal::CaptureStderr();
  auto got = block_on(offline::get_message(cache, {"acc", "INBOX", 7, 42}, false, ready<MailMessage>(fresh)));
  auto page = block_on(listed(cache, "INBOX", 0, 50, page_of({summary("acc", "INBOX", 7, 42)})));
  auto folders = block_on(offline::list_folders(cache, "acc", ready<std::vector<MailFolder>>(std::vector<MailFolder>{MailFolder{}})));
  settle();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got && page && folders);
  EXPECT_EQ(*got, fresh);
  EXPECT_NE(log.find("[mail] cache (mensagem): Cache do e-mail: "), std::string::npos) << log;
  EXPECT_NE(log.find("[mail] cache (lista): Cache do e-mail: "), std::string::npos) << log;
  EXPECT_NE(log.find("[mail] cache (pastas): Cache do e-mail: "), std::string::npos) << log;
  EXPECT_NE(log.find("disco cheio"), std::string::npos) << log;
}

// An opening is answered without waiting for its store; once stored, the
// copy is what a later opening answers and what search finds.
TEST_F(Offline, AnOpeningIsAnsweredBeforeItsStore) {
  const Key key{"acc", "INBOX", 7, 42};
  ASSERT_TRUE(cache->put_page("acc", "INBOX", page_of({summary("acc", "INBOX", 7, 42)})));
  std::promise<void> gate;
  auto fresh = message_of(summary("acc", "INBOX", 7, 42), "palavrarara no corpo");
  auto again = [] { return ready<FlagChange>(FlagChange{42, true, false, false}); };
  auto got = block_on(offline::get_message(cache, key, false, held_up(gate.get_future().share(), fresh), again));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, fresh.text);
  EXPECT_FALSE(cached(key)) << "answered before the store ran";
  gate.set_value();
  settle();
  auto stored = cached(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, fresh.text);
  auto found = cache->search("palavrarara", {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].uid, 42u);
  auto second = block_on(offline::get_message(cache, key, false, ready<MailMessage>(fail("buscada de novo")), again));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, fresh.text) << "the stored copy, not a fetch";
  EXPECT_TRUE(second->summary.seen);
  expect_integrity(*cache);
}

// A message that leaves the cache while its store waits stays out of it and
// of search, whether its deletion was queued before the store or after it.
TEST_F(Offline, AStorePendingBehindADeletionBringsNothingBack) {
  const Key key{"acc", "INBOX", 7, 42};
  const Key neighbour{"acc", "INBOX", 7, 43};
  const UidRange vanished[] = {{42, 42}};
  struct Row {
    const char* name;
    std::function<void(const MailCache&)> gone;
    bool before_store;       // queued while the message was fetched
    bool neighbour_stays;
  } rows[] = {
      {"the user's deletion, during the fetch", [&](const MailCache& c) { ASSERT_TRUE(c.remove(key)); }, true, true},
      {"the user's deletion, after the answer", [&](const MailCache& c) { ASSERT_TRUE(c.remove(key)); }, false, true},
      {"VANISHED, during the fetch",
       [&](const MailCache& c) { ASSERT_TRUE(c.remove_uids("acc", "INBOX", 7, vanished)); }, true, true},
      {"VANISHED, after the answer",
       [&](const MailCache& c) { ASSERT_TRUE(c.remove_uids("acc", "INBOX", 7, vanished)); }, false, true},
      {"the folder renewed, during the fetch",
       [&](const MailCache& c) { ASSERT_TRUE(c.put_page("acc", "INBOX", page_of({summary("acc", "INBOX", 8, 1)}))); }, true,
       false},
      {"the account marked removed, during the fetch, its rows taken after the store",
       [&](const MailCache& c) { ASSERT_TRUE(c.forget_account("acc")); }, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cache.reset();
    std::filesystem::remove_all(path().parent_path());  // a removal's mark lives in the file
    cache = open();
    ASSERT_TRUE(cache->put_page("acc", "INBOX", page_of({summary("acc", "INBOX", 7, 42), summary("acc", "INBOX", 7, 43)})));
    ASSERT_TRUE(cache->put_message(message_of(summary("acc", "INBOX", 7, 43), "vizinha")));
    std::promise<void> gate;
    auto fresh = message_of(summary("acc", "INBOX", 7, 42), "palavrarara no corpo");
    auto online = held_up(gate.get_future().share(), fresh, r.before_store ? r.gone : nullptr);
    auto again = [] { return ready<FlagChange>(fail("sem servidor")); };
    auto got = block_on(offline::get_message(cache, key, false, std::move(online), again));
    ASSERT_TRUE(got) << got.error();
    if (!r.before_store) asio::post(platform::serial_pool(), [c = *cache, gone = r.gone] { gone(c); });
    gate.set_value();
    settle();
    for (int steps = 0; steps < 100 && cache->forget_step().value_or(false); ++steps) {
    }
    EXPECT_FALSE(cached(key));
    EXPECT_FALSE(cache->listed(key).value_or(true));
    EXPECT_EQ(cache->search("palavrarara", {}).value_or(std::vector<MailSummary>(1)).size(), 0u);
    EXPECT_EQ(cached(neighbour).has_value(), r.neighbour_stays);
    expect_integrity(*cache);
  }
}

// A write that holds the cache's connection (a long store in its open
// transaction) keeps no opening waiting in its lookup: a message opened
// again is answered from its copy, a first opening goes on to its fetch. A
// message opened again while its own first store still waits is answered
// from that store, not fetched again.
TEST_F(Offline, AnOpeningsLookupIsNotQueuedBehindAStore) {
  const Key stored_key{"acc", "INBOX", 7, 43};
  const Key first_key{"acc", "INBOX", 7, 42};
  ASSERT_TRUE(cache->put_page("acc", "INBOX", page_of({summary("acc", "INBOX", 7, 42), summary("acc", "INBOX", 7, 43)})));
  ASSERT_TRUE(cache->put_message(message_of(summary("acc", "INBOX", 7, 43), "guardada")));
  std::promise<void> gate;
  std::promise<void> writing;
  asio::post(platform::serial_pool(), [c = *cache, open = gate.get_future().share(), &writing] {
    auto held = c.lock();
    auto begun = held.db().exec("BEGIN IMMEDIATE; UPDATE summaries SET date = date;");
    writing.set_value();
    open.wait();
    if (begun) (void)held.db().exec("COMMIT;");
  });
  writing.get_future().wait();
  auto again = [] { return ready<FlagChange>(FlagChange{43, true, false, false}); };
  auto opened_again = asio::co_spawn(platform::executor(),
                                     offline::get_message(cache, stored_key, false,
                                                          ready<MailMessage>(fail("buscada de novo")), again),
                                     asio::use_future);
  auto fresh = message_of(summary("acc", "INBOX", 7, 42), "palavrarara no corpo");
  auto first = asio::co_spawn(platform::executor(),
                              offline::get_message(cache, first_key, false, ready<MailMessage>(fresh), again),
                              asio::use_future);
  const bool again_in_time = opened_again.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool first_in_time = first.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The first opening's store now waits behind the write; opened again, the
  // message waits for it rather than being fetched a second time.
  auto second = asio::co_spawn(platform::executor(),
                               offline::get_message(cache, first_key, false,
                                                    ready<MailMessage>(fail("buscada de novo")), again),
                               asio::use_future);
  const bool second_waited = second.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  gate.set_value();
  ASSERT_TRUE(again_in_time) << "the lookup waited for the write";
  ASSERT_TRUE(first_in_time) << "the lookup waited for the write";
  auto got = opened_again.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "guardada");
  auto answered = first.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->text, fresh.text);
  EXPECT_TRUE(second_waited) << "opened again before its store, the message was not waited for";
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto from_store = second.get();
  ASSERT_TRUE(from_store) << from_store.error();
  EXPECT_EQ(from_store->text, fresh.text);
  EXPECT_FALSE(from_store->offline) << "fetched again (and refused) instead of waiting for the store";
  settle();
  expect_integrity(*cache);
}

// Reads beside the writer see every committed removal: a row that a
// deletion, a VANISHED, a renewed folder or an account's removal took out
// is never answered, also after the same reads found it before.
TEST_F(Offline, NoReaderSeesARowACommittedWriteRemoved) {
  const Key key{"acc", "INBOX", 7, 42};
  const Key neighbour{"acc", "INBOX", 7, 43};
  const UidRange vanished[] = {{42, 42}};
  struct Row {
    const char* name;
    std::function<void(const MailCache&)> gone;
    bool neighbour_stays;
  } rows[] = {
      {"the user's deletion", [&](const MailCache& c) { ASSERT_TRUE(c.remove(key)); }, true},
      {"VANISHED", [&](const MailCache& c) { ASSERT_TRUE(c.remove_uids("acc", "INBOX", 7, vanished)); }, true},
      {"a page that no longer lists it",
       [&](const MailCache& c) {
         auto page = page_of({summary("acc", "INBOX", 7, 43)});
         ASSERT_TRUE(c.put_page("acc", "INBOX", page));
       },
       true},
      {"the folder renewed",
       [&](const MailCache& c) { ASSERT_TRUE(c.put_page("acc", "INBOX", page_of({summary("acc", "INBOX", 8, 1)}))); },
       false},
      {"the account marked removed", [&](const MailCache& c) { ASSERT_TRUE(c.forget_account("acc")); }, false},
      {"the account's rows taken out",
       [&](const MailCache& c) {
         ASSERT_TRUE(c.forget_account("acc"));
         for (int steps = 0; steps < 100 && c.forget_step().value_or(false); ++steps) {
         }
       },
       false},
  };
  auto read = [&](const Key& k) {
    return block_on(cache->run_read([&](MailCache& c) -> Result<std::pair<bool, bool>> {
      auto m = c.message(k);
      if (!m) return fail(std::move(m.error()));
      auto l = c.listed(k);
      if (!l) return fail(std::move(l.error()));
      return std::pair(m->has_value(), *l);
    }));
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cache.reset();
    std::filesystem::remove_all(path().parent_path());
    cache = open();
    ASSERT_TRUE(cache->put_page("acc", "INBOX", page_of({summary("acc", "INBOX", 7, 42), summary("acc", "INBOX", 7, 43)})));
    ASSERT_TRUE(cache->put_message(message_of(summary("acc", "INBOX", 7, 42), "palavrarara")));
    ASSERT_TRUE(cache->put_message(message_of(summary("acc", "INBOX", 7, 43), "vizinha")));
    auto before = read(key);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, std::pair(true, true)) << "the reader found nothing to begin with";
    r.gone(*cache);
    auto after = read(key);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->first) << "the stored message was read after its removal";
    // A marked account's rows are still in the file; only its messages are
    // never answered.
    if (std::string_view(r.name) != "the account marked removed") EXPECT_FALSE(after->second);
    auto other = read(neighbour);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->first, r.neighbour_stays);
  }
}

TEST_F(Offline, FlagsAndRemovalTouchOnlyTheirKey) {
  auto a = summary("acc", "INBOX", 7, 1);
  auto b = summary("acc", "INBOX", 7, 2);
  ASSERT_TRUE(cache->put_page("acc", "INBOX", page_of({a, b})));
  block_on(offline::flags_changed(cache, {"acc", "INBOX", 7, 1}, true, std::nullopt));
  block_on(offline::removed(cache, {"acc", "INBOX", 7, 2}));
  auto stored = cache->page("acc", "INBOX", 0, 50);
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->messages.size(), 1u);
  EXPECT_TRUE((*stored)->messages[0].seen);
  EXPECT_FALSE((*stored)->messages[0].flagged);
  block_on(offline::flags_changed(std::nullopt, {"acc", "INBOX", 7, 1}, false, std::nullopt));  // no cache: nothing
  expect_integrity(*cache);
}

// Each account's INBOX page is written as its server gave it, and takes out
// what it shows gone; the failed accounts are read from the cache.
TEST_F(Offline, UnifiedWritesEachAnsweredPageAndReadsTheFailedAccounts) {
  ASSERT_TRUE(cache->put_page("down", "INBOX", page_of({summary("down", "INBOX", 1, 5), summary("down", "INBOX", 1, 6)})));
  ASSERT_TRUE(cache->put_page("up", "INBOX", page_of({summary("up", "INBOX", 2, 7), summary("up", "INBOX", 2, 10)})));
  std::vector<std::pair<std::string, MailPage>> answered;
  answered.emplace_back("up", page_of({summary("up", "INBOX", 2, 9), summary("up", "INBOX", 2, 8)}));
  answered.back().second.total = 5;  // the newest page of five: 10 is gone, 7 lies below
  answered.emplace_back("other", page_of({summary("other", "INBOX", 4, 1)}));
  auto got = block_on(offline::list_unified(cache, answered, {"nothing-cached", "down"}, 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "down");
  ASSERT_EQ(got[0].second.size(), 1u);  // read with the limit
  auto up = cache->page("up", "INBOX", 0, 50);
  ASSERT_TRUE(up && *up);
  std::vector<std::uint32_t> uids;
  for (const auto& m : (*up)->messages) uids.push_back(m.uid);
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{9, 8, 7}));
  EXPECT_TRUE(*cache->page("other", "INBOX", 0, 50));
  EXPECT_TRUE(block_on(offline::list_unified(std::nullopt, answered, {"down"}, 50)).empty());
  expect_integrity(*cache);
}

}  // namespace
}  // namespace vrem::mail::cache::test
