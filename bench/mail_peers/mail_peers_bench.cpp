// A folder of 20,000 messages (VREM_BENCH_FOLDER_MESSAGES sets another size)
// on loopback Dovecot, read as a user reads it through the mail commands'
// own bodies (mail_list_messages, mail_get_message: credentials, the session
// cache, the server, the render and the mail cache), each beside the
// protocol's floor on the same folder, raw bytes over the same transport
// with nothing parsed:
//   every page of 50, cold (a new process's state: a new connection and an
//   empty cache) and warm (a new connection, the cache of a full listing)
//   vs  a login, one EXAMINE and one FETCH 1:* of the same items, as
//   Python's imaplib reads a folder;
//   the 100 newest messages opened one after another, the folder open
//   vs  one EXAMINE and 100 UID FETCH BODY.PEEK[];
//   ten pages of a copy of the folder listed whole, after another client
//   expunged 6,000 of its messages, vs the same ten pages with nothing
//   changed (time and commands sent), and the cache file once every page
//   was listed again vs a fresh cache of the remaining mail;
//   what a cold listing and the 100 openings leave behind: the growth of
//   the resident size over each, and the cache's files on disk (database
//   and log) against the database alone; and what 1,000 openings do;
//   and, where neomutt is installed, the same three beside it on the same
//   folder (its open cold and warm with a header cache, 100 messages
//   displayed, its header cache's size, and its peak resident size).
// Each iteration one of each side, the order swapped every other one; the
// ratio of the medians (client / floor) is the figure. The folder is made up
// (see corpus.hpp) and stored through MULTIAPPEND before any row runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../paired.hpp"
#include "../raw_imap.hpp"
#include "commands/mail/folders.hpp"
#include "commands/mail/reading.hpp"
#include "commands/mail/state.hpp"
#include "corpus.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/cache/cell.hpp"
#include "mail/cache/offline.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "mail/service/service.hpp"
#include "platform/keychain.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"
#include "support/recording_relay.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace vrem;
using commands::mail::MailState;
using platform::block_on;
using shared::mail::MailAccount;

constexpr std::uint32_t kPage = 50;
constexpr std::uint32_t kOpened = 100;
constexpr const char* kUser = "p0";
constexpr const char* kPassword = "pw-p0";
constexpr const char* kSummaryItems = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct World {
  World() {
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    platform::keychain::set_keychain(platform::keychain::make_memory());
    peer.emplace(options());
    auto start = std::chrono::steady_clock::now();
    {
      auto s = raw_session();
      if (auto filled = block_on(bench::corpus::fill(s, "INBOX", total)); !filled)
        throw std::runtime_error(filled.error());
    }
    const double filled_s = seconds_since(start);
    // The server reads every message once, as a first open of the folder
    // would: neither side's first iteration pays Dovecot's cache fill.
    start = std::chrono::steady_clock::now();
    {
      auto s = raw_session();
      if (block_on(bench::raw_exchange(s, "W1", "EXAMINE \"INBOX\"")) < 0 ||
          block_on(bench::raw_exchange(s, "W2", fmt::format("FETCH 1:* {}", kSummaryItems))) < 0)
        throw std::runtime_error("the first FETCH 1:* failed");
    }
    std::fprintf(stderr, "folder of %u messages: stored in %.1f s, first FETCH 1:* %.1f s\n", total, filled_s,
                 seconds_since(start));
    auto s = block_on(mail::imap::login_once(account(), mail::auth::PasswordCredential{kPassword}));
    if (!s) throw std::runtime_error(s.error().text());
    auto box = block_on(s->examine("INBOX"));
    if (!box || !box->uidvalidity || box->exists != total) throw std::runtime_error("the folder is not as stored");
    validity = *box->uidvalidity;
    if (!block_on(mail::accounts::save({account()})) ||
        !block_on(mail::accounts::set_password(kUser, kPassword, mail::accounts::binding_of(account()))))
      throw std::runtime_error("the account was not saved");
  }
  static test::DovecotOptions options() {
    test::DovecotOptions o;
    o.users = {{kUser, kPassword}};
    // The floor's and the client's connections come and go by the hundred.
    o.extra_config = "protocol imap {\n  mail_max_userip_connections = 1000\n}\n";
    return o;
  }
  MailAccount account() const {
    MailAccount a;
    a.id = kUser;
    a.label = "Bench";
    a.email = "p0@example.com";
    a.username = kUser;
    a.imap = {peer->plain_host(), peer->plain_port(), shared::mail::MailSecurity::Plain};
    a.smtp = {"127.0.0.1", 1, shared::mail::MailSecurity::Plain};
    return a;
  }
  mail::imap::Session raw_session() const {
    auto s = block_on(mail::imap::login_once(account(), mail::auth::PasswordCredential{kPassword}));
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }
  // The mail area's state as a new process has it, with the cache already
  // open (opening is start-up work, outside the rows); `empty` removes the
  // cache's files first.
  std::unique_ptr<MailState> new_state(std::unique_ptr<MailState> old, bool empty) const {
    old.reset();
    if (empty) {
      auto dir = platform::paths::data_dir();
      if (!dir) throw std::runtime_error(dir.error());
      for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(*dir / (std::string(mail::cache::kFileName) + suffix));
    }
    auto state = std::make_unique<MailState>();
    if (!block_on(state->cache())) throw std::runtime_error("the mail cache did not open");
    return state;
  }

  test::TempDir tmp{"mail-peers-bench"};
  std::optional<test::DovecotPeer> peer;
  std::uint32_t total = bench::corpus::folder_size(20'000);
  std::uint32_t validity = 0;
};

World& world() {
  static World w;
  return w;
}

#define WORLD_OR_SKIP()               \
  World* w = nullptr;                 \
  try {                               \
    w = &world();                     \
  } catch (const std::exception& e) { \
    st.SkipWithError(e.what());       \
    return;                           \
  }

// Every page of the folder, newest first, as the window asks for them; each
// answered by the server (a page from the cache for a failure would be no
// listing at all).
void every_page(World& w, MailState& state, benchmark::State& st) {
  for (std::uint32_t offset = 0; offset < w.total; offset += kPage) {
    auto page = block_on(commands::mail::mail_list_messages(state, kUser, "INBOX", offset, kPage));
    if (!page || page->offline || page->messages.size() != std::min(kPage, w.total - offset)) {
      st.SkipWithError(!page ? page.error().c_str() : page->offline ? page->offline->c_str() : "short page");
      return;
    }
  }
}

// The floor: what Python's imaplib does for the same items on a new
// connection, a login, one EXAMINE and one FETCH of the whole folder, read
// as bytes.
void fetch_all(World& w, int n, benchmark::State& st) {
  auto s = w.raw_session();
  const std::string k = std::to_string(n);
  if (block_on(bench::raw_exchange(s, "E" + k, "EXAMINE \"INBOX\"")) < 0 ||
      block_on(bench::raw_exchange(s, "F" + k, fmt::format("FETCH 1:* {}", kSummaryItems))) < 0)
    st.SkipWithError("raw read failed");
}

void every_page_vs_fetch_all(benchmark::State& st, bool warm) {
  WORLD_OR_SKIP();
  std::unique_ptr<MailState> state = w->new_state(nullptr, true);
  if (warm) every_page(*w, *state, st);  // the listing that fills the cache
  int n = 0;
  bench::run_paired(
      st, bench::Clock::wall, "client",
      [&] {
        state = w->new_state(std::move(state), !warm);
        return 0;
      },
      [&](int) { every_page(*w, *state, st); }, "imaplib_floor", [] { return 0; },
      [&](int) { fetch_all(*w, ++n, st); });
  st.counters["messages"] = w->total;
}

void BM_EveryPageColdVsFetchAll(benchmark::State& st) { every_page_vs_fetch_all(st, false); }
void BM_EveryPageWarmVsFetchAll(benchmark::State& st) { every_page_vs_fetch_all(st, true); }
BENCHMARK(BM_EveryPageColdVsFetchAll)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EveryPageWarmVsFetchAll)->Unit(benchmark::kMillisecond)->Iterations(5);

// The 100 newest messages opened one after another as the window opens them
// the first time (fetched, rendered, written through the cache): each
// iteration on a new state with an empty cache, the folder listed before on
// it, as a user opens them from the list.
void BM_HundredOpeningsVsRawFetches(benchmark::State& st) {
  WORLD_OR_SKIP();
  std::unique_ptr<MailState> state;
  std::vector<std::uint32_t> uids;
  auto listed = [&] {
    state = w->new_state(std::move(state), true);
    uids.clear();
    for (std::uint32_t offset = 0; offset < kOpened; offset += kPage) {
      auto page = block_on(commands::mail::mail_list_messages(*state, kUser, "INBOX", offset, kPage));
      if (!page) {
        st.SkipWithError(page.error().c_str());
        return 0;
      }
      for (const auto& m : page->messages) uids.push_back(m.uid);
    }
    return 0;
  };
  auto raw = w->raw_session();
  int n = 0;
  auto nothing = [] { return 0; };
  bench::run_paired(
      st, bench::Clock::wall, "client", listed,
      [&](int) {
        for (std::uint32_t uid : uids) {
          auto m = block_on(commands::mail::mail_get_message(*state, kUser, "INBOX", w->validity, uid, false));
          if (!m || m->offline) {
            st.SkipWithError(!m ? m.error().c_str() : m->offline->c_str());
            return;
          }
        }
      },
      "raw_floor", nothing,
      [&](int) {
        const std::string k = std::to_string(++n);
        if (block_on(bench::raw_exchange(raw, "E" + k, "EXAMINE \"INBOX\"")) < 0) st.SkipWithError("raw read failed");
        for (std::uint32_t uid : uids)
          if (block_on(bench::raw_exchange(raw, fmt::format("F{}-{}", k, uid),
                                           fmt::format("UID FETCH {} BODY.PEEK[]", uid))) < 0)
            st.SkipWithError("raw read failed");
      });
  st.counters["messages"] = static_cast<double>(uids.size());
}
BENCHMARK(BM_HundredOpeningsVsRawFetches)->Unit(benchmark::kMillisecond)->Iterations(10);

// A new process's state lists the whole folder cold, then opens the 100
// newest messages twice: the resident size's growth over the listing and
// over the openings (once their first pass is done), the time of each
// pass (the second answers the cache's renderings), and the cache's files as they stand after it (the log
// against the database: what the log keeps is disk the database does not
// need).
void BM_ListingAndOpeningsFootprint(benchmark::State& st) {
  WORLD_OR_SKIP();
  for (auto _ : st) {
    std::unique_ptr<MailState> state = w->new_state(nullptr, true);
    const long start_kib = test::status_kib("VmRSS:");
    every_page(*w, *state, st);
    const long listed_kib = test::status_kib("VmRSS:");
    std::vector<std::uint32_t> uids;
    for (std::uint32_t offset = 0; offset < kOpened; offset += kPage) {
      auto page = block_on(commands::mail::mail_list_messages(*state, kUser, "INBOX", offset, kPage));
      if (!page) {
        st.SkipWithError(page.error().c_str());
        return;
      }
      for (const auto& m : page->messages) uids.push_back(m.uid);
    }
    auto open_all = [&] {
      for (std::uint32_t uid : uids) {
        auto m = block_on(commands::mail::mail_get_message(*state, kUser, "INBOX", w->validity, uid, false));
        if (!m || m->offline) {
          st.SkipWithError(!m ? m.error().c_str() : m->offline->c_str());
          return false;
        }
      }
      return true;
    };
    const auto first = std::chrono::steady_clock::now();
    if (!open_all()) return;
    st.counters["first_pass_ms_each"] = seconds_since(first) * 1000 / static_cast<double>(uids.size());
    const long opened_kib = test::status_kib("VmRSS:");
    const auto again = std::chrono::steady_clock::now();
    if (!open_all()) return;
    st.counters["second_pass_ms_each"] = seconds_since(again) * 1000 / static_cast<double>(uids.size());
    st.counters["rss_listing_MiB"] = static_cast<double>(listed_kib - start_kib) / 1024;
    st.counters["rss_openings_MiB"] = static_cast<double>(opened_kib - listed_kib) / 1024;
    st.counters["rss_total_MiB"] = static_cast<double>(test::status_kib("VmRSS:") - start_kib) / 1024;
    auto dir = platform::paths::data_dir();
    if (!dir) {
      st.SkipWithError(dir.error().c_str());
      return;
    }
    auto size_of = [&](const char* suffix) {
      std::error_code ec;
      auto n = std::filesystem::file_size(*dir / (std::string(mail::cache::kFileName) + suffix), ec);
      return ec ? 0.0 : static_cast<double>(n) / 1e6;
    };
    st.counters["db_MB"] = size_of("");
    st.counters["log_MB"] = size_of("-wal");
    st.counters["files_over_db"] = size_of("") > 0 ? (size_of("") + size_of("-wal")) / size_of("") : 0;
  }
  st.counters["messages"] = w->total;
}
BENCHMARK(BM_ListingAndOpeningsFootprint)->Unit(benchmark::kMillisecond)->Iterations(1);

// What stays behind as openings go on: a new process's state lists the
// 1,000 newest messages, then opens them one after another (each the first
// time); the resident size's growth over the first 100 openings and over
// all 1,000 (from the listing's end), the growth per opening from the
// 100th on (0 when nothing is kept per message), and the threads left.
void BM_ThousandOpeningsFootprint(benchmark::State& st) {
  WORLD_OR_SKIP();
  constexpr std::uint32_t kMany = 1000;
  if (w->total < kMany) {
    st.SkipWithError("the folder holds fewer than 1,000 messages");
    return;
  }
  for (auto _ : st) {
    std::unique_ptr<MailState> state = w->new_state(nullptr, true);
    std::vector<std::uint32_t> uids;
    for (std::uint32_t offset = 0; offset < kMany; offset += kPage) {
      auto page = block_on(commands::mail::mail_list_messages(*state, kUser, "INBOX", offset, kPage));
      if (!page) {
        st.SkipWithError(page.error().c_str());
        return;
      }
      for (const auto& m : page->messages) uids.push_back(m.uid);
    }
    const long listed_kib = test::status_kib("VmRSS:");
    long hundred_kib = listed_kib;
    for (std::size_t i = 0; i < uids.size(); ++i) {
      auto m = block_on(commands::mail::mail_get_message(*state, kUser, "INBOX", w->validity, uids[i], false));
      if (!m || m->offline) {
        st.SkipWithError(!m ? m.error().c_str() : m->offline->c_str());
        return;
      }
      if (i + 1 == kOpened) hundred_kib = test::status_kib("VmRSS:");
    }
    const long all_kib = test::status_kib("VmRSS:");
    st.counters["rss_100_openings_MiB"] = static_cast<double>(hundred_kib - listed_kib) / 1024;
    st.counters["rss_1000_openings_MiB"] = static_cast<double>(all_kib - listed_kib) / 1024;
    st.counters["KiB_per_opening_after_100"] =
        static_cast<double>(all_kib - hundred_kib) / static_cast<double>(uids.size() - kOpened);
    st.counters["threads"] = static_cast<double>(test::status_kib("Threads:"));
  }
  st.counters["messages"] = w->total;
}
BENCHMARK(BM_ThousandOpeningsFootprint)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- neomutt on the same folder, where it is installed

extern "C" char** environ;

struct Run {
  double seconds = -1;
  double peak_mib = -1;  // the command's own peak resident size, where it was read
};

// `command` under script(1), which gives it a terminal, bounded to two
// minutes; its wall time. With `peak`, the command runs under GNU time,
// which is exec'd first and forks it: the command's peak resident size is
// then its own (a child started by vfork from here would count this
// process's pages as its peak, which Linux keeps across exec).
Run under_terminal(const std::string& command, bool peak = false) {
  const auto peak_file = world().tmp.path() / "peak.txt";
  std::filesystem::remove(peak_file);
  const std::string timed =
      peak && ::access("/usr/bin/time", X_OK) == 0 ? fmt::format("/usr/bin/time -f %M -o '{}' ", peak_file.string()) : "";
  const std::string bounded = "timeout --foreground 120 " + timed + command;
  const char* argv[] = {"script", "-qfc", bounded.c_str(), "/dev/null", nullptr};
  std::vector<std::string> env_text = {"TERM=xterm", "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                       "HOME=" + world().tmp.path().string()};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  Run out;
  if (posix_spawnp(&pid, "script", &io, nullptr, const_cast<char* const*>(argv), env.data()) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      out.seconds = seconds_since(start);
  }
  posix_spawn_file_actions_destroy(&io);
  // GNU time's last line is the peak in KiB (a line before it tells of a
  // status other than 0).
  std::ifstream in(peak_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      out.peak_mib = std::stod(line) / 1024;
  return out;
}

bool neomutt_installed() { return ::access("/usr/bin/neomutt", X_OK) == 0 && ::access("/usr/bin/script", X_OK) == 0; }

// neomutt reading the folder read-only, with keys pushed after the open;
// `cold` empties its header cache first (no body cache, as the client's
// openings fetch every body).
Run neomutt(World& w, const std::string& keys, bool cold, bool peak = false) {
  const auto dir = w.tmp.path() / "neomutt";
  if (cold) std::filesystem::remove_all(dir / "hcache");
  std::filesystem::create_directories(dir / "hcache");
  {
    std::ofstream rc(dir / "muttrc");
    rc << "set imap_user=\"" << kUser << "\"\nset imap_pass=\"" << kPassword << "\"\n"
       << "set header_cache=\"" << (dir / "hcache").string() << "/\"\n"
       << "set message_cachedir=\"\"\nset imap_check_subscribed=no\nset ssl_starttls=no\nset ssl_force_tls=no\n"
       << "set folder=\"" << dir.string() << "\"\n"
       << "set quit=yes\nset wait_key=no\nset sort=date\nset mail_check_stats=no\nset imap_passive=yes\n";
  }
  const std::string where = fmt::format("imap://{}:{}/INBOX", w.peer->plain_host(), w.peer->plain_port());
  return under_terminal(fmt::format("neomutt -n -R -F '{}' -f '{}' -e 'push {}<quit>'", (dir / "muttrc").string(),
                                    where, keys),
                        peak);
}

double hcache_mb(World& w) {
  double bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(w.tmp.path() / "neomutt" / "hcache", ec))
    if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
  return bytes / 1e6;
}

// The client's cold listing and its 100 openings, as the rows above make
// them, beside neomutt's cold and warm open and its 100 displays (timed as
// the open with the keys less the bare open: neomutt pushes the keys once
// the folder is read), and the memory each takes for the same work.
// Medians over the iterations.
void BM_BesideNeomutt(benchmark::State& st) {
  WORLD_OR_SKIP();
  if (!neomutt_installed()) {
    st.SkipWithError("neomutt is not installed");
    return;
  }
  std::string displays = "<last-entry>";
  for (std::uint32_t i = 0; i < kOpened; ++i) displays += "<display-message><exit><previous-entry>";
  std::vector<double> cold, warm, shown, client_cold, client_open, neomutt_peak, neomutt_open_peak,
      client_growth, client_open_growth;
  double hcache = 0;
  for (auto _ : st) {
    const Run c = neomutt(*w, "", true, true);
    if (c.peak_mib >= 0) neomutt_open_peak.push_back(c.peak_mib);
    hcache = hcache_mb(*w);
    const Run h = neomutt(*w, "", false);
    const Run d = neomutt(*w, displays, false);
    if (c.seconds < 0 || h.seconds < 0 || d.seconds < 0) {
      st.SkipWithError("neomutt did not end well within its bound");
      return;
    }
    cold.push_back(c.seconds);
    warm.push_back(h.seconds);
    shown.push_back(d.seconds - h.seconds);
    // The same work as the client's below in one run, for its peak.
    const Run m = neomutt(*w, displays, true, true);
    if (m.peak_mib >= 0) neomutt_peak.push_back(m.peak_mib);

    std::unique_ptr<MailState> state = w->new_state(nullptr, true);
    const long rss_before = test::status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    every_page(*w, *state, st);
    client_cold.push_back(seconds_since(t0));
    std::vector<std::uint32_t> uids;
    for (std::uint32_t offset = 0; offset < kOpened; offset += kPage) {
      auto page = block_on(commands::mail::mail_list_messages(*state, kUser, "INBOX", offset, kPage));
      if (!page) {
        st.SkipWithError(page.error().c_str());
        return;
      }
      for (const auto& m : page->messages) uids.push_back(m.uid);
    }
    const long rss_listed = test::status_kib("VmRSS:");
    t0 = std::chrono::steady_clock::now();
    for (std::uint32_t uid : uids) {
      auto m = block_on(commands::mail::mail_get_message(*state, kUser, "INBOX", w->validity, uid, false));
      if (!m || m->offline) {
        st.SkipWithError(!m ? m.error().c_str() : m->offline->c_str());
        return;
      }
    }
    client_open.push_back(seconds_since(t0));
    const long rss_opened = test::status_kib("VmRSS:");
    client_growth.push_back(static_cast<double>(rss_opened - rss_before) / 1024);
    client_open_growth.push_back(static_cast<double>(rss_opened - rss_listed) / 1024);
  }
  st.counters["neomutt_cold_s"] = bench::median(cold);
  st.counters["neomutt_warm_s"] = bench::median(warm);
  st.counters["neomutt_100_displays_s"] = bench::median(shown);
  st.counters["neomutt_hcache_MB"] = hcache;
  st.counters["client_cold_s"] = bench::median(client_cold);
  st.counters["client_100_openings_s"] = bench::median(client_open);
  st.counters["cold_over_neomutt"] = bench::median(client_cold) / bench::median(cold);
  st.counters["openings_over_neomutt"] = bench::median(client_open) / bench::median(shown);
  // Memory for the same work, a cold listing and the 100 openings: the
  // client's growth (the first iteration's is a new process's own; later
  // ones reuse what the allocator kept) beside neomutt's whole peak.
  if (!client_growth.empty()) st.counters["client_growth_first_MiB"] = client_growth.front();
  st.counters["client_growth_median_MiB"] = bench::median(client_growth);
  // neomutt's own peak for the open alone and with the displays: what the
  // displays add to it is set beside the client's growth over its openings.
  if (!client_open_growth.empty()) st.counters["client_openings_growth_first_MiB"] = client_open_growth.front();
  if (!neomutt_peak.empty() && !client_growth.empty()) {
    st.counters["neomutt_peak_MiB"] = bench::median(neomutt_peak);
    st.counters["growth_over_neomutt_peak"] = client_growth.front() / bench::median(neomutt_peak);
  }
  if (!neomutt_open_peak.empty()) st.counters["neomutt_open_peak_MiB"] = bench::median(neomutt_open_peak);
  st.counters["messages"] = w->total;
}
BENCHMARK(BM_BesideNeomutt)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ten pages of a folder of 20,000 messages (a copy of the stored one, made
// for the iteration) listed through the mail commands on a warm cache and a
// kept connection: with nothing changed, and after another client expunged
// 6,000 of them (every third of the oldest 18,000, so that every page of the
// old listing lost some). The commands go through a relay that counts them.
// Then every page is listed again, the sweep of what the deletions left in
// the file is run (timed, with its longest step: what another command may
// wait behind it), and the cache file is set beside a fresh cache of the
// remaining 14,000 listed whole.
void BM_TenPagesAfterDeletionsVsUnchanged(benchmark::State& st) {
  WORLD_OR_SKIP();
  test::RecordingRelay relay(w->peer->plain_host(), w->peer->plain_port());
  MailAccount relayed = w->account();
  relayed.id = "p0r";
  relayed.imap = {"127.0.0.1", relay.port(), shared::mail::MailSecurity::Plain};
  if (!block_on(mail::accounts::save({w->account(), relayed})) ||
      !block_on(mail::accounts::set_password(relayed.id, kPassword, mail::accounts::binding_of(relayed)))) {
    st.SkipWithError("the relayed account was not saved");
    return;
  }
  const std::uint32_t total = w->total;
  const std::uint32_t deleted = std::min<std::uint32_t>(6'000, total * 3 / 10);
  auto wal_bytes = [] {
    std::error_code ec;
    auto size =
        std::filesystem::file_size(*platform::paths::data_dir() / (std::string(mail::cache::kFileName) + "-wal"), ec);
    return ec ? std::uintmax_t{0} : size;
  };
  auto cache_bytes = [] {
    auto dir = platform::paths::data_dir();
    std::uintmax_t n = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      auto size = std::filesystem::file_size(*dir / (std::string(mail::cache::kFileName) + suffix), ec);
      if (!ec) n += size;
    }
    return static_cast<double>(n);
  };
  double unchanged_s = 0, after_s = 0, unchanged_q = 0, after_q = 0, after_bytes = 0, fresh_bytes = 0;
  double unswept_bytes = 0, sweep_s = 0, longest_step_s = 0, sweep_steps = 0;
  std::vector<double> unchanged_all, after_all, first_page_all, server_all;
  int round = 0;
  for (auto _ : st) {
    const std::string folder = fmt::format("Copia{}", ++round);
    {
      auto s = w->raw_session();
      if (!block_on(s.command(fmt::format("CREATE \"{}\"", folder))) || !block_on(s.examine("INBOX")) ||
          !block_on(s.command(fmt::format("UID COPY 1:* \"{}\"", folder)))) {
        st.SkipWithError("the copy of the folder failed");
        return;
      }
    }
    std::unique_ptr<MailState> state = w->new_state(nullptr, true);
    // No sweep of its own within the row: the row runs it where it measures.
    if (auto cache = block_on(state->cache())) cache->set_sweep_timings({std::chrono::hours(1)});
    double first_page_s = 0;
    auto list = [&](std::uint32_t pages) {
      for (std::uint32_t p = 0; p < pages; ++p) {
        const auto at = std::chrono::steady_clock::now();
        auto page = block_on(commands::mail::mail_list_messages(*state, relayed.id, folder, p * kPage, kPage));
        if (p == 0) first_page_s = seconds_since(at);
        if (!page || page->offline) return false;
        if (page->offset + kPage >= page->total) break;
      }
      return true;
    };
    auto ten = [&](double& seconds, double& sent) {
      const std::size_t mark = relay.client_lines().size();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = list(10);
      seconds = seconds_since(start);
      sent = static_cast<double>(relay.client_lines().size() - mark);
      return ok;
    };
    if (!list(total / kPage + 1) || !ten(unchanged_s, unchanged_q)) {
      st.SkipWithError("a listing failed");
      return;
    }
    // A session of its own with the folder open, as the client's kept
    // selection has it: it sends the first page's first request after the
    // ten pages, to time the server's part of that page alone.
    auto floor_session = w->raw_session();
    const bool floor_ready =
        block_on(bench::raw_exchange(floor_session, "V1", "ENABLE QRESYNC")) >= 0 &&
        block_on(bench::raw_exchange(floor_session, "V2", fmt::format("EXAMINE \"{}\"", folder))) >= 0;
    {
      auto s = w->raw_session();
      std::string set;
      for (std::uint32_t uid = 1; uid <= deleted * 3; uid += 3) set += (set.empty() ? "" : ",") + std::to_string(uid);
      if (!block_on(s.select(folder)) ||
          !block_on(s.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", set))) ||
          !block_on(s.command("EXPUNGE"))) {
        st.SkipWithError("the expunge failed");
        return;
      }
    }
    const std::size_t after_mark = relay.client_lines().size();
    if (!ten(after_s, after_q)) {
      st.SkipWithError("a listing after the expunge failed");
      return;
    }
    st.SetIterationTime(after_s);
    first_page_all.push_back(first_page_s);
    // The server's own part of the first page: the first request the
    // client sent for it (which the expunges answer first, as VANISHED),
    // sent raw on the session that had the folder open before them (-1 when
    // that failed).
    {
      const auto lines = relay.client_lines();
      double server_s = -1;
      if (floor_ready && after_mark < lines.size()) {
        std::string request = lines[after_mark].substr(lines[after_mark].find(' ') + 1);
        while (!request.empty() && (request.back() == '\r' || request.back() == '\n')) request.pop_back();
        if (round == 1) std::fprintf(stderr, "first request after the expunge: %.160s\n", request.c_str());
        const auto at = std::chrono::steady_clock::now();
        if (block_on(bench::raw_exchange(floor_session, "V3", request)) >= 0) server_s = seconds_since(at);
      }
      server_all.push_back(server_s);
    }
    if (!list(total / kPage + 1)) {
      st.SkipWithError("the listing again failed");
      return;
    }
    // The sweep that the cache runs by itself once deletions stop, run
    // here at once, step by step as its jobs do: the file is measured after it.
    unswept_bytes = cache_bytes();
    {
      auto cache = block_on(state->cache());
      const auto start = std::chrono::steady_clock::now();
      for (longest_step_s = 0, sweep_steps = 0;; ++sweep_steps) {
        const auto at = std::chrono::steady_clock::now();
        auto more = block_on(cache->run([](mail::cache::MailCache& c) { return c.sweep_step(); }));
        longest_step_s = std::max(longest_step_s, seconds_since(at));
        if (!more) {
          st.SkipWithError(more.error().c_str());
          return;
        }
        if (!*more) break;
      }
      sweep_s = seconds_since(start);
    }
    after_bytes = cache_bytes();
    state = w->new_state(std::move(state), true);
    if (!list(total / kPage + 1)) {
      st.SkipWithError("the fresh listing failed");
      return;
    }
    // A listing leaves the log longer than other writes do and truncates it
    // once it has stopped for a while: the file is measured after that, as
    // the one after the deletions is measured after its sweep.
    for (const auto start = std::chrono::steady_clock::now();
         wal_bytes() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fresh_bytes = cache_bytes();
    unchanged_all.push_back(unchanged_s);
    after_all.push_back(after_s);
    state.reset();
    auto s = w->raw_session();
    (void)block_on(s.command(fmt::format("DELETE \"{}\"", folder)));
  }
  // Medians over the iterations; the rest is the last iteration's.
  unchanged_s = bench::median(unchanged_all);
  after_s = bench::median(after_all);
  st.counters["unchanged_s"] = unchanged_s;
  st.counters["after_s"] = after_s;
  st.counters["time_ratio"] = unchanged_s > 0 ? after_s / unchanged_s : 0;
  // The first page after the deletions, and the server's answer alone to
  // the request of it that read the UIDs gone.
  st.counters["after_first_page_s"] = bench::median(first_page_all);
  st.counters["server_vanished_s"] = bench::median(server_all);
  st.counters["unchanged_commands"] = unchanged_q;
  st.counters["after_commands"] = after_q;
  st.counters["cache_after_MB"] = after_bytes / 1e6;
  st.counters["cache_fresh_MB"] = fresh_bytes / 1e6;
  st.counters["cache_unswept_MB"] = unswept_bytes / 1e6;
  st.counters["sweep_s"] = sweep_s;
  st.counters["sweep_steps"] = sweep_steps;
  st.counters["sweep_longest_step_s"] = longest_step_s;
  st.counters["cache_ratio"] = fresh_bytes > 0 ? after_bytes / fresh_bytes : 0;
}
BENCHMARK(BM_TenPagesAfterDeletionsVsUnchanged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
