#include "mail/mime/html_tree.hpp"

#include <gtest/gtest.h>

#include <gumbo.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "mail/mime/parse.hpp"
#include "mail/mime/render.hpp"
#include "mail/mime/sanitize.hpp"
#include "platform/runtime.hpp"
#include "support/eventually.hpp"
#include "support/tmpdir.hpp"
#include "worker_procs.hpp"

extern char** environ;

namespace vrem::mail {
namespace {

namespace fs = std::filesystem;


// Inputs that make the HTML parser assert or dereference NULL: the two of the
// report, their SVG twins, and every one the fuzzers found.
std::vector<fs::path> killers() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(VREM_TEST_DATA) / "html" / "parser-killers")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string with_html(std::string_view text_part, std::string_view html) {
  std::string m = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  if (text_part.empty()) return m + "Content-Type: text/html; charset=utf-8\r\n\r\n" + std::string(html);
  return m + "Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n" +
         std::string(text_part) + "\r\n--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + std::string(html) +
         "\r\n--B--\r\n";
}

using vrem::test::workers_of;

std::string read(const fs::path& p) { return vrem::test::read_proc_file(p); }

// What a process holds open: each descriptor's number and what it names.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd"))
    fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path()).string();
  return fds;
}
std::vector<int> numbers_of(const std::map<int, std::string>& fds) {
  std::vector<int> numbers;
  for (const auto& [n, target] : fds) numbers.push_back(n);
  return numbers;
}

// The spare worker, started and shut in, and its pid.
pid_t one_ready_worker() {
  html::set_worker_limits(html::worker_limits());  // ends the spare from before
  html::prestart();
  auto w = workers_of(::getpid());
  return w.size() == 1 ? w.front() : -1;
}

// A document the parser needs seconds of CPU for: 300,000 attributes on one
// element (2.9 MB), each compared with those before it.
std::string many_attributes() {
  std::string h = "<p";
  h.reserve(3'000'100);
  char buf[16];
  for (int i = 0; i < 300'000; ++i) {
    std::snprintf(buf, sizeof buf, " a%06d=1", i);
    h += buf;
  }
  return h + ">x</p>";
}

class HtmlWorker : public ::testing::Test {
 protected:
  // One spare, whose process the tests find and end; more are kept the
  // same way.
  void SetUp() override {
    saved_ = html::worker_limits();
    saved_.spares = 1;
    html::set_worker_limits(saved_);
  }
  void TearDown() override { html::set_worker_limits(saved_); }
  // After any failure the next document is parsed by a fresh worker.
  static void expect_alive() {
    auto c = sanitize::sanitize_html("<p>still <b>here</b>", nullptr, {});
    EXPECT_EQ(c.html, "<p>still <b>here</b></p>");
  }
  html::WorkerLimits saved_;
};

TEST_F(HtmlWorker, ParserKillersCostOnlyTheirHtml) {
  auto files = killers();
  ASSERT_GE(files.size(), 2u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string h = read(f);
    EXPECT_FALSE(html::parse(h));  // the worker died on it
    EXPECT_EQ(sanitize::sanitize_html(h, nullptr, {}).html, "");
    EXPECT_TRUE(sanitize::remote_image_urls(h).empty());

    // Beside a text body: shown with it, marked so that it is not stored.
    std::string raw = with_html("plain words", h);
    auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, "plain words");
    EXPECT_FALSE(m->html);
    EXPECT_TRUE(m->html_lost);
    EXPECT_FALSE(m->remote_images_blocked);

    // As the only body: shown as its text, read without the parser, under
    // a line that says its formatting could not be shown.
    std::string only = with_html("", h);
    auto o = parse::parse_message({only.data(), only.size()}, {}, std::nullopt);
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_TRUE(o->text.starts_with("A formatação desta mensagem não pôde ser mostrada.")) << o->text;
    EXPECT_FALSE(o->html);
    EXPECT_TRUE(o->html_lost);
    expect_alive();
  }
  // A readable message is not marked.
  std::string fine = with_html("", "<p>ok</p>");
  auto m = parse::parse_message({fine.data(), fine.size()}, {}, std::nullopt);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->html_lost);
}

// The time bound counts the worker's CPU time: a document that spins is
// ended there, whatever the load; the call itself ends well before the
// wall-clock backstop.
TEST_F(HtmlWorker, CpuBoundEndsTheParseNotTheProcess) {
  std::string big = many_attributes();
  html::set_worker_limits({.base = std::chrono::milliseconds(1), .per_mib = std::chrono::milliseconds(0), .spares = 1});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(html::parse(big));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HTML parser worker ended (past its CPU time of 1 ms)"), std::string::npos) << err;
  html::set_worker_limits(saved_);
  expect_alive();
}

// A worker that does not run at all (stopped) is ended by the wall clock.
TEST_F(HtmlWorker, WallBackstopEndsAStoppedWorker) {
  html::set_worker_limits(
      {.wall_base = std::chrono::seconds(5), .wall_per_mib = std::chrono::milliseconds(0), .spares = 1});
  pid_t w = one_ready_worker();
  ASSERT_GT(w, 0);
  ASSERT_EQ(::kill(w, SIGSTOP), 0);
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(html::parse("<p>x"));
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HTML parser worker ended (no answer within 5000 ms)"), std::string::npos) << err;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(60));
  html::set_worker_limits(saved_);
  expect_alive();
}

// A worker killed while idle costs no document: the next one goes to a new
// worker, silently.
TEST_F(HtmlWorker, WorkerKilledWhileIdleIsReplaced) {
  pid_t w = one_ready_worker();
  ASSERT_GT(w, 0);
  ASSERT_EQ(::kill(w, SIGKILL), 0);
  // Gone once its last thread has ended (a dead thread group leader waits
  // for the others, which still hold the descriptors).
  ASSERT_TRUE(vrem::test::eventually([&] {
    std::string status = read(fs::path("/proc") / std::to_string(w) / "status");
    return status.empty() || (status.find("State:\tZ") != std::string::npos &&
                              status.find("Threads:\t1\n") != std::string::npos);
  }));
  testing::internal::CaptureStderr();
  auto c = sanitize::sanitize_html("<p>after <b>kill</b>", nullptr, {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.html, "<p>after <b>kill</b></p>");
  EXPECT_EQ(err, "");
}

// Gone, or dead and not yet reaped by whoever took it over.
bool gone(pid_t p) {
  std::string status = read(fs::path("/proc") / std::to_string(p) / "status");
  return status.empty() || status.find("State:\tZ") != std::string::npos;
}

// Workers are children of one fork server that the client started, which
// holds nothing of the client: /dev/null, its standard error, its two order
// sockets and the descriptor its children's ends are read from, and no
// variable of the client's environment. Killed (its spare dies with it), it
// costs no document: the next one goes to a worker of a new server,
// silently.
TEST_F(HtmlWorker, ForkServerKilledIsStartedAgain) {
  pid_t w = one_ready_worker();
  ASSERT_GT(w, 0);
  auto servers = vrem::test::fork_servers_of(::getpid());
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers.front();
  fs::path proc = fs::path("/proc") / std::to_string(server);
  std::map<int, std::string> fds = open_descriptors(server);
  std::vector<int> numbers = numbers_of(fds);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_TRUE(fds[3].starts_with("socket:")) << fds[3];  // forks
  EXPECT_TRUE(fds[4].starts_with("socket:")) << fds[4];  // reaps
  EXPECT_EQ(fds[5], "anon_inode:[signalfd]");            // its children's ends
  std::string env = read(proc / "environ");
  EXPECT_TRUE(env.starts_with("VREM_HTML_FORKS=" + std::to_string(::getpid()) + '\0')) << env;
  for (const char* name : {"PATH=", "HOME="}) EXPECT_EQ(env.find(name), std::string::npos) << env;
  EXPECT_EQ(read(proc / "oom_score_adj"), "1000\n");

  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(vrem::test::eventually([&] { return gone(w); }));
  testing::internal::CaptureStderr();
  auto c = sanitize::sanitize_html("<p>after <b>the server</b>", nullptr, {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.html, "<p>after <b>the server</b></p>");
  EXPECT_EQ(err, "");
  auto now = vrem::test::fork_servers_of(::getpid());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), server);
  EXPECT_TRUE(gone(server));
  expect_alive();
}

// With two spares kept, documents opened one after another each take one
// (the oldest), which is ended once it has answered; both are forked again.
TEST_F(HtmlWorker, SparesKeptAreEachGivenOneDocument) {
  html::WorkerLimits two = saved_;
  two.spares = 2;
  html::set_worker_limits(two);
  html::prestart();
  auto both = [] { return workers_of(::getpid()).size() == 2; };
  ASSERT_TRUE(vrem::test::eventually(both));
  std::vector<pid_t> before = workers_of(::getpid());
  for (int i = 0; i < 2; ++i) {
    auto tree = html::parse("<p>one of <b>two</b>");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->records.empty());
  }
  ASSERT_TRUE(vrem::test::eventually([&] {
    auto now = workers_of(::getpid());
    return now.size() == 2 && std::none_of(now.begin(), now.end(), [&](pid_t p) {
             return std::find(before.begin(), before.end(), p) != before.end();
           });
  }));
  expect_alive();
}

// A server killed while one of its workers parses costs that document its
// HTML (one line tells why) and nothing more.
TEST_F(HtmlWorker, ForkServerKilledDuringAParseCostsOnlyThatDocument) {
  const std::string slow = many_attributes();
  std::atomic<bool> parsed{true};
  testing::internal::CaptureStderr();
  std::thread t([&] { parsed = html::parse(slow).has_value(); });
  // Its worker, once it has spent CPU time on the document.
  pid_t server = -1;
  bool parsing = vrem::test::eventually(
      [&] {
        auto servers = vrem::test::fork_servers_of(::getpid());
        for (pid_t w : workers_of(::getpid())) {
          std::string stat = read(fs::path("/proc") / std::to_string(w) / "stat");
          auto close = stat.rfind(')');
          if (close == std::string::npos || servers.size() != 1) continue;
          std::istringstream rest(stat.substr(close + 2));
          std::string field;
          long ticks = 0;
          for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
          if (ticks >= ::sysconf(_SC_CLK_TCK) / 5) {
            server = servers.front();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60));
  if (parsing) ::kill(server, SIGKILL);
  t.join();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parsing) << "the worker never got to the document";
  EXPECT_FALSE(parsed);
  EXPECT_NE(err.find("HTML parser worker ended"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  expect_alive();
}

#if !defined(__SANITIZE_ADDRESS__) && !(defined(__has_feature) && __has_feature(address_sanitizer))
TEST_F(HtmlWorker, MemoryBoundEndsTheParseNotTheProcess) {
  std::string big;
  while (big.size() < (4u << 20)) big += "<div title=\"a long attribute value\"><span>x</span></div>";
  html::set_worker_limits({.memory = std::size_t{8} << 20, .spares = 1});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(html::parse(big));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HTML parser worker ended (past its memory bound of 8 MiB for " + std::to_string(big.size()) +
                     " bytes of HTML)"),
            std::string::npos)
      << err;
  html::set_worker_limits(saved_);
  EXPECT_TRUE(html::parse(big));
}
#endif

// The worker holds nothing of its client but its socket and shared memory,
// writes no core, and is the first process the kernel ends when memory runs
// out.
TEST_F(HtmlWorker, HoldsOnlyItsOwnDescriptorsAndNoCore) {
  int stray = ::socket(AF_INET, SOCK_STREAM, 0);  // without close-on-exec, like the client's connections
  ASSERT_GE(stray, 0);
  pid_t w = one_ready_worker();
  ::close(stray);
  ASSERT_GT(w, 0);
  fs::path proc = fs::path("/proc") / std::to_string(w);
  std::map<int, std::string> fds = open_descriptors(w);
  std::vector<int> numbers = numbers_of(fds);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_TRUE(fds[3].starts_with("socket:")) << fds[3];
  EXPECT_TRUE(fds[4].starts_with("/memfd:vrem-html-in")) << fds[4];
  EXPECT_TRUE(fds[5].starts_with("/memfd:vrem-html-out")) << fds[5];
  EXPECT_NE(read(proc / "limits").find("Max core file size        0                    0"), std::string::npos)
      << read(proc / "limits");
  EXPECT_EQ(read(proc / "oom_score_adj"), "1000\n");
}

// The worker dies with its client, even in the middle of a long parse. The
// client is this test run again in another process.
TEST(HtmlWorkerClient, WorkerEndsWithTheClient) {
  if (std::getenv("VREM_TEST_HTML_CLIENT")) {
    // The client: tells the test on descriptor 3 that it is parsing.
    (void)!::write(3, "parsing", 7);
    (void)html::parse(many_attributes());
    std::_Exit(0);
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 3);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string filter = "--gtest_filter=HtmlWorkerClient.WorkerEndsWithTheClient";
  char arg0[] = "html-client";
  char* argv[] = {arg0, filter.data(), nullptr};
  std::vector<std::string> env_text{"VREM_TEST_HTML_CLIENT=1"};
  std::vector<char*> env{env_text[0].data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t client = -1;
  ASSERT_EQ(::posix_spawn(&client, "/proc/self/exe", &fa, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char buf[8] = {};
  ASSERT_EQ(::read(out[0], buf, 7), 7);
  EXPECT_STREQ(buf, "parsing");
  // Its worker, once it has spent a second of CPU on the document: parsing.
  pid_t worker = -1;
  auto cpu_ticks = [](pid_t p) {
    std::string stat = read(fs::path("/proc") / std::to_string(p) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0L;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  };
  // (The other is the spare, started while the document is parsed.)
  bool parsing = vrem::test::eventually(
      [&] {
        for (pid_t w : workers_of(client))
          if (cpu_ticks(w) >= ::sysconf(_SC_CLK_TCK)) {
            worker = w;
            return true;
          }
        return false;
      },
      std::chrono::seconds(60));
  ::kill(client, SIGKILL);
  int st = 0;
  ::waitpid(client, &st, 0);
  ::close(out[0]);
  ASSERT_TRUE(parsing) << "the client's worker never got to the document";
  auto gone = [&] {
    std::string stat = read(fs::path("/proc") / std::to_string(worker) / "stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  };
  EXPECT_TRUE(vrem::test::eventually(gone, std::chrono::seconds(1)));
}

// The client's side of StartsWhereTheKernelRunsNoMemoryFile, as the first
// process of a pid namespace of its own: "skip: REASON" on descriptor 3 when
// the setting cannot be made there.
void client_refusing_memory_files() {
  auto skip = [](std::string why) {
    why = "skip: " + why;
    (void)!::write(3, why.data(), why.size());
    std::_Exit(0);
  };
  {
    std::ofstream f("/proc/sys/vm/memfd_noexec");
    f << "2\n";
    f.flush();
    if (!f) skip("vm.memfd_noexec cannot be set in a pid namespace here");
  }
  int probe = ::memfd_create("probe", MFD_CLOEXEC | 0x0010U /* MFD_EXEC */);
  if (probe >= 0 || errno != EACCES) skip("vm.memfd_noexec=2 does not refuse executable memory files here");
  // This process as /proc (of the namespace above) numbers it.
  pid_t self = std::stoi(fs::read_symlink("/proc/self").string());

  html::WorkerLimits one_spare = html::worker_limits();
  one_spare.spares = 1;
  html::set_worker_limits(one_spare);
  html::prestart();
  auto w = workers_of(self);
  ASSERT_EQ(w.size(), 1u);
  fs::path proc = fs::path("/proc") / std::to_string(w.front());
  std::string status = read(proc / "status");
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  // The program is mapped from its sealed memory file, and the descriptor
  // the loader read it from is gone.
  EXPECT_NE(read(proc / "maps").find("/memfd:vrem-html-worker"), std::string::npos) << read(proc / "maps");
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sanitize::sanitize_html("<p>doc <b>answer</b>", nullptr, {}).html, "<p>doc <b>answer</b></p>");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A program that names no loader cannot start here: the log says so
  // once, however many messages are opened.
  vrem::test::TempDir tmp("noexec");
  html::set_worker_program(tmp.write("static-program", "\x7f" "ELF, but no loader").string());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sanitize::sanitize_html("<p>x", nullptr, {}).html, "");
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "HTML parser worker could not start (the kernel runs no memory file and the program names "
                           "no loader); the message is shown without its HTML";
  auto first = err.find(line);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  html::set_worker_program("");
}

// Where the kernel refuses to run memory files (vm.memfd_noexec=2, set for a
// pid namespace and those below it), the worker starts all the same, from
// its sealed memory file, and is shut in as anywhere. The client is this
// test run again in a new pid namespace.
TEST(HtmlWorkerClient, StartsWhereTheKernelRunsNoMemoryFile) {
  if (std::getenv("VREM_TEST_NOEXEC_CLIENT")) return client_refusing_memory_files();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string filter = "--gtest_filter=HtmlWorkerClient.StartsWhereTheKernelRunsNoMemoryFile";
  char arg0[] = "noexec-client";
  char brief[] = "--gtest_brief=1";
  char* argv[] = {arg0, filter.data(), brief, nullptr};
  std::vector<std::string> env_text{"VREM_TEST_NOEXEC_CLIENT=1"};
  std::vector<char*> env{env_text[0].data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  // A fork into a new pid namespace that only sets its descriptor and execs.
  pid_t client = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (client == 0) {
    if (::dup2(out[1], 3) == 3) ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  int clone_errno = errno;
  ::close(out[1]);
  if (client < 0) {
    ::close(out[0]);
    GTEST_SKIP() << "no pid namespace can be made here: " << std::strerror(clone_errno);
  }
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(client, &st, 0), client);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the client in the namespace failed (status " << st << ")";
}

// ---- stand-ins: workers that a document has taken over ----------------------

// Processes of this machine whose command line begins with `prefix` (its
// arguments separated by NULs).
std::vector<pid_t> processes_running(std::string_view prefix) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read(e.path() / "cmdline").starts_with(prefix)) out.push_back(std::stoi(name));
  }
  return out;
}

// Each test starts the stand-in with its role; the real worker comes back
// afterwards.
class HtmlStandIn : public HtmlWorker {
 protected:
  void TearDown() override {
    html::set_worker_program("");
    HtmlWorker::TearDown();
  }
  static void stand_in(std::vector<std::string> args) { html::set_worker_program(VREM_HTML_STAND_IN, std::move(args)); }
  // The stand-in serving now, once it has answered and gone back to the pool.
  static pid_t pooled() {
    auto w = workers_of(::getpid());
    return w.size() == 1 ? w.front() : -1;
  }
};

// A worker's child in a session of its own keeps the worker's standard error
// open after the worker has been ended: the message is answered without its
// HTML within the worker's bound all the same, and the next one parses.
TEST_F(HtmlStandIn, ChildHoldingStandardErrorDelaysNothing) {
  html::set_worker_limits(
      {.wall_base = std::chrono::seconds(3), .wall_per_mib = std::chrono::milliseconds(0), .spares = 1});
  stand_in({"hold-stderr"});
  std::string raw = with_html("plain words", "<p>rich <b>words</b>");
  std::promise<decltype(parse::parse_message(parse::Bytes{}, {}, std::nullopt))> answered;
  auto got = answered.get_future();
  testing::internal::CaptureStderr();
  std::thread reader([&] { answered.set_value(parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt)); });
  bool in_time = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The holders are ended in any case: that is what lets a stuck read return.
  std::string holder_line("vrem-html-worker\0hold-stderr\0", 29);
  for (pid_t p : processes_running(holder_line)) ::kill(p, SIGKILL);
  reader.join();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(in_time) << "no answer within 60 s";
  auto m = got.get();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->text, "plain words");
  EXPECT_FALSE(m->html);
  EXPECT_TRUE(m->html_lost);
  EXPECT_NE(err.find("HTML parser worker ended (no answer within 3000 ms)"), std::string::npos) << err;
  html::set_worker_program("");
  html::set_worker_limits(saved_);
  expect_alive();
}

// The client takes the records it was answered, not the file the worker
// grew (as far as its bound lets it).
TEST_F(HtmlStandIn, GrownRecordsFileIsNotMapped) {
  stand_in({"grown-file"});
  auto tree = html::parse("<p>grown");
  ASSERT_TRUE(tree);
  auto tag = static_cast<std::uint16_t>(GUMBO_TAG_P);
  std::string p = std::string("E\0\0", 3) + std::string(reinterpret_cast<const char*>(&tag), 2) +
                  std::string(8, '\0') + "T" + std::string("\5\0\0\0", 4) + "grownX";
  EXPECT_EQ(tree->records, p);
  std::size_t mapped = 0;
  std::istringstream maps(read("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    if (line.find("vrem-html-out") == std::string::npos) continue;
    std::size_t from = 0, to = 0;
    std::sscanf(line.c_str(), "%zx-%zx", &from, &to);
    mapped += to - from;
  }
  EXPECT_LE(mapped, std::size_t{1} << 20) << "bytes of the records file mapped";
}

// Records far past what the document accounts for are not copied: the
// worker is ended and the message shown without its HTML.
TEST_F(HtmlStandIn, AnswerLargerThanTheDocumentAccountsForEndsTheWorker) {
  stand_in({"large-answer"});
  html::prestart();
  pid_t w = pooled();
  ASSERT_GT(w, 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(html::parse("<p>small"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HTML parser worker ended (records past their bound: an answer of 67108864 bytes for 8 bytes "
                     "of HTML); the message is shown without its HTML"),
            std::string::npos)
      << err;
  auto now = workers_of(::getpid());
  EXPECT_EQ(std::find(now.begin(), now.end(), w), now.end()) << "the worker is still there";
  html::set_worker_program("");
  expect_alive();
}

// An answer of exactly the most records the client takes for its document
// is read, attribute after attribute, and cleaned; one byte more is refused
// unread.
TEST_F(HtmlStandIn, AnswerAtTheBoundIsTakenAndNoMore) {
  struct Case {
    const char* more;
    const char* html;
    const char* why;
  } const cases[] = {
      {"0", "<p>at the bound</p>", ""},
      {"1", "", "HTML parser worker ended (records past their bound: an answer of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    stand_in({"at-bound", c.more});
    testing::internal::CaptureStderr();
    auto clean = sanitize::sanitize_html("<p>small", nullptr, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clean.html, c.html);
    if (*c.why)
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
  html::set_worker_program("");
  expect_alive();
}

// Workers that never answer hold nothing but their own documents: with more
// of them stuck than the blocking pool has threads, a message opened next is
// shown with its HTML while they still wait.
TEST_F(HtmlStandIn, StuckWorkersHoldNoSharedThread) {
  html::set_worker_limits(
      {.wall_base = std::chrono::seconds(600), .wall_per_mib = std::chrono::milliseconds(0), .spares = 1});
  stand_in({"stuck"});
  auto stuck_raw = std::make_shared<const std::string>(with_html("stuck words", "<p>stuck <b>words</b>"));
  using Opened = std::future<Result<shared::mail::MailMessage>>;
  std::vector<Opened> stuck;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 16; ++i)
    stuck.push_back(asio::co_spawn(platform::executor(), service::render(stuck_raw, {}, nullptr), asio::use_future));
  auto stuck_workers = [] {
    std::vector<pid_t> out;
    for (pid_t w : workers_of(::getpid()))
      if (read(fs::path("/proc") / std::to_string(w) / "cmdline") == std::string("vrem-html-worker\0stuck\0", 23))
        out.push_back(w);
    return out;
  };
  bool all_stuck = vrem::test::eventually([&] { return stuck_workers().size() >= 16; }, std::chrono::seconds(60));
  html::set_worker_program("");
  auto raw = std::make_shared<const std::string>(with_html("plain words", "<p>rich <b>words</b>"));
  Opened next = asio::co_spawn(platform::executor(), service::render(raw, {}, nullptr), asio::use_future);
  bool in_time = next.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::size_t still_waiting = 0;
  for (auto& f : stuck) still_waiting += f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // The stuck ones are ended in any case; their messages are shown with
  // their text alone. A worker may be ended before its document was sent to
  // it, and that document then goes once more to a new worker: one that never
  // comes up, so that it too is shown without its HTML.
  stand_in({"noisy"});
  for (pid_t p : stuck_workers()) ::kill(p, SIGKILL);
  for (auto& f : stuck) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto m = f.get();
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->text, "stuck words");
    EXPECT_TRUE(m->html_lost);
  }
  html::set_worker_program("");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_stuck) << "16 workers never held their documents\n" << err;
  ASSERT_TRUE(in_time) << "the next message was not shown within 60 s\n" << err;
  EXPECT_EQ(still_waiting, 16u);
  auto m = next.get();
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->html, std::optional<std::string>("<p>rich <b>words</b></p>"));
  EXPECT_FALSE(m->html_lost);
  html::set_worker_limits(saved_);
  expect_alive();
}

// What a worker writes on standard error reaches the log escaped.
TEST_F(HtmlStandIn, WorkerLinesReachTheLogEscaped) {
  stand_in({"noisy"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(html::parse("<p>x"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(exit 1: \\x1b[31mred\\x07\\x0d)"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find('\a'), std::string::npos);
  EXPECT_EQ(err.find("second line"), std::string::npos);
}

// A worker shuts itself in before it takes a document: it has no variable of
// the client's environment, no new privileges and a system-call filter; a
// stand-in that starts up the same way and then tries to reach out is
// refused each time, and its document is answered or shown without its HTML.
TEST_F(HtmlStandIn, WorkerTakenOverReachesNothing) {
  ::setenv("VREM_TEST_CLIENT_SECRET", "not for the worker", 1);
  pid_t real = one_ready_worker();
  ASSERT_GT(real, 0);
  fs::path proc = fs::path("/proc") / std::to_string(real);
  std::string status = read(proc / "status");
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  std::string env = read(proc / "environ");
  std::vector<std::string> names;
  for (std::size_t at = 0; at < env.size();) {
    auto end = env.find('\0', at);
    std::string var = env.substr(at, end - at);
    std::string name = var.substr(0, var.find('='));
    if (!name.ends_with("SAN_OPTIONS")) names.push_back(name);  // a sanitizer's runtime reads its own
    at = end == std::string::npos ? env.size() : end + 1;
  }
  // The one variable its fork server was started with (what the kernel
  // shows is the environment of the exec, which a fork keeps).
  EXPECT_EQ(names, std::vector<std::string>{"VREM_HTML_FORKS"});
  ::unsetenv("VREM_TEST_CLIENT_SECRET");

  enum Outcome { Answered, Ended };
  // The wall-clock backstop for the rows that spin until their CPU time is
  // up: far past it, so that on a loaded machine, where the stand-in gets a
  // small share of a core, the CPU bound comes first.
  constexpr std::chrono::minutes kSpinning{4};
  struct Case {
    const char* call;
    Outcome outcome;
    const char* why = "";  // in the line that tells how the worker ended
    std::chrono::milliseconds wall{0};  // the wall bound when not the default
  };
  const Case calls[] = {
      {"open", Answered},     {"openat", Answered},           {"openat2", Answered},
      {"creat", Answered},    {"socket", Answered},           {"socketpair", Answered},
      {"connect", Answered},  {"ptrace", Answered},           {"process_vm_readv", Answered},
      {"fork", Answered},     {"process_vm_writev", Answered}, {"vfork", Answered},
      {"clone", Answered},    {"clone3", Answered},           {"execve", Answered},
      {"execveat", Answered},
      // A second thread, which would run outside the filter had it been
      // started before it: its stack (MAP_STACK) is no mapping the worker
      // makes, and the clone that would follow is refused (rows above).
      {"thread", Ended, "signal 31"},
      // Its bounds: the CPU limit is not raised (the stand-in then spins
      // until it is ended), the document's file cannot grow, the records
      // file only to the document's bound.
      {"cpu-limit", Ended, "past its CPU time of 2000 ms", kSpinning},
      {"cpu-signal-ignored", Ended, "past its CPU time of 2000 ms", kSpinning},
      {"grow-document", Answered},
      {"grow-records", Ended, "signal 25"},
      // Outside the calls the parse loop makes: the filter ends the worker.
      {"kill", Ended, "signal 31"},
      {"client-clock", Ended, "signal 31"},
      {"futex-shared", Ended, "signal 31"},
      {"madvise", Ended, "signal 31"},
      // The loop's calls with arguments it never passes.
      {"send-oob", Ended, "signal 31"},
      {"mremap-fixed", Ended, "signal 31"},
      {"mremap-dontunmap", Ended, "signal 31"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    html::WorkerLimits limits = saved_;
    if (c.wall.count()) limits.wall_base = c.wall;
    html::set_worker_limits(limits);
    stand_in({"try", c.call});
    testing::internal::CaptureStderr();
    auto clean = sanitize::sanitize_html("<p>doc <b>answer</b>", nullptr, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("escaped"), std::string::npos) << err;
    if (c.outcome == Answered) {
      EXPECT_EQ(clean.html, "<p>doc <b>answer</b></p>");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(clean.html, "");
      EXPECT_NE(err.find(std::string("HTML parser worker ended (") + c.why), std::string::npos) << err;
      EXPECT_NE(err.find("the message is shown without its HTML"), std::string::npos) << err;
    }
  }
}

// Every thread of a running worker is under the filter, and the worker is
// its own small program, run from the client's memory: none of the client's
// libraries is mapped.
TEST_F(HtmlWorker, EveryThreadFilteredAndNoClientLibrary) {
  pid_t w = one_ready_worker();
  ASSERT_GT(w, 0);
  fs::path proc = fs::path("/proc") / std::to_string(w);
  std::string exe = fs::read_symlink(proc / "exe").string();
  EXPECT_TRUE(exe.starts_with("/memfd:vrem-html-worker")) << exe;
  int threads = 0;
  for (const auto& t : fs::directory_iterator(proc / "task")) {
    ++threads;
    std::string status = read(t.path() / "status");
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << t.path() << "\n" << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << t.path() << "\n" << status;
  }
  EXPECT_EQ(threads, 1);
  std::string maps = read(proc / "maps");
  ASSERT_NE(maps.find("libgumbo"), std::string::npos) << maps;
  for (const char* lib : {"libgtk", "libwebkit", "libjavascriptcore", "libglib", "libgobject", "libcurl", "libsecret",
                          "libsqlite3", "libgmime"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << "\n" << maps;
}

// A worker that holds a second thread when it shuts itself in (as a library
// that starts one would leave it) refuses to go on: the message is shown
// without its HTML.
TEST_F(HtmlStandIn, SecondThreadBeforeTheFilterFailsClosed) {
  stand_in({"thread-first"});
  std::string raw = with_html("plain words", "<p>rich <b>words</b>");
  testing::internal::CaptureStderr();
  auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->text, "plain words");
  EXPECT_FALSE(m->html);
  EXPECT_TRUE(m->html_lost);
  EXPECT_EQ(err.find("escaped"), std::string::npos) << err;
  EXPECT_NE(err.find("HTML parser worker could not start (exit 1: no sandbox (2 threads))"), std::string::npos) << err;
}

// Each message opened goes to a worker that has seen no other document.
TEST_F(HtmlStandIn, EachWorkerSeesOneDocument) {
  stand_in({"count"});
  testing::internal::CaptureStderr();
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(sanitize::sanitize_html("<p>message " + std::to_string(i), nullptr, {}).html);
  std::string err = testing::internal::GetCapturedStderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], "<p>message " + std::to_string(i) + "</p>");
  EXPECT_EQ(err, "");
}

TEST_F(HtmlWorker, ConcurrentDocumentsEachGetTheirOwnTree) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 20; ++k)
        got[i] = sanitize::sanitize_html("<p>n" + std::to_string(i) + "</p>", nullptr, {}).html;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "<p>n" + std::to_string(i) + "</p>");
}

// ---- honest documents, the workers' memory, threads and starts ---------------

// A report as sqlite3 -html writes its rows (one cell a line), inside the
// table a cron job's mail puts them in: three nodes for each cell and its
// line, the costliest tree honest mail makes.
std::string report_table(std::size_t bytes) {
  std::string h = "<html><body><p>Daily report</p>\n<table border=\"1\">\n<TR><TH>id</TH>\n<TH>state</TH>\n"
                  "<TH>n</TH>\n<TH>note</TH>\n</TR>\n";
  for (int r = 0; h.size() < bytes; ++r)
    h += "<TR><TD>" + std::to_string(r) + "</TD>\n<TD>" + (r % 3 ? "ok" : "x") + "</TD>\n<TD>" +
         std::to_string(r % 10) + "</TD>\n<TD></TD>\n</TR>\n";
  return h + "</table>\n</body></html>\n";
}

TEST_F(HtmlWorker, ReportTableKeepsItsHtml) {
  std::string table = report_table(3'000'000);
  for (bool text_part : {true, false}) {
    SCOPED_TRACE(text_part ? "beside a text body" : "as the only body");
    std::string raw = with_html(text_part ? "the report" : "", table);
    testing::internal::CaptureStderr();
    auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(err, "");
    EXPECT_FALSE(m->html_lost);
    ASSERT_TRUE(m->html);
    EXPECT_NE(m->html->find("<td>12345</td>"), std::string::npos);
    if (text_part) {
      EXPECT_EQ(m->text, "the report");
    } else {
      EXPECT_TRUE(m->text.starts_with("Daily report\nid state n note\n0 x 0\n")) << m->text.substr(0, 200);
      EXPECT_NE(m->text.find("\n12345 x 5\n"), std::string::npos);
    }
  }
}

// HTML whose worker could not parse it is read without the parser: the
// message is shown as its text.
TEST_F(HtmlStandIn, HtmlLostIsShownAsItsText) {
  stand_in({"noisy"});  // no worker comes up
  struct Case {
    const char* html;
    const char* text;
  } const cases[] = {
      {"<p>Olá <b>mundo</b></p><p>dois</p>", "Olá mundo\ndois"},
      {"a<br>b<BR/>c", "a\nb\nc"},
      {"<script>x()</script><STYLE>p{}</style><title>t</title>fim", "fim"},
      {"<!-- note -->a &amp; b &lt;c&gt; &#233;&#xE9; &bogus; &#0; x", "a & b <c> éé &bogus; \xEF\xBF\xBD x"},
      {"<pre>a  b\n c</pre>  d   e", "a  b\n c\nd e"},
      {"1 < 2 and <3", "1 < 2 and <3"},
      {"<script>never closed <b>bold</b>", "never closed bold"},
      {"<TABLE><TR><TD>1</TD><TD>2</TD></TR><TR><TD>3</TD></TR></TABLE>", "1 2\n3"},
      {"<a href='x>y'>link</a> end", "y'>link end"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(parse::html_to_text(c.html), c.text);
    std::string raw = with_html("", c.html);
    auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->text, std::string(parse::kFormattingLost) + "\n\n" + c.text);
    EXPECT_FALSE(m->html);
    EXPECT_TRUE(m->html_lost);
  }
  (void)testing::internal::GetCapturedStderr();
}

// What the memory bounds of the workers that run at once may add up to.
std::size_t all_workers_cap() {
  auto all = static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return std::min(std::size_t{2} << 30, all / 4);
}

// Stand-ins that hold their documents and never answer.
std::vector<pid_t> stuck_workers() {
  std::vector<pid_t> out;
  for (pid_t w : workers_of(::getpid()))
    if (read(fs::path("/proc") / std::to_string(w) / "cmdline") == std::string("vrem-html-worker\0stuck\0", 23))
      out.push_back(w);
  return out;
}

using Opened = std::future<Result<shared::mail::MailMessage>>;

Opened open_message(std::shared_ptr<const std::string> raw) {
  return asio::co_spawn(platform::executor(), service::render(std::move(raw), {}, nullptr), asio::use_future);
}

// What the large documents held by stuck workers come to once those are
// killed: one first, then (once a document waiting for room got its tree,
// or after 60 s) the rest; whether one waiting was served, and how many
// stuck workers were left at that point.
struct Released {
  std::vector<std::optional<Result<shared::mail::MailMessage>>> got;
  bool fourth = false;
  std::size_t stuck_then = 0;
};
Released release_stuck(std::vector<Opened>& opened) {
  Released r;
  r.got.resize(opened.size());
  auto collect = [&] {
    for (std::size_t i = 0; i < opened.size(); ++i)
      if (!r.got[i] && opened[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        r.got[i] = opened[i].get();
  };
  auto held = stuck_workers();
  if (!held.empty()) ::kill(held.front(), SIGKILL);
  r.fourth = vrem::test::eventually(
      [&] {
        collect();
        return std::any_of(r.got.begin(), r.got.end(), [](const auto& m) { return m && *m && (*m)->html; });
      },
      std::chrono::seconds(60));
  r.stuck_then = stuck_workers().size();
  for (pid_t p : stuck_workers()) ::kill(p, SIGKILL);
  vrem::test::eventually([&] {
    collect();
    return std::all_of(r.got.begin(), r.got.end(), [](const auto& m) { return m.has_value(); });
  }, std::chrono::seconds(60));
  return r;
}

// Large documents that hold the workers' memory, and one more that does not
// fit beside them, hold back no small message; the one waiting is served as
// soon as a worker before it has made room for it.
TEST_F(HtmlStandIn, DocumentThatDoesNotFitHoldsBackNoOther) {
  html::WorkerLimits limits = saved_;
  limits.memory = all_workers_cap() / 4;  // three of these fit beside the spare, a fourth does not
  limits.wall_base = std::chrono::seconds(600);
  limits.wall_per_mib = std::chrono::milliseconds(0);
  html::set_worker_limits(limits);
  stand_in({"stuck"});
  auto large = std::make_shared<const std::string>(with_html("large words", "<p>" + std::string(5u << 20, 'x')));
  testing::internal::CaptureStderr();
  std::vector<Opened> opened;
  for (int i = 0; i < 4; ++i) opened.push_back(open_message(large));
  bool three = vrem::test::eventually([] { return stuck_workers().size() >= 3; }, std::chrono::seconds(60));
  html::set_worker_program("");
  auto small = open_message(std::make_shared<const std::string>(with_html("plain words", "<p>rich <b>words</b>")));
  bool small_in_time = small.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::size_t still_stuck = stuck_workers().size();
  std::size_t waiting = 0;
  for (auto& f : opened) waiting += f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // One stuck worker ended: the fourth document gets its room, before any
  // other is ended, and is parsed by the real worker.
  auto [got, fourth, stuck_then] = release_stuck(opened);
  std::size_t with_html_count = 0;
  for (const auto& m : got) {
    ASSERT_TRUE(m) << "a large message was never answered";
    ASSERT_TRUE(m->has_value()) << m->error();
    EXPECT_EQ((*m)->text, "large words");
    with_html_count += (*m)->html.has_value();
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(three) << "three large documents never held their workers\n" << err;
  ASSERT_TRUE(small_in_time) << "the small message was not shown within 60 s\n" << err;
  auto m = small.get();
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->html, std::optional<std::string>("<p>rich <b>words</b></p>"));
  EXPECT_EQ(still_stuck, 3u) << "the fourth document did not wait for room";
  EXPECT_EQ(waiting, 4u);
  EXPECT_TRUE(fourth) << "the waiting document was not served once room was made for it\n" << err;
  EXPECT_EQ(stuck_then, 2u);
  // The fourth gets its tree; so may the document of the worker killed first,
  // when that worker had not yet read all of it (it then goes once to a new
  // worker, here a real one), but never the two killed while they held theirs.
  EXPECT_GE(with_html_count, 1u);
  EXPECT_LE(with_html_count, 2u);
}

// Messages opened one after another while a large document waits for
// memory: each takes the spare and has the next one started while it is
// parsed, and none of those spares takes the room the waiting document is
// owed: it is served as soon as a worker before it has ended.
TEST_F(HtmlStandIn, SparesStartedEarlyDelayNoWaitingDocument) {
  html::WorkerLimits limits = saved_;
  limits.memory = all_workers_cap() / 4;  // three of these fit beside the spare, a fourth does not
  limits.wall_base = std::chrono::seconds(600);
  limits.wall_per_mib = std::chrono::milliseconds(0);
  html::set_worker_limits(limits);
  stand_in({"stuck"});
  auto large = std::make_shared<const std::string>(with_html("large words", "<p>" + std::string(5u << 20, 'x')));
  testing::internal::CaptureStderr();
  std::vector<Opened> opened;
  for (int i = 0; i < 4; ++i) opened.push_back(open_message(large));
  bool three = vrem::test::eventually([] { return stuck_workers().size() >= 3; }, std::chrono::seconds(60));
  html::set_worker_program("");
  auto small = std::make_shared<const std::string>(with_html("plain words", "<p>rich <b>words</b>"));
  int small_with_html = 0;
  bool small_in_time = true;
  for (int i = 0; i < 6 && small_in_time; ++i) {
    auto one = open_message(small);
    small_in_time = one.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (small_in_time) {
      auto m = one.get();
      small_with_html += m && m->html == std::optional<std::string>("<p>rich <b>words</b></p>");
    }
  }
  std::size_t still_stuck = stuck_workers().size();
  std::size_t waiting = 0;
  for (auto& f : opened) waiting += f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  auto [got, fourth, stuck_then] = release_stuck(opened);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(three) << "three large documents never held their workers\n" << err;
  ASSERT_TRUE(small_in_time) << "a small message was not shown within 60 s\n" << err;
  EXPECT_EQ(small_with_html, 6);
  EXPECT_EQ(still_stuck, 3u);
  EXPECT_EQ(waiting, 4u) << "the fourth document did not wait for room";
  EXPECT_TRUE(fourth) << "the waiting document was not served once room was made for it\n" << err;
  EXPECT_EQ(stuck_then, 2u) << "room was made by ending another worker";
  for (const auto& m : got) {
    ASSERT_TRUE(m) << "a large message was never answered";
    ASSERT_TRUE(m->has_value()) << m->error();
  }
}

long threads_now() {
  std::string status = read("/proc/self/status");
  auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 9, nullptr, 10);
}

// Documents waiting for a worker hold no thread: hundreds at once cost a
// thread for each worker that can run at once, and all get their trees.
TEST_F(HtmlWorker, ManyDocumentsAtOnceHoldFewThreads) {
  constexpr int kDocuments = 500;
  struct State {
    std::vector<std::string> html;
    std::atomic<int> answered{0};
    std::atomic<int> trees{0};
  };
  auto state = std::make_shared<State>();
  for (int i = 0; i < kDocuments; ++i) state->html.push_back("<p>document " + std::to_string(i));
  html::prestart();
  long before = threads_now();
  for (int i = 0; i < kDocuments; ++i)
    html::parse_then(state->html[i], [state](std::optional<html::Tree> tree) {
      state->trees += tree.has_value();
      ++state->answered;
    });
  long peak = before;
  bool all = vrem::test::eventually(
      [&] {
        peak = std::max(peak, threads_now());
        return state->answered == kDocuments;
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(all) << state->answered << " of " << kDocuments << " answered";
  EXPECT_EQ(state->trees, kDocuments);
  // Each worker's bound is at least 32 MiB, of at most 2 GiB for all.
  // A few more for the spawner and threads that end while others start.
  EXPECT_LE(peak - before, 64 + 16) << "threads before: " << before;
}

#if defined(__x86_64__)
// The client's side of StartFailureIsNamedOnce: refuses the system calls
// of `what` (a parent that may not set limits; a full task limit, for new
// processes or for threads too), then opens an HTML-only message thrice.
void client_refusing(std::string_view what) {
  std::vector<long> calls;
  int error = EPERM;
  if (what == "limits") {
    calls = {SYS_prlimit64, SYS_setrlimit};
  } else if (what == "processes") {
    calls = {SYS_vfork, SYS_fork};
    error = EAGAIN;
  } else {
    calls = {SYS_vfork, SYS_fork, SYS_clone, SYS_clone3};
    error = EAGAIN;
  }
  std::vector<sock_filter> f{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                             BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long nr : calls) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0) << std::strerror(errno);
  std::string raw = with_html("", "<p>Olá <b>mundo</b>");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->text, std::string(parse::kFormattingLost) + "\n\nOlá mundo");
    EXPECT_FALSE(m->html);
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::printf("%s", err.c_str());  // for the test that reads it
}

// A worker that cannot start is told once, as what stopped it, and the
// message is shown as its text. The client is this test run again, shut
// out of the calls each case refuses.
TEST(HtmlWorkerClient, StartFailureIsNamedOnce) {
  if (const char* what = std::getenv("VREM_TEST_REFUSE")) return client_refusing(what);
  struct Case {
    const char* refuse;
    const char* why;
  } const cases[] = {
      {"limits", "its limits could not be set: Operation not permitted"},
      {"processes", "no new process: Resource temporarily unavailable"},
      {"threads", "no thread to start it from: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string filter = "--gtest_filter=HtmlWorkerClient.StartFailureIsNamedOnce";
    char arg0[] = "refusing-client";
    char brief[] = "--gtest_brief=1";
    char* argv[] = {arg0, filter.data(), brief, nullptr};
    std::vector<std::string> env_text{std::string("VREM_TEST_REFUSE=") + c.refuse};
    std::vector<char*> env{env_text[0].data()};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("VREM_TEST_REFUSE=")) env.push_back(*e);
    env.push_back(nullptr);
    pid_t client = -1;
    ASSERT_EQ(::posix_spawn(&client, "/proc/self/exe", &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(client, &st, 0), client);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
    const std::string line =
        std::string("HTML parser worker could not start (") + c.why + "); the message is shown without its HTML";
    auto first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("HTML parser worker", first + 1), std::string::npos) << said;
  }
}
#endif

// The records come from another process: whatever it answers, reading them
// never goes past their end.
TEST(HtmlTreeRecords, MalformedRecordsReadAsBad) {
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string element = std::string("E\0\0\x10\0", 5) + u32(0) + u32(0);
  struct Case {
    const char* what;
    std::string records;
    bool ok;
  };
  const Case cases[] = {
      {"empty document", "", true},
      {"element and its end", element + "X", true},
      {"text", "T" + u32(2) + "hi", true},
      {"element left open", element, false},
      {"end with nothing open", "X", false},
      {"text longer than the records", "T" + u32(100) + "hi", false},
      {"length cut short", "T\x01", false},
      {"unknown namespace", std::string("E\x07\0\x10\0", 5) + u32(0) + u32(0) + "X", false},
      {"attribute count past the end", std::string("E\0\0\x10\0", 5) + u32(0) + u32(1000) + "X", false},
      {"unknown record kind", "Q", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    html::Tree t{c.records};
    html::TreeReader r(t);
    auto k = r.next();
    while (k != html::TreeReader::Kind::Done && k != html::TreeReader::Kind::Bad) k = r.next();
    EXPECT_EQ(k == html::TreeReader::Kind::Done, c.ok);
    EXPECT_EQ(sanitize::sanitize_tree(t, nullptr, {}).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace vrem::mail
