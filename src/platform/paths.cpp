#include "platform/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>

namespace vrem::platform::paths {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Faults {
  std::atomic<bool> on{false};
  std::mutex mu;
  FaultHook hook;
};

Faults& faults() {
  static Faults f;
  return f;
}

// The errno a test's hook makes this step fail with, or 0.
int injected(FileStep step, const fs::path& path) {
  auto& f = faults();
  if (!f.on.load(std::memory_order_acquire)) return 0;
  std::lock_guard lk(f.mu);
  return f.hook ? f.hook(step, path) : 0;
}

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

Status write_all(int fd, std::string_view content, const fs::path* faulted = nullptr) {
  if (faulted)
    if (int e = injected(FileStep::write, *faulted)) return fail(errno_text(e));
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
  // The process id in the name lets a later start tell a folder whose
  // process is gone (sweep_temp_leftovers).
  std::string templ = (system_temp() / fmt::format("vrem-{}-XXXXXX", ::getpid())).string();
  if (!::mkdtemp(templ.data())) return fail(fmt::format("cannot create a temporary folder: {}", errno_text(errno)));
  struct stat st {};
  if (::lstat(templ.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return fail(fmt::format("temporary folder {} is not private", templ));
  root.path = templ;
  return *root.path;
}

void remove_temp_root() {
  auto& root = temp_root_state();
  std::lock_guard lk(root.mu);
  if (!root.path) return;
  std::error_code ec;
  fs::remove_all(*root.path, ec);
  root.path.reset();
}

namespace {

// The process id of a temporary root's name "vrem-<pid>-XXXXXX", or 0.
pid_t root_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "vrem-";
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) return 0;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

void sweep_temp_leftovers() {
  std::error_code ec;
  fs::directory_iterator it(system_temp(), ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    pid_t owner = root_owner(it->path().filename().string());
    if (owner <= 0 || owner == self) continue;
    struct stat st {};
    // Only this user's own private folders, never through a link.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
      continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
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
  return write_atomic(path, std::span<const std::string_view>(&content, 1), mode);
}

Status write_atomic(const fs::path& path, std::span<const std::string_view> pieces, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / (temp_name(path.filename().string()) + ".tmp");
  if (int e = injected(FileStep::create, tmp))
    return fail(fmt::format("cannot create {}: {}", tmp.string(), errno_text(e)));
  auto fd = create_exclusive(tmp, mode);
  if (!fd) return fail(fd.error());
  auto failed = [&](std::string what) -> Status {
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), what));
  };
  for (std::string_view piece : pieces) {
    if (auto w = write_all(*fd, piece, &tmp); !w) {
      ::close(*fd);
      return failed(w.error());
    }
  }
  int synced = injected(FileStep::sync, tmp);
  if (synced == 0 && ::fsync(*fd) != 0) synced = errno;
  if (synced != 0) {
    ::close(*fd);
    return failed(errno_text(synced));
  }
  if (::close(*fd) != 0) return failed(errno_text(errno));
  int renamed = injected(FileStep::rename, path);
  if (renamed == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) renamed = errno;
  if (renamed != 0) return failed(errno_text(renamed));
  return fsync_dir(dir);
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
  if (int e = injected(FileStep::open, path)) return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(e)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  int err = injected(FileStep::read, path);
  char buf[65536];
  while (err == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return fail(fmt::format("cannot read {}: {}", path.string(), errno_text(err)));
  return std::optional<std::string>(std::move(out));
}

namespace {

// "<file><suffix>" for 0, "<file><suffix>.<n>" after it.
fs::path aside_name(const fs::path& file, std::string_view suffix, unsigned n) {
  fs::path p = file;
  p += std::string(suffix);
  if (n > 0) p += fmt::format(".{}", n);
  return p;
}

constexpr unsigned kAsideTries = 10000;

}  // namespace

Result<fs::path> move_aside(const fs::path& file, std::string_view suffix) {
  for (unsigned n = 0; n < kAsideTries; ++n) {
    fs::path to = aside_name(file, suffix, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return fail(fmt::format("cannot keep {} aside: {}", file.string(), errno_text(errno)));
    // A file system without that rename: a new link never replaces either.
    if (::link(file.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("cannot keep {} aside: {}", file.string(), errno_text(errno)));
    }
    ::unlink(file.c_str());
    return to;
  }
  return fail(fmt::format("cannot keep {} aside: too many earlier copies", file.string()));
}

Result<fs::path> write_aside(const fs::path& file, std::string_view suffix, std::string_view content) {
  for (unsigned n = 0; n < kAsideTries; ++n) {
    fs::path to = aside_name(file, suffix, n);
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("cannot create {}: {}", to.string(), errno_text(errno)));
    }
    auto w = write_all(fd, content);
    int synced = w && ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (!w || synced != 0) {
      ::unlink(to.c_str());
      return fail(fmt::format("cannot write {}: {}", to.string(), w ? errno_text(synced) : w.error()));
    }
    return to;
  }
  return fail(fmt::format("cannot keep a copy of {}: too many earlier copies", file.string()));
}

void set_fault_hook(FaultHook hook) {
  auto& f = faults();
  std::lock_guard lk(f.mu);
  f.on.store(static_cast<bool>(hook), std::memory_order_release);
  f.hook = std::move(hook);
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
