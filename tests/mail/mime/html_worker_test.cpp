#include "mail/mime/html_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "mail/mime/parse.hpp"
#include "mail/mime/sanitize.hpp"
#include "support/eventually.hpp"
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

// One idle worker, started and serving, and its pid.
pid_t one_ready_worker() {
  html::set_worker_limits(html::worker_limits());  // ends the idle ones
  html::prestart();
  if (!html::parse("<p>x")) return -1;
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
  void SetUp() override { saved_ = html::worker_limits(); }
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
    EXPECT_EQ(parse::html_to_text(h), "");

    // Beside a text body: shown with it, marked so that it is not stored.
    std::string raw = with_html("plain words", h);
    auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, "plain words");
    EXPECT_FALSE(m->html);
    EXPECT_TRUE(m->html_lost);
    EXPECT_FALSE(m->remote_images_blocked);

    // As the only body nothing of the message is left to show.
    std::string only = with_html("", h);
    auto o = parse::parse_message({only.data(), only.size()}, {}, std::nullopt);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), "Não consegui ler o conteúdo desta mensagem.");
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
  html::set_worker_limits({.base = std::chrono::milliseconds(1), .per_mib = std::chrono::milliseconds(0)});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(html::parse(big));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HTML parser worker ended (past its CPU time of 1 ms)"), std::string::npos) << err;
  html::set_worker_limits(saved_);
  expect_alive();
}

// A worker that does not run at all (stopped) is ended by the wall clock.
TEST_F(HtmlWorker, WallBackstopEndsAStoppedWorker) {
  html::set_worker_limits({.wall_base = std::chrono::seconds(5), .wall_per_mib = std::chrono::milliseconds(0)});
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

#if !defined(__SANITIZE_ADDRESS__) && !(defined(__has_feature) && __has_feature(address_sanitizer))
TEST_F(HtmlWorker, MemoryBoundEndsTheParseNotTheProcess) {
  std::string big;
  while (big.size() < (4u << 20)) big += "<div title=\"a long attribute value\"><span>x</span></div>";
  html::set_worker_limits({.memory = std::size_t{8} << 20});
  EXPECT_FALSE(html::parse(big));
  html::set_worker_limits(saved_);
  EXPECT_TRUE(html::parse(big));
}
#endif

// The worker holds nothing of its client but its socket and shared memory,
// and writes no core.
TEST_F(HtmlWorker, HoldsOnlyItsOwnDescriptorsAndNoCore) {
  int stray = ::socket(AF_INET, SOCK_STREAM, 0);  // without close-on-exec, like the client's connections
  ASSERT_GE(stray, 0);
  pid_t w = one_ready_worker();
  ::close(stray);
  ASSERT_GT(w, 0);
  fs::path proc = fs::path("/proc") / std::to_string(w);
  std::map<int, std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd"))
    fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path()).string();
  std::vector<int> numbers;
  for (const auto& [n, target] : fds) numbers.push_back(n);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_TRUE(fds[3].starts_with("socket:")) << fds[3];
  EXPECT_TRUE(fds[4].starts_with("/memfd:vrem-html-in")) << fds[4];
  EXPECT_TRUE(fds[5].starts_with("/memfd:vrem-html-out")) << fds[5];
  EXPECT_NE(read(proc / "limits").find("Max core file size        0                    0"), std::string::npos)
      << read(proc / "limits");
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
  bool parsing = vrem::test::eventually(
      [&] {
        auto w = workers_of(client);
        if (w.size() != 1) return false;
        worker = w.front();
        return cpu_ticks(worker) >= ::sysconf(_SC_CLK_TCK);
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
