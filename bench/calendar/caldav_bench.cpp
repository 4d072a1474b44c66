// Sync rounds in CalDAV mode over the real clients, against the fake ERP and
// a small CalDAV store in this process that answers the sync-collection and
// multiget reports as RFC 6578 and RFC 4791 have them, and GET and PUT with
// their ETags. An idle round at 500 and at 5,000 pairs (the 500 row is the
// anchor: the requests of an idle round do not grow with the pairings), and
// a whole listing of 10,000 events beside its floor, the same REPORTs sent
// again by a bare loop on the HTTP client.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../paired.hpp"
#include "calendar/caldav.hpp"
#include "calendar/ics.hpp"
#include "calendar/sync.hpp"
#include "calendar/vrem_api.hpp"
#include "fakes/erp.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/fake_http.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace cal = vrem::calendar;
namespace http = vrem::platform::http;
using vrem::test::Recorded;
using vrem::test::Reply;

constexpr const char* kCal = "vrem@group.calendar.google.com";
constexpr const char* kUser = "ana@example.com";

// Resources of one collection with their versions; the token is the last change's number.
class MemDav {
 public:
  MemDav() {
    http_.fallback([this](const Recorded& r) { return answer(r); });
  }
  std::string url() const { return http_.url("/"); }
  vrem::test::FakeHttp& http() { return http_; }
  std::string events() const { return cal::caldav::CalDav::events_path(kCal); }

  void put(const std::string& href, std::string text) {
    std::lock_guard lock(mu_);
    Stored& s = stored_[href];
    s.text = std::move(text);
    s.seq = ++seq_;
  }
  std::string token() const {
    std::lock_guard lock(mu_);
    return fmt::format("t{}", seq_);
  }

 private:
  struct Stored {
    std::string text;
    std::uint64_t seq = 0;
  };
  static std::string etag(const Stored& s) { return fmt::format("\"{}\"", s.seq); }
  static std::string between(const std::string& text, const std::string& open, const std::string& close,
                             std::size_t& at) {
    const std::size_t a = text.find(open, at);
    if (a == std::string::npos) {
      at = std::string::npos;
      return {};
    }
    const std::size_t b = text.find(close, a + open.size());
    at = b == std::string::npos ? b : b + close.size();
    return text.substr(a + open.size(), b - a - open.size());
  }
  static Reply multistatus(const std::string& inner) {
    return Reply::text(R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
                       R"(xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
                           inner + "</d:multistatus>",
                       "application/xml; charset=utf-8", 207);
  }
  Reply answer(const Recorded& r) {
    std::lock_guard lock(mu_);
    if (r.method == "REPORT" && r.body.find("sync-collection") != std::string::npos) {
      std::size_t at = 0;
      const std::string token = between(r.body, "<d:sync-token>", "</d:sync-token>", at);
      const std::uint64_t since = token.size() > 1 ? std::stoull(token.substr(1)) : 0;
      std::string inner;
      for (const auto& [href, s] : stored_)
        if (s.seq > since)
          inner += fmt::format(
              "<d:response><d:href>{}</d:href><d:propstat><d:prop><d:getetag>{}</d:getetag></d:prop>"
              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
              href, cal::caldav::xml_escape(etag(s)));
      return multistatus(inner + fmt::format("<d:sync-token>t{}</d:sync-token>", seq_));
    }
    if (r.method == "REPORT" && r.body.find("calendar-multiget") != std::string::npos) {
      std::string inner;
      for (std::size_t at = 0;;) {
        const std::string href = between(r.body, "<d:href>", "</d:href>", at);
        if (at == std::string::npos) break;
        auto it = stored_.find(href);
        if (it == stored_.end()) continue;
        inner += fmt::format(
            "<d:response><d:href>{}</d:href><d:propstat><d:prop><d:getetag>{}</d:getetag><c:calendar-data>{}"
            "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
            href, cal::caldav::xml_escape(etag(it->second)), cal::caldav::xml_escape(it->second.text));
      }
      return multistatus(inner);
    }
    auto it = stored_.find(r.path);
    if (r.method == "GET") {
      if (it == stored_.end()) return Reply::status_only(404);
      return Reply::text(it->second.text, "text/calendar").with_header("ETag", etag(it->second));
    }
    if (r.method == "PUT") {
      if (auto want = r.header("If-Match"); want && (it == stored_.end() || *want != etag(it->second)))
        return Reply::status_only(412);
      Stored& s = stored_[r.path];
      s.text = r.body;
      s.seq = ++seq_;
      return Reply::status_only(204).with_header("ETag", etag(s));
    }
    return Reply::status_only(405);
  }

  mutable std::mutex mu_;
  std::map<std::string, Stored> stored_;
  std::uint64_t seq_ = 0;
  vrem::test::FakeHttp http_;
};

// The fake ERP and the store holding `pairs` paired events, and the profile
// that pairs them with the store's token.
struct DavScenario {
  std::unique_ptr<vrem::test::FakeErp> erp = std::make_unique<vrem::test::FakeErp>();
  std::unique_ptr<MemDav> dav = std::make_unique<MemDav>();
  cal::CalProfile profile;
  std::string ana = erp->user_id("ana");

  explicit DavScenario(int pairs) {
    profile.calendar_id = kCal;
    profile.mode = "caldav";
    const auto now = *cal::model::parse_rfc3339("2024-01-01T00:00:00Z");
    for (int i = 0; i < pairs; ++i) {
      std::string id = erp->events().add(
          ana, {{"name", fmt::format("Evento {}", i)},
                {"event", {{"start", "2024-05-01T13:00:00Z"}, {"end", "2024-05-01T14:00:00Z"}, {"all_day", false}}}});
      const json body = {{"summary", fmt::format("Evento {}", i)},
                         {"start", {{"dateTime", "2024-05-01T13:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-01T14:00:00Z"}}},
                         {"extendedProperties", {{"private", {{"vremEventId", id}}}}}};
      const std::string href = dav->events() + id + ".ics";
      const std::string text = cal::ics::new_resource(id + "@vrem-client", body, now);
      dav->put(href, text);
      std::string updated = erp->events().doc(id)->at("register_update_date")["$date"];
      profile.map[id] = cal::MapEntry{href, updated, cal::ics::to_gevent(href, text)->updated};
      profile.vrem_mark = updated;
    }
    profile.sync_token = dav->token();
    erp->clear();
    dav->http().clear();
  }
  cal::sync::SyncReport round() {
    cal::vrem_api::VremApi vrem{erp->url(), vrem::test::FakeErp::token_for("ana", "acme"), std::nullopt,
                                cal::vrem_api::Timings{.request = 20s, .poll_interval = 0ms}};
    cal::caldav::CalDav client{dav->url(), kUser, "pw"};
    cal::caldav::DavDedicated side{client, kCal};
    cal::sync::SyncScope scope{ana, {}};
    return vrem::platform::block_on(cal::sync::run(profile, scope, side, vrem, "2024-06-01T00:00:00+00:00"));
  }
  std::size_t requests() const { return erp->requests().size() + dav->http().requests().size(); }
};

// A CalDAV round with nothing changed on either side, at range(0) pairs: the
// 500 row is the anchor of the 5,000 one.
void BM_DavIdleRound(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<DavScenario>(pairs);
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

// The REPORTs of a whole listing, as the client sent them.
std::vector<std::string> listing_bodies(DavScenario& s) {
  cal::caldav::CalDav client{s.dav->url(), kUser, "pw"};
  s.dav->http().clear();
  auto listed = vrem::platform::block_on(cal::caldav::DavDedicated{client, kCal}.changes(std::nullopt));
  if (!listed || listed->events.size() != s.profile.map.size()) throw std::runtime_error("unexpected listing");
  std::vector<std::string> out;
  for (const auto& q : s.dav->http().requests()) out.push_back(q.body);
  return out;
}

// A whole listing of 10,000 events (one sync-collection report and the
// multigets of 50 it asks for, parsed into events) beside the same REPORTs
// sent by a bare loop that only reads the replies.
void BM_DavWholeListingVsFloor(benchmark::State& state) {
  static DavScenario s(10000);
  static const std::vector<std::string> bodies = listing_bodies(s);
  const std::string path = s.dav->events();
  vrem::bench::run_paired(
      state, vrem::bench::Clock::process_cpu, "listing", [] { return 0; },
      [](int) {
        cal::caldav::CalDav client{s.dav->url(), kUser, "pw"};
        auto listed = vrem::platform::block_on(cal::caldav::DavDedicated{client, kCal}.changes(std::nullopt));
        benchmark::DoNotOptimize(listed);
      },
      "floor", [] { return 0; },
      [&path](int) {
        vrem::platform::block_on([](const std::string& path) -> asio::awaitable<void> {
          auto client = http::Client::create({.timeout = 30s}).value();
          for (const std::string& body : bodies) {
            http::Request req;
            req.method = "REPORT";
            req.url = s.dav->http().url(path);
            req.header("Depth", "1");
            req.header("Content-Type", "application/xml; charset=utf-8");
            req.body = http::Body::bytes(body);
            auto resp = co_await client.send(std::move(req));
            if (resp) benchmark::DoNotOptimize(co_await resp->text());
          }
        }(path));
      });
  state.counters["requests"] = static_cast<double>(bodies.size());
}

BENCHMARK(BM_DavIdleRound)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DavWholeListingVsFloor)->Unit(benchmark::kMillisecond)->Iterations(10)->MeasureProcessCPUTime();

}  // namespace
