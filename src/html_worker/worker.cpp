#include "mail/mime/html_worker.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime/sanitize_tree.hpp"

namespace vrem::mail::html::worker {

namespace {

// One shared memory file, mapped over the bytes in use.
struct Mapping {
  char* data = nullptr;
  std::size_t size = 0;

  // The file's length; lseek rather than fstat, which the filter does not
  // let through (its form with a path would tell about any file).
  static bool file_size(int fd, std::size_t& size) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    size = static_cast<std::size_t>(end);
    return true;
  }

  // Maps the file's first `n` bytes, read-only or writable; a mapping that
  // covers them already is kept. false when the file is shorter or the map
  // fails.
  bool cover(int fd, std::size_t n, bool writable) {
    if (data && size >= n) return true;
    std::size_t length = 0;
    if (!file_size(fd, length) || length < n) return false;
    release();
    if (n == 0) return true;
    void* p = ::mmap(nullptr, n, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<char*>(p);
    size = n;
    return true;
  }

  // Grows the file to hold at least `n` bytes (doubling, up to `most`) and
  // maps it writable.
  bool grow(int fd, std::size_t n, std::size_t most) {
    if (data && size >= n) return true;
    if (n > most) return false;
    std::size_t want = std::max<std::size_t>(size ? size : std::size_t{256} << 10, 1);
    while (want < n) want *= 2;
    want = std::min(want, most);
    // The file may be longer already (the seal forbids shrinking it).
    std::size_t length = 0;
    if (!file_size(fd, length)) return false;
    if (length < want && ::ftruncate(fd, static_cast<off_t>(want)) != 0) return false;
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
  Records(Mapping& out, std::size_t most) : out_(out), most_(most) {}
  std::size_t size() const { return n_; }
  bool ok() const { return ok_; }
  // Not ok because the records went past the most the client takes (else
  // the file could not grow: no memory).
  bool past_bound() const { return past_; }

  void put(const void* p, std::size_t len) {
    if (out_.size - n_ < len) {
      if (!ok_) return;
      if (len > most_ - n_) {
        ok_ = false;
        past_ = true;
        return;
      }
      if (!out_.grow(kOutFd, n_ + len, most_)) {
        ok_ = false;
        return;
      }
    }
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
  std::size_t most_;
  std::size_t n_ = 0;
  bool ok_ = true;
  bool past_ = false;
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

// The thread count from /proc/self/status; -1 when it cannot be read.
int thread_count() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  std::size_t n = 0;
  while (n < sizeof buf - 1) {
    ssize_t r = ::read(fd, buf + n, sizeof buf - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  std::string_view status(buf, n);
  auto at = status.find("\nThreads:");
  if (at == std::string_view::npos) return -1;
  int count = -1;
  if (std::sscanf(buf + at + 9, "%d", &count) != 1) return -1;
  return count;
}

// The encodings of a process's CPU clocks (of a thread's with `thread`) that
// clock_gettime takes: the id negated, shifted, and the clock's kind.
scmp_datum_t cpu_clock(pid_t id, bool thread, unsigned kind) {
  auto v = static_cast<std::uint32_t>(~static_cast<std::uint32_t>(id) << 3) | (thread ? 4u : 0u) | kind;
  return v;
}

// The system calls of the parse loop: the socket and the two shared files,
// memory, the clocks, signals to itself (an assertion's abort) and the end.
// The process's own descriptors are all it can reach: it holds no other.
bool add_rules(scmp_filter_ctx ctx, std::string& failed) {
  struct Rule {
    const char* name;
    int nr;
    std::uint32_t action;
    std::vector<scmp_arg_cmp> args;
  };
  const std::uint32_t allow = SCMP_ACT_ALLOW;
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  const pid_t self = ::getpid();
  auto arg = [](unsigned i, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) { return scmp_arg_cmp{i, op, a, b}; };
  // An int argument: its low 32 bits are all the kernel reads.
  auto int_is = [&](unsigned i, scmp_datum_t v) { return arg(i, SCMP_CMP_MASKED_EQ, 0xffffffffu, v & 0xffffffffu); };
  // A full-width argument (an unsigned long) that holds no bit outside `bits`.
  auto only_bits = [&](unsigned i, scmp_datum_t bits) { return arg(i, SCMP_CMP_MASKED_EQ, ~bits, 0); };
  const scmp_arg_cmp no_exec = arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  std::vector<Rule> rules = {
      {"read", SCMP_SYS(read), allow, {}},
      // Lines on standard error (an assertion's, the libc's own); the
      // answer goes through send.
      {"write", SCMP_SYS(write), allow, {int_is(0, STDERR_FILENO)}},
      {"writev", SCMP_SYS(writev), allow, {int_is(0, STDERR_FILENO)}},
      // The answer, with the one flag it is sent with (no out-of-band byte).
      {"sendto", SCMP_SYS(sendto), allow, {int_is(3, MSG_NOSIGNAL)}},
      {"lseek", SCMP_SYS(lseek), allow, {}},
      {"ftruncate", SCMP_SYS(ftruncate), allow, {}},  // growing the records file, up to its size bound
      // The allocator's private memory and the two shared files, anywhere
      // the kernel chooses: never over a mapping in place (MAP_FIXED).
      {"mmap", SCMP_SYS(mmap), allow, {no_exec, arg(3, SCMP_CMP_EQ, MAP_PRIVATE | MAP_ANONYMOUS)}},
      {"mmap", SCMP_SYS(mmap), allow, {no_exec, arg(3, SCMP_CMP_EQ, MAP_SHARED)}},
      {"mprotect", SCMP_SYS(mprotect), allow, {no_exec}},
      {"munmap", SCMP_SYS(munmap), allow, {}},
      // Growing a block (realloc, the records file) where the kernel finds
      // room; never to a place of its choosing, nor leaving a copy behind.
      {"mremap", SCMP_SYS(mremap), allow, {only_bits(3, MREMAP_MAYMOVE)}},
      {"brk", SCMP_SYS(brk), allow, {}},
      // What the allocator gives back; no other advice.
      {"madvise", SCMP_SYS(madvise), allow, {int_is(2, MADV_DONTNEED)}},
      {"madvise", SCMP_SYS(madvise), allow, {int_is(2, MADV_FREE)}},
      // Waits and wakes within this process only.
      {"futex", SCMP_SYS(futex), allow, {int_is(1, FUTEX_WAIT_PRIVATE)}},
      {"futex", SCMP_SYS(futex), allow, {int_is(1, FUTEX_WAKE_PRIVATE)}},
      {"rt_sigprocmask", SCMP_SYS(rt_sigprocmask), allow, {}},
      {"rt_sigaction", SCMP_SYS(rt_sigaction), allow, {}},
      {"rt_sigreturn", SCMP_SYS(rt_sigreturn), allow, {}},
      {"getpid", SCMP_SYS(getpid), allow, {}},
      {"gettid", SCMP_SYS(gettid), allow, {}},
      {"tgkill", SCMP_SYS(tgkill), allow, {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))}},
      {"restart_syscall", SCMP_SYS(restart_syscall), allow, {}},
      {"exit", SCMP_SYS(exit), allow, {}},
      {"exit_group", SCMP_SYS(exit_group), allow, {}},
      // Refused rather than fatal: libraries may try them on paths that
      // need not end a parse (a sanitizer's report reading /proc, its
      // symbolizer). The limits are the client's to set and only to lower.
      {"open", SCMP_SYS(open), refuse, {}},
      {"openat", SCMP_SYS(openat), refuse, {}},
      {"openat2", SCMP_SYS(openat2), refuse, {}},
      {"creat", SCMP_SYS(creat), refuse, {}},
      {"socket", SCMP_SYS(socket), refuse, {}},
      {"socketpair", SCMP_SYS(socketpair), refuse, {}},
      {"connect", SCMP_SYS(connect), refuse, {}},
      {"ptrace", SCMP_SYS(ptrace), refuse, {}},
      {"process_vm_readv", SCMP_SYS(process_vm_readv), refuse, {}},
      {"process_vm_writev", SCMP_SYS(process_vm_writev), refuse, {}},
      {"fork", SCMP_SYS(fork), refuse, {}},
      {"vfork", SCMP_SYS(vfork), refuse, {}},
      {"clone", SCMP_SYS(clone), refuse, {}},
      {"clone3", SCMP_SYS(clone3), refuse, {}},
      {"execve", SCMP_SYS(execve), refuse, {}},
      {"execveat", SCMP_SYS(execveat), refuse, {}},
      {"setrlimit", SCMP_SYS(setrlimit), refuse, {}},
      {"prlimit64", SCMP_SYS(prlimit64), refuse, {}},
  };
  // The system clocks and its own process's and thread's CPU clocks (by
  // their names, or encoded with the id 0 or its own: the worker has one
  // thread, whose id is the process's); another process's clock would tell
  // what that process does.
  for (clockid_t c : {CLOCK_REALTIME, CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC, CLOCK_MONOTONIC_COARSE,
                      CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID})
    rules.push_back({"clock_gettime", SCMP_SYS(clock_gettime), allow, {int_is(0, static_cast<scmp_datum_t>(c))}});
  for (pid_t id : {pid_t{0}, self})
    for (bool thread : {false, true})
      for (unsigned kind = 0; kind < 3; ++kind)
        rules.push_back({"clock_gettime", SCMP_SYS(clock_gettime), allow, {int_is(0, cpu_clock(id, thread, kind))}});
#if defined(VREM_ASAN)
  // AddressSanitizer's runtime looks at the alternate signal stack on its
  // way through the loop, and marks the shadow of large blocks as left out
  // of core dumps and of huge pages.
  rules.push_back({"sigaltstack", SCMP_SYS(sigaltstack), allow, {}});
  // Its allocator maps its own regions in place.
  rules.push_back({"mmap", SCMP_SYS(mmap), allow, {no_exec}});
  rules.push_back({"madvise", SCMP_SYS(madvise), allow, {int_is(2, MADV_DONTDUMP)}});
  rules.push_back({"madvise", SCMP_SYS(madvise), allow, {int_is(2, MADV_NOHUGEPAGE)}});
#endif
  for (const Rule& r : rules) {
    int rc = seccomp_rule_add_array(ctx, r.action, r.nr, static_cast<unsigned>(r.args.size()),
                                    r.args.empty() ? nullptr : r.args.data());
    if (rc != 0) {
      failed = std::string(r.name) + ": " + std::strerror(-rc);
      return false;
    }
  }
  return true;
}

// No new privileges, then the filter, on every thread of the process (there
// must be just one: a thread started before this line by a library could
// otherwise run outside it); false with the reason when any step fails.
bool enter_sandbox(std::string& failed) {
  int threads = thread_count();
  if (threads != 1) {
    failed = threads < 0 ? std::string("thread count unknown") : std::to_string(threads) + " threads";
    return false;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    failed = std::string("no_new_privs: ") + std::strerror(errno);
    return false;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) {
    failed = "seccomp_init";
    return false;
  }
  bool ok = true;
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    failed = std::string("thread synchronisation: ") + std::strerror(-rc);
    ok = false;
  }
  ok = ok && add_rules(ctx, failed);
  if (ok) {
    int rc = seccomp_load(ctx);
    if (rc != 0) {
      failed = std::string("seccomp_load: ") + std::strerror(-rc);
      ok = false;
    }
  }
  seccomp_release(ctx);
  return ok;
}

// A document past the worker's memory bound: told as such, not as the
// fault the parser's use of a NULL block would end in.
[[noreturn]] void out_of_memory() {
  constexpr std::string_view line = "out of memory\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  _exit(kExitMemory);
}

bool fail(std::string_view why) {
  std::string line = "no sandbox (" + std::string(why) + ")\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return false;
}

// One order with the descriptors it carries (at most four, close-on-exec:
// the server runs nothing); `fds` is left with -1 where none came. false at
// the end of the socket or on an order of the wrong size, whose descriptors
// are closed.
bool read_order(int from, Order& o, int (&fds)[4], std::size_t& count) {
  for (int& fd : fds) fd = -1;
  count = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{&o, sizeof o};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t r;
  while ((r = ::recvmsg(from, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (count < 4)
        fds[count++] = fd;
      else
        ::close(fd);
    }
  }
  if (static_cast<std::size_t>(r) != sizeof o || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd);
    count = 0;
    return false;
  }
  return true;
}

void reply(int to, const Reply& r) { (void)!::send(to, &r, sizeof r, MSG_NOSIGNAL); }

// In a child just forked: the order's descriptors at the worker's numbers
// (the order socket is closed: a worker can order nothing), nothing else,
// the order's limits, and its own group. Ends the child when a step fails.
void become_worker(const Order& o, int (&fds)[4], pid_t server) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != server) _exit(0);  // the server is already gone
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  rlimit cpu{o.cpu_seconds, o.cpu_seconds};
  rlimit fsize{o.file_bytes, o.file_bytes};
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(126);
  // Clear of the numbers they move to first, then in place.
  int high[4];
  for (int i = 0; i < 4; ++i)
    if ((high[i] = ::fcntl(fds[i], F_DUPFD, 10)) < 0) _exit(126);
  const int to[4] = {kSocketFd, kInFd, kOutFd, STDERR_FILENO};
  for (int i = 0; i < 4; ++i)
    if (::dup2(high[i], to[i]) < 0) _exit(126);
  if (::close_range(kOutFd + 1, ~0U, 0) != 0) _exit(126);
  char v[48];
  std::snprintf(v, sizeof v, "%llu:%d", static_cast<unsigned long long>(o.memory), static_cast<int>(server));
  if (::setenv(kVar, v, 1) != 0) _exit(126);
}

}  // namespace

void serve_forks() {
  const char* v = std::getenv(kForksVar);
  if (!v) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pid_t client = static_cast<pid_t>(std::strtol(v, nullptr, 10));
  if (client <= 0 || ::getppid() != client) _exit(0);
  ::unsetenv(kForksVar);
  // Its own descriptors only (the loader's one for the program, when it
  // was started through the loader, goes too).
  if (::close_range(kReapFd + 1, ~0U, 0) != 0) _exit(1);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // A child's end is read from a descriptor, beside the orders.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &chld, nullptr) != 0) _exit(1);
  const int ended = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (ended < 0) _exit(1);
  const pid_t self = ::getpid();
  pid_t reaping = 0;  // the child a reap order waits for
  auto us = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + static_cast<std::int64_t>(t.tv_usec);
  };
  while (true) {
    pollfd p[3] = {{kSocketFd, POLLIN, 0}, {kReapFd, static_cast<short>(reaping ? 0 : POLLIN), 0}, {ended, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (p[2].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(ended, &info, sizeof info) > 0) {
      }
    }
    Order o{};
    int fds[4];
    std::size_t count = 0;
    // The client gone, or an order that is none: nothing more is taken.
    if (p[0].revents) {
      if (!read_order(kSocketFd, o, fds, count)) _exit(0);
      Reply r{};
      if (o.kind == Order::kFork && count == 4) {
        pid_t pid = ::fork();
        if (pid == 0) {
          ::close(ended);
          become_worker(o, fds, self);
          return;
        }
        r.pid = pid;
        r.error = pid < 0 ? errno : 0;
      } else {
        r.pid = -1;
        r.error = EINVAL;
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
      reply(kSocketFd, r);
    }
    if (!reaping && p[1].revents) {
      if (!read_order(kReapFd, o, fds, count)) _exit(0);
      if (o.kind == Order::kReap && count == 0 && o.pid > 0) {
        reaping = o.pid;
      } else {
        for (int fd : fds)
          if (fd >= 0) ::close(fd);
        reply(kReapFd, Reply{-1, EINVAL, 0, 0, 0});
      }
    }
    // Answered once the child has ended: forks go on meanwhile.
    if (reaping) {
      int st = 0;
      rusage usage{};
      pid_t got;
      while ((got = ::wait4(reaping, &st, WNOHANG, &usage)) < 0 && errno == EINTR) {
      }
      if (got != 0) {
        reply(kReapFd, Reply{got, got < 0 ? errno : 0, st, 0, us(usage.ru_utime) + us(usage.ru_stime)});
        reaping = 0;
      }
    }
  }
}

bool start() {
  // Dies with the client (set before the exec as well); a client already
  // gone leaves the worker with another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* v = std::getenv(kVar);
  if (!v) return fail("not started by the client");
  char* rest = nullptr;
  std::size_t memory = std::strtoull(v, &rest, 10);
  pid_t client = rest && *rest == ':' ? static_cast<pid_t>(std::strtol(rest + 1, nullptr, 10)) : 0;
  if (client <= 0 || ::getppid() != client) _exit(0);
  ::unsetenv(kVar);
  // Started through the dynamic loader, it holds the descriptor the loader
  // read the program from; it keeps its own descriptors only.
  if (::close_range(kOutFd + 1, ~0U, 0) != 0) return fail(std::string("descriptors: ") + std::strerror(errno));
  // Its memory holds a message's HTML: never written out as a core.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#if !defined(VREM_ASAN)
  // Builds with AddressSanitizer reserve terabytes of shadow up front and
  // grow it as they go; those only get the time bound.
  if (memory) {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = address_space_now() + memory;
    if (::setrlimit(RLIMIT_AS, &lim) != 0) return fail(std::string("memory bound: ") + std::strerror(errno));
  }
#else
  (void)memory;
#endif
  ::signal(SIGPIPE, SIG_IGN);
  std::string failed;
  if (!enter_sandbox(failed)) return fail(failed);
  return write_full(kSocketFd, &kReady, 1);
}

void serve(void (*taken)()) {
  Mapping in, out;
  sanitize::ParsePool pool(&out_of_memory);
  std::set_new_handler(&out_of_memory);
  while (true) {
    // The end of the socket is the client gone or done with this worker.
    Request req{};
    if (!read_full(kSocketFd, reinterpret_cast<char*>(&req), sizeof req)) _exit(0);
    if (taken) taken();
    if (!in.cover(kInFd, req.size, false)) {
      if (errno == ENOMEM) out_of_memory();
      _exit(1);
    }
    std::uint64_t n = 0;
    {
      sanitize::GumboDoc doc(std::string_view(in.data ? in.data : "", req.size), &pool);
      Records records(out, req.records);
      if (doc.output) records_of(*doc.output, records);
      if (!records.ok()) {
        if (!records.past_bound()) out_of_memory();
        constexpr std::string_view line = "records past their bound\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        _exit(kExitRecords);
      }
      n = records.size();
    }
    if (!write_full(kSocketFd, reinterpret_cast<const char*>(&n), sizeof n)) _exit(0);
    pool.reset();  // after the answer: the client need not wait for it
  }
}

}  // namespace vrem::mail::html::worker
