#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tmpdir.hpp"

namespace vrem::platform::paths {
namespace {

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
  EXPECT_FALSE(create_exclusive(link));
}

TEST(Paths, TempDirGoesAwayWithItsContents) {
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
  EXPECT_EQ(mode_of(target), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(write_atomic(tmp / "missing-folder" / "x", "y"));
}

TEST(Paths, DataDirFollowsXdgDataHome) {
  vrem::test::TempDir tmp("xdg");
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved;
  if (old) saved = old;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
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
  EXPECT_FALSE(shared_temp_dir(name));
  std::filesystem::remove(*d);
  EXPECT_FALSE(shared_temp_dir("../etc"));
}

}  // namespace
}  // namespace vrem::platform::paths
