// What deleted mail leaves in the cache file: the words of every deletion
// path, read back from the file's and its log's bytes, go with the sweep,
// which resumes after a restart and starts by itself once deletions stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "mail/cache/cache_fixture.hpp"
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

}  // namespace
}  // namespace vrem::mail::cache::test
