// The tool resolver against a fake login shell and a fake HOME: overrides,
// the shell probe and its failures, the known folders, the cache and forget.
#include <gtest/gtest.h>

#include <chrono>

#include "agents_fixture.hpp"
#include "platform/runtime.hpp"
#include "providers/binary_resolver.hpp"

namespace vrem::providers::binary_resolver {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Each test gets its own folder, fake shell, log and HOME, so the machine's real tools and shell
// do not decide the result. The tool names differ between tests because the resolver remembers
// what it found for the life of the process. The folder is declared first, so it outlives the
// environment object that points into it.
class Resolver : public ::testing::Test {
 protected:
  Resolver() {
    bin_ = tmp_.make_dir("path-bin");
    env_.set("SHELL", (testing::fakes_dir() / "login_shell.sh").string());
    env_.set("VREM_FAKE_SHELL_LOG", (tmp_ / "shell.log").string());
    env_.set("VREM_FAKE_SHELL_PATH", bin_.string());
    // Unset is the shell's ordinary behaviour. Tests that need a misbehaving one set a mode
    // themselves.
    env_.set("VREM_FAKE_SHELL_MODE", std::nullopt);
    env_.set("HOME", (tmp_ / "home").string());
  }
  // Puts a runnable file in the folder the fake shell searches. The execute permission matters
  // because `command -v` looks for commands that can be run.
  std::string tool(const std::string& name) const {
    auto p = tmp_.write("path-bin/" + name, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // The log gets one line per started shell, so newlines are counted. A missing log means no shell
  // was started.
  std::size_t shell_calls() const {
    if (!fs::exists(tmp_ / "shell.log")) return 0;
    auto text = tmp_.read("shell.log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static std::optional<std::string> resolve(std::string_view name, std::optional<std::string_view> over = {},
                                            Timings t = {}) {
    return platform::block_on(resolve_binary_path(name, over, t));
  }

  test::TempDir tmp_{"resolver"};
  fs::path bin_;
  ScopedEnv env_;
};

// A tool of the same name is on the shell's path throughout, so an empty answer for the missing
// override shows that nothing else was tried.
TEST_F(Resolver, OverrideDecidesAloneAndIsNeverCached) {
  auto real = tool("vrem-t-override");
  auto elsewhere = tmp_.write("other/vrem-t-override", "x").string();
  struct Case {
    std::optional<std::string> over;
    std::optional<std::string> want;
  } cases[] = {
      {"  " + elsewhere + "\t", elsewhere},           // trimmed
      {(tmp_ / "missing").string(), std::nullopt},    // no search elsewhere
      {tmp_.path().string(), tmp_.path().string()},   // a folder exists too
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which lives until the call has returned.
    std::optional<std::string_view> over = *c.over;
    EXPECT_EQ(resolve("vrem-t-override", over), c.want) << *c.over;
  }
  // Still zero after three overrides: an override is settled without starting a shell.
  EXPECT_EQ(shell_calls(), 0u);
  // Blank counts as none: the shell is asked.
  EXPECT_EQ(resolve("vrem-t-override", std::string_view("   ")), real);
  EXPECT_EQ(shell_calls(), 1u);
}

// A relative override names an entry of this process's working folder and
// is answered as an absolute path; one that cannot be examined is none.
TEST_F(Resolver, RelativeAndUnexaminableOverrides) {
  auto real = tool("vrem-t-relative");
  auto old = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the checks.
  fs::current_path(tmp_.path());
  auto relative = resolve("vrem-t-relative", std::string_view("path-bin/vrem-t-relative"));
  // The bare name exists in path-bin but not in the working folder. An override is a path, so it
  // is not searched for like a command.
  auto missing = resolve("vrem-t-relative", std::string_view("vrem-t-relative"));
  fs::current_path(old);
  EXPECT_EQ(relative, (tmp_.path() / "path-bin/vrem-t-relative").string());
  EXPECT_EQ(missing, std::nullopt);
  // Too long for the system to look up at all, so the check ends in an error instead of "not
  // found". That must give an empty answer too, not an exception.
  std::string too_long = "/" + std::string(5000, 'a');
  EXPECT_EQ(resolve("vrem-t-relative", std::string_view(too_long)), std::nullopt);
  EXPECT_EQ(shell_calls(), 0u);
}

TEST_F(Resolver, ShellPathIsRememberedUntilForgotten) {
  auto path = tool("vrem-t-cached");
  EXPECT_EQ(resolve("vrem-t-cached"), path);
  EXPECT_EQ(resolve("vrem-t-cached"), path);
  EXPECT_EQ(shell_calls(), 1u);
  // A deleted file is still answered from the cache.
  fs::remove(path);
  EXPECT_EQ(resolve("vrem-t-cached"), path);
  EXPECT_EQ(shell_calls(), 1u);
  platform::block_on(forget("vrem-t-cached"));
  EXPECT_EQ(resolve("vrem-t-cached"), std::nullopt);
  // The second shell run finds nothing since the file is gone. The repeat below then makes it
  // three, because an empty answer leaves no cache entry.
  EXPECT_EQ(shell_calls(), 2u);
  // Nothing found is not remembered.
  EXPECT_EQ(resolve("vrem-t-cached"), std::nullopt);
  EXPECT_EQ(shell_calls(), 3u);
}

TEST_F(Resolver, ShellNameIsQuotedIntact) {
  EXPECT_EQ(shell_script("codex"), "command -v 'codex'");
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote is added and the quoting is opened again.
  EXPECT_EQ(shell_script("it's"), R"(command -v 'it'\''s')");
  auto path = tool("it's");
  EXPECT_EQ(platform::block_on(resolve_via_shell("it's")), path);
  // The log shows what reached the shell: one intact argument on one line.
  EXPECT_EQ(tmp_.read("shell.log"), "command -v 'it'\\''s'\n");
}

// The tool is on the path, so an empty answer comes from the shell's behaviour in each mode.
TEST_F(Resolver, ShellThatGreetsFailsOrHangsGivesNothing) {
  tool("vrem-t-shell");
  for (const char* mode : {"greet", "fail", "hang"}) {
    env_.set("VREM_FAKE_SHELL_MODE", std::string(mode));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::block_on(resolve_via_shell("vrem-t-shell", Timings{std::chrono::milliseconds(300)})),
              std::nullopt)
        << mode;
    // The shell gets 300 ms; the wide limit of 20 s leaves room for a slow machine and still
    // catches a wait that does not end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << mode;
  }
  // An alias or a function prints no path.
  env_.set("VREM_FAKE_SHELL_MODE", std::nullopt);
  // A real shell answers `command -v cd` with just "cd", which is not a usable path.
  env_.set("SHELL", "/bin/sh");
  EXPECT_EQ(platform::block_on(resolve_via_shell("cd")), std::nullopt);
}

TEST_F(Resolver, ShellNotFoundFallsBackToKnownFolders) {
  // The greeting spoils the shell's answer, which leaves the known folders as the way to find the
  // tool.
  env_.set("VREM_FAKE_SHELL_MODE", std::string("greet"));
  auto in_home = tmp_.write("home/.npm-global/bin/vrem-t-known", "x").string();
  EXPECT_EQ(resolve("vrem-t-known"), in_home);
}

TEST_F(Resolver, KnownFoldersInOrder) {
  auto home = tmp_ / "home";
  tmp_.make_dir("home/.nvm/versions/node/v20/bin");
  // A plain file among the version folders must not add a bin folder to the list.
  tmp_.write("home/.nvm/versions/node/not-a-folder", "x");
  tmp_.make_dir("home/.volta/tools/image/node/18/bin");
  auto folders = known_folders();
  // The order is the search order: the user's own folders, then the versioned Node ones, then the
  // system's. An earlier folder wins when several hold the tool.
  std::vector<fs::path> want{home / ".local/bin", home / ".npm-global/bin", home / ".yarn/bin", home / ".bun/bin",
                             home / "bin",        home / ".nvm/versions/node/v20/bin",
                             home / ".volta/tools/image/node/18/bin"};
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/bin",
                        "/snap/bin"})
    want.emplace_back(d);
  EXPECT_EQ(folders, want);

  env_.set("HOME", std::nullopt);
  // Without HOME just the five fixed system folders are left, and no path is built from an empty
  // home.
  EXPECT_EQ(known_folders().size(), 5u);
}

TEST_F(Resolver, FirstListedNodeVersionWinsAndFoldersAreNoFiles) {
  tmp_.write("home/.nvm/versions/node/v18/bin/vrem-t-node", "x");
  tmp_.write("home/.nvm/versions/node/v20/bin/vrem-t-node", "x");
  std::vector<fs::path> listed;
  push_versioned(listed, tmp_ / "home/.nvm/versions/node");
  ASSERT_EQ(listed.size(), 2u);
  // A folder's entries are listed in no set order, so the expected winner is taken from the
  // listing itself and not assumed to be v18 or v20.
  EXPECT_EQ(resolve_via_known_paths("vrem-t-node"), (listed[0] / "vrem-t-node").string());
  // A folder of the tool's name is no candidate.
  tmp_.make_dir("home/.local/bin/vrem-t-dir");
  EXPECT_EQ(resolve_via_known_paths("vrem-t-dir"), std::nullopt);
  std::vector<fs::path> none;
  push_versioned(none, tmp_ / "home/missing");
  // A missing root adds nothing and raises no error, as on a machine without that version manager.
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vrem::providers::binary_resolver
