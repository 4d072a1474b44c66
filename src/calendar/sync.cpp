#include "calendar/sync.hpp"

#include <map>
#include <set>

namespace vrem::calendar::sync {

namespace {

using nlohmann::json;

constexpr const char* kListingRefused = "O Google recusou a lista da agenda do Vrem.";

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

  void collect(std::string text) { report.errors.push_back(std::move(text)); }
  const VremEvent* event(const std::string& id) const {
    auto it = events.find(id);
    return it == events.end() ? nullptr : &it->second;
  }
  bool gone(const std::string& id) const { return trashed.contains(id) || missing.contains(id); }
  // Whether the round is to end here, before its next write.
  bool halted() {
    if (!stopped && hooks.stop && hooks.stop()) stopped = true;
    return stopped;
  }
  // The pairings on disk before the next request; false (the round stops)
  // when they could not be put there.
  bool record() {
    if (!hooks.save_pairings) return true;
    auto st = hooks.save_pairings(profile);
    if (st) return true;
    collect(std::move(st.error()));
    stopped = true;
    return false;
  }

  void follow_moves(const std::vector<GEvent>& listing);
  asio::awaitable<void> pull(const GEvent& g);
  asio::awaitable<void> pair_new(const std::string& id, const std::string& vrem_updated, const GEvent& g);
  asio::awaitable<void> pull_into(const std::string& id, const VremEvent& v, const GEvent& g);
  asio::awaitable<void> delete_gone();
  asio::awaitable<void> push();
};

asio::awaitable<void> Round::pull_into(const std::string& id, const VremEvent& v, const GEvent& g) {
  handled.insert(id);
  auto updated = co_await vrem.patch(id, g.summary, model::vrem_event_detail(&v.raw, g));
  if (!updated) {
    collect(std::move(updated.error()));
    co_return;
  }
  profile.map[id] = MapEntry{g.id, updated->updated, g.updated};
  ++report.pulled;
}

// Pairs a calendar event new on that side with the ERP event made for it,
// on disk before anything else is asked, then tags the calendar event with
// the ERP id.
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
  (void)record();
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
    } else {
      if (entry == profile.map.end()) co_return;
      profile.map.erase(entry);
    }
    handled.insert(*id);
    const VremEvent* v = event(*id);
    if (v && v->created_by == scope.user_id && !gone(*id)) {
      if (auto st = co_await vrem.trash(*id); st) ++report.deleted;
      else collect(std::move(st.error()));
    }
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
    auto vi = model::instant(v->updated);
    auto gi = model::instant(g.updated);
    if (vi) {
      if (!gi) co_return;
      if (*vi > *gi) co_return;  // the ERP version wins and goes out in the push
    }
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
      auto st = co_await google.delete_event(it->second.google_id);
      if (!st) {
        collect(std::move(st.error()));
        continue;
      }
      profile.map.erase(id);
      ++report.deleted;
    }
  }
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
          continue;
        }
        current = &read.emplace(std::move(*got));
      }
      auto patched = co_await google.patch(google_id, model::google_body(v, current));
      if (!patched) {
        collect(std::move(patched.error()));
        continue;
      }
      profile.map[id] = MapEntry{google_id, v.updated, patched->updated};
      ++report.pushed;
    } else if (v.in_scope(scope.user_id, scope.card_ids)) {
      auto inserted = co_await google.insert(model::google_body(v));
      if (!inserted) {
        collect(std::move(inserted.error()));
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
  auto listed = co_await google.changes(profile.sync_token);
  if (!listed && listed.error().kind == GoogleFail::Kind::Gone) {
    listed = co_await google.changes(std::nullopt);
    if (!listed && listed.error().kind == GoogleFail::Kind::Gone) co_return fail(kListingRefused);
  }
  if (!listed) co_return fail(std::move(listed.error().message));

  // 2. The ERP's changes.
  auto changed = co_await vrem.changed_since(profile.vrem_mark);
  if (!changed) co_return fail(std::move(changed.error()));

  // 3. The ERP state of the paired events, and of the unpaired ERP ids that
  // live listed events carry (written by an insert whose reply named no id),
  // so that the pull can pair them.
  std::vector<std::string> asked;
  asked.reserve(profile.map.size());
  for (const auto& [id, _] : profile.map) asked.push_back(id);
  {
    std::set<std::string> carried;
    for (const auto& g : listed->events)
      if (g.vrem_id && g.status != "cancelled" && !profile.map.contains(*g.vrem_id)) carried.insert(*g.vrem_id);
    if (!carried.empty())
      for (const auto& e : *changed) carried.erase(e.id);
    asked.insert(asked.end(), carried.begin(), carried.end());
  }
  VremStatus state;
  if (!asked.empty()) {
    auto got = co_await vrem.status_of(std::move(asked));
    if (!got) co_return fail(std::move(got.error()));
    state = std::move(*got);
  }

  // The ERP change mark of step 8: the latest readable update time of the
  // changes, read before the changes move into the working set.
  std::optional<model::Instant> mark = model::instant(profile.vrem_mark);
  std::optional<std::string> next_mark;
  for (const auto& e : *changed) {
    auto at = model::instant(e.updated);
    if (!at) continue;
    if (!mark || *at > *mark) {
      mark = at;
      next_mark = e.updated;
    }
  }

  // 4. The working sets.
  Round r{profile, scope, google, vrem, report, hooks, {}, {}, {}, {}, {}, {}, {}};
  for (auto& e : state.live) {
    std::string id = e.id;
    r.events.insert_or_assign(std::move(id), std::move(e));
  }
  for (auto& e : *changed) {
    std::string id = e.id;
    r.events.insert_or_assign(std::move(id), std::move(e));
  }
  r.trashed.insert(state.trashed.begin(), state.trashed.end());
  // An event moved to the trash between the two ERP listings: the later one holds.
  for (const auto& id : r.trashed)
    if (auto it = r.events.find(id); it != r.events.end()) it->second.is_trash = true;
  for (const auto& [id, _] : profile.map)  // the paired ids
    if (!r.events.contains(id) && !r.trashed.contains(id)) r.missing.insert(id);
  for (const auto& [id, m] : profile.map)  // ascending: the greater ERP id wins
    if (!m.google_id.empty()) r.reverse[google.id_key(m.google_id)] = id;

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
  if (r.stopped) {
    stopped = true;
    co_return Status{};
  }

  // 8. The ERP change mark.
  if (next_mark) profile.vrem_mark = std::move(*next_mark);
  // 9. The calendar side's token, none included.
  profile.sync_token = std::move(listed->next_sync_token);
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
