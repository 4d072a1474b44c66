// One sync round with 1,000 paired events (100 changed and 10 deleted on each
// side) over the real clients against the fake ERP and the fake Calendar API
// in this process, beside the floor: the same requests replayed by a bare
// loop on the HTTP client. An idle round at 500 and at 5,000 pairs (the
// requests and time of a round grow with what changed, not with the
// pairings), and 100 new calendar events at 5,000 pairs (the profile bytes
// the round writes, against the profile's size). And the engine alone over
// in-memory sides with 10,000 pairs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../paired.hpp"
#include "calendar/google_api.hpp"
#include "calendar/sync.hpp"
#include "calendar/vrem_api.hpp"
#include "fakes/calendar_sides.hpp"
#include "fakes/erp.hpp"
#include "fakes/google_calendar.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "shared/codec.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace cal = vrem::calendar;
namespace http = vrem::platform::http;

constexpr const char* kCal = "vrem@group.calendar.google.com";
constexpr int kPairs = 1000, kChanged = 100, kDeleted = 10;

// Both fakes holding kPairs paired events, the profile that pairs them, and
// the changes of one round made on each side.
struct Scenario {
  std::unique_ptr<vrem::test::FakeErp> erp = std::make_unique<vrem::test::FakeErp>();
  std::unique_ptr<vrem::test::FakeGoogleCalendar> google = std::make_unique<vrem::test::FakeGoogleCalendar>();
  cal::CalProfile profile;
  std::string ana = erp->user_id("ana");

  explicit Scenario(int pairs = kPairs, int changed = kChanged, int deleted = kDeleted) {
    google->add_calendar({{"id", kCal}, {"summary", "Vrem"}, {"accessRole", "owner"}});
    profile.calendar_id = kCal;
    std::vector<std::string> ids;
    for (int i = 0; i < pairs; ++i) {
      std::string id = erp->events().add(
          ana, {{"name", fmt::format("Evento {}", i)},
                {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}, {"all_day", false}}}});
      json g = google->add_event(kCal, {{"summary", fmt::format("Evento {}", i)},
                                        {"start", {{"dateTime", "2024-05-01T13:00:00+00:00"}}},
                                        {"end", {{"dateTime", "2024-05-01T14:00:00+00:00"}}},
                                        {"extendedProperties", {{"private", {{"vremEventId", id}}}}}});
      std::string updated = erp->events().doc(id)->at("register_update_date")["$date"];
      profile.map[id] = cal::MapEntry{g["id"], updated, g["updated"]};
      profile.vrem_mark = updated;
      ids.push_back(id);
    }
    // The sync token of the state just built.
    cal::google_api::CalendarApi api{google->base()};
    auto listed = vrem::platform::block_on(api.changes(vrem::test::FakeGoogleCalendar::token(), kCal, std::nullopt));
    profile.sync_token = listed.value().next_sync_token;
    // ERP side: the first events edited, the next ones trashed; calendar
    // side: edits and deletions on other events.
    for (int i = 0; i < changed; ++i) erp->events().edit(ids[i], {{"name", "mudou no Vrem"}});
    for (int i = changed; i < changed + deleted; ++i) erp->events().trash(ids[i]);
    for (int i = 200; i < 200 + changed; ++i)
      google->edit_event(kCal, profile.map.at(ids[i]).google_id, {{"summary", "mudou no Google"}});
    for (int i = 400; i < 400 + deleted; ++i) google->delete_event(kCal, profile.map.at(ids[i]).google_id);
    erp->clear();
    google->http().clear();
  }

  cal::sync::SyncReport round(cal::sync::RoundHooks hooks = {}) {
    cal::vrem_api::VremApi vrem{erp->url(), vrem::test::FakeErp::token_for("ana", "acme"), std::nullopt,
                                cal::vrem_api::Timings{.request = 20s, .poll_interval = 0ms}};
    cal::google_api::CalendarApi api{google->base()};
    cal::google_api::Dedicated side{api, vrem::test::FakeGoogleCalendar::token(), kCal};
    cal::sync::SyncScope scope{ana, {}};
    return vrem::platform::block_on(
        cal::sync::run(profile, scope, side, vrem, "2024-06-01T00:00:00+00:00", std::move(hooks)));
  }
  std::size_t requests() const { return erp->requests().size() + google->http().requests().size(); }
};

// A round with nothing changed on either side, at range(0) pairs: the 500
// row is the anchor of the 5,000 one.
void BM_IdleRound(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scenario>(pairs, 0, 0);
    state.ResumeTiming();
    cal::sync::SyncReport r = s->round();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    if (!r.errors.empty() || r.pushed + r.pulled + r.deleted != 0) state.SkipWithError("unexpected round");
    requests = s->requests();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests);
}

// 100 events new on the calendar at 5,000 pairs: each is created in the ERP
// and paired. The bytes of the profile saves the round asks for and the
// save of its outcome, against the profile's size at the end.
void BM_NewCalendarEventsSaves(benchmark::State& state) {
  constexpr int kNew = 100;
  double written = 0, size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scenario>(5000, 0, 0);
    for (int i = 0; i < kNew; ++i)
      s->google->add_event(kCal, {{"summary", fmt::format("Nova {}", i)},
                                  {"start", {{"dateTime", "2024-05-03T13:00:00+00:00"}}},
                                  {"end", {{"dateTime", "2024-05-03T14:00:00+00:00"}}}});
    std::size_t bytes = 0;
    state.ResumeTiming();
    cal::sync::SyncReport r = s->round({.save_pairings =
                                            [&bytes](const cal::CalProfile& p) {
                                              bytes += vrem::shared::to_json_text(p).size();
                                              return vrem::Status{};
                                            },
                                        .stop = {}});
    state.PauseTiming();
    const std::size_t final_size = vrem::shared::to_json_text(s->profile).size();
    bytes += final_size;  // the outcome's own save
    if (!r.errors.empty() || r.pulled != kNew) state.SkipWithError("unexpected round");
    written = static_cast<double>(bytes);
    size = static_cast<double>(final_size);
    s.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_written"] = written;
  state.counters["profile_bytes"] = size;
  state.counters["written_per_size"] = size > 0 ? written / size : 0;
}

// One request as the round sent it, to send again.
struct Sent {
  bool to_erp;
  std::string method, target, body, authorization;
};

std::vector<Sent> recorded_round() {
  Scenario s;
  cal::sync::SyncReport r = s.round();
  if (r.pulled != kChanged || r.pushed != kChanged || r.deleted != 2 * kDeleted || !r.errors.empty())
    throw std::runtime_error("unexpected round: " + (r.errors.empty() ? std::string("counts") : r.errors.front()));
  std::vector<Sent> out;
  // Interleaving does not matter for the floor: one request after the other.
  for (const auto& q : s.erp->requests()) out.push_back({true, q.method, q.target, q.body, q.header("Authorization").value_or("")});
  for (const auto& q : s.google->http().requests())
    out.push_back({false, q.method, q.target, q.body, q.header("Authorization").value_or("")});
  return out;
}

void BM_RoundAgainstFakes(benchmark::State& state) {
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scenario>();
    state.ResumeTiming();
    cal::sync::SyncReport r = s->round();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    requests = s->erp->requests().size() + s->google->http().requests().size();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests);
}

// The requests of a round sent again, one after the other, on a fresh pair
// of fakes.
void replay(const std::vector<Sent>& sent, Scenario& s) {
  vrem::platform::block_on([](const std::vector<Sent>& sent, Scenario& s) -> asio::awaitable<void> {
    // Two pools, as the round has one client per side.
    auto erp = http::Client::create({.timeout = 20s}).value();
    auto google = http::Client::create({.timeout = 30s}).value();
    for (const Sent& q : sent) {
      http::Request req;
      req.method = q.method;
      req.url = q.to_erp ? s.erp->url(q.target) : s.google->http().url(q.target);
      req.header("Authorization", q.authorization);
      if (!q.body.empty()) req.body = http::Body::json(q.body);
      auto resp = co_await (q.to_erp ? erp : google).send(std::move(req));
      if (resp) benchmark::DoNotOptimize(co_await resp->text());
    }
  }(sent, s));
}

void BM_FloorSameRequests(benchmark::State& state) {
  static const std::vector<Sent> sent = recorded_round();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scenario>();
    state.ResumeTiming();
    replay(sent, *s);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(sent.size());
}

// The round and its floor in turn, each on fresh fakes built untimed: a
// swing of the machine falls on both sides alike.
void BM_RoundVsFloor(benchmark::State& state) {
  static const std::vector<Sent> sent = recorded_round();
  auto fresh = [] { return std::make_unique<Scenario>(); };
  vrem::bench::run_paired(
      state, vrem::bench::Clock::process_cpu, "round", fresh,
      [](std::unique_ptr<Scenario>& s) { benchmark::DoNotOptimize(s->round()); }, "floor", fresh,
      [](std::unique_ptr<Scenario>& s) { replay(sent, *s); });
}

// The in-memory ERP side with the answer of status_of made beforehand: the
// fake copying 10,000 stored events into its answer is the fake's work, not
// the engine's (the real client builds them while reading the reply).
class PreparedVrem final : public cal::sync::VremSide {
 public:
  vrem::test::MemVrem& mem;
  std::optional<cal::sync::VremStatus> status;

  explicit PreparedVrem(vrem::test::MemVrem& m) : mem(m) {}
  asio::awaitable<vrem::Result<std::vector<cal::model::VremEvent>>> changed_since(std::string mark) override {
    return mem.changed_since(std::move(mark));
  }
  asio::awaitable<vrem::Result<cal::sync::VremStatus>> status_of(std::vector<std::string> ids) override {
    if (status) co_return std::move(*std::exchange(status, std::nullopt));
    co_return co_await mem.status_of(std::move(ids));
  }
  asio::awaitable<vrem::Result<std::vector<std::string>>> trashed_since(std::string mark) override {
    return mem.trashed_since(std::move(mark));
  }
  asio::awaitable<vrem::Result<cal::model::VremEvent>> create(std::string name, json detail) override {
    return mem.create(std::move(name), std::move(detail));
  }
  asio::awaitable<vrem::Result<cal::model::VremEvent>> patch(std::string id, std::string name, json detail) override {
    return mem.patch(std::move(id), std::move(name), std::move(detail));
  }
  asio::awaitable<vrem::Status> trash(std::string id) override { return mem.trash(std::move(id)); }
};

// The engine alone: 10,000 pairs, 100 changed and 10 deleted on each side.
void BM_EngineInMemory(benchmark::State& state) {
  constexpr int kMany = 10000;
  vrem::test::MemGoogle google0;
  vrem::test::MemVrem vrem0;
  cal::CalProfile profile0;
  for (int i = 0; i < kMany; ++i) {
    std::string v = fmt::format("{:024x}", i), g = fmt::format("g{}", i);
    auto& ve = vrem0.add(v, "e", "me");
    auto& ge = google0.add(g, "e", v);
    profile0.map[v] = cal::MapEntry{g, ve.updated, ge.updated};
  }
  profile0.sync_token = "s" + std::to_string(google0.seq);
  profile0.vrem_mark = vrem0.docs.rbegin()->second.updated;
  vrem0.clock += 100000;
  for (int i = 0; i < 100; ++i) vrem0.edit(fmt::format("{:024x}", i), "vrem");
  for (int i = 100; i < 110; ++i) vrem0.move_to_trash(fmt::format("{:024x}", i));
  for (int i = 200; i < 300; ++i) google0.edit(fmt::format("g{}", i), "google");
  for (int i = 400; i < 410; ++i) google0.remove(fmt::format("g{}", i));
  cal::sync::SyncScope scope{"me", {}};
  for (auto _ : state) {
    state.PauseTiming();
    auto google = std::make_unique<vrem::test::MemGoogle>(google0);
    auto vrem = std::make_unique<vrem::test::MemVrem>(vrem0);
    auto profile = std::make_unique<cal::CalProfile>(profile0);
    PreparedVrem side{*vrem};
    {  // what the round asks first: every paired id
      std::vector<std::string> paired;
      for (const auto& [id, _] : profile->map) paired.push_back(id);
      side.status = vrem::platform::block_on(vrem->status_of(std::move(paired))).value();
    }
    state.ResumeTiming();
    auto r = std::make_unique<cal::sync::SyncReport>(
        vrem::platform::block_on(cal::sync::run(*profile, scope, *google, side, "now")));
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    if (r->pulled != 100 || r->pushed != 100 || r->deleted != 20 || side.status)
      state.SkipWithError("unexpected round");
    // Freeing the fakes, the profile and the report is no part of the round.
    r.reset();
    profile.reset();
    google.reset();
    vrem.reset();
    state.ResumeTiming();
  }
}

// Each runs on the runtime's threads: the CPU column is the whole process's.
BENCHMARK(BM_RoundAgainstFakes)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();
BENCHMARK(BM_FloorSameRequests)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();
BENCHMARK(BM_RoundVsFloor)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime();
BENCHMARK(BM_IdleRound)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_NewCalendarEventsSaves)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_EngineInMemory)->Unit(benchmark::kMillisecond)->Iterations(10)->MeasureProcessCPUTime();

}  // namespace
