// html-stand-in-worker ROLE [CALL]: started by the HTML parser's client in
// place of its worker, answers as a worker that a document has taken over.
//
//   hold-stderr    takes the first document, starts a process of its own
//                  session that keeps standard error open, never answers
//   grown-file     grows the records file to 64 GiB, answers a small tree
//   large-answer   answers 64 MiB of records whatever the document
//   noisy          writes control characters on standard error and ends
//   try CALL       starts up as the worker does, makes CALL (see `attempt`),
//                  then serves as the worker does; a CALL that gets through
//                  ends it with "escaped CALL" on standard error
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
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
#include <string>
#include <string_view>

#include "mail/mime/html_worker.hpp"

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

// true when the call was refused (EPERM); a forked child ends at once.
// `client` is the client's pid.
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

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string_view role = argc > 1 ? argv[1] : "";
  const char* v = std::getenv(worker::kVar);
  char* rest = nullptr;
  std::size_t memory = v ? std::strtoull(v, &rest, 10) : 0;
  pid_t client = rest && *rest == ':' ? static_cast<pid_t>(std::strtol(rest + 1, nullptr, 10)) : 0;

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
      if (!put_records(grown ? small : text, grown ? std::size_t{64} << 30 : large)) _exit(1);
      answer(grown ? small.size() : large);
    }
    _exit(0);
  }

  if (role == "noisy") {
    say("\x1b[31mred\x07\r\nsecond line\n");
    _exit(1);
  }

  if (role == "try" && argc > 2) {
    if (!worker::start(memory)) _exit(1);
    if (!attempt(argv[2], client)) {
      say(std::string("escaped ") + argv[2] + "\n");
      _exit(3);
    }
    worker::serve();
  }

  say("unknown role\n");
  return 2;
}
