// IDLE watchers and the new-mail check against Dovecot over TLS on loopback:
//  - arrival latency (APPEND on another connection until the announcement)
//    of a watcher, against a raw loop sitting in IDLE on the same kind of
//    connection and waiting for the EXISTS line, both fed at the same time
//    (Dovecot gathers changes for about half a second before it tells an
//    IDLE client, which both sides wait out alike);
//  - the new-mail check with nothing new, 20 accounts at once through their
//    cached sessions, against one account alone;
//  - 200 watchers idling on one runtime: threads, memory per watcher, and
//    over a soak run (--idle_soak_seconds=N, 60 by default) with a new
//    message per account every 10 s, memory and open descriptors.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "mail/imap/idle.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/news.hpp"
#include "mail/imap/session_cache.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace idle = vrem::mail::idle;
namespace imap = vrem::mail::imap;
namespace news = vrem::mail::news;
namespace auth = vrem::mail::auth;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int soak_seconds = 60;
constexpr int watcher_count = 200;

// One Dovecot for every case; each watched account is a user of its own, and
// 200 of them need more than the 100 processes per service Dovecot allows.
vrem::test::DovecotPeer& peer() {
  static vrem::test::DovecotPeer p([] {
    vrem::test::DovecotOptions o;
    o.users = {};
    o.extra_config = "default_process_limit = 1000\ndefault_client_limit = 4000\n";
    return o;
  }());
  return p;
}

std::string user_name(const std::string& group, int i) { return group + std::to_string(i); }

// The users "<group>0".. up to n, created (with their INBOX) on first use.
void ensure_users(const std::string& group, int n) {
  static std::mutex m;
  static std::map<std::string, int> made;
  std::lock_guard lock(m);
  for (int i = made[group]; i < n; ++i) {
    auto u = user_name(group, i);
    peer().add_user({u, "pw-" + u});
    peer().create_mailbox(u, "INBOX");
  }
  made[group] = std::max(made[group], n);
}

MailAccount account(const std::string& user) {
  MailAccount a;
  a.id = "id-" + user;
  a.username = user;
  a.imap = {peer().host(), peer().imaps_port(), MailSecurity::Tls};
  return a;
}

imap::ConnectOptions options() {
  imap::ConnectOptions o;
  o.tls.extra_ca_file = peer().ca_file();
  return o;
}

// The production timings, trusting the test authority.
idle::WatchDeps watch_deps() {
  idle::WatchDeps d;
  d.options = options();
  return d;
}

auth::Auth login_of(const std::string& user) { return auth::Auth::password("pw-" + user); }

imap::Session session(const std::string& user) {
  auto s = vrem::platform::block_on(imap::login_once(account(user), auth::PasswordCredential{"pw-" + user}, options()));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

std::string message(int n) {
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: m" + std::to_string(n) + "\r\n\r\ncorpo\r\n";
}

// A message put straight into the user's maildir, as a delivery agent would.
void deliver(const std::string& user, int n) {
  static std::atomic<int> seq{0};
  auto dir = peer().maildir(user);
  struct stat st{};
  ::stat(dir.c_str(), &st);
  auto name = "1700000000.B" + std::to_string(seq++) + "P" + std::to_string(::getpid()) + ".bench";
  auto tmp = dir / "tmp" / name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out << message(n);
  }
  (void)!::chown(tmp.c_str(), st.st_uid, st.st_gid);
  std::filesystem::rename(tmp, dir / "new" / name);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// ---------------------------------------------------------------- raw IDLE

// A connection sitting in IDLE, written by hand: IDLE, wait for "+", wait for
// an EXISTS line, DONE, wait for the tagged OK; nothing parsed beyond lines.
class RawIdle {
 public:
  explicit RawIdle(const std::string& user) : s_(session(user)) {
    if (!vrem::platform::block_on(s_.examine("INBOX"))) throw std::runtime_error("EXAMINE failed");
  }
  void enter() { vrem::platform::block_on(enter_task()); }
  // Waits for EXISTS in the background; the returned future holds its instant.
  std::future<Clock::time_point> arrival() {
    return asio::co_spawn(asio::make_strand(vrem::platform::executor()), arrival_task(), asio::use_future);
  }

 private:
  asio::awaitable<void> enter_task() {
    tag_ = "R" + std::to_string(++n_);
    if (!co_await s_.stream().write_all(tag_ + " IDLE\r\n")) throw std::runtime_error("write failed");
    co_await until([](std::string_view l) { return l.starts_with("+"); });
  }
  asio::awaitable<Clock::time_point> arrival_task() {
    co_await until(
        [](std::string_view l) { return l.starts_with("* ") && l.find(" EXISTS") != std::string_view::npos; });
    auto at = Clock::now();
    if (!co_await s_.stream().write_all("DONE\r\n")) throw std::runtime_error("write failed");
    const std::string ok = tag_ + " OK";
    co_await until([&ok](std::string_view l) { return l.starts_with(ok); });
    co_return at;
  }
  template <class F>
  asio::awaitable<void> until(F match) {
    for (;;) {
      for (auto nl = buf_.find("\r\n"); nl != std::string::npos; nl = buf_.find("\r\n")) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        if (match(std::string_view(line))) co_return;
      }
      char b[4096];
      auto got = co_await s_.stream().read_some(b, sizeof b);
      if (!got || *got == 0) throw std::runtime_error("connection lost");
      buf_.append(b, *got);
    }
  }

  imap::Session s_;
  std::string buf_, tag_;
  int n_ = 0;
};

// The moments a watcher announced, handed to a waiting thread.
struct Announcements {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  std::atomic<long> count{0};

  idle::Announce callback() {
    return [this] {
      ++count;
      std::lock_guard g(m);
      at.push_back(Clock::now());
      cv.notify_all();
    };
  }
  std::size_t size() {
    std::lock_guard g(m);
    return at.size();
  }
  std::optional<Clock::time_point> wait_for(std::size_t n, Clock::duration limit) {
    std::unique_lock g(m);
    if (!cv.wait_for(g, limit, [&] { return at.size() >= n; })) return std::nullopt;
    return at[n - 1];
  }
};

void BM_ArrivalLatency(benchmark::State& state) {
  constexpr int appends = 200;
  std::vector<double> watched, raw;
  try {
    ensure_users("lat", 2);
    auto w_sender = session("lat0"), r_sender = session("lat1");
    Announcements seen;
    auto h = vrem::platform::spawn(idle::watch(account("lat0"), login_of("lat0"), seen.callback(), watch_deps()));
    RawIdle loop("lat1");
    // The watcher is in IDLE once it has announced an arrival.
    for (int i = 0; i < 20 && !seen.wait_for(1, 1s); ++i)
      if (!vrem::platform::block_on(w_sender.append("INBOX", "", message(-1)))) throw std::runtime_error("APPEND failed");
    if (seen.size() == 0) throw std::runtime_error("the watcher never announced");
    std::this_thread::sleep_for(500ms);  // late announcements of the warm-up settle
    for (auto _ : state) {
      watched.clear();
      raw.clear();
      std::size_t announced = seen.size();
      for (int i = 0; i < appends; ++i) {
        // Both in IDLE, then one APPEND for each, taken at the same time.
        loop.enter();
        std::this_thread::sleep_for(20ms);  // the watcher back in IDLE after its last round
        auto arrived = loop.arrival();
        auto t0w = Clock::now();
        if (!vrem::platform::block_on(w_sender.append("INBOX", "", message(i))))
          throw std::runtime_error("APPEND failed");
        auto t0r = Clock::now();
        if (!vrem::platform::block_on(r_sender.append("INBOX", "", message(i))))
          throw std::runtime_error("APPEND failed");
        auto got = seen.wait_for(++announced, 20s);
        if (!got) throw std::runtime_error("no announcement");
        if (arrived.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no EXISTS");
        watched.push_back(std::chrono::duration<double, std::micro>(*got - t0w).count());
        raw.push_back(std::chrono::duration<double, std::micro>(arrived.get() - t0r).count());
      }
    }
    h.abort();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["watcher_p50_us"] = percentile(watched, 0.5);
  state.counters["watcher_p99_us"] = percentile(watched, 0.99);
  state.counters["raw_p50_us"] = percentile(raw, 0.5);
  state.counters["raw_p99_us"] = percentile(raw, 0.99);
  state.counters["p50_ratio"] = percentile(watched, 0.5) / percentile(raw, 0.5);  // target <= 1.2
}
BENCHMARK(BM_ArrivalLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------ the new-mail check

// One check through the account's cached session; true when it found
// nothing. Without a mark, the new one goes to `out`.
asio::awaitable<bool> check_one(imap::SessionCache& cache, std::string user, std::optional<news::Mark> mark,
                                news::Mark* out) {
  auto r = co_await cache.run(account(user), login_of(user), 30s, [user, mark](imap::Session& s) {
    return news::check_inbox(s, "id-" + user, mark);
  });
  if (!r) co_return false;
  if (!mark) *out = r->new_mark.value_or(news::Mark{});
  co_return r->summaries.empty() && (!mark || !r->new_mark);
}

void BM_CheckInboxNothingNew(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  try {
    ensure_users("chk", accounts);
    imap::SessionCache cache(options());
    std::vector<news::Mark> marks(static_cast<std::size_t>(accounts));
    auto check_all = [&](bool first) {
      std::vector<std::future<bool>> running;
      for (int i = 0; i < accounts; ++i) {
        std::optional<news::Mark> mark;
        if (!first) mark = marks[static_cast<std::size_t>(i)];
        running.push_back(asio::co_spawn(asio::make_strand(vrem::platform::executor()),
                                         check_one(cache, user_name("chk", i), mark, &marks[static_cast<std::size_t>(i)]),
                                         asio::use_future));
      }
      bool ok = true;
      for (auto& f : running) ok = f.get() && ok;
      if (!ok) throw std::runtime_error("a check failed or found something");
    };
    check_all(true);  // logs in and records the marks
    for (auto _ : state) check_all(false);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
// Target: 20 at once within twice the time of one.
BENCHMARK(BM_CheckInboxNothingNew)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

asio::awaitable<bool> examine_one(imap::Session& s) { co_return static_cast<bool>(co_await s.examine("INBOX")); }

// The floor of the case above: the same EXAMINE on the same number of
// sessions at once, straight on the engine without the runner or the check.
void BM_ExamineAtOnce(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  try {
    ensure_users("chk", accounts);
    std::vector<imap::Session> sessions;
    for (int i = 0; i < accounts; ++i) sessions.push_back(session(user_name("chk", i)));
    for (auto _ : state) {
      std::vector<std::future<bool>> running;
      for (auto& s : sessions)
        running.push_back(
            asio::co_spawn(asio::make_strand(vrem::platform::executor()), examine_one(s), asio::use_future));
      bool ok = true;
      for (auto& f : running) ok = f.get() && ok;
      if (!ok) throw std::runtime_error("EXAMINE failed");
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ExamineAtOnce)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// ---------------------------------------------------- 200 watchers at rest

long count_entries(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

void BM_TwoHundredWatchers(benchmark::State& state) {
  try {
    ensure_users("w", watcher_count);
    // The runtime, its blocking pool and TLS are warmed up before counting.
    vrem::platform::block_on(vrem::platform::run_blocking([] { return 0; }));
    // Each task thread starts its resolver's thread with its first lookup:
    // a login on every one of them first.
    for (int i = 0; i < 16; ++i) auto warm = session("w0");
    Announcements seen;
    std::this_thread::sleep_for(1s);  // the helpers of the user set-up have gone
    const long threads_before = count_entries("/proc/self/task");
    const long rss_before = rss_kib();

    idle::IdleWatchers table(watch_deps());
    std::vector<MailAccount> list;
    for (int i = 0; i < watcher_count; ++i) list.push_back(account(user_name("w", i)));
    auto logins = [](const MailAccount& a) -> asio::awaitable<std::expected<auth::Auth, std::string>> {
      co_return login_of(a.username);
    };
    std::mutex heard_m;
    std::set<std::string> heard;
    vrem::platform::block_on(table.ensure(list, logins, [&](const std::string& id) -> idle::Announce {
      return [&, id, count = seen.callback()] {
        count();
        std::lock_guard g(heard_m);
        heard.insert(id);
      };
    }));
    // A watcher is in IDLE once it has announced a delivery; a delivery that
    // came before its EXAMINE is not news to it, so the silent ones get another.
    auto silent = [&] {
      std::lock_guard g(heard_m);
      std::vector<std::string> out;
      for (const auto& a : list)
        if (!heard.contains(a.id)) out.push_back(a.username);
      return out;
    };
    for (auto end = Clock::now() + 180s; !silent().empty();) {
      if (Clock::now() > end)
        throw std::runtime_error(std::to_string(silent().size()) + " watchers never announced; " +
                                 std::to_string(peer().doveadm({"who", "-1"}).output.size()) + " bytes of who");
      for (const auto& u : silent()) deliver(u, 0);
      std::this_thread::sleep_for(2s);
    }
    std::this_thread::sleep_for(1s);
    const long threads_idle = count_entries("/proc/self/task");
    const long rss_idle = rss_kib();
    const long fds_idle = count_entries("/proc/self/fd");

    long delivered = 0;
    const long announced_before = seen.count.load();
    long rss_min = rss_idle, rss_max = rss_idle, fds_min = fds_idle, fds_max = fds_idle;
    for (auto _ : state) {
      // The soak: one message per account every 10 s, spread evenly.
      const auto step = 10000ms / watcher_count;
      auto end = Clock::now() + std::chrono::seconds(soak_seconds);
      auto next_sample = Clock::now() + 10s;
      for (int i = 0; Clock::now() < end; ++i) {
        deliver(user_name("w", i % watcher_count), i);
        ++delivered;
        std::this_thread::sleep_for(step);
        if (Clock::now() >= next_sample) {
          next_sample += 10s;
          long r = rss_kib(), f = count_entries("/proc/self/fd");
          rss_min = std::min(rss_min, r), rss_max = std::max(rss_max, r);
          fds_min = std::min(fds_min, f), fds_max = std::max(fds_max, f);
        }
      }
    }
    const long rss_end = rss_kib();
    const long fds_end = count_entries("/proc/self/fd");
    const long threads_end = count_entries("/proc/self/task");
    state.counters["threads_added"] = static_cast<double>(threads_idle - threads_before);
    state.counters["threads_added_end"] = static_cast<double>(threads_end - threads_before);
    state.counters["kib_per_watcher"] = static_cast<double>(rss_idle - rss_before) / watcher_count;  // <= 200
    state.counters["rss_idle_kib"] = static_cast<double>(rss_idle);
    state.counters["rss_end_kib"] = static_cast<double>(rss_end);
    state.counters["rss_spread_pct"] = 100.0 * static_cast<double>(std::max(rss_max, rss_end) - rss_min) / rss_idle;
    state.counters["fds_idle"] = static_cast<double>(fds_idle);
    state.counters["fds_spread_pct"] = 100.0 * static_cast<double>(std::max(fds_max, fds_end) - fds_min) / fds_idle;
    std::this_thread::sleep_for(2s);  // the last deliveries announced
    state.counters["soak_delivered"] = static_cast<double>(delivered);
    state.counters["soak_announced"] = static_cast<double>(seen.count.load() - announced_before);
    table.stop_all();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TwoHundredWatchers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --idle_soak_seconds=N: the length of the soak run of the 200 watchers.
  const std::string flag = "--idle_soak_seconds=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0)
      soak_seconds = std::max(1, std::atoi(argv[i] + flag.size()));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
