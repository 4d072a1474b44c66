// Rounds cut short: by a kill at any write (the process ends; only what the
// round put on disk survives), by a quit (the round stops between events),
// and by pairings that cannot be put on disk. After a restart and rounds to
// a fixpoint, every event is there once on each side.
#include "calendar/sync.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/calendar_sides.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::sync {
namespace {

using test::MemGoogle;
using test::MemVrem;

// The process ends: nothing after this write runs, its answer never arrives.
struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

// Counts the writes reaching both sides; the k-th one is carried out and then
// the process "dies" before its answer is read.
struct Cut {
  int at = 0;  // 0: never
  int seen = 0;
  void after_write() {
    if (at != 0 && ++seen == at) throw Killed();
  }
};

class CutGoogle final : public GoogleSide {
 public:
  CutGoogle(MemGoogle& inner, Cut& cut) : inner_(inner), cut_(cut) {}
  asio::awaitable<std::expected<GoogleChanges, GoogleFail>> changes(std::optional<std::string> token) override {
    co_return co_await inner_.changes(std::move(token));
  }
  asio::awaitable<Result<GEvent>> insert(nlohmann::json body) override {
    auto r = co_await inner_.insert(std::move(body));
    cut_.after_write();
    co_return r;
  }
  asio::awaitable<Result<GEvent>> patch(std::string id, nlohmann::json body) override {
    auto r = co_await inner_.patch(std::move(id), std::move(body));
    cut_.after_write();
    co_return r;
  }
  asio::awaitable<Result<GEvent>> read(std::string id) override { co_return co_await inner_.read(std::move(id)); }
  asio::awaitable<Status> delete_event(std::string id) override {
    auto r = co_await inner_.delete_event(std::move(id));
    cut_.after_write();
    co_return r;
  }

 private:
  MemGoogle& inner_;
  Cut& cut_;
};

class CutVrem final : public VremSide {
 public:
  CutVrem(MemVrem& inner, Cut& cut) : inner_(inner), cut_(cut) {}
  asio::awaitable<Result<std::vector<VremEvent>>> changed_since(std::string mark) override {
    co_return co_await inner_.changed_since(std::move(mark));
  }
  asio::awaitable<Result<VremStatus>> status_of(std::vector<std::string> ids) override {
    co_return co_await inner_.status_of(std::move(ids));
  }
  asio::awaitable<Result<std::vector<std::string>>> trashed_since(std::string mark) override {
    co_return co_await inner_.trashed_since(std::move(mark));
  }
  asio::awaitable<Result<VremEvent>> create(std::string name, nlohmann::json detail) override {
    auto r = co_await inner_.create(std::move(name), std::move(detail));
    cut_.after_write();
    co_return r;
  }
  asio::awaitable<Result<VremEvent>> patch(std::string id, std::string name, nlohmann::json detail) override {
    auto r = co_await inner_.patch(std::move(id), std::move(name), std::move(detail));
    cut_.after_write();
    co_return r;
  }
  asio::awaitable<Status> trash(std::string id) override {
    auto r = co_await inner_.trash(std::move(id));
    cut_.after_write();
    co_return r;
  }

 private:
  MemVrem& inner_;
  Cut& cut_;
};

// Both sides, the profile as the disk holds it, and the process's copy.
struct World {
  MemGoogle google;
  MemVrem vrem;
  CalProfile disk;
  SyncScope scope{"me", {}};
  std::vector<std::size_t> saved_after_writes;  // the calendar side's write count at each save

  // One round of a process that loads the profile, saves its pairings as the
  // round asks and the whole outcome at the end; a kill loses everything
  // not yet on disk.
  std::optional<SyncReport> round(Cut cut = {}, std::function<bool()> stop = {}) {
    CalProfile mine = disk;
    CutGoogle g{google, cut};
    CutVrem v{vrem, cut};
    RoundHooks hooks{.save_pairings =
                         [this](const CalProfile& p) {
                           disk.map = p.map;
                           saved_after_writes.push_back(google.writes.size());
                           return Status{};
                         },
                     .stop = std::move(stop)};
    try {
      SyncReport r = platform::block_on(run(mine, scope, g, v, "2024-06-01T00:00:00+00:00", std::move(hooks)));
      disk = mine;
      return r;
    } catch (const Killed&) {
      return std::nullopt;
    }
  }
  // Rounds until one writes nothing (at most five).
  void to_fixpoint() {
    for (int i = 0; i < 5; ++i) {
      auto r = round();
      ASSERT_TRUE(r);
      if (r->pushed + r->pulled + r->deleted == 0) return;
    }
    ADD_FAILURE() << "no fixpoint after five rounds";
  }
  std::map<std::string, int> erp_names() const {
    std::map<std::string, int> out;
    for (const auto& [id, e] : vrem.docs)
      if (!e.is_trash) ++out[e.name];
    return out;
  }
  std::map<std::string, int> calendar_names() const {
    std::map<std::string, int> out;
    for (const auto& [id, s] : google.events)
      if (s.event.status != "cancelled") ++out[s.event.summary];
    return out;
  }
};

// Two events new on the calendar and one new in the ERP: the first round
// makes six writes (create, tag, create, tag, insert).
void seed(World& w) {
  w.google.add("g1", "consulta");
  w.google.add("g2", "retorno");
  w.vrem.add("v1", "reunião", "me");
}

TEST(SyncCutShort, KilledAtAnyWriteOfAFirstRoundLeavesEveryEventOnce) {
  const std::map<std::string, int> once = {{"consulta", 1}, {"retorno", 1}, {"reunião", 1}};
  for (int at = 1; at <= 5; ++at) {
    World w;
    seed(w);
    ASSERT_FALSE(w.round(Cut{.at = at})) << "the round was not cut at write " << at;
    w.to_fixpoint();
    EXPECT_EQ(w.erp_names(), once) << "killed after write " << at;
    EXPECT_EQ(w.calendar_names(), once) << "killed after write " << at;
    EXPECT_EQ(w.disk.map.size(), 3u) << "killed after write " << at;
  }
}

// The pairings of new calendar events reach the disk every few creates,
// not twice per event; a round killed between two saves still makes every
// event once.
TEST(SyncCutShort, PairingsGoToDiskEveryFewCreates) {
  World w;
  for (int i = 1; i <= 40; ++i) w.google.add("g" + std::to_string(i), "evento " + std::to_string(i));
  auto r = w.round();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pulled, 40u);
  // Two saves in the round (after 16 and 32 creates, each before its tag),
  // then the whole outcome.
  EXPECT_EQ(w.saved_after_writes, (std::vector<std::size_t>{15, 31}));
  ASSERT_TRUE(w.disk.map.contains("n1"));
  EXPECT_EQ(w.disk.map.at("n1").google_id, "g1");
  EXPECT_EQ(w.disk.map.at("n1").google_updated, w.google.events.at("g1").event.updated);
  // The ERP event names the calendar event it was made from.
  EXPECT_EQ(w.vrem.docs.at("n1").raw["event"][kCalendarEventKey], "g1");

  for (int at : {5, 20, 33, 47, 60}) {
    World cut;
    std::map<std::string, int> once;
    for (int i = 1; i <= 40; ++i) {
      cut.google.add("g" + std::to_string(i), "evento " + std::to_string(i));
      once["evento " + std::to_string(i)] = 1;
    }
    ASSERT_FALSE(cut.round(Cut{.at = at})) << "the round was not cut at write " << at;
    cut.to_fixpoint();
    EXPECT_EQ(cut.erp_names(), once) << "killed after write " << at;
    EXPECT_EQ(cut.calendar_names(), once) << "killed after write " << at;
    EXPECT_EQ(cut.disk.map.size(), 40u) << "killed after write " << at;
  }
}

TEST(SyncCutShort, ACreateWhoseAnswerWasLostIsPairedNotMadeAgain) {
  World w;
  w.google.add("g1", "consulta");
  ASSERT_FALSE(w.round(Cut{.at = 1}));  // the ERP made it; the round never heard
  ASSERT_EQ(w.vrem.docs.size(), 1u);
  EXPECT_TRUE(w.disk.map.empty());
  auto r = w.round();
  ASSERT_TRUE(r);
  EXPECT_EQ(w.vrem.writes, (std::vector<std::string>{"create consulta"}));  // only the lost one
  EXPECT_EQ(w.google.writes.back(), "tag g1");
  EXPECT_EQ(w.disk.map.at("n1").google_id, "g1");
  EXPECT_EQ(w.google.events.at("g1").event.vrem_id, "n1");
  EXPECT_EQ(w.google.live(), 1u);

  // Deleted on the calendar before the next round could pair it (listed
  // as deleted since the last whole round): the ERP event made for it goes
  // to the trash instead of coming back.
  World gone;
  ASSERT_TRUE(gone.round());
  gone.google.add("g1", "consulta");
  ASSERT_FALSE(gone.round(Cut{.at = 1}));
  gone.google.remove("g1");
  auto after = gone.round();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->deleted, 1u);
  EXPECT_TRUE(gone.vrem.docs.at("n1").is_trash);
  EXPECT_EQ(gone.google.live(), 0u);
  EXPECT_TRUE(gone.disk.map.empty());
}

TEST(SyncCutShort, AStoppedRoundEndsBetweenEventsAndKeepsItsMarks) {
  World w;
  seed(w);
  // Stops once the first calendar event is created and tagged.
  auto r = w.round({}, [&w] { return !w.google.writes.empty(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(w.vrem.writes, (std::vector<std::string>{"create consulta"}));
  EXPECT_EQ(w.google.writes, (std::vector<std::string>{"tag g1"}));
  EXPECT_EQ(w.disk.map.size(), 1u);
  EXPECT_FALSE(w.disk.sync_token);  // listed again in full next time
  EXPECT_EQ(w.disk.vrem_mark, "");
  EXPECT_EQ(w.disk.last_sync, "");
  w.to_fixpoint();
  const std::map<std::string, int> once = {{"consulta", 1}, {"retorno", 1}, {"reunião", 1}};
  EXPECT_EQ(w.erp_names(), once);
  EXPECT_EQ(w.calendar_names(), once);
}

TEST(SyncCutShort, PairingsThatCannotReachTheDiskStopTheRound) {
  World w;
  for (int i = 1; i <= 20; ++i) w.google.add(fmt::format("g{:02}", i), fmt::format("evento {:02}", i));
  CalProfile mine;
  RoundHooks hooks{.save_pairings = [](const CalProfile&) -> Status { return fail("O disco está cheio."); },
                   .stop = {}};
  SyncReport r = platform::block_on(run(mine, w.scope, w.google, w.vrem, "now", std::move(hooks)));
  // The create whose save failed stays paired in memory but is neither
  // tagged nor followed by more writes.
  EXPECT_EQ(w.vrem.writes.size(), 16u);
  EXPECT_EQ(w.vrem.writes.back(), "create evento 16");
  EXPECT_EQ(w.google.writes.size(), 15u);
  EXPECT_EQ(w.google.writes.back(), "tag g15");
  EXPECT_EQ(r.errors, (std::vector<std::string>{"O disco está cheio."}));
  EXPECT_EQ(mine.last_error, "O disco está cheio.");
  EXPECT_EQ(mine.last_sync, "");
  EXPECT_EQ(mine.map.size(), 16u);
}

}  // namespace
}  // namespace vrem::calendar::sync
