#pragma once
// Private temporary folders for tests: created exclusively (mode 0700) under
// $TMPDIR (default /tmp) and removed with everything inside when the object
// goes away. Set VREM_KEEP_TMP=1 to keep them for a post-mortem; the path is
// then printed on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vrem::test {

class TempDir {
 public:
  // Creates "$TMPDIR/vrem-<tag>-XXXXXX". Throws std::runtime_error on failure.
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes a file below the folder (parents created), returns its full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
  // Reads a file below the folder (or an absolute path); throws when missing.
  std::string read(const std::filesystem::path& relative) const;
  // Creates a sub-folder (and parents), returns its full path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// Fixture: every test gets a fresh folder in `tmp`.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp{"test"};
};

// Whole-file helpers that throw std::runtime_error on failure.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vrem::test
