// The installed program after the self-updater replaced it: /proc/self/exe
// then names the old, deleted file, while the installed program's path (what
// a restart runs and what the Antigravity bridge is registered as) is the
// file the updater wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/updater_core.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;

namespace {

// What the new release does here: it writes the program it runs as, its
// arguments and a variable of its environment, one per line.
constexpr std::string_view kNewRelease =
    "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"$VREM_RESTART_MARK\" > \"$VREM_RESTART_OUT\"\n";

void write_report(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

}  // namespace

// Runs only inside the copy that InstalledProgram.RestartAfterAnUpdate starts.
TEST(InstalledProgram, ChildUpdatesItselfAndRestarts) {
  const char* out = std::getenv("VREM_RESTART_OUT");
  if (!out) GTEST_SKIP() << "run by InstalledProgram.RestartAfterAnUpdate";
  const fs::path report = fs::path(out).parent_path() / "child-report";
  std::error_code ec;
  const fs::path me = fs::read_symlink("/proc/self/exe", ec);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kNewRelease.data()), kNewRelease.size());
  if (auto s = vrem::platform::updater::install_file(bytes, me); !s) return write_report(report, "install: " + s.error());
  const std::string link = fs::read_symlink("/proc/self/exe", ec).string();
  auto program = vrem::platform::paths::installed_program();
  write_report(report, link + "\n" + (program ? program->string() : "error: " + program.error()) + "\n");
  auto s = vrem::platform::shell::exec_installed();
  write_report(report, "exec: " + s.error());
}

TEST(InstalledProgram, RestartAfterAnUpdateRunsTheWrittenFile) {
  if (std::getenv("VREM_RESTART_OUT")) GTEST_SKIP() << "the parent's test";
  vrem::test::TempDir tmp("restart");
  const fs::path copy = tmp / "vrem-client";
  std::error_code ec;
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  ::chmod(copy.c_str(), 0755);
  const fs::path out = tmp / "restarted";

  auto r = vrem::test::run_command(
      {copy.string(), "--gtest_filter=InstalledProgram.ChildUpdatesItselfAndRestarts", "--keep-this-argument"}, {},
      {{"VREM_RESTART_OUT", out.string()}, {"VREM_RESTART_MARK", "same environment"}});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors << tmp.read("child-report");

  // Before the restart: the kernel's link names the replaced file, the
  // installed program the file the updater wrote.
  ASSERT_TRUE(fs::exists(tmp / "child-report")) << r.output << r.errors;
  EXPECT_EQ(tmp.read("child-report"), copy.string() + " (deleted)\n" + copy.string() + "\n");
  // The restart ran the new release, with the same arguments and environment.
  ASSERT_TRUE(fs::exists(out)) << tmp.read("child-report");
  EXPECT_EQ(tmp.read("restarted"), copy.string() + "\n--gtest_filter=InstalledProgram.ChildUpdatesItselfAndRestarts\n"
                                                   "--keep-this-argument\nsame environment\n");
}
