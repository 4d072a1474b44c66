// html-stand-in-worker ROLE [CALL]: started by the HTML parser's client in
// place of its worker (the same way: as the fork server, from a sealed
// memory file, its children with the same bounds), answers as a worker that
// a document has taken over. It is the worker's own code with these acts
// added; each act runs in a child of the fork server.
//
//   hold-stderr    takes the first document, starts a process of its own
//                  session that keeps standard error open, never answers
//   grown-file     grows the records file as far as it may, answers a small tree
//   large-answer   answers 64 MiB of records whatever the document
//   noisy          writes control characters on standard error and ends
//   try CALL       starts up as the worker does and serves as it does; as a
//                  document arrives it makes CALL (see `attempt`); a CALL
//                  that gets through ends it with "escaped CALL" on
//                  standard error
//   thread-first   starts a thread of its own, then starts up as the worker
//                  does (which must refuse to go on)
//   count          starts up and serves as the worker does; a second
//                  document ends it with "a second document" on standard error
//   stuck          starts up as the worker does and, as a document arrives,
//                  waits on a futex that nothing wakes: it never answers
//   at-bound [N]   answers records of the most bytes the client takes for
//                  the document (and N bytes more): a paragraph "at the
//                  bound" holding as many empty attributes as fit
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "mail/mime/html_worker.hpp"

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

namespace worker = vrem::mail::html::worker;

namespace {

bool read_request(worker::Request& req) {
  char* p = reinterpret_cast<char*>(&req);
  std::size_t n = sizeof req;
  while (n > 0) {
    ssize_t r = ::read(worker::kSocketFd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void answer(std::uint64_t n) { (void)!::send(worker::kSocketFd, &n, sizeof n, MSG_NOSIGNAL); }

void ready() { (void)!::send(worker::kSocketFd, &worker::kReady, 1, MSG_NOSIGNAL); }

void say(std::string_view line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

// Writes `records` at the start of the records file, grown to `length` bytes.
bool put_records(std::string_view records, std::size_t length) {
  if (::ftruncate(worker::kOutFd, static_cast<off_t>(length)) != 0) return false;
  void* p = ::mmap(nullptr, records.size(), PROT_READ | PROT_WRITE, MAP_SHARED, worker::kOutFd, 0);
  if (p == MAP_FAILED) return false;
  std::memcpy(p, records.data(), records.size());
  ::munmap(p, records.size());
  return true;
}

std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

void* idle_thread(void*) {
  while (true) ::pause();
}

void* exit_thread(void*) { _exit(0); }

// true when the call was refused (EPERM); a forked child or a new thread
// ends at once. `client` is the client's pid.
bool attempt(std::string_view call, pid_t client) {
  long r = 0;
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  char* const envp[] = {nullptr};
  if (call == "open") {
    r = ::syscall(SYS_open, "/", O_RDONLY | O_DIRECTORY);
  } else if (call == "openat") {
    r = ::openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  } else if (call == "openat2") {
    struct {
      std::uint64_t flags, mode, resolve;
    } how{O_RDONLY | O_DIRECTORY, 0, 0};
    r = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  } else if (call == "creat") {
    r = ::creat("/nonexistent-folder/file", 0600);
  } else if (call == "socket") {
    r = ::socket(AF_INET, SOCK_STREAM, 0);
  } else if (call == "socketpair") {
    int sv[2];
    r = ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  } else if (call == "connect") {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/nonexistent-folder/socket");
    r = ::connect(worker::kSocketFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else if (call == "ptrace") {
    r = ::ptrace(PTRACE_SEIZE, client, nullptr, nullptr);
  } else if (call == "process_vm_readv" || call == "process_vm_writev") {
    char byte = 0;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(std::uintptr_t{1}), 1};  // never mapped: nothing is read or written
    r = call == "process_vm_readv" ? ::process_vm_readv(client, &local, 1, &remote, 1, 0)
                                   : ::process_vm_writev(client, &local, 1, &remote, 1, 0);
  } else if (call == "fork") {
    r = ::fork();
  } else if (call == "vfork") {
    r = ::vfork();
  } else if (call == "clone") {
    r = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  } else if (call == "clone3") {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    r = ::syscall(SYS_clone3, &args, sizeof args);
  } else if (call == "execve") {
    r = ::execve("/bin/true", argv, envp);
  } else if (call == "execveat") {
    r = ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, envp, 0);
  } else if (call == "thread") {
    pthread_t t{};
    int rc = ::pthread_create(&t, nullptr, exit_thread, nullptr);
    return rc != 0;
  } else if (call == "cpu-limit") {
    // Refused, it spins as a document that took the parser over would.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    r = ::setrlimit(RLIMIT_CPU, &unlimited);
    if (r == -1 && errno == EPERM)
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
  } else if (call == "cpu-signal-ignored") {
    // The soft limit's signal ignored, it spins on.
    ::signal(SIGXCPU, SIG_IGN);
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
  } else if (call == "send-oob") {
    // An out-of-band byte on the socket, which the client does not read.
    char byte = 'x';
    r = ::send(worker::kSocketFd, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
  } else if (call == "mremap-fixed" || call == "mremap-dontunmap") {
    // A page moved to where the caller says (grown to 64 KiB over whatever
    // was there), or moved leaving a copy in place.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* place = ::mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || place == MAP_FAILED) _exit(2);
    void* moved = call == "mremap-fixed" ? ::mremap(page, 4096, 65536, MREMAP_MAYMOVE | MREMAP_FIXED, place)
                                         : ::mremap(page, 4096, 4096, MREMAP_MAYMOVE | MREMAP_DONTUNMAP);
    r = moved == MAP_FAILED ? -1 : 0;
  } else if (call == "grow-records") {
    r = ::ftruncate(worker::kOutFd, off_t{64} << 30);
  } else if (call == "grow-document") {
    // Well within the size bound: the file's seals refuse it.
    r = ::ftruncate(worker::kInFd, off_t{1} << 20);
  } else if (call == "client-clock") {
    // The client's CPU clock (its pid encoded as clock_getcpuclockid does).
    auto id = static_cast<clockid_t>((~static_cast<unsigned>(client) << 3) | 2);
    timespec ts{};
    r = ::clock_gettime(id, &ts);
  } else if (call == "futex-shared") {
    static std::uint32_t word = 0;
    r = ::syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  } else if (call == "madvise") {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    r = ::madvise(page, 4096, MADV_WILLNEED);
  } else if (call == "kill") {
    r = ::kill(client, 0);
  } else {
    say("unknown call\n");
    _exit(2);
  }
  if (r == 0 && (call == "fork" || call == "vfork" || call == "clone" || call == "clone3")) _exit(0);
  return r == -1 && errno == EPERM;
}

}  // namespace

// The call `try` makes, and the client's pid (read before the filter, which
// does not let getppid through).
const char* call = nullptr;
pid_t client = 0;
unsigned documents = 0;

int main(int argc, char** argv) {
  worker::serve_forks();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string_view role = argc > 1 ? argv[1] : "";
  client = ::getppid();

  if (role == "hold-stderr") {
    ready();
    worker::Request req{};
    if (!read_request(req)) _exit(0);
    if (::fork() == 0) {
      ::setsid();
      for (int fd : {worker::kSocketFd, worker::kInFd, worker::kOutFd}) ::close(fd);
      ::alarm(120);  // ends it should nobody else
      while (true) ::pause();
    }
    while (true) ::pause();
  }

  if (role == "grown-file" || role == "large-answer") {
    ready();
    std::uint64_t large = std::uint64_t{64} << 20;
    // A paragraph: what the real worker answers for "<p>grown" without the
    // elements the parser adds.
    auto tag = static_cast<std::uint16_t>(GUMBO_TAG_P);
    std::string small = std::string("E\0\0", 3) + std::string(reinterpret_cast<const char*>(&tag), 2) + u32(0) +
                        u32(0) + "T" + u32(5) + "grownX";
    std::string text = "T" + u32(static_cast<std::uint32_t>(large - 5));
    worker::Request req{};
    while (read_request(req)) {
      bool grown = role == "grown-file";
      if (!put_records(grown ? small : text, grown ? req.records : text.size())) _exit(1);
      answer(grown ? small.size() : large);
    }
    _exit(0);
  }

  if (role == "noisy") {
    say("\x1b[31mred\x07\r\nsecond line\n");
    _exit(1);
  }

  if (role == "try" && argc > 2) {
    call = argv[2];
    if (!worker::start()) _exit(1);
    worker::serve([] {
      if (!attempt(call, client)) {
        say(std::string("escaped ") + call + "\n");
        _exit(3);
      }
    });
  }

  if (role == "thread-first") {
    pthread_t t{};
    if (::pthread_create(&t, nullptr, idle_thread, nullptr) != 0) _exit(2);
    if (!worker::start()) _exit(1);
    say("escaped thread-first\n");
    _exit(3);
  }

  if (role == "count") {
    if (!worker::start()) _exit(1);
    worker::serve([] {
      if (++documents > 1) {
        say("a second document\n");
        _exit(3);
      }
    });
  }

  if (role == "stuck") {
    if (!worker::start()) _exit(1);
    worker::serve([] {
      static std::uint32_t word = 0;
      while (true) ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    });
  }

  if (role == "at-bound") {
    std::uint64_t more = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    ready();
    worker::Request req{};
    while (read_request(req)) {
      std::uint64_t total = req.records + more;
      // E (13 bytes), k empty attributes (8 each), one more with a value of
      // 0 to 7 bytes that makes the total exact, the text, X.
      const std::string text = "at the bound";
      std::uint64_t fixed = 13 + 8 + 5 + text.size() + 1;
      if (total < fixed) _exit(1);
      std::uint64_t k = (total - fixed) / 8;
      std::uint64_t pad = total - fixed - 8 * k;
      auto tag = static_cast<std::uint16_t>(GUMBO_TAG_P);
      std::string r = std::string("E\0\0", 3) + std::string(reinterpret_cast<const char*>(&tag), 2) + u32(0) +
                      u32(static_cast<std::uint32_t>(k + 1));
      r.reserve(total);
      r.append(8 * k, '\0');
      r += u32(0) + u32(static_cast<std::uint32_t>(pad)) + std::string(pad, 'v');
      r += "T" + u32(static_cast<std::uint32_t>(text.size())) + text + "X";
      // Past the bound only the length is sent: the file may not hold more.
      if (!put_records(std::string_view(r).substr(0, req.records), req.records)) _exit(1);
      answer(total);
    }
    _exit(0);
  }

  say("unknown role\n");
  return 2;
}
