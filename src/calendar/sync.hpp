// The two-way sync engine: one round keeps the ERP's events and the dedicated
// calendar in step, in both directions. It lists what changed on both sides,
// takes the calendar's changes into the ERP (pull), deletes on the calendar
// the events whose ERP event is gone, writes the ERP's changes to the
// calendar (push) and moves both change marks forward.
//
// The engine reads no store and no clock: the caller loads and saves the
// profile and hands in both sides and the round's start time. It awaits each
// side operation before starting the next, so at most one request is in
// flight; rounds never overlap (the caller's one-permit lock).
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/model.hpp"
#include "shared/calendar.hpp"
#include "calendar/store.hpp"
#include "shared/result.hpp"

namespace vrem::calendar::sync {

using model::GEvent;
using model::VremEvent;
using shared::calendar::SyncReport;
using shared::calendar::SyncScope;

// The failure of GoogleSide::changes.
struct GoogleFail {
  enum class Kind { Gone, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other: a ready text for the user

  static GoogleFail gone() { return {Kind::Gone, {}}; }
  static GoogleFail other(std::string text) { return {Kind::Other, std::move(text)}; }
  bool operator==(const GoogleFail&) const = default;
};

// What the calendar side lists: the changed events in its own order (deleted
// ones with status "cancelled") and the token of the next listing.
struct GoogleChanges {
  std::vector<GEvent> events;
  std::optional<std::string> next_sync_token;
};

// The dedicated calendar. Failure texts are complete messages for the user.
class GoogleSide {
 public:
  virtual ~GoogleSide() = default;
  // Every event changed since the token; every event of the calendar without one.
  virtual asio::awaitable<std::expected<GoogleChanges, GoogleFail>> changes(std::optional<std::string> sync_token) = 0;
  virtual asio::awaitable<Result<GEvent>> insert(nlohmann::json body) = 0;
  // Changes only the members the body holds.
  virtual asio::awaitable<Result<GEvent>> patch(std::string id, nlohmann::json body) = 0;
  // The event as the side now holds it.
  virtual asio::awaitable<Result<GEvent>> read(std::string id) = 0;
  // What counts as success for an event already gone is the side's to settle.
  virtual asio::awaitable<Status> delete_event(std::string id) = 0;
  // The patch and the deletion made only while the event still has the etag
  // it was read with; none (patch) or false (deletion) when it changed since.
  // A side without versions writes unconditionally.
  virtual asio::awaitable<Result<std::optional<GEvent>>> patch_if(std::string id, nlohmann::json body,
                                                                  std::string etag) {
    (void)etag;
    auto got = co_await patch(std::move(id), std::move(body));
    if (!got) co_return fail(std::move(got.error()));
    co_return std::optional<GEvent>(std::move(*got));
  }
  virtual asio::awaitable<Result<bool>> delete_if(std::string id, std::string etag) {
    (void)etag;
    auto st = co_await delete_event(std::move(id));
    if (!st) co_return fail(std::move(st.error()));
    co_return true;
  }
  // True once the side asked that nothing more be sent this round (quota or
  // server trouble that outlasted its waits): the round ends, marks kept.
  virtual bool held_off() const { return false; }
  // The form in which two ids of this side name the same event when they are
  // equal (a side whose server spells one id in several ways normalises it).
  virtual std::string id_key(std::string_view id) const { return std::string(id); }
};

// What the ERP says of paired events: the live ones, and the ids in its trash.
struct VremStatus {
  std::vector<VremEvent> live;
  std::vector<std::string> trashed;
};

// The ERP's events collection.
class VremSide {
 public:
  virtual ~VremSide() = default;
  // The live events updated after the mark (every live event for "").
  virtual asio::awaitable<Result<std::vector<VremEvent>>> changed_since(std::string mark) = 0;
  virtual asio::awaitable<Result<VremStatus>> status_of(std::vector<std::string> ids) = 0;
  // The ids of the events moved to the trash after the mark (not "").
  virtual asio::awaitable<Result<std::vector<std::string>>> trashed_since(std::string mark) = 0;
  virtual asio::awaitable<Result<VremEvent>> create(std::string name, nlohmann::json detail) = 0;
  virtual asio::awaitable<Result<VremEvent>> patch(std::string id, std::string name, nlohmann::json detail) = 0;
  virtual asio::awaitable<Status> trash(std::string id) = 0;
};

// The member of the ERP event's "event" object that names the calendar event
// it was created from, so that a create whose answer was lost is recognised
// by a later round instead of made twice.
inline constexpr const char* kCalendarEventKey = "calendar_event_id";

// What the caller lends a round besides the two sides.
struct RoundHooks {
  // Puts the pairings (`map`) as they now stand on disk. Called every few
  // calendar events paired with ERP events made for them (more as the
  // profile grows), before the next request of the round; a round cut short
  // before it recognises what it made by the calendar event each ERP event
  // names, so nothing is created twice. A failure is collected and stops the
  // round before its next write.
  std::function<Status(const CalProfile&)> save_pairings;
  // Asked between events; true stops the round there (a quit): nothing more
  // is written, the change marks stay, `last_sync` and `last_error` too.
  std::function<bool()> stop;
};

// One round on the profile (changed in place). A change that failed to
// reach the other side is asked again by the next round: the ERP change
// mark stays below the oldest failed push, the calendar token where it was
// after a failed pull. A whole calendar listing (first, or after the token
// was refused) takes a pairing whose calendar event it leaves out for
// deleted there, and asks the ERP about every pairing; an incremental one
// asks only about the pairings it names, the ERP's trash listing since the
// mark telling the rest. Never fails: a round that
// cannot list both sides leaves the profile's pairings and marks alone, puts
// its text first in `errors` and into `last_error`; otherwise `last_sync`
// becomes `now` and `last_error` the first collected failure (or ""). A
// stopped round keeps its marks and `last_sync`; a failure it collected
// becomes `last_error`.
asio::awaitable<SyncReport> run(CalProfile& profile, const SyncScope& scope, GoogleSide& google, VremSide& vrem,
                                std::string now, RoundHooks hooks = {});

// The round itself: counts and collected failure texts go into `report`;
// fails only when one of the three listings fails, before anything changed.
// `stopped` tells whether it ended early (see RoundHooks).
asio::awaitable<Status> round(CalProfile& profile, const SyncScope& scope, GoogleSide& google, VremSide& vrem,
                              SyncReport& report, const RoundHooks& hooks, bool& stopped);

}  // namespace vrem::calendar::sync
