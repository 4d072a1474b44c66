#include "mail/mime/html_tree.hpp"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "mail/mime/html_worker.hpp"
#include "platform/diag.hpp"

// The worker's program (src/html_worker), assembled into this library.
extern "C" const unsigned char vrem_html_worker_image[];
extern "C" const unsigned char vrem_html_worker_image_end[];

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
      attributes.at_ = data_.data() + pos_;
      attributes.count_ = count;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view a, v;
        if (!take_str(a) || !take_str(v)) return Kind::Bad;
      }
      ++depth_;
      return Kind::Element;
    }
    default:
      return Kind::Bad;
  }
}

namespace {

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
  std::uint64_t server = 0;  // the fork server it is a child of (its id)
  int fd = -1;   // the request socket
  int err = -1;  // read end of the worker's standard error
  int in = -1;   // shared memory: the document
  int out = -1;  // shared memory: the records
  bool ready = false;  // its ready byte has been read
  std::uint64_t generation = 0;  // of the program and limits it was started with
  std::size_t memory = 0;  // the memory bound it was started with
  rlim_t cpu_limit = RLIM_INFINITY;  // its CPU time limit, in seconds of its own
};

// A fork server (see html_worker.hpp): started once for the program in
// use, asked one order at a time.
struct Server {
  std::uint64_t id = 0;  // never used again for another
  pid_t pid = -1;
  int fd = -1;       // the socket for forks
  int reap_fd = -1;  // the socket for reaps
  int err = -1;      // read end of its standard error
  std::uint64_t program = 0;  // the program's generation it runs
  std::size_t workers = 0;    // its children not yet reaped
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

// All `n` bytes at the start of a file, by pread or pwrite.
template <class Call, class Bytes>
bool whole(Call call, int fd, Bytes* p, std::size_t n) {
  off_t at = 0;
  while (n > 0) {
    ssize_t r = call(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

// The descriptor moved to 10 or above (close-on-exec), clear of the numbers
// a worker's descriptors take; the original is closed. -1 stays -1.
int lifted(int fd) {
  if (fd < 0) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif

// A memory file for data, never to be run: asked for as such, as a kernel
// that refuses executable memory files (vm.memfd_noexec=2) may require.
int data_memfd(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);  // before Linux 6.3
  return fd;
}

// Makes the calling process the one the kernel ends first when memory runs
// out: a worker, not the client nor anything else of the user's. Raising
// the score needs no privilege; only system calls, for a vfork child.
void first_for_the_oom_killer() {
  int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1000", 4);
  ::close(fd);
}

// The dynamic loader a program names (its PT_INTERP); "" for a static
// program or bytes that are no 64-bit ELF program.
std::string loader_of(std::string_view elf) {
  Elf64_Ehdr eh{};
  if (elf.size() < sizeof eh) return {};
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > elf.size())
    return {};
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    std::size_t at = eh.e_phoff + std::size_t{i} * sizeof(Elf64_Phdr);
    if (elf.size() - eh.e_phoff < std::size_t{i + 1} * sizeof(Elf64_Phdr)) return {};
    Elf64_Phdr ph{};
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_offset > elf.size() || ph.p_filesz > elf.size() - ph.p_offset) return {};
    std::string_view path(elf.data() + ph.p_offset, ph.p_filesz);
    path = path.substr(0, path.find('\0'));
    return path.starts_with('/') ? std::string(path) : std::string();
  }
  return {};
}

// A program in a sealed memory file: nothing can change its bytes once it
// is made. It is started with execveat where the kernel runs memory files
// (`direct`), else by its dynamic loader, which maps it from the file as it
// maps a library. fd -1 and `why` when it cannot be made or started.
struct Program {
  int fd = -1;
  bool direct = false;
  std::string loader;  // the program's dynamic loader
  std::string why;

  static Program sealed(std::string_view bytes) {
    Program p;
    p.loader = loader_of(bytes);
    int fd = ::memfd_create("vrem-html-worker", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    p.direct = fd >= 0;
    if (fd < 0 && errno == EINVAL) {  // before Linux 6.3: memory files run
      fd = ::memfd_create("vrem-html-worker", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      p.direct = fd >= 0;
    }
    if (fd < 0 && errno == EACCES) fd = data_memfd("vrem-html-worker");  // refused to run
    fd = lifted(fd);
    if (fd < 0) {
      p.why = std::string("memory file: ") + std::strerror(errno);
      return p;
    }
    if (!p.direct && p.loader.empty()) {
      ::close(fd);
      p.why = "the kernel runs no memory file and the program names no loader";
      return p;
    }
    bool ok = whole(::pwrite, fd, bytes.data(), bytes.size());
    ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) == 0;
    // Its mode, too, where the kernel has the seal.
    if (ok) (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_EXEC);
    ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL) == 0;
    if (!ok) {
      ::close(fd);
      p.why = "memory file not written";
      return p;
    }
    p.fd = fd;
    return p;
  }
};

// Where a worker started by the loader finds its program (the worker closes
// it once it runs).
constexpr int kProgramFd = worker::kOutFd + 1;

// Why no thread could be started, or "" when one was.
template <class F>
std::string new_thread(F f) {
  try {
    std::thread(std::move(f)).detach();
    return {};
  } catch (const std::system_error& e) {
    return e.code().message();
  }
}

// Runs jobs on one thread that lives as long as the process. Workers are
// forked from there, and the fork server started there: the server's
// parent-death signal follows the thread that started it, and a thread of
// the blocking pool may end before the client does. The thread is started
// on first use; where none can be had (a full task limit), `start` says why
// and a later use tries again.
class Spawner {
 public:
  std::string start() {
    std::lock_guard lock(mutex_);
    if (started_) return {};
    std::string why = new_thread([this] {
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
    });
    started_ = why.empty();
    return why;
  }

  // Runs `f` there and waits for it; on the caller's thread when the
  // spawner has none.
  template <class F>
  auto run(F f) -> decltype(f()) {
    if (!start().empty()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    post([&task] { task(); });
    return done.get();
  }

  // Runs `job` later, in turn with the others; false (and `job` not run)
  // when the spawner has no thread.
  bool post(std::function<void()> job) {
    if (!start().empty()) return false;
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// The threads that wait for workers on behalf of `parse_then`: one for each
// document that holds its share of the workers' memory, so never more than
// the workers that can run at once; a document still waiting for its share
// holds none. A thread with nothing to do ends after a while.
class Runners {
 public:
  // "" once `job` is queued for a thread; else why no thread can run it
  // (none could be started and none is running), and `job` is dropped.
  std::string post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      lock.unlock();
      ready_.notify_one();
      return {};
    }
    // Started under the lock (it waits for it at its start): a failure
    // leaves the queue as this call found it plus this job.
    std::string why = new_thread([this] { serve(); });
    if (why.empty()) {
      ++threads_;
      return {};
    }
    // A running thread takes the job once it is done with its own.
    if (threads_ > 0) return {};
    std::function<void()> dropped = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    return why;
  }

 private:
  static constexpr std::chrono::seconds kLinger{2};

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (jobs_.empty()) {
        ++idle_;
        bool more = ready_.wait_for(lock, kLinger, [this] { return !jobs_.empty(); });
        --idle_;
        if (!more) {
          --threads_;
          return;
        }
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the next wait
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// A worker starts in milliseconds; on a busy machine it may take seconds.
// This bound only catches one that never comes up.
constexpr std::chrono::seconds kStartBound{120};

// CPU time for a document of `bytes` bytes.
std::chrono::milliseconds cpu_budget(const WorkerLimits& l, std::size_t bytes) {
  double mib = static_cast<double>(bytes) / (1 << 20);
  return l.base + std::chrono::milliseconds(static_cast<long long>(static_cast<double>(l.per_mib.count()) * mib));
}

// Whole seconds of CPU time for a limit that `ms` from `used_ns` on reaches.
rlim_t cpu_seconds(std::uint64_t used_ns, std::chrono::milliseconds ms) {
  std::uint64_t limit_ns = used_ns + static_cast<std::uint64_t>(ms.count()) * 1'000'000u;
  return static_cast<rlim_t>((limit_ns + 999'999'999u) / 1'000'000'000u);
}

// What the memory bounds of the workers that run at once may add up to:
// 2 GiB, or a quarter of the machine's memory where that is less.
std::size_t memory_cap() {
  static const std::size_t cap = [] {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    std::size_t all = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
    std::size_t most = std::size_t{2} << 30;
    return all ? std::min(most, all / 4) : most;
  }();
  return cap;
}

// The memory a worker may take for a document of `bytes` bytes, within
// `most`: the parser's tree, the document's and the records' mappings, and a
// fixed part for what a short document can make the parser add (the
// formatting elements it reopens). The tree costs a node (about 200 bytes
// with its vectors) for each element, text and run of white space, so
// markup that is nearly all short nodes costs most. Measured as the address
// space a parse adds: a newsletter 8 bytes for a byte of HTML, a mysql or
// pandas table 28-30, a table in sqlite3's -html form (one "<TD>v</TD>" a
// line) 36-47, short lines broken by "<br>" or unclosed cells 64-67;
// the mappings add up to 7 more. The bound is half as much again as the
// costliest of these.
std::size_t memory_bound(std::size_t bytes, std::size_t most) {
  constexpr std::size_t kBase = std::size_t{32} << 20;
  constexpr std::size_t kPerByte = 112;
  return bytes <= most / kPerByte ? std::min(kBase + kPerByte * bytes, most) : most;
}

// The spare is started for documents up to this size; a larger one gets a
// worker started with its own bound.
constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

// Whether a process that used `usage` has reached a CPU time limit of
// `seconds`. The kernel checks the limit against its count of scheduler
// ticks, which charges a process preempted at a tick with the whole tick:
// on a loaded machine the limit is reached with a few per cent less than the
// total the process is reported to have used. A fifth is left for that.
bool past_cpu_limit(std::int64_t used_us, rlim_t seconds) {
  if (seconds == RLIM_INFINITY) return false;
  return used_us * 5 >= static_cast<std::int64_t>(seconds) * 4'000'000;
}

// Each document goes to a worker that has seen no other and is ended once it
// has answered; the next worker (the spare) is forked while a document that
// took the spare is parsed, or else once a document is answered, so that a
// message opened after another finds one ready. Workers are children of the
// fork server, which the client orders to fork and to reap them; a worker's
// pid stays its own until its server has reaped it at the client's order,
// or until the server has gone (then it is never signalled again).
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;  // never destroyed: workers end with the client (parent-death signal)
    return *pool;
  }

  void set_limits(WorkerLimits l) {
    std::vector<Worker> old;
    {
      std::lock_guard lock(mutex_);
      limits_ = l;
      ++generation_;
      old.swap(idle_);  // started with the old bounds
    }
    for (Worker& w : old) end(w);
  }

  void set_program(std::string path, std::vector<std::string> args) {
    std::string bytes;
    bool read = true;
    if (!path.empty()) {
      std::ifstream f(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), {});
      read = f.good() || f.eof();
    }
    std::vector<Worker> old;
    spawner_.run([&] {
      // Made here, where workers are started: a start never sees the file change.
      Program program;
      if (!path.empty() && read) program = Program::sealed(bytes);
      if (!path.empty() && !read) program.why = "program not read";
      std::lock_guard lock(mutex_);
      if (program_.fd >= 0) ::close(program_.fd);
      program_ = std::move(program);
      own_program_ = !path.empty();
      args_ = std::move(args);
      ++generation_;
      ++program_generation_;
      old.swap(idle_);
      return 0;
    });
    for (Worker& w : old) end(w);
  }

  WorkerLimits limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  // Starts the spare unless there is one, and waits until it is ready.
  void prestart() {
    if (!spawner_.start().empty()) return;  // told by the first document's start
    spawner_.run([this] {
      refill_here();
      return 0;
    });
    std::optional<Worker> w = take();
    if (!w) return;
    if (ready(*w))
      give_back(std::move(*w));
    else
      end(*w);
  }

  // Parses on the caller's thread, which waits for the document's share of
  // the workers' memory first.
  std::optional<Tree> parse(std::string_view html) {
    Plan plan = plan_for(html.size());
    auto granted = std::make_shared<std::promise<Room>>();
    auto room = granted->get_future();
    request_room(plan.memory, plan.cap, [granted](Room r) { granted->set_value(std::move(r)); });
    return parse_in_room(html, plan, room.get());
  }

  // Parses on a thread of the pool's own once the document has its share
  // of the memory; until then the document holds no thread.
  void parse_then(std::string_view html, std::function<void(std::optional<Tree>)> done) {
    auto job = std::make_shared<Job>(Job{html, std::move(done), plan_for(html.size())});
    request_room(job->plan.memory, job->plan.cap, [this, job](Room r) {
      auto held = std::make_shared<Room>(std::move(r));
      std::string why = runners_.post([this, job, held] {
        std::optional<Tree> tree;
        try {
          tree = parse_in_room(job->html, job->plan, std::move(*held));
        } catch (const std::exception& e) {  // no memory for the records: the message is shown as text
          platform::diag("mail", "HTML parser worker's answer not read ({}); the message is shown without its HTML",
                         e.what());
        }
        job->done(std::move(tree));
      });
      if (why.empty()) return;
      held.reset();
      tell_start_failure("no thread to wait for it: " + why);
      job->done(std::nullopt);
    });
  }

 private:
  // A document's bounds and its share of the workers' memory.
  struct Plan {
    std::chrono::milliseconds cpu{0};
    std::chrono::milliseconds wall{0};
    std::size_t cap = 0;      // what the documents' workers may take together
    std::size_t memory = 0;   // this document's worker's memory bound
    std::size_t records = 0;  // the most records it may answer
  };

  struct Answer {
    Io io = Io::Closed;
    bool sent = false;      // the worker has taken the request
    std::string refused;    // why an answer was not taken
    std::string unbounded;  // why the worker could not be given the document and its bounds
    Tree tree;
  };

  // How a worker ended (see `end`).
  struct Ended {
    std::string text;       // "signal N", "exit N" or past its CPU time, and the first line it wrote
    int exit_code = -1;     // when it exited
    bool past_cpu = false;  // the kernel ended it at its CPU time limit
  };

  Plan plan_for(std::size_t bytes) {
    WorkerLimits l = limits();
    Plan p;
    p.cpu = cpu_budget(l, bytes);
    double mib = static_cast<double>(bytes) / (1 << 20);
    p.wall = l.wall_base +
             std::chrono::milliseconds(static_cast<long long>(static_cast<double>(l.wall_per_mib.count()) * mib));
    p.cap = documents_cap(l);
    p.memory = std::min(memory_bound(bytes, l.memory), p.cap);
    p.records = records_bound(bytes, p.memory);
    return p;
  }

  // A document's share of the workers' memory, given back when it goes.
  class Room {
   public:
    Room(Pool* pool, std::size_t bytes) : pool_(pool), bytes_(bytes) {}
    Room(Room&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), bytes_(o.bytes_) {}
    Room& operator=(Room&&) = delete;
    ~Room() {
      if (pool_) pool_->give_room(bytes_);
    }

   private:
    Pool* pool_;
    std::size_t bytes_;
  };

  struct Job {
    std::string_view html;
    std::function<void(std::optional<Tree>)> done;
    Plan plan;
  };

  std::optional<Tree> parse_in_room(std::string_view html, const Plan& plan, Room held) {
    // The spare may have died while idle; that costs the document nothing:
    // it goes once to a new worker.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<Worker> w = attempt == 0 ? take(plan.memory) : std::nullopt;
      const bool was_spare = w.has_value();
      if (!w) w = spawn(plan.memory);
      if (!w) return std::nullopt;
      if (!ready(*w)) {
        std::string why = end(*w).text;
        if (attempt == 0) continue;
        refill();
        tell_start_failure(why);
        return std::nullopt;
      }
      // A document that took the spare has the next one started while it
      // is parsed: a message opened right after it finds that one ready.
      // The spare's memory is set apart from the documents' (see
      // documents_cap), so it takes no room a waiting document is owed. A
      // document that found no spare (the first, one of several at once,
      // one too large for it) starts none before its end: documents that
      // come together are not joined by spares started for one another.
      if (was_spare) refill();
      Answer a = ask(*w, html, plan);
      if (a.io == Io::Ok) {
        retire(std::move(*w), std::move(held));
        refill();
        return std::move(a.tree);
      }
      Ended e = end(*w);
      refill();
      if (!a.unbounded.empty()) {
        tell_start_failure(a.unbounded);
        return std::nullopt;
      }
      if (!a.sent) continue;  // gone before it had the document
      platform::diag("mail", "HTML parser worker ended ({}); the message is shown without its HTML",
                     why_ended(a, e, html.size(), plan));
      return std::nullopt;
    }
    platform::diag("mail", "HTML parser worker ended twice before it had the document; the message is shown without its HTML");
    return std::nullopt;
  }

  // The cause of a worker's end, in the client's words: the wall-clock
  // bound, its CPU time, its memory, its records, or the signal or exit and
  // the first line it wrote.
  static std::string why_ended(const Answer& a, const Ended& e, std::size_t html, const Plan& plan) {
    if (!a.refused.empty()) return a.refused;
    if (a.io == Io::TimedOut) return "no answer within " + std::to_string(plan.wall.count()) + " ms";
    if (e.past_cpu) return "past its CPU time of " + std::to_string(plan.cpu.count()) + " ms";
    if (e.exit_code == worker::kExitMemory)
      return "past its memory bound of " + std::to_string(plan.memory >> 20) + " MiB for " + std::to_string(html) +
             " bytes of HTML";
    if (e.exit_code == worker::kExitRecords)
      return "records past their bound of " + std::to_string(plan.records) + " bytes for " + std::to_string(html) +
             " bytes of HTML";
    return e.text;
  }

  // What the documents' workers may take together: the cap less the
  // spare's bound, so that the spare fits beside them.
  static std::size_t documents_cap(const WorkerLimits& l) {
    std::size_t cap = memory_cap();
    return cap - std::min(spares(l) * spare_memory(l), cap / 2);
  }

  // How many spares are kept (see WorkerLimits::spares).
  static std::size_t spares(const WorkerLimits& l) {
    std::size_t fit = memory_cap() / 4 / std::max<std::size_t>(spare_memory(l), 1);
    return std::max<std::size_t>(1, std::min(l.spares, fit));
  }

  static std::size_t spare_memory(const WorkerLimits& l) {
    return std::min(memory_bound(kSpareBytes, l.memory), memory_cap() / 2);
  }

  struct Waiter {
    std::size_t bytes;
    std::size_t cap;
    std::function<void(Room)> granted;
  };

  // Gives a document `bytes` of the workers' memory once they fit beside
  // what the running workers hold, by calling `granted` with them (at once,
  // or later on the thread that made room). A document is never refused
  // here: one that needs more than the cap was given the cap.
  //
  // Documents are served in turn, but one that does not fit holds back no
  // other: a later document that fits in the room left is served at once.
  // The first of those waiting is not starved by them: every byte given
  // back while it waits is kept for it (later documents get only the room
  // that was left before), so that it is served once the workers that ran
  // when it came have made room for it. Room given back wakes only the
  // documents it makes room for, each once.
  void request_room(std::size_t bytes, std::size_t cap, std::function<void(Room)> granted) {
    {
      std::lock_guard lock(room_mutex_);
      bool fits = waiting_.empty() ? held_ == 0 || held_ + bytes <= cap : held_ + kept_ + bytes <= cap;
      if (!fits) {
        waiting_.push_back({bytes, cap, std::move(granted)});
        return;
      }
      held_ += bytes;
    }
    granted(Room(this, bytes));
  }

  void give_room(std::size_t bytes) {
    {
      std::lock_guard lock(room_mutex_);
      held_ -= bytes;
      if (!waiting_.empty()) kept_ += bytes;
    }
    serve_waiting();
  }

  // Serves the waiting documents that fit now. A document served may give
  // its room back at once, on this thread (when it cannot be parsed): the
  // loop here serves what that frees, rather than a call inside it.
  void serve_waiting() {
    thread_local bool serving = false;
    thread_local bool again = false;
    if (serving) {
      again = true;
      return;
    }
    serving = true;
    do {
      again = false;
      std::vector<Waiter> served;
      {
        std::lock_guard lock(room_mutex_);
        while (!waiting_.empty() && (held_ == 0 || held_ + waiting_.front().bytes <= waiting_.front().cap)) {
          held_ += waiting_.front().bytes;
          kept_ = 0;
          served.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
        if (waiting_.empty()) kept_ = 0;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
          if (it != waiting_.begin() && held_ + kept_ + it->bytes <= it->cap) {
            held_ += it->bytes;
            served.push_back(std::move(*it));
            it = waiting_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (Waiter& w : served) w.granted(Room(this, w.bytes));
    } while (again);
    serving = false;
  }

  WorkerLimits limits_now() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  // The most records a document can account for. Each record needs bytes
  // of the document: an element its tag, an attribute its name, a text its
  // characters (a malformed byte becomes a three-byte replacement
  // character), and the lengths that take the place of brackets and quotes
  // cost a few bytes more. Mail's HTML comes to about its own size in
  // records, markup of nothing but tags and short texts to three times it;
  // the elements the parser adds and the formatting elements it reopens in
  // every paragraph come to more only on short documents (300 paragraphs
  // each opening a font of another colour that is never closed: 1.5 MB of
  // records for 10 KB), which the fixed part leaves room for. Past this,
  // the answer is not taken and the worker is ended. Reading records costs
  // the client nothing beside their copy, so this bounds what any answer
  // costs it. It is also the most the worker may write to its files.
  static std::size_t records_bound(std::size_t html, std::size_t memory) {
    constexpr std::size_t kBase = std::size_t{16} << 20;
    constexpr std::size_t kPerByte = 3;
    return html <= memory / kPerByte ? std::min(kBase + kPerByte * html, memory) : memory;
  }

  // Reads a fresh worker's ready byte (not charged to any document); for a
  // spare read before, checks that it is still there: an idle worker never
  // writes, so anything to read is its end.
  bool ready(Worker& w) {
    if (w.ready) {
      pollfd p{w.fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
    char c = 0;
    if (recv_until(w.fd, &c, 1, Clock::now() + kStartBound) != Io::Ok || c != worker::kReady) return false;
    w.ready = true;
    std::lock_guard lock(mutex_);
    told_ = ~std::uint64_t{0};  // a later failure is news
    return true;
  }

  // Lowers the worker's bounds to the document's: `cpu` more CPU time from
  // what it has used, in the kernel's whole seconds (soft and hard limit
  // alike: a worker that ignores the soft one's signal gets no second more),
  // and `bound` bytes for any file it writes. Lowered from outside, so that
  // the worker's filter refuses it every change of its limits: neither can
  // be raised again.
  static bool bound_to(Worker& w, std::chrono::milliseconds cpu, std::size_t bound) {
    clockid_t clock{};
    timespec used{};
    rlimit was{};
    if (::clock_getcpuclockid(w.pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0 ||
        ::prlimit(w.pid, RLIMIT_CPU, nullptr, &was) != 0)
      return false;
    rlim_t soft = cpu_seconds(static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000u +
                                  static_cast<std::uint64_t>(used.tv_nsec),
                              cpu);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = std::min(was.rlim_max, soft);
    rlimit size{bound, bound};
    if (::prlimit(w.pid, RLIMIT_CPU, &lim, nullptr) != 0) return false;
    w.cpu_limit = lim.rlim_cur;
    return ::prlimit(w.pid, RLIMIT_FSIZE, &size, nullptr) == 0;
  }

  // Lowers the worker's memory bound (what it may add to what it had in
  // use at its start) to `memory`, from outside like the other bounds.
  // Builds with AddressSanitizer have no such bound.
  static bool bound_memory(const Worker& w, std::size_t memory) {
    if (w.memory <= memory) return true;
    rlimit was{};
    if (::prlimit(w.pid, RLIMIT_AS, nullptr, &was) != 0) return false;
    if (was.rlim_cur == RLIM_INFINITY) return true;
    rlim_t less = w.memory - memory;
    if (was.rlim_cur <= less) return false;
    rlimit lim{was.rlim_cur - less, std::min<rlim_t>(was.rlim_max, was.rlim_cur - less)};
    return ::prlimit(w.pid, RLIMIT_AS, &lim, nullptr) == 0;
  }

  static Answer ask(Worker& w, std::string_view html, const Plan& plan) {
    Answer a;
    // The document, in a file of the worker's own that is then sealed: the
    // worker can neither change nor grow it.
    if (!whole(::pwrite, w.in, html.data(), html.size()) ||
        ::fcntl(w.in, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      a.unbounded = std::string("the document could not be handed over: ") + std::strerror(errno);
      return a;
    }
    if (!bound_to(w, plan.cpu, plan.records) || !bound_memory(w, plan.memory)) {
      a.unbounded = std::string("its bounds could not be lowered: ") + std::strerror(errno);
      return a;
    }
    auto deadline = Clock::now() + plan.wall;
    std::size_t bound = plan.records;
    worker::Request req{html.size(), bound};
    a.io = send_until(w.fd, reinterpret_cast<const char*>(&req), sizeof req, deadline);
    if (a.io != Io::Ok) return a;
    a.sent = true;
    std::uint64_t n = 0;
    a.io = recv_until(w.fd, reinterpret_cast<char*>(&n), sizeof n, deadline);
    if (a.io != Io::Ok) return a;
    if (n > bound) {
      a.io = Io::Closed;
      a.refused = "records past their bound: an answer of " + std::to_string(n) + " bytes for " +
                  std::to_string(html.size()) + " bytes of HTML";
      return a;
    }
    // Only the bytes answered, copied out of the file before they are read.
    a.tree.records.resize(n);
    if (n && !whole(::pread, w.out, a.tree.records.data(), n)) a.io = Io::Closed;
    return a;
  }

  // The spare, when its bound holds `memory` (nullopt for any when zero:
  // taken as it is).
  std::optional<Worker> take(std::size_t memory = 0) {
    std::lock_guard lock(mutex_);
    // The oldest first: it has had the most time to come up.
    if (idle_.empty() || idle_.front().memory < memory) return std::nullopt;
    Worker w = std::move(idle_.front());
    idle_.erase(idle_.begin());
    return w;
  }

  // Keeps a started worker as the spare, unless there is one already or it
  // was started with a program or limits since replaced.
  void give_back(Worker w) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < spares(limits_) && w.generation == generation_) {
        idle_.push_back(std::move(w));
        return;
      }
    }
    end(w);
  }

  // Starts the next spare, in turn with the other starts.
  void refill() {
    spawner_.post([this] { refill_here(); });
  }

  void refill_here() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (idle_.size() >= spares(limits_)) return;
      }
      auto w = spawn_here(spare_memory(limits_now()));
      if (!w) return;
      give_back(std::move(*w));
    }
  }

  // A worker that has answered: ended and reaped on a thread of its own,
  // so that neither the document nor the next fork waits for its end (on a
  // busy machine a killed process needs the CPU to go). Its share of the
  // workers' memory goes once it is reaped.
  void retire(Worker w, Room held) {
    auto room = std::make_shared<Room>(std::move(held));
    if (!reaper_.post([this, w, room]() mutable {
          (void)end(w);
          room.reset();
        }))
      (void)end(w);
  }

  // A worker whose memory bound is `memory`.
  std::optional<Worker> spawn(std::size_t memory) {
    if (std::string why = spawner_.start(); !why.empty()) return failed("no thread to start it from: " + why);
    return spawner_.run([this, memory] { return spawn_here(memory); });
  }

  // On the spawner's thread: a child of the fork server, handed its
  // socket, its two files and its standard error, with the bounds its
  // memory calls for.
  std::optional<Worker> spawn_here(std::size_t memory) {
    WorkerLimits limits;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      limits = limits_;
      generation = generation_;
    }
    int sv[2] = {-1, -1};
    int errp[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return failed("socketpair");
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      for (int fd : sv) ::close(fd);
      return failed("pipe");
    }
    // Read without waiting: a process the worker started may hold the
    // other end open after the worker's end.
    ::fcntl(errp[0], F_SETFL, O_NONBLOCK);
    // Fresh for each worker: they hold no byte of another document. Neither
    // side can shrink a file under the other's mapping (reading past the
    // end of a file would kill the reader with SIGBUS); the document's file
    // is sealed whole once it is written.
    int in = data_memfd("vrem-html-in");
    int out = data_memfd("vrem-html-out");
    auto close_all = [&] {
      for (int fd : {sv[0], sv[1], errp[0], errp[1], in, out})
        if (fd >= 0) ::close(fd);
    };
    if (in < 0 || out < 0 || ::fcntl(in, F_ADD_SEALS, F_SEAL_SHRINK) != 0 ||
        ::fcntl(out, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      close_all();
      return failed("memfd");
    }
    // Bounds from the start: the CPU time (the kernel ends the worker there,
    // whether it heeds a signal or not) and the size of files written that
    // the largest document may get; the server writes no core, nor do its
    // children.
    const rlim_t cpu = cpu_seconds(0, cpu_budget(limits, limits.memory));
    worker::Order order{worker::Order::kFork, 0, memory, cpu, limits.memory};
    const int theirs[4] = {sv[1], in, out, errp[1]};
    worker::Reply reply{};
    std::uint64_t server = 0;
    std::string why;
    {
      std::lock_guard lock(server_mutex_);
      // A server found gone (killed, or out of memory) is started anew and
      // asked once more; the documents it had forked for went with it.
      for (int attempt = 0; attempt < 2 && server == 0; ++attempt) {
        if (!server_up(why)) break;
        Server& s = servers_.back();
        if (ask_server(s.fd, order, theirs, reply)) {
          server = s.id;
          if (reply.error == 0 && reply.pid > 0) ++s.workers;
        } else {
          why = "its fork server ended (" + end_server(servers_.size() - 1) + ")";
        }
      }
    }
    ::close(sv[1]);
    ::close(errp[1]);
    sv[1] = errp[1] = -1;
    if (server == 0 || reply.error != 0 || reply.pid <= 0) {
      close_all();
      if (server == 0) return failed(why);
      return failed(std::string("no new process: ") + std::strerror(reply.error ? reply.error : EINVAL));
    }
    Worker w;
    w.pid = reply.pid;
    w.server = server;
    w.fd = sv[0];
    w.err = errp[0];
    w.in = in;
    w.out = out;
    w.generation = generation;
    w.memory = memory;
    w.cpu_limit = cpu;
    return w;
  }

  // Under server_mutex_: whether a server is still running (not yet
  // reaped, so neither are its children: their pids are still theirs).
  static bool alive(const Server& s) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Under server_mutex_: the server whose id is `id`, or null.
  Server* server_of(std::uint64_t id) {
    for (Server& s : servers_)
      if (s.id == id) return &s;
    return nullptr;
  }

  // Under server_mutex_: a running server for the program in use last in
  // `servers_`, started when there is none; false and `why` when none can
  // be had. A server of a program since replaced stays until its workers
  // have been ended (they die with it), then goes; a dead one goes now.
  bool server_up(std::string& why) {
    std::uint64_t program = 0;
    {
      std::lock_guard lock(mutex_);
      program = program_generation_;
    }
    for (std::size_t i = servers_.size(); i-- > 0;)
      if (!alive(servers_[i]) || (servers_[i].program != program && servers_[i].workers == 0)) (void)end_server(i);
    if (!servers_.empty() && servers_.back().program == program) return true;
    return start_server(program, why);
  }

  // Under server_mutex_: one order and its reply, within the start bound.
  // false when the server has gone or answers out of turn.
  static bool ask_server(int fd, const worker::Order& order, const int (&fds)[4], worker::Reply& reply) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov{const_cast<worker::Order*>(&order), sizeof order};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (order.kind == worker::Order::kFork) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof fds);
      std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    }
    ssize_t r;
    while ((r = ::sendmsg(fd, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (r != static_cast<ssize_t>(sizeof order)) return false;
    auto deadline = Clock::now() + kStartBound;
    while (true) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
      r = ::recv(fd, &reply, sizeof reply, MSG_DONTWAIT);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return r == static_cast<ssize_t>(sizeof reply);
    }
  }

  static constexpr int kNoFds[4] = {-1, -1, -1, -1};

  // Under server_mutex_: kills and reaps the server `servers_[i]` (its
  // children die with it) and forgets it; the first line it wrote, or how
  // it ended.
  std::string end_server(std::size_t i) {
    Server server = servers_[i];
    servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(i));
    ::kill(server.pid, SIGKILL);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(server.pid, &st, 0)) < 0 && errno == EINTR) {
    }
    std::string text = r < 0 ? std::string("gone")
                       : WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                         : "exit " + std::to_string(WEXITSTATUS(st));
    char buf[512];
    ssize_t n = ::read(server.err, buf, sizeof buf);
    if (n > 0) {
      std::string_view s(buf, static_cast<std::size_t>(n));
      s = s.substr(0, s.find('\n'));
      if (!s.empty()) text += ": " + printable(s);
    }
    ::close(server.fd);
    ::close(server.reap_fd);
    ::close(server.err);
    return text;
  }

  // Under server_mutex_, on the spawner's thread (the server's parent-death
  // signal follows the thread that started it): starts the fork server
  // from the program's sealed file.
  bool start_server(std::uint64_t program_generation, std::string& why) {
    std::vector<std::string> args;
    {
      std::lock_guard lock(mutex_);
      args = args_;
      if (program_.fd < 0 && !own_program_) {
        std::string_view bytes(reinterpret_cast<const char*>(vrem_html_worker_image),
                               static_cast<std::size_t>(vrem_html_worker_image_end - vrem_html_worker_image));
        program_ = Program::sealed(bytes);
      }
      if (program_.fd < 0) {
        why = program_.why.empty() ? "no program" : program_.why;
        return false;
      }
    }
    int sv[2] = {-1, -1};
    int rv[2] = {-1, -1};
    int errp[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      why = "socketpair";
      return false;
    }
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rv) != 0) {
      for (int fd : sv) ::close(fd);
      why = "socketpair";
      return false;
    }
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      for (int fd : {sv[0], sv[1], rv[0], rv[1]}) ::close(fd);
      why = "pipe";
      return false;
    }
    ::fcntl(errp[0], F_SETFL, O_NONBLOCK);
    // The child's ends, clear of the numbers they move to; the server has
    // no files of its own (its 5 is /dev/null, closed at its start).
    int child[6] = {lifted(::open("/dev/null", O_RDONLY | O_CLOEXEC)), lifted(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
                    lifted(errp[1]), lifted(sv[1]), lifted(rv[1]), lifted(::open("/dev/null", O_RDONLY | O_CLOEXEC))};
    auto close_child = [&] {
      for (int fd : child)
        if (fd >= 0) ::close(fd);
    };
    if (std::find(std::begin(child), std::end(child), -1) != std::end(child)) {
      close_child();
      for (int fd : {sv[0], rv[0], errp[0]}) ::close(fd);
      why = "descriptors";
      return false;
    }

    // Nothing of the client's environment but what the server reads.
    std::vector<std::string> env_text{std::string(worker::kForksVar) + "=" + std::to_string(::getpid())};
#if defined(VREM_ASAN)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
#endif
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_text{"vrem-html-worker"};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The same, through the loader: its name, then the program's.
    std::string program_path = "/proc/self/fd/" + std::to_string(kProgramFd);
    std::vector<char*> loader_argv{argv.front(), program_path.data()};
    loader_argv.insert(loader_argv.end(), argv.begin() + 1, argv.end());

    // No core, from the start; the time and size bounds are each child's.
    rlimit core{0, 0};
    const int image = program_.fd;
    const bool direct = program_.direct;
    const char* loader = program_.loader.empty() ? nullptr : program_.loader.c_str();

    // The child shares the client's memory until its exec and makes system
    // calls only. No signal reaches it there: all are blocked around the
    // fork, and it sets every handler back to the default before it
    // unblocks them. A step that fails is told through `child`, which the
    // client reads once the child has ended (vfork holds the client until
    // then).
    struct ChildFailure {
      volatile int step = 0;
      volatile int error = 0;
    } child_failure;
    enum : int { kNone, kLimits, kDescriptors, kExec };
    sigset_t all, was;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &was);
    pid_t pid = ::vfork();
    if (pid == 0) {
      struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        std::uint64_t mask;
      } dfl{};  // the kernel's struct sigaction; SIG_DFL is 0
      for (int s = 1; s < 65; ++s) ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof dfl.mask);
      // A group of its own: job control aimed at the client's group (a stop
      // from the terminal, the hang-up the kernel sends a stopped member of
      // a group orphaned by the exit of a sibling) never reaches the server
      // or its workers, whose lives are tied to the client's through the
      // parent-death signal.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Its children, the workers, inherit it.
      first_for_the_oom_killer();
      auto fail = [&child_failure](int step) {
        child_failure.error = errno;
        child_failure.step = step;
        ::_exit(126);
      };
      if (::setrlimit(RLIMIT_CORE, &core) != 0) fail(kLimits);
      // Standard input and output on /dev/null: a pipe the client's output
      // goes to is not held open.
      const int to[6] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, worker::kSocketFd, worker::kInFd, worker::kOutFd};
      for (int i = 0; i < 6; ++i)
        if (::dup2(child[i], to[i]) < 0) fail(kDescriptors);
      // Sockets of the client (IMAP, SMTP, IDLE) are opened without
      // close-on-exec; the server holds none of them.
      if (::close_range(worker::kOutFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(kDescriptors);
      std::uint64_t none = 0;
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
      if (direct) ::syscall(SYS_execveat, image, "", argv.data(), env.data(), AT_EMPTY_PATH);
      // Refused (or never tried): the loader maps the program from its file.
      if (loader && ::dup2(image, kProgramFd) == kProgramFd) ::execve(loader, loader_argv.data(), env.data());
      fail(kExec);
    }
    int spawn_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    close_child();
    if (pid < 0) {
      for (int fd : {sv[0], rv[0], errp[0]}) ::close(fd);
      why = std::string("no new process: ") + std::strerror(spawn_errno);
      return false;
    }
    if (child_failure.step != kNone) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      for (int fd : {sv[0], rv[0], errp[0]}) ::close(fd);
      const char* what = child_failure.step == kLimits        ? "its limits could not be set: "
                         : child_failure.step == kDescriptors ? "its descriptors could not be set up: "
                                                              : "its program could not be run: ";
      why = what + std::string(std::strerror(child_failure.error));
      return false;
    }
    servers_.push_back(Server{++server_ids_, pid, sv[0], rv[0], errp[0], program_generation, 0});
    return true;
  }

  std::optional<Worker> failed(std::string_view what) {
    tell_start_failure(what);
    return std::nullopt;
  }

  // A worker that could not start or be given its bounds, told once.
  void tell_start_failure(std::string_view what) {
    if (first_failure())
      platform::diag("mail", "HTML parser worker could not start ({}); the message is shown without its HTML", what);
  }

  // Whether a failed start is to be told: once while no worker starts, for
  // the program and limits in use (the spares' starts would tell it again
  // for every message).
  bool first_failure() {
    std::lock_guard lock(mutex_);
    if (told_ == generation_) return false;
    told_ = generation_;
    return true;
  }

  // Under server_mutex_: kills the worker and its process group, while its
  // server still runs (else the worker went with it, and its pid may be
  // another process's by now); its server, or null.
  Server* kill_here(const Worker& w) {
    Server* s = w.pid > 0 ? server_of(w.server) : nullptr;
    if (!s || !alive(*s)) return nullptr;
    ::killpg(w.pid, SIGKILL);
    ::kill(w.pid, SIGKILL);  // in case it left its group
    return s;
  }

  // Kills the worker and has its server reap it; tells how it ended, with
  // the first line it wrote on standard error (the parser's assertion, when
  // it failed one), or that it used up its CPU time. Never waits on
  // anything but the killed worker's own end: its process group goes with
  // it, and what the pipe holds is read as it is. Reaps go one at a time on
  // their own socket, beside the forks.
  Ended end(Worker& w) {
    worker::Reply reaped{};
    bool got = false;
    int reap_fd = -1;
    {
      std::lock_guard lock(server_mutex_);
      if (Server* s = kill_here(w)) {
        // A copy: the server may be ended (its descriptors closed) meanwhile.
        reap_fd = ::fcntl(s->reap_fd, F_DUPFD_CLOEXEC, 0);
        --s->workers;
      }
    }
    if (reap_fd >= 0) {
      {
        std::lock_guard lock(reap_mutex_);
        worker::Order order{worker::Order::kReap, w.pid, 0, 0, 0};
        got = ask_server(reap_fd, order, kNoFds, reaped) && reaped.error == 0 && reaped.pid == w.pid;
      }
      ::close(reap_fd);
      std::lock_guard lock(server_mutex_);
      // Out of turn: nothing more of it is trusted. A server of a program
      // since replaced goes with its last worker.
      for (std::size_t i = 0; i < servers_.size(); ++i)
        if (servers_[i].id == w.server) {
          if (!got || (i + 1 < servers_.size() && servers_[i].workers == 0)) (void)end_server(i);
          break;
        }
    }
    const int st = reaped.status;
    Ended e;
    e.text = !got ? std::string("gone")
             : WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                               : "exit " + std::to_string(WEXITSTATUS(st));
    if (got && WIFEXITED(st)) e.exit_code = WEXITSTATUS(st);
    if (got && WIFSIGNALED(st) && (WTERMSIG(st) == SIGKILL || WTERMSIG(st) == SIGXCPU) &&
        past_cpu_limit(reaped.cpu_us, w.cpu_limit)) {
      e.text = "past its CPU time";
      e.past_cpu = true;
    }
    char buf[512];
    ssize_t n = ::read(w.err, buf, sizeof buf);
    if (n > 0) {
      std::string_view s(buf, static_cast<std::size_t>(n));
      s = s.substr(0, s.find('\n'));
      if (!s.empty()) e.text += ": " + printable(s);
    }
    for (int fd : {w.fd, w.err, w.in, w.out}) ::close(fd);
    w = Worker{};
    return e;
  }

  std::mutex mutex_;
  std::vector<Worker> idle_;  // the spares, oldest first
  WorkerLimits limits_;
  std::vector<std::string> args_;
  Program program_;          // the program's sealed file, made on the first start
  bool own_program_ = false;  // set_worker_program gave one
  std::uint64_t generation_ = 0;
  std::uint64_t program_generation_ = 0;  // of the program: a server runs one
  // The fork server, asked one order at a time. Starting it, ordering and
  // reaping hold this lock (never mutex_ while it is held elsewhere).
  std::mutex server_mutex_;
  std::mutex reap_mutex_;  // one reap at a time (after server_mutex_, never while it is held)
  std::vector<Server> servers_;  // the last runs the program in use
  std::uint64_t server_ids_ = 0;
  // The documents' shares of the workers' memory, handed out in turn.
  std::mutex room_mutex_;
  std::size_t held_ = 0;
  std::size_t kept_ = 0;  // given back while the first of `waiting_` waits, kept for it
  std::deque<Waiter> waiting_;
  std::uint64_t told_ = ~std::uint64_t{0};  // the generation whose failed start was told
  Spawner spawner_;
  Spawner reaper_;  // ends the workers that have answered, beside the forks
  Runners runners_;
};

}  // namespace

std::optional<Tree> parse(std::string_view html) { return Pool::get().parse(html); }

void parse_then(std::string_view html, std::function<void(std::optional<Tree>)> done) {
  Pool::get().parse_then(html, std::move(done));
}

void set_worker_limits(WorkerLimits limits) { Pool::get().set_limits(limits); }

WorkerLimits worker_limits() { return Pool::get().limits(); }

void prestart() { Pool::get().prestart(); }

void set_worker_program(std::string path, std::vector<std::string> args) {
  Pool::get().set_program(std::move(path), std::move(args));
}

}  // namespace vrem::mail::html
