/*
 * Checks that child processes receive their input, arguments, environment and folder as given, and
 * that output, exit status and signals come back. Tests of a whole run pass a Command to run() and
 * drive it with block_on(), which yields status, out and err together. Tests that need a live
 * child use Child::spawn() and work its pipes before or after wait(). Failures to start or to
 * write are expected as error values, and a dropped Child must leave no process behind.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace vrem::platform::process {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(Process, TenMegabytesThroughStdinAndStdoutAtOnce) {
  // cat writes back while we are still writing: both pipes fill up unless
  // they are driven concurrently.
  std::string input(10 * 1024 * 1024, '\0');
  // The repeating alphabet makes a lost or swapped chunk show up in the comparison, which a buffer
  // of equal bytes could hide.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = block_on(run(Command{.program = "cat"}, input));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
}

TEST(Process, ExitStatusStderrEnvironmentAndFolder) {
  // ${HOME-unset} prints "unset" only when the variable is absent, not when it is empty, so it
  // proves that nullopt removes HOME.
  Command c = sh("printf '%s|%s|' \"$VREM_SET\" \"${HOME-unset}\"; pwd; echo oops >&2; exit 3");
  c.env = {{"VREM_SET", "value with spaces"}, {"HOME", std::nullopt}};
  c.cwd = "/";
  auto r = block_on(run(c));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.signal);
  EXPECT_EQ(r->out, "value with spaces|unset|/\n");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  auto r = block_on(run(Command{.program = "printf", .args = {"%s\\n", "$HOME; rm -rf /", "'\"*"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "$HOME; rm -rf /\n'\"*\n");
}

TEST(Process, MissingProgramIsAnError) {
  auto r = block_on(run(Command{.program = "vrem-no-such-program"}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("vrem-no-such-program"), std::string::npos);
}

TEST(Process, KilledBySignal) {
  auto r = block_on(run(sh("kill -TERM $$")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_FALSE(r->status.success());
}

TEST(Process, StreamsStdoutLines) {
  auto lines = block_on([]() -> asio::awaitable<std::vector<std::string>> {
    auto c = Child::spawn(sh("printf '{\"a\":1}\\n{\"b\":2}\\nlast'"));
    if (!c) {
      ADD_FAILURE() << c.error();
      co_return std::vector<std::string>{};
    }
    std::vector<std::string> got;
    for (;;) {
      auto l = co_await c->read_line();
      // Both an error and the end of output leave the loop; "last" has no newline and must still
      // arrive before that.
      if (!l || !*l) break;
      got.push_back(**l);
    }
    auto st = co_await c->wait();
    EXPECT_TRUE(st && st->success());
    co_return got;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "last"}));
}

// A write to a child that no longer reads is an error value: when the child
// has already gone, and when it goes while the write waits on a full pipe.
TEST(Process, WritingToAChildThatStoppedReadingFails) {
  struct Case {
    const char* script;
    std::size_t size;
    bool wait_first;
  } cases[] = {{"exit 0", 10, true}, {"head -c 1000 >/dev/null", std::size_t{4} << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto written = block_on([&c]() -> asio::awaitable<Status> {
      auto child = Child::spawn(sh(c.script));
      if (!child) co_return fail(child.error());
      if (c.wait_first) (void)co_await child->wait();
      co_return co_await child->write_stdin(std::string(c.size, 'x'));
    }());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "write to standard input failed: Broken pipe");
  }
}

bool reaped(int pid) {
  // Once reaped the pid is no child of ours any more.
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, DroppingTheChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto c = Child::spawn(sh("sleep 1000"));
    ASSERT_TRUE(c) << c.error();
    pid = c->pid();
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, ATimedOutRunKillsTheProcess) {
  auto start = std::chrono::steady_clock::now();
  auto r = block_on(within(20ms, run(sh("sleep 1000"))));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace vrem::platform::process
