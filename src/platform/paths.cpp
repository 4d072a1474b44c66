#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>

namespace vrem::platform::paths {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Creates dir and missing parents; the last component gets `mode`.
Status make_dirs(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("cannot create {}: not a directory", dir.string()));
  return {};
}

fs::path system_temp() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

struct TempRoot {
  std::mutex mu;
  std::optional<fs::path> path;
  ~TempRoot() {
    if (path) {
      std::error_code ec;
      fs::remove_all(*path, ec);
    }
  }
};

TempRoot& temp_root_state() {
  static TempRoot root;
  return root;
}

Status fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", dir.string(), errno_text(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot flush {}: {}", dir.string(), errno_text(err)));
  return {};
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<fs::path> installed_program() {
  static const Result<fs::path> program = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    // The kernel marks a file that was replaced after this process started.
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = link.string();
    if (text.ends_with(kDeleted)) {
      fs::path before(text.substr(0, text.size() - kDeleted.size()));
      if (fs::exists(before, ec)) return before;
    }
    return link;
  }();
  return program;
}

Result<fs::path> data_dir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("no data directory: neither XDG_DATA_HOME nor HOME is set");
    base = fs::path(home) / ".local" / "share";
  }
  fs::path dir = base / "com.vrem.client";
  if (auto s = make_dirs(dir, 0700); !s) return fail(s.error());
  return dir;
}

Result<fs::path> temp_root() {
  auto& root = temp_root_state();
  std::lock_guard lk(root.mu);
  if (root.path) return *root.path;
  std::string templ = (system_temp() / "vrem-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return fail(fmt::format("cannot create a temporary folder: {}", errno_text(errno)));
  struct stat st {};
  if (::lstat(templ.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return fail(fmt::format("temporary folder {} is not private", templ));
  root.path = templ;
  return *root.path;
}

Result<fs::path> shared_temp_dir(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(fmt::format("invalid folder name \"{}\"", name));
  fs::path dir = system_temp() / std::string(name);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot inspect {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

std::string temp_name(std::string_view stem) {
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out = "vrem-";
  out += stem;
  out += '-';
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<int> create_exclusive(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), errno_text(errno)));
  // The umask may have narrowed the mode; never widened it.
  ::fchmod(fd, mode);
  return fd;
}

Result<fs::path> write_temp_file(std::string_view stem, std::string_view content, const fs::path& dir) {
  fs::path folder = dir;
  if (folder.empty()) {
    auto root = temp_root();
    if (!root) return fail(root.error());
    folder = *root;
  }
  fs::path p = folder / temp_name(stem);
  auto fd = create_exclusive(p);
  if (!fd) return fail(fd.error());
  auto w = write_all(*fd, content);
  ::close(*fd);
  if (!w) {
    ::unlink(p.c_str());
    return fail(fmt::format("cannot write {}: {}", p.string(), w.error()));
  }
  return p;
}

Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / (temp_name(path.filename().string()) + ".tmp");
  auto fd = create_exclusive(tmp, mode);
  if (!fd) return fail(fd.error());
  auto failed = [&](std::string what) -> Status {
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), what));
  };
  if (auto w = write_all(*fd, content); !w) {
    ::close(*fd);
    return failed(w.error());
  }
  if (::fsync(*fd) != 0) {
    int err = errno;
    ::close(*fd);
    return failed(errno_text(err));
  }
  if (::close(*fd) != 0) return failed(errno_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno_text(errno));
  return fsync_dir(dir);
}

Result<TempDir> TempDir::create(std::string_view stem) {
  auto root = temp_root();
  if (!root) return fail(root.error());
  fs::path p = *root / temp_name(stem);
  if (::mkdir(p.c_str(), 0700) != 0) return fail(fmt::format("cannot create {}: {}", p.string(), errno_text(errno)));
  return TempDir(std::move(p));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    this->~TempDir();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace vrem::platform::paths
