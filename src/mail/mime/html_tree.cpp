#include "mail/mime/html_tree.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "mail/mime/html_worker.hpp"
#include "platform/diag.hpp"

namespace vrem::mail::html {

// ---- records ----------------------------------------------------------------

bool TreeReader::take(std::size_t n, std::string_view& out) {
  if (data_.size() - pos_ < n) return false;
  out = data_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool TreeReader::take32(std::uint32_t& v) {
  std::string_view s;
  if (!take(4, s)) return false;
  std::memcpy(&v, s.data(), 4);
  return true;
}

bool TreeReader::take_str(std::string_view& out) {
  std::uint32_t n = 0;
  return take32(n) && take(n, out);
}

TreeReader::Kind TreeReader::next() {
  if (pos_ == data_.size()) return depth_ == 0 ? Kind::Done : Kind::Bad;
  char k = data_[pos_++];
  switch (k) {
    case 'T':
      return take_str(text) ? Kind::Text : Kind::Bad;
    case 'X':
      if (depth_ == 0) return Kind::Bad;
      --depth_;
      return Kind::End;
    case 'E': {
      std::string_view head;
      if (!take(4, head)) return Kind::Bad;
      auto n = static_cast<std::uint8_t>(head[0]);
      if (n > 2) return Kind::Bad;
      ns = static_cast<Namespace>(n);
      is_template = head[1] != 0;
      std::uint16_t t = 0;
      std::memcpy(&t, head.data() + 2, 2);
      tag = t;
      std::uint32_t count = 0;
      if (!take_str(name) || !take32(count)) return Kind::Bad;
      attributes.clear();
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view a, v;
        if (!take_str(a) || !take_str(v)) return Kind::Bad;
        attributes.emplace_back(a, v);
      }
      ++depth_;
      return Kind::Element;
    }
    default:
      return Kind::Bad;
  }
}

namespace {

// A process started from this executable with the worker variable set is a
// worker: it serves before anything else of the program runs.
__attribute__((constructor(101))) void worker_entry() {
  const char* v = std::getenv(worker::kVar);
  struct stat st {};
  if (!v || ::fstat(worker::kSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  char* rest = nullptr;
  std::size_t memory = std::strtoull(v, &rest, 10);
  pid_t client = rest && *rest == ':' ? static_cast<pid_t>(std::strtol(rest + 1, nullptr, 10)) : 0;
  // Dies with the client; a client already gone before this line leaves the
  // worker with another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (client <= 0 || ::getppid() != client) _exit(0);
  ::unsetenv(worker::kVar);
  if (!worker::start(memory)) _exit(1);
  worker::serve();
}

// ---- the parent's half ----------------------------------------------------------

// A line the worker wrote, fit for the client's log: bytes outside printable
// ASCII, and the backslash, as \xHH.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;   // the request socket
  int err = -1;  // read end of the worker's standard error
  int in = -1;   // shared memory: the document
  int out = -1;  // shared memory: the records
  bool ready = false;  // its ready byte has been read
  // Both mappings live as long as the worker and are reused.
  worker::Mapping in_map;
  worker::Mapping out_map;
};

using Clock = std::chrono::steady_clock;

// Waits for fd to be ready for `events` until the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

enum class Io { Ok, Closed, TimedOut };

Io send_until(int fd, const char* p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return Io::TimedOut;
      continue;
    }
    if (r <= 0) return Io::Closed;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return Io::Ok;
}

Io recv_until(int fd, char* p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLIN, deadline)) return Io::TimedOut;
      continue;
    }
    if (r <= 0) return Io::Closed;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return Io::Ok;
}

// Runs jobs on one thread that lives as long as the process. Workers are
// started there: a worker's parent-death signal follows the thread that
// started it, and a thread of the blocking pool may end before the client does.
class Spawner {
 public:
  Spawner() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// A worker's start (an exec of the whole program) may take seconds on a busy
// machine; this bound only catches one that never comes up.
constexpr std::chrono::seconds kStartBound{120};

class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;  // never destroyed: workers end on their own when the socket closes
    return *pool;
  }

  void set_limits(WorkerLimits l) {
    std::vector<Worker> old;
    {
      std::lock_guard lock(mutex_);
      limits_ = l;
      old.swap(idle_);  // started with the old memory bound
    }
    for (Worker& w : old) end(w);
  }

  void set_program(std::string path, std::vector<std::string> args) {
    std::vector<Worker> old;
    {
      std::lock_guard lock(mutex_);
      program_ = std::move(path);
      args_ = std::move(args);
      old.swap(idle_);
    }
    for (Worker& w : old) end(w);
  }

  WorkerLimits limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  void prestart() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) return;
    }
    if (auto w = spawn()) give_back(std::move(*w));
  }

  std::optional<Tree> parse(std::string_view html) {
    WorkerLimits l = limits();
    double mib = static_cast<double>(html.size()) / (1 << 20);
    auto cpu = l.base + std::chrono::milliseconds(static_cast<long long>(static_cast<double>(l.per_mib.count()) * mib));
    auto wall = l.wall_base +
                std::chrono::milliseconds(static_cast<long long>(static_cast<double>(l.wall_per_mib.count()) * mib));
    // A pooled worker may have died while idle; that costs the document
    // nothing: it goes once to a new worker.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<Worker> w = attempt == 0 ? take() : std::nullopt;
      if (!w) w = spawn();
      if (!w) return std::nullopt;
      if (!ready(*w)) {
        std::string why = end(*w);
        if (attempt == 0) continue;
        platform::diag("mail", "HTML parser worker could not start ({}); the message is shown without its HTML", why);
        return std::nullopt;
      }
      Answer a = ask(*w, html, cpu, wall, records_bound(html.size(), l.memory));
      if (a.io == Io::Ok) {
        give_back(std::move(*w));
        return std::move(a.tree);
      }
      if (!a.sent) {
        end(*w);
        continue;  // gone before it had the document
      }
      std::string why = end(*w);
      if (!a.refused.empty())
        why = a.refused;
      else if (a.io == Io::TimedOut)
        why = "no answer within " + std::to_string(wall.count()) + " ms";
      else if (why.starts_with("signal " + std::to_string(SIGXCPU)))
        why = "past its CPU time of " + std::to_string(cpu.count()) + " ms";
      platform::diag("mail", "HTML parser worker ended ({}); the message is shown without its HTML", why);
      if (auto fresh = spawn()) give_back(std::move(*fresh));
      return std::nullopt;
    }
    platform::diag("mail", "HTML parser worker ended twice before it had the document; the message is shown without its HTML");
    return std::nullopt;
  }

 private:
  struct Answer {
    Io io = Io::Closed;
    bool sent = false;  // the worker has taken the request
    std::string refused;  // why an answer was not taken
    Tree tree;
  };

  // The most records a document can account for. The records of a parsed
  // document are a few times the size of its HTML at most (lengths in
  // place of quotes, the elements the parser adds, a three-byte replacement
  // character for a malformed byte: up to 8 times on the fuzzers' seeds and
  // on markup that leaves its formatting tags open); the formatting
  // elements the parser reopens in every paragraph grow faster (300
  // paragraphs each opening a font of another colour that is never closed:
  // 1.5 MB of records for 10 KB), which the fixed part leaves room for. Past
  // this, the answer is not taken and the worker is ended: it would cost a
  // copy and that much memory of the client for every such message.
  static std::size_t records_bound(std::size_t html, std::size_t memory) {
    constexpr std::size_t kBase = std::size_t{16} << 20;
    constexpr std::size_t kPerByte = 16;
    return html <= memory / kPerByte ? std::min(kBase + kPerByte * html, memory) : memory;
  }

  // Reads a fresh worker's ready byte (not charged to any document); for a
  // pooled one, checks that it is still there: an idle worker never writes,
  // so anything to read is its end.
  static bool ready(Worker& w) {
    if (w.ready) {
      pollfd p{w.fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
    char c = 0;
    if (recv_until(w.fd, &c, 1, Clock::now() + kStartBound) != Io::Ok || c != worker::kReady) return false;
    w.ready = true;
    return true;
  }

  static Answer ask(Worker& w, std::string_view html, std::chrono::milliseconds cpu, std::chrono::milliseconds wall,
                    std::size_t bound) {
    Answer a;
    if (!w.in_map.grow(w.in, html.size())) return a;
    if (!html.empty()) std::memcpy(w.in_map.data, html.data(), html.size());
    auto deadline = Clock::now() + wall;
    worker::Request req{html.size(), static_cast<std::uint64_t>(cpu.count())};
    a.io = send_until(w.fd, reinterpret_cast<const char*>(&req), sizeof req, deadline);
    if (a.io != Io::Ok) return a;
    a.sent = true;
    std::uint64_t n = 0;
    a.io = recv_until(w.fd, reinterpret_cast<char*>(&n), sizeof n, deadline);
    if (a.io != Io::Ok) return a;
    if (n > bound) {
      a.io = Io::Closed;
      a.refused = "an answer of " + std::to_string(n) + " bytes for " + std::to_string(html.size()) + " bytes of HTML";
      return a;
    }
    // Only the bytes answered: the worker may have made the file far longer.
    if (!w.out_map.cover(w.out, n, false)) {
      a.io = Io::Closed;
      return a;
    }
    // Copied out before reading: the worker can still write the shared pages.
    if (n) a.tree.records.assign(w.out_map.data, n);
    return a;
  }

  std::optional<Worker> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    Worker w = std::move(idle_.back());
    idle_.pop_back();
    return w;
  }

  void give_back(Worker w) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(w));
        return;
      }
    }
    end(w);
  }

  struct Start {
    WorkerLimits limits;
    std::string program;  // empty: this executable
    std::vector<std::string> args;
  };

  std::optional<Worker> spawn() {
    Start how;
    {
      std::lock_guard lock(mutex_);
      how = {limits_, program_, args_};
    }
    return spawner_.run([this, &how] { return spawn_here(how); });
  }

  std::optional<Worker> spawn_here(const Start& how) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return failed("socketpair");
    int errp[2];
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return failed("pipe");
    }
    // Read without waiting: a process the worker started may hold the
    // other end open after the worker's end.
    ::fcntl(errp[0], F_SETFL, O_NONBLOCK);
    int in = ::memfd_create("vrem-html-in", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    int out = ::memfd_create("vrem-html-out", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Neither side can shrink a file under the other's mapping (reading
    // past the end of a file would kill the reader with SIGBUS).
    if (in < 0 || out < 0 || ::fcntl(in, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        ::fcntl(out, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      for (int fd : {sv[0], sv[1], errp[0], errp[1], in, out})
        if (fd >= 0) ::close(fd);
      return failed("memfd");
    }
    // The child's ends move to fixed numbers; keep them clear of those first.
    int child_sock = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    int child_err = ::fcntl(errp[1], F_DUPFD_CLOEXEC, 10);
    int child_in = ::fcntl(in, F_DUPFD_CLOEXEC, 10);
    int child_out = ::fcntl(out, F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    ::close(errp[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_sock, worker::kSocketFd);
    posix_spawn_file_actions_adddup2(&fa, child_in, worker::kInFd);
    posix_spawn_file_actions_adddup2(&fa, child_out, worker::kOutFd);
    posix_spawn_file_actions_adddup2(&fa, child_err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing is written there; a pipe the client's output goes to is not held open.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Sockets of the client (IMAP, SMTP, IDLE) are opened without
    // close-on-exec; the worker holds none of them.
    posix_spawn_file_actions_addclosefrom_np(&fa, worker::kOutFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own: job control aimed at the client's group (a stop
    // from the terminal, the hang-up the kernel sends a stopped member of a
    // group orphaned by the exit of a sibling) never reaches the worker,
    // whose life is tied to the client's through the parent-death signal.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // Nothing of the client's environment but what the worker reads.
    std::vector<std::string> env_text{std::string(worker::kVar) + "=" + std::to_string(how.limits.memory) + ":" +
                                      std::to_string(::getpid())};
#if defined(VREM_ASAN)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
#endif
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_text{"vrem-html-worker"};
    arg_text.insert(arg_text.end(), how.args.begin(), how.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const char* program = how.program.empty() ? "/proc/self/exe" : how.program.c_str();
    int rc = ::posix_spawn(&pid, program, &fa, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int fd : {child_sock, child_err, child_in, child_out})
      if (fd >= 0) ::close(fd);
    if (rc != 0) {
      for (int fd : {sv[0], errp[0], in, out}) ::close(fd);
      return failed(std::strerror(rc));
    }
    Worker w;
    w.pid = pid;
    w.fd = sv[0];
    w.err = errp[0];
    w.in = in;
    w.out = out;
    return w;
  }

  std::optional<Worker> failed(std::string_view what) {
    platform::diag("mail", "HTML parser worker could not start ({}); HTML is not shown", what);
    return std::nullopt;
  }

  // Kills and reaps the worker; tells how it ended, with the first line it
  // wrote on standard error (the parser's assertion, when it failed one).
  // Never waits on anything but the killed worker's own end: its process
  // group goes with it, and what the pipe holds is read as it is.
  static std::string end(Worker& w) {
    ::killpg(w.pid, SIGKILL);
    ::kill(w.pid, SIGKILL);  // in case it left its group
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(w.pid, &st, 0)) < 0 && errno == EINTR) {
    }
    std::string why = r < 0 ? std::string("gone")
                      : WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                        : "exit " + std::to_string(WEXITSTATUS(st));
    char buf[512];
    ssize_t n = ::read(w.err, buf, sizeof buf);
    if (n > 0) {
      std::string_view s(buf, static_cast<std::size_t>(n));
      s = s.substr(0, s.find('\n'));
      if (!s.empty()) why += ": " + printable(s);
    }
    w.in_map.release();
    w.out_map.release();
    for (int fd : {w.fd, w.err, w.in, w.out}) ::close(fd);
    w = Worker{};
    return why;
  }

  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<Worker> idle_;
  WorkerLimits limits_;
  std::string program_;
  std::vector<std::string> args_;
  Spawner spawner_;
};

}  // namespace

std::optional<Tree> parse(std::string_view html) { return Pool::get().parse(html); }

void set_worker_limits(WorkerLimits limits) { Pool::get().set_limits(limits); }

WorkerLimits worker_limits() { return Pool::get().limits(); }

void prestart() { Pool::get().prestart(); }

void set_worker_program(std::string path, std::vector<std::string> args) {
  Pool::get().set_program(std::move(path), std::move(args));
}

}  // namespace vrem::mail::html
