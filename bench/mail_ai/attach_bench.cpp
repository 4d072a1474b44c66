// mail_attach_to_card of a 25 MB message from Dovecot to a file store in a
// process of its own: the peak memory the upload adds (target: at most three
// times the message size).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "api/rest_client.hpp"
#include "commands/mail/state.hpp"
#include "commands/mail_ai.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/service/service.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

extern char** environ;

namespace {

using namespace vrem;

constexpr std::size_t kMessageBytes = 25u << 20;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// erp_sink.py in a process of its own.
class Sink {
 public:
  Sink() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = std::string(VREM_SOURCE_DIR) + "/bench/mail_ai/erp_sink.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~Sink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::string big_message() {
  std::string m = "From: Rui <rui@example.org>\r\nTo: bench@example.org\r\nSubject: Grande\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  std::string line(76, 'x');
  line += "\r\n";
  while (m.size() < kMessageBytes) m += line;
  return m;
}

void BM_AttachToCardPeak(benchmark::State& state) {
  Sink sink;
  if (!sink.ok()) {
    state.SkipWithError("the file store did not start");
    return;
  }
  test::TempDir data("mailai-bench");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  platform::keychain::set_keychain(platform::keychain::make_memory());
  auto& dovecot = test::shared_peer<test::DovecotPeer>();
  dovecot.add_user({"mailaibench", "pw"});
  std::uint32_t uid = dovecot.append("mailaibench", "INBOX", big_message());
  auto status = dovecot.doveadm({"mailbox", "status", "-u", "mailaibench", "uidvalidity", "INBOX"});
  auto uidvalidity = static_cast<std::uint32_t>(std::stoul(status.output.substr(status.output.find('=') + 1)));

  shared::mail::MailAccount a;
  a.id = "bench";
  a.email = "mailaibench@example.org";
  a.username = "mailaibench";
  a.imap = {dovecot.plain_host(), dovecot.plain_port(), shared::mail::MailSecurity::Plain};
  a.smtp = {"127.0.0.1", 25, shared::mail::MailSecurity::Plain};
  if (!platform::block_on(mail::accounts::save({a})) ||
      !platform::block_on(mail::accounts::set_password("bench", "pw"))) {
    state.SkipWithError("the account could not be saved");
    return;
  }
  commands::mail::MailState mail_state;
  api::RestClient client(sink.url());
  platform::block_on(client.set_jwt("tok"));
  bool first = true;
  long added = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again at the current RSS
    long before = status_kib("VmRSS:");
    auto r = platform::block_on(commands::mail_ai::mail_attach_to_card(mail_state, client, "bench", "INBOX",
                                                                       uidvalidity, uid, "65a1b2c3d4e5f60718293a4b"));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    if (first) added = status_kib("VmHWM:") - before;
    first = false;
  }
  state.counters["peak_added_MB"] = static_cast<double>(added) / 1024;
  state.counters["peak_per_message"] = static_cast<double>(added) * 1024 / kMessageBytes;

  // The fetch alone, for comparison: what the IMAP side holds of the peak.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long before = status_kib("VmRSS:");
  {
    auto login = platform::block_on(mail::accounts::find("bench"));
    auto raw = platform::block_on(mail::service::fetch_raw(mail_state.sessions, *login, mail::auth::Auth::password("pw"),
                                                           "INBOX", uidvalidity, uid, false));
    benchmark::DoNotOptimize(raw);
  }
  state.counters["fetch_peak_per_message"] =
      static_cast<double>(status_kib("VmHWM:") - before) * 1024 / kMessageBytes;
}
BENCHMARK(BM_AttachToCardPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
