/*
 * Drives the app's update command from end to end against local servers, with real minisign
 * signatures and a throwaway file as the installed binary. A test picks a manifest version, a
 * signature and a download reply, then run() builds an updater from the fixture's fields and
 * blocks until the install coroutine ends. The checks read the returned error, the installed bytes
 * and the server's request log. The fixture fields endpoint and stall steer run(), so a test sets
 * them before calling it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "commands/updater.hpp"
#include "platform/limits.hpp"
#include "platform/runtime.hpp"
#include "support/fake_http.hpp"
#include "support/hostile_http.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::commands::updater {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// Releases signed by the minisign tool itself, served by a fake update host;
// the "installed application" is a file in a temporary folder.
class InstallAppUpdate : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so without minisign neither the keys nor the target
  // exist and the test body does not run. Two key pairs are made: run() hands out only k.pub, so a
  // signature by "other" is well formed yet made by a key the updater does not know.
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
    make_key("k");
    make_key("other");
    // The mode is set explicitly because the install test compares it afterwards: the replaced
    // file must still be 0755.
    target = tmp.write("vrem-client", "old build");
    ::chmod(target.c_str(), 0755);
  }

  // Writes <name>.pub and <name>.sec to the temporary folder. -W leaves the secret key without a
  // password, so neither this call nor a later signing stops at a prompt.
  void make_key(const std::string& name) {
    auto r = test::run_command({"minisign", "-G", "-W", "-p", (tmp / (name + ".pub")).string(), "-s",
                                (tmp / (name + ".sec")).string()});
    ASSERT_EQ(r.exit_code, 0) << r.errors;
  }

  // Signs `bytes` with key `name`, naming release `version` in the trusted
  // comment, and answers the signature file's text.
  std::string sign(const std::string& bytes, const std::string& name = "k", const std::string& version = "0.4.0") {
    // The version: field at the end of this comment is what ties the signature to a release
    // number; the refusal cases below vary or omit it.
    return sign_with_comment(bytes, "timestamp:1700000000 file:vrem-client version:" + version, name);
  }
  // Every signature goes through the same release.bin, and minisign writes its result beside it as
  // release.bin.minisig. The text is read back before returning, so the next call may overwrite
  // both files. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::string sign_with_comment(const std::string& bytes, const std::string& comment, const std::string& name = "k") {
    auto file = tmp.write("release.bin", bytes);
    auto r = test::run_command({"minisign", "-S", "-s", (tmp / (name + ".sec")).string(), "-m", file.string(), "-t",
                                comment});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    return tmp.read("release.bin.minisig");
  }

  // Registers only the manifest. Its url points at /download/vrem-client on the same server, and
  // the test must register a reply for that path itself.
  void serve_release(const std::string& version, const std::string& signature) {
    auto manifest = nlohmann_free_manifest(version, server.url("/download/vrem-client"), signature);
    server.on("GET", "/downloads/update.json", Reply::json(manifest));
  }

  // Makes a signature file fit inside a JSON string: its line breaks become \n, and quotes and
  // backslashes gain a backslash. Other control characters pass unchanged, so the text must not
  // hold them.
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += "\\n";
      else if (c == '"' || c == '\\') out += std::string("\\") + c;
      else out += c;
    }
    return out;
  }
  // Only the signature is escaped, so version and url must be free of quotes and backslashes. The
  // doubled braces are fmt's way of writing literal ones.
  static std::string nlohmann_free_manifest(const std::string& version, const std::string& url,
                                            const std::string& sig) {
    return fmt::format(R"({{"version":"{}","notes":"","pub_date":"2026-12-01T00:00:00Z","url":"{}","signature":"{}"}})",
                       version, url, escape(sig));
  }

  // The result of create() goes to install_with() unchecked, so a failure to build the updater
  // comes back as this Status too.
  Status run() {
    platform::updater::Options o;
    o.endpoint = endpoint.empty() ? server.url("/downloads/update.json") : endpoint;
    o.stall = stall;
    o.public_key = tmp.read("k.pub");
    // The point the tests' versions are measured from: 0.3.88 and 0.4.0 are newer, 0.3.87 is the
    // same and 0.2.0 is older.
    o.current_version = "0.3.87";
    o.install_path = target;
    auto u = platform::updater::Updater::create(std::move(o));
    return platform::block_on(install_with(std::move(u)));
  }

  std::string installed() const { return tmp.read("vrem-client"); }

  test::TempDir tmp{"update"};
  test::FakeHttp server;
  fs::path target;
  std::string endpoint;  // empty: the fake update host's manifest
  // Longest silence the updater accepts; a test may shorten it before run() so that a stalled host
  // fails quickly.
  std::chrono::steady_clock::duration stall = platform::limits::kUpdateStall;
};

TEST_F(InstallAppUpdate, InstallsTheSignedReleaseKeepingTheMode) {
  const std::string release(300000, 'R');
  serve_release("0.3.88", sign(release, "k", "0.3.88"));
  server.on("GET", "/download/vrem-client", Reply::text(release, "application/octet-stream"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(installed(), release);
  struct stat st{};
  ::stat(target.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky, so a stray special bit would fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto reqs = server.requests();
  // The manifest request comes first and the download second. The count is asserted before reqs[1]
  // is read, since a missing download would put that index out of range.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Accept"), "application/octet-stream");
  EXPECT_EQ(reqs[1].header("User-Agent"), "vrem-client/0.3.87");
}

TEST_F(InstallAppUpdate, RefusesAndLeavesTheInstalledFileAlone) {
  const std::string release = "new build";
  // One refusal: what the host offers and how the error must begin. Only the start is compared, so
  // a case may leave out the detail that follows.
  struct Case {
    const char* name;
    std::string version;
    std::string signature;
    Reply download;
    std::string error_prefix;
  };
  std::vector<Case> cases;
  // The signature is by the right key but names 0.4.0, so this message also shows that the version
  // comparison comes before the signature is judged.
  cases.push_back({"same version", "0.3.87", sign(release), Reply::text(release), "Nenhuma atualização disponível."});
  cases.push_back({"older version", "0.2.0", sign(release), Reply::text(release), "Nenhuma atualização disponível."});
  cases.push_back({"download 404", "0.4.0", sign(release), Reply::status_only(404),
                   "Falha ao baixar/instalar: Download request failed with status: 404"});
  // The signature covers "new build" while the host sends "new buildx"; only the downloaded bytes
  // can reveal the difference, so this case does fetch the release.
  cases.push_back({"bytes differ", "0.4.0", sign(release), Reply::text(release + "x"),
                   "Falha ao baixar/instalar: signature verification failed: signature does not match the file"});
  cases.push_back({"other key", "0.4.0", sign(release, "other"), Reply::text(release),
                   "Falha ao baixar/instalar: signature verification failed: signature was made by another key"});
  cases.push_back({"truncated download", "0.4.0", sign(release), Reply::text(release.substr(0, 4)),
                   "Falha ao baixar/instalar: signature verification failed"});
  // An older signed release offered under a newer number: its signed comment
  // names the version it really is.
  cases.push_back({"replayed older release", "0.4.0", sign(release, "k", "0.3.80"), Reply::text(release),
                   "Falha ao baixar/instalar: signature verification failed: the signed release is not version 0.4.0"});
  cases.push_back({"no version signed", "0.4.0", sign_with_comment(release, "timestamp:1700000000"),
                   Reply::text(release),
                   "Falha ao baixar/instalar: signature verification failed: the signed release is not version 0.4.0"});
  // Comparing only the first characters would accept 0.4.0-rc1 as 0.4.0; the signed version has to
  // match as a whole.
  cases.push_back({"a version that only begins the same", "0.4.0", sign(release, "k", "0.4.0-rc1"),
                   Reply::text(release),
                   "Falha ao baixar/instalar: signature verification failed: the signed release is not version 0.4.0"});
  cases.push_back({"malformed signature", "0.4.0", "untrusted comment: x\nnot base64\n", Reply::text(release),
                   "Falha ao baixar/instalar: signature verification failed: "});
  cases.push_back({"oversized signature", "0.4.0", std::string(20000, 'A'), Reply::text(release),
                   "Falha ao baixar/instalar: signature verification failed: the signature is larger than"});
  for (auto& c : cases) {
    // Each case starts from an empty server, because the request count below must cover this case
    // alone.
    server.clear();
    serve_release(c.version, c.signature);
    server.on("GET", "/download/vrem-client", c.download);
    auto r = run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    EXPECT_EQ(installed(), "old build") << c.name;
    // A release refused on its version or its signature is never fetched.
    static const std::set<std::string_view> refused_first{"same version",
                                                          "older version",
                                                          "other key",
                                                          "replayed older release",
                                                          "no version signed",
                                                          "a version that only begins the same",
                                                          "malformed signature",
                                                          "oversized signature"};
    // The single request allowed is the one for the manifest. The 404, altered and truncated cases
    // are not in the set, as they fail during or after the download.
    if (refused_first.contains(c.name)) {
      EXPECT_EQ(server.requests().size(), 1u) << c.name << ": nothing is downloaded";
    }
  }
}

TEST_F(InstallAppUpdate, CheckFailuresAndAMissingUpdater) {
  server.on("GET", "/downloads/update.json", Reply::status_only(404));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Falha ao checar atualização: ")) << r.error();

  server.clear();
  server.on("GET", "/downloads/update.json", Reply::text("<html>oops</html>", "text/html"));
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Falha ao checar atualização: the release manifest is not a JSON object");

  // Built by hand because run() always supplies the good key from k.pub. The unreadable key makes
  // create() fail, and install_with() has to turn that into its own message.
  platform::updater::Options o;
  o.endpoint = server.url("/downloads/update.json");
  o.public_key = "not a key";
  auto bad = platform::block_on(install_with(platform::updater::Updater::create(std::move(o))));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Updater indisponível: ")) << bad.error();
}

TEST_F(InstallAppUpdate, HostileUpdateHostsEndWithinTheirBounds) {
  using namespace std::chrono_literals;
  namespace limits = platform::limits;
  const std::string release = "new build";
  test::HostileHttp hostile;
  // Shortens the wait for the silent rows, and is the "1 s" their expected message names.
  stall = 1s;
  struct Row {
    const char* name;
    bool manifest_from_hostile;  // else only the release comes from it
    test::HostileScript script;
    std::string expected;
  };
  std::vector<Row> rows;
  rows.push_back({"endless manifest", true, {.endless = "{\"a\":"},
                  "Falha ao checar atualização: response body too large (more than " +
                      std::to_string(limits::kManifest) + " bytes)"});
  rows.push_back({"silent manifest", true, {.send_head = false}, ": no data received for 1 s"});
  // The announced length is 2^40 bytes, and the expected error is about size, so the refusal rests
  // on the header and not on receiving that much.
  rows.push_back({"release announced past the bound", false,
                  {.content_type = "application/octet-stream", .content_length = "1099511627776"},
                  "Falha ao baixar/instalar: the release is larger than " + std::to_string(limits::kRelease)});
  // Announces 4 bytes but sends the 9 of "new build". Only the general prefix is expected, so the
  // row does not fix which check refuses it.
  rows.push_back({"release longer than announced", false,
                  {.content_type = "application/octet-stream", .content_length = "4", .prefix = release,
                   .close_after = true},
                  "Falha ao baixar/instalar: "});
  rows.push_back({"silent release", false, {.content_type = "application/octet-stream", .prefix = "new"},
                  "Falha ao baixar/instalar: request or response body error"});
  for (auto& row : rows) {
    server.clear();
    hostile.set(row.script);
    // The signature is valid for 0.4.0, so rows about the download get past the version and
    // signature checks and reach the hostile host.
    auto manifest = nlohmann_free_manifest("0.4.0", hostile.url("/download/vrem-client"), sign(release));
    server.on("GET", "/downloads/update.json", Reply::json(manifest));
    // An empty endpoint makes run() use the fake server's manifest again, which also undoes the
    // previous row's choice.
    endpoint = row.manifest_from_hostile ? hostile.url("/downloads/update.json") : std::string();
    auto started = std::chrono::steady_clock::now();
    auto r = run();
    // The clock starts after signing, so it measures the update alone; 30 s leaves wide room over
    // the 1 s stall while still catching a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << row.name;
    ASSERT_FALSE(r) << row.name;
    // Searches anywhere in the message, since the silent manifest row expects text from its
    // middle.
    EXPECT_NE(r.error().find(row.expected), std::string::npos) << row.name << ": " << r.error().substr(0, 300);
    EXPECT_EQ(installed(), "old build") << row.name;
  }
}

}  // namespace
}  // namespace vrem::commands::updater
