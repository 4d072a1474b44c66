// mail_attach_to_card of a 25 MB message from Dovecot to a file store in a
// process of its own: the peak memory the upload adds (target: at most three
// times the message size).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api/rest_client.hpp"
#include "commands/mail/state.hpp"
#include "commands/mail_ai.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/service/service.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"
#include "support/script_server.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace vrem;

using vrem::test::status_kib;

constexpr std::size_t kMessageBytes = 25u << 20;

// erp_sink.py in a process of its own.
vrem::test::ScriptServer sink_server() {
  // Being a separate process, the store does not add its memory to the peak read from this one.
  return vrem::test::ScriptServer(std::string(VREM_SOURCE_DIR) + "/bench/mail_ai/erp_sink.py");
}

std::string big_message() {
  std::string m = "From: Rui <rui@example.org>\r\nTo: bench@example.org\r\nSubject: Grande\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  std::string line(76, 'x');
  // Each line is now 78 bytes, so the finished message passes kMessageBytes by at most 77.
  line += "\r\n";
  while (m.size() < kMessageBytes) m += line;
  return m;
}

void BM_AttachToCardPeak(benchmark::State& state) {
  auto sink = sink_server();
  if (!sink.ok()) {
    state.SkipWithError("the file store did not start");
    return;
  }
  // Has to stay alive for the whole benchmark, and the variable has to be set before the account
  // is saved, so that the data goes to this directory and not to the user's own.
  test::TempDir data("mailai-bench");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // Installed before set_password, so the test password goes into memory and not into the system
  // keychain.
  platform::keychain::set_keychain(platform::keychain::make_memory());
  auto& dovecot = test::shared_peer<test::DovecotPeer>();
  dovecot.add_user({"mailaibench", "pw"});
  std::uint32_t uid = dovecot.append("mailaibench", "INBOX", big_message());
  auto status = dovecot.doveadm({"mailbox", "status", "-u", "mailaibench", "uidvalidity", "INBOX"});
  // Takes the number after the equals sign; stoul stops at the first character that is not a
  // digit. Together with uid it names the message for both fetches below.
  auto uidvalidity = static_cast<std::uint32_t>(std::stoul(status.output.substr(status.output.find('=') + 1)));

  shared::mail::MailAccount a;
  // The same id is used for the password, the attach command and the lookup at the end.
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
  // Lives across the loop and the final fetch, so they share its sessions.
  commands::mail::MailState mail_state;
  api::RestClient client(sink.url());
  platform::block_on(client.set_jwt("tok"));
  bool first = true;
  long added = 0;
  for (auto _ : state) {
    vrem::test::reset_peak();  // the peak starts again at the current RSS
    long before = status_kib("VmRSS:");
    auto r = platform::block_on(commands::mail_ai::mail_attach_to_card(mail_state, client, "bench", "INBOX",
                                                                       uidvalidity, uid, "65a1b2c3d4e5f60718293a4b"));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    // Only the first round gives the figure. Later ones start from an RSS that may still hold
    // memory the first has freed, which would make the difference look smaller.
    if (first) added = status_kib("VmHWM:") - before;
    first = false;
  }
  state.counters["peak_added_MB"] = static_cast<double>(added) / 1024;
  // KiB times 1,024 over the message's bytes: 76,800 KiB added for 26,214,400 bytes gives 3, the
  // target's limit.
  state.counters["peak_per_message"] = static_cast<double>(added) * 1024 / kMessageBytes;

  // The fetch alone, for comparison: what the IMAP side holds of the peak.
  vrem::test::reset_peak();
  // Read again after the reset, so what the attach rounds left in memory is not charged to the
  // fetch.
  long before = status_kib("VmRSS:");
  {
    auto login = platform::block_on(mail::accounts::find("bench"));
    auto raw = platform::block_on(mail::service::fetch_raw(mail_state.sessions, *login, mail::auth::Auth::password("pw"),
                                                           "INBOX", uidvalidity, uid, false));
    benchmark::DoNotOptimize(raw);
  }
  // The message is already freed here, but VmHWM keeps the highest value since the reset, so it
  // still counts.
  state.counters["fetch_peak_per_message"] =
      static_cast<double>(status_kib("VmHWM:") - before) * 1024 / kMessageBytes;
}
// Wall time, because much of a round is spent waiting for the mail server and the store, which the
// CPU time of this process would not show.
BENCHMARK(BM_AttachToCardPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
