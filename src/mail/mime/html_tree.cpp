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

#include "mail/mime/sanitize_tree.hpp"
#include "platform/diag.hpp"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define VREM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VREM_ASAN 1
#endif
#endif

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

// ---- the worker's half --------------------------------------------------------

constexpr int kWorkerFd = 3;  // the request socket
constexpr int kInFd = 4;      // shared memory: the document, written by the client
constexpr int kOutFd = 5;     // shared memory: the records, written by the worker
constexpr const char* kWorkerVar = "VREM_HTML_WORKER";

// One shared memory file mapped whole; grows by doubling.
struct Mapping {
  char* data = nullptr;
  std::size_t size = 0;

  // Maps the file's first `n` bytes or more (its whole length), read-only or
  // writable. false when the file is shorter or the map fails.
  bool cover(int fd, std::size_t n, bool writable) {
    if (data && size >= n) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < n) return false;
    release();
    if (st.st_size == 0) return true;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                     MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<char*>(p);
    size = static_cast<std::size_t>(st.st_size);
    return true;
  }

  // Grows the file to hold at least `n` bytes and maps it writable.
  bool grow(int fd, std::size_t n) {
    if (data && size >= n) return true;
    std::size_t want = std::max<std::size_t>(size ? size : std::size_t{256} << 10, 1);
    while (want < n) want *= 2;
    if (::ftruncate(fd, static_cast<off_t>(want)) != 0) return false;
    if (data) {
      void* p = ::mremap(data, size, want, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) return false;
      data = static_cast<char*>(p);
      size = want;
      return true;
    }
    return cover(fd, want, true);
  }

  void release() {
    if (data) ::munmap(data, size);
    data = nullptr;
    size = 0;
  }
};

// The records, written straight into the shared memory the client reads.
class Records {
 public:
  explicit Records(Mapping& out) : out_(out) {}
  std::size_t size() const { return n_; }
  bool ok() const { return ok_; }

  void put(const void* p, std::size_t len) {
    if (out_.size - n_ < len && !(ok_ = ok_ && out_.grow(kOutFd, n_ + len))) return;
    std::memcpy(out_.data + n_, p, len);
    n_ += len;
  }
  void put8(char c) { put(&c, 1); }
  void put32(std::size_t v) {
    auto u = static_cast<std::uint32_t>(v);
    put(&u, 4);
  }
  void put_str(std::string_view s) {
    put32(s.size());
    put(s.data(), s.size());
  }

 private:
  Mapping& out_;
  std::size_t n_ = 0;
  bool ok_ = true;
};

// The parser's tree as records.
void records_of(const GumboOutput& output, Records& out) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Frame> stack{{&output.document->v.document.children, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.children->length) {
      stack.pop_back();
      if (!stack.empty()) out.put8('X');
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(f.children->data[f.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out.put8('T');
        out.put_str(node->v.text.text ? std::string_view(node->v.text.text) : std::string_view());
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = node->v.element;
        auto tag = static_cast<std::uint16_t>(el.tag);
        char head[5] = {'E', static_cast<char>(el.tag_namespace), node->type == GUMBO_NODE_TEMPLATE ? '\1' : '\0'};
        std::memcpy(head + 3, &tag, 2);
        out.put(head, sizeof head);
        if (el.tag == GUMBO_TAG_UNKNOWN) {
          GumboStringPiece piece = el.original_tag;
          gumbo_tag_from_original_text(&piece);
          std::string lower(piece.data ? std::string_view(piece.data, piece.length) : std::string_view());
          for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          out.put_str(lower);
        } else {
          out.put32(0);
        }
        out.put32(el.attributes.length);
        for (unsigned i = 0; i < el.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
          out.put_str(a->name ? std::string_view(a->name) : std::string_view());
          out.put_str(a->value ? std::string_view(a->value) : std::string_view());
        }
        stack.push_back({&el.children, 0});
        break;
      }
      default:
        break;  // comments, the document node
    }
  }
}

bool read_full(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_full(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One request: the document's length (it is in the shared memory) and the
// CPU time it may take, in milliseconds.
struct Request {
  std::uint64_t size;
  std::uint64_t cpu_ms;
};

constexpr char kReady = 'R';

#if !defined(VREM_ASAN)
// Address space in use now, from /proc/self/statm (pages).
std::size_t address_space_now() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

// Lets the process run `ms` more milliseconds of CPU time from now; past
// that the kernel ends it (SIGXCPU, whose default action is to end the process).
void allow_cpu(std::uint64_t ms) {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  auto limit_ns = static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(used.tv_nsec) +
                  ms * 1'000'000u;
  rlimit lim{};
  ::getrlimit(RLIMIT_CPU, &lim);
  rlim_t seconds = static_cast<rlim_t>((limit_ns + 999'999'999u) / 1'000'000'000u);
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? seconds : std::min(seconds, lim.rlim_max);
  ::setrlimit(RLIMIT_CPU, &lim);
}

[[noreturn]] void worker_main(std::size_t memory) {
  // Its memory holds earlier messages' HTML: never written out as a core.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#if !defined(VREM_ASAN)
  // Builds with AddressSanitizer reserve terabytes of shadow up front and
  // grow it as they go; those only get the time bound.
  if (memory) {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = address_space_now() + memory;
    ::setrlimit(RLIMIT_AS, &lim);
  }
#else
  (void)memory;
#endif
  ::signal(SIGPIPE, SIG_IGN);
  if (!write_full(kWorkerFd, &kReady, 1)) _exit(0);
  Mapping in, out;
  // Kept from one document to the next, as are both mappings.
  sanitize::ParsePool pool;
  while (true) {
    // The end of the socket is the client gone or done with this worker.
    Request req{};
    if (!read_full(kWorkerFd, reinterpret_cast<char*>(&req), sizeof req)) _exit(0);
    if (!in.cover(kInFd, req.size, false)) _exit(1);
    allow_cpu(req.cpu_ms);
    std::uint64_t n = 0;
    {
      sanitize::GumboDoc doc(std::string_view(in.data ? in.data : "", req.size), &pool);
      Records records(out);
      if (doc.output) records_of(*doc.output, records);
      if (!records.ok()) _exit(1);
      n = records.size();
    }
    pool.reset();
    if (!write_full(kWorkerFd, reinterpret_cast<const char*>(&n), sizeof n)) _exit(0);
  }
}

// A process started from this executable with the worker variable set is a
// worker: it serves before anything else of the program runs. The variable
// holds the memory bound and the client's pid.
__attribute__((constructor(101))) void worker_entry() {
  const char* v = std::getenv(kWorkerVar);
  struct stat st {};
  if (!v || ::fstat(kWorkerFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  char* rest = nullptr;
  std::size_t memory = std::strtoull(v, &rest, 10);
  pid_t client = rest && *rest == ':' ? static_cast<pid_t>(std::strtol(rest + 1, nullptr, 10)) : 0;
  // Dies with the client; a client already gone before this line leaves the
  // worker with another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (client <= 0 || ::getppid() != client) _exit(0);
  ::unsetenv(kWorkerVar);
  worker_main(memory);
}

// ---- the parent's half ----------------------------------------------------------

struct Worker {
  pid_t pid = -1;
  int fd = -1;   // the request socket
  int err = -1;  // read end of the worker's standard error
  int in = -1;   // shared memory: the document
  int out = -1;  // shared memory: the records
  bool ready = false;  // its ready byte has been read
  // Both mappings live as long as the worker and are reused.
  Mapping in_map;
  Mapping out_map;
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
    std::lock_guard lock(mutex_);
    limits_ = l;
    for (Worker& w : idle_) end(w);  // started with the old memory bound
    idle_.clear();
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
      Answer a = ask(*w, html, cpu, wall, l.memory);
      if (a.io == Io::Ok) {
        give_back(std::move(*w));
        return std::move(a.tree);
      }
      if (!a.sent) {
        end(*w);
        continue;  // gone before it had the document
      }
      std::string why = end(*w);
      if (a.io == Io::TimedOut)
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
    Tree tree;
  };

  // Reads a fresh worker's ready byte (not charged to any document); for a
  // pooled one, checks that it is still there: an idle worker never writes,
  // so anything to read is its end.
  static bool ready(Worker& w) {
    if (w.ready) {
      pollfd p{w.fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
    char c = 0;
    if (recv_until(w.fd, &c, 1, Clock::now() + kStartBound) != Io::Ok || c != kReady) return false;
    w.ready = true;
    return true;
  }

  static Answer ask(Worker& w, std::string_view html, std::chrono::milliseconds cpu, std::chrono::milliseconds wall,
                    std::size_t memory) {
    Answer a;
    if (!w.in_map.grow(w.in, html.size())) return a;
    if (!html.empty()) std::memcpy(w.in_map.data, html.data(), html.size());
    auto deadline = Clock::now() + wall;
    Request req{html.size(), static_cast<std::uint64_t>(cpu.count())};
    a.io = send_until(w.fd, reinterpret_cast<const char*>(&req), sizeof req, deadline);
    if (a.io != Io::Ok) return a;
    a.sent = true;
    std::uint64_t n = 0;
    a.io = recv_until(w.fd, reinterpret_cast<char*>(&n), sizeof n, deadline);
    if (a.io != Io::Ok) return a;
    // The records cannot outgrow the worker's own memory, nor the memory it
    // shares; more is a worker gone wrong.
    if (n > memory || !w.out_map.cover(w.out, n, false)) {
      a.io = Io::Closed;
      return a;
    }
    // Copied out before reading: the worker can still write the shared pages.
    a.tree.records.resize_and_overwrite(n, [&](char* p, std::size_t size) {
      if (size) std::memcpy(p, w.out_map.data, size);
      return size;
    });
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
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) {
      end(w);
      return;
    }
    idle_.push_back(std::move(w));
  }

  std::optional<Worker> spawn() {
    WorkerLimits l = limits();
    return spawner_.run([this, l] { return spawn_here(l); });
  }

  std::optional<Worker> spawn_here(const WorkerLimits& l) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return failed("socketpair");
    int errp[2];
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return failed("pipe");
    }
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
    posix_spawn_file_actions_adddup2(&fa, child_sock, kWorkerFd);
    posix_spawn_file_actions_adddup2(&fa, child_in, kInFd);
    posix_spawn_file_actions_adddup2(&fa, child_out, kOutFd);
    posix_spawn_file_actions_adddup2(&fa, child_err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing is written there; a pipe the client's output goes to is not held open.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Sockets of the client (IMAP, SMTP, IDLE) are opened without
    // close-on-exec; the worker holds none of them.
    posix_spawn_file_actions_addclosefrom_np(&fa, kOutFd + 1);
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

    std::vector<std::string> env_text;
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "VREM_HTML_WORKER=", 17) != 0) env.push_back(*e);
    env_text.push_back(std::string(kWorkerVar) + "=" + std::to_string(l.memory) + ":" + std::to_string(::getpid()));
    env.push_back(env_text.back().data());
    env.push_back(nullptr);
    char arg0[] = "vrem-html-worker";
    char* argv[] = {arg0, nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv, env.data());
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
  static std::string end(Worker& w) {
    ::kill(w.pid, SIGKILL);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(w.pid, &st, 0)) < 0 && errno == EINTR) {
    }
    std::string why = r < 0 ? std::string("gone")
                      : WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                        : "exit " + std::to_string(WEXITSTATUS(st));
    char buf[512];
    ssize_t n = ::read(w.err, buf, sizeof buf - 1);  // the writer is dead: never blocks
    if (n > 0) {
      std::string_view s(buf, static_cast<std::size_t>(n));
      s = s.substr(0, s.find('\n'));
      if (!s.empty()) why += ": " + std::string(s);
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
  Spawner spawner_;
};

}  // namespace

std::optional<Tree> parse(std::string_view html) { return Pool::get().parse(html); }

void set_worker_limits(WorkerLimits limits) { Pool::get().set_limits(limits); }

WorkerLimits worker_limits() { return Pool::get().limits(); }

void prestart() { Pool::get().prestart(); }

}  // namespace vrem::mail::html
