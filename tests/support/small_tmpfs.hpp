#pragma once
// A tmpfs of a few pages mounted on a fresh folder, for a full disk that is
// real: writes past its size fail with ENOSPC. Mounting needs root (or the
// right capability); `mounted()` says whether it worked, and `why()` why not.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/tmpdir.hpp"

namespace vrem::test {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes `name` with `content`, then fills what room is left with a file
  // "filler" until the disk says it is full.
  void fill_after(const std::string& name, const std::string& content) const {
    write_file(path() / name, content);
    int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {  // the last partial page
    }
    ::close(fd);
  }

 private:
  TempDir dir_{"tmpfs"};
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vrem::test
