#include "platform/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"

namespace vrem::platform::data_lock {
namespace {

constexpr const char* kFile = "vrem.lock";
constexpr const char* kRestartVariable = "VREM_RESTART_OF";
// How long a restarted process waits for its predecessor's hold to end.
constexpr auto kRestartWait = std::chrono::seconds(10);
constexpr auto kRetry = std::chrono::milliseconds(50);

std::mutex g_mu;
int g_fd = -1;

// Whether this process image was started by restart() of this very
// process: the marker names our own process id (exec keeps it), never a
// child's. The marker is dropped so that no child inherits it.
bool restarted() {
  const char* marker = std::getenv(kRestartVariable);
  if (!marker) return false;
  bool mine = std::string(marker) == std::to_string(::getpid());
  ::unsetenv(kRestartVariable);
  return mine;
}

}  // namespace

std::optional<Refusal> acquire() {
  std::lock_guard lk(g_mu);
  if (g_fd >= 0) return std::nullopt;
  const bool waits = restarted();
  auto dir = paths::data_dir();
  if (!dir) return Refusal{false, fmt::format("Vrem Client: no data folder: {}", dir.error())};
  const auto path = *dir / kFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return Refusal{false, fmt::format("Vrem Client: cannot open {}: {}", path.string(), std::strerror(errno))};
  const auto deadline = std::chrono::steady_clock::now() + kRestartWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK && waits && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRetry);
      continue;
    }
    ::close(fd);
    if (err != EWOULDBLOCK)
      return Refusal{false, fmt::format("Vrem Client: cannot lock {}: {}", path.string(), std::strerror(err))};
    return Refusal{true, fmt::format("Vrem Client: another Vrem Client process is using the data folder {}; "
                                     "close it first (or give this one a data folder of its own through "
                                     "XDG_DATA_HOME)",
                                     dir->string())};
  }
  g_fd = fd;
  return std::nullopt;
}

bool held() {
  std::lock_guard lk(g_mu);
  return g_fd >= 0;
}

std::string restart_marker() { return fmt::format("{}={}", kRestartVariable, ::getpid()); }

}  // namespace vrem::platform::data_lock
