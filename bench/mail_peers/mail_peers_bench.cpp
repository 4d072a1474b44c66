// A folder of 20,000 messages on loopback Dovecot, read as a user reads it,
// each beside the protocol's floor on the same folder:
//   every page of 50 through the cache's write-through, cold (a new session
//   and an empty cache) and warm (the session and the cache of the last
//   listing)  vs  one EXAMINE and one FETCH 1:* of the same items, raw;
//   the 100 newest messages opened one after another  vs  one EXAMINE and
//   100 UID FETCH BODY.PEEK[], raw.
// Each iteration one of each side; the ratio of the medians is the figure.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "../paired.hpp"
#include "../raw_imap.hpp"
#include "mail/cache/offline.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "mail/service/service.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace vrem;
using platform::block_on;
using shared::mail::MailAccount;

constexpr std::uint32_t kFolder = 20'000;
constexpr std::uint32_t kPage = 50;
constexpr const char* kSummaryItems = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";

// A message as mail commonly comes: a few addressees, a reply header, a
// text body of a couple of KB.
std::string message(std::uint32_t n) {
  std::string text = fmt::format(
      "From: Pessoa {0} <pessoa{0}@example.com>\r\nTo: Ana <ana@example.com>, Bruno <bruno@example.com>\r\n"
      "Cc: equipe@example.com\r\nSubject: Relatório semanal {0} do projeto\r\n"
      "Date: Mon, 6 May 2024 10:{1:02}:00 -0300\r\nMessage-ID: <m{0}@example.com>\r\n"
      "In-Reply-To: <m{2}@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
      n, n % 60, n > 1 ? n - 1 : 1);
  while (text.size() < 2000) text += "Segue o andamento das tarefas desta semana, com os números do período.\r\n";
  return text;
}

struct World {
  World() : peer(options()) {
    auto s = block_on(mail::imap::login_once(account(), mail::auth::PasswordCredential{"pw-p0"}));
    if (!s) throw std::runtime_error(s.error().text());
    for (std::uint32_t n = 1; n <= kFolder; ++n)
      if (!block_on(mail::ops::append(*s, "INBOX", "", message(n)))) throw std::runtime_error("APPEND failed");
    auto box = block_on(s->examine("INBOX"));
    validity = box && box->uidvalidity ? *box->uidvalidity : 0;
    uidnext = box && box->uidnext ? *box->uidnext : kFolder + 1;
  }
  static test::DovecotOptions options() {
    test::DovecotOptions o;
    o.users = {{"p0", "pw-p0"}};
    return o;
  }
  MailAccount account() const {
    MailAccount a;
    a.id = "p0";
    a.username = "p0";
    a.imap = {peer.plain_host(), peer.plain_port(), shared::mail::MailSecurity::Plain};
    return a;
  }
  static mail::auth::Auth login() { return mail::auth::Auth::password("pw-p0"); }
  mail::imap::Session raw_session() const {
    auto s = block_on(mail::imap::login_once(account(), mail::auth::PasswordCredential{"pw-p0"}));
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }

  test::DovecotPeer peer;
  test::TempDir tmp{"mail-peers-bench"};
  std::uint32_t validity = 0, uidnext = 0;
};

World& world() {
  static World w;
  return w;
}

namespace offline = mail::offline;
namespace service = mail::service;

// Every page of the folder, newest first, through the cache's write-through.
void every_page(World& w, mail::imap::SessionCache& sessions, const offline::Cache& cache, benchmark::State& st) {
  for (std::uint32_t offset = 0; offset < kFolder; offset += kPage) {
    auto page = block_on(offline::list_messages(
        cache, "p0", "INBOX", offset, kPage,
        service::list_messages(sessions, w.account(), w.login(), "INBOX", offset, kPage)));
    if (!page || page->messages.size() != kPage) {
      st.SkipWithError(page ? "short page" : page.error().c_str());
      return;
    }
  }
}

// The floor: what Python's imaplib does for the same items, one EXAMINE and
// one FETCH of the whole folder, read as bytes.
void fetch_all(mail::imap::Session& s, int n, benchmark::State& st) {
  const std::string k = std::to_string(n);
  if (block_on(bench::raw_exchange(s, "E" + k, "EXAMINE \"INBOX\"")) < 0 ||
      block_on(bench::raw_exchange(s, "F" + k, fmt::format("FETCH 1:* {}", kSummaryItems))) < 0)
    st.SkipWithError("raw read failed");
}

void BM_EveryPageColdVsFetchAll(benchmark::State& st) {
  auto& w = world();
  int n = 0, files = 0;
  std::optional<mail::imap::SessionCache> sessions;
  std::optional<offline::Cache> cache;
  std::optional<mail::imap::Session> raw;
  bench::run_paired(
      st, bench::Clock::wall, "client",
      [&] {
        sessions.reset();
        sessions.emplace();
        cache.reset();
        auto opened = mail::cache::MailCache::open(w.tmp.path() / fmt::format("cold-{}.sqlite", ++files));
        cache.emplace(std::move(*opened));
        return 0;
      },
      [&](int) { every_page(w, *sessions, *cache, st); },
      "imaplib_floor",
      [&] {
        raw.reset();
        return 0;
      },
      [&](int) {
        raw.emplace(w.raw_session());
        fetch_all(*raw, ++n, st);
      });
}
BENCHMARK(BM_EveryPageColdVsFetchAll)->Iterations(4);

void BM_EveryPageWarmVsFetchAll(benchmark::State& st) {
  auto& w = world();
  mail::imap::SessionCache sessions;
  auto opened = mail::cache::MailCache::open(w.tmp.path() / "warm.sqlite");
  offline::Cache cache(std::move(*opened));
  every_page(w, sessions, cache, st);
  auto raw = w.raw_session();
  int n = 0;
  auto nothing = [] { return 0; };
  bench::run_paired(
      st, bench::Clock::wall, "client", nothing, [&](int) { every_page(w, sessions, cache, st); }, "imaplib_floor",
      nothing, [&](int) { fetch_all(raw, ++n, st); });
}
BENCHMARK(BM_EveryPageWarmVsFetchAll)->Iterations(4);

// The same warm listing beside one in which the session forgets its
// selection before each page, so that every page opens the folder again
// with EXAMINE, as each page did before the selection was kept (forgetting
// costs a NOOP, which the kept selection's page sends as well).
void BM_EveryPageWarmKeptVsExaminedEach(benchmark::State& st) {
  auto& w = world();
  mail::imap::SessionCache sessions;
  auto opened = mail::cache::MailCache::open(w.tmp.path() / "warm-each.sqlite");
  offline::Cache cache(std::move(*opened));
  every_page(w, sessions, cache, st);
  auto examined_each = [&] {
    for (std::uint32_t offset = 0; offset < kFolder; offset += kPage) {
      auto online = [](mail::imap::SessionCache& sessions, MailAccount account, std::uint32_t offset)
          -> offline::Online<shared::mail::MailPage> {
        auto page = co_await sessions.run(
            std::move(account), World::login(), std::chrono::seconds(30),
            [offset](mail::imap::Session& s) -> asio::awaitable<mail::ops::MailResult<shared::mail::MailPage>> {
              (void)co_await s.command("NOOP");  // forgets the selection
              co_return co_await mail::ops::list_messages(s, "p0", "INBOX", offset, kPage);
            });
        if (!page) co_return fail(page.error().text());
        co_return std::move(*page);
      };
      auto page = block_on(offline::list_messages(cache, "p0", "INBOX", offset, kPage, online(sessions, w.account(), offset)));
      if (!page || page->messages.size() != kPage) {
        st.SkipWithError(page ? "short page" : page.error().c_str());
        return;
      }
    }
  };
  auto nothing = [] { return 0; };
  bench::run_paired(
      st, bench::Clock::wall, "client", nothing, [&](int) { every_page(w, sessions, cache, st); }, "examined_each",
      nothing, [&](int) { examined_each(); });
}
BENCHMARK(BM_EveryPageWarmKeptVsExaminedEach)->Iterations(4);

// The 100 newest messages opened one after another as the window opens them
// (marked read, rendered, written through the cache), on a warm session.
void BM_HundredOpeningsVsRawFetches(benchmark::State& st) {
  auto& w = world();
  mail::imap::SessionCache sessions;
  auto opened = mail::cache::MailCache::open(w.tmp.path() / "openings.sqlite");
  offline::Cache cache(std::move(*opened));
  auto raw = w.raw_session();
  int n = 0;
  const std::uint32_t newest = w.uidnext - 1;
  auto nothing = [] { return 0; };
  bench::run_paired(
      st, bench::Clock::wall, "client", nothing,
      [&](int) {
        for (std::uint32_t uid = newest; uid > newest - 100; --uid) {
          auto m = block_on(offline::get_message(
              cache, {"p0", "INBOX", w.validity, uid}, false,
              service::get_message(sessions, w.account(), w.login(), "INBOX", w.validity, uid, false)));
          if (!m) {
            st.SkipWithError(m.error().c_str());
            return;
          }
        }
      },
      "raw_floor", nothing,
      [&](int) {
        const std::string k = std::to_string(++n);
        if (block_on(bench::raw_exchange(raw, "E" + k, "EXAMINE \"INBOX\"")) < 0) st.SkipWithError("raw read failed");
        for (std::uint32_t uid = newest; uid > newest - 100; --uid)
          if (block_on(bench::raw_exchange(raw, fmt::format("F{}-{}", k, uid),
                                           fmt::format("UID FETCH {} BODY.PEEK[]", uid))) < 0)
            st.SkipWithError("raw read failed");
      });
}
BENCHMARK(BM_HundredOpeningsVsRawFetches)->Iterations(10);

}  // namespace
