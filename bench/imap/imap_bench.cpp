// IMAP engine: parse throughput of captured FETCH responses, and a page
// fetch of 10,000 summaries from Dovecot over TLS against reading the same
// answer off the same kind of connection without parsing it. The operations
// through the session runner (pages of 50, folder counts, a 25 MB message)
// against the same commands written raw, and what a page, an opened message
// and a new-mail check add to the peak memory when a scripted server floods
// their answers, and what each other command adds when flooded so.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../paired.hpp"
#include "../raw_imap.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/news.hpp"
#include "mail/imap/ops.hpp"
#include "mail/imap/session_cache.hpp"
#include "platform/runtime.hpp"
#include "support/delay_relay.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"
#include "support/scripted_server.hpp"

namespace imap = vrem::mail::imap;

namespace {

using vrem::test::status_kib;


// Minor page faults of the whole process so far.
long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// CPU time of the whole process so far (every thread, user and system), in
// milliseconds: on a busy machine a steadier measure than the wall clock.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VREM_TEST_DATA) + "/imap/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ParseFetchResponses(benchmark::State& state) {
  std::string one = fixture("fetch_nested.txt");
  std::string buf;
  for (int i = 0; i < 2000; ++i) buf += one;
  for (auto _ : state) {
    imap::Framer framer;
    std::string_view rest = buf;
    std::size_t count = 0;
    while (!rest.empty()) {
      auto frame = framer.scan(rest, {});
      if (frame.state != imap::Framer::Frame::State::Done) break;
      auto r = imap::parse_response(rest.substr(0, frame.length));
      benchmark::DoNotOptimize(r);
      count += r.has_value();
      rest.remove_prefix(frame.length);
    }
    if (count != 2000) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_ParseFetchResponses)->Unit(benchmark::kMillisecond);

constexpr int message_count = 10000;
constexpr const char* items = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";

// Dovecot with one user holding 10,000 small multipart messages, written
// straight into the maildir (Dovecot indexes them on first SELECT).
vrem::test::DovecotPeer& peer() {
  static vrem::test::DovecotPeer& p = [] -> vrem::test::DovecotPeer& {
    auto& d = vrem::test::shared_peer<vrem::test::DovecotPeer>();
    d.add_user({"bench", "bench-pw"});
    d.append("bench", "INBOX", "Subject: seed\r\n\r\nseed\r\n");
    auto dir = d.maildir("bench");
    struct stat st{};
    ::stat(dir.c_str(), &st);
    for (int i = 0; i < message_count; ++i) {
      auto path = dir / "new" / ("1700000000.M" + std::to_string(i) + "P1.bench");
      std::ofstream out(path, std::ios::binary);
      out << "From: \"Remetente " << i << "\" <r" << i << "@example.com>\r\nTo: bench@example.com\r\n"
          << "Subject: =?UTF-8?Q?Relat=C3=B3rio_" << i << "?=\r\nMessage-ID: <m" << i << "@example.com>\r\n"
          << "Date: Mon, 1 Jan 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
          << "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
          << "corpo " << i << "\r\n--b\r\nContent-Type: application/pdf; name=a.pdf\r\n"
          << "Content-Disposition: attachment; filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--b--\r\n";
      out.close();
      (void)!::chown(path.c_str(), st.st_uid, st.st_gid);
    }
    return d;
  }();
  return p;
}

imap::Session session() {
  auto& d = peer();
  vrem::shared::mail::MailAccount a;
  a.username = "bench";
  a.imap = {d.host(), d.imaps_port(), vrem::shared::mail::MailSecurity::Tls};
  imap::ConnectOptions o;
  o.tls.extra_ca_file = d.ca_file();
  auto s = vrem::platform::block_on(imap::login_once(a, vrem::mail::auth::PasswordCredential{"bench-pw"}, o));
  if (!s) throw std::runtime_error(s.error().text());
  auto sel = vrem::platform::block_on(s->examine("INBOX"));
  if (!sel || sel->exists < message_count) throw std::runtime_error("INBOX not filled");
  // Warm up once: the first FETCH makes Dovecot build its index and cache,
  // which neither measured side should pay for.
  static bool warmed = false;
  if (!warmed) {
    warmed = true;
    for (int i = 0; i < 2; ++i) (void)vrem::platform::block_on(s->uid_fetch("1:10001", items));
  }
  return std::move(*s);
}

void BM_UidFetchSummariesParsed(benchmark::State& state) {
  imap::Session s;
  try {
    s = session();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  long faults = minor_faults();
  double cpu = process_cpu_ms();
  for (auto _ : state) {
    auto r = vrem::platform::block_on(s.uid_fetch("1:10001", items));
    if (!r || r->size() < message_count) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(process_cpu_ms() - cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UidFetchSummariesParsed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same command and answer, read as bytes up to the tagged line: the
// byte count, or -1 when the read failed.
std::int64_t raw_summaries(imap::Session& s, int n) {
  return vrem::platform::block_on(
      vrem::bench::raw_exchange(s, "R" + std::to_string(n), std::string("UID FETCH 1:10001 ") + items));
}

void BM_UidFetchSummariesRawBytes(benchmark::State& state) {
  imap::Session s;
  try {
    s = session();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  int n = 0;
  std::int64_t bytes = 0;
  double cpu = process_cpu_ms();
  for (auto _ : state) {
    auto total = raw_summaries(s, ++n);
    if (total < 0) state.SkipWithError("read failed");
    bytes += total;
  }
  state.counters["cpu_ms"] = benchmark::Counter(process_cpu_ms() - cpu, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_UidFetchSummariesRawBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Both of the above in turn, each on a session of its own, so that a swing of the machine
// or of the server falls on both sides alike.
void BM_UidFetchParsedVsRaw(benchmark::State& state) {
  imap::Session s, r;
  try {
    s = session();
    r = session();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  int n = 0;
  auto nothing = [] { return 0; };
  vrem::bench::run_paired(
      state, vrem::bench::Clock::wall, "parsed", nothing,
      [&](int) {
        auto r = vrem::platform::block_on(s.uid_fetch("1:10001", items));
        if (!r || r->size() < message_count) state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(r);
      },
      "raw", nothing,
      [&](int) {
        if (raw_summaries(r, ++n) < 0) state.SkipWithError("read failed");
      });
}
BENCHMARK(BM_UidFetchParsedVsRaw)->Unit(benchmark::kMillisecond)->Iterations(40);

// The answer of the same UID FETCH, read once off Dovecot, framed and parsed
// into the list as the engine does, without the network: the parse alone.
const std::string& captured_summaries() {
  static const std::string bytes = [] {
    auto s = session();
    std::string out;
    auto run = [&]() -> asio::awaitable<bool> {
      co_await s.stream().write_all(std::string("C1 UID FETCH 1:10001 ") + items + "\r\n");
      std::string buf(64 * 1024, '\0');
      for (;;) {
        auto got = co_await s.stream().read_some(buf.data(), buf.size());
        if (!got || *got == 0) co_return false;
        std::size_t from = out.size() > 8 ? out.size() - 8 : 0;
        out.append(buf.data(), *got);
        auto at = out.find("\r\nC1 OK", from);
        if (at != std::string::npos && out.find("\r\n", at + 7) != std::string::npos) {
          out.resize(at + 2);  // the untagged responses only
          co_return true;
        }
      }
    };
    if (!vrem::platform::block_on(run())) throw std::runtime_error("capture failed");
    return out;
  }();
  return bytes;
}

void BM_ParseCapturedSummaries(benchmark::State& state) {
  const std::string* buf = nullptr;
  try {
    buf = &captured_summaries();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  long faults = minor_faults();
  for (auto _ : state) {
    std::vector<imap::Fetch> out;
    out.reserve(message_count + 1);
    imap::Framer framer;
    auto slab = std::make_shared<imap::FetchSlab>();  // the answers of one command share one
    std::string_view rest = *buf;
    while (!rest.empty()) {
      auto frame = framer.scan(rest, {});
      if (frame.state != imap::Framer::Frame::State::Done) break;
      auto r = imap::parse_response(rest.substr(0, frame.length), {}, slab);
      if (!r || !std::holds_alternative<imap::Fetch>(*r)) break;
      out.push_back(std::move(std::get<imap::Fetch>(*r)));
      rest.remove_prefix(frame.length);
    }
    if (out.size() < message_count) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf->size()));
}
BENCHMARK(BM_ParseCapturedSummaries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

// ---------------------------------------------------------------- operations
// The operations through SessionCache::run against the same commands written
// raw on a logged-in connection and their answers read as bytes.

namespace {

namespace ops = vrem::mail::ops;

vrem::shared::mail::MailAccount bench_account(const std::string& user) {
  auto& d = peer();
  vrem::shared::mail::MailAccount a;
  a.id = user;
  a.username = user;
  a.imap = {d.host(), d.imaps_port(), vrem::shared::mail::MailSecurity::Tls};
  return a;
}

imap::ConnectOptions bench_options() {
  imap::ConnectOptions o;
  o.tls.extra_ca_file = peer().ca_file();
  return o;
}

imap::Session raw_session(const std::string& user, const std::string& password) {
  auto s = vrem::platform::block_on(
      imap::login_once(bench_account(user), vrem::mail::auth::PasswordCredential{password}, bench_options()));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// Writes "TAG line" and reads bytes until the tagged line has arrived.
std::int64_t raw_command(imap::Session& s, const std::string& tag, const std::string& line) {
  return vrem::platform::block_on(vrem::bench::raw_exchange(s, tag, line));
}

constexpr std::uint32_t page_size = 50;
constexpr std::uint32_t page_count = message_count / page_size;

// One page of 50 through the session runner, as a command reads it.
bool runner_page(imap::SessionCache& cache, const vrem::shared::mail::MailAccount& account,
                 const vrem::mail::auth::Auth& auth, std::uint32_t offset) {
  auto r = vrem::platform::block_on(cache.run(account, auth, std::chrono::seconds(30), [offset](imap::Session& s) {
    return ops::list_messages(s, "bench", "INBOX", offset, page_size);
  }));
  benchmark::DoNotOptimize(r);
  return r && r->messages.size() == page_size;
}

// The same page's commands written raw: EXAMINE, then FETCH of its range.
bool raw_page(imap::Session& s, int n, std::uint32_t offset) {
  const std::uint32_t exists = message_count + 1;
  std::uint32_t end = exists - offset, start = end - (page_size - 1);
  return raw_command(s, "E" + std::to_string(n), "EXAMINE \"INBOX\"") >= 0 &&
         raw_command(s, "F" + std::to_string(n),
                     "FETCH " + std::to_string(start) + ":" + std::to_string(end) + " " + items) >= 0;
}

// A raw session on the filled mailbox, or a skipped benchmark.
bool open_raw(benchmark::State& state, imap::Session& s) {
  try {
    (void)session();
    s = raw_session("bench", "bench-pw");
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

void BM_PageThroughRunner(benchmark::State& state) {
  try {
    (void)session();  // fills and warms the mailbox
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  imap::SessionCache cache(bench_options());
  auto auth = vrem::mail::auth::Auth::password("bench-pw");
  auto account = bench_account("bench");
  std::uint32_t page = 0;
  for (auto _ : state)
    if (!runner_page(cache, account, auth, (page++ % page_count) * page_size)) state.SkipWithError("page failed");
}
BENCHMARK(BM_PageThroughRunner)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_PageRawLines(benchmark::State& state) {
  imap::Session s;
  if (!open_raw(state, s)) return;
  std::uint32_t page = 0;
  int n = 0;
  for (auto _ : state)
    if (!raw_page(s, ++n, (page++ % page_count) * page_size)) state.SkipWithError("read failed");
}
BENCHMARK(BM_PageRawLines)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// Both of the above in turn, a page on each side every iteration.
void BM_PageRunnerVsRaw(benchmark::State& state) {
  imap::Session s;
  if (!open_raw(state, s)) return;
  imap::SessionCache cache(bench_options());
  auto auth = vrem::mail::auth::Auth::password("bench-pw");
  auto account = bench_account("bench");
  std::uint32_t page = 0;
  int n = 0;
  auto next_offset = [&] { return (page++ % page_count) * page_size; };
  vrem::bench::run_paired(
      state, vrem::bench::Clock::wall, "runner", next_offset,
      [&](std::uint32_t offset) {
        if (!runner_page(cache, account, auth, offset)) state.SkipWithError("page failed");
      },
      "raw", next_offset,
      [&](std::uint32_t offset) {
        if (!raw_page(s, ++n, offset)) state.SkipWithError("read failed");
      });
}
BENCHMARK(BM_PageRunnerVsRaw)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The first page of a command: the login (TLS, LOGIN) and the page.
void BM_FirstPageWithLogin(benchmark::State& state) {
  try {
    (void)session();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto auth = vrem::mail::auth::Auth::password("bench-pw");
  auto account = bench_account("bench");
  for (auto _ : state) {
    imap::SessionCache cache(bench_options());
    auto r = vrem::platform::block_on(cache.run(account, auth, std::chrono::seconds(30), [](imap::Session& s) {
      return ops::list_messages(s, "bench", "INBOX", 0, page_size);
    }));
    if (!r || r->messages.size() != page_size) state.SkipWithError("page failed");
  }
}
BENCHMARK(BM_FirstPageWithLogin)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A page of 50 that a scripted server answers with far more than its range:
// the anchor is the same page answered with its own 50 responses; the
// flooded rows add 200,000 responses, every message of the folder whole, or
// UID and FLAGS of each. What the page adds to the peak resident memory,
// measured once on a connection of its own; the rows below measure so too.
constexpr std::uint32_t flood_exists = 200000;

std::string flood_response(std::uint32_t seq, bool whole) {
  const std::string n = std::to_string(seq);
  if (!whole) return "* " + n + " FETCH (UID " + n + " FLAGS ())\r\n";
  return "* " + n + " FETCH (UID " + n + " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" " +
         "ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"Assunto " + n +
         "\" ((\"Ana\" NIL \"ana\" \"example.com\")) NIL NIL NIL NIL NIL NIL \"<m" + n +
         "@example.com>\") BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 2 1))\r\n";
}

// The whole response of every message from 1 to `last`, or its UID and FLAGS.
std::string flood(std::uint32_t last, bool whole) {
  std::string out;
  for (std::uint32_t seq = 1; seq <= last; ++seq) out += flood_response(seq, whole);
  return out;
}

double megabytes(const std::string& bytes) { return static_cast<double>(bytes.size()) / (1 << 20); }

// A session of a scripted server that accepts the login, plays `before` and
// answers the next command with `answer` and its tagged OK; runs `op` on it
// once and reports what it added to the peak resident memory
// ("peak_added_MB") beside the answer's size and `op`'s own figure (named
// `count`). `op` gives that figure or the error's text.
template <class Op>
void flooded_row(benchmark::State& state, std::vector<vrem::test::Step> before, std::string answer,
                 const std::string& tag, const char* count, Op op) {
  using vrem::test::expect;
  using vrem::test::send;
  answer += tag + " OK done\r\n";
  const double answer_mb = megabytes(answer);
  vrem::test::ScriptedImapServer server({std::vector{send("* OK ready\r\n"), expect(), send("A0001 OK in\r\n")} +
                                         before + std::vector{expect(), send(std::move(answer))}});
  vrem::shared::mail::MailAccount account;
  account.id = "bench";
  account.username = "bench";
  account.imap = {"127.0.0.1", server.port(), vrem::shared::mail::MailSecurity::Plain};
  auto s = vrem::platform::block_on(imap::login_once(account, vrem::mail::auth::PasswordCredential{"pw"}));
  if (!s) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  long added_kib = 0;
  double figure = 0;
  for (auto _ : state) {
    vrem::test::release_free_heap();
    vrem::test::reset_peak();
    const long resident = status_kib("VmRSS:");
    std::expected<double, std::string> r = op(*s);
    added_kib = status_kib("VmHWM:") - resident;
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    figure = *r;
  }
  state.counters["answer_MB"] = answer_mb;
  state.counters[count] = figure;
  state.counters["peak_added_MB"] = static_cast<double>(added_kib) / 1024;
}

// The answer to EXAMINE or SELECT of the flooded folder.
std::string flood_folder(std::string_view more = "") {
  return "* " + std::to_string(flood_exists) + " EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + std::string(more) +
         "A0002 OK done\r\n";
}

void BM_PageFlooded(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));  // 0: its own 50, 1: every message whole, 2: UID and FLAGS
  std::string answer;
  if (kind != 1)
    for (std::uint32_t seq = flood_exists - page_size + 1; seq <= flood_exists; ++seq)
      answer += flood_response(seq, true);
  if (kind != 0) answer += flood(flood_exists, kind == 1);
  flooded_row(state, {vrem::test::expect(), vrem::test::send(flood_folder())}, std::move(answer), "A0003", "listed",
              [](imap::Session& s) -> std::expected<double, std::string> {
                auto page = vrem::platform::block_on(ops::list_messages(s, "bench", "INBOX", 0, page_size));
                if (!page) return std::unexpected(page.error().text());
                return static_cast<double>(page->messages.size());
              });
}
BENCHMARK(BM_PageFlooded)->ArgName("flood")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

// One message opened, and one new-mail check, that the server answers with
// 200,000 responses (every message of the folder, envelope and body
// structure) besides the asked message's own; the anchor is the same command
// answered with that one alone. The message opened holds 4 MiB.
constexpr std::uint32_t flood_uid = 7;

void BM_FetchFullFlooded(benchmark::State& state) {
  std::string body = "Subject: grande\r\n\r\n";
  while (body.size() < (4u << 20)) body += std::string(76, 'A') + "\r\n";
  std::string answer = "* " + std::to_string(flood_uid) + " FETCH (UID " + std::to_string(flood_uid) +
                       " FLAGS () BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  if (state.range(0) != 0) answer += flood(flood_exists, true);
  state.counters["message_MB"] = megabytes(body);
  flooded_row(state, {vrem::test::expect(), vrem::test::send(flood_folder())}, std::move(answer), "A0003", "raw_MB",
              [](imap::Session& s) -> std::expected<double, std::string> {
                auto m = vrem::platform::block_on(ops::fetch_full(s, "bench", "INBOX", 9, flood_uid, false));
                if (!m) return std::unexpected(m.error().text());
                return megabytes(m->raw);
              });
}
BENCHMARK(BM_FetchFullFlooded)->ArgName("flood")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NewMailFlooded(benchmark::State& state) {
  // The newest message is new and unseen; every other one comes seen.
  const std::string newest = std::to_string(flood_exists);
  std::string answer = "* " + newest + " FETCH (UID " + newest +
                       " FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" ENVELOPE (NIL \"novo\" NIL NIL NIL NIL "
                       "NIL NIL NIL NIL) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1))\r\n";
  if (state.range(0) != 0) answer += flood(flood_exists - 1, true);
  using vrem::test::expect;
  using vrem::test::send;
  flooded_row(state,
              {expect(), send(flood_folder("* OK [UIDNEXT " + std::to_string(flood_exists + 1) + "] n\r\n")),
               expect(), send("* SEARCH " + newest + "\r\nA0003 OK done\r\n")},
              std::move(answer), "A0004", "listed", [](imap::Session& s) -> std::expected<double, std::string> {
                auto r = vrem::platform::block_on(
                    vrem::mail::news::check_inbox(s, "bench", vrem::mail::news::Mark{9, flood_exists}));
                if (!r) return std::unexpected(r.error().text());
                return static_cast<double>(r->summaries.size());
              });
}
BENCHMARK(BM_NewMailFlooded)->ArgName("flood")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// EXAMINE, SELECT, UID SEARCH, LIST and STATUS, each answered with its own
// untagged responses alone (the anchor) or after 200,000 FETCH responses it
// did not ask for (every message of the folder, envelope and body
// structure). The figure is what the command kept: the folder's size, the
// UIDs found, the folders listed or the unseen count.
void BM_CommandFlooded(benchmark::State& state) {
  const int command = static_cast<int>(state.range(0));  // 0 EXAMINE, 1 SELECT, 2 UID SEARCH, 3 LIST, 4 STATUS
  std::string answer = state.range(1) != 0 ? flood(flood_exists, true) : std::string();
  const char* own[] = {"* 200000 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [UIDNEXT 200001] n\r\n",
                       "* 200000 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [UIDNEXT 200001] n\r\n",
                       "* SEARCH 199999 200000\r\n",
                       "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Sent) \"/\" \"Sent\"\r\n",
                       "* STATUS \"INBOX\" (UNSEEN 3)\r\n"};
  answer += own[command];
  flooded_row(state, {}, std::move(answer), "A0002", "kept",
              [command](imap::Session& s) -> std::expected<double, std::string> {
                auto fail = [](const imap::ImapError& e) { return std::unexpected(e.description()); };
                switch (command) {
                  case 0:
                  case 1: {
                    auto m = vrem::platform::block_on(command == 0 ? s.examine("INBOX") : s.select("INBOX"));
                    if (!m) return fail(m.error());
                    return static_cast<double>(m->exists);
                  }
                  case 2: {
                    auto found = vrem::platform::block_on(s.uid_search("UID 199990:* UNSEEN"));
                    if (!found) return fail(found.error());
                    return static_cast<double>(found->size());
                  }
                  case 3: {
                    auto listed = vrem::platform::block_on(s.list("", "*"));
                    if (!listed) return fail(listed.error());
                    return static_cast<double>(listed->size());
                  }
                  default: {
                    auto st = vrem::platform::block_on(s.status("INBOX", "(UNSEEN)"));
                    if (!st) return fail(st.error());
                    return static_cast<double>(st->unseen.value_or(0));
                  }
                }
              });
}
BENCHMARK(BM_CommandFlooded)
    ->ArgNames({"command", "flood"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

constexpr int folder_count = 200;

// A user with 200 folders besides the special ones, each holding a message.
const std::vector<std::string>& folder_user() {
  static const std::vector<std::string> wires = [] {
    auto& d = peer();
    d.add_user({"bench-folders", "bench-pw"});
    auto s = raw_session("bench-folders", "bench-pw");
    std::vector<std::string> out;
    for (int i = 0; i < folder_count; ++i) {
      std::string w = ops::wire("Pasta " + std::to_string(i) + " ção");
      if (!vrem::platform::block_on(s.command("CREATE " + *imap::quote(w))) ||
          !vrem::platform::block_on(ops::append(s, w, "", "Subject: x\r\n\r\nx\r\n")))
        throw std::runtime_error("folder setup failed");
    }
    auto list = vrem::platform::block_on(s.list("", "*"));
    if (!list) throw std::runtime_error("LIST failed");
    for (auto& e : *list) out.push_back(e.name);
    return out;
  }();
  return wires;
}

void BM_FolderCountsThroughRunner(benchmark::State& state) {
  try {
    (void)folder_user();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  imap::SessionCache cache(bench_options());
  auto auth = vrem::mail::auth::Auth::password("bench-pw");
  auto account = bench_account("bench-folders");
  for (auto _ : state) {
    auto r = vrem::platform::block_on(cache.run(account, auth, std::chrono::seconds(30),
                                                [](imap::Session& s) { return ops::list_folders(s, true); }));
    if (!r || r->size() < static_cast<std::size_t>(folder_count)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FolderCountsThroughRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_FolderCountsRawLines(benchmark::State& state) {
  imap::Session s;
  std::vector<std::string> wires;
  try {
    wires = folder_user();
    s = raw_session("bench-folders", "bench-pw");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    bool ok = raw_command(s, "L" + std::to_string(++n), "LIST \"\" *") >= 0;
    for (const auto& w : wires) ok = ok && raw_command(s, "S" + std::to_string(++n), "STATUS \"" + w + "\" (UNSEEN)") >= 0;
    if (!ok) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_FolderCountsRawLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A user with 1,000 folders, every tenth holding a message, reached through
// a relay that adds a 50 ms round trip.
constexpr int many_folders = 1000;

const vrem::shared::mail::MailAccount& delayed_account() {
  static const vrem::shared::mail::MailAccount account = [] {
    auto& d = peer();
    d.add_user({"bench-many", "bench-pw"});
    std::vector<std::string> args{"mailbox", "create", "-u", "bench-many"};
    for (int i = 0; i < many_folders; ++i) args.push_back("Pasta " + std::to_string(i));
    if (d.doveadm(args).exit_code != 0) throw std::runtime_error("folder setup failed");
    auto s = raw_session("bench-many", "bench-pw");
    for (int i = 0; i < many_folders; i += 10)
      if (!vrem::platform::block_on(ops::append(s, ops::wire("Pasta " + std::to_string(i)), "", "Subject: x\r\n\r\nx\r\n")))
        throw std::runtime_error("folder setup failed");
    static vrem::test::DelayRelay relay(d.plain_host(), d.plain_port(), std::chrono::milliseconds(25));
    vrem::shared::mail::MailAccount a;
    a.id = "bench-many";
    a.username = "bench-many";
    a.imap = {"127.0.0.1", relay.port(), vrem::shared::mail::MailSecurity::Plain};
    return a;
  }();
  return account;
}

// The folder list with its counts, as mail_list_folders asks for it.
void BM_ThousandFoldersDelayed(benchmark::State& state) {
  try {
    (void)delayed_account();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  imap::SessionCache cache(bench_options());
  auto auth = vrem::mail::auth::Auth::password("bench-pw");
  for (auto _ : state) {
    auto r = vrem::platform::block_on(cache.run(delayed_account(), auth, std::chrono::seconds(30),
                                                [](imap::Session& s) { return ops::list_folders(s, true); }));
    if (!r || r->size() < static_cast<std::size_t>(many_folders)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ThousandFoldersDelayed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Its anchor: LIST alone through the same delay.
void BM_ThousandFoldersListOnlyDelayed(benchmark::State& state) {
  imap::Session s;
  try {
    auto login = vrem::platform::block_on(
        imap::login_once(delayed_account(), vrem::mail::auth::PasswordCredential{"bench-pw"}, bench_options()));
    if (!login) throw std::runtime_error(login.error().text());
    s = std::move(*login);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  int n = 0;
  for (auto _ : state)
    if (raw_command(s, "L" + std::to_string(++n), "LIST \"\" *") < 0) state.SkipWithError("read failed");
}
BENCHMARK(BM_ThousandFoldersListOnlyDelayed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr std::size_t big_size = 25u << 20;

// One 25 MB message (a base64 attachment) in its own user's INBOX.
std::uint32_t big_message() {
  static const std::uint32_t uid = [] {
    auto& d = peer();
    d.add_user({"bench-big", "bench-pw"});
    std::string m = "Subject: big\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string line(76, 'A');
    while (m.size() + 78 < big_size) m += line + "\r\n";
    return d.append("bench-big", "INBOX", m);
  }();
  return uid;
}

void BM_FetchFullThroughRunner(benchmark::State& state) {
  std::uint32_t uid = 0;
  try {
    uid = big_message();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  imap::SessionCache cache(bench_options());
  auto auth = vrem::mail::auth::Auth::password("bench-pw");
  auto account = bench_account("bench-big");
  std::uint32_t uidvalidity = 0;
  {
    auto s = raw_session("bench-big", "bench-pw");
    auto box = vrem::platform::block_on(s.examine("INBOX"));
    if (box && box->uidvalidity) uidvalidity = *box->uidvalidity;
  }
  long added_kib = 0;
  bool first = true;
  std::size_t raw_size = 0;
  for (auto _ : state) {
    // Peak resident memory from here on: reset the high-water mark.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = status_kib("VmRSS:");
    auto r = vrem::platform::block_on(cache.run(account, auth, std::chrono::seconds(120), [=](imap::Session& s) {
      return ops::fetch_full(s, "bench-big", "INBOX", uidvalidity, uid, false);
    }));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    raw_size = r->raw.size();
    // Later iterations reuse the heap the first one grew; only the first
    // shows what one fetch adds.
    if (first) added_kib = status_kib("VmHWM:") - before;
    first = false;
  }
  state.counters["message_MB"] = static_cast<double>(raw_size) / (1 << 20);
  state.counters["peak_added_MB"] = static_cast<double>(added_kib) / 1024;
  state.counters["peak_per_message"] = raw_size ? static_cast<double>(added_kib) * 1024 / raw_size : 0;
}
BENCHMARK(BM_FetchFullThroughRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FetchFullRawBytes(benchmark::State& state) {
  imap::Session s;
  std::uint32_t uid = 0;
  try {
    uid = big_message();
    s = raw_session("bench-big", "bench-pw");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  int n = 0;
  if (raw_command(s, "X0", "SELECT \"INBOX\"") < 0) state.SkipWithError("select failed");
  for (auto _ : state) {
    if (raw_command(s, "X" + std::to_string(++n), "UID FETCH " + std::to_string(uid) +
                                                   " (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])") < 0)
      state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_FetchFullRawBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
