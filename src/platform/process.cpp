#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/pipe_write.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace vrem::platform::process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the
// whole process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : cmd.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& env,
                                        const std::optional<std::filesystem::path>& cwd) {
  if (program.find('/') != std::string::npos) {
    std::filesystem::path p = program;
    if (p.is_relative() && cwd) p = *cwd / p;
    return p.string();
  }
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = end > start ? std::string_view(path).substr(start, end - start) : std::string_view(".");
    std::filesystem::path candidate_path = std::filesystem::path(dir) / program;
    std::string candidate = candidate_path.string();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

}  // namespace

namespace {

// The process groups of the children still running, so that a quit ends
// them all.
struct LiveGroups {
  std::mutex mu;
  std::set<pid_t> groups;
};

LiveGroups& live_groups() {
  static auto* g = new LiveGroups;  // never destroyed: a quit may reach it after static destructors
  return *g;
}

void track(pid_t pid) {
  auto& g = live_groups();
  std::lock_guard lk(g.mu);
  g.groups.insert(pid);
}

void untrack(pid_t pid) {
  auto& g = live_groups();
  std::lock_guard lk(g.mu);
  g.groups.erase(pid);
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;    // the guard, this process's child
  pid_t group = -1;  // the program's process group (its pid)
  int life = -1;     // held while the child may run; its guard kills the group when it closes
  bool reaped = false;
  ExitStatus status;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  std::string out_buf;  // read ahead of read_line
  std::vector<char> out_chunk;  // where read_line reads, kept from one line to the next
  bool out_eof = false;
  std::chrono::steady_clock::time_point last_output = std::chrono::steady_clock::now();
  std::string last_out_chunk, last_err_chunk;  // the last bytes read from each stream

  ~Impl() {
    in.reset();
    out.reset();
    err.reset();
    if (pid > 0 && !reaped) {
      // The guard reaps the program and then ends as it did.
      ::kill(group > 0 ? -group : pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      untrack(group);
    }
    if (life >= 0) ::close(life);
  }

  void record(int st) {
    reaped = true;
    untrack(group);
    if (WIFEXITED(st)) {
      status.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      status.code = -1;
      status.signal = WTERMSIG(st);
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return impl_ ? impl_->pid : -1; }

namespace {

void close_above(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

// What the forked guard and the program need, prepared before the fork so
// that nothing after it allocates.
struct Launch {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int stdio[3];       // the child's ends, or -1 to open /dev/null, or -2 to inherit
  int life_read;      // end of file once this process is gone
  int report_write;   // the program's pid, then the errno of a failed start
};

// What the guard and the program report on the start: written whole (far
// below PIPE_BUF), so that the two never interleave.
struct Report {
  enum Kind : int { program_pid = 1, start_errno = 2 } kind;
  int value;
};

[[noreturn]] void report_and_exit(int fd, int err) {
  Report r{Report::start_errno, err};
  (void)!::write(fd, &r, sizeof r);
  ::_exit(127);
}

// In the program's process: its standard streams, folder and signals, then
// the program itself. Only async-signal-safe calls.
[[noreturn]] void start_program(const Launch& l) {
  // A group of its own, which a kill reaches with all the program started.
  ::setpgid(0, 0);
  // The guard is single-threaded, so this ends the program with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int target = 0; target < 3; ++target) {
    int fd = l.stdio[target];
    if (fd == -2) continue;
    if (fd == -1) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) report_and_exit(l.report_write, errno);
    }
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      report_and_exit(l.report_write, errno);
    }
  }
  if (l.cwd && ::chdir(l.cwd) != 0) report_and_exit(l.report_write, errno);
  // Nothing of ours but the three standard streams reaches the program.
  int report = l.report_write;
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.exe, l.argv, l.envp);
  report_and_exit(report, errno);
}

// The guard: this process's child, which starts the program in a process
// group of its own and waits for it. When this process ends in any way (a
// quit, a signal, a crash), the guard sees the end of its pipe and kills
// the program's group, so that no program started here, nor what it
// started, outlives this process. It ends as the program did.
[[noreturn]] void guard(const Launch& l) {
  pid_t program = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (program < 0) report_and_exit(l.report_write, errno);
  if (program == 0) start_program(l);
  // Both set the group, so that a kill right after the report reaches it.
  ::setpgid(program, program);
  Report started{Report::program_pid, program};
  (void)!::write(l.report_write, &started, sizeof started);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_above(l.life_read);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  for (;;) {
    struct pollfd fds[2] = {{l.life_read, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) break;
    int st = 0;
    pid_t r = ::waitpid(program, &st, WNOHANG);
    if (r == program) {
      if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
      if (WIFSIGNALED(st)) {
        int sig = WTERMSIG(st);
        ::sigaction(sig, &dfl, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
      }
    } else if (r < 0 && errno == ECHILD) {
      ::_exit(127);
    }
  }
  ::kill(-program, SIGKILL);
  while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::_exit(137);
}

}  // namespace

void end_all() {
  auto& g = live_groups();
  std::lock_guard lk(g.mu);
  for (pid_t group : g.groups) ::kill(-group, SIGKILL);
}

Result<Child> Child::spawn(const Command& cmd) {
  ignore_sigpipe();
  auto env = child_environment(cmd);
  auto exe = find_program(cmd.program, env, cmd.cwd);
  if (!exe) return fail(fmt::format("cannot start {}: program not found", cmd.program));

  Pipe pin, pout, perr, life, report;
  auto make = [](Stdio mode, Pipe& p) { return mode != Stdio::pipe || ::pipe2(p.fd, O_CLOEXEC) == 0; };
  if (!make(cmd.in, pin) || !make(cmd.out, pout) || !make(cmd.err, perr) || ::pipe2(life.fd, O_CLOEXEC) != 0 ||
      ::pipe2(report.fd, O_CLOEXEC) != 0)
    return fail(fmt::format("cannot start {}: {}", cmd.program, errno_text(errno)));

  std::vector<char*> argv;
  std::string arg0 = cmd.program;
  argv.push_back(arg0.data());
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  auto end_of = [](Stdio mode, Pipe& p, bool child_reads) {
    if (mode == Stdio::pipe) return p.fd[child_reads ? 0 : 1];
    return mode == Stdio::null ? -1 : -2;
  };
  Launch launch{exe->c_str(),
                argv.data(),
                envp.data(),
                cmd.cwd ? cwd.c_str() : nullptr,
                {end_of(cmd.in, pin, true), end_of(cmd.out, pout, false), end_of(cmd.err, perr, false)},
                life.fd[0],
                report.fd[1]};

  pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("cannot start {}: {}", cmd.program, errno_text(errno)));
  if (pid == 0) guard(launch);
  ::close(life.take(0));
  ::close(report.take(1));
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->life = life.take(1);
  // The start's outcome: the program's pid, then end of file once it runs
  // or its errno when it could not start.
  int err = 0;
  for (;;) {
    Report r{};
    ssize_t got = ::read(report.fd[0], &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == Report::program_pid) {
      impl->group = r.value;
      track(impl->group);
    } else {
      err = r.value;
    }
  }
  if (err != 0 || impl->group <= 0)
    return fail(fmt::format("cannot start {}: {}", cmd.program, errno_text(err != 0 ? err : ECHILD)));

  auto& ctx = io();
  if (cmd.in == Stdio::pipe) impl->in.emplace(ctx, pin.take(1));
  if (cmd.out == Stdio::pipe) impl->out.emplace(ctx, pout.take(0));
  if (cmd.err == Stdio::pipe) impl->err.emplace(ctx, perr.take(0));
  return Child(std::move(impl));
}

asio::awaitable<std::error_code> write_all(asio::posix::stream_descriptor& out, std::string_view text) {
  if (!out.native_non_blocking()) out.native_non_blocking(true);
  while (!text.empty()) {
    ssize_t n = ::write(out.native_handle(), text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await out.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
    } else if (errno != EINTR) {
      co_return std::error_code(errno, std::system_category());
    }
  }
  co_return std::error_code{};
}

asio::awaitable<Status> Child::write_stdin(std::string_view data) {
  if (!impl_->in || !impl_->in->is_open()) co_return fail("standard input is not open");
  // Written straight away as far as the pipe takes it; the task waits only
  // while the pipe is full, so a short write costs one call and no trip
  // through the context's queue.
  try {
    if (auto ec = co_await write_all(*impl_->in, data); ec)
      co_return fail(fmt::format("write to standard input failed: {}", errno_text(ec.value())));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(fmt::format("write to standard input failed: {}", e.code().message()));
  }
  co_return Status{};
}

void Child::close_stdin() {
  if (impl_->in) impl_->in.reset();
}

namespace {

constexpr std::size_t kChunk = 65536;

// Reads some bytes through `chunk` (kChunk bytes, the caller's, so that a
// read allocates nothing) onto buf; false at end of file.
// What counts as a sign of life on one stream: new output, not the same
// bytes again (an agent that repeats "reconnecting" is not moving).
struct Activity {
  std::chrono::steady_clock::time_point& touched;
  std::string& last;
};

asio::awaitable<Result<bool>> read_more(asio::posix::stream_descriptor& d, std::string& buf, char* chunk,
                                        Activity activity) {
  try {
    std::size_t n = co_await d.async_read_some(asio::buffer(chunk, kChunk), asio::use_awaitable);
    buf.append(chunk, n);
    if (std::string_view(chunk, n) != activity.last) {
      activity.touched = std::chrono::steady_clock::now();
      activity.last.assign(chunk, n);
    }
    co_return true;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::eof) co_return false;
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(fmt::format("read from child failed: {}", e.code().message()));
  }
}

asio::awaitable<Result<std::string>> read_to_end(std::optional<asio::posix::stream_descriptor>& d, std::string buf,
                                                Activity activity) {
  if (!d) co_return fail("stream is not a pipe");
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto more = co_await read_more(*d, buf, chunk.data(), activity);
    if (!more) co_return fail(more.error());
    if (!*more) break;
  }
  co_return buf;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> Child::read_line() {
  auto& im = *impl_;
  if (!im.out) co_return fail("standard output is not a pipe");
  for (;;) {
    auto nl = im.out_buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = im.out_buf.substr(0, nl);
      im.out_buf.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    if (im.out_eof) {
      if (im.out_buf.empty()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(std::exchange(im.out_buf, {}));
    }
    if (im.out_chunk.empty()) im.out_chunk.resize(kChunk);
    auto more = co_await read_more(*im.out, im.out_buf, im.out_chunk.data(), {im.last_output, im.last_out_chunk});
    if (!more) co_return fail(more.error());
    if (!*more) im.out_eof = true;
  }
}

asio::awaitable<Result<std::string>> Child::read_stdout_to_end() {
  if (impl_->out_eof) co_return std::exchange(impl_->out_buf, {});
  co_return co_await read_to_end(impl_->out, std::exchange(impl_->out_buf, {}), {impl_->last_output, impl_->last_out_chunk});
}

asio::awaitable<Result<std::string>> Child::read_stderr_to_end() {
  co_return co_await read_to_end(impl_->err, {}, {impl_->last_output, impl_->last_err_chunk});
}

std::chrono::steady_clock::time_point Child::last_output() const { return impl_->last_output; }

asio::awaitable<Result<ExitStatus>> Child::wait() {
  auto& im = *impl_;
  if (im.reaped) co_return im.status;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, im.pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor d(io(), pidfd);
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(im.pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) co_return fail(fmt::format("waiting for the child failed: {}", errno_text(errno)));
    im.record(st);
    co_return im.status;
  }
  // No pidfd (old kernel): wait on a blocking worker.
  pid_t pid = im.pid;
  auto st = co_await run_blocking([pid]() -> std::optional<int> {
    int s = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &s, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return std::nullopt;
    return s;
  });
  if (!st) co_return fail("waiting for the child failed");
  im.record(*st);
  co_return im.status;
}

void Child::kill() {
  if (impl_ && impl_->group > 0 && !impl_->reaped) ::kill(-impl_->group, SIGKILL);
}

asio::awaitable<Result<Output>> run(Command cmd, std::string input) {
  using namespace asio::experimental::awaitable_operators;
  auto child = Child::spawn(cmd);
  if (!child) co_return fail(child.error());
  auto feed = [](Child& c, std::string data, bool piped) -> asio::awaitable<Status> {
    if (!piped) co_return Status{};
    Status s;
    if (!data.empty()) s = co_await c.write_stdin(data);
    c.close_stdin();
    co_return s;
  };
  auto drain = [](Child& c, bool err, bool piped) -> asio::awaitable<Result<std::string>> {
    if (!piped) co_return std::string{};
    if (err) co_return co_await c.read_stderr_to_end();
    co_return co_await c.read_stdout_to_end();
  };
  auto [fed, out, err] = co_await (feed(*child, std::move(input), cmd.in == Stdio::pipe) &&
                                   drain(*child, false, cmd.out == Stdio::pipe) &&
                                   drain(*child, true, cmd.err == Stdio::pipe));
  auto status = co_await child->wait();
  if (!status) co_return fail(status.error());
  if (!out) co_return fail(out.error());
  if (!err) co_return fail(err.error());
  // A child that stops reading its input early is not a failure of the run.
  (void)fed;
  co_return Output{*status, std::move(*out), std::move(*err)};
}

}  // namespace vrem::platform::process
