// The data folder's lock, between real processes: a second holder is
// refused, a killed holder leaves the folder free, and a process that
// replaced itself through a restart waits for the folder instead of being
// refused by what is left of its predecessor.
#include "platform/data_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/tmpdir.hpp"

namespace vrem::platform::data_lock {
namespace {

enum Outcome { got = 0, busy = 1, error = 2 };

// A child process that tries to take the folder of `data_home` (with the
// restart marker of `marker_pid` when given), holds it for `hold`, and ends
// with its Outcome.
pid_t taker(const std::string& data_home, std::chrono::milliseconds hold, bool own_marker = false,
            std::string marker = {}) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  if (own_marker) marker = restart_marker();
  if (!marker.empty()) ::putenv(marker.data());
  auto refused = acquire();
  if (refused) ::_exit(refused->busy ? busy : error);
  if (!held()) ::_exit(error);
  vrem::test::write_file(std::filesystem::path(data_home) / ("held-" + std::to_string(::getpid())), "");
  std::this_thread::sleep_for(hold);
  ::_exit(got);
}

int outcome(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the file that a taker writes once it holds the folder.
bool wait_for(const std::filesystem::path& held) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(held)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class DataLockTest : public vrem::test::TempDirTest {
 protected:
  std::string home() const { return tmp.path().string(); }
  // Starts a taker and waits until it holds the folder.
  pid_t holder(std::chrono::milliseconds hold) {
    pid_t pid = taker(home(), hold);
    EXPECT_TRUE(wait_for(tmp.path() / ("held-" + std::to_string(pid))));
    return pid;
  }
};

TEST_F(DataLockTest, SecondTakerIsRefusedUntilTheHolderIsKilled) {
  pid_t first = holder(std::chrono::seconds(60));
  EXPECT_EQ(outcome(taker(home(), {})), busy);
  // A marker that names another process (a child that inherited its
  // parent's) does not make a start wait.
  EXPECT_EQ(outcome(taker(home(), {}, false, "VREM_RESTART_OF=1")), busy);
  ::kill(first, SIGKILL);
  EXPECT_EQ(outcome(first), -1);
  EXPECT_EQ(outcome(taker(home(), {})), got);
}

TEST_F(DataLockTest, ARestartedImageWaitsForTheFolder) {
  // What is left of the predecessor holds the folder for a moment more.
  pid_t left = holder(std::chrono::milliseconds(1500));
  EXPECT_EQ(outcome(taker(home(), {}, true)), got);
  EXPECT_EQ(outcome(left), got);
}

TEST_F(DataLockTest, AFolderThatCannotBeHadIsNoBusyRefusal) {
  vrem::test::write_file(tmp.path() / "com.vrem.client", "a file where the folder should be");
  EXPECT_EQ(outcome(taker(home(), {})), error);
}

}  // namespace
}  // namespace vrem::platform::data_lock
