/*
 * Runs real servers as child processes for tests: a session bus with a keyring daemon, Dovecot,
 * Cyrus, an SMTP sink and Radicale. A peer's constructor takes a start slot, lays out a temporary
 * folder with users and configuration, starts the server through Process and has wait_ready probe
 * it until one deadline that covers the whole start. Ports come from free_port, which does not
 * reserve them, so a server that exits early is started again on new ones. In each Impl the
 * process is declared after the folder, so it is stopped before the folder object goes.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <libsecret/secret.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "support/tmpdir.hpp"

extern char** environ;

namespace vrem::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long a peer may take to come up, its wait for a start slot included,
// before its start counts as failed. Each test runs under ctest's per-test
// time-out of 600 s (`make test`): half of that is the peer's, the rest the
// test's. An idle machine brings Dovecot up in well under a second; a loaded
// one, starting several servers for parallel tests, can take a minute.
constexpr auto start_timeout = 300s;
// Tries at starting one server. Another process can take a port between free_port and the server's
// bind; the server then exits, wait_ready returns false and the next try picks new ports. A
// time-out throws instead and is not retried.
constexpr int start_attempts = 3;

// CPUs this process may run on (taskset and cgroup affinity honoured).
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; the fallback may report 0
  // for an unknown count, so both ways are raised to at least 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// How many peers the test processes of this machine start at once: the
// others wait for a free slot. VREM_PEER_STARTS overrides.
int start_slots() {
  if (const char* v = std::getenv("VREM_PEER_STARTS"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a positive number: "8" gives 8 slots and "5000" is cut to 1024, while
    // "8x", "0" and "-1" fall through to the default.
    if (end && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
  }
  // A quarter of the CPUs: 16 give 4 slots, and 2 would give 0, hence the lower bound of 1.
  return std::max(1, usable_cpus() / 4);
}

// One of start_slots() machine-wide slots, held while a peer starts: an
// exclusive flock on "$TMPDIR/vrem-peer-starts-UID/N", released when the
// object goes (or the process ends). With VREM_PEER_START_LOG set, each start
// appends "NAME at=MS waited=MS started=MS" to that file: when the slot was
// had (ms since the epoch), how long it took to get it and to start.
class StartSlot {
 public:
  // `until` is the peer's deadline for its whole start, so time spent waiting here is taken from
  // what wait_ready has left. Throws when the folder is unusable or no slot comes free.
  StartSlot(std::string name, Clock::time_point until) : name_(std::move(name)), asked_(Clock::now()) {
    const char* base = std::getenv("TMPDIR");
    const fs::path dir = fs::path(base && *base ? base : "/tmp") / ("vrem-peer-starts-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in this place is refused. The mode test
    // refuses any group or other bit: 0700 passes, 0750 does not.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077))
      throw std::runtime_error(dir.string() + " is not a private folder of this user");
    const int slots = start_slots();
    for (;;) {
      for (int i = 0; i < slots && fd_ < 0; ++i) {
        const fs::path file = dir / std::to_string(i);
        // A flock belongs to the open file, which a forked server would share; O_CLOEXEC drops
        // that copy at exec, or the server would hold the slot for as long as it runs.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
          fd_ = fd;
        else
          ::close(fd);
      }
      if (fd_ >= 0) break;
      if (Clock::now() >= until)
        throw std::runtime_error(name_ + " found none of the " + std::to_string(slots) +
                                 " peer start slots free in time (" + dir.string() + ")");
      std::this_thread::sleep_for(20ms);
    }
    got_ = Clock::now();
  }
  // Runs at the end of the peer's constructor, also when that throws, so `started` covers the time
  // from getting the lock to readiness or failure. Closing the descriptor releases the lock.
  ~StartSlot() {
    if (const char* log = std::getenv("VREM_PEER_START_LOG"); log && *log) {
      auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
      // The wall-clock time at which the slot was had: now, less the time the steady clock has
      // counted since.
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch() - (Clock::now() - got_);
      std::string line = name_ + " at=" + std::to_string(ms(since_epoch)) + " waited=" + std::to_string(ms(got_ - asked_)) +
                         " started=" + std::to_string(ms(Clock::now() - got_)) + "\n";
      int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
    ::close(fd_);
  }
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;

 private:
  std::string name_;
  Clock::time_point asked_, got_;
  int fd_ = -1;
};

fs::path peers_source_dir() { return fs::path(VREM_SOURCE_DIR) / "tests" / "peers"; }

// Looks a program up before the fork, since execve does not search PATH. A name with a slash is
// taken as it is.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = std::getenv("PATH");
  // Server programs such as dovecot are often in sbin folders that a user's PATH lacks, so these
  // are searched last.
  std::string path = std::string(env_path ? env_path : "/usr/bin:/bin") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream parts(path);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// The test's own environment with `overrides` on top. An inherited entry whose key is overridden
// is left out, so the child does not get both values.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (!overrides.contains(key)) out.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `items`, so those strings must outlive the exec and stay unchanged until
// then. The closing null is what execve ends its lists by.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A server started in its own process group; the group is stopped with the object.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Starts argv with stdout and stderr appended to `log`, `input` on stdin.
  void start(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log,
             std::string_view input = {}) {
    // Ends a server this object still runs, so the retry loops can start again on the same object.
    stop();
    // at(0) throws on an empty argv. Everything that allocates is done here, before the fork: in
    // the child of a process with several threads another thread may have held the heap lock.
    std::string program = find_program(argv.at(0));
    auto envs = child_environment(env);
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(envs);
    int in_pipe[2];
    // Close-on-exec keeps both ends out of children forked elsewhere meanwhile; one that held the
    // write end would keep the server from seeing the end of its input. dup2 clears the flag on
    // descriptors 0 to 2.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw std::runtime_error("cannot open " + log.string());
    }
    // Parent and child both call setpgid, so the group exists whichever of them runs first; stop()
    // signals the group by the negative pid.
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);
      ::signal(SIGPIPE, SIG_DFL);
      // A signal mask survives exec, so it is emptied here; a server that inherited a blocked
      // SIGTERM would sit out the grace period in stop().
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(in_pipe[0], 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::execve(program.c_str(), c_argv.data(), c_env.data());
      const char msg[] = "exec failed\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(in_pipe[0]);
    ::close(log_fd);
    // Written in one go before the pipe is closed, which suits short input such as the keyring
    // password; the close gives the server its end of input.
    if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    pid_ = pid;
    status_.reset();
  }

  // Also reaps the child once it has ended. The status is kept, because a second waitpid for that
  // pid would fail and the process would be taken for running.
  bool running() {
    if (pid_ <= 0) return false;
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return false;
    }
    return true;
  }

  // SIGTERM to the whole group, SIGKILL after a grace period.
  void stop() noexcept {
    if (pid_ <= 0) return;
    if (running()) {
      ::kill(-pid_, SIGTERM);
      auto until = Clock::now() + 3s;
      while (running() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      if (running()) {
        ::kill(-pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
      }
    }
    // Whatever is left in the group (workers that outlived their master).
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    status_.reset();
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Puts values in for marks written @KEY@: with PORT as 4000, "port = @PORT@" becomes "port =
// 4000". A mark without a value stays as it is.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    std::string mark = "@" + key + "@";
    // Goes on after the inserted value, so a value that contains its own mark is not expanded
    // without end.
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + value.size()))
      text.replace(pos, mark.size(), value);
  }
  return text;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Used while error messages are built, so a missing or unreadable file gives empty text rather
// than an exception. Of 10000 bytes it returns "..." and the last 6000.
std::string tail_of(const fs::path& file, std::size_t max = 6000) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  std::string text;
  try {
    text = read_file(file);
  } catch (...) {
    return {};
  }
  if (text.size() > max) text = "..." + text.substr(text.size() - max);
  return text;
}

// Waits for `ready` until `until`; false when the process ended first, throws
// on time-out with the log as it is then.
template <class Ready, class Log>
bool wait_ready(Process& process, Ready ready, const std::string& what, Log log, Clock::time_point until) {
  // For the message only: it tells how long this wait lasted, which is less than start_timeout
  // when the slot or an earlier try used part of it.
  const auto asked = Clock::now();
  // Probes back off: on a loaded machine each one costs the starting server
  // work (Dovecot forks a login process per connection), and probing every
  // few milliseconds can keep it from ever coming up.
  auto pause = 10ms;
  while (Clock::now() < until) {
    if (ready()) return true;
    if (!process.running()) return false;
    std::this_thread::sleep_for(pause);
    // Pauses run 10, 20, 40, 80, 160, 320 and then 500 ms.
    pause = std::min<std::chrono::milliseconds>(pause * 2, 500ms);
  }
  throw std::runtime_error(what + " did not become ready within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked).count()) +
                           " s; its log:\n" + log());
}

struct Account {
  uid_t uid;
  gid_t gid;
  std::string user;
  std::string group;
};

// libc returns pointers to storage that later lookups overwrite, so all is copied into the Account
// here. A group without a name is given by its number.
Account account_of(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (!pw) throw std::runtime_error(std::string("no system user ") + name);
  const group* gr = ::getgrgid(pw->pw_gid);
  return {pw->pw_uid, pw->pw_gid, pw->pw_name, gr ? gr->gr_name : std::to_string(pw->pw_gid)};
}

Account current_account() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) throw std::runtime_error("the current user has no passwd entry");
  const group* gr = ::getgrgid(::getegid());
  return {pw->pw_uid, ::getegid(), pw->pw_name, gr ? gr->gr_name : std::to_string(::getegid())};
}

bool is_root() { return ::geteuid() == 0; }

// The top folder must change hands or the start fails; entries below are done without a check.
// lchown changes a symbolic link itself and not what it points to.
void chown_tree(const fs::path& p, uid_t uid, gid_t gid) {
  if (::chown(p.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed for " + p.string());
  if (fs::is_directory(p))
    for (const auto& e : fs::recursive_directory_iterator(p)) (void)!::lchown(e.path().c_str(), uid, gid);
}

// Returns a connected socket the caller must close, or -1. `host` is an IPv4 address in digits;
// names are not looked up.
int connect_tcp(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Ends a recv after 2 seconds of silence. It is set after connect and so does not bound the
  // connect; callers that wait for a greeting raise it.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one CRLF line (without it); empty on time-out or close.
std::string read_line(int fd) {
  std::string line;
  char c;
  // One byte per call, so nothing beyond the line end is taken from the socket. A line broken off
  // by a time-out or close comes back as far as it got.
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

bool unix_socket_accepts(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// User files hold "name:password" lines, so a colon or line break would shift the fields. For
// Dovecot the name is a file name too, which rules out "/", "." and "..".
void check_user(const PeerUser& user) {
  auto bad = [](const std::string& s) { return s.find_first_of(":\n\r") != std::string::npos; };
  if (user.name.empty() || user.name == "." || user.name == ".." || user.name.find('/') != std::string::npos ||
      bad(user.name) || bad(user.password))
    throw std::runtime_error("user names of a test peer are plain words; names and passwords hold no ':' or line breaks");
}

void append_file(const fs::path& path, std::string_view text) {
  std::string old;
  std::error_code ec;
  if (fs::exists(path, ec)) old = read_file(path);
  // Written next to the file and renamed, so a server never reads half of it.
  fs::path part = path;
  part += ".part";
  write_file(part, old + std::string(text));
  struct stat st{};
  // The new file takes over mode and owner, so a server running under another account can still
  // read it after the rename.
  if (::stat(path.c_str(), &st) == 0) {
    ::chmod(part.c_str(), st.st_mode & 07777);
    (void)!::chown(part.c_str(), st.st_uid, st.st_gid);
  }
  fs::rename(part, path);
}

}  // namespace

// --- helpers ------------------------------------------------------------

CommandResult run_command(const std::vector<std::string>& argv_in, std::string_view input,
                          const std::map<std::string, std::string>& env) {
  // Feeds input and collects both outputs in one poll loop. Writing all input first could lock up:
  // a child that fills its output pipe stops reading while the parent still waits to write. Only
  // the pipes are watched, so the result comes when both outputs are closed.
  CommandResult result;
  if (argv_in.empty()) return result;
  std::vector<std::string> argv = argv_in;
  std::string program = find_program(argv[0]);
  auto envs = child_environment(env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(envs);
  int in_p[2], out_p[2], err_p[2];
  // Close-on-exec matters with parallel calls: another child that kept a write end would hold back
  // the end of file this loop waits for.
  if (::pipe2(in_p, O_CLOEXEC) || ::pipe2(out_p, O_CLOEXEC) || ::pipe2(err_p, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_p[0], 0);
    ::dup2(out_p[1], 1);
    ::dup2(err_p[1], 2);
    ::execve(program.c_str(), c_argv.data(), c_env.data());
    const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(in_p[0]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  int in_fd = in_p[1];
  set_nonblocking(in_fd);
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  std::size_t written = 0;
  int out_fd = out_p[0], err_fd = err_p[0];
  // Ends on the outputs alone; input the child never read is given up after the loop.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // EAGAIN only means the pipe is full for now. Any other error drops the rest of the input
        // by counting it as written.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = ::read(fd, buf, sizeof buf);
      // End of file or a read error closes the stream and sets it to -1, which takes it out of the
      // next poll.
      if (r > 0) {
        (fd == out_fd ? result.output : result.errors).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Killed by a signal gives -1, a program that could not be started 127.
  result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

// Binds port 0, reads back the port the system chose and closes the socket. Nothing holds the port
// after that, so callers must be ready for the server to find it taken.
std::uint16_t free_port(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port on " + host);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_accepts(const std::string& host, std::uint16_t port) {
  int fd = connect_tcp(host, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Makes a throw-away CA and one server certificate signed by it by running openssl; any failing
// step throws with its error output.
TestCertificates::TestCertificates(const fs::path& dir)
    : ca_(dir / "ca.pem"), cert_(dir / "server.pem"), key_(dir / "server.key") {
  fs::create_directories(dir);
  auto run = [](const std::vector<std::string>& argv) {
    auto r = run_command(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.errors);
  };
  const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string(),
                    ext = (dir / "server.ext").string();
  // "-nodes" leaves the keys without a passphrase, since no one is there to enter it when a server
  // starts.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       ca_key, "-out", ca_.string(), "-days", "3", "-subj", "/CN=Vrem Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       key_.string(), "-out", csr, "-subj", "/CN=localhost"});
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n");
  std::random_device rd;
  // All CAs made here share one subject name, so a random serial keeps two peers' certificates
  // from having the same issuer and serial. The first value moved up by 20 bits gives up to 52
  // bits.
  run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_.string(), "-CAkey", ca_key, "-set_serial",
       std::to_string((std::uint64_t{rd()} << 20) ^ rd()), "-days", "3", "-extfile", ext, "-out", cert_.string()});
  ::chmod(ca_.c_str(), 0644);
}

// --- Secret Service -------------------------------------------------------

namespace {

// The mailboxes of every Dovecot peer unless a test lays its own out.
constexpr std::string_view kDefaultNamespaces = R"(namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
}
)";

// The private session bus, one per process. GIO keeps a single session-bus
// connection per process for as long as anything references it (libsecret
// does), so a second bus would never be reached from this process; the bus
// therefore stays up until exit, and each peer brings a fresh keyring daemon.
struct PrivateBus {
  TempDir dir{"dbus"};
  std::string address;
  fs::path log_file;
  std::optional<std::string> old_address;
  Process process;

  // There is no port to clash over, so a daemon that ends early is an error at once, without a
  // retry. The process-wide variable is changed only when the bus is up; libraries and children
  // started later find the bus through it.
  explicit PrivateBus(Clock::time_point until) {
    const fs::path socket = dir.path() / "bus";
    address = "unix:path=" + socket.string();
    log_file = dir.path() / "dbus.log";
    // No activatable services: nothing gets started on this bus behind our back.
    write_file(dir.path() / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>" +
                   address +
                   "</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    // "--nofork" keeps the daemon as the direct child, which Process needs to watch and stop it.
    process.start({"dbus-daemon", "--config-file=" + (dir.path() / "bus.conf").string(), "--nofork", "--nopidfile"},
                  {}, log_file);
    if (!wait_ready(process, [&] { return unix_socket_accepts(socket); }, "dbus-daemon",
                    [&] { return tail_of(log_file); }, until))
      throw std::runtime_error("dbus-daemon did not start; its log:\n" + tail_of(log_file));
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  ~PrivateBus() {
    // GIO ends the process when its session bus goes away, unless told otherwise.
    secret_service_disconnect();
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    process.stop();
    if (old_address)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The first call starts the bus, and its deadline is the one that counts; later calls get the
  // running bus. If the start throws, `bus` stays empty and the next call tries again.
  static PrivateBus& get(Clock::time_point until) {
    static std::mutex mutex;
    static std::unique_ptr<PrivateBus> bus;
    std::lock_guard lock(mutex);
    if (!bus) bus = std::make_unique<PrivateBus>(until);
    return *bus;
  }
};

}  // namespace

struct SecretServicePeer::Impl {
  TempDir dir{"keyring"};
  std::string address;
  fs::path log_file;
  // Set once and kept over restart_locked(), so the daemon finds the same keyring files again.
  std::map<std::string, std::string> env;
  Process keyring;

  // Starts the daemon once the bus name is free, and waits for its "login"
  // collection; `unlocked`: unlocked with the keyring's password.
  void start(bool unlocked, Clock::time_point until, const fs::path& bus_log);
};

// One deadline covers the wait for the slot, the bus and the daemon. The slot comes before
// PrivateBus::get, so a first start of the bus counts against the machine-wide limit too.
SecretServicePeer::SecretServicePeer() : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  const auto until = Clock::now() + start_timeout;
  StartSlot slot("gnome-keyring-daemon", until);
  PrivateBus& bus = PrivateBus::get(until);
  const fs::path root = d.dir.path();
  d.address = bus.address;
  d.log_file = root / "keyring.log";
  // Home and XDG folders of its own keep the daemon away from the user's real keyrings and runtime
  // sockets.
  for (auto sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / sub);
  ::chmod((root / "run").c_str(), 0700);
  d.env = {{"DBUS_SESSION_BUS_ADDRESS", d.address},
           {"HOME", (root / "home").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()}};
  d.start(true, until, bus.log_file);
}

void SecretServicePeer::Impl::start(bool unlocked, Clock::time_point until, const fs::path& bus_log) {
  auto& d = *this;
  // A keyring left by an earlier peer must be gone before this one can own the name.
  auto name_free = [&] {
    auto r = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"},
                         {}, d.env);
    // A failed dbus-send is not taken for "free"; only a clear "false" from the bus ends the wait.
    return r.exit_code == 0 && r.output.find("boolean false") != std::string::npos;
  };
  while (!name_free()) {
    if (Clock::now() >= until) throw std::runtime_error("org.freedesktop.secrets is still owned on the test bus");
    std::this_thread::sleep_for(10ms);
  }
  // The unlock password only protects this throw-away keyring.
  if (unlocked)
    d.keyring.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, d.env, d.log_file,
                    "vrem-test-keyring");
  else
    d.keyring.start({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, d.env, d.log_file);
  // Owning the bus name is not enough: the login collection must be listed, or a test could try to
  // store an item before there is a place for it.
  auto login_ready = [&] {
    auto r = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                          "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get",
                          "string:org.freedesktop.Secret.Service", "string:Collections"},
                         {}, d.env);
    return r.exit_code == 0 && r.output.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
  };
  if (!wait_ready(d.keyring, login_ready, "gnome-keyring-daemon", [&] { return tail_of(d.log_file); }, until))
    throw std::runtime_error("gnome-keyring-daemon did not start; its log:\n" + tail_of(d.log_file) +
                             tail_of(bus_log));
}

// Ends the daemon and starts it on the same data folder without the password, so the login keyring
// is there but locked. libsecret is disconnected first, because its session belongs to the old
// daemon.
void SecretServicePeer::restart_locked() {
  const auto until = Clock::now() + start_timeout;
  secret_service_disconnect();
  impl_->keyring.stop();
  StartSlot slot("gnome-keyring-daemon", until);
  PrivateBus& bus = PrivateBus::get(until);
  impl_->start(false, until, bus.log_file);
}

SecretServicePeer::~SecretServicePeer() {
  // libsecret caches its proxy and session of this keyring daemon.
  secret_service_disconnect();
  impl_->keyring.stop();
}

const std::string& SecretServicePeer::bus_address() const { return impl_->address; }
std::map<std::string, std::string> SecretServicePeer::environment() const { return impl_->env; }
const fs::path& SecretServicePeer::dir() const { return impl_->dir.path(); }
std::string SecretServicePeer::log() const { return tail_of(impl_->log_file); }

// --- Dovecot --------------------------------------------------------------

struct DovecotPeer::Impl {
  TempDir dir{"dovecot"};
  std::string host = "127.0.0.2";
  std::string plain_host = "127.0.0.1";
  // imap is the STARTTLS port and imaps the one with TLS from the start, both on `host`; plain is
  // on `plain_host`. Each start attempt picks all three anew.
  std::uint16_t imap = 0, imaps = 0, plain = 0;
  std::vector<PeerUser> users;
  std::optional<TestCertificates> certs;
  fs::path conf, users_file, out_log, server_log;
  Account mail_account{};
  Process process;

  std::string log() const { return tail_of(out_log) + tail_of(server_log); }

  // One file per user, named after the user, which is why check_user must have passed the name.
  // Mode and owner are set on the ".part" file before the rename, so Dovecot does not meet a file
  // it may not read.
  void write_user(const PeerUser& u) const {
    const fs::path file = users_file / u.name;
    fs::path part = file;
    part += ".part";
    write_file(part, u.name + ":{PLAIN}" + u.password + "\n");
    ::chmod(part.c_str(), 0600);
    if (is_root()) {
      const Account internal = account_of("dovecot");
      (void)!::chown(part.c_str(), internal.uid, internal.gid);
    }
    fs::rename(part, file);
  }
};

DovecotPeer::DovecotPeer(DovecotOptions options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  const auto until = Clock::now() + start_timeout;
  StartSlot slot("dovecot", until);
  const fs::path root = d.dir.path();
  d.certs.emplace(root / "tls");
  d.conf = root / "dovecot.conf";
  d.users_file = root / "users";
  d.out_log = root / "dovecot.out";
  d.server_log = root / "dovecot.log";
  for (const auto& u : options.users) check_user(u);
  d.users = options.users;
  // One passwd file per user: Dovecot re-reads a changed file at most once a
  // second, a new file on first use, so users added later work at once.
  fs::create_directories(d.users_file);
  for (auto sub : {"mail", "home", "state"}) fs::create_directories(root / sub);

  std::map<std::string, std::string> values;
  Account internal{}, login{};
  if (is_root()) {
    // Root runs the usual split: logins as dovenull, internals as dovecot, mail as nobody.
    internal = account_of("dovecot");
    login = account_of("dovenull");
    d.mail_account = account_of("nobody");
    ::chmod(root.c_str(), 0711);
    (void)!::chown(d.users_file.c_str(), internal.uid, internal.gid);
    ::chmod(d.users_file.c_str(), 0700);
    chown_tree(root / "mail", d.mail_account.uid, d.mail_account.gid);
    chown_tree(root / "home", d.mail_account.uid, d.mail_account.gid);
    // With an empty value Dovecot keeps its own chroot setting. The other branch writes "chroot ="
    // to switch it off, since only root may chroot.
    values["LOGIN_CHROOT"] = "";
    values["ANVIL_CHROOT"] = "";
  } else {
    internal = login = d.mail_account = current_account();
    values["LOGIN_CHROOT"] = "  chroot =";
    values["ANVIL_CHROOT"] = "  chroot =";
  }
  // The keys have to match the marks in dovecot.conf.in; fill() leaves a mark without a value in
  // the text.
  values["DIR"] = root.string();
  values["HOST"] = d.host;
  values["PLAIN_HOST"] = d.plain_host;
  values["INTERNAL_USER"] = internal.user;
  values["INTERNAL_GROUP"] = internal.group;
  values["LOGIN_USER"] = login.user;
  values["MAIL_USER"] = d.mail_account.user;
  values["MAIL_GROUP"] = d.mail_account.group;
  values["CERT"] = d.certs->cert_file().string();
  values["KEY"] = d.certs->key_file().string();
  // Token logins are added only with an introspection URL: it brings both the two mechanisms and
  // the passdb that checks their tokens. Without it both marks become empty.
  if (!options.oauth2_introspection_url.empty()) {
    const fs::path oauth = root / "oauth2.conf";
    write_file(oauth, "introspection_mode = post\nintrospection_url = " + options.oauth2_introspection_url +
                          "\nusername_attribute = username\ntokeninfo_url =\nactive_attribute = active\n"
                          "active_value = true\n");
    if (is_root()) (void)!::chown(oauth.c_str(), internal.uid, internal.gid);
    values["AUTH_MECHS"] = " xoauth2 oauthbearer";
    values["OAUTH2_PASSDB"] = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " +
                              oauth.string() + "\n}";
  } else {
    values["AUTH_MECHS"] = "";
    values["OAUTH2_PASSDB"] = "";
  }
  if (options.scripted_refusals) {
    // Dovecot's checkpassword protocol: "user\0password\0" on descriptor 3;
    // success runs the reply program named by the arguments with the extra
    // fields that EXTRA names. Its success is turned into a failure that
    // carries the "reason" field, which Dovecot answers as "NO [ALERT] reason"
    // ([CONTACTADMIN] for a nologin). Only absolute paths: the environment is
    // empty.
    const fs::path script = root / "refusals.sh";
    // Exit 1 counts as a failed check and passes the login on to the next passdb. That happens
    // without a refusal file and with a wrong password, so the refusal text is shown only to a
    // login with the right one.
    write_file(script, "#!/bin/sh\n"
                       "input=$(/usr/bin/tr '\\0' '\\n' <&3)\n"
                       "user=$(printf '%s\\n' \"$input\" | /usr/bin/sed -n 1p)\n"
                       "pass=$(printf '%s\\n' \"$input\" | /usr/bin/sed -n 2p)\n"
                       "users=" + d.users_file.string() + "\n"
                       "[ -f \"$users/$user.refusal\" ] || exit 1\n"
                       "[ \"$(/usr/bin/cat \"$users/$user\")\" = \"$user:{PLAIN}$pass\" ] || exit 1\n"
                       "reason=$(/usr/bin/cat \"$users/$user.refusal\")\n"
                       "USER=$user\nEXTRA=reason\n"
                       "export reason USER EXTRA\n"
                       "exec \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    // "return-fail" turns the script's success into a refusal; "continue" passes the other logins
    // on.
    values["REFUSAL_PASSDB"] = "passdb {\n  driver = checkpassword\n  args = " + script.string() +
                               "\n  result_success = return-fail\n  result_failure = continue\n  result_internalfail = continue\n}";
  } else {
    values["REFUSAL_PASSDB"] = "";
  }
  // An empty option leaves the line out, so the server's own capability list stands.
  values["IMAP_CAPABILITY"] = options.capability.empty() ? "" : "imap_capability = " + options.capability;
  values["EXTRA_CONFIG"] = options.extra_config;
  values["NAMESPACES"] = options.namespaces.empty() ? std::string(kDefaultNamespaces) : options.namespaces;
  for (const auto& u : d.users) d.write_user(u);
  const std::string conf_template = read_file(peers_source_dir() / "dovecot.conf.in");

  // The configuration is written again in each round, because it holds the ports. The users,
  // certificates and folders stay.
  for (int attempt = 1;; ++attempt) {
    d.imap = free_port(d.host);
    d.imaps = free_port(d.host);
    d.plain = free_port(d.plain_host);
    values["PORT_IMAP"] = std::to_string(d.imap);
    values["PORT_IMAPS"] = std::to_string(d.imaps);
    values["PORT_PLAIN"] = std::to_string(d.plain);
    write_file(d.conf, fill(conf_template, values));
    ::chmod(d.conf.c_str(), 0644);
    // "-F" keeps the master in the foreground as the direct child; a daemon that detached would
    // look ended to wait_ready.
    d.process.start({"dovecot", "-F", "-c", d.conf.string()}, {}, d.out_log);
    // Ready once the greeting is the real one: until the auth process is up,
    // Dovecot sends "* OK Waiting for authentication process to respond.." first.
    auto ready = [&] {
      // The TLS ports are only tested for a listener; the greeting is read from the plain port,
      // where it comes without a handshake.
      if (!port_accepts(d.host, d.imap) || !port_accepts(d.host, d.imaps)) return false;
      int fd = connect_tcp(d.plain_host, d.plain);
      if (fd < 0) return false;
      // A loaded machine may take many seconds to fork the login process that
      // greets: wait for it rather than hang up and ask again.
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string line = read_line(fd);
      ::close(fd);
      return line.starts_with("* OK [CAPABILITY");
    };
    if (wait_ready(d.process, ready, "dovecot", [&] { return d.log(); }, until)) break;
    if (attempt == start_attempts) throw std::runtime_error("dovecot did not start; its log:\n" + d.log());
  }
}

// Process is the last member of Impl and is destroyed first, so Dovecot is stopped while its
// folder still exists.
DovecotPeer::~DovecotPeer() = default;

const std::string& DovecotPeer::host() const { return impl_->host; }
std::uint16_t DovecotPeer::imaps_port() const { return impl_->imaps; }
std::uint16_t DovecotPeer::starttls_port() const { return impl_->imap; }
const std::string& DovecotPeer::plain_host() const { return impl_->plain_host; }
std::uint16_t DovecotPeer::plain_port() const { return impl_->plain; }
const fs::path& DovecotPeer::ca_file() const { return impl_->certs->ca_file(); }
const std::vector<PeerUser>& DovecotPeer::users() const { return impl_->users; }
const fs::path& DovecotPeer::dir() const { return impl_->dir.path(); }
std::string DovecotPeer::log() const { return impl_->log(); }
fs::path DovecotPeer::maildir(const std::string& user) const { return impl_->dir.path() / "mail" / user; }

void DovecotPeer::add_user(const PeerUser& user) {
  check_user(user);
  impl_->write_user(user);
  impl_->users.push_back(user);
}

// Works on a peer started with scripted_refusals, whose script looks for this file at each login;
// a change needs no restart. Empty text lifts the refusal, also when there was none.
void DovecotPeer::refuse_logins(const std::string& user, const std::string& text) {
  const fs::path file = impl_->users_file / (user + ".refusal");
  if (text.empty()) {
    fs::remove(file);
    return;
  }
  write_file(file, text);
  ::chmod(file.c_str(), 0644);
}

// Names the peer's own configuration, or doveadm would speak to the system's Dovecot.
CommandResult DovecotPeer::doveadm(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"doveadm", "-c", impl_->conf.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// Counts the lines that begin with the user and a blank or tab, so "bob" does not count "bobby"
// and the heading is skipped. A doveadm that fails without output counts as 0.
int DovecotPeer::connections(const std::string& user) const {
  auto r = doveadm({"who", "-1", user});
  std::istringstream lines(r.output);
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(user + " ") || line.starts_with(user + "\t")) ++n;
  return n;
}

// "doveadm save" does not tell the new UID, so the mailbox is listed afterwards and the highest
// UID taken. UIDs only grow within a mailbox, so this is the new message as long as nothing else
// is delivered in between.
std::uint32_t DovecotPeer::append(const std::string& user, const std::string& mailbox, std::string_view message,
                                  const std::vector<std::string>& flags) {
  std::vector<std::string> argv{"doveadm", "-c", impl_->conf.string(), "save", "-u", user, "-m", mailbox};
  auto saved = run_command(argv, message);
  if (saved.exit_code != 0)
    throw std::runtime_error("doveadm save to " + mailbox + " failed: " + saved.errors + saved.output);
  auto listed = doveadm({"fetch", "-u", user, "uid", "mailbox", mailbox, "all"});
  if (listed.exit_code != 0) throw std::runtime_error("doveadm fetch failed: " + listed.errors);
  std::uint32_t uid = 0;
  std::istringstream lines(listed.output);
  // "uid: 12" gives 12: the number starts after the five characters of the prefix.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("uid: ")) uid = std::max<std::uint32_t>(uid, std::stoul(line.substr(5)));
  if (uid == 0) throw std::runtime_error("the stored message has no UID");
  if (!flags.empty()) {
    std::string joined;
    // All flags go into one argument, parted by blanks: \Seen and \Flagged become "\Seen
    // \Flagged".
    for (const auto& f : flags) joined += (joined.empty() ? "" : " ") + f;
    auto r = doveadm({"flags", "add", "-u", user, joined, "mailbox", mailbox, "uid", std::to_string(uid)});
    if (r.exit_code != 0) throw std::runtime_error("doveadm flags failed: " + r.errors);
  }
  return uid;
}

void DovecotPeer::create_mailbox(const std::string& user, const std::string& mailbox) {
  // "-s" subscribes the user to the new mailbox too, so clients that list subscriptions see it.
  auto r = doveadm({"mailbox", "create", "-s", "-u", user, mailbox});
  if (r.exit_code != 0) throw std::runtime_error("doveadm mailbox create failed: " + r.errors);
}

// --- Cyrus ----------------------------------------------------------------

struct CyrusPeer::Impl {
  TempDir dir{"cyrus"};
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<PeerUser> users;
  fs::path conf, sasldb, out_log;
  Account account{};
  Process process;

  std::string log() const { return tail_of(out_log); }

  // saslpasswd2 reads the password from its input because of "-p". The tool runs as the test's
  // user, so under root the file is handed to the cyrus account after each change, or the server
  // could not open it.
  void write_user(const PeerUser& u) const {
    auto r = run_command({"saslpasswd2", "-p", "-c", "-f", sasldb.string(), "-u", "localhost", u.name}, u.password);
    if (r.exit_code != 0) throw std::runtime_error("saslpasswd2 failed: " + r.errors + r.output);
    if (is_root()) (void)!::chown(sasldb.c_str(), account.uid, account.gid);
    ::chmod(sasldb.c_str(), 0600);
  }
};

CyrusPeer::CyrusPeer(std::vector<PeerUser> users) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  const auto until = Clock::now() + start_timeout;
  StartSlot slot("cyrus", until);
  const fs::path root = d.dir.path();
  for (auto sub : {"conf", "spool", "run"}) fs::create_directories(root / sub);
  d.conf = root / "imapd.conf";
  d.sasldb = root / "conf" / "sasldb2";
  d.out_log = root / "cyrus.out";
  d.account = is_root() ? account_of("cyrus") : current_account();
  if (is_root()) {
    ::chmod(root.c_str(), 0711);
    chown_tree(root / "conf", d.account.uid, d.account.gid);
    chown_tree(root / "spool", d.account.uid, d.account.gid);
    chown_tree(root / "run", d.account.uid, d.account.gid);
  }
  for (const auto& u : users) check_user(u);
  d.users = users;
  for (const auto& u : d.users) d.write_user(u);
  const std::string r = root.string();
  // Sockets and databases are kept under the peer's folder, apart from a system Cyrus.
  // "autocreate_quota: 0" has a user's INBOX made at the first login, so no mailbox has to be
  // created here.
  write_file(d.conf, "configdirectory: " + r + "/conf\n"
                     "defaultpartition: default\n"
                     "partition-default: " + r + "/spool\n"
                     "servername: localhost\n"
                     "admins: cyrus\n"
                     "allowplaintext: yes\n"
                     "sasl_pwcheck_method: auxprop\n"
                     "sasl_auxprop_plugin: sasldb\n"
                     "sasl_sasldb_path: " + d.sasldb.string() + "\n"
                     "sasl_mech_list: PLAIN LOGIN\n"
                     "unixhierarchysep: yes\n"
                     "altnamespace: yes\n"
                     "autocreate_quota: 0\n"
                     "lmtpsocket: " + r + "/run/lmtp\n"
                     "idlesocket: " + r + "/run/idle\n"
                     "notifysocket: " + r + "/run/notify\n"
                     "syslog_prefix: cyrus-peer\n");
  ::chmod(d.conf.c_str(), 0644);
  const fs::path services = root / "cyrus.conf";
  // The services by their full paths: the master finds a bare name only
  // where its own service path says.
  const std::string bin = "/usr/lib/cyrus/bin/";
  const std::string program = bin + "master";
  // Checked here to name the missing package; otherwise the test would see just "exec failed" in
  // the log.
  if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("cyrus-common is not installed (" + program + ")");
  // cyrus-imapd cannot be installed beside dovecot-imapd: scripts/install-deps
  // unpacks its daemon into a folder of its own, which serves where the
  // package is not installed.
  std::string imapd = bin + "imapd";
  // The package's full path is repeated below that folder:
  // /usr/local/lib/vrem-test-peers/cyrus/usr/lib/cyrus/bin/imapd.
  if (::access(imapd.c_str(), X_OK) != 0) imapd = "/usr/local/lib/vrem-test-peers/cyrus" + bin + "imapd";
  if (::access(imapd.c_str(), X_OK) != 0) throw std::runtime_error("cyrus-imapd is not installed (" + imapd + ")");
  for (int attempt = 1;; ++attempt) {
    d.port = free_port(d.host);
    // prefork=0 means no imapd runs before the first connection; the probe's connection starts it,
    // which is why the probe allows 30 seconds for the greeting.
    write_file(services, "START {\n  recover cmd=\"" + bin + "ctl_cyrusdb -r -C " + d.conf.string() +
                             "\"\n}\nSERVICES {\n  imap cmd=\"" + imapd + " -C " + d.conf.string() + "\" listen=\"" + d.host +
                             ":" + std::to_string(d.port) + "\" prefork=0 maxchild=50\n}\nEVENTS {\n}\n");
    ::chmod(services.c_str(), 0644);
    d.process.start({program, "-C", d.conf.string(), "-M", services.string(), "-p", (root / "run" / "master.pid").string(),
                     "-D"},
                    {}, d.out_log);
    auto ready = [&] {
      int fd = connect_tcp(d.host, d.port);
      if (fd < 0) return false;
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string line = read_line(fd);
      ::close(fd);
      return line.starts_with("* OK");
    };
    if (wait_ready(d.process, ready, "cyrus", [&] { return d.log(); }, until)) break;
    if (attempt == start_attempts) throw std::runtime_error("cyrus did not start; its log:\n" + d.log());
  }
}

CyrusPeer::~CyrusPeer() = default;

const std::string& CyrusPeer::host() const { return impl_->host; }
std::uint16_t CyrusPeer::port() const { return impl_->port; }
const fs::path& CyrusPeer::dir() const { return impl_->dir.path(); }
std::string CyrusPeer::log() const { return impl_->log(); }

void CyrusPeer::add_user(const PeerUser& user) {
  check_user(user);
  impl_->write_user(user);
  impl_->users.push_back(user);
}

// --- SMTP -----------------------------------------------------------------

struct SmtpPeer::Impl {
  TempDir dir{"smtp"};
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<PeerUser> users;
  std::optional<TestCertificates> certs;
  // Each message is a pair of files in `folder`, written by the sink: a .json with the envelope
  // and an .eml with the data.
  fs::path folder, log_file;
  Process process;
};

SmtpPeer::SmtpPeer(SmtpOptions options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  const auto until = Clock::now() + start_timeout;
  StartSlot slot("aiosmtpd", until);
  const fs::path root = d.dir.path();
  d.certs.emplace(root / "tls");
  d.folder = root / "messages";
  d.log_file = root / "smtp.log";
  fs::create_directories(d.folder);
  std::vector<std::string> base{"/usr/bin/python3", (peers_source_dir() / "smtp_sink.py").string(), "--host",
                                d.host,  "--folder", d.folder.string(), "--cert", d.certs->cert_file().string(),
                                "--key", d.certs->key_file().string()};
  if (options.starttls || options.require_starttls) base.push_back("--starttls");
  if (options.require_starttls) base.push_back("--require-starttls");
  if (options.implicit_tls) base.push_back("--implicit-tls");
  if (!options.users.empty()) {
    std::string text;
    for (const auto& u : options.users) {
      check_user(u);
      text += u.name + ":" + u.password + "\n";
    }
    write_file(root / "users", text);
    ::chmod((root / "users").c_str(), 0600);
    base.push_back("--users");
    base.push_back((root / "users").string());
  }
  if (!options.tokens.empty()) {
    std::string text;
    // A token entry is a PeerUser too, with the token in the password field, so the same checks
    // apply.
    for (const auto& u : options.tokens) {
      check_user(u);
      text += u.name + ":" + u.password + "\n";
    }
    write_file(root / "tokens", text);
    ::chmod((root / "tokens").c_str(), 0600);
    base.push_back("--tokens");
    base.push_back((root / "tokens").string());
  }
  for (const auto& m : options.auth_exclude) {
    base.push_back("--auth-exclude");
    base.push_back(m);
  }
  d.users = options.users;
  for (int attempt = 1;; ++attempt) {
    d.port = free_port(d.host);
    // A copy per attempt, so that a retry does not carry the "--port" of the one before.
    auto argv = base;
    argv.push_back("--port");
    argv.push_back(std::to_string(d.port));
    // Unbuffered output puts the last lines into the log even when the script dies, so error
    // messages can show them.
    d.process.start(argv, {{"PYTHONUNBUFFERED", "1"}}, d.log_file);
    if (wait_ready(d.process, [&] { return port_accepts(d.host, d.port); }, "aiosmtpd",
                   [&] { return tail_of(d.log_file); }, until))
      break;
    if (attempt == start_attempts)
      throw std::runtime_error("aiosmtpd did not start; its log:\n" + tail_of(d.log_file));
  }
}

SmtpPeer::~SmtpPeer() = default;

const std::string& SmtpPeer::host() const { return impl_->host; }
std::uint16_t SmtpPeer::port() const { return impl_->port; }
const fs::path& SmtpPeer::ca_file() const { return impl_->certs->ca_file(); }
const std::vector<PeerUser>& SmtpPeer::users() const { return impl_->users; }
const fs::path& SmtpPeer::dir() const { return impl_->dir.path(); }
std::string SmtpPeer::log() const { return tail_of(impl_->log_file); }

std::vector<SmtpMessage> SmtpPeer::messages() const {
  std::vector<fs::path> metas;
  for (const auto& e : fs::directory_iterator(impl_->folder))
    if (e.path().extension() == ".json") metas.push_back(e.path());
  // A directory listing has no set order; sorting by path makes the order that of the file names.
  std::sort(metas.begin(), metas.end());
  std::vector<SmtpMessage> out;
  for (const auto& meta : metas) {
    auto j = nlohmann::json::parse(read_file(meta));
    SmtpMessage m;
    m.mail_from = j.value("mail_from", "");
    m.rcpt_to = j.value("rcpt_to", std::vector<std::string>{});
    m.auth_user = j.value("auth_user", "");
    m.tls = j.value("tls", false);
    fs::path eml = meta;
    eml.replace_extension(".eml");
    m.data = read_file(eml);
    out.push_back(std::move(m));
  }
  return out;
}

// Returns what is there when the time is up, which may be fewer than `count`, so callers check the
// size. It looks at least once, even with a time of zero.
std::vector<SmtpMessage> SmtpPeer::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto got = messages();
    if (got.size() >= count || Clock::now() >= until) return got;
    std::this_thread::sleep_for(10ms);
  }
}

void SmtpPeer::clear() {
  for (const auto& e : fs::directory_iterator(impl_->folder)) {
    std::error_code ec;
    fs::remove(e.path(), ec);
  }
}

// --- Radicale -------------------------------------------------------------

struct RadicalePeer::Impl {
  TempDir dir{"radicale"};
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<PeerUser> users;
  fs::path users_file, storage, log_file;
  Process process;
};

RadicalePeer::RadicalePeer(RadicaleOptions options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  const auto until = Clock::now() + start_timeout;
  StartSlot slot("radicale", until);
  const fs::path root = d.dir.path();
  d.users_file = root / "users";
  d.storage = root / "collections";
  d.log_file = root / "radicale.log";
  fs::create_directories(d.storage);
  std::string text;
  for (const auto& u : options.users) {
    check_user(u);
    text += u.name + ":" + u.password + "\n";
  }
  write_file(d.users_file, text);
  ::chmod(d.users_file.c_str(), 0600);
  d.users = options.users;
  const std::string conf_template = read_file(peers_source_dir() / "radicale.conf.in");
  const fs::path conf = root / "radicale.conf";
  // "authenticated": every signed-in user may read and write every path at
  // any depth (Radicale's own "authenticated" stops two levels down).
  std::string rights = "type = " + options.rights;
  // Any other value goes to Radicale as its own rights type.
  if (options.rights == "authenticated") {
    write_file(root / "rights", "[all]\nuser: .+\ncollection: .*\npermissions: RrWw\n");
    rights = "type = from_file\nfile = " + (root / "rights").string();
  }
  for (int attempt = 1;; ++attempt) {
    d.port = free_port(d.host);
    write_file(conf, fill(conf_template, {{"DIR", root.string()},
                                          {"HOST", d.host},
                                          {"PORT", std::to_string(d.port)},
                                          {"RIGHTS", rights}}));
    // HOME points into the peer's folder, so paths below the home folder stay inside the peer.
    d.process.start({"/usr/bin/python3", "-m", "radicale", "--config", conf.string()},
                    {{"HOME", root.string()}, {"PYTHONUNBUFFERED", "1"}}, d.log_file);
    if (wait_ready(d.process, [&] { return port_accepts(d.host, d.port); }, "radicale",
                   [&] { return tail_of(d.log_file); }, until))
      break;
    if (attempt == start_attempts)
      throw std::runtime_error("radicale did not start; its log:\n" + tail_of(d.log_file));
  }
}

RadicalePeer::~RadicalePeer() = default;

const std::string& RadicalePeer::host() const { return impl_->host; }
std::uint16_t RadicalePeer::port() const { return impl_->port; }
std::string RadicalePeer::base_url() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }
const std::vector<PeerUser>& RadicalePeer::users() const { return impl_->users; }
const fs::path& RadicalePeer::storage_dir() const { return impl_->storage; }
const fs::path& RadicalePeer::dir() const { return impl_->dir.path(); }
std::string RadicalePeer::log() const { return tail_of(impl_->log_file); }

void RadicalePeer::add_user(const PeerUser& user) {
  check_user(user);
  append_file(impl_->users_file, user.name + ":" + user.password + "\n");
  impl_->users.push_back(user);
}

// Sends one request over a new connection. A known user's password is added; an unknown or empty
// user sends no credentials, which allows a test of anonymous access. Throws when no answer comes,
// while an error status is returned like any other.
HttpReply RadicalePeer::request(const std::string& user, const std::string& method, const std::string& path,
                                std::string_view body, const std::map<std::string, std::string>& headers) const {
  auto found = std::find_if(impl_->users.begin(), impl_->users.end(), [&](const auto& u) { return u.name == user; });
  httplib::Client client(impl_->host, impl_->port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  if (found != impl_->users.end()) client.set_basic_auth(found->name, found->password);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = std::string(body);
  for (const auto& [k, v] : headers) req.headers.emplace(k, v);
  // WebDAV bodies are XML, so that is the default; put_event gives its own type.
  if (!body.empty() && !req.has_header("Content-Type")) req.headers.emplace("Content-Type", "application/xml");
  auto res = client.send(req);
  if (!res) throw std::runtime_error(method + " " + path + " failed: " + httplib::to_string(res.error()));
  HttpReply reply;
  reply.status = res->status;
  reply.body = res->body;
  for (const auto& [k, v] : res->headers) {
    std::string key = k;
    // Names are lowered so that callers can look up "etag" however the server wrote it. Of a
    // repeated header the last value stays. tolower needs the unsigned char, as negative values
    // are not allowed.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    reply.headers[key] = v;
  }
  return reply;
}

namespace {

std::string mkcalendar_body(std::string_view display_name) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
         "<D:displayname>" +
         xml_escape(display_name) +
         "</D:displayname><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
         "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";
}

}  // namespace

// Only 201 is accepted, so creating the same calendar twice throws. The path returned ends in a
// slash, which put_event relies on when it adds the file name.
std::string RadicalePeer::create_calendar(const std::string& user, const std::string& id,
                                          const std::string& display_name) {
  const std::string path = "/" + user + "/" + id + "/";
  std::string body = mkcalendar_body(display_name.empty() ? id : display_name);
  auto r = request(user, "MKCALENDAR", path, body);
  if (r.status != 201) throw std::runtime_error("MKCALENDAR " + path + " answered " + std::to_string(r.status) + "\n" + log());
  return path;
}

// Lays a calendar out under /calendar/dav/ID/events/, as Google's CalDAV addresses do. These paths
// are outside the user's own folder, so the peer needs rights that permit this, such as
// "authenticated".
std::string RadicalePeer::create_google_calendar(const std::string& user, const std::string& id,
                                                 const std::string& display_name) {
  std::string encoded;
  for (unsigned char c : id) {
    // Other bytes are percent-encoded one by one: "a@b" becomes "a%40b".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') encoded.push_back(static_cast<char>(c));
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  // From the outside in, because a collection can be made only in a parent that exists.
  for (const std::string& path : {std::string("/calendar/"), std::string("/calendar/dav/"), "/calendar/dav/" + encoded + "/"}) {
    auto r = request(user, "MKCOL", path);
    // 405: the collection is there already.
    if (r.status != 201 && r.status != 405)
      throw std::runtime_error("MKCOL " + path + " answered " + std::to_string(r.status) + "\n" + log());
  }
  const std::string path = "/calendar/dav/" + encoded + "/events/";
  std::string body = mkcalendar_body(display_name.empty() ? id : display_name);
  auto r = request(user, "MKCALENDAR", path, body);
  if (r.status != 201) throw std::runtime_error("MKCALENDAR " + path + " answered " + std::to_string(r.status) + "\n" + log());
  return path;
}

// 201 stands for a new event, 204 for one replaced. The ETag is returned as sent, and empty text
// when the header is missing.
std::string RadicalePeer::put_event(const std::string& user, const std::string& calendar_path,
                                    const std::string& name, std::string_view ics) {
  auto r = request(user, "PUT", calendar_path + name, ics, {{"Content-Type", "text/calendar; charset=utf-8"}});
  if (r.status != 201 && r.status != 204)
    throw std::runtime_error("PUT " + calendar_path + name + " answered " + std::to_string(r.status) + "\n" + r.body);
  return r.headers.contains("etag") ? r.headers["etag"] : std::string();
}

}  // namespace vrem::test
