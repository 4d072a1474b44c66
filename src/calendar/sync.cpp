#include "calendar/sync.hpp"

#include <map>
#include <set>

#include "calendar/patch.hpp"

namespace vrem::calendar::sync {

namespace {

using nlohmann::json;

constexpr const char* kListingRefused = "O Google recusou a lista da agenda do Vrem.";
constexpr const char* kChangedAgain = "O evento mudou no Google durante a sincronização.";
// A move of a series that no rule of the calendar can carry exactly: the
// rest of the edit goes out, and the ERP takes the calendar's times back.
constexpr const char* kMoveTakenBack =
    "A repetição do evento não consegue ser levada para o novo dia ou horário sem mudar as suas datas; o evento "
    "voltou no Vrem ao dia e horário que tem na agenda.";

// Pairings made in the ERP for new calendar events are put on disk every
// few creates: at least kSaveEvery, and more as the profile grows, so that
// the bytes written stay a few times the profile's size. A round cut short
// before a save finds what it made by the calendar event the ERP event
// names (its change mark has not moved), so nothing is made twice.
constexpr std::size_t kSaveEvery = 16;
constexpr std::size_t kSaveShare = 16;  // ... or one create per this many pairings

// Whether, of two versions changed on both sides, the ERP's is the later
// (its time readable, the calendar's not or earlier): the ERP's wins.
bool erp_later(const std::string& vrem_updated, const std::string& google_updated) {
  auto vi = model::instant(vrem_updated);
  if (!vi) return false;
  auto gi = model::instant(google_updated);
  return !gi || *vi > *gi;
}

// The calendar event an ERP event was created from, as its detail names it; "" when none.
std::string_view made_for(const VremEvent& e) {
  if (!e.raw.is_object()) return {};
  auto detail = e.raw.find("event");
  if (detail == e.raw.end() || !detail->is_object()) return {};
  auto from = detail->find(kCalendarEventKey);
  if (from == detail->end() || !from->is_string()) return {};
  return from->get_ref<const std::string&>();
}

// The state of one round, held only while it runs.
struct Round {
  Round(CalProfile& p, const SyncScope& s, GoogleSide& g, VremSide& v, SyncReport& out, const RoundHooks& h)
      : profile(p), scope(s), google(g), vrem(v), report(out), hooks(h) {}

  CalProfile& profile;
  const SyncScope& scope;
  GoogleSide& google;
  VremSide& vrem;
  SyncReport& report;
  const RoundHooks& hooks;

  std::map<std::string, VremEvent> events;      // ERP id -> event: live state, then changes
  std::set<std::string> trashed;                // in the ERP's trash
  std::set<std::string> missing;                // paired but gone from the ERP altogether
  std::map<std::string, std::string> reverse;   // calendar id (the side's key form) -> ERP id
  std::set<std::string> handled;                // settled by the pull
  std::map<std::string, const GEvent*> listed;  // calendar id (key form) -> live event of the listing
  // Calendar id (key form) -> an unpaired ERP event of this user made for it
  // by a round that never learnt the create's answer.
  std::map<std::string, std::string> orphans;
  bool stopped = false;
  // What did not reach the other side is asked again next round: the ERP
  // change mark stays below the oldest failed push (or where it is), the
  // calendar's token where it is after a failed pull.
  std::optional<model::Instant> hold_below;
  bool hold_mark = false;
  bool hold_token = false;
  bool relist = false;  // the next calendar listing is to be a whole one
  std::size_t unsaved = 0;  // pairings made since the last save

  void collect(std::string text) { report.errors.push_back(std::move(text)); }
  const VremEvent* event(const std::string& id) const {
    auto it = events.find(id);
    return it == events.end() ? nullptr : &it->second;
  }
  bool gone(const std::string& id) const { return trashed.contains(id) || missing.contains(id); }
  // Whether the round is to end here, before its next write.
  bool halted() {
    if (!stopped && ((hooks.stop && hooks.stop()) || google.held_off())) stopped = true;
    return stopped;
  }
  // A push of the ERP event of that stamp failed.
  void hold(const std::string& vrem_updated) {
    auto at = model::instant(vrem_updated);
    if (!at) hold_mark = true;
    else if (!hold_below || *at < *hold_below) hold_below = at;
  }
  // One more pairing made; the pairings go on disk every few (see
  // kSaveEvery). False (the round stops) when they could not be put there.
  bool record() {
    if (!hooks.save_pairings) return true;
    if (++unsaved < std::max(kSaveEvery, profile.map.size() / kSaveShare)) return true;
    unsaved = 0;
    auto st = hooks.save_pairings(profile);
    if (st) return true;
    collect(std::move(st.error()));
    stopped = true;
    return false;
  }

  void follow_moves(const std::vector<GEvent>& listing);
  asio::awaitable<void> pull(const GEvent& g);
  asio::awaitable<void> pair_new(const std::string& id, const std::string& vrem_updated, const GEvent& g);
  asio::awaitable<bool> pull_into(const std::string& id, const VremEvent& v, const GEvent& g);
  asio::awaitable<void> delete_gone();
  asio::awaitable<bool> delete_paired(const std::string& google_id);
  asio::awaitable<std::optional<GEvent>> reread(const std::string& google_id);
  asio::awaitable<void> push();
  asio::awaitable<bool> push_edit(const std::string& id, const VremEvent& v, const std::string& google_id,
                                  const GEvent& current);
  asio::awaitable<bool> take_move_back(const std::string& id, const VremEvent& v, const std::string& google_id,
                                       const GEvent& current);
};

asio::awaitable<bool> Round::pull_into(const std::string& id, const VremEvent& v, const GEvent& g) {
  handled.insert(id);
  auto updated = co_await vrem.patch(id, g.summary, model::vrem_event_detail(&v.raw, g));
  if (!updated) {
    collect(std::move(updated.error()));
    hold_token = true;
    co_return false;
  }
  profile.map[id] = MapEntry{g.id, updated->updated, g.updated};
  ++report.pulled;
  co_return true;
}

// Pairs a calendar event new on that side with the ERP event made for it
// (on disk with the next few, see kSaveEvery), then tags the calendar event
// with the ERP id.
asio::awaitable<void> Round::pair_new(const std::string& id, const std::string& vrem_updated, const GEvent& g) {
  profile.map[id] = MapEntry{g.id, vrem_updated, g.updated};
  handled.insert(id);
  ++report.pulled;
  if (!record()) co_return;
  json tag = {{"extendedProperties", {{"private", {{"vremEventId", id}}}}}};
  auto tagged = co_await google.patch(g.id, std::move(tag));
  if (!tagged) {
    collect(std::move(tagged.error()));
    co_return;
  }
  profile.map[id].google_updated = tagged->updated;
}

// A server that moves a resource to another href lists it there as changed
// and its old href as deleted, in either order. When the old href of a
// pairing is deleted in this listing and a live event at another href carries
// the pairing's ERP id, the pairing follows that event (the first of several
// in listing order): the tombstone then names no pairing and trashes nothing.
// While the old href still lives, an event carrying its ERP id stays a copy.
void Round::follow_moves(const std::vector<GEvent>& listing) {
  std::set<std::string> deleted;
  for (const auto& g : listing)
    if (g.status == "cancelled" && !g.id.empty()) deleted.insert(google.id_key(g.id));
  if (deleted.empty()) return;
  std::set<std::string> moved;
  for (const auto& g : listing) {
    if (g.status == "cancelled" || g.id.empty() || !g.vrem_id || moved.contains(*g.vrem_id)) continue;
    auto entry = profile.map.find(*g.vrem_id);
    if (entry == profile.map.end() || entry->second.google_id.empty()) continue;
    const std::string old_key = google.id_key(entry->second.google_id);
    const std::string new_key = google.id_key(g.id);
    if (old_key == new_key || !deleted.contains(old_key)) continue;
    if (auto it = reverse.find(new_key); it != reverse.end() && it->second != *g.vrem_id) continue;  // paired otherwise
    moved.insert(*g.vrem_id);
    if (auto it = reverse.find(old_key); it != reverse.end() && it->second == *g.vrem_id) reverse.erase(it);
    reverse[new_key] = *g.vrem_id;
    // The calendar stamp stays: the pull brings in what changed with the move.
    entry->second.google_id = g.id;
  }
}

asio::awaitable<void> Round::pull(const GEvent& g) {
  if (g.id.empty()) co_return;  // nothing could address it
  const std::string key = google.id_key(g.id);
  std::optional<std::string> id = g.vrem_id;
  if (!id) {
    if (auto it = reverse.find(key); it != reverse.end()) id = it->second;
  }
  auto entry = id ? profile.map.find(*id) : profile.map.end();
  if (entry != profile.map.end() && entry->second.google_id.empty()) {
    // A pairing whose calendar id was never learnt (an earlier insert answered
    // without one) is taken by the event that carries its ERP id; the push
    // brings it up to date when the ERP side changed since.
    if (g.status == "cancelled") co_return;
    entry->second.google_id = g.id;
    entry->second.google_updated = g.updated;
    co_return;
  }
  // A calendar event carrying the id of an ERP event paired with another
  // calendar event is a copy (or one occurrence split off a recurring event):
  // it must neither rewrite, re-pair nor trash the ERP event of the original.
  if (entry != profile.map.end() && google.id_key(entry->second.google_id) != key) co_return;

  if (g.status == "cancelled") {
    if (!id) {
      // Deleted before the ERP event made for it was ever paired: that goes too.
      auto orphan = orphans.find(key);
      if (orphan == orphans.end()) co_return;
      id = orphan->second;
      orphans.erase(orphan);
      if (profile.map.contains(*id) || handled.contains(*id)) co_return;
    } else if (entry == profile.map.end()) {
      co_return;
    }
    handled.insert(*id);
    const VremEvent* v = event(*id);
    if (v && v->created_by == scope.user_id && !gone(*id)) {
      auto st = co_await vrem.trash(*id);
      if (!st) {  // the pairing stays, and the deletion is listed again
        collect(std::move(st.error()));
        hold_token = true;
        co_return;
      }
      ++report.deleted;
    }
    profile.map.erase(*id);
    co_return;
  }

  if (!id) {  // new on the calendar side
    if (auto orphan = orphans.find(key); orphan != orphans.end()) {
      // Made by a round cut short before it learnt the ERP's answer.
      const std::string made = orphan->second;
      orphans.erase(orphan);
      if (!profile.map.contains(made) && !handled.contains(made)) {
        co_await pair_new(made, event(made)->updated, g);
        co_return;
      }
    }
    json detail = model::vrem_event_detail(nullptr, g);
    detail[kCalendarEventKey] = g.id;
    auto created = co_await vrem.create(g.summary, std::move(detail));
    if (!created) {
      collect(std::move(created.error()));
      hold_token = true;
      co_return;
    }
    co_await pair_new(created->id, created->updated, g);
    co_return;
  }

  if (entry == profile.map.end()) {  // carries the id of an unpaired ERP event
    if (const VremEvent* v = event(*id)) {
      profile.map[*id] = MapEntry{g.id, v->updated, g.updated};
      handled.insert(*id);
    }
    co_return;
  }

  const MapEntry m = entry->second;
  if (g.updated == m.google_updated) co_return;  // unchanged
  if (gone(*id)) co_return;                      // deleted in the next step
  const VremEvent* v = event(*id);
  if (!v) co_return;
  if (v->updated != m.vrem_updated) {  // changed on both sides
    ++report.conflicts;
    if (erp_later(v->updated, g.updated)) co_return;  // the ERP version wins and goes out in the push
  }
  co_await pull_into(*id, *v, g);  // `events` does not change during the round
}

asio::awaitable<void> Round::delete_gone() {
  for (const auto* ids : {&trashed, &missing}) {
    for (const auto& id : *ids) {
      if (halted()) co_return;
      if (handled.contains(id)) continue;
      auto it = profile.map.find(id);
      if (it == profile.map.end() || it->second.google_id.empty()) continue;  // nothing to address yet
      if (!co_await delete_paired(it->second.google_id)) {
        // Asked again next round: a trashed one by the ERP change mark, one
        // gone altogether by the next whole listing.
        if (ids == &trashed) hold_mark = true;
        else relist = true;
        continue;
      }
      profile.map.erase(id);
      ++report.deleted;
    }
  }
}

// A conditional write found the calendar event changed since it was read:
// a conflict, and the event as it now stands (none when it cannot be read).
asio::awaitable<std::optional<GEvent>> Round::reread(const std::string& google_id) {
  ++report.conflicts;
  auto now = co_await google.read(google_id);
  if (!now) {
    collect(std::move(now.error()));
    co_return std::nullopt;
  }
  co_return std::move(*now);
}

// Deletes the calendar event of a pairing whose ERP event is gone, on the
// version the listing showed when it listed it; an edit made on the calendar
// since does not save it (the ERP's deletion wins over a calendar edit).
asio::awaitable<bool> Round::delete_paired(const std::string& google_id) {
  std::string etag;
  if (auto l = listed.find(google.id_key(google_id)); l != listed.end()) etag = l->second->etag;
  auto done = co_await google.delete_if(google_id, etag);
  if (done && !*done) {
    auto now = co_await reread(google_id);
    if (!now) co_return false;
    done = co_await google.delete_if(google_id, now->etag);
    if (done && !*done) done = fail(kChangedAgain);
  }
  if (!done) {
    collect(std::move(done.error()));
    co_return false;
  }
  co_return true;
}

// Writes an ERP edit on the version of the calendar event that was read. When
// the calendar event changed since (a conditional write refused), it is read
// again and settled as an edit on both sides: the later version wins.
asio::awaitable<bool> Round::push_edit(const std::string& id, const VremEvent& v, const std::string& google_id,
                                       const GEvent& current) {
  auto patched = co_await google.patch_if(google_id, model::google_body(v, &current), current.etag);
  if (patched && !*patched) {
    auto now = co_await reread(google_id);
    if (!now) co_return false;
    if (!erp_later(v.updated, now->updated)) co_return co_await pull_into(id, v, *now);
    patched = co_await google.patch_if(google_id, model::google_body(v, &*now), now->etag);
    if (patched && !*patched) patched = fail(kChangedAgain);
    if (!patched && patched.error() == ics::kRuleCannotMove) co_return co_await take_move_back(id, v, google_id, *now);
  } else if (!patched && patched.error() == ics::kRuleCannotMove) {
    co_return co_await take_move_back(id, v, google_id, current);
  }
  if (!patched) {
    collect(std::move(patched.error()));
    co_return false;
  }
  profile.map[id] = MapEntry{google_id, v.updated, (*patched)->updated};
  ++report.pushed;
  co_return true;
}

// A move of a series that the calendar's rule cannot carry exactly: the
// edit goes out without it, and the event as the calendar then holds it
// comes back into the ERP, its times included, so that both sides agree
// and the next round has nothing to try again. The round says so.
asio::awaitable<bool> Round::take_move_back(const std::string& id, const VremEvent& v, const std::string& google_id,
                                            const GEvent& current) {
  json body = model::google_body(v, &current);
  body.erase("start");
  body.erase("end");
  auto patched = co_await google.patch_if(google_id, std::move(body), current.etag);
  if (patched && !*patched) patched = fail(kChangedAgain);
  if (!patched) {
    collect(std::move(patched.error()));
    co_return false;
  }
  collect(kMoveTakenBack);
  ++report.pushed;
  co_return co_await pull_into(id, v, **patched);
}

asio::awaitable<void> Round::push() {
  for (const auto& [id, v] : events) {
    if (halted()) co_return;
    if (handled.contains(id) || v.is_trash) continue;
    auto it = profile.map.find(id);
    if (it != profile.map.end()) {
      // An unknown calendar id is learnt from a later listing first.
      if (v.updated == it->second.vrem_updated || it->second.google_id.empty()) continue;
      const std::string google_id = it->second.google_id;
      // The calendar event as it stands: its times stay as they are unless
      // the ERP moved it (a rename must not rewrite a series' zoned times).
      std::optional<GEvent> read;
      const GEvent* current = nullptr;
      if (auto l = listed.find(google.id_key(google_id)); l != listed.end()) {
        current = l->second;
      } else {
        auto got = co_await google.read(google_id);
        if (!got) {
          collect(std::move(got.error()));
          hold(v.updated);
          continue;
        }
        current = &read.emplace(std::move(*got));
        // Deleted on the calendar: a listing tells the round, nothing is written over it.
        if (current->status == "cancelled") continue;
        // Changed on the calendar after the listing: settled by the round's
        // rule (the later version wins) before anything is written over it.
        if (current->updated != it->second.google_updated) {
          ++report.conflicts;
          if (!erp_later(v.updated, current->updated)) {
            if (!co_await pull_into(id, v, *current)) hold(v.updated);
            continue;
          }
        }
      }
      if (!co_await push_edit(id, v, google_id, *current)) hold(v.updated);
    } else if (v.in_scope(scope.user_id, scope.card_ids)) {
      auto inserted = co_await google.insert(model::google_body(v));
      if (!inserted) {
        collect(std::move(inserted.error()));
        hold(v.updated);
        continue;
      }
      // A reply that names no id pairs nothing: the event carries its ERP id,
      // and the next listing that shows it pairs it (step 3 asks for it).
      if (!inserted->id.empty()) profile.map[id] = MapEntry{inserted->id, v.updated, inserted->updated};
      ++report.pushed;
    }
  }
}

}  // namespace

asio::awaitable<Status> round(CalProfile& profile, const SyncScope& scope, GoogleSide& google, VremSide& vrem,
                              SyncReport& report, const RoundHooks& hooks, bool& stopped) {
  stopped = false;
  // 1. The calendar side; a refused token means one full listing more.
  bool whole = !profile.sync_token;
  auto listed = co_await google.changes(profile.sync_token);
  if (!listed && listed.error().kind == GoogleFail::Kind::Gone) {
    whole = true;
    listed = co_await google.changes(std::nullopt);
    if (!listed && listed.error().kind == GoogleFail::Kind::Gone) co_return fail(kListingRefused);
  }
  if (!listed) co_return fail(std::move(listed.error().message));

  // The pairings by calendar id (ascending ERP ids: the greater one wins).
  std::map<std::string, std::string> reverse;
  for (const auto& [id, m] : profile.map)
    if (!m.google_id.empty()) reverse[google.id_key(m.google_id)] = id;

  // A whole listing names every live event: a pairing whose calendar event
  // it leaves out was deleted on the calendar, as an incremental listing's
  // tombstone would say.
  if (whole) {
    std::set<std::string> live;
    for (const auto& g : listed->events)
      if (g.status != "cancelled" && !g.id.empty()) live.insert(google.id_key(g.id));
    for (const auto& [key, id] : reverse)
      if (!live.contains(key)) {
        GEvent tombstone;
        tombstone.id = profile.map.at(id).google_id;
        tombstone.status = "cancelled";
        listed->events.push_back(std::move(tombstone));
      }
  }

  // 2. The ERP's changes, then what moved to its trash since the mark (after
  // the changes: an event trashed between the two is seen trashed).
  auto changed = co_await vrem.changed_since(profile.vrem_mark);
  if (!changed) co_return fail(std::move(changed.error()));
  std::vector<std::string> trashed_now;
  // Before the first mark every change is listed: an event trashed while
  // those pages were read was changed after the oldest of them, which was
  // already there when the listing began.
  std::string trash_from = profile.vrem_mark;
  if (trash_from.empty()) {
    std::optional<model::Instant> oldest;
    for (const auto& e : *changed)
      if (auto at = model::instant(e.updated); at && (!oldest || *at < *oldest)) {
        oldest = at;
        trash_from = e.updated;
      }
  }
  if (!trash_from.empty()) {
    auto got = co_await vrem.trashed_since(trash_from);
    if (!got) co_return fail(std::move(got.error()));
    trashed_now = std::move(*got);
  }

  // 3. The ERP state of the pairings the calendar listing names (of every
  // pairing after a whole listing or before the first mark) and of the
  // unpaired ERP ids that live listed events carry (written by an insert
  // whose reply named no id), so that the pull can pair them.
  const bool sweep = whole || profile.vrem_mark.empty();
  std::set<std::string> in_changes;
  for (const auto& e : *changed) in_changes.insert(e.id);
  std::set<std::string> asked_set;
  if (sweep) {
    for (const auto& [id, _] : profile.map) asked_set.insert(id);
  }
  for (const auto& g : listed->events) {
    if (g.id.empty()) continue;
    if (g.vrem_id && (profile.map.contains(*g.vrem_id) || g.status != "cancelled")) asked_set.insert(*g.vrem_id);
    if (auto it = reverse.find(google.id_key(g.id)); it != reverse.end()) asked_set.insert(it->second);
  }
  std::vector<std::string> asked;
  asked.reserve(asked_set.size());
  for (const auto& id : asked_set)
    if (!in_changes.contains(id) || (sweep && profile.map.contains(id))) asked.push_back(id);
  VremStatus state;
  if (!asked.empty()) {
    auto got = co_await vrem.status_of(asked);
    if (!got) co_return fail(std::move(got.error()));
    state = std::move(*got);
  }

  // The ERP change stamps of step 8, read before the changes move into the
  // working set.
  std::vector<std::pair<model::Instant, std::string>> stamps;
  stamps.reserve(changed->size());
  for (const auto& e : *changed)
    if (auto at = model::instant(e.updated)) stamps.emplace_back(*at, e.updated);

  // 4. The working sets.
  Round r{profile, scope, google, vrem, report, hooks};
  r.reverse = std::move(reverse);
  for (auto& e : state.live) {
    std::string id = e.id;
    r.events.insert_or_assign(std::move(id), std::move(e));
  }
  for (auto& e : *changed) {
    std::string id = e.id;
    r.events.insert_or_assign(std::move(id), std::move(e));
  }
  r.trashed.insert(state.trashed.begin(), state.trashed.end());
  r.trashed.insert(trashed_now.begin(), trashed_now.end());
  // An event moved to the trash between the two ERP listings: the later one
  // holds. The pages of the changes may have moved under the listing then,
  // so the ERP change mark stays where it is.
  for (const auto& id : r.trashed)
    if (auto it = r.events.find(id); it != r.events.end()) {
      it->second.is_trash = true;
      if (in_changes.contains(id)) r.hold_mark = true;
    }
  // Paired, asked about and neither live nor in the trash: gone altogether.
  for (const auto& id : asked)
    if (profile.map.contains(id) && !r.events.contains(id) && !r.trashed.contains(id)) r.missing.insert(id);

  for (const auto& g : listed->events)  // the last listed state of each
    if (!g.id.empty()) {
      if (g.status == "cancelled") r.listed.erase(google.id_key(g.id));
      else r.listed[google.id_key(g.id)] = &g;
    }

  for (const auto& [id, e] : r.events) {
    if (profile.map.contains(id) || e.is_trash || r.gone(id) || e.created_by != scope.user_id) continue;
    if (auto from = made_for(e); !from.empty()) r.orphans.try_emplace(google.id_key(from), id);  // the first in id order
  }

  // 5-7. Pull, ERP deletions, push; a stop ends the round between events.
  r.follow_moves(listed->events);
  for (const auto& g : listed->events) {
    if (r.halted()) break;
    co_await r.pull(g);
  }
  if (!r.stopped) co_await r.delete_gone();
  if (!r.stopped) co_await r.push();
  if (r.halted()) {
    stopped = true;
    co_return Status{};
  }

  // 8. The ERP change mark: the latest readable update time of the changes,
  // below the oldest push that failed.
  if (!r.hold_mark) {
    std::optional<model::Instant> mark = model::instant(profile.vrem_mark);
    const std::string* next_mark = nullptr;
    for (const auto& [at, text] : stamps) {
      if (r.hold_below && !(at < *r.hold_below)) continue;
      if (!mark || at > *mark) {
        mark = at;
        next_mark = &text;
      }
    }
    if (next_mark) profile.vrem_mark = *next_mark;
  }
  // 9. The calendar side's token, none included, unless a pull failed.
  if (r.relist) profile.sync_token.reset();
  else if (!r.hold_token) profile.sync_token = std::move(listed->next_sync_token);
  co_return Status{};
}

asio::awaitable<SyncReport> run(CalProfile& profile, const SyncScope& scope, GoogleSide& google, VremSide& vrem,
                                std::string now, RoundHooks hooks) {
  SyncReport report;
  bool stopped = false;
  auto st = co_await round(profile, scope, google, vrem, report, hooks, stopped);
  if (st && stopped) {
    if (!report.errors.empty()) profile.last_error = report.errors.front();
  } else if (st) {
    profile.last_sync = std::move(now);
    profile.last_error = report.errors.empty() ? std::string() : report.errors.front();
  } else {
    profile.last_error = st.error();
    report.errors.insert(report.errors.begin(), std::move(st.error()));
  }
  report.synced_event_ids.reserve(profile.map.size());
  for (const auto& [id, _] : profile.map) report.synced_event_ids.push_back(id);
  co_return report;
}

}  // namespace vrem::calendar::sync
