/*
 * Finds the application's data and temporary folders and does the file work on them with plain
 * system calls, so that modes, exclusive creation and flushing stay under control. Failures come
 * back as text that mostly carries the system's reason. The temporary root is process-wide state
 * behind a mutex, made on first use; temporary files and TempDir folders live in it unless a
 * caller names another folder. Replacing a file goes through a temporary neighbour, a flush and a
 * rename, in that order. The sweep decides from folder names and /proc which leftover roots can
 * go, and a test hook can make chosen steps fail.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vrem::platform::paths {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Faults {
  // Mirrors whether hook is non-empty, so that with no hook set a file step costs one atomic load
  // and no lock.
  std::atomic<bool> on{false};
  std::mutex mu;
  // Read and replaced only while mu is held.
  FaultHook hook;
};

Faults& faults() {
  static Faults f;
  return f;
}

// The errno a test's hook makes this step fail with, or 0.
int injected(FileStep step, const fs::path& path) {
  // The hook runs with the mutex held, so it must not call set_fault_hook or a file step that asks
  // injected() again: std::mutex is not recursive and the thread would block on itself. The hook
  // is tested again under the lock because it may have been cleared after the flag was read.
  auto& f = faults();
  if (!f.on.load(std::memory_order_acquire)) return 0;
  std::lock_guard lk(f.mu);
  return f.hook ? f.hook(step, path) : 0;
}

// Creates dir and missing parents; the last component gets `mode`.
Status make_dirs(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  // Missing parents get the default mode less the umask; only the last folder is made with `mode`.
  // The second test stops at a root such as "/", which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  }
  // EEXIST passes, since another process may make the folder first; an existing folder keeps the
  // mode it has.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  // EEXIST also comes back for a plain file of that name, so the type is checked. stat follows
  // links, so a link to a folder is accepted here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("cannot create {}: not a directory", dir.string()));
  return {};
}

// An empty TMPDIR counts as unset. temp_of applies the same rule to other processes, and in_use
// compares the two strings, so the rules must stay alike.
fs::path system_temp() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

// Holds the root's path once temp_root has made it. The destructor runs at a normal exit and
// passes an error_code, so a failed removal throws nothing while statics are being destroyed.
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

// Flushing a file does not make its name durable; the folder entry that a rename changed needs its
// own fsync.
Status fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", dir.string(), errno_text(errno)));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot flush {}: {}", dir.string(), errno_text(err)));
  return {};
}

// Writes until nothing is left, since one write call may take only part: if 4 of 10 bytes go out,
// the next call starts at the fifth. With `faulted` set, the test hook is asked once per call,
// even for empty content. The caller keeps ownership of the descriptor and closes it on failure
// too.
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
  // A function-local static is set up once even when several threads arrive together, and a
  // failure is kept just like a success.
  static const Result<fs::path> program = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    // The kernel marks a file that was replaced after this process started.
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = link.string();
    if (text.ends_with(kDeleted)) {
      fs::path before(text.substr(0, text.size() - kDeleted.size()));
      // The suffix is dropped only when the shorter path exists; otherwise the link's text is
      // returned unchanged, as a file's real name could end that way.
      if (fs::exists(before, ec)) return before;
    }
    return link;
  }();
  return program;
}

Result<fs::path> data_dir_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, since it would make the folder depend on the working
  // directory. With HOME=/home/u and no usable XDG value the result is
  // /home/u/.local/share/com.vrem.client.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("no data directory: neither XDG_DATA_HOME nor HOME is set");
    base = fs::path(home) / ".local" / "share";
  }
  return base / "com.vrem.client";
}

Result<fs::path> data_dir() {
  auto dir = data_dir_path();
  if (!dir) return dir;
  if (auto s = make_dirs(*dir, 0700); !s) return fail(s.error());
  return dir;
}

Result<fs::path> temp_root() {
  auto& root = temp_root_state();
  // Held through creation, so that threads asking at the same time get one folder instead of one
  // each.
  std::lock_guard lk(root.mu);
  if (root.path) return *root.path;
  // The process id in the name lets a later start tell a folder whose
  // process is gone (sweep_temp_leftovers).
  std::string templ = (system_temp() / fmt::format("vrem-{}-XXXXXX", ::getpid())).string();
  // mkdtemp replaces the six X's inside templ itself, so from here on templ holds the real name.
  if (!::mkdtemp(templ.data())) return fail(fmt::format("cannot create a temporary folder: {}", errno_text(errno)));
  struct stat st {};
  // lstat does not follow a link, so a link put in the folder's place fails the type test. The
  // mask 077 rejects any access for group or others. The path is stored only after this passes.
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
  // Clearing the path leaves the exit destructor nothing to remove and lets the next temp_root()
  // start afresh.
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
    // A non-digit means this is no numbered root.
    if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

namespace {

// The temporary root of releases before the process id was in its name:
// "vrem-" and six letters or digits (mkdtemp's "vrem-XXXXXX").
bool is_unnumbered_root(std::string_view name) {
  constexpr std::string_view kPrefix = "vrem-";
  // Exactly 11 characters. The shortest numbered root, with a one-digit process id, has 13, so the
  // two forms cannot be confused.
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 6) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// This user's own private folder, looked at without following a link.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Compares text only. The character after the prefix must be a slash, so "/tmp/vrem-abc123/x" is
// inside "/tmp/vrem-abc123" but "/tmp/vrem-abc1234" is not.
bool inside(const fs::path& p, const std::string& dir) {
  const std::string& s = p.native();
  return s.size() >= dir.size() && s.compare(0, dir.size(), dir) == 0 && (s.size() == dir.size() || s[dir.size()] == '/');
}

// An unreadable link, such as that of a process that has just ended, gives an empty string, which
// in_use ignores.
std::string link_text(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// TMPDIR as another process of this user was started with, or "/tmp".
std::string temp_of(const fs::path& proc) {
  std::FILE* f = std::fopen((proc / "environ").c_str(), "re");
  if (!f) return {};
  std::string env;
  char buf[4096];
  // Reading stops once about 1 MiB is held, which bounds the memory spent on one process.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && env.size() < (1u << 20);) env.append(buf, n);
  std::fclose(f);
  // Entries in environ are separated by NUL bytes; the last may lack one, so the end of the text
  // closes it too. "TMPDIR=" is 7 characters, so a longer entry has a value.
  for (std::size_t at = 0; at < env.size();) {
    auto end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with("TMPDIR=") && entry.size() > 7) return std::string(entry.substr(7));
    at = end + 1;
  }
  return "/tmp";
}

// Whether another live process of this user may still use one of `dirs`:
// its working folder or an open descriptor is inside one, or it runs this
// same program on the same temporary folder (an older client keeps its
// root between turns with nothing open there). Marks the folders in use.
std::vector<bool> in_use(const std::vector<fs::path>& dirs) {
  // used[i] answers for dirs[i]; the caller relies on the shared index.
  std::vector<bool> used(dirs.size(), false);
  std::vector<std::string> names;
  for (const auto& d : dirs) names.push_back(d.string());
  std::string program;
  if (auto p = installed_program()) program = p->filename().string();
  const std::string temp = system_temp().string();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only the all-digit names in /proc are processes, which also keeps stol from meeting text it
    // cannot parse.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (std::stol(pid) == self) continue;
    struct stat st {};
    // Fails when the process ended after it was listed; processes of other users are passed over.
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    auto mark = [&](const std::string& target) {
      for (std::size_t i = 0; i < dirs.size(); ++i)
        if (!target.empty() && inside(target, names[i])) used[i] = true;
    };
    mark(link_text(it->path() / "cwd"));
    std::error_code fds_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fds_ec); !fds_ec && fd != fs::directory_iterator();
         fd.increment(fds_ec))
      mark(link_text(fd->path()));
    std::string exe = link_text(it->path() / "exe");
    // " (deleted)" is 10 characters. A client whose file an update replaced still runs under that
    // name and must match.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (!program.empty() && fs::path(exe).filename() == program && temp_of(it->path()) == temp)
      std::fill(used.begin(), used.end(), true);
  }
  return used;
}

}  // namespace

void sweep_temp_leftovers() {
  std::error_code ec;
  fs::directory_iterator it(system_temp(), ec);
  if (ec) return;
  const pid_t self = ::getpid();
  std::vector<fs::path> unnumbered;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only this user's own private folders, never through a link.
    if (is_unnumbered_root(name)) {
      if (private_folder(it->path())) unnumbered.push_back(it->path());
      // Set aside for later, so that /proc is scanned at most once, and only when such a folder
      // exists.
      continue;
    }
    pid_t owner = root_owner(name);
    if (owner <= 0 || owner == self || !private_folder(it->path())) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it
    // gone; EPERM means the id now belongs to a process this user may not signal, so the folder
    // stays.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
  // Earlier releases' roots carry no process id and may hold an agent's
  // configuration with the session's token: each goes unless a live process
  // may still be using it.
  if (unnumbered.empty()) return;
  auto used = in_use(unnumbered);
  for (std::size_t i = 0; i < unnumbered.size(); ++i) {
    // Checked again because the scan of /proc took time and the entry may have changed since it
    // was listed.
    if (used[i] || !private_folder(unnumbered[i])) continue;
    std::error_code rm;
    fs::remove_all(unnumbered[i], rm);
  }
}

Result<fs::path> shared_temp_dir(std::string_view name) {
  // Keeps the result a direct child of the temporary folder: a slash or ".." would lead elsewhere.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(fmt::format("invalid folder name \"{}\"", name));
  fs::path dir = system_temp() / std::string(name);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  // Runs for a new folder and an existing one alike, because EEXIST says nothing about what is
  // there or who owns it.
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot inspect {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

std::string temp_name(std::string_view stem) {
  unsigned char bytes[6];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all 6
  // are filled; they print as 12 hex digits. The stem goes in unchanged, so it must hold no slash:
  // "log" might give "vrem-log-0a1b2c3d4e5f".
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
  // Passes the text as a span of one piece that points at the parameter, which lives until the
  // call returns.
  return write_atomic(path, std::span<const std::string_view>(&content, 1), mode);
}

Status write_atomic(const fs::path& path, std::span<const std::string_view> pieces, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Beside the target because rename cannot cross file systems. For "settings.json" the name looks
  // like "vrem-settings.json-0a1b2c3d4e5f.tmp".
  fs::path tmp = dir / (temp_name(path.filename().string()) + ".tmp");
  if (int e = injected(FileStep::create, tmp))
    return fail(fmt::format("cannot create {}: {}", tmp.string(), errno_text(e)));
  auto fd = create_exclusive(tmp, mode);
  if (!fd) return fail(fd.error());
  // Removes the temporary file but does not close the descriptor: a caller that still has it open
  // closes it first.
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
  // An injected error takes the place of the real call. The flush comes before the rename;
  // otherwise a crash could leave the new name on a file whose data never reached the disk.
  int synced = injected(FileStep::sync, tmp);
  if (synced == 0 && ::fsync(*fd) != 0) synced = errno;
  if (synced != 0) {
    ::close(*fd);
    return failed(errno_text(synced));
  }
  // close can report a late write error, so it counts as a failed write. The descriptor is not
  // closed a second time.
  if (::close(*fd) != 0) return failed(errno_text(errno));
  int renamed = injected(FileStep::rename, path);
  // rename acts on the name itself, so a link at `path` is replaced by a plain file;
  // replace_user_file is the one that follows links.
  if (renamed == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) renamed = errno;
  if (renamed != 0) return failed(errno_text(renamed));
  return fsync_dir(dir);
}

Status replace_user_file(const fs::path& path, std::string_view content, unsigned new_mode) {
  std::error_code ec;
  fs::path target = path;
  // Follows a chain of at most 40 links. A relative link counts from the folder it lies in:
  // "/etc/app/conf" pointing to "real/conf" leads to "/etc/app/real/conf". A link to a missing
  // file ends at that missing name, which is then created.
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  unsigned mode = new_mode;
  struct stat st {};
  // When stat fails, as for a missing file, new_mode stands. An existing file passes on its
  // permission bits along with setuid, setgid and sticky, hence 07777.
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(errno_text(EINVAL));
    mode = st.st_mode & 07777;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / (temp_name(target.filename().string()) + ".tmp");
  int e = injected(FileStep::create, tmp);
  // Starts at 0600 so that others cannot read the content before the final mode is set.
  int fd = e == 0 ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  if (fd < 0) return fail(errno_text(e != 0 ? e : errno));
  // For failures while fd is still open. The error number comes in by value, so close and unlink
  // cannot change it.
  auto failed = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };
  if (auto w = write_all(fd, content, &tmp); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(w.error());
  }
  // After the writing, because a write may clear the setuid and setgid bits; fchmod also sets the
  // mode without the umask taking part.
  if (::fchmod(fd, mode) != 0) return failed(errno);
  int synced = injected(FileStep::sync, tmp);
  if (synced == 0 && ::fsync(fd) != 0) synced = errno;
  if (synced != 0) return failed(synced);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  int renamed = injected(FileStep::rename, target);
  if (renamed == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) renamed = errno;
  if (renamed != 0) {
    ::unlink(tmp.c_str());
    return fail(errno_text(renamed));
  }
  // The result is ignored: the new content is already in place, so reporting a failure here would
  // wrongly say that the old file remains.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

unsigned new_file_mode() {
  // The umask is read where the kernel shows it; setting it to read it back
  // would race with every other thread creating files.
  unsigned mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        // The value is octal: a umask of 0022 gives 0666 & ~022 = 0644. The same 022 stands in
        // when the line cannot be read.
        mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8)) & 0777;
        break;
      }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
  if (int e = injected(FileStep::open, path)) return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(e)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file yields an empty optional; an existing empty file yields an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  }
  std::string out;
  struct stat st {};
  // The size only sets the reservation. Reading goes on to end of file, so a file that grows, or
  // one that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // An injected error skips the loop and leaves through the same close and message as a real one.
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

// Bounds the search for a free name; the last one tried ends in ".9999".
constexpr unsigned kAsideTries = 10000;

}  // namespace

Result<fs::path> move_aside(const fs::path& file, std::string_view suffix) {
  for (unsigned n = 0; n < kAsideTries; ++n) {
    fs::path to = aside_name(file, suffix, n);
    // The check for an existing name and the rename are one step in the kernel, so a copy made
    // meanwhile by another process is not overwritten. EEXIST moves on to the next number.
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
    // O_EXCL tests and claims the name in one step, so two writers cannot take the same one.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("cannot create {}: {}", to.string(), errno_text(errno)));
    }
    auto w = write_all(fd, content);
    // After a failed write the flush is skipped and synced stays 0, so the message below takes its
    // reason from w. errno is taken before close can change it.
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
  // The flag must be set before the move below, which leaves `hook` in an unspecified state. A
  // thread that sees the flag early waits on the mutex until the hook is in place.
  f.on.store(static_cast<bool>(hook), std::memory_order_release);
  f.hook = std::move(hook);
}

Result<TempDir> TempDir::create(std::string_view stem) {
  // Makes the root when there is none yet. mkdir fails on an existing name, so the object never
  // takes over a folder it did not make.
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
  // An empty path marks an object that was moved from and owns nothing. If remove_temp_root
  // already took the folder, remove_all finds nothing, which is not an error.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace vrem::platform::paths
