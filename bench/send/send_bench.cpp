// Sending: one SMTP delivery of a small and of a 25 MB message against
// aiosmtpd beside Python's smtplib sending the same bytes, a 25 MiB message
// through an uplink of 1 MB/s beside a plain socket sending the same bytes
// through it, the message builder beside a plain Base64 encode of the
// attachment, a 25 MiB attachment through Graph's upload sessions beside the
// same bytes in plain PUTs to the same fake, and the peak memory a send adds
// (SMTP with the Sent copy on Dovecot; Graph to a fake).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mail/imap/session_cache.hpp"
#include "mail/oauth/microsoft.hpp"
#include "mail/send/graph.hpp"
#include "mail/send/smtp.hpp"
#include "mail/send/smtp_client.hpp"
#include "mail/service/send.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"
#include "support/script_server.hpp"
#include "support/tmpdir.hpp"
#include "../paired.hpp"
#include "throttle_relay.hpp"

namespace {

using vrem::test::status_kib;


using namespace vrem;
using shared::mail::MailAccount;
using shared::mail::MailSecurity;

test::SmtpPeer& smtp_peer() {
  static test::SmtpPeer peer({.users = {{"bench", "bench-pw"}}});
  return peer;
}

test::DovecotPeer& imap_peer() {
  static test::DovecotPeer peer([] {
    test::DovecotOptions o;
    o.users = {{"bench", "bench-pw"}};
    return o;
  }());
  return peer;
}

MailAccount account(bool with_imap) {
  MailAccount a;
  a.id = "bench";
  a.display_name = "Bench";
  a.email = "bench@example.org";
  a.username = "bench";
  a.smtp = {smtp_peer().host(), smtp_peer().port(), MailSecurity::Plain};
  if (with_imap) a.imap = {imap_peer().plain_host(), imap_peer().plain_port(), MailSecurity::Plain};
  return a;
}

shared::mail::OutgoingMail mail(std::size_t body_bytes) {
  shared::mail::OutgoingMail m;
  m.account_id = "bench";
  m.to = {{"Bob", "bob@example.org"}};
  m.subject = "Relatório";
  std::string line = "Uma linha do corpo da mensagem, com acentuação.\n";
  while (m.body.size() < body_bytes) m.body += line;
  return m;
}

std::string attachment_bytes() {
  std::string b(vrem::mail::outbox::kSendLimit, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
  return b;
}

const std::string& attachment() {
  static const std::string bytes = attachment_bytes();
  return bytes;
}

vrem::mail::smtp::Message built(bool large) {
  std::vector<vrem::mail::outbox::OutgoingFile> files;
  if (large) files.push_back({"dados.bin", "application/octet-stream", attachment()});
  return vrem::mail::smtp::build_message(account(false), mail(large ? 1000 : 10 * 1024), std::move(files)).value();
}

// smtplib's mean seconds for the same bytes, timed inside the script.
double smtplib_seconds(const std::string& message, int count) {
  test::TempDir dir("bench-send");
  auto file = dir.write("message.eml", message);
  auto r = test::run_command({"/usr/bin/python3", std::string(VREM_SOURCE_DIR) + "/bench/send/smtplib_send.py",
                              smtp_peer().host(), std::to_string(smtp_peer().port()), "bench", "bench-pw",
                              file.string(), std::to_string(count), "bob@example.org"});
  if (r.exit_code != 0) return 0;
  return std::stod(r.output);
}

// The timed loop: one send_once of `message` from `a` per iteration.
void timed_sends(benchmark::State& state, const MailAccount& a, const vrem::mail::smtp::Message& message) {
  for (auto _ : state) {
    auto r = platform::block_on(vrem::mail::smtp::send_once(a, vrem::mail::auth::PasswordCredential{"bench-pw"}, message));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    // The sink's files are emptied outside the time, as smtplib's loop
    // does not empty them either.
    state.PauseTiming();
    smtp_peer().clear();
    state.ResumeTiming();
  }
}

void send_once(benchmark::State& state, bool large) {
  auto message = built(large);
  timed_sends(state, account(false), message);
  state.counters["message_MB"] = static_cast<double>(message.formatted.size()) / (1 << 20);
  state.counters["smtplib_ms"] = smtplib_seconds(message.formatted, large ? 3 : 20) * 1000;
  smtp_peer().clear();
}

void BM_SendOnceSmall(benchmark::State& state) { send_once(state, false); }
void BM_SendOnceLarge(benchmark::State& state) { send_once(state, true); }

void BM_BuildMessageLarge(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<vrem::mail::outbox::OutgoingFile> files{{"dados.bin", "application/octet-stream", attachment()}};
    auto m = vrem::mail::smtp::build_message(account(false), mail(1000), std::move(files));
    benchmark::DoNotOptimize(m);
  }
}

void BM_Base64OfAttachment(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = attachment();  // the builder gets its own copy too
    auto b = shared::encoding::base64_encode(copy);
    benchmark::DoNotOptimize(b);
  }
}

// A message of 25 MiB as the builder makes it: text and one attachment.
vrem::mail::smtp::Message built_25_mib() {
  std::size_t attached = (25u << 20) / 78 * 57;  // Base64 makes 78 bytes of every 57
  std::vector<vrem::mail::outbox::OutgoingFile> files{
      {"dados.bin", "application/octet-stream", attachment().substr(0, attached)}};
  return vrem::mail::smtp::build_message(account(false), mail(1000), std::move(files)).value();
}

// The same conversation as send_once on a blocking socket: each command
// written whole, its reply read, then the stuffed DATA in one write.
bool plain_socket_send(std::uint16_t port, const std::string& data) {
  int fd = test::dial("127.0.0.1", port);
  if (fd < 0) return false;
  std::string got;
  auto reply = [&](const char* code) {
    char buf[4096];
    for (;;) {  // up to the reply's last line, "NNN text"
      if (auto nl = got.find("\r\n"); nl != std::string::npos) {
        std::string line = got.substr(0, nl);
        got.erase(0, nl + 2);
        if (line.size() >= 4 && line[3] == '-') continue;
        return line.starts_with(code);
      }
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto say = [&](std::string_view text, const char* code) {
    for (std::size_t at = 0; at < text.size();) {
      auto n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return reply(code);
  };
  std::string plain = shared::encoding::base64_encode(std::string("\0bench\0bench-pw", 15));
  bool ok = reply("220") && say("EHLO bench\r\n", "250") && say("AUTH PLAIN " + plain + "\r\n", "235") &&
            say("MAIL FROM:<bench@example.org>\r\n", "250") && say("RCPT TO:<bob@example.org>\r\n", "250") &&
            say("DATA\r\n", "354") && say(data, "250") && say("QUIT\r\n", "221");
  ::close(fd);
  return ok;
}

// 25 MiB through a 1 MB/s uplink: the client against a plain socket's
// time for the same bytes through the same relay (`plain_socket_ms`).
void BM_SendThrottled25MiB(benchmark::State& state) {
  auto message = built_25_mib();
  vrem::bench::ThrottleRelay relay(smtp_peer().host(), smtp_peer().port(), 1000 * 1000);
  auto a = account(false);
  a.smtp.port = relay.port();
  timed_sends(state, a, message);
  std::string stuffed = vrem::mail::smtp_client::dot_stuff(message.formatted);
  auto started = std::chrono::steady_clock::now();
  bool sent = plain_socket_send(relay.port(), stuffed);
  auto plain = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  smtp_peer().clear();
  if (!sent) state.SkipWithError("the plain socket's send failed");
  state.counters["message_MiB"] = static_cast<double>(message.formatted.size()) / (1 << 20);
  state.counters["plain_socket_ms"] = plain;
}

// The peak memory that one send of a 25 MB attachment adds, measured on the
// first iteration (later ones reuse the heap it grew): the attachment read
// into memory, then `send` (files -> Status) with it.
template <class Send>
void peak_of_send(benchmark::State& state, Send send) {
  bool first = true;
  long added = 0;
  for (auto _ : state) {
    vrem::test::reset_peak();
    long before = status_kib("VmRSS:");
    // As mail_send holds it: the file's bytes read once, moved into the list.
    std::vector<vrem::mail::outbox::OutgoingFile> files;
    files.push_back({"dados.bin", "application/octet-stream", attachment_bytes()});
    auto r = send(std::move(files));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    if (first) added = status_kib("VmHWM:") - before;
    first = false;
  }
  state.counters["peak_added_MB"] = static_cast<double>(added) / 1024;
  state.counters["peak_per_attachment"] = static_cast<double>(added) * 1024 / vrem::mail::outbox::kSendLimit;
}

// SMTP with the Sent copy on Dovecot.
void BM_SendWithSentCopyPeak(benchmark::State& state) {
  vrem::mail::imap::SessionCache sessions;
  auto a = account(true);
  peak_of_send(state, [&](std::vector<vrem::mail::outbox::OutgoingFile> files) {
    auto r = platform::block_on(vrem::mail::service::send(sessions, {}, a, vrem::mail::auth::Auth::password("bench-pw"),
                                                          mail(1000), std::move(files)));
    smtp_peer().clear();
    return r;
  });
}

// A Graph send to the fake Graph.
void BM_GraphSendPeak(benchmark::State& state) {
  vrem::test::ScriptServer graph(std::string(VREM_SOURCE_DIR) + "/bench/send/fake_graph.py");
  if (!graph.ok()) {
    state.SkipWithError("the fake Graph did not start");
    return;
  }
  vrem::mail::microsoft::MicrosoftAuth ms;
  ms.user = "bench@example.org";
  ms.tokens = vrem::mail::microsoft::MsTokens::create("r");
  ms.client = vrem::mail::microsoft::MsClient::create(
                  "app", vrem::mail::microsoft::MsEndpoints{.authorize_url = graph.url("/a"), .token_url = graph.url("/token")})
                  .value();
  vrem::mail::smtp::Options options;
  options.graph.root = graph.url("/v1.0");
  vrem::mail::imap::SessionCache sessions;
  auto a = account(false);
  a.auth = shared::mail::MailAuth::OauthMicrosoft;
  a.imap.host = "outlook.office365.com";  // the provider files the copy itself
  peak_of_send(state, [&](std::vector<vrem::mail::outbox::OutgoingFile> files) {
    return platform::block_on(vrem::mail::service::send(sessions, options, a, vrem::mail::auth::Auth::microsoft(ms),
                                                        mail(1000), std::move(files)));
  });
}

// A 25 MiB attachment through Graph's draft road (the draft, an upload
// session, its chunks and the send) beside the same bytes in plain PUTs of
// the same size to the same fake: what the road adds to the upload itself.
void BM_GraphUploadSession25MiB(benchmark::State& state) {
  vrem::test::ScriptServer graph(std::string(VREM_SOURCE_DIR) + "/bench/send/fake_graph.py");
  if (!graph.ok()) {
    state.SkipWithError("the fake Graph did not start");
    return;
  }
  vrem::mail::microsoft::MicrosoftAuth ms;
  ms.user = "bench@example.org";
  ms.tokens = vrem::mail::microsoft::MsTokens::create("r");
  ms.client = vrem::mail::microsoft::MsClient::create(
                  "app", vrem::mail::microsoft::MsEndpoints{.authorize_url = graph.url("/a"), .token_url = graph.url("/token")})
                  .value();
  vrem::mail::graph::Options options;
  options.root = graph.url("/v1.0");
  const std::vector<vrem::mail::outbox::OutgoingFile> uploads{
      {"a.bin", "application/octet-stream", std::string(25u * 1024 * 1024, 'x')}};
  const std::string mime = "From: bench@example.org\r\nTo: bob@example.org\r\nSubject: b\r\n\r\nhi\r\n";
  auto client = vrem::platform::http::Client::create().value();
  bool failed = false;
  vrem::bench::run_paired(
      state, vrem::bench::Clock::wall, "upload_session", [] { return 0; },
      [&](int) {
        auto r = platform::block_on(vrem::mail::graph::send(ms, mime, uploads, options));
        if (!r) failed = true;
      },
      "plain_puts", [] { return 0; },
      [&](int) {
        const auto& bytes = uploads[0].bytes;
        for (std::size_t at = 0; at < bytes.size(); at += options.chunk) {
          vrem::platform::http::Request req{.method = "PUT", .url = graph.url("/plain")};
          req.body = vrem::platform::http::Body::bytes(bytes.substr(at, options.chunk), "application/octet-stream");
          auto r = platform::block_on(client.send(std::move(req)));
          if (!r || !r->is_success()) failed = true;
        }
      });
  if (failed) state.SkipWithError("a request failed");
}

// The peaks first, while the heap has not yet grown for the others.
BENCHMARK(BM_SendWithSentCopyPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GraphSendPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SendOnceSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SendOnceLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SendThrottled25MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GraphUploadSession25MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_BuildMessageLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64OfAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
