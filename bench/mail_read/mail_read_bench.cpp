// Reading mail against loopback Dovecot: each measured path beside the bare
// transport operation on the same warm session.
//   a listing of 50 as mail_list_messages makes it (the cache's copy read
//   beside the server, the page written through)  vs  service::page
//   the offline answer with the port closed on 100,000 cached summaries  vs  MailCache::page
//   the unified inbox of 3 accounts, limit 200  vs  one account's page of 200
//   get_message of 50 KB (and 1 MB)  vs  fetch_raw + render
// and the unified inbox and the 1 MB message once more (opened the first
// time, and again), each iteration one of each side; and the server's floor of the unified inbox: three raw pages
// at once beside one.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>

#include "../paired.hpp"
#include "../raw_imap.hpp"
#include "mail/cache/offline.hpp"
#include "mail/imap/login.hpp"
#include "mail/mime/render.hpp"
#include "mail/service/service.hpp"
#include "mail/service/unified.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace vrem;
using platform::block_on;
using shared::mail::MailAccount;

struct World {
  World() : peer(options()), sessions() {
    for (int u = 0; u < 3; ++u) {
      std::string user = "u" + std::to_string(u);
      for (int i = 0; i < 220; ++i) peer.append(user, "INBOX", message(i, 200));
    }
    big50 = peer.append("u0", "INBOX", message(1, 50'000));
    big1m = peer.append("u0", "INBOX", message(2, 1'000'000));
    auto s = block_on(sessions.run(account(0), login(0), std::chrono::seconds(30),
                                   [](mail::imap::Session& s) { return mail::ops::select_checked(s, "INBOX", 0); }));
    (void)s;
    auto box = block_on(mail::service::page(sessions, account(0), login(0), "INBOX", 0, 1));
    validity = box && !box->messages.empty() ? box->messages[0].uidvalidity : 0;
    auto c = mail::cache::MailCache::open(tmp.path() / "mail-cache.sqlite");
    cache = std::move(*c);
    auto big = mail::cache::MailCache::open(tmp.path() / "big.sqlite");
    large = std::move(*big);
    shared::mail::MailPage page;
    for (std::uint32_t i = 1; i <= 100'000; ++i) {
      shared::mail::MailSummary m;
      m.account_id = "closed";
      m.folder = "INBOX";
      m.uidvalidity = 1;
      m.uid = i;
      m.subject = "Assunto " + std::to_string(i);
      m.date = "2024-05-01T10:00:00Z";
      page.messages.push_back(std::move(m));
    }
    (void)large->put_page("closed", "INBOX", page);
  }
  static test::DovecotOptions options() {
    test::DovecotOptions o;
    o.users = {{"u0", "pw-u0"}, {"u1", "pw-u1"}, {"u2", "pw-u2"}};
    return o;
  }
  static std::string message(int n, std::size_t body) {
    std::string text = "From: Ana <ana@example.com>\r\nSubject: m" + std::to_string(n) + "\r\n\r\n";
    while (text.size() < body) text += "linha de texto do corpo da mensagem, repetida\r\n";
    return text;
  }
  MailAccount account(int u) const {
    MailAccount a;
    a.id = "u" + std::to_string(u);
    a.username = a.id;
    a.imap = {peer.plain_host(), peer.plain_port(), shared::mail::MailSecurity::Plain};
    return a;
  }
  static mail::auth::Auth login(int u) { return mail::auth::Auth::password("pw-u" + std::to_string(u)); }
  MailAccount closed() const {
    MailAccount a;
    a.id = "closed";
    a.username = "x";
    a.imap = {"127.0.0.1", test::free_port(), shared::mail::MailSecurity::Plain};
    return a;
  }

  test::DovecotPeer peer;
  mail::imap::SessionCache sessions;
  test::TempDir tmp{"mail-read-bench"};
  std::optional<mail::cache::MailCache> cache, large;
  std::uint32_t validity = 0, big50 = 0, big1m = 0;
};

namespace service = mail::service;
namespace offline = mail::offline;

World& world() {
  static World w;
  return w;
}

void BM_ServicePage(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(block_on(service::page(w.sessions, w.account(0), w.login(0), "INBOX", 0, 50)));
}
BENCHMARK(BM_ServicePage)->UseRealTime();

// The listing as the command makes it: the folder's copy read beside the
// server, the page written through, or the copy answered when the server fails.
Result<shared::mail::MailPage> listed(World& w, const std::optional<mail::cache::MailCache>& cache,
                                      const MailAccount& account, int user) {
  return block_on(offline::list_synced(cache, account.id, "INBOX", 0, 50, [&](std::shared_ptr<mail::KnownFolder> known) {
    return service::list_messages_synced(w.sessions, account, w.login(user), "INBOX", 0, 50, std::move(known));
  }));
}

void BM_OfflineListMessages(benchmark::State& st) {
  auto& w = world();
  const auto account = w.account(0);
  for (auto _ : st) benchmark::DoNotOptimize(listed(w, w.cache, account, 0));
}
BENCHMARK(BM_OfflineListMessages)->UseRealTime();

void BM_CachePage100k(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st)
    benchmark::DoNotOptimize(block_on(w.large->run([](mail::cache::MailCache& c) { return c.page("closed", "INBOX", 0, 50); })));
}
BENCHMARK(BM_CachePage100k)->UseRealTime();

void BM_OfflineClosedPort100k(benchmark::State& st) {
  auto& w = world();
  auto closed = w.closed();
  for (auto _ : st) benchmark::DoNotOptimize(listed(w, w.large, closed, 0));
}
BENCHMARK(BM_OfflineClosedPort100k)->UseRealTime();

void slowest_page(World& w) {
  benchmark::DoNotOptimize(block_on(service::page(w.sessions, w.account(2), w.login(2), "INBOX", 0, 200)));
}

void unified(World& w) {
  std::vector<service::AccountPair> pairs;
  for (int u = 0; u < 3; ++u) pairs.push_back({w.account(u), w.login(u)});
  auto outcomes = block_on(service::list_unified(w.sessions, std::move(pairs), 200));
  std::vector<std::vector<shared::mail::MailSummary>> lists;
  std::vector<std::pair<std::string, shared::mail::MailPage>> answered;
  for (auto& o : outcomes)
    if (o.result) {
      answered.emplace_back(o.account_id, *o.result);
      lists.push_back(std::move(o.result->messages));
    }
  benchmark::DoNotOptimize(service::merge_unified(std::move(lists), 200));
  benchmark::DoNotOptimize(block_on(offline::list_unified(w.cache, std::move(answered), {}, 200)));
}

void BM_SlowestPage200(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) slowest_page(w);
}
BENCHMARK(BM_SlowestPage200)->UseRealTime();

void BM_Unified3x200(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) unified(w);
}
BENCHMARK(BM_Unified3x200)->UseRealTime();

void fetch_render_once(World& w, std::uint32_t uid) {
  auto raw = block_on(service::fetch_raw(w.sessions, w.account(0), w.login(0), "INBOX", w.validity, uid, false));
  benchmark::DoNotOptimize(block_on(service::render(std::make_shared<const std::string>(std::move(raw->raw)),
                                                    raw->summary, nullptr)));
}
// As mail_get_message makes it: a copy in the cache is answered with the
// server's flags.
void get_message_once(World& w, std::uint32_t uid) {
  benchmark::DoNotOptimize(block_on(offline::get_message(
      w.cache, {"u0", "INBOX", w.validity, uid}, false,
      service::get_message(w.sessions, w.account(0), w.login(0), "INBOX", w.validity, uid, false),
      [&w, uid] { return service::opened_again(w.sessions, w.account(0), w.login(0), "INBOX", w.validity, uid); })));
}
void fetch_render(benchmark::State& st, std::uint32_t uid) {
  auto& w = world();
  for (auto _ : st) fetch_render_once(w, uid);
}
void get_message(benchmark::State& st, std::uint32_t uid) {
  auto& w = world();
  for (auto _ : st) get_message_once(w, uid);
}
void BM_FetchRender50K(benchmark::State& st) { fetch_render(st, world().big50); }
void BM_GetMessage50K(benchmark::State& st) { get_message(st, world().big50); }
void BM_FetchRender1M(benchmark::State& st) { fetch_render(st, world().big1m); }
void BM_GetMessage1M(benchmark::State& st) { get_message(st, world().big1m); }
BENCHMARK(BM_FetchRender50K)->UseRealTime();
BENCHMARK(BM_GetMessage50K)->UseRealTime();
BENCHMARK(BM_FetchRender1M)->UseRealTime();
BENCHMARK(BM_GetMessage1M)->UseRealTime();

// The rows above in pairs, in turn on the same sessions: a swing of the
// machine or of the server falls on both sides alike.
void BM_UnifiedVsSlowestPage(benchmark::State& st) {
  auto& w = world();
  auto nothing = [] { return 0; };
  vrem::bench::run_paired(
      st, vrem::bench::Clock::wall, "unified", nothing, [&](int) { unified(w); }, "page", nothing,
      [&](int) { slowest_page(w); });
}
BENCHMARK(BM_UnifiedVsSlowestPage)->Iterations(200);

// The first opening of the message: its cached copy is removed before each
// one (untimed), so that it is fetched, rendered and stored.
void BM_GetMessageVsFetchRender1M(benchmark::State& st) {
  auto& w = world();
  auto nothing = [] { return 0; };
  auto uncached = [&] {
    (void)block_on(w.cache->run(
        [&](mail::cache::MailCache& c) { return c.remove({"u0", "INBOX", w.validity, w.big1m}); }));
    return 0;
  };
  vrem::bench::run_paired(
      st, vrem::bench::Clock::wall, "get_message", uncached, [&](int) { get_message_once(w, w.big1m); },
      "fetch_render", nothing, [&](int) { fetch_render_once(w, w.big1m); });
}
BENCHMARK(BM_GetMessageVsFetchRender1M)->Iterations(200);

// The message opened again, its copy in the cache, beside the same floor.
void BM_GetMessageAgainVsFetchRender1M(benchmark::State& st) {
  auto& w = world();
  auto nothing = [] { return 0; };
  get_message_once(w, w.big1m);
  vrem::bench::run_paired(
      st, vrem::bench::Clock::wall, "get_message_again", nothing, [&](int) { get_message_once(w, w.big1m); },
      "fetch_render", nothing, [&](int) { fetch_render_once(w, w.big1m); });
}
BENCHMARK(BM_GetMessageAgainVsFetchRender1M)->Iterations(200);

// The server's own floor for the unified inbox: the commands of a page of
// 200 (EXAMINE, then FETCH of the newest 200 summaries) written raw and read
// as bytes, on the three accounts' connections at once beside one account's
// alone. Nothing is parsed: what the server spends on three pages at once.
void BM_ServerThreePagesVsOne(benchmark::State& st) {
  auto& w = world();
  std::vector<mail::imap::Session> raw;
  for (int u = 0; u < 3; ++u) {
    auto s = block_on(mail::imap::login_once(w.account(u), mail::auth::PasswordCredential{"pw-u" + std::to_string(u)}));
    if (!s) {
      st.SkipWithError(s.error().text().c_str());
      return;
    }
    raw.push_back(std::move(*s));
  }
  int n = 0;
  // u0 holds the two large messages besides its 220.
  auto page = [&n](mail::imap::Session& s, std::uint32_t exists) -> asio::awaitable<std::int64_t> {
    const std::string k = std::to_string(++n);
    if (co_await vrem::bench::raw_exchange(s, "E" + k, "EXAMINE \"INBOX\"") < 0) co_return -1;
    co_return co_await vrem::bench::raw_exchange(
        s, "F" + k,
        "FETCH " + std::to_string(exists - 199) + ":" + std::to_string(exists) +
            " (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)");
  };
  auto exists = [](int u) { return std::uint32_t{220} + (u == 0 ? 2u : 0u); };
  auto nothing = [] { return 0; };
  vrem::bench::run_paired(
      st, vrem::bench::Clock::wall, "three", nothing,
      [&](int) {
        std::vector<std::future<std::int64_t>> all;
        for (int u = 0; u < 3; ++u)
          all.push_back(asio::co_spawn(platform::io(), page(raw[u], exists(u)), asio::use_future));
        for (auto& f : all)
          if (f.get() < 0) st.SkipWithError("read failed");
      },
      "one", nothing, [&](int) {
        if (block_on(page(raw[2], exists(2))) < 0) st.SkipWithError("read failed");
      });
}
BENCHMARK(BM_ServerThreePagesVsOne)->Iterations(200);

}  // namespace
