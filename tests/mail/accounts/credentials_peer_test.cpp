// Account secrets against the real Secret Service (gnome-keyring).
#include <gtest/gtest.h>

#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "support/keychain_faults.hpp"
#include "support/memory.hpp"
#include "support/peers.hpp"

namespace vrem::mail::accounts {
namespace {

TEST(SecretServiceSecrets, ChunkedRoundTripReplaceAndDelete) {
  test::SecretServicePeer peer;
  auto previous = platform::keychain::set_keychain(platform::keychain::make_secret_service());
  set_credential_store(nullptr);

  std::string big;
  // 186 of the 1,300 steps add a pair, so the secret has 2 * 186 + 1,114 = 1,486 UTF-16 units in
  // 1,858 bytes. That is over the 1,200 units one item may hold, so it takes two chunks.
  for (int i = 0; i < 1300; ++i) big += (i % 7 == 0) ? "\xF0\x9F\x94\x91" : "k";  // pairs among single units
  ASSERT_TRUE(platform::block_on(set_password("acc-peer", big))) << peer.log();
  auto got = platform::block_on(get_secret("acc-peer"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, big);

  SystemKeyring keyring;
  auto main = keyring.read("acc-peer");
  ASSERT_TRUE(main && *main);
  EXPECT_TRUE(std::holds_alternative<Manifest>(manifest(**main)));

  // Replaced by a short secret: the main item holds it, the chunks are gone.
  ASSERT_TRUE(platform::block_on(set_password("acc-peer", "short one")));
  got = platform::block_on(get_secret("acc-peer"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "short one");
  // With no earlier item, the long secret went into slot 'a'. The read itself must succeed and
  // hold nothing: an error would not prove that the chunk was removed.
  auto chunk = keyring.read(chunk_key("acc-peer", 'a', 0));
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(*chunk);

  platform::block_on(delete_password("acc-peer"));
  got = platform::block_on(get_secret("acc-peer"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  platform::keychain::set_keychain(previous);
}

// Ten thousand reads of an account's secret, as ten thousand mail commands
// make them, keep memory flat after the first hundred: the Secret Service is
// asked once (each lookup leaves D-Bus buffers behind in libsecret), and
// again only after the secret is saved.
TEST(SecretServiceSecrets, TenThousandReadsKeepMemoryFlat) {
  test::SecretServicePeer peer;
  auto previous = platform::keychain::set_keychain(platform::keychain::make_secret_service());
  set_credential_store(nullptr);
  shared::mail::MailAccount a;
  a.id = "rss-acc";
  a.auth = shared::mail::MailAuth::Password;
  a.imap.host = "imap.example.com";
  a.smtp.host = "smtp.example.com";
  ASSERT_TRUE(platform::block_on(set_password(a.id, "pw-rss", binding_of(a)))) << peer.log();
  // An ASSERT macro returns from the function it stands in, so a failed read ends this batch only
  // and the lambda must return void.
  auto read = [&](int times, const std::string& expected) {
    for (int i = 0; i < times; ++i) {
      auto held = platform::block_on(held_secret(a));
      ASSERT_TRUE(held) << held.error();
      ASSERT_EQ(held->secret, expected);
    }
  };
  read(100, "pw-rss");
  test::release_free_heap();
  const long after_hundred = test::status_kib("VmRSS:");
  read(9900, "pw-rss");
  test::release_free_heap();
  const long after_all = test::status_kib("VmRSS:");
  // 3 MiB over 9,900 reads is about 318 bytes a read, so a steady leak above that fails. The
  // difference is signed: memory that shrank passes.
  EXPECT_LT(after_all - after_hundred, 3 * 1024) << after_hundred << " KiB, then " << after_all << " KiB";

  ASSERT_TRUE(platform::block_on(set_password(a.id, "pw-new", binding_of(a))));
  read(10, "pw-new");
  set_credential_store(nullptr);
  platform::keychain::set_keychain(previous);
}

// A save to other hosts that stops at any step leaves each secret usable only
// for the hosts it was given for, and the account as it was keeps its own.
TEST(SecretServiceSecrets, ASaveCutShortLeavesEachSecretWithItsOwnHosts) {
  test::SecretServicePeer peer;
  auto faulty = std::make_shared<test::FaultyKeychain>(platform::keychain::make_secret_service());
  auto previous = platform::keychain::set_keychain(faulty);
  set_credential_store(nullptr);
  SystemKeyring keyring;

  shared::mail::MailAccount before;
  before.id = "x";
  before.auth = shared::mail::MailAuth::Password;
  before.imap.host = "imap.example.com";
  before.smtp.host = "smtp.example.com";
  shared::mail::MailAccount after = before;
  after.imap.host = "imap.example.org";
  // 3,000 units make three chunks, written before the manifest goes into item "x". A fault on "x"
  // therefore strikes when the chunks are already there.
  const std::string long_secret(3000, 'n');
  // The rows follow the order of a save: the binding is first written with the old and the new
  // pair, then the secret goes in, then a second write of the binding drops the old pair. A stop
  // before the secret is stored fails the save and keeps the old one usable; a stop at the second
  // binding write still counts as saved.
  const std::string binding = binding_key("x");

  using Fault = test::FaultyKeychain::Fault;
  // Bound is a normal save. BeforeDigests writes a binding with hosts but no digest of the secret.
  // PairOfAnotherSecret stores the other hosts' pair for "new-secret" beside "old-secret": the old
  // hosts do not match the pair and the new hosts' digest does not match the secret, so both
  // accounts are refused.
  enum class Seed { Bound, BeforeDigests, PairOfAnotherSecret };
  struct Row {
    const char* name;
    Seed seed = Seed::Bound;
    std::optional<Fault> fault;  // none: no save, only the use of what is stored
    std::string secret = "new-secret";
    bool same_hosts = false;  // the save keeps the account's hosts
    bool saved;
    std::optional<std::string> before_gets;  // none: refused
    std::optional<std::string> after_gets;
  } rows[] = {
      {"the secret cannot be created, nor the binding put back", Seed::Bound, Fault{"x", 1, true}, "new-secret",
       false, false, "old-secret", std::nullopt},
      {"the secret cannot be created", Seed::Bound, Fault{"x", 1, false}, "new-secret", false, false, "old-secret",
       std::nullopt},
      {"cut off at the first write of the binding", Seed::Bound, Fault{binding, 1, true}, "new-secret", false, false,
       "old-secret", std::nullopt},
      {"cut off before the binding drops the old pair", Seed::Bound, Fault{binding, 2, true}, "new-secret", false,
       true, std::nullopt, "new-secret"},
      {"a long secret whose manifest cannot be created", Seed::Bound, Fault{"x", 1, true}, long_secret, false, false,
       "old-secret", std::nullopt},
      {"a long secret, cut off before the binding drops the old pair", Seed::Bound, Fault{binding, 2, true},
       long_secret, false, true, std::nullopt, long_secret},
      {"a new password for the same hosts, cut off after it", Seed::Bound, Fault{binding, 2, true}, "new-secret",
       true, true, "new-secret", std::nullopt},
      {"a binding from before digests, cut off after the secret", Seed::BeforeDigests, Fault{binding, 2, true},
       "new-secret", false, true, std::nullopt, "new-secret"},
      {"a binding from before digests, the secret cannot be created", Seed::BeforeDigests, Fault{"x", 1, true},
       "new-secret", false, false, "old-secret", std::nullopt},
      {"a binding from before digests, in use", Seed::BeforeDigests, std::nullopt, "", false, true, "old-secret",
       std::nullopt},
      {"the other hosts' pair beside the old secret", Seed::PairOfAnotherSecret, std::nullopt, "", false, true,
       std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    faulty->arm(std::nullopt);
    remove_secret(keyring, "x");
    switch (r.seed) {
      case Seed::Bound:
        ASSERT_TRUE(platform::block_on(set_password("x", "old-secret", binding_of(before)))) << peer.log();
        break;
      case Seed::BeforeDigests:
        ASSERT_TRUE(keyring.write("x", "old-secret"));
        ASSERT_TRUE(keyring.write(binding, R"({"auth":"password","imap":"imap.example.com","smtp":"smtp.example.com"})"));
        break;
      case Seed::PairOfAnotherSecret:
        ASSERT_TRUE(keyring.write("x", "old-secret"));
        ASSERT_TRUE(keyring.write(binding, binding_text(binding_of(after), "new-secret")));
        break;
    }
    if (r.fault) {
      // Armed only after seeding, so the binding write that seeding makes cannot set the fault
      // off.
      faulty->arm(r.fault);
      auto saved = platform::block_on(set_password("x", r.secret, binding_of(r.same_hosts ? before : after)));
      // Without this check a save that never reached the faulty step would pass as if it had
      // survived it.
      EXPECT_TRUE(faulty->struck());
      EXPECT_EQ(bool(saved), r.saved);
      faulty->arm(std::nullopt);
    }
    // Used afterwards, as the list names the account then.
    for (const auto& [account, want] : {std::pair{before, r.before_gets}, std::pair{after, r.after_gets}}) {
      SCOPED_TRACE(account.imap.host);
      // Reads the keyring itself and not the copy held_secret keeps in memory, since the test is
      // about what the stopped save left stored.
      auto held = read_held_secret(keyring, account);
      ASSERT_TRUE(held) << held.error();
      if (want) {
        EXPECT_EQ(held->fit, HeldSecret::Fit::Bound);
        EXPECT_EQ(held->secret, *want);
      } else {
        // A refusal is a successful read with fit Foreign and an empty secret, not an error. After
        // a stop at the second binding write, item "x" holds "new-secret" while the old hosts'
        // pair still carries the digest of "old-secret", so the old account is refused.
        EXPECT_EQ(held->fit, HeldSecret::Fit::Foreign);
        EXPECT_EQ(held->secret, "");
      }
    }
  }
  remove_secret(keyring, "x");
  platform::keychain::set_keychain(previous);
}

}  // namespace
}  // namespace vrem::mail::accounts
