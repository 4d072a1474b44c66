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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

void put32(std::string& out, std::size_t v) {
  auto u = static_cast<std::uint32_t>(v);
  out.append(reinterpret_cast<const char*>(&u), 4);
}

void put_str(std::string& out, std::string_view s) {
  put32(out, s.size());
  out.append(s);
}

// The worker's half: the parser's tree as records.
std::string records_of(const GumboOutput& output) {
  std::string out;
  struct Frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Frame> stack{{&output.document->v.document.children, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.children->length) {
      stack.pop_back();
      if (!stack.empty()) out.push_back('X');
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(f.children->data[f.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out.push_back('T');
        put_str(out, node->v.text.text ? std::string_view(node->v.text.text) : std::string_view());
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = node->v.element;
        out.push_back('E');
        out.push_back(static_cast<char>(el.tag_namespace));
        out.push_back(node->type == GUMBO_NODE_TEMPLATE ? 1 : 0);
        auto tag = static_cast<std::uint16_t>(el.tag);
        out.append(reinterpret_cast<const char*>(&tag), 2);
        if (el.tag == GUMBO_TAG_UNKNOWN) {
          GumboStringPiece piece = el.original_tag;
          gumbo_tag_from_original_text(&piece);
          std::string lower(piece.data ? std::string_view(piece.data, piece.length) : std::string_view());
          for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          put_str(out, lower);
        } else {
          put32(out, 0);
        }
        put32(out, el.attributes.length);
        for (unsigned i = 0; i < el.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
          put_str(out, a->name ? std::string_view(a->name) : std::string_view());
          put_str(out, a->value ? std::string_view(a->value) : std::string_view());
        }
        stack.push_back({&el.children, 0});
        break;
      }
      default:
        break;  // comments, the document node
    }
  }
  return out;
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

constexpr int kWorkerFd = 3;
constexpr const char* kWorkerVar = "VREM_HTML_WORKER";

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

[[noreturn]] void worker_main(std::size_t memory) {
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
  std::string html;
  while (true) {
    std::uint64_t size = 0;
    if (!read_full(kWorkerFd, reinterpret_cast<char*>(&size), sizeof size)) _exit(0);
    html.resize(size);
    if (!read_full(kWorkerFd, html.data(), size)) _exit(0);
    std::string records;
    {
      sanitize::GumboDoc doc(html);
      if (doc.output) records = records_of(*doc.output);
    }
    std::uint64_t n = records.size();
    if (!write_full(kWorkerFd, reinterpret_cast<const char*>(&n), sizeof n) ||
        !write_full(kWorkerFd, records.data(), records.size()))
      _exit(0);
  }
}

// A process started from this executable with the worker variable set is a
// worker: it serves before anything else of the program runs.
__attribute__((constructor(101))) void worker_entry() {
  const char* v = std::getenv(kWorkerVar);
  struct stat st {};
  if (!v || ::fstat(kWorkerFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  std::size_t memory = std::strtoull(v, nullptr, 10);
  ::unsetenv(kWorkerVar);
  worker_main(memory);
}

// ---- the parent's half ----------------------------------------------------------

struct Worker {
  pid_t pid = -1;
  int fd = -1;   // the request socket
  int err = -1;  // read end of the worker's standard error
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
    if (!wait_for(fd, POLLOUT, deadline)) return Io::TimedOut;
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return Io::Closed;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return Io::Ok;
}

Io recv_until(int fd, char* p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return Io::TimedOut;
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return Io::Closed;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return Io::Ok;
}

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
    if (auto w = spawn()) give_back(*w);
  }

  std::optional<Tree> parse(std::string_view html) {
    std::optional<Worker> w = take();
    if (!w) w = spawn();
    if (!w) return std::nullopt;
    WorkerLimits l = limits();
    auto budget = l.base + l.per_mib * static_cast<long long>(html.size() >> 20);
    auto deadline = Clock::now() + budget;

    std::uint64_t size = html.size();
    Io io = send_until(w->fd, reinterpret_cast<const char*>(&size), sizeof size, deadline);
    if (io == Io::Ok) io = send_until(w->fd, html.data(), html.size(), deadline);
    std::uint64_t n = 0;
    if (io == Io::Ok) io = recv_until(w->fd, reinterpret_cast<char*>(&n), sizeof n, deadline);
    Tree tree;
    // The records cannot outgrow the worker's own memory; more is a worker
    // gone wrong.
    if (io == Io::Ok && n > l.memory) io = Io::Closed;
    if (io == Io::Ok) {
      tree.records.resize(n);
      io = recv_until(w->fd, tree.records.data(), n, deadline);
    }
    if (io == Io::Ok) {
      give_back(*w);
      return tree;
    }
    std::string why = end(*w);
    if (io == Io::TimedOut) why = "no answer within " + std::to_string(budget.count()) + " ms";
    platform::diag("mail", "HTML parser worker ended ({}); the message is shown without its HTML", why);
    if (auto fresh = spawn()) give_back(*fresh);
    return std::nullopt;
  }

 private:
  std::optional<Worker> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    Worker w = idle_.back();
    idle_.pop_back();
    return w;
  }

  void give_back(Worker w) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) {
      end(w);
      return;
    }
    idle_.push_back(w);
  }

  std::optional<Worker> spawn() {
    WorkerLimits l = limits();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return failed("socketpair");
    int errp[2];
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return failed("pipe");
    }
    // The child's ends move to fixed numbers; keep them clear of those first.
    int child_sock = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    int child_err = ::fcntl(errp[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    ::close(errp[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_sock, kWorkerFd);
    posix_spawn_file_actions_adddup2(&fa, child_err, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, STDIN_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_text;
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "VREM_HTML_WORKER=", 17) != 0) env.push_back(*e);
    env_text.push_back(std::string(kWorkerVar) + "=" + std::to_string(l.memory));
    env.push_back(env_text.back().data());
    env.push_back(nullptr);
    char arg0[] = "vrem-html-worker";
    char* argv[] = {arg0, nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(child_sock);
    ::close(child_err);
    if (devnull >= 0) ::close(devnull);
    if (rc != 0) {
      ::close(sv[0]);
      ::close(errp[0]);
      return failed(std::strerror(rc));
    }
    return Worker{pid, sv[0], errp[0]};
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
    ::close(w.fd);
    ::close(w.err);
    w = Worker{};
    return why;
  }

  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<Worker> idle_;
  WorkerLimits limits_;
};

}  // namespace

std::optional<Tree> parse(std::string_view html) { return Pool::get().parse(html); }

void set_worker_limits(WorkerLimits limits) { Pool::get().set_limits(limits); }

WorkerLimits worker_limits() { return Pool::get().limits(); }

void prestart() { Pool::get().prestart(); }

}  // namespace vrem::mail::html
