#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

struct Child::Impl {
  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  std::string out_buf;  // read ahead of read_line
  std::vector<char> out_chunk;  // where read_line reads, kept from one line to the next
  bool out_eof = false;

  ~Impl() {
    in.reset();
    out.reset();
    err.reset();
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
  }

  void record(int st) {
    reaped = true;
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

Result<Child> Child::spawn(const Command& cmd) {
  ignore_sigpipe();
  auto env = child_environment(cmd);
  auto exe = find_program(cmd.program, env, cmd.cwd);
  if (!exe) return fail(fmt::format("cannot start {}: program not found", cmd.program));

  Pipe pin, pout, perr;
  auto make = [](Stdio mode, Pipe& p) { return mode != Stdio::pipe || ::pipe2(p.fd, O_CLOEXEC) == 0; };
  if (!make(cmd.in, pin) || !make(cmd.out, pout) || !make(cmd.err, perr))
    return fail(fmt::format("cannot start {}: {}", cmd.program, errno_text(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Stdio mode, Pipe& p, int target, bool child_reads) {
    if (mode == Stdio::pipe)
      posix_spawn_file_actions_adddup2(&fa, p.fd[child_reads ? 0 : 1], target);
    else if (mode == Stdio::null)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
  };
  wire(cmd.in, pin, 0, true);
  wire(cmd.out, pout, 1, false);
  wire(cmd.err, perr, 2, false);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  // Nothing of ours but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Its own process group, so that a kill reaches what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string arg0 = cmd.program;
  argv.push_back(arg0.data());
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", cmd.program, errno_text(rc)));

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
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
asio::awaitable<Result<bool>> read_more(asio::posix::stream_descriptor& d, std::string& buf, char* chunk) {
  try {
    std::size_t n = co_await d.async_read_some(asio::buffer(chunk, kChunk), asio::use_awaitable);
    buf.append(chunk, n);
    co_return true;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::eof) co_return false;
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(fmt::format("read from child failed: {}", e.code().message()));
  }
}

asio::awaitable<Result<std::string>> read_to_end(std::optional<asio::posix::stream_descriptor>& d, std::string buf) {
  if (!d) co_return fail("stream is not a pipe");
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto more = co_await read_more(*d, buf, chunk.data());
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
    auto more = co_await read_more(*im.out, im.out_buf, im.out_chunk.data());
    if (!more) co_return fail(more.error());
    if (!*more) im.out_eof = true;
  }
}

asio::awaitable<Result<std::string>> Child::read_stdout_to_end() {
  if (impl_->out_eof) co_return std::exchange(impl_->out_buf, {});
  co_return co_await read_to_end(impl_->out, std::exchange(impl_->out_buf, {}));
}

asio::awaitable<Result<std::string>> Child::read_stderr_to_end() { co_return co_await read_to_end(impl_->err, {}); }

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
  if (impl_ && impl_->pid > 0 && !impl_->reaped) ::kill(-impl_->pid, SIGKILL);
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
