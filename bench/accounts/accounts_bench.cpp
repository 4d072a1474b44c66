// Account secrets through the real Secret Service (gnome-keyring in a
// private D-Bus session): what 10,000 reads of one account's secret, as
// 10,000 mail commands make them, leave in memory.
//   held_secret, as every login, send and test reads it: resident size after
//   the first 100 reads and after all of them;
//   beside it, the same number of reads straight from the keychain
//   (read_held_secret on the system keyring, two lookups each), which is
//   what every command cost before the secret was kept in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"

namespace {

using namespace vrem;
namespace accounts = mail::accounts;

constexpr int kReads = 10'000;
constexpr int kFirst = 100;

shared::mail::MailAccount account() {
  shared::mail::MailAccount a;
  a.id = "bench-acc";
  a.auth = shared::mail::MailAuth::Password;
  a.imap.host = "imap.example.com";
  a.smtp.host = "smtp.example.com";
  return a;
}

// Resident KiB after the first kFirst and after kReads calls of `read`, and
// the mean wall time of a call.
template <class Read>
void measure(benchmark::State& st, Read read) {
  long first = 0, last = 0;
  double ms = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      if (!read()) {
        st.SkipWithError("read failed");
        return;
      }
      if (i + 1 == kFirst) {
        test::release_free_heap();
        first = test::status_kib("VmRSS:");
      }
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kReads;
    test::release_free_heap();
    last = test::status_kib("VmRSS:");
  }
  st.counters["rss_after_100_kib"] = static_cast<double>(first);
  st.counters["rss_after_10000_kib"] = static_cast<double>(last);
  st.counters["growth_kib"] = static_cast<double>(last - first);
  st.counters["ms_per_read"] = ms;
}

struct Keyring {
  Keyring() {
    previous = platform::keychain::set_keychain(platform::keychain::make_secret_service());
    accounts::set_credential_store(nullptr);
    auto a = account();
    if (!platform::block_on(accounts::set_password(a.id, "pw-bench", accounts::binding_of(a))))
      throw std::runtime_error("the secret could not be stored:\n" + peer.log());
  }
  ~Keyring() {
    accounts::set_credential_store(nullptr);
    platform::keychain::set_keychain(previous);
  }
  test::SecretServicePeer peer;
  std::shared_ptr<platform::keychain::Keychain> previous;
};

Keyring& keyring() {
  static Keyring k;
  return k;
}

void BM_HeldSecret10k(benchmark::State& st) {
  (void)keyring();
  const auto a = account();
  measure(st, [&] {
    auto held = platform::block_on(accounts::held_secret(a));
    return held && held->secret == "pw-bench";
  });
}
BENCHMARK(BM_HeldSecret10k)->Iterations(1)->UseRealTime();

void BM_KeychainLookups10k(benchmark::State& st) {
  (void)keyring();
  const auto a = account();
  accounts::SystemKeyring store;
  measure(st, [&] {
    auto held = accounts::read_held_secret(store, a);
    return held && held->secret == "pw-bench";
  });
}
BENCHMARK(BM_KeychainLookups10k)->Iterations(1)->UseRealTime();

}  // namespace
