// A CalDAV sync as a whole program run against one loopback Radicale:
// vrem-ipc fed one cal_sync_now (the ERP side is the fake ERP in this
// process, whose writes finish at once, so no job poll pauses), beside
// `vdirsyncer sync` between a folder and a second collection holding the
// same content on the same Radicale. Three loads:
//   (a) 1,000 ERP events into an empty calendar / 1,000 files into an empty collection;
//   (b) nothing changed;
//   (c) 100 edits and 10 deletions on each side.
// Each iteration runs both programs; the benchmark's time is ours, the
// counters carry vdirsyncer's time, the ratio and each program's requests
// to Radicale (counted from Radicale's own request log). The state after a
// run is the next one's start: (b) and (c) work on the pairs (a) left, and
// (c) tops both sides up to 1,000 again after each run, outside the timing.
// Before (b) and after each (c) one untimed round of each program lets our
// next listing start after our own writes (see World::settle). Our sync
// reads every resource back after writing it, one request after another,
// and Radicale closes each connection (HTTP/1.0): those reads are the
// requests (a) and (c) make beyond vdirsyncer's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/ics.hpp"
#include "calendar/model.hpp"
#include "calendar/store.hpp"
#include "fakes/erp.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/store.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cal = vrem::calendar;
namespace test = vrem::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "ana@example.com";
constexpr const char* kPassword = "abcdefghijklmnop";
constexpr const char* kMailAccount = "m1";
constexpr std::size_t kEvents = 1000, kEdits = 100, kDeletions = 10;
// Where in the sorted list of live events the changes of (c) fall: the ERP
// (and the folder) edit the first ones and delete the next, the calendar
// (and the collection) edit and delete others further on.
constexpr std::size_t kCalendarEdits = 200, kCalendarDeletions = 400;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The text with the value of its first line "NAME:..." (or "NAME;...:...") replaced.
std::string with_property(std::string text, std::string_view name, std::string_view value) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(name) && line.size() > name.size() && (line[name.size()] == ':' || line[name.size()] == ';')) {
      std::size_t stop = line.ends_with('\r') ? end - 1 : end;
      text.replace(at, stop - at, std::string(name) + ":" + std::string(value));
      return text;
    }
    at = end + 1;
  }
  throw std::runtime_error(fmt::format("no {} line in resource", name));
}

// Requests Radicale logged, by method.
struct Requests {
  std::map<std::string, int> by_method;
  int total() const {
    int n = 0;
    for (const auto& [m, c] : by_method) n += c;
    return n;
  }
  std::string text() const {
    std::string out;
    for (const auto& [m, c] : by_method) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", c, m);
    return out;
  }
};

struct Run {
  double seconds = 0;
  test::CommandResult result;
  Requests requests;
};

// Both sides of the comparison and everything they run against.
class World {
 public:
  World() {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    env_ = keyring_.environment();
    env_["XDG_DATA_HOME"] = (dir_ / "data").string();
    env_["VREM_API_URL"] = erp_.url();
    env_["VREM_GOOGLE_CALDAV_URL"] = radicale_.base_url();
    erp_.events().writes_at_once(true);
    ana_ = erp_.user_id("ana");
    key_ = "acme:" + ana_;
    for (std::size_t i = 0; i < kEvents; ++i) add_event();

    auto login = run_ipc(R"({"cmd":"login","args":{"username":"ana","password":"pw-ana","databaseName":"acme"}})");
    if (login.result.output.find("{\"ok\":") == std::string::npos) throw std::runtime_error("login failed: " + login.result.output + login.result.errors);
    vrem::shared::mail::MailAccount account;
    account.id = kMailAccount;
    account.email = kUser;
    account.username = kUser;
    vrem::platform::store::reset_for_tests();
    if (!vrem::mail::accounts::save_blocking({account})) throw std::runtime_error("cannot save the mail account");
    vrem::mail::accounts::SystemKeyring keyring;
    if (!vrem::mail::accounts::write_secret(keyring, kMailAccount, kPassword))
      throw std::runtime_error("cannot store the app password");
  }

  // ---- runs ------------------------------------------------------------

  Run run_ipc(const std::string& line) {
    return timed({VREM_IPC_BIN}, line + "\n");
  }
  Run sync_now() {
    Run r = run_ipc(R"({"cmd":"cal_sync_now","args":{"scope":{"user_id":"","card_ids":[]}}})");
    return r;
  }
  Run vdirsyncer(const std::string& command = "sync") {
    return timed({"vdirsyncer", "-c", vds_config_.string(), command}, "");
  }
  Run bare_vdirsyncer() { return timed({"vdirsyncer", "--version"}, ""); }
  Run bare_ipc() { return timed({VREM_IPC_BIN}, ""); }

  // The report cal_sync_now answered.
  static json report(const Run& r) {
    std::istringstream lines(r.result.output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("{\"ok\":")) return json::parse(line)["ok"];
    throw std::runtime_error("no report: " + r.result.output + r.result.errors);
  }
  // Empty when the report has these counts and no errors, else what differs.
  static std::string check(const Run& r, int pushed, int pulled, int deleted) {
    json rep = report(r);
    if (rep["pushed"] == pushed && rep["pulled"] == pulled && rep["deleted"] == deleted && rep["conflicts"] == 0 &&
        rep["errors"].empty())
      return {};
    return "unexpected report: " + rep.dump().substr(0, 600);
  }
  static std::string check_vdirsyncer(const Run& r, int puts, int deletes) {
    auto count = [&](const char* m) {
      auto it = r.requests.by_method.find(m);
      return it == r.requests.by_method.end() ? 0 : it->second;
    };
    if (r.result.exit_code == 0 && count("PUT") == puts && count("DELETE") == deletes) return {};
    return fmt::format("vdirsyncer: exit {}, {}; {}", r.result.exit_code, r.requests.text(),
                       r.result.errors.substr(0, 600));
  }

  // ---- sides -------------------------------------------------------------

  // A new empty calendar for our sync and a profile that names it, nothing paired.
  void fresh_calendar() {
    const std::string id = fmt::format("vrem-{}", ++generation_);
    calendar_path_ = radicale_.create_google_calendar(kUser, id, "Vrem · Acme Ltda");
    cal::CalProfile p;
    p.email = kUser;
    p.calendar_id = id;
    p.calendar_name = "Vrem · Acme Ltda";
    p.mode = "caldav";
    p.mail_account_id = kMailAccount;
    vrem::platform::store::reset_for_tests();
    if (!cal::store::save(key_, p)) throw std::runtime_error("cannot save the profile");
  }

  // A new empty collection and a folder with one file per live ERP event,
  // the text our sync writes for it; discovered, nothing synced.
  void fresh_collection() {
    const int g = ++generation_;
    collection_path_ = radicale_.create_google_calendar(kUser, fmt::format("vds-{}", g), "Pasta");
    folder_ = dir_ / fmt::format("folder-{}", g);
    fs::create_directories(folder_);
    for (const auto& id : live_) write_file_of(id);
    vds_config_ = dir_ / fmt::format("vdirsyncer-{}.conf", g);
    write_all(vds_config_, fmt::format(R"([general]
status_path = "{}/"

[pair bench]
a = "bench_folder"
b = "bench_collection"
collections = null

[storage bench_folder]
type = "filesystem"
path = "{}/"
fileext = ".ics"

[storage bench_collection]
type = "caldav"
url = "{}{}"
username = "{}"
password = "{}"
)",
                                       (dir_ / fmt::format("status-{}", g)).string(), folder_.string(),
                                       radicale_.base_url(), collection_path_, kUser, kPassword));
    Run d = vdirsyncer("discover");
    if (d.result.exit_code != 0) throw std::runtime_error("vdirsyncer discover failed: " + d.result.errors);
  }

  // Both sides holding the live events in step (one untimed run each).
  void pair_up() {
    if (paired_) return;
    fresh_calendar();
    fresh_collection();
    if (auto e = check(sync_now(), static_cast<int>(live_.size()), 0, 0); !e.empty()) throw std::runtime_error(e);
    if (auto e = check_vdirsyncer(vdirsyncer(), static_cast<int>(live_.size()), 0); !e.empty())
      throw std::runtime_error(e);
    paired_ = true;
  }
  void set_paired() { paired_ = true; }

  // One untimed round of each program with nothing changed: our next
  // listing no longer holds the writes of the last round (its sync token
  // was taken before them), so every timed round of (b) lists the same.
  void settle() {
    Run ours = sync_now();
    Run theirs = vdirsyncer();
    if (auto e = check(ours, 0, 0, 0); !e.empty()) throw std::runtime_error(e);
    if (auto e = check_vdirsyncer(theirs, 0, 0); !e.empty()) throw std::runtime_error(e);
    std::fprintf(stderr, "[caldav bench] settling round: vrem-ipc %.3f s (%s); vdirsyncer %.3f s (%s)\n",
                 ours.seconds, ours.requests.text().c_str(), theirs.seconds, theirs.requests.text().c_str());
  }

  // 100 edits and 10 deletions on each side of both pairs.
  void change_both_sides() {
    std::sort(live_.begin(), live_.end());
    const std::string stamp = next_stamp();
    std::map<std::string, std::string> remote = collection_hrefs();
    for (std::size_t i = 0; i < kEdits; ++i) {
      const std::string& id = live_[i];
      erp_.events().edit(id, {{"name", fmt::format("mudou no Vrem {}", stamp)}});
      fs::path file = folder_ / (id + ".ics");
      std::string text = with_property(read_all(file), "SUMMARY", fmt::format("mudou na pasta {}", stamp));
      write_all(file, with_property(text, "DTSTAMP", stamp));
    }
    for (std::size_t i = kEdits; i < kEdits + kDeletions; ++i) {
      erp_.events().trash(live_[i]);
      fs::remove(folder_ / (live_[i] + ".ics"));
    }
    for (std::size_t i = kCalendarEdits; i < kCalendarEdits + kEdits; ++i) {
      edit_resource(calendar_path_ + live_[i] + ".ics", stamp);
      edit_resource(remote.at(uid_of(live_[i])), stamp);
    }
    for (std::size_t i = kCalendarDeletions; i < kCalendarDeletions + kDeletions; ++i) {
      remove_resource(calendar_path_ + live_[i] + ".ics");
      remove_resource(remote.at(uid_of(live_[i])));
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < live_.size(); ++i)
      if (!(i >= kEdits && i < kEdits + kDeletions) && !(i >= kCalendarDeletions && i < kCalendarDeletions + kDeletions))
        kept.push_back(live_[i]);
    live_ = std::move(kept);
  }

  // New events on the ERP and in the folder until both hold 1,000 again,
  // synced by one untimed run of each program.
  void top_up() {
    std::size_t added = 0;
    while (live_.size() < kEvents) {
      write_file_of(add_event());
      ++added;
    }
    if (added == 0) return;
    if (auto e = check(sync_now(), static_cast<int>(added), 0, 0); !e.empty()) throw std::runtime_error(e);
    if (auto e = check_vdirsyncer(vdirsyncer(), static_cast<int>(added), 0); !e.empty()) throw std::runtime_error(e);
  }

  std::size_t live() const { return live_.size(); }

 private:
  Run timed(const std::vector<std::string>& argv, const std::string& input) {
    const fs::path log = radicale_.dir() / "radicale.log";
    const auto before = fs::exists(log) ? fs::file_size(log) : 0;
    Run r;
    auto t0 = Clock::now();
    r.result = test::run_command(argv, input, env_);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.requests = requests_since(log, before);
    return r;
  }

  // Radicale logs "[INFO] METHOD request for '/path' received from ..." as each request arrives.
  static Requests requests_since(const fs::path& log, std::uintmax_t offset) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Requests out;
    constexpr std::string_view tag = "[INFO] ", marker = " request for '";
    for (std::string line; std::getline(in, line);) {
      auto m = line.find(marker);
      auto t = line.rfind(tag, m);
      if (m == std::string::npos || t == std::string::npos) continue;
      std::size_t from = t + tag.size();
      ++out.by_method[line.substr(from, m - from)];
    }
    return out;
  }

  std::string add_event() {
    const std::size_t n = next_event_++;
    std::string id = erp_.events().add(
        ana_, {{"name", fmt::format("Evento {}", n)},
               {"description", fmt::format("Reunião de acompanhamento número {}", n)},
               {"event",
                {{"start", fmt::format("2024-{:02}-{:02}T13:00:00Z", n % 12 + 1, n % 28 + 1)},
                 {"end", fmt::format("2024-{:02}-{:02}T14:00:00Z", n % 12 + 1, n % 28 + 1)},
                 {"all_day", false}}}});
    live_.push_back(id);
    return id;
  }

  static std::string uid_of(const std::string& id) { return id + "@vrem-client"; }

  void write_file_of(const std::string& id) {
    auto doc = erp_.events().doc(id);
    auto event = cal::model::VremEvent::from_doc(*doc);
    write_all(folder_ / (id + ".ics"),
              cal::ics::new_resource(uid_of(id), cal::model::google_body(*event), cal::model::now_utc()));
  }

  // UID -> href of every resource in the collection, read from Radicale's storage.
  std::map<std::string, std::string> collection_hrefs() const {
    std::string rel = collection_path_.substr(1);
    fs::path folder = radicale_.storage_dir() / "collection-root" / rel;
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".ics") continue;
      std::string text = read_all(entry.path());
      auto at = text.find("\nUID:");
      if (at == std::string::npos) continue;
      auto end = text.find_first_of("\r\n", at + 5);
      out[text.substr(at + 5, end - at - 5)] = collection_path_ + entry.path().filename().string();
    }
    return out;
  }

  // Rewritten as another client would: a new summary and a later DTSTAMP.
  void edit_resource(const std::string& href, const std::string& stamp) {
    auto got = radicale_.request(kUser, "GET", href);
    if (got.status != 200) throw std::runtime_error(fmt::format("GET {}: {}", href, got.status));
    std::string text = with_property(got.body, "SUMMARY", fmt::format("mudou na agenda {}", stamp));
    text = with_property(text, "DTSTAMP", stamp);
    auto put = radicale_.request(kUser, "PUT", href, text, {{"Content-Type", "text/calendar; charset=utf-8"}});
    if (put.status != 201 && put.status != 204) throw std::runtime_error(fmt::format("PUT {}: {}", href, put.status));
  }
  void remove_resource(const std::string& href) {
    auto r = radicale_.request(kUser, "DELETE", href);
    if (r.status != 200 && r.status != 204) throw std::runtime_error(fmt::format("DELETE {}: {}", href, r.status));
  }

  // A DTSTAMP later than any written before, one per round of changes.
  std::string next_stamp() {
    auto at = cal::model::from_unix(1893456000 + 3600 * static_cast<std::int64_t>(++edit_round_), 0);  // 2030
    return cal::model::format_instant(*at, "%Y%m%dT%H%M%SZ");
  }

  test::TempDir dir_{"caldav-bench"};
  test::SecretServicePeer keyring_;
  test::RadicalePeer radicale_{{.users = {{kUser, kPassword}}, .rights = "authenticated"}};
  test::FakeErp erp_;
  std::map<std::string, std::string> env_;
  std::string ana_, key_;
  std::vector<std::string> live_;  // the ERP's live events, in the folder as files
  std::size_t next_event_ = 0;
  int generation_ = 0;
  int edit_round_ = 0;
  bool paired_ = false;
  std::string calendar_path_;  // ours
  std::string collection_path_;  // vdirsyncer's
  fs::path folder_, vds_config_;
};

World& world() {
  static std::unique_ptr<World> w = std::make_unique<World>();
  return *w;
}

// The two programs of one iteration, in alternating order so that neither
// always runs on the caches the other warmed.
int turn = 0;

void report(benchmark::State& state, const char* load, const Run& ours, const Run& theirs) {
  state.SetIterationTime(ours.seconds);
  state.counters["vdirsyncer_s"] = theirs.seconds;
  state.counters["ratio"] = ours.seconds / theirs.seconds;
  state.counters["vrem_requests"] = ours.requests.total();
  state.counters["vdirsyncer_requests"] = theirs.requests.total();
  std::fprintf(stderr, "[caldav bench] %s: vrem-ipc %.3f s (%s); vdirsyncer %.3f s (%s)\n", load,
               ours.seconds, ours.requests.text().c_str(), theirs.seconds, theirs.requests.text().c_str());
}

template <class Ours, class Theirs>
std::pair<Run, Run> both(Ours ours, Theirs theirs) {
  Run a, b;
  if (turn++ % 2 == 0) {
    a = ours();
    b = theirs();
  } else {
    b = theirs();
    a = ours();
  }
  return {a, b};
}

void BM_FirstSync1000(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.fresh_calendar();
    w.fresh_collection();
    auto [ours, theirs] = both([&] { return w.sync_now(); }, [&] { return w.vdirsyncer(); });
    if (auto e = World::check(ours, static_cast<int>(kEvents), 0, 0); !e.empty()) return state.SkipWithError(e.c_str());
    if (auto e = World::check_vdirsyncer(theirs, static_cast<int>(kEvents), 0); !e.empty())
      return state.SkipWithError(e.c_str());
    w.set_paired();
    report(state, "(a)", ours, theirs);
  }
}
BENCHMARK(BM_FirstSync1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NothingChanged1000(benchmark::State& state) {
  World& w = world();
  w.pair_up();
  w.settle();
  for (auto _ : state) {
    auto [ours, theirs] = both([&] { return w.sync_now(); }, [&] { return w.vdirsyncer(); });
    if (auto e = World::check(ours, 0, 0, 0); !e.empty()) return state.SkipWithError(e.c_str());
    if (auto e = World::check_vdirsyncer(theirs, 0, 0); !e.empty()) return state.SkipWithError(e.c_str());
    report(state, "(b)", ours, theirs);
  }
}
BENCHMARK(BM_NothingChanged1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EditsAndDeletions1000(benchmark::State& state) {
  World& w = world();
  w.pair_up();
  for (auto _ : state) {
    w.change_both_sides();
    auto [ours, theirs] = both([&] { return w.sync_now(); }, [&] { return w.vdirsyncer(); });
    // Pulled: the calendar's edits; pushed: the ERP's; deleted: each side's deletions on the other.
    if (auto e = World::check(ours, static_cast<int>(kEdits), static_cast<int>(kEdits), static_cast<int>(2 * kDeletions));
        !e.empty())
      return state.SkipWithError(e.c_str());
    if (auto e = World::check_vdirsyncer(theirs, static_cast<int>(kEdits), static_cast<int>(kDeletions)); !e.empty())
      return state.SkipWithError(e.c_str());
    report(state, "(c)", ours, theirs);
    w.top_up();
    w.settle();
  }
}
BENCHMARK(BM_EditsAndDeletions1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The programs' start-up alone: vdirsyncer printing its version, vrem-ipc
// starting the back end (session restored from the keychain) on empty input.
void BM_BareStartup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Run theirs = w.bare_vdirsyncer();
    Run ours = w.bare_ipc();
    state.SetIterationTime(theirs.seconds);
    state.counters["vrem_ipc_s"] = ours.seconds;
  }
}
BENCHMARK(BM_BareStartup)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
