#include "mail/mime/html_worker.hpp"

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime/sanitize_tree.hpp"

namespace vrem::mail::html::worker {

// The file's length; lseek rather than fstat, which the sandbox does not let
// through (its form with a path would tell about any file).
static bool file_size(int fd, std::size_t& size) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  size = static_cast<std::size_t>(end);
  return true;
}

bool Mapping::cover(int fd, std::size_t n, bool writable) {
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

bool Mapping::grow(int fd, std::size_t n) {
  if (data && size >= n) return true;
  std::size_t want = std::max<std::size_t>(size ? size : std::size_t{256} << 10, 1);
  while (want < n) want *= 2;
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

void Mapping::release() {
  if (data) ::munmap(data, size);
  data = nullptr;
  size = 0;
}

namespace {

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

// The system calls of the parse loop: the socket and the two shared files,
// memory, the CPU bound, signals to itself (an assertion's abort) and the end.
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
  const auto self = static_cast<scmp_datum_t>(::getpid());
  auto arg = [](unsigned i, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) { return scmp_arg_cmp{i, op, a, b}; };
  const scmp_arg_cmp no_exec = arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  const std::vector<Rule> rules = {
      {"read", SCMP_SYS(read), allow, {}},
      {"write", SCMP_SYS(write), allow, {}},  // the socket; standard error
      {"writev", SCMP_SYS(writev), allow, {}},
      {"sendto", SCMP_SYS(sendto), allow, {}},
      {"lseek", SCMP_SYS(lseek), allow, {}},
      {"ftruncate", SCMP_SYS(ftruncate), allow, {}},  // growing the records file
      {"mmap", SCMP_SYS(mmap), allow, {no_exec}},
      {"mprotect", SCMP_SYS(mprotect), allow, {no_exec}},
      {"munmap", SCMP_SYS(munmap), allow, {}},
      {"mremap", SCMP_SYS(mremap), allow, {}},
      {"brk", SCMP_SYS(brk), allow, {}},
      {"madvise", SCMP_SYS(madvise), allow, {}},
      {"futex", SCMP_SYS(futex), allow, {}},
      {"clock_gettime", SCMP_SYS(clock_gettime), allow, {}},
      {"getrlimit", SCMP_SYS(getrlimit), allow, {}},
      {"setrlimit", SCMP_SYS(setrlimit), allow, {}},
      // Its own limits only: another process of the same user would be
      // within reach.
      {"prlimit64", SCMP_SYS(prlimit64), allow, {arg(0, SCMP_CMP_EQ, 0)}},
      {"rt_sigprocmask", SCMP_SYS(rt_sigprocmask), allow, {}},
      {"rt_sigaction", SCMP_SYS(rt_sigaction), allow, {}},
      {"rt_sigreturn", SCMP_SYS(rt_sigreturn), allow, {}},
      {"getpid", SCMP_SYS(getpid), allow, {}},
      {"gettid", SCMP_SYS(gettid), allow, {}},
      {"tgkill", SCMP_SYS(tgkill), allow, {arg(0, SCMP_CMP_EQ, self)}},
      {"restart_syscall", SCMP_SYS(restart_syscall), allow, {}},
      {"exit", SCMP_SYS(exit), allow, {}},
      {"exit_group", SCMP_SYS(exit_group), allow, {}},
      // Refused rather than fatal: libraries may try them on paths that
      // need not end a parse (a sanitizer's report reading /proc, its
      // symbolizer).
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
  };
  std::vector<Rule> all = rules;
#if defined(VREM_ASAN)
  // AddressSanitizer's runtime looks at the alternate signal stack on its
  // way through the loop.
  all.push_back({"sigaltstack", SCMP_SYS(sigaltstack), allow, {}});
#endif
  for (const Rule& r : all) {
    int rc = seccomp_rule_add_array(ctx, r.action, r.nr, static_cast<unsigned>(r.args.size()),
                                    r.args.empty() ? nullptr : r.args.data());
    if (rc != 0) {
      failed = std::string(r.name) + ": " + std::strerror(-rc);
      return false;
    }
  }
  return true;
}

// No new privileges, then the filter; false with the reason when either fails.
bool enter_sandbox(std::string& failed) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    failed = std::string("no_new_privs: ") + std::strerror(errno);
    return false;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) {
    failed = "seccomp_init";
    return false;
  }
  bool ok = add_rules(ctx, failed);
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

}  // namespace

bool start(std::size_t memory) {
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
  std::string failed;
  if (!enter_sandbox(failed)) {
    std::string line = "no sandbox (" + failed + ")\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return false;
  }
  return write_full(kSocketFd, &kReady, 1);
}

void serve() {
  Mapping in, out;
  // Kept from one document to the next, as are both mappings.
  sanitize::ParsePool pool;
  while (true) {
    // The end of the socket is the client gone or done with this worker.
    Request req{};
    if (!read_full(kSocketFd, reinterpret_cast<char*>(&req), sizeof req)) _exit(0);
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
    if (!write_full(kSocketFd, reinterpret_cast<const char*>(&n), sizeof n)) _exit(0);
  }
}

}  // namespace vrem::mail::html::worker
