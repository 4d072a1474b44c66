// The process entry: bridge mode when asked for, the application otherwise.
#include <csignal>
#include <span>

#include "app/app.hpp"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone fails with EPIPE, in
  // every mode, instead of ending the process: the bridge ends with status 0
  // when its output is closed, and the application reports the failed write.
  std::signal(SIGPIPE, SIG_IGN);
  std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (auto status = vrem::app::agy_bridge_from_args(args)) return *status;
  return vrem::app::run(args);
}
