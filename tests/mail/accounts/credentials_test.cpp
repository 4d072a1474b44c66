/*
 * Checks how an account's secret is stored and handed out: split into chunks behind a manifest
 * when it is too long for one item, tied to the account's hosts, and kept in memory between reads.
 * The chunk tests call read_secret, write_secret and remove_secret on a FakeStore and look at its
 * map. Later tests go through the coroutines set_password, get_secret, delete_password and
 * held_secret, which reach the installed credential store or, when that is null, the process
 * keychain. Both are shared by the whole process, so tests that swap one put it back, or set it to
 * null, at the end.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>

#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::accounts {
namespace {

// A store in memory that can refuse chosen writes and records removals.
class FakeStore final : public CredentialStore {
 public:
  // A missing key is a success with an empty optional, while fail_reads gives an error even for a
  // missing key. Callers must keep the two apart: one means no secret, the other an unknown state.
  Result<std::optional<std::string>> read(std::string_view key) override {
    if (fail_reads) return fail("Não consegui ler a senha no chaveiro do sistema: locked");
    auto it = items.find(std::string(key));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Status write(std::string_view key, std::string_view value) override {
    // Counted before the test, so writes are numbered from 1 and a refused one is counted too.
    // Only the write with that number fails, and it leaves the map as it was; a later write goes
    // through.
    ++writes;
    if (fail_write_at && writes == *fail_write_at) return fail("Não consegui guardar a senha no chaveiro do sistema: no");
    items[std::string(key)] = std::string(value);
    return {};
  }
  void remove(std::string_view key) override {
    removed.insert(std::string(key));
    items.erase(std::string(key));
  }
  std::set<std::string> chunk_keys() const {
    std::set<std::string> out;
    for (auto& [k, v] : items)
      if (k.find(":chunks:v1:") != std::string::npos) out.insert(k);
    return out;
  }

  std::map<std::string, std::string> items;
  std::set<std::string> removed;
  int writes = 0;
  std::optional<int> fail_write_at;
  bool fail_reads = false;
};

std::string units(std::size_t n, char c = 'x') { return std::string(n, c); }
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::string stored(FakeStore& s, std::string_view id) {
  auto r = read_secret(s, id);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r && *r ? **r : std::string("<none>");
}

// A chunk holds at most 1,200 UTF-16 units, not bytes. An empty secret still gives one chunk, an
// empty string, and not an empty list.
TEST(SecretChunks, SplitCountsUtf16UnitsAndNeverSplitsACharacter) {
  EXPECT_EQ(split_chunks(""), std::vector<std::string>{""});
  EXPECT_EQ(split_chunks(units(1200)).size(), 1u);
  auto two = split_chunks(units(1201));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1200u);
  EXPECT_EQ(two[1], "x");
  // 1,199 units, then a pair: the pair starts the next chunk.
  auto pair = split_chunks(units(1199) + kEmoji + "y");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0], units(1199));
  EXPECT_EQ(pair[1], kEmoji + "y");
  // Two-byte and three-byte characters count one unit each.
  EXPECT_EQ(split_chunks(std::string(1200, 'a').replace(0, 1, "\xC3\xA9")).size(), 1u);
  EXPECT_EQ(split_chunks(std::string("\xE2\x82\xAC") + units(1199)).size(), 1u);
}

// Parsing has three outcomes: a usable manifest, plain text that is itself the secret, and a
// broken manifest, which must be an error since handing it out would pass the marker text off as a
// password.
TEST(SecretChunks, ManifestReading) {
  std::string digest(64, 'a');
  // A plus sign before the count is accepted, and "+7" reads as 7; manifest_text writes the count
  // without a sign.
  auto ok = manifest("vrem-client-mail:chunks:v1:b:+7:" + digest);
  ASSERT_TRUE(std::holds_alternative<Manifest>(ok));
  EXPECT_EQ(std::get<Manifest>(ok).slot, 'b');
  EXPECT_EQ(std::get<Manifest>(ok).count, 7u);
  EXPECT_TRUE(std::holds_alternative<NotManifest>(manifest("hunter2")));
  EXPECT_TRUE(std::holds_alternative<NotManifest>(manifest("vrem-client-mail:chunks:v1")));
  // In order: count 0, count above the limit of 32, slot other than a or b, digest of 63
  // characters, negative count, a field too many, a digest letter outside hex, and nothing after
  // the prefix.
  for (std::string broken : {"a:0:" + digest, "a:33:" + digest, "c:2:" + digest, "a:2:" + digest.substr(1),
                             "a:-2:" + digest, "a:2:" + digest + ":x", "a:2:" + std::string(63, 'a') + "g", std::string()})
    EXPECT_TRUE(std::holds_alternative<BrokenManifest>(manifest("vrem-client-mail:chunks:v1:" + broken))) << broken;
  EXPECT_EQ(manifest_text(Manifest{'a', 2, digest}), "vrem-client-mail:chunks:v1:a:2:" + digest);
}

TEST(SecretChunks, RoundTripsAtTheBoundaryAndBeyond) {
  // 38,400 is 32 full chunks, the most a secret can take. At 0 the item exists with an empty
  // value, which must read back as "" and not as missing.
  for (std::size_t n : {0u, 1u, 1200u, 1201u, 2400u, 2401u, 38400u}) {
    FakeStore s;
    std::string secret = units(n, 'k');
    ASSERT_TRUE(write_secret(s, "acc", secret)) << n;
    EXPECT_EQ(stored(s, "acc"), secret) << n;
    bool chunked = n > 1200;
    EXPECT_EQ(std::holds_alternative<Manifest>(manifest(s.items["acc"])), chunked) << n;
    // Rounds up: 1,201 gives 2,400 / 1,200 = 2 chunks, 2,400 gives 3,599 / 1,200 = 2, and 2,401
    // gives 3.
    EXPECT_EQ(s.chunk_keys().size(), chunked ? (n + 1199) / 1200 : 0u) << n;
  }
  FakeStore s;
  ASSERT_TRUE(write_secret(s, "acc", units(1201)));
  EXPECT_EQ(s.items["acc:chunks:v1:a:0"].size(), 1200u);
  EXPECT_EQ(s.items["acc:chunks:v1:a:1"], "x");
  // The digest covers the whole secret, not a single chunk, so chunks from different saves cannot
  // pass as one secret.
  EXPECT_EQ(s.items["acc"], "vrem-client-mail:chunks:v1:a:2:" + sha256_hex(units(1201)));

  // A secret with pairs round-trips.
  std::string mixed;
  for (int i = 0; i < 900; ++i) mixed += kEmoji + "é";
  ASSERT_TRUE(write_secret(s, "mixed", mixed));
  EXPECT_EQ(stored(s, "mixed"), mixed);
}

TEST(SecretChunks, TooLargeIsRefusedAndNothingWritten) {
  FakeStore s;
  ASSERT_TRUE(write_secret(s, "acc", "old"));
  int writes = s.writes;
  // 38,401 units would need 33 chunks. The size is checked before the first write, so the count of
  // writes stays the same and the old secret stays readable.
  auto r = write_secret(s, "acc", units(38401));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A autorização é grande demais para o chaveiro do sistema.");
  EXPECT_EQ(s.writes, writes);
  EXPECT_EQ(stored(s, "acc"), "old");
}

// A chunked save writes into the slot the current manifest does not name, then replaces the main
// item, then removes the old chunks. The manifest thus points at a complete set at each step.
TEST(SecretChunks, SlotsAlternateAndOldChunksAreRemoved) {
  FakeStore s;
  ASSERT_TRUE(write_secret(s, "acc", units(3000, 'a')));
  EXPECT_EQ(std::get<Manifest>(manifest(s.items["acc"])).slot, 'a');
  ASSERT_TRUE(write_secret(s, "acc", units(1300, 'b')));
  EXPECT_EQ(std::get<Manifest>(manifest(s.items["acc"])).slot, 'b');
  EXPECT_EQ(s.chunk_keys(), (std::set<std::string>{"acc:chunks:v1:b:0", "acc:chunks:v1:b:1"}));
  ASSERT_TRUE(write_secret(s, "acc", units(2500, 'c')));
  EXPECT_EQ(std::get<Manifest>(manifest(s.items["acc"])).slot, 'a');
  EXPECT_EQ(stored(s, "acc"), units(2500, 'c'));
  // Back to a short secret: the main item holds it, no chunk is left.
  ASSERT_TRUE(write_secret(s, "acc", "short"));
  EXPECT_EQ(s.items["acc"], "short");
  EXPECT_TRUE(s.chunk_keys().empty());
}

TEST(SecretChunks, FailedWritesLeaveTheOldSecretReadable) {
  for (int fail_at : {1, 2, 3}) {  // first chunk, second chunk, the manifest
    FakeStore s;
    ASSERT_TRUE(write_secret(s, "acc", units(2000, 'o')));  // 3 writes: a:0, a:1, main
    // Restarts the numbering, so that fail_at counts the writes of the second save only. Those go
    // to slot b and then the main item: at 1 or 2 the main item is never touched, and at 3 the new
    // chunks exist but the old manifest stays.
    s.writes = 0;
    s.fail_write_at = fail_at;
    auto r = write_secret(s, "acc", units(2000, 'n'));  // b:0, b:1, main
    ASSERT_FALSE(r) << fail_at;
    EXPECT_EQ(r.error(), "Não consegui guardar a senha no chaveiro do sistema: no");
    EXPECT_EQ(stored(s, "acc"), units(2000, 'o')) << fail_at;
    // Chunks written to slot b before the failure are taken away again; without that they would
    // stay behind with no manifest naming them.
    EXPECT_EQ(s.chunk_keys(), (std::set<std::string>{"acc:chunks:v1:a:0", "acc:chunks:v1:a:1"})) << fail_at;
  }
  FakeStore s;
  // The save first reads the current item to learn which slot is in use. When that read fails it
  // must stop before writing, or it could overwrite the chunks of the live secret.
  s.fail_reads = true;
  auto r = write_secret(s, "acc", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(s.writes, 0);
}

TEST(SecretChunks, CorruptedChunkSetsAreDetected) {
  FakeStore s;
  EXPECT_EQ(stored(s, "missing"), "<none>");
  ASSERT_TRUE(write_secret(s, "acc", units(2500)));
  auto good = s.items;

  s.items["acc:chunks:v1:a:1"][5] = 'y';  // a chunk changed under the manifest
  auto r = read_secret(s, "acc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kIncomplete);

  s.items = good;
  s.items.erase("acc:chunks:v1:a:2");  // a missing chunk
  r = read_secret(s, "acc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kIncomplete);

  s.items = good;
  s.items["acc"] = "vrem-client-mail:chunks:v1:a:33:" + sha256_hex(units(2500));
  r = read_secret(s, "acc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kIncomplete);

  // A failing store comes first: its own text is passed on and not turned into kIncomplete, though
  // the manifest is still broken.
  s.fail_reads = true;
  r = read_secret(s, "acc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Não consegui ler a senha no chaveiro do sistema: locked");
}

TEST(SecretChunks, BrokenManifestIsClearedByDeleteAndBySave) {
  auto seed = [](FakeStore& s) {
    // Slot z makes the manifest broken, so nothing tells which chunks belong to it. Delete and
    // save must therefore clear all 64 possible keys, 32 in each slot; the save below keeps the
    // two it has just written.
    s.items["acc"] = "vrem-client-mail:chunks:v1:z:2:" + std::string(64, '0');
    for (char slot : {'a', 'b'})
      for (int i = 0; i < 32; ++i) s.items["acc:chunks:v1:" + std::string(1, slot) + ":" + std::to_string(i)] = "p";
  };
  FakeStore d;
  seed(d);
  remove_secret(d, "acc");
  EXPECT_TRUE(d.items.empty());

  FakeStore s;
  seed(s);
  ASSERT_TRUE(write_secret(s, "acc", units(1500)));  // into slot "a", two chunks
  EXPECT_EQ(s.chunk_keys(), (std::set<std::string>{"acc:chunks:v1:a:0", "acc:chunks:v1:a:1"}));
  EXPECT_EQ(stored(s, "acc"), units(1500));
}

TEST(SecretChunks, DeleteRemovesTheSetAndIgnoresAnUnreadableKeychain) {
  FakeStore s;
  ASSERT_TRUE(write_secret(s, "acc", units(2500)));
  ASSERT_TRUE(write_secret(s, "other", "keep"));
  remove_secret(s, "acc");
  EXPECT_EQ(s.items, (std::map<std::string, std::string>{{"other", "keep"}}));
  s.fail_reads = true;
  remove_secret(s, "other");  // nothing to read: only the main item goes
  EXPECT_TRUE(s.items.empty());
}

// The asynchronous forms over the process keychain (memory backend).
class KeychainSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::keychain::set_keychain(platform::keychain::make_memory());
    set_credential_store(nullptr);
  }
  void TearDown() override { platform::keychain::set_keychain(previous_); }
  std::shared_ptr<platform::keychain::Keychain> previous_;
};

TEST_F(KeychainSecrets, SetGetDeleteUnderTheMailService) {
  std::string big = units(5000, 'r');
  ASSERT_TRUE(platform::block_on(set_password("acc", big)));
  auto main = platform::keychain::keychain()->get("vrem-client-mail", "acc");
  ASSERT_TRUE(main && *main);
  EXPECT_TRUE(main->value().starts_with("vrem-client-mail:chunks:v1:a:5:"));
  auto got = platform::block_on(get_secret("acc"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);
  platform::block_on(delete_password("acc"));
  got = platform::block_on(get_secret("acc"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(*platform::keychain::keychain()->get("vrem-client-mail", "acc:chunks:v1:a:0"));
}

TEST_F(KeychainSecrets, ConcurrentWritesOfOneAccountNeverMix) {
  // Two rotations of one account at the same time: whichever lands last is
  // read back whole.
  std::string one = units(3000, '1'), two = units(3000, '2');
  for (int round = 0; round < 10; ++round) {
    // Each save has its own strand, so the two may run at once on the executor. If they were not
    // kept apart, both could read the same manifest and pick the same free slot, and the read
    // could then fail on the digest.
    auto a = asio::co_spawn(asio::make_strand(platform::executor()), set_password("acc", one), asio::use_future);
    auto b = asio::co_spawn(asio::make_strand(platform::executor()), set_password("acc", two), asio::use_future);
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    auto got = platform::block_on(get_secret("acc"));
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error());
    EXPECT_TRUE(**got == one || **got == two);
  }
}

}  // namespace
}  // namespace vrem::mail::accounts

namespace vrem::mail::accounts {
namespace {

// A keychain whose every call fails with one kind of error.
class FailingKeychain final : public platform::keychain::Keychain {
 public:
  explicit FailingKeychain(platform::keychain::Error e) : error_(std::move(e)) {}
  platform::keychain::Outcome<void> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  platform::keychain::Outcome<std::optional<std::string>> get(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  platform::keychain::Outcome<bool> remove(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }

 private:
  platform::keychain::Error error_;
};

// An unavailable keychain gives one text for both directions, a refusal names the read or the
// write that failed, and a locked one gives the fixed kKeyringLocked text without the backend's
// detail.
TEST(SystemKeyringErrors, AnUnaddressableKeychainSaysSoForReadsAndWrites) {
  using platform::keychain::Error;
  struct Case {
    Error error;
    std::string read, write;
  } cases[] = {
      {Error::unavailable("Could not connect: No such file or directory"),
       "Chaveiro do sistema indisponível: Could not connect: No such file or directory",
       "Chaveiro do sistema indisponível: Could not connect: No such file or directory"},
      {Error::refused("Cannot create an item in a locked collection"),
       "Não consegui ler a senha no chaveiro do sistema: Cannot create an item in a locked collection",
       "Não consegui guardar a senha no chaveiro do sistema: Cannot create an item in a locked collection"},
      {Error::locked("Secret Service lookup failed: the keyring is locked"), std::string(kKeyringLocked),
       std::string(kKeyringLocked)},
  };
  set_credential_store(nullptr);
  for (const auto& c : cases) {
    auto previous = platform::keychain::set_keychain(std::make_shared<FailingKeychain>(c.error));
    SystemKeyring keyring;
    auto r = keyring.read("acc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.read);
    auto w = keyring.write("acc", "pw");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.write);
    keyring.remove("acc");  // ignored
    // Through the account secrets: reads and saves answer the text; deleting never fails.
    auto got = platform::block_on(get_secret("acc"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.read);
    auto saved = platform::block_on(set_password("acc", "pw"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.read);  // the current item is read first
    platform::block_on(delete_password("acc"));
    platform::keychain::set_keychain(previous);
  }
}

}  // namespace
}  // namespace vrem::mail::accounts

namespace vrem::mail::accounts {
namespace {

// A store that counts its reads, each taking a moment; `fail_reads` of them
// fail first.
class CountingStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    ++reads;
    if (fail_reads > 0) {
      --fail_reads;
      return fail(std::string(kKeyringLocked));
    }
    // Sleeps outside the lock, so parallel reads overlap in time and do not queue up behind the
    // mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lk(mu);
    auto it = items.find(std::string(key));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Status write(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu);
    items[std::string(key)] = std::string(value);
    return {};
  }
  void remove(std::string_view key) override {
    std::lock_guard lk(mu);
    items.erase(std::string(key));
  }
  // Atomic because read changes them before it takes mu, from whichever executor threads the
  // commands run on.
  std::atomic<int> reads{0};
  std::atomic<int> fail_reads{0};
  std::mutex mu;
  std::map<std::string, std::string> items;
};

// Account "acc", its secret bound to its IMAP and SMTP hosts.
MailAccount account_on_example() {
  MailAccount a;
  a.id = "acc";
  a.imap.host = "imap.example.com";
  a.smtp.host = "smtp.example.com";
  return a;
}

// Sixty commands of one account at once read its secret a few times, not
// sixty; a change of the secret is seen by every read asked after it.
TEST(HeldSecretReads, ABurstSharesItsReadsAndAChangeIsSeen) {
  auto store = std::make_shared<CountingStore>();
  set_credential_store(store);
  const MailAccount a = account_on_example();
  ASSERT_TRUE(platform::block_on(set_password("acc", "pw-1", binding_of(a))));
  store->reads = 0;
  std::vector<std::future<Result<HeldSecret>>> burst;
  for (int i = 0; i < 60; ++i)
    burst.push_back(asio::co_spawn(asio::make_strand(platform::executor()), held_secret(a), asio::use_future));
  for (auto& f : burst) {
    auto held = f.get();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->fit, HeldSecret::Fit::Bound);
    EXPECT_EQ(held->secret, "pw-1");
  }
  // Unshared, sixty commands would make at least sixty reads. The limit leaves room for a few
  // shared rounds, as one round may read more than one item.
  EXPECT_LE(store->reads.load(), 12);
  // This read races the save and may see either password, so its value is ignored. What matters is
  // that it does not leave "pw-1" in memory for the read that starts after the save is done.
  auto first = asio::co_spawn(asio::make_strand(platform::executor()), held_secret(a), asio::use_future);
  auto changed = asio::co_spawn(asio::make_strand(platform::executor()), set_password("acc", "pw-2", binding_of(a)),
                                asio::use_future);
  (void)first.get();
  ASSERT_TRUE(changed.get());
  auto now = platform::block_on(held_secret(a));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->secret, "pw-2");
  set_credential_store(nullptr);
}

// The secret is read from the store once: later commands take it from
// memory until it is saved again, rotated or deleted. A failed read is not
// kept, and an account that now names other hosts reads it again and is
// refused it.
TEST(HeldSecretReads, ReadOnceUntilSavedOrDeleted) {
  auto store = std::make_shared<CountingStore>();
  set_credential_store(store);
  const MailAccount a = account_on_example();
  auto held = [&](const MailAccount& account) { return platform::block_on(held_secret(account)); };
  // The reads of each step, and what the account is then given.
  auto step = [&](const MailAccount& account, int times) {
    store->reads = 0;
    std::optional<Result<HeldSecret>> last;
    // times must be at least 1, since last is dereferenced after the loop.
    for (int i = 0; i < times; ++i) last = held(account);
    return std::pair{store->reads.load(), std::move(*last)};
  };
  ASSERT_TRUE(platform::block_on(set_password("acc", "pw-1", binding_of(a))));

  store->fail_reads = 1;
  auto refused = held(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kKeyringLocked);

  auto [first_reads, first] = step(a, 1);
  EXPECT_GT(first_reads, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->secret, "pw-1");
  auto [kept_reads, kept] = step(a, 200);
  EXPECT_EQ(kept_reads, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->secret, "pw-1");

  // Same id, other IMAP host: the copy in memory was given for the old hosts, so finding it by id
  // alone would hand the password to the wrong server.
  MailAccount moved = a;
  moved.imap.host = "imap.other.example";
  auto [moved_reads, refused_elsewhere] = step(moved, 1);
  EXPECT_GT(moved_reads, 0);
  ASSERT_TRUE(refused_elsewhere);
  EXPECT_EQ(refused_elsewhere->fit, HeldSecret::Fit::Foreign);
  auto [foreign_reads, foreign_again] = step(moved, 1);
  EXPECT_GT(foreign_reads, 0);  // no answer without a secret is kept

  // Saved (as a rotated token is), then deleted: each is seen at once.
  ASSERT_TRUE(platform::block_on(set_password("acc", "pw-2", binding_of(a))));
  auto [saved_reads, saved] = step(a, 50);
  EXPECT_GT(saved_reads, 0);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->secret, "pw-2");
  platform::block_on(delete_password("acc"));
  auto [deleted_reads, deleted] = step(a, 50);
  EXPECT_GT(deleted_reads, 0);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->fit, HeldSecret::Fit::None);
  // A keychain that answered no secret (a keyring still locked, a wallet
  // not yet open) and then has one: the next command reads it.
  ASSERT_TRUE(store->write("acc", "pw-late"));
  // The write went straight to the store and not through set_password, so nothing told the memory
  // about it. It is seen only because the earlier answer of no secret was not kept.
  auto late = held(a);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->fit, HeldSecret::Fit::Bound);
  EXPECT_EQ(late->secret, "pw-late");

  // Another store (as a test or a new keychain installs) keeps nothing of the old one.
  ASSERT_TRUE(platform::block_on(set_password("acc", "pw-3", binding_of(a))));
  // Puts "pw-3" in memory first; otherwise the check below would pass even if a change of store
  // kept old secrets.
  ASSERT_TRUE(held(a));
  auto other = std::make_shared<CountingStore>();
  set_credential_store(other);
  auto fresh = held(a);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->fit, HeldSecret::Fit::None);
  set_credential_store(nullptr);
}

}  // namespace
}  // namespace vrem::mail::accounts
