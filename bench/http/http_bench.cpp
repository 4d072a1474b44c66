// HTTP client throughput against a local keep-alive server, compared with a
// blocking curl_easy_perform loop on one reused handle; and the memory held by
// many concurrently open streams.
#include <asio/detached.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/fake_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = vrem::platform::http;

// The server runs in a child process, so that its threads and buffers do not
// count in this process's memory. Forked before main, while no thread runs.
struct ServerProcess {
  // Stays 0 when the pipe cannot be made or the child ends before sending its port.
  int port = 0;
  pid_t pid = -1;
  ServerProcess() {
    // Raises the soft descriptor limit to the hard one before the fork, so the child inherits it:
    // with 1,000 open streams, each process needs a descriptor per connection.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The kernel kills the child when its parent dies, even if the destructor below never runs.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      // Built after the fork, because fork carries only the calling thread into the child.
      vrem::test::FakeHttp server;
      server.on("GET", "/small", vrem::test::Reply::json(R"({"ok":true,"items":[1,2,3]})"));
      // Sends one event and then keeps the body open, so a client gets a first piece while its
      // stream stays alive.
      auto hold = vrem::test::Reply::stream({{0ms, "event: hello\ndata: {}\n\n"}});
      hold.hold_open = true;
      server.on("GET", "/hold", hold);
      int p = server.port();
      // The port goes out only after both routes are registered, so the parent's blocking read
      // also waits for a server that can answer.
      if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
      // The child must never leave this constructor, or it would go on to run the benchmarks
      // itself; the loop is there because a handled signal ends pause.
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early gives end of file at the read
    // instead of blocking it forever.
    close(fds[1]);
    if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    close(fds[0]);
  }
  ~ServerProcess() {
    if (pid > 0) kill(pid, SIGKILL);
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

ServerProcess& server() {
  static ServerProcess s;
  return s;
}
// The comma expression calls server() during static initialization; without it the fork would wait
// for the first benchmark that asks for a URL.
[[maybe_unused]] const bool forked_early = (server(), true);

// Resident memory in MiB: the kernel reports kB, so "VmRSS: 20480 kB" gives 20. Gives 0 if the
// line is not found.
double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

constexpr int batch = 200;

void ClientRequests(benchmark::State& state) {
  auto client = http::Client::create().value();
  std::string url = server().url("/small");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The requests run one after the other, and a total of 0 stands for failure, since the body of
    // /small is never empty.
    auto ok = vrem::platform::block_on([](http::Client c, std::string u) -> asio::awaitable<std::size_t> {
      std::size_t total = 0;
      for (int i = 0; i < batch; ++i) {
        http::Request req{.url = u};
        auto resp = co_await c.send(std::move(req));
        if (!resp) co_return 0;
        auto body = co_await resp->bytes();
        if (!body) co_return 0;
        total += body->size();
      }
      co_return total;
    }(client, url));
    if (ok == 0) state.SkipWithError("request failed");
    bytes += ok;
  }
  state.SetItemsProcessed(state.iterations() * batch);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(ClientRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl takes any return value other than size * n as a write error and aborts the transfer.
size_t sink(char*, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(size * n, 'x');
  return size * n;
}

void CurlEasyLoop(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string url = server().url("/small");
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      // sink appends, so without this the body would grow across all requests.
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // curl does not copy the header list, so it is freed only after the last transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(CurlEasyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenStreams(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto client = http::Client::create().value();
  std::string url = server().url("/hold");
  for (auto _ : state) {
    double before = rss_mb();
    // Holding the responses keeps their streams open until memory has been read.
    auto held = std::make_shared<std::vector<http::Response>>();
    auto mutex = std::make_shared<std::mutex>();
    std::atomic<int> ready{0}, failed{0};
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(
          vrem::platform::executor(),
          [](http::Client c, std::string u, std::shared_ptr<std::vector<http::Response>> out,
             std::shared_ptr<std::mutex> m, std::atomic<int>* ready, std::atomic<int>* failed) -> asio::awaitable<void> {
            http::Request req{.url = u};
            auto resp = co_await c.send(std::move(req));
            if (!resp) {
              ++*failed;
              co_return;
            }
            auto first = co_await resp->next();
            if (!first || first->kind != http::Piece::Kind::data) {
              ++*failed;
              co_return;
            }
            {
              std::lock_guard lock(*m);
              out->push_back(std::move(*resp));
            }
            // Counted after the response is stored, so every stream in ready is already in held.
            ++*ready;
          }(client, url, held, mutex, &ready, &failed),
          asio::detached);
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ready + failed < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    double after = rss_mb();
    state.counters["open"] = ready.load();
    state.counters["failed"] = failed.load();
    state.counters["rss_mb"] = after;
    state.counters["rss_delta_mb"] = after - before;
    {
      std::lock_guard lock(*mutex);
      held->clear();
    }
  }
}
BENCHMARK(OpenStreams)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
