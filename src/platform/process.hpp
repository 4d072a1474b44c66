#pragma once
// Child processes started from an argument list (never through a shell),
// with their pipes driven by the task pool. A Child that goes away while its
// process still runs kills the process group and reaps it.
#include <asio/awaitable.hpp>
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

  // Waits for the process to end and reaps it.
  asio::awaitable<Result<ExitStatus>> wait();
  // SIGKILL to the process group (no effect once reaped).
  void kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the command to its end: writes `input` to standard input (then end of
// file) while collecting standard output and standard error, then waits for
// the exit. Cancelling it kills the process.
asio::awaitable<Result<Output>> run(Command cmd, std::string input = {});

}  // namespace vrem::platform::process
