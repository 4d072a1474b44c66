#include "calendar/sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/calendar_sides.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::sync {
namespace {

using test::MemGoogle;
using test::MemVrem;
using Writes = std::vector<std::string>;

struct World {
  MemGoogle google;
  MemVrem vrem;
  CalProfile profile;
  SyncScope scope{"me", {"card-1"}};

  SyncReport round(std::string now = "2024-06-01T00:00:00+00:00") {
    google.writes.clear();
    vrem.writes.clear();
    return platform::block_on(run(profile, scope, google, vrem, std::move(now)));
  }
  // Two events of the ERP (v1 mine, v2 another user's) and one of the
  // calendar (g1), all paired by a first round.
  void paired() {
    vrem.add("v1", "um", "me");
    vrem.add("v2", "dois", "other", {"card-1"});
    google.add("g1", "três");
    round();
    round();  // takes in what the first round created
    google.writes.clear();
    vrem.writes.clear();
  }
  const std::string& google_id(const std::string& vrem_id) const { return profile.map.at(vrem_id).google_id; }
  // "" when unpaired.
  std::string paired_to(const std::string& vrem_id) const {
    auto it = profile.map.find(vrem_id);
    return it == profile.map.end() ? "" : it->second.google_id;
  }
  // The server moves a calendar event to another id, unchanged: listed there
  // as changed and under its old id as deleted, in the given order.
  void move(const std::string& from, const std::string& to, bool deletion_first = false) {
    const GEvent was = google.events.at(from).event;
    if (deletion_first) google.remove(from);
    GEvent& moved = google.add(to, was.summary, was.vrem_id);
    moved.updated = was.updated;
    if (!deletion_first) google.remove(from);
  }
};

// What a round should report and write; built as Want().pushed(1).google({...}).
struct Want {
  std::uint32_t n_pushed = 0, n_pulled = 0, n_deleted = 0, n_conflicts = 0;
  std::vector<std::string> errs;
  Writes google_writes, vrem_writes;
  Want& pushed(std::uint32_t n) { return n_pushed = n, *this; }
  Want& pulled(std::uint32_t n) { return n_pulled = n, *this; }
  Want& deleted(std::uint32_t n) { return n_deleted = n, *this; }
  Want& conflicts(std::uint32_t n) { return n_conflicts = n, *this; }
  Want& errors(std::vector<std::string> e) { return errs = std::move(e), *this; }
  Want& google(Writes w) { return google_writes = std::move(w), *this; }
  Want& vrem(Writes w) { return vrem_writes = std::move(w), *this; }
};

void expect(World& w, const SyncReport& r, const Want& want, const char* what) {
  EXPECT_EQ(r.pushed, want.n_pushed) << what;
  EXPECT_EQ(r.pulled, want.n_pulled) << what;
  EXPECT_EQ(r.deleted, want.n_deleted) << what;
  EXPECT_EQ(r.conflicts, want.n_conflicts) << what;
  EXPECT_EQ(r.errors, want.errs) << what;
  EXPECT_EQ(w.google.writes, want.google_writes) << what;
  EXPECT_EQ(w.vrem.writes, want.vrem_writes) << what;
  std::vector<std::string> keys;
  for (const auto& [id, _] : w.profile.map) keys.push_back(id);
  EXPECT_EQ(r.synced_event_ids, keys) << what;
}

TEST(SyncEngine, FirstRoundOfANewProfile) {
  World w;
  w.vrem.add("v1", "minha", "me");
  w.vrem.add("v2", "do cartão", "other", {"card-1"});
  w.vrem.add("v3", "de outro", "other");
  w.vrem.add("v4", "tagged", "other");
  w.google.add("g1", "nova no Google");
  w.google.add("g2", "já com id", "v4");
  SyncReport r = w.round();
  expect(w, r, Want().pushed(2).pulled(1).google({"tag g1", "insert v1", "insert v2"}).vrem({"create nova no Google"}),
         "first round");
  EXPECT_EQ(w.vrem.status_calls, 0);
  EXPECT_EQ(w.google.tokens_seen, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(w.google_id("n1"), "g1");
  EXPECT_EQ(w.google_id("v4"), "g2");  // paired silently
  EXPECT_FALSE(w.profile.map.contains("v3"));
  EXPECT_EQ(w.profile.map.at("n1").google_updated, w.google.events.at("g1").event.updated);  // the tag's stamp
  EXPECT_EQ(w.profile.vrem_mark, w.vrem.docs.at("v4").updated);  // the latest of the listed changes
  EXPECT_EQ(w.profile.last_sync, "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(w.profile.last_error, "");

  // The round's own writes come back as changes and write nothing.
  SyncReport again = w.round("later");
  expect(w, again, Want(), "second round");
  EXPECT_EQ(w.profile.last_sync, "later");
  EXPECT_EQ(w.google.tokens_seen.back(), w.profile.sync_token.has_value() ? w.google.tokens_seen.back() : std::nullopt);
}

// One round after rounds that paired v1 (mine, on the calendar as ins1), v2
// (another user's, in scope through its card, as ins2) and g1 (created in the
// ERP as n1).
TEST(SyncEngine, RoundsAfterPairing) {
  struct Case {
    const char* what;
    std::function<void(World&)> change;
    Want want;
    std::function<void(World&)> check = [](World&) {};
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](World&) {}, Want()},
      {"edit in the ERP is pushed",
       [](World& w) { w.vrem.edit("v1", "um!"); },
       Want().pushed(1).google({"patch ins1"}),
       [](World& w) { EXPECT_EQ(w.google.events.at("ins1").event.summary, "um!"); }},
      {"edit on the calendar is pulled",
       [](World& w) { w.google.edit("ins1", "UM"); },
       Want().pulled(1).vrem({"patch v1"}),
       [](World& w) { EXPECT_EQ(w.vrem.docs.at("v1").name, "UM"); }},
      {"deleted on the calendar, mine: trashed",
       [](World& w) { w.google.remove("ins1"); },
       Want().deleted(1).vrem({"trash v1"}),
       [](World& w) { EXPECT_FALSE(w.profile.map.contains("v1")); }},
      {"deleted on the calendar, another user's: pairing dropped, not written back",
       [](World& w) {
         w.google.remove("ins2");
         w.vrem.edit("v2", "changed too");
       },
       Want(),
       [](World& w) {
         EXPECT_FALSE(w.profile.map.contains("v2"));
         EXPECT_FALSE(w.vrem.docs.at("v2").is_trash);
       }},
      {"deleted on the calendar while already in the ERP's trash",
       [](World& w) {
         w.google.remove("ins1");
         w.vrem.move_to_trash("v1");
       },
       Want(),
       [](World& w) { EXPECT_FALSE(w.profile.map.contains("v1")); }},
      {"trashed in the ERP while edited on the calendar: deleted, not pulled",
       [](World& w) {
         w.vrem.move_to_trash("v1");
         w.google.edit("ins1", "edit");
       },
       Want().deleted(1).google({"delete ins1"})},
      {"gone from the ERP altogether: deleted by the next whole listing",
       [](World& w) {
         w.vrem.docs.erase("v2");
         w.google.gone_answers = 1;
       },
       Want().deleted(1).google({"delete ins2"})},
      {"both changed, the ERP later: its version is pushed",
       [](World& w) {
         w.google.clock = 100;
         w.google.edit("ins1", "cal");
         w.vrem.clock = 200;
         w.vrem.edit("v1", "erp");
       },
       Want().pushed(1).conflicts(1).google({"patch ins1"}),
       [](World& w) { EXPECT_EQ(w.google.events.at("ins1").event.summary, "erp"); }},
      {"both changed at the same time: the calendar's is pulled",
       [](World& w) {
         w.google.clock = w.vrem.clock = 300;
         w.google.edit("ins1", "cal");
         w.vrem.edit("v1", "erp");
       },
       Want().pulled(1).conflicts(1).vrem({"patch v1"}),
       [](World& w) { EXPECT_EQ(w.vrem.docs.at("v1").name, "cal"); }},
      {"both changed, the ERP's time unreadable: pulled",
       [](World& w) {
         w.google.edit("ins1", "cal");
         w.vrem.edit("v1", "erp");
         w.vrem.docs.at("v1").updated = "2024-13-45";
       },
       Want().pulled(1).conflicts(1).vrem({"patch v1"})},
      {"both changed, the calendar's time unreadable: pushed",
       [](World& w) {
         w.google.edit("ins1", "cal");
         w.google.events.at("ins1").event.updated = "yesterday";
         w.vrem.edit("v1", "erp");
       },
       Want().pushed(1).conflicts(1).google({"patch ins1"})},
      {"a failed push is collected and tried again next round",
       [](World& w) {
         w.vrem.edit("v1", "um!");
         w.google.fail_patch = {"ins1"};
       },
       Want().errors({"patch failed ins1"}).google({"patch ins1"}),
       [](World& w) {
         EXPECT_EQ(w.profile.last_error, "patch failed ins1");
         w.google.fail_patch.clear();
         SyncReport next = w.round();
         EXPECT_EQ(next.pushed, 1u);
       }},
      {"a failed pull keeps the pairing and blocks the push",
       [](World& w) {
         w.google.edit("ins1", "cal");
         w.vrem.fail_patch = {"v1"};
       },
       Want().errors({"patch failed v1"}).vrem({"patch v1"}),
       [](World& w) {
         EXPECT_EQ(w.profile.map.at("v1").google_updated, "2024-01-01T00:00:02.000Z");
         w.vrem.fail_patch.clear();
         expect(w, w.round(), Want().pulled(1).vrem({"patch v1"}), "the pull tried again");
         EXPECT_EQ(w.vrem.docs.at("v1").name, "cal");
       }},
      {"a failed calendar deletion keeps the pairing for the next round",
       [](World& w) {
         w.vrem.move_to_trash("v1");
         w.google.fail_delete = {"ins1"};
       },
       Want().errors({"delete failed ins1"}).google({"delete ins1"}),
       [](World& w) {
         EXPECT_TRUE(w.profile.map.contains("v1"));
         w.google.fail_delete.clear();
         EXPECT_EQ(w.round().deleted, 1u);
       }},
      {"a failed trash keeps the pairing and the calendar token: tried again next round",
       [](World& w) {
         w.google.remove("ins1");
         w.vrem.fail_trash = {"v1"};
       },
       Want().errors({"trash failed v1"}).vrem({"trash v1"}),
       [](World& w) {
         EXPECT_TRUE(w.profile.map.contains("v1"));
         w.vrem.fail_trash.clear();
         expect(w, w.round(), Want().deleted(1).vrem({"trash v1"}), "the trash tried again");
         EXPECT_FALSE(w.profile.map.contains("v1"));
       }},
      {"a new calendar event whose tag fails is still paired",
       [](World& w) {
         w.google.add("g9", "nova");
         w.google.fail_patch = {"g9"};
       },
       Want().pulled(1).errors({"patch failed g9"}).google({"tag g9"}).vrem({"create nova"}),
       [](World& w) {
         EXPECT_EQ(w.google_id("n2"), "g9");
         EXPECT_EQ(w.profile.map.at("n2").google_updated, w.google.events.at("g9").event.updated);
       }},
      {"a failed create leaves the event unpaired",
       [](World& w) {
         w.google.add("g9", "nova");
         w.vrem.fail_create = {"nova"};
       },
       Want().errors({"create failed nova"}).vrem({"create nova"}),
       [](World& w) {
         w.vrem.fail_create.clear();
         expect(w, w.round(), Want().pulled(1).google({"tag g9"}).vrem({"create nova"}), "the create tried again");
       }},
      {"a failed insert is collected",
       [](World& w) {
         w.vrem.add("v5", "cinco", "me");
         w.google.fail_insert = {"v5"};
       },
       Want().errors({"insert failed v5"}).google({"insert v5"}),
       [](World& w) {
         EXPECT_FALSE(w.profile.map.contains("v5"));
         w.google.fail_insert.clear();
         expect(w, w.round(), Want().pushed(1).google({"insert v5"}), "the insert tried again");
         EXPECT_TRUE(w.profile.map.contains("v5"));
       }},
      {"a new ERP event in the trash is not pushed",
       [](World& w) { w.vrem.add("v5", "cinco", "me").is_trash = true; },
       {}},
      {"a calendar event with the id of an unknown ERP event is ignored",
       [](World& w) { w.google.add("g9", "estranha", "v-unknown"); },
       {}},
      {"a copy of a paired event neither pulls nor re-pairs",
       [](World& w) { w.google.add("g9", "cópia", "v1"); },
       Want(),
       [](World& w) { EXPECT_EQ(w.google_id("v1"), "ins1"); }},
      {"a moved event keeps its pairing",
       [](World& w) { w.move("ins1", "moved1"); },
       Want(),
       [](World& w) {
         EXPECT_EQ(w.paired_to("v1"), "moved1");
         EXPECT_FALSE(w.vrem.docs.at("v1").is_trash);
         expect(w, w.round(), Want(), "the round after the move");
       }},
      {"a move listed deletion first keeps its pairing",
       [](World& w) { w.move("ins1", "moved1", true); },
       Want(),
       [](World& w) { EXPECT_EQ(w.paired_to("v1"), "moved1"); }},
      {"a move whose deletion names its ERP event keeps its pairing",
       [](World& w) {
         w.google.bare_deletions = false;
         w.move("ins1", "moved1");
       },
       Want(),
       [](World& w) { EXPECT_EQ(w.paired_to("v1"), "moved1"); }},
      {"an edit that came with the move is pulled",
       [](World& w) {
         w.move("ins1", "moved1");
         w.google.edit("moved1", "movido");
       },
       Want().pulled(1).vrem({"patch v1"}),
       [](World& w) {
         EXPECT_EQ(w.paired_to("v1"), "moved1");
         EXPECT_EQ(w.vrem.docs.at("v1").name, "movido");
       }},
      {"an ERP edit goes to the moved event",
       [](World& w) {
         w.move("ins1", "moved1");
         w.vrem.edit("v1", "um!");
       },
       Want().pushed(1).google({"patch moved1"}),
       [](World& w) { EXPECT_EQ(w.google.events.at("moved1").event.summary, "um!"); }},
      {"a moved event whose ERP event was trashed is deleted where it now is",
       [](World& w) {
         w.move("ins1", "moved1");
         w.vrem.move_to_trash("v1");
       },
       Want().deleted(1).google({"delete moved1"}),
       [](World& w) { EXPECT_FALSE(w.profile.map.contains("v1")); }},
      {"a deleted copy trashes nothing",
       [](World& w) {
         w.google.add("g9", "cópia", "v1");
         w.round();
         w.google.remove("g9");
         w.google.bare_deletions = false;  // the deletion still names its ERP event
       },
       Want(),
       [](World& w) { EXPECT_EQ(w.google_id("v1"), "ins1"); }},
  };
  for (const auto& c : cases) {
    World w;
    w.paired();
    ASSERT_EQ(w.google_id("v1"), "ins1") << c.what;
    ASSERT_EQ(w.google_id("v2"), "ins2") << c.what;
    ASSERT_EQ(w.google_id("n1"), "g1") << c.what;
    c.change(w);
    SyncReport r = w.round();
    expect(w, r, c.want, c.what);
    c.check(w);
  }
}

TEST(SyncEngine, ListingFailuresEndTheRoundAndChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(World&)> script;
    std::string error;
  } cases[] = {
      {"token refused twice", [](World& w) { w.google.gone_answers = 2; }, "O Google recusou a lista da agenda do Vrem."},
      {"calendar listing", [](World& w) { w.google.fail_changes = "sem agenda"; }, "sem agenda"},
      {"ERP changes", [](World& w) { w.vrem.fail_changed = "sem Vrem"; }, "sem Vrem"},
      {"ERP state", [](World& w) { w.vrem.fail_status = "estado"; }, "estado"},
  };
  for (const auto& c : cases) {
    World w;
    w.paired();
    w.profile.last_error = "old";
    w.vrem.edit("v1", "changed");
    w.google.edit("g1", "changed");
    CalProfile before = w.profile;
    c.script(w);
    SyncReport r = w.round("now");
    EXPECT_EQ(r.errors, std::vector<std::string>{c.error}) << c.what;
    EXPECT_EQ(r.pushed + r.pulled + r.deleted + r.conflicts, 0u) << c.what;
    EXPECT_TRUE(w.google.writes.empty() && w.vrem.writes.empty()) << c.what;
    CalProfile want = before;
    want.last_error = c.error;
    EXPECT_EQ(w.profile, want) << c.what;
    EXPECT_EQ(r.synced_event_ids, (std::vector<std::string>{"n1", "v1", "v2"})) << c.what;
  }
}

TEST(SyncEngine, RefusedTokenOnceListsInFull) {
  World w;
  w.paired();
  std::optional<std::string> token = w.profile.sync_token;
  w.google.gone_answers = 1;
  w.google.edit("ins1", "UM");
  SyncReport r = w.round();
  EXPECT_EQ(r.pulled, 1u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(w.google.tokens_seen.back(), std::nullopt);
  EXPECT_EQ(w.google.tokens_seen.end()[-2], token);
}

TEST(SyncEngine, MarksAndTokens) {
  World w;
  w.paired();
  std::string mark = w.profile.vrem_mark;
  // No readable update time among the changes keeps the mark.
  w.vrem.add("v7", "sete", "other");
  w.vrem.docs.at("v7").updated = "not a time";
  (void)w.round();
  EXPECT_EQ(w.profile.vrem_mark, mark);
  // The latest, and of equal ones the first.
  w.vrem.clock = 500;
  w.vrem.edit("v2", "a");
  w.vrem.clock = 500;
  w.vrem.edit("v1", "b");
  w.vrem.docs.at("v1").updated = "2024-01-01T00:08:20+00:00";  // the same instant, written otherwise
  (void)w.round();
  EXPECT_EQ(w.profile.vrem_mark, "2024-01-01T00:08:20+00:00");  // v1 comes first in the listing
  // No next token: the next round lists in full.
  w.google.no_next_token = true;
  (void)w.round();
  EXPECT_EQ(w.profile.sync_token, std::nullopt);
  (void)w.round();
  EXPECT_EQ(w.google.tokens_seen.back(), std::nullopt);
}

TEST(SyncEngine, ReversePairingPrefersTheGreaterErpId) {
  World w;
  w.paired();
  // Two pairings naming one calendar event (left by an older client).
  w.profile.map["v0"] = w.profile.map.at("v1");
  w.vrem.add("v0", "zero", "me");
  w.google.remove("ins1");  // listed as a bare deletion: found through the reverse pairing
  SyncReport r = w.round();
  EXPECT_FALSE(w.profile.map.contains("v1"));
  EXPECT_EQ(w.vrem.writes, (Writes{"trash v1"}));
  EXPECT_EQ(r.deleted, 1u);
}

// An insert whose reply names no id stores no pairing with an empty id; the
// next listing shows the event with its ERP id, and that event takes the
// pairing: later edits and deletions on either side reach the other.
TEST(SyncEngine, InsertAnsweredWithoutIdIsPairedByTheNextListing) {
  World w;
  w.vrem.add("v1", "um", "me");
  w.google.reply_without_id = true;
  SyncReport r = w.round();
  expect(w, r, Want().pushed(1).google({"insert v1"}), "insert without id");
  EXPECT_TRUE(w.profile.map.empty());

  w.google.reply_without_id = false;
  r = w.round();
  expect(w, r, Want(), "paired by the listing");
  ASSERT_TRUE(w.profile.map.contains("v1"));
  EXPECT_EQ(w.google_id("v1"), "ins1");
  EXPECT_EQ(w.vrem.status_asked, (std::vector<std::string>{"v1"}));

  w.google.edit("ins1", "UM");
  expect(w, w.round(), Want().pulled(1).vrem({"patch v1"}), "calendar edit pulled");
  w.vrem.edit("v1", "um!");
  expect(w, w.round(), Want().pushed(1).google({"patch ins1"}), "ERP edit pushed");
  w.google.remove("ins1");
  expect(w, w.round(), Want().deleted(1).vrem({"trash v1"}), "calendar deletion trashes");
}

// A pairing stored with an empty calendar id (by an earlier version) is no
// copy rule's original: the event that carries its ERP id takes it, and no
// write ever goes to an empty id.
TEST(SyncEngine, PairingWithoutCalendarIdIsTakenByItsEvent) {
  World w;
  w.vrem.add("v1", "um", "me");
  w.round();
  ASSERT_EQ(w.google_id("v1"), "ins1");
  w.profile.map.at("v1").google_id = "";
  w.profile.sync_token.reset();  // the next listing shows ins1 again

  w.vrem.edit("v1", "um!");
  SyncReport r = w.round();
  expect(w, r, Want().pushed(1).google({"patch ins1"}), "taken, then pushed");
  EXPECT_EQ(w.google_id("v1"), "ins1");
  w.round();  // takes in the patch's own change

  // Unknown and not listed: neither patched nor deleted through "".
  w.profile.map.at("v1").google_id = "";
  w.vrem.edit("v1", "um!!");
  expect(w, w.round(), Want(), "unknown id, not listed");
  w.vrem.move_to_trash("v1");
  expect(w, w.round(), Want(), "unknown id, trashed");
  EXPECT_TRUE(w.profile.map.contains("v1"));
}

// The side spells a listed id otherwise than the stored one ("%40" for "@"):
// in its key form both are one event, neither a copy nor a new event.
TEST(SyncEngine, IdsCompareInTheSidesKeyForm) {
  World w;
  auto decode = [](std::string_view id) {
    std::string out(id);
    for (std::size_t at; (at = out.find("%40")) != std::string::npos;) out.replace(at, 3, "@");
    return out;
  };
  w.google.key_of = decode;
  w.google.add("a@b", "do Google");
  w.round();
  ASSERT_TRUE(w.profile.map.contains("n1"));
  ASSERT_EQ(w.google_id("n1"), "a@b");
  w.google.listed_as = [](const std::string& id) {
    std::string out = id;
    if (auto at = out.find('@'); at != std::string::npos) out.replace(at, 1, "%40");
    return out;
  };
  w.google.edit("a@b", "editado");
  expect(w, w.round(), Want().pulled(1).vrem({"patch n1"}), "edit under another spelling");
  w.google.remove("a@b");
  expect(w, w.round(), Want().deleted(1).vrem({"trash n1"}), "deletion under another spelling");
  EXPECT_TRUE(w.profile.map.empty());
}

// An event moved to the trash after the ERP's change listing but before the
// paired events' state: the later state holds, so the calendar event is
// deleted once and not inserted again.
TEST(SyncEngine, TrashedBetweenTheTwoErpListings) {
  World w;
  w.paired();
  w.vrem.edit("v1", "um!");
  const std::string mark = w.profile.vrem_mark;
  w.vrem.before_trash = [&w] { w.vrem.move_to_trash("v1"); };
  SyncReport r = w.round();
  expect(w, r, Want().deleted(1).google({"delete ins1"}), "trashed meanwhile");
  EXPECT_FALSE(w.profile.map.contains("v1"));
  // The change listing may have moved under it: the mark stays for one round.
  EXPECT_EQ(w.profile.vrem_mark, mark);
  w.vrem.before_trash = nullptr;
  expect(w, w.round(), Want(), "the round after");
}

// A round asks the ERP about what changed: an idle one lists the changes and
// the trash since the mark, and asks nothing about its pairings; a change on
// the calendar asks about its own pairing only. A whole listing asks about
// every pairing.
TEST(SyncEngine, ARoundAsksAboutWhatChanged) {
  World w;
  w.paired();
  w.vrem.status_calls = 0;
  expect(w, w.round(), Want(), "idle");
  EXPECT_EQ(w.vrem.status_calls, 0);
  w.google.edit("ins2", "dois!");
  expect(w, w.round(), Want().pulled(1).vrem({"patch v2"}), "one calendar edit");
  EXPECT_EQ(w.vrem.status_asked, (std::vector<std::string>{"v2"}));
  w.google.gone_answers = 1;
  expect(w, w.round(), Want(), "whole listing");
  EXPECT_EQ(w.vrem.status_asked, (std::vector<std::string>{"n1", "v1", "v2"}));
}

// A push or a pull that failed is asked again by the next round: the ERP
// change mark stays below the oldest failed push (events changed earlier
// are not listed again), the calendar token where it was.
TEST(SyncEngine, FailedWritesHoldTheMarks) {
  World w;
  w.paired();
  w.vrem.edit("v1", "um!");
  w.vrem.add("v5", "cinco", "me");
  w.vrem.add("v6", "seis", "me");
  const std::string before_v5 = w.vrem.docs.at("v1").updated;
  w.google.fail_insert = {"v5"};
  const std::string listed_at = "s" + std::to_string(w.google.seq);
  SyncReport r = w.round();
  EXPECT_EQ(r.pushed, 2u);
  EXPECT_EQ(w.profile.vrem_mark, before_v5);
  EXPECT_EQ(w.profile.sync_token, listed_at);  // a failed push holds no calendar token
  w.google.fail_insert.clear();
  expect(w, w.round(), Want().pushed(1).google({"insert v5"}), "the failed insert, and only it");
  EXPECT_EQ(w.profile.vrem_mark, w.vrem.docs.at("v6").updated);

  // Quota or server trouble: the round ends there, its marks kept.
  w.vrem.add("v7", "sete", "me");
  w.vrem.add("v8", "oito", "me");
  w.google.hold_after_insert = true;
  const auto mark = w.profile.vrem_mark;
  r = w.round();
  EXPECT_EQ(w.google.writes, (Writes{"insert v7"}));
  EXPECT_EQ(w.profile.vrem_mark, mark);
  w.google.hold_after_insert = false;
  expect(w, w.round(), Want().pushed(1).google({"insert v8"}), "the rest");
}

}  // namespace
}  // namespace vrem::calendar::sync
