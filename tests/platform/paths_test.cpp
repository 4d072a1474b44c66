/*
 * Checks the path helpers against the real file system: private temporary files and folders,
 * atomic writes, replacement of a user's file, and the data folder. The tests compare permission
 * bits through mode_of and folder listings through names_in, so a leftover temporary file shows up
 * as an extra entry. Two tests change process-wide state, the fault hook and XDG_DATA_HOME, and
 * restore it before their first assertion.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tmpdir.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace vrem::platform::paths {
namespace {

// Uses lstat, so for a symbolic link it gives the link's own mode, not its target's. The mask
// keeps just the nine permission bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Paths, TempRootIsPrivateAndStable) {
  auto a = temp_root();
  auto b = temp_root();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with("vrem-"));
  EXPECT_EQ(mode_of(*a), 0700u);
}

TEST(Paths, TempFilesAreExclusiveAndPrivate) {
  auto p = write_temp_file("note", "hello");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->filename().string().starts_with("vrem-note-"));
  EXPECT_EQ(mode_of(*p), 0600u);
  EXPECT_EQ(vrem::test::read_file(*p), "hello");
  EXPECT_FALSE(create_exclusive(*p));  // exists already
  auto link = p->parent_path() / temp_name("link");
  std::filesystem::create_symlink(*p, link);
  // The link's own name is taken and its target exists, so exclusive creation has to fail here
  // too.
  EXPECT_FALSE(create_exclusive(link));
}

TEST(Paths, TempDirGoesAwayWithItsContents) {
  // Declared outside the block so the path can still be checked after the TempDir object is
  // destroyed.
  std::filesystem::path where;
  {
    auto d = TempDir::create("work");
    ASSERT_TRUE(d) << d.error();
    where = d->path();
    EXPECT_EQ(mode_of(where), 0700u);
    std::filesystem::create_directory(where / "inner");
    vrem::test::write_file(where / "inner" / "f", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(Paths, WriteAtomicReplacesWithMode0600AndLeavesNoTemporary) {
  vrem::test::TempDir tmp("paths");
  auto target = tmp / "data.json";
  vrem::test::write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(vrem::test::read_file(target), "new");
  // The old file was 0644, so write_atomic does not carry the old mode over, unlike
  // replace_user_file below.
  EXPECT_EQ(mode_of(target), 0600u);
  // Just data.json may remain; a temporary file left beside it would make the count 2.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(write_atomic(tmp / "missing-folder" / "x", "y"));
}

// Sorted because directory_iterator gives entries in no fixed order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, AUsersFileIsReplacedWholeKeepingItsModeAndItsLink) {
  vrem::test::TempDir tmp("paths");
  auto real = tmp.make_dir("kept") / "notes.txt";
  vrem::test::write_file(real, "old");
  ::chmod(real.c_str(), 0640);
  auto link = tmp / "notes-link.txt";
  std::filesystem::create_symlink(real, link);
  // The write goes through the link: the link stays and its target gets the new bytes. The 0600
  // passed here is not applied, since the existing file keeps its 0640.
  ASSERT_TRUE(replace_user_file(link, "new", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(vrem::test::read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"notes.txt"});

  // A new file takes the mode asked; a folder is refused and left alone.
  ASSERT_TRUE(replace_user_file(tmp / "fresh.txt", "x", 0644));
  EXPECT_EQ(mode_of(tmp / "fresh.txt"), 0644u);
  auto refused = replace_user_file(tmp / "kept", "x", 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "kept"));
  // Whatever the umask, a new file gets no execute bit.
  EXPECT_EQ(new_file_mode() & 0111, 0u);
}

// Whichever step fails, the old file stays as it was and nothing is left
// beside it; the error is the system's reason alone.
TEST(Paths, AFailedReplaceOfAUsersFileLeavesItAsItWas) {
  for (auto step : {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}) {
    vrem::test::TempDir tmp("paths");
    auto target = tmp / "report.pdf";
    vrem::test::write_file(target, "the user's bytes");
    // A nonzero errno from the hook makes that step fail, and 0 lets it go on. Each round fails
    // one step with ENOSPC, whose system text is the error expected below.
    set_fault_hook([step](FileStep s, const std::filesystem::path&) { return s == step ? ENOSPC : 0; });
    auto r = replace_user_file(target, std::string(100000, 'n'), 0600);
    // Cleared before the assertions, because a failed ASSERT returns at once and would leave the
    // hook set for later tests.
    set_fault_hook({});
    ASSERT_FALSE(r) << static_cast<int>(step);
    EXPECT_EQ(r.error(), "No space left on device");
    EXPECT_EQ(vrem::test::read_file(target), "the user's bytes");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"report.pdf"}) << static_cast<int>(step);
  }
}

TEST(Paths, DataDirFollowsXdgDataHome) {
  vrem::test::TempDir tmp("xdg");
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved;
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  if (old) saved = old;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  // The result is kept and checked after the variable is restored, so a failed assertion can't
  // leak the temporary value into other tests.
  auto d = data_dir();
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, tmp.path() / "com.vrem.client");
  EXPECT_EQ(mode_of(*d), 0700u);
}

TEST(Paths, SharedTempDirRefusesAForeignOrOpenFolder) {
  std::string name = temp_name("shared");
  auto d = shared_temp_dir(name);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(shared_temp_dir(name));  // reused
  ::chmod(d->c_str(), 0777);
  // The same name was accepted a moment ago; opening the folder to everyone with 0777 is enough to
  // have it refused.
  EXPECT_FALSE(shared_temp_dir(name));
  std::filesystem::remove(*d);
  // A name that would climb out of the temporary folder is refused.
  EXPECT_FALSE(shared_temp_dir("../etc"));
}

}  // namespace
}  // namespace vrem::platform::paths
