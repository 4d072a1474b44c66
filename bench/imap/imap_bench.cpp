// IMAP engine: parse throughput of captured FETCH responses, and a page
// fetch of 10,000 summaries from Dovecot over TLS against reading the same
// answer off the same kind of connection without parsing it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "mail/imap/login.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace imap = vrem::mail::imap;

namespace {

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
  for (auto _ : state) {
    auto r = vrem::platform::block_on(s.uid_fetch("1:10001", items));
    if (!r || r->size() < message_count) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UidFetchSummariesParsed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same command and answer, read as bytes up to the tagged line.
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
  for (auto _ : state) {
    std::string tag = "R" + std::to_string(++n);
    auto run = [&]() -> asio::awaitable<std::int64_t> {
      co_await s.stream().write_all(tag + " UID FETCH 1:10001 " + items + "\r\n");
      std::string buf(64 * 1024, '\0');
      std::string tail;
      std::int64_t total = 0;
      const std::string end = "\r\n" + tag + " OK";
      for (;;) {
        auto got = co_await s.stream().read_some(buf.data(), buf.size());
        if (!got || *got == 0) co_return -1;
        total += static_cast<std::int64_t>(*got);
        tail.append(buf.data(), *got);
        auto at = tail.find(end);
        if (at != std::string::npos && tail.find("\r\n", at + end.size()) != std::string::npos) co_return total;
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
      }
    };
    auto total = vrem::platform::block_on(run());
    if (total < 0) state.SkipWithError("read failed");
    bytes += total;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_UidFetchSummariesRawBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
