#pragma once
// Child processes started from an argument list (never through a shell),
// with their pipes driven by the task pool. A Child that goes away while its
// process still runs kills the process group and reaps it; the group ends
// too when this process ends, however it ends.
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"

namespace vrem::platform::process {

enum class Stdio { null, inherit, pipe };

struct Command {
  std::string program{};  // a path, or a name looked up in the child's PATH
  std::vector<std::string> args{};
  // Environment changes on top of this process's: a value sets, nothing removes.
  std::map<std::string, std::optional<std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
};

struct ExitStatus {
  int code = -1;                // exit code; -1 when ended by a signal
  std::optional<int> signal;    // the signal that ended it
  bool success() const { return code == 0; }
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts the process; the failure text names the program and the reason.
  static Result<Child> spawn(const Command& cmd);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // kills (SIGKILL to its process group) and reaps when still running

  // The pid of this process's own child: a small guard that runs the
  // program in a process group of its own and ends as it does.
  int pid() const;

  // Standard input (Stdio::pipe). close_stdin() sends end of file.
  asio::awaitable<Status> write_stdin(std::string_view data);
  void close_stdin();

  // Standard output (Stdio::pipe): the next line without its "\n" (a final
  // line without one too), nothing at end of file.
  asio::awaitable<Result<std::optional<std::string>>> read_line();
  // Everything left on standard output / standard error until end of file.
  asio::awaitable<Result<std::string>> read_stdout_to_end();
  asio::awaitable<Result<std::string>> read_stderr_to_end();

  // When the child last wrote something new on a piped stream that is read
  // here (its start until it writes): the same bytes again on a stream, as
  // a program repeating one message, do not count.
  std::chrono::steady_clock::time_point last_output() const;

  // Waits for the process to end and reaps it.
  asio::awaitable<Result<ExitStatus>> wait();
  // SIGKILL to the process group (no effect once reaped).
  void kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SIGKILL to the process group of every child still running, for a quit.
// A child also ends with its group when this process ends in any way: its
// group's leader watches this process and kills the group once it is gone.
void end_all();

// Runs the command to its end: writes `input` to standard input (then end of
// file) while collecting standard output and standard error, then waits for
// the exit. Cancelling it kills the process.
asio::awaitable<Result<Output>> run(Command cmd, std::string input = {});

}  // namespace vrem::platform::process
