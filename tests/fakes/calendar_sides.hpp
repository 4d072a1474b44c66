#pragma once
// In-memory sides of a calendar sync, for engine tests and benchmarks. Both
// keep their events, stamp each write with their own clock, list changes
// the way the real services do and log every write; failures are scripted
// by event id.
//
//   test::MemGoogle google;  test::MemVrem vrem;
//   vrem.add("v1", "Reunião", "me");
//   auto report = platform::block_on(calendar::sync::run(profile, scope, google, vrem, "now"));
//   EXPECT_EQ(google.writes, (std::vector<std::string>{"insert v1"}));
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/sync.hpp"

namespace vrem::test {

using calendar::model::GEvent;
using calendar::model::VremEvent;

// "2024-01-01T00:00:00Z" plus seconds, in the given form.
inline std::string stamp(std::int64_t seconds, bool millis) {
  std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  return fmt::format("2024-01-01T{:02}:{:02}:{:02}{}", h, m, s, millis ? ".000Z" : "Z");
}

class MemGoogle final : public calendar::sync::GoogleSide {
 public:
  struct Stored {
    GEvent event;
    std::uint64_t seq = 0;
  };
  std::map<std::string, Stored> events;
  std::vector<std::string> writes;  // "insert <vrem id>", "patch <id>", "tag <id>", "delete <id>"
                                    // inserted events are "ins1", "ins2", ...
  std::int64_t clock = 0;           // seconds after 2024-01-01T00:00:00Z; one per write
  std::uint64_t seq = 0;
  std::uint64_t next_id = 1;
  // Scripted failures.
  int gone_answers = 0;                  // changes() answers Gone this many times first
  std::optional<std::string> fail_changes;
  bool no_next_token = false;
  bool bare_deletions = true;  // list a deletion as its id and status only
  std::set<std::string> fail_patch, fail_delete;  // calendar ids
  std::set<std::string> fail_insert;              // ERP ids of the body
  std::vector<std::optional<std::string>> tokens_seen;
  bool reply_without_id = false;  // an insert succeeds, but its reply names no id
  bool hold_after_insert = false;  // an insert succeeds, then the side is held off for the round
  bool held = false;
  // How the side spells ids in its listings (the default: as stored).
  std::function<std::string(const std::string&)> listed_as;
  // The key form of ids (the default: the id itself).
  std::function<std::string(std::string_view)> key_of;

  GEvent& add(std::string id, std::string summary, std::optional<std::string> vrem_id = std::nullopt) {
    Stored& s = events[id];
    s.event.id = std::move(id);
    s.event.status = "confirmed";
    s.event.summary = std::move(summary);
    s.event.start.date_time = "2024-05-01T13:00:00Z";
    s.event.end.date_time = "2024-05-01T14:00:00Z";
    s.event.vrem_id = std::move(vrem_id);
    touch(s);
    return s.event;
  }
  // Another client's edit, or deletion.
  void edit(const std::string& id, std::string summary) {
    Stored& s = events.at(id);
    s.event.summary = std::move(summary);
    touch(s);
  }
  void remove(const std::string& id) {
    Stored& s = events.at(id);
    s.event.status = "cancelled";
    touch(s);
  }
  std::size_t live() const {
    std::size_t n = 0;
    for (const auto& [id, s] : events) n += s.event.status != "cancelled";
    return n;
  }

  asio::awaitable<std::expected<calendar::sync::GoogleChanges, calendar::sync::GoogleFail>> changes(
      std::optional<std::string> token) override {
    tokens_seen.push_back(token);
    held = false;
    if (gone_answers > 0) {
      --gone_answers;
      co_return std::unexpected(calendar::sync::GoogleFail::gone());
    }
    if (fail_changes) co_return std::unexpected(calendar::sync::GoogleFail::other(*fail_changes));
    std::uint64_t since = token ? std::stoull(token->substr(1)) : 0;
    std::vector<std::pair<std::uint64_t, GEvent>> hits;
    for (const auto& [id, s] : events) {
      if (token ? s.seq <= since : s.event.status == "cancelled") continue;
      GEvent e = s.event;
      if (e.status == "cancelled" && bare_deletions) {  // as the API lists deletions
        GEvent bare;
        bare.id = e.id;
        bare.status = "cancelled";
        e = std::move(bare);
      }
      if (listed_as) e.id = listed_as(e.id);
      hits.emplace_back(s.seq, std::move(e));
    }
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    calendar::sync::GoogleChanges out;
    for (auto& [n, e] : hits) out.events.push_back(std::move(e));
    if (!no_next_token) out.next_sync_token = "s" + std::to_string(seq);
    co_return out;
  }
  asio::awaitable<Result<GEvent>> insert(nlohmann::json body) override {
    std::string vid = body["extendedProperties"]["private"]["vremEventId"].get<std::string>();
    writes.push_back("insert " + vid);
    if (fail_insert.contains(vid)) co_return fail("insert failed " + vid);
    GEvent& e = add("ins" + std::to_string(next_id++), body.value("summary", ""), vid);
    held = hold_after_insert;
    if (reply_without_id) co_return GEvent{};
    co_return e;
  }
  asio::awaitable<Result<GEvent>> patch(std::string id, nlohmann::json body) override {
    bool tag_only = !body.contains("summary");
    writes.push_back((tag_only ? "tag " : "patch ") + id);
    if (fail_patch.contains(id)) co_return fail("patch failed " + id);
    auto it = find(id);
    if (it == events.end() || it->second.event.status == "cancelled") co_return fail("A agenda não foi encontrada no Google.");
    Stored& s = it->second;
    if (body.contains("summary")) s.event.summary = body["summary"].get<std::string>();
    if (auto p = body.find("extendedProperties"); p != body.end())
      s.event.vrem_id = (*p)["private"]["vremEventId"].get<std::string>();
    touch(s);
    co_return s.event;
  }
  asio::awaitable<Result<GEvent>> read(std::string id) override {
    auto it = find(id);
    if (it == events.end()) co_return fail("A agenda não foi encontrada no Google.");
    co_return it->second.event;
  }
  asio::awaitable<Status> delete_event(std::string id) override {
    writes.push_back("delete " + id);
    if (fail_delete.contains(id)) co_return fail("delete failed " + id);
    if (auto it = find(id); it != events.end() && it->second.event.status != "cancelled") remove(it->first);
    co_return Status{};
  }
  std::string id_key(std::string_view id) const override { return key_of ? key_of(id) : std::string(id); }
  bool held_off() const override { return held; }

 private:
  // The stored event an id names, however it is spelled.
  std::map<std::string, Stored>::iterator find(const std::string& id) {
    if (auto it = events.find(id); it != events.end() || !key_of) return it;
    for (auto it = events.begin(); it != events.end(); ++it)
      if (key_of(it->first) == key_of(id)) return it;
    return events.end();
  }
  void touch(Stored& s) {
    s.event.updated = stamp(clock++, true);
    s.seq = ++seq;
  }
};

class MemVrem final : public calendar::sync::VremSide {
 public:
  std::map<std::string, VremEvent> docs;
  std::vector<std::string> writes;  // "create <name>", "patch <id>", "trash <id>"
  std::int64_t clock = 0;
  std::uint64_t next_id = 1;
  std::optional<std::string> fail_changed, fail_status, fail_trashed;
  std::set<std::string> fail_patch, fail_trash, fail_create;  // ids; names for create
  int status_calls = 0, trash_calls = 0;
  std::function<void()> before_status;  // runs as status_of begins
  std::function<void()> before_trash;   // runs as trashed_since begins (after the change listing)
  std::vector<std::string> status_asked;

  VremEvent& add(std::string id, std::string name, std::string created_by, std::vector<std::string> cards = {}) {
    VremEvent& e = docs[id];
    e.id = id;
    e.name = std::move(name);
    e.created_by = std::move(created_by);
    e.card_ids = std::move(cards);
    e.start = "2024-05-01T13:00:00Z";
    e.end = "2024-05-01T14:00:00Z";
    touch(e);
    return e;
  }
  void edit(const std::string& id, std::string name) {
    docs.at(id).name = std::move(name);
    touch(docs.at(id));
  }
  void move_to_trash(const std::string& id) {
    docs.at(id).is_trash = true;
    touch(docs.at(id));
  }

  asio::awaitable<Result<std::vector<VremEvent>>> changed_since(std::string mark) override {
    if (fail_changed) co_return fail(*fail_changed);
    auto after = calendar::model::instant(mark);
    std::vector<VremEvent> out;
    for (const auto& [id, e] : docs) {
      if (e.is_trash) continue;
      auto at = calendar::model::instant(e.updated);
      if (mark.empty() || (at && after && *at > *after)) out.push_back(e);
    }
    co_return out;
  }
  asio::awaitable<Result<std::vector<std::string>>> trashed_since(std::string mark) override {
    ++trash_calls;
    if (before_trash) before_trash();
    if (fail_trashed) co_return fail(*fail_trashed);
    auto after = calendar::model::instant(mark);
    std::vector<std::string> out;
    for (const auto& [id, e] : docs) {
      auto at = calendar::model::instant(e.updated);
      if (e.is_trash && at && after && *at > *after) out.push_back(id);
    }
    co_return out;
  }
  asio::awaitable<Result<calendar::sync::VremStatus>> status_of(std::vector<std::string> ids) override {
    ++status_calls;
    status_asked = std::move(ids);
    if (before_status) before_status();
    if (fail_status) co_return fail(*fail_status);
    calendar::sync::VremStatus out;
    for (const auto& id : status_asked) {
      auto it = docs.find(id);
      if (it == docs.end()) continue;
      if (it->second.is_trash) out.trashed.push_back(id);
      else out.live.push_back(it->second);
    }
    co_return out;
  }
  asio::awaitable<Result<VremEvent>> create(std::string name, nlohmann::json detail) override {
    writes.push_back("create " + name);
    if (fail_create.contains(name)) co_return fail("create failed " + name);
    VremEvent& e = add("n" + std::to_string(next_id++), std::move(name), "me");
    e.raw = {{"event", std::move(detail)}};
    co_return e;
  }
  asio::awaitable<Result<VremEvent>> patch(std::string id, std::string name, nlohmann::json detail) override {
    writes.push_back("patch " + id);
    if (fail_patch.contains(id)) co_return fail("patch failed " + id);
    VremEvent& e = docs.at(id);
    e.name = std::move(name);
    e.raw = {{"event", std::move(detail)}};
    touch(e);
    co_return e;
  }
  asio::awaitable<Status> trash(std::string id) override {
    writes.push_back("trash " + id);
    if (fail_trash.contains(id)) co_return fail("trash failed " + id);
    move_to_trash(id);
    co_return Status{};
  }

 private:
  void touch(VremEvent& e) { e.updated = stamp(clock++, false); }
};

}  // namespace vrem::test
