/*
 * Tests the stages of a self-update apart from each other: checking a minisign signature over
 * release bytes, deciding from a manifest whether a newer version is on offer, and replacing the
 * program file on disk. Signatures come from a key pair made in the test and, where it is
 * installed, from the minisign tool, so the checker is also tried against an independent signer.
 * Many failures are compared by their exact text, so that a case cannot pass for the wrong reason.
 * The install tests look at the whole folder afterwards, since a forgotten temporary or a deleted
 * neighbour is a failure too.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/minisign.hpp"
#include "platform/updater_core.hpp"
#include "support/tmpdir.hpp"

namespace vrem::platform {
namespace {

namespace fs = std::filesystem;

// The encoded length from libsodium counts the closing NUL, which must not stay in the string.
// Three bytes give a buffer of 5, cut back to 4 characters.
std::string b64(const std::vector<std::uint8_t>& v) {
  std::string out(sodium_base64_ENCODED_LEN(v.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), v.data(), v.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair made here, signing the way minisign does.
struct TestKey {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // The key id goes into both the public key and each signature, which lets a verifier tell a
  // foreign key from a damaged signature.
  std::uint8_t id[8];

  TestKey() {
    // libsodium must be ready before keys are made. It returns 0 the first time and 1 when already
    // initialised, so a second TestKey passes as well; a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The blob is 2 letters, 8 id bytes and 32 key bytes: 42 bytes, or 56 base64 characters without
  // padding.
  std::string public_line() const {
    std::vector<std::uint8_t> blob{'E', 'd'};
    blob.insert(blob.end(), id, id + 8);
    blob.insert(blob.end(), pk, pk + 32);
    return b64(blob);
  }
  // Builds a whole signature file. What is signed is the 64-byte BLAKE2b hash of the data, not the
  // data itself. `alg` changes just the second letter of the blob, so passing 'd' labels the
  // signature as the legacy kind while the hash is still what was signed.
  std::string sign(const std::string& data, const std::string& trusted = "timestamp:1 file:x",
                   char alg = 'D') const {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                       nullptr, 0);
    std::uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    // 2 letters, 8 id bytes and 64 signature bytes make 74 bytes.
    std::vector<std::uint8_t> blob{'E', static_cast<std::uint8_t>(alg)};
    blob.insert(blob.end(), id, id + 8);
    blob.insert(blob.end(), sig, sig + 64);
    // The second signature covers the first one followed by the trusted comment. That ties the
    // comment to this file: it can be neither edited nor moved to another signature.
    std::vector<std::uint8_t> global_msg(sig, sig + 64);
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::vector<std::uint8_t> global(64);
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk);
    return "untrusted comment: test\n" + b64(blob) + "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n";
  }
};

// The span only borrows the string's memory. A temporary such as `data + "!"` is fine inside a
// call, as it lives until the end of the full expression, but the span must not be kept longer.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Accepts a signature file both as plain text and wrapped whole in base64, then changes one thing
// at a time and expects the error that belongs to it.
TEST(Minisign, VerifiesOwnSignaturesAndRefusesTampering) {
  TestKey key, other;
  auto pk = minisign::parse_public_key("untrusted comment: k\n" + key.public_line() + "\n");
  ASSERT_TRUE(pk) << pk.error();
  const std::string data = "release bytes";
  const std::string sig = key.sign(data);

  EXPECT_TRUE(minisign::verify(bytes_of(data), sig, *pk));
  // The manifest form: the whole signature file in base64.
  EXPECT_TRUE(minisign::verify(bytes_of(data), b64({sig.begin(), sig.end()}), *pk));

  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    std::string error;
  };
  std::string tampered_comment = sig;
  // Both texts are 11 characters long and the file's own signature is left alone, so the signature
  // over the comment is the one check that can notice the change.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  // The truncated case cuts before the trusted comment and keeps the first two lines, so a valid
  // file signature alone is not enough. The legacy case is signed by the right key and must be
  // refused for its letter.
  const Case cases[] = {
      {"other data", "release bytez", sig, "signature does not match the file"},
      {"other key", data, other.sign(data), "signature was made by another key"},
      {"trusted comment changed", data, tampered_comment, "trusted comment signature does not match"},
      {"legacy algorithm", data, key.sign(data, "t", 'd'), "unsupported signature algorithm"},
      {"garbage", data, "not a signature", "invalid signature encoding"},
      {"truncated", data, sig.substr(0, sig.find("\ntrusted")), "malformed signature"},
  };
  for (const auto& c : cases) {
    auto r = minisign::verify(bytes_of(c.data), c.sig, *pk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Minisign, AcceptsSignaturesMadeByTheMinisignTool) {
  // The shell's `command -v` returns non-zero when the tool is absent; the test is then skipped
  // and not failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
  // The process id keeps test runs that go on at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / fmt::format("vrem-minisign-{}", ::getpid());
  fs::create_directories(dir);
  const std::string data = std::string(100000, 'x') + "end";
  std::ofstream(dir / "f", std::ios::binary) << data;
  // With -W the secret key gets no password, so neither command stops to ask for one. The doubled
  // ampersands carry the first failure through to the exit status checked below.
  auto cmd = fmt::format(
      "cd '{0}' && minisign -G -W -p k.pub -s k.sec >/dev/null 2>&1 && "
      "minisign -S -s k.sec -m f -t 'trusted words' >/dev/null 2>&1",
      dir.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [&](const char* n) {
    std::stringstream ss;
    ss << std::ifstream(dir / n).rdbuf();
    return ss.str();
  };
  auto pk = minisign::parse_public_key(slurp("k.pub"));
  ASSERT_TRUE(pk) << pk.error();
  EXPECT_TRUE(minisign::verify(bytes_of(data), slurp("f.minisig"), *pk));
  EXPECT_FALSE(minisign::verify(bytes_of(data + "!"), slurp("f.minisig"), *pk));
  fs::remove_all(dir);
}

// Numbers compare as numbers, so 0.9.9 comes before 0.10.0 and alpha.2 before alpha.10, where text
// order would say the opposite. A pre-release comes before its release, and a numeric identifier
// before a word.
TEST(UpdaterVersion, OrdersAsSemanticVersions) {
  const std::pair<const char*, const char*> ascending[] = {
      {"0.3.86", "0.3.87"},        {"0.3.87", "0.3.88"},       {"0.3.87", "0.4.0"},
      {"0.9.9", "0.10.0"},         {"1.0.0-alpha", "1.0.0"},   {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.2", "1.0.0-alpha.10"}, {"1.0.0-1", "1.0.0-alpha"}, {"1.0.0-beta", "1.0.0-rc.1"},
  };
  for (auto [lo, hi] : ascending) {
    auto a = updater::parse_version(lo), b = updater::parse_version(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_LT(*a, *b) << lo << " < " << hi;
  }
  // Build metadata after the plus sign takes no part in the comparison, so a mere rebuild does not
  // count as newer.
  EXPECT_EQ(*updater::parse_version("1.2.3+build.5"), *updater::parse_version("1.2.3"));
  // Three numbers are required, without leading zeros, and a dash must be followed by something.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", "1..3"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

// There are three outcomes: an error for an unusable manifest, success holding nothing when no
// newer version is on offer, and success holding a release. Hence the two checks, on the result
// and on what is inside it.
TEST(UpdaterManifest, OffersOnlyNewerReleases) {
  auto platform = std::string(updater::platform_key());
  // The doubled braces are fmt escapes for single ones; the lone pair takes the key of the
  // platform the test runs on, under which the address is looked up.
  auto nested = fmt::format(
      R"({{"version":"0.3.88","notes":"n","pub_date":"2026-01-01","platforms":{{"{}":{{"url":"http://h/u","signature":"s"}}}}}})",
      platform);
  auto r = updater::read_manifest(nested, "0.3.87");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->url, "http://h/u");
  EXPECT_EQ((*r)->signature, "s");
  EXPECT_EQ((*r)->version, "0.3.88");
  EXPECT_EQ((*r)->current_version, "0.3.87");

  // The flat form has the address at the top level, with no platform table. The leading "v" of the
  // version is dropped in the result.
  auto flat = updater::read_manifest(R"({"version":"v1.0.0","url":"http://h/x","signature":"t"})", "0.3.87");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->version, "1.0.0");

  // The same version and an older one are both a normal "nothing to do", so a manifest cannot
  // bring about a downgrade.
  for (const char* same : {R"({"version":"0.3.87","url":"u","signature":"s"})",
                           R"({"version":"0.3.1","url":"u","signature":"s"})"}) {
    auto n = updater::read_manifest(same, "0.3.87");
    ASSERT_TRUE(n) << n.error();
    EXPECT_FALSE(*n);
  }
  // The version is checked before the address: {"version":"x"} lacks a url as well, yet the error
  // is about the version. A null text means that just the failure counts and its wording is not
  // compared.
  const std::pair<const char*, const char*> broken[] = {
      {"<html>", "the release manifest is not a JSON object"},
      {R"({"url":"u"})", "the release manifest has no \"version\""},
      {R"({"version":"x"})", "invalid version: x"},
      {R"({"version":"1.0.0","signature":"s"})", "the release has no \"url\""},
      {R"({"version":"1.0.0","platforms":{"other-os":{"url":"u","signature":"s"}}})", nullptr},
  };
  for (auto [body, text] : broken) {
    auto e = updater::read_manifest(body, "0.3.87");
    ASSERT_FALSE(e) << body;
    if (text) {
      EXPECT_EQ(e.error(), text);
    }
  }
}

TEST(UpdaterInstall, ReplacesTheFileAndKeepsItsMode) {
  auto dir = fs::temp_directory_path() / fmt::format("vrem-install-{}", ::getpid());
  fs::create_directories(dir);
  auto target = dir / "vrem-client";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0751);
  const std::string fresh = "new executable";
  ASSERT_TRUE(updater::install_file(bytes_of(fresh), target));
  std::stringstream ss;
  ss << std::ifstream(target).rdbuf();
  EXPECT_EQ(ss.str(), fresh);
  // The mask 07777 also takes in the set-id and sticky bits, so the new file may not gain any of
  // them.
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Counts the folder's entries: the target must be the one thing left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";
  // Installing replaces a program that exists; a target that is not there is refused, not created.
  EXPECT_FALSE(updater::install_file(bytes_of(fresh), dir / "missing"));
  fs::remove_all(dir);
}

// Partial copies that killed installs left beside the program go before the
// next install writes; nothing else in that folder or elsewhere does.
TEST(UpdaterInstall, RemovesOnlyLeftoverPartialCopies) {
  vrem::test::TempDir tmp("install-leftovers");
  const auto dir = tmp.make_dir("bin");
  const auto target = tmp.write("bin/vrem-client", "old");
  const auto victim = tmp.write("outside/victim", "keep me");
  // The pattern is ".vrem-update-" followed by exactly 16 lowercase hex digits. The near misses
  // below break it by length, letter case, a non-hex letter, a suffix, a missing dot or missing
  // digits.
  const std::string leftover = ".vrem-update-0123456789abcdef";
  tmp.write("bin/" + leftover, std::string(1 << 20, 'x'));
  // Names that are not of the exact pattern.
  const std::vector<std::string> near_misses = {
      ".vrem-update-0123456789abcde",  ".vrem-update-0123456789abcdef0", ".vrem-update-0123456789ABCDEF",
      ".vrem-update-0123456789abcdeg", ".vrem-update-0123456789abcdef.old", "vrem-update-0123456789abcdef",
      ".vrem-update-",
  };
  for (const auto& n : near_misses) tmp.write("bin/" + n, n);
  // Collects the names that must survive, to be compared with the full folder listing at the end.
  std::vector<std::string> kept = near_misses;
  // Of the pattern, but a link (to a file elsewhere), a folder, another
  // user's file, and the copy of an install still writing (holding its lock).
  fs::create_symlink(victim, dir / ".vrem-update-1111111111111111");
  fs::create_directory(dir / ".vrem-update-2222222222222222");
  kept.insert(kept.end(), {".vrem-update-1111111111111111", ".vrem-update-2222222222222222"});
  const auto foreign = tmp.write("bin/.vrem-update-3333333333333333", "theirs");
  // Usually just root can give a file away. Otherwise the file would belong to the tester and be a
  // proper left-over, so it is taken out and the case is skipped.
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0) kept.push_back(".vrem-update-3333333333333333");
  else fs::remove(foreign);
  const auto writing = tmp.write("bin/.vrem-update-4444444444444444", "half");
  // A flock belongs to the open file description, so the installer's own open of this file meets
  // the lock even within one process. The descriptor must stay open until install_file has
  // returned, because closing it releases the lock.
  int held = ::open(writing.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  kept.push_back(".vrem-update-4444444444444444");
  // The pattern in another folder.
  tmp.write("other/" + leftover, "elsewhere");

  const std::string fresh = "new executable";
  ASSERT_TRUE(updater::install_file(bytes_of(fresh), target));
  ::close(held);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  kept.push_back("vrem-client");
  // Directory order is unspecified, so both lists are sorted. Comparing them whole finds files
  // wrongly deleted as well as files wrongly left.
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(tmp.read("bin/vrem-client"), fresh);
  // The link's target lies outside the folder and must not have been reached through the link.
  EXPECT_EQ(tmp.read("outside/victim"), "keep me");
  EXPECT_EQ(tmp.read("bin/.vrem-update-4444444444444444"), "half");
  EXPECT_EQ(tmp.read("other/" + leftover), "elsewhere");
}

}  // namespace
}  // namespace vrem::platform
