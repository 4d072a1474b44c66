// What deleted mail leaves in the cache file: the words of every deletion
// path, read back from the file's and its log's bytes, go with the sweep,
// which resumes after a restart and starts by itself once deletions stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>
#include <thread>

#include "mail/cache/cache_fixture.hpp"
#include "mail/cache/offline.hpp"
#include "platform/runtime.hpp"
#include "support/eventually.hpp"

namespace vrem::mail::cache::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No sweep starts by itself within a test that runs the steps itself.
constexpr SweepTimings kByHand{std::chrono::hours(1), std::chrono::milliseconds(100)};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A word of its own for each message, of letters that make no Portuguese
// word, so that its bytes are found only where that message's text is.
std::string word_of(std::uint32_t seed) {
  std::mt19937 gen(seed * 7919u + 17u);
  static constexpr char kLetters[] = "bcdfghjklmnpqrstvwxz";
  std::string w;
  for (int i = 0; i < 12; ++i) w += kLetters[gen() % 20];
  return w;
}

// What FTS5 keeps of a term whatever its neighbours: it stores each term
// after the bytes it shares with the one before, a few at most here.
std::string tail_of(const std::string& word) { return word.substr(4); }

// The words of message `uid` of a folder: its subject's, and its body's
// when it is opened.
std::uint32_t salt(std::string_view folder) { return folder == "INBOX" ? 0 : 1'000'000; }
std::string subject_word(std::string_view folder, std::uint32_t uid) { return word_of(salt(folder) + uid * 2); }
std::string body_word(std::string_view folder, std::uint32_t uid) { return word_of(salt(folder) + uid * 2 + 1); }

MailSummary worded(const char* folder, std::uint32_t uidvalidity, std::uint32_t uid) {
  return summary("a", folder, uidvalidity, uid, fmt::format("2024-05-01T10:{:02}:{:02}Z", uid / 60 % 60, uid % 60),
                 "Assunto " + subject_word(folder, uid), "Ana Souza", "ana@example.com");
}

// 1..n in one folder, the first three opened with a body word of their own.
void seed(const MailCache& c, const char* folder, std::uint32_t uidvalidity, std::uint32_t n) {
  std::vector<MailSummary> list;
  for (std::uint32_t uid = n; uid >= 1; --uid) list.push_back(worded(folder, uidvalidity, uid));
  ASSERT_TRUE(c.put_page("a", folder, page_of(list)));
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    ASSERT_TRUE(c.put_message(message_of(worded(folder, uidvalidity, uid), "corpo " + body_word(folder, uid))));
}

// The words of message `uid` of INBOX, as seed() wrote them.
std::vector<std::string> words_of(std::uint32_t uid) {
  std::vector<std::string> out{subject_word("INBOX", uid)};
  if (uid <= 3) out.push_back(body_word("INBOX", uid));
  return out;
}

// How many of the words of `uids` the file, its log and its index of the
// log hold.
int found_in_files(const fs::path& db, const std::vector<std::uint32_t>& uids) {
  std::string bytes;
  for (const fs::path& f : {db, companion(db, "sqlite-wal"), companion(db, "sqlite-shm")}) bytes += file_bytes(f);
  int n = 0;
  for (std::uint32_t uid : uids)
    for (const std::string& w : words_of(uid)) n += bytes.find(tail_of(w)) != std::string::npos;
  return n;
}

int sweep_all(const MailCache& c) {
  for (int steps = 1;; ++steps) {
    auto more = c.sweep_step();
    EXPECT_TRUE(more) << (more ? "" : more.error());
    if (!more || !*more) return steps;
  }
}

std::int64_t marks(const MailCache& c) { return count(c, "SELECT COUNT(*) FROM unswept"); }

FolderSync sync_of(std::uint32_t uidvalidity) {
  FolderSync s;
  s.uidvalidity = uidvalidity;
  s.modseq = 50;
  return s;
}

// Every way mail leaves the cache: afterwards neither search nor the bytes
// of the file and its log know its words, and what stays is still found.
TEST_F(CacheTest, DeletedMailLeavesNoWordInTheFileOrItsLog) {
  constexpr std::uint32_t kV = 9, kN = 400;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> gone;
    std::function<void(const MailCache&)> remove;
  };
  std::vector<std::uint32_t> every_third, all;
  for (std::uint32_t uid = 1; uid <= kN; ++uid) {
    all.push_back(uid);
    if (uid % 3 == 1) every_third.push_back(uid);
  }
  std::vector<std::uint32_t> kept_of_third;
  for (std::uint32_t uid = 1; uid <= kN; ++uid)
    if (uid % 3 != 1) kept_of_third.push_back(uid);
  const std::vector<Case> cases = {
      {"vanished", every_third,
       [&](const MailCache& c) {
         FolderSync s = sync_of(kV);
         for (std::uint32_t uid : every_third) s.vanished.push_back({uid, uid});
         ASSERT_TRUE(c.put_synced_page("a", "INBOX", s, {}));
       }},
      {"not held", every_third,
       [&](const MailCache& c) {
         FolderSync s = sync_of(kV);
         s.held = kept_of_third;
         MailPage newest = page_of({worded("INBOX", kV, kN - 1)});
         newest.total = static_cast<std::uint32_t>(kept_of_third.size());
         ASSERT_TRUE(c.put_synced_page("a", "INBOX", s, newest));
       }},
      {"remove_uids", {1, 2, 3, 4, 5, 200, 201, 400},
       [](const MailCache& c) {
         const std::vector<UidRange> runs{{1, 5}, {200, 201}, {400, 400}};
         ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, runs));
       }},
      {"remove", {2},
       [](const MailCache& c) { ASSERT_TRUE(c.remove({"a", "INBOX", kV, 2})); }},
      {"renewal", all,
       [](const MailCache& c) {
         FolderSync s = sync_of(kV);
         s.renew = true;
         ASSERT_TRUE(c.put_synced_page("a", "INBOX", s, {}));
       }},
      {"a page that shows them gone", {1, 2, 3},
       [](const MailCache& c) {
         std::vector<MailSummary> list;
         for (std::uint32_t uid = kN; uid >= 4; --uid) list.push_back(worded("INBOX", kV, uid));
         ASSERT_TRUE(c.put_page("a", "INBOX", page_of(list)));
       }},
      {"an empty folder", all,
       [](const MailCache& c) { ASSERT_TRUE(c.put_page("a", "INBOX", page_of({}))); }},
      {"another UIDVALIDITY", all,
       [](const MailCache& c) { ASSERT_TRUE(c.put_page("a", "INBOX", page_of({worded("INBOX", kV + 1, 5000)}))); }},
  };
  int at = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path file = tmp / fmt::format("case{}", ++at) / "mail-cache.sqlite";
    auto opened = MailCache::open(file);
    ASSERT_TRUE(opened) << opened.error();
    const MailCache& c = *opened;
    c.set_sweep_timings(kByHand);
    seed(c, "INBOX", kV, kN);
    seed(c, "Other", kV, 10);  // words of another folder that stay
    ASSERT_EQ(marks(c), 0);
    k.remove(c);
    EXPECT_EQ(marks(c), 1);
    for (std::uint32_t uid : k.gone)
      for (const std::string& w : words_of(uid)) EXPECT_TRUE(c.search(w, {"a"})->empty()) << uid;
    // What the sweep is for: before it, the index still holds the words.
    EXPECT_GT(found_in_files(file, k.gone), 0);

    EXPECT_GE(sweep_all(c), 1);
    EXPECT_EQ(marks(c), 0);
    EXPECT_EQ(found_in_files(file, k.gone), 0);
    EXPECT_EQ(fs::file_size(companion(file, "sqlite-wal")), 0u);
    EXPECT_EQ(count(c, "PRAGMA freelist_count"), 0);
    std::vector<std::uint32_t> stays;
    for (std::uint32_t uid = 1; uid <= kN; ++uid)
      if (std::find(k.gone.begin(), k.gone.end(), uid) == k.gone.end()) stays.push_back(uid);
    for (std::uint32_t uid : stays)
      for (const std::string& w : words_of(uid)) {
        const auto hits = c.search(w, {"a"});
        ASSERT_TRUE(hits);
        ASSERT_EQ(hits->size(), 1u) << uid;
        EXPECT_EQ(hits->front().uid, uid);
      }
    for (std::uint32_t uid = 1; uid <= 10; ++uid)
      EXPECT_EQ(c.search(subject_word("Other", uid), {"a"})->size(), 1u) << uid;
    EXPECT_EQ(c.search(body_word("Other", 1), {"a"})->size(), 1u);
    // Nothing left to do: a step answers at once.
    EXPECT_EQ(sweep_all(c), 1);
    expect_integrity(c);
  }
}

std::vector<std::uint32_t> uids_of(const std::vector<MailSummary>& list) {
  std::vector<std::uint32_t> out;
  for (const MailSummary& m : list) out.push_back(m.uid);
  return out;
}

// Rows still in the file, marked, that the sweep has yet to delete.
std::int64_t unswept_rows(const MailCache& c) { return count(c, "SELECT COUNT(*) FROM gone"); }

// What an answer that names UIDs gone takes out at once, before any sweep,
// whichever way it names them: no page (nor its total or offsets), the
// unified inbox, search, opening, listed, holds_rows, summaries, a flag
// write or an opening's deferred store shows or brings back any of them.
TEST_F(CacheTest, MailShownGoneIsSeenByNoReadBeforeTheSweep) {
  constexpr std::uint32_t kV = 9, kN = 60;
  std::vector<std::uint32_t> gone{1, 2, 3, 17, 18, 30, 44, 59, 60};
  std::vector<std::uint32_t> stays;
  for (std::uint32_t uid = 1; uid <= kN; ++uid)
    if (std::find(gone.begin(), gone.end(), uid) == gone.end()) stays.push_back(uid);
  auto runs_of = [](const std::vector<std::uint32_t>& uids) {
    std::vector<UidRange> out;
    for (std::uint32_t uid : uids) out.push_back({uid, uid});
    return out;
  };
  // The folder's newest page as the server lists it after the deletions.
  auto newest_page = [&] {
    std::vector<MailSummary> list;
    for (auto it = stays.rbegin(); it != stays.rend(); ++it) list.push_back(worded("INBOX", kV, *it));
    return page_of(list);
  };
  struct Case {
    const char* name;
    std::function<void(const MailCache&)> answer;
  };
  const std::vector<Case> cases = {
      {"VANISHED",
       [&](const MailCache& c) {
         FolderSync s = sync_of(kV);
         s.vanished = runs_of(gone);
         ASSERT_TRUE(c.put_synced_page("a", "INBOX", s, {}));
       }},
      {"the whole UID set",
       [&](const MailCache& c) {
         FolderSync s = sync_of(kV);
         s.held = stays;
         MailPage p = page_of({worded("INBOX", kV, stays.back())});
         p.total = static_cast<std::uint32_t>(stays.size());
         ASSERT_TRUE(c.put_synced_page("a", "INBOX", s, p));
       }},
      {"remove_uids", [&](const MailCache& c) { ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, runs_of(gone))); }},
      {"a page that no longer lists them",
       [&](const MailCache& c) { ASSERT_TRUE(c.put_page("a", "INBOX", newest_page())); }},
  };
  int at = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto opened = MailCache::open(tmp / fmt::format("read{}", ++at) / "mail-cache.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    const MailCache& c = *opened;
    c.set_sweep_timings(kByHand);
    seed(c, "INBOX", kV, kN);
    seed(c, "Other", kV, kN);  // the same UIDs in another folder stay
    for (std::uint32_t uid : {17u, 44u})
      ASSERT_TRUE(c.put_message(message_of(worded("INBOX", kV, uid), "corpo " + body_word("INBOX", uid))));
    k.answer(c);
    ASSERT_EQ(unswept_rows(c), static_cast<std::int64_t>(gone.size())) << "the rows are still in the file";

    // Pages, their total and their offsets.
    auto whole = c.page("a", "INBOX", 0, 1000);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->total, stays.size());
    std::vector<std::uint32_t> newest_first(stays.rbegin(), stays.rend());
    EXPECT_EQ(uids_of((*whole)->messages), newest_first);
    auto middle = c.page("a", "INBOX", 10, 5);
    ASSERT_TRUE(middle && *middle);
    EXPECT_EQ(uids_of((*middle)->messages),
              std::vector<std::uint32_t>(newest_first.begin() + 10, newest_first.begin() + 15));
    EXPECT_EQ((*c.page("a", "Other", 0, 1000))->total, kN);
    // The unified inbox read from the cache.
    auto unified = platform::block_on(offline::list_unified(c, {}, {"a"}, 1000));
    ASSERT_EQ(unified.size(), 1u);
    EXPECT_EQ(uids_of(unified[0].second), newest_first);
    // Search, opening, listed, summaries.
    for (std::uint32_t uid : gone) {
      SCOPED_TRACE(uid);
      const Key key{"a", "INBOX", kV, uid};
      EXPECT_TRUE(c.search(subject_word("INBOX", uid), {})->empty());
      EXPECT_TRUE(c.search(body_word("INBOX", uid), {})->empty());
      EXPECT_FALSE(*c.message(key));
      EXPECT_FALSE(*c.listed(key));
      EXPECT_EQ(c.search(subject_word("Other", uid), {})->size(), 1u);
    }
    std::vector<std::uint32_t> all(kN);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(uids_of(*c.summaries("a", "INBOX", kV, all)), stays);
    EXPECT_EQ(uids_of(*c.summaries("a", "INBOX", kV, gone)), std::vector<std::uint32_t>{});
    EXPECT_TRUE(*c.holds_rows("a", "INBOX", kV));

    // Writes that name a gone UID bring nothing back.
    ASSERT_TRUE(c.set_flags({"a", "INBOX", kV, 17}, true, true));
    FolderSync flags = sync_of(kV);
    flags.changed.push_back({18, true, true, false});
    ASSERT_TRUE(c.put_synced_page("a", "INBOX", flags, {}));
    ASSERT_TRUE(c.put_message(message_of(worded("INBOX", kV, 30), "corpo tardio zxqvbnm"), true));
    EXPECT_FALSE(*c.listed({"a", "INBOX", kV, 17}));
    EXPECT_FALSE(*c.listed({"a", "INBOX", kV, 18}));
    EXPECT_FALSE(*c.message({"a", "INBOX", kV, 30}));
    EXPECT_TRUE(c.search("zxqvbnm", {})->empty());
    // A later page and a later VANISHED of the same UIDs change nothing.
    ASSERT_TRUE(c.put_page("a", "INBOX", newest_page()));
    ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, runs_of(gone)));
    EXPECT_EQ((*c.page("a", "INBOX", 0, 1000))->total, stays.size());

    // The sweep deletes them, words and all.
    sweep_all(c);
    EXPECT_EQ(unswept_rows(c), 0);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries WHERE folder='INBOX'"), static_cast<std::int64_t>(stays.size()));
    EXPECT_EQ((*c.page("a", "INBOX", 0, 1000))->total, stays.size());
    for (std::uint32_t uid : stays) EXPECT_EQ(c.search(subject_word("INBOX", uid), {})->size(), 1u) << uid;
    expect_integrity(c);
  }
  // Every UID of a folder gone: it holds no row of that UIDVALIDITY.
  auto c = open();
  seed(c, "INBOX", kV, 5);
  ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, std::vector<UidRange>{{1, 5}}));
  EXPECT_FALSE(*c.holds_rows("a", "INBOX", kV));
  EXPECT_FALSE(*c.page("a", "INBOX", 0, 50));
}

// Whatever the shape of the runs an answer names gone (thousands of UIDs
// scattered, a few far apart, one wide run, runs out of order, overlapping,
// touching or written backwards, runs past the folder's last UID), exactly
// the cached UIDs they cover are hidden and their stored messages deleted;
// the same UIDs of another folder stay.
TEST_F(CacheTest, EveryShapeOfGoneRunsHidesExactlyTheUidsItCovers) {
  constexpr std::uint32_t kV = 4, kN = 1200;
  std::vector<UidRange> scattered;
  for (std::uint32_t uid = 1; uid <= 1080; uid += 3) scattered.push_back({uid, uid});
  struct Case {
    const char* name;
    std::vector<UidRange> runs;
  };
  const std::vector<Case> cases = {
      {"every third of the oldest 1,080", scattered},
      {"a few far apart", {{5, 5}, {600, 602}, {1199, 1200}}},
      {"one wide run", {{100, 1100}}},
      {"out of order, overlapping, touching, backwards", {{40, 30}, {35, 50}, {51, 51}, {10, 12}, {11, 11}, {20, 20}}},
      {"the same, far apart", {{40, 30}, {35, 50}, {51, 51}, {10, 12}, {11, 11}, {1190, 1195}}},
      {"close together past the last UID", {{1190, 1190}, {1192, 1192}, {1194, 1194}, {1196, 1196}, {1198, 1210}}},
      {"far apart past the last UID", {{1198, 5000}, {9000, 9100}}},
  };
  const std::vector<std::uint32_t> opened{1, 2, 3, 5, 31, 600, 700, 1200};
  int at = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto made = MailCache::open(tmp / fmt::format("shapes{}", ++at) / "mail-cache.sqlite");
    ASSERT_TRUE(made) << made.error();
    const MailCache& c = *made;
    c.set_sweep_timings(kByHand);
    seed(c, "INBOX", kV, kN);
    seed(c, "Other", kV, kN);
    for (std::uint32_t uid : opened)
      ASSERT_TRUE(c.put_message(message_of(worded("INBOX", kV, uid), "corpo " + body_word("INBOX", uid))));
    std::vector<bool> gone(kN + 1, false);
    for (const UidRange& r : k.runs)
      for (std::uint32_t uid = std::min(r.first, r.last); uid <= std::min(std::max(r.first, r.last), kN); ++uid)
        gone[uid] = true;
    std::vector<std::uint32_t> stays, all;
    for (std::uint32_t uid = 1; uid <= kN; ++uid) {
      all.push_back(uid);
      if (!gone[uid]) stays.push_back(uid);
    }
    ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, k.runs));
    EXPECT_EQ(unswept_rows(c), static_cast<std::int64_t>(kN - stays.size()));
    EXPECT_EQ(uids_of(*c.summaries("a", "INBOX", kV, all)), stays);
    EXPECT_EQ((*c.page("a", "INBOX", 0, kN))->total, stays.size());
    EXPECT_EQ(uids_of(*c.summaries("a", "Other", kV, all)), all);
    for (std::uint32_t uid : opened) {
      SCOPED_TRACE(uid);
      EXPECT_EQ(static_cast<bool>(*c.message({"a", "INBOX", kV, uid})), !gone[uid]);
      EXPECT_TRUE(*c.message({"a", "Other", kV, uid <= 3 ? uid : 1}));
    }
    sweep_all(c);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries WHERE folder='INBOX'"), static_cast<std::int64_t>(stays.size()));
    expect_integrity(c);
  }
}

// A mark is of the row the server named gone, never of the key: mail that
// comes back under the same key (listed again, as it was or changed, an
// opening answered by the server, a folder renewed under the same
// UIDVALIDITY, a row written where a deleted one's rowid was) is shown, with
// its own content only.
TEST_F(CacheTest, AMarkNeverHidesMailThatComesBackUnderItsKey) {
  constexpr std::uint32_t kV = 3;
  const Key key{"a", "INBOX", kV, 5};
  auto changed = [&] {
    MailSummary s = worded("INBOX", kV, 5);
    s.subject = "Restaurada qwrtplk";
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(const MailCache&)> back;
    std::string subject_word;  // found afterwards
    std::uint32_t total;       // of the folder afterwards
  };
  // UID 5 listed again where the server has it, the second newest of six.
  auto relisted = [](MailSummary s) {
    MailPage p = page_of({std::move(s)});
    p.offset = 1;
    p.total = 6;
    return p;
  };
  const std::vector<Case> cases = {
      {"listed again as it was",
       [&](const MailCache& c) { ASSERT_TRUE(c.put_page("a", "INBOX", relisted(worded("INBOX", kV, 5)))); },
       subject_word("INBOX", 5), 6},
      {"listed again, changed", [&](const MailCache& c) { ASSERT_TRUE(c.put_page("a", "INBOX", relisted(changed()))); },
       "qwrtplk", 6},
      {"a synced page that lists it",
       [&](const MailCache& c) { ASSERT_TRUE(c.put_synced_page("a", "INBOX", sync_of(kV), relisted(changed()))); },
       "qwrtplk", 6},
      {"an opening the server answered",
       [&](const MailCache& c) { ASSERT_TRUE(c.put_message(message_of(changed(), "corpo novo"))); }, "qwrtplk", 6},
      {"the folder renewed under the same UIDVALIDITY",
       [&](const MailCache& c) {
         FolderSync s = sync_of(kV);
         s.renew = true;
         ASSERT_TRUE(c.put_synced_page("a", "INBOX", s, relisted(changed())));
       },
       "qwrtplk", 1},
  };
  int at = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto opened = MailCache::open(tmp / fmt::format("back{}", ++at) / "mail-cache.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    const MailCache& c = *opened;
    c.set_sweep_timings(kByHand);
    seed(c, "INBOX", kV, 6);
    ASSERT_TRUE(c.put_message(message_of(worded("INBOX", kV, 5), "corpo " + body_word("INBOX", 5))));
    ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, std::vector<UidRange>{{5, 5}}));
    ASSERT_FALSE(*c.listed(key));
    k.back(c);
    EXPECT_TRUE(*c.listed(key));
    EXPECT_EQ(unswept_rows(c), 0);
    auto found = c.search(k.subject_word, {});
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().uid, 5u);
    // Nothing of the row that went: not its body, nor a changed subject's old words.
    EXPECT_TRUE(c.search(body_word("INBOX", 5), {})->empty());
    if (k.subject_word != subject_word("INBOX", 5)) EXPECT_TRUE(c.search(subject_word("INBOX", 5), {})->empty());
    EXPECT_EQ(uids_of(*c.summaries("a", "INBOX", kV, std::vector<std::uint32_t>{5})), std::vector<std::uint32_t>{5});
    EXPECT_EQ((*c.page("a", "INBOX", 0, 50))->total, k.total);
    ASSERT_TRUE(c.set_flags(key, true, std::nullopt));
    EXPECT_TRUE((*c.summaries("a", "INBOX", kV, std::vector<std::uint32_t>{5}))[0].seen);
    sweep_all(c);
    EXPECT_TRUE(*c.listed(key));
    EXPECT_EQ(c.search(k.subject_word, {})->size(), 1u);
    expect_integrity(c);
  }
  // A rowid used again after a marked row was deleted another way (the
  // folder renewed) is not hidden by the mark that went with it.
  auto c = open();
  c.set_sweep_timings(kByHand);
  seed(c, "Other", kV, 4);
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({worded("INBOX", kV, 1)})));
  const auto last = count(c, "SELECT MAX(rowid) FROM summaries");
  ASSERT_TRUE(c.remove_uids("a", "INBOX", kV, std::vector<UidRange>{{1, 1}}));
  ASSERT_TRUE(c.put_page("a", "INBOX", page_of({worded("INBOX", kV + 1, 1)})));
  EXPECT_EQ(count(c, "SELECT MAX(rowid) FROM summaries"), last) << "the test needs the rowid used again";
  EXPECT_TRUE(*c.listed({"a", "INBOX", kV + 1, 1}));
  EXPECT_EQ((*c.page("a", "INBOX", 0, 50))->total, 1u);
  EXPECT_EQ(unswept_rows(c), 0);
  // An account removed takes its marks along.
  ASSERT_TRUE(c.remove_uids("a", "Other", kV, std::vector<UidRange>{{1, 2}}));
  EXPECT_EQ(unswept_rows(c), 2);
  ASSERT_TRUE(c.forget_account("a"));
  for (int steps = 0; steps < 100 && c.forget_step().value_or(false); ++steps) {
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(unswept_rows(c), 0);
  expect_integrity(c);
}

// A sweep cut short (a quit between two steps) keeps its mark in the file
// and is finished by the next process; a step never spans the whole merge
// when its time is short, and a removal of an account goes first.
TEST_F(CacheTest, ASweepCutShortResumesAfterARestart) {
  std::vector<std::uint32_t> gone;
  for (std::uint32_t uid = 1; uid <= 1500; uid += 2) gone.push_back(uid);
  {
    auto c = open();
    c.set_sweep_timings({std::chrono::hours(1), std::chrono::milliseconds(0)});
    seed(c, "INBOX", 4, 3000);
    std::vector<UidRange> runs;
    for (std::uint32_t uid : gone) runs.push_back({uid, uid});
    ASSERT_TRUE(c.remove_uids("a", "INBOX", 4, runs));
    EXPECT_GT(found_in_files(path(), gone), 0);
    auto more = c.sweep_step();
    ASSERT_TRUE(more) << more.error();
    EXPECT_TRUE(*more);
    EXPECT_EQ(marks(c), 1);
  }
  auto c = open();
  c.set_sweep_timings(kByHand);
  EXPECT_EQ(marks(c), 1);
  EXPECT_GT(count(c, "PRAGMA freelist_count"), 0);
  // Rows the first process did not get to are still hidden after the restart.
  EXPECT_GT(unswept_rows(c), 0);
  EXPECT_EQ((*c.page("a", "INBOX", 0, 10))->total, 3000 - gone.size());
  EXPECT_TRUE(c.search(subject_word("INBOX", gone.back()), {})->empty());
  // While an account is removed, its removal's own merge covers the sweep's.
  ASSERT_TRUE(c.forget_account("nobody"));
  auto step = c.sweep_step();
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(*step);
  EXPECT_EQ(marks(c), 1);
  for (;;) {
    auto more = c.forget_step();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
  }
  sweep_all(c);
  EXPECT_EQ(marks(c), 0);
  EXPECT_EQ(found_in_files(path(), gone), 0);
  EXPECT_EQ(count(c, "PRAGMA freelist_count"), 0);
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  EXPECT_EQ(c.search(subject_word("INBOX", 2), {})->size(), 1u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries"), 3000 - static_cast<std::int64_t>(gone.size()));
  EXPECT_EQ(unswept_rows(c), 0);
  expect_integrity(c);
}

// Left to itself, the sweep waits until deletions have stopped for the
// quiet time, runs once for all of them, and leaves nothing to read.
TEST_F(CacheTest, TheSweepStartsOnceDeletionsStop) {
  auto c = open();
  c.set_sweep_timings({std::chrono::seconds(3), std::chrono::milliseconds(100)});
  seed(c, "INBOX", 4, 300);
  std::vector<std::uint32_t> gone;
  for (std::uint32_t uid = 1; uid <= 30; ++uid) {
    ASSERT_TRUE(c.remove({"a", "INBOX", 4, uid}));
    gone.push_back(uid);
  }
  // Within the quiet time: not swept yet.
  EXPECT_EQ(marks(c), 1);
  EXPECT_TRUE(vrem::test::eventually([&] { return marks(c) == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(found_in_files(path(), gone), 0);
  EXPECT_EQ(fs::file_size(companion(path(), "sqlite-wal")), 0u);
  EXPECT_EQ(c.search(subject_word("INBOX", 31), {})->size(), 1u);
  expect_integrity(c);
}

// Mail shown gone while an account is removed waits, hidden, for the
// removal to end, and is swept then without another deletion to wake it.
TEST_F(CacheTest, MailShownGoneDuringARemovalIsSweptWhenTheRemovalEnds) {
  auto c = open();
  c.set_sweep_timings({std::chrono::milliseconds(200), std::chrono::milliseconds(100)});
  seed(c, "INBOX", 4, 300);
  ASSERT_TRUE(c.forget_account("nobody"));
  std::vector<std::uint32_t> gone;
  std::vector<UidRange> runs;
  for (std::uint32_t uid = 1; uid <= 40; uid += 2) {
    gone.push_back(uid);
    runs.push_back({uid, uid});
  }
  ASSERT_TRUE(c.remove_uids("a", "INBOX", 4, runs));
  // The sweep woken by the deletion finds the removal going on and leaves.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(marks(c), 1);
  for (;;) {
    auto more = c.forget_step();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
  }
  EXPECT_TRUE(vrem::test::eventually([&] { return marks(c) == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(unswept_rows(c), 0);
  EXPECT_EQ(found_in_files(path(), gone), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM summaries"), 300 - static_cast<std::int64_t>(gone.size()));
  expect_integrity(c);
}

}  // namespace
}  // namespace vrem::mail::cache::test
