// Job stream relay throughput and per-frame latency into the headless event
// sink, and the peak memory of a large upload sent through the router.
//
// Both talk to a minimal loopback HTTP server of their own (one connection,
// no recording), so that the figures are the client's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/rest_client.hpp"
#include "app/app.hpp"
#include "app/config.hpp"
#include "commands/jobs.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Frames are stamped and received in the same process, so two readings of this steady clock can be
// subtracted.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One send may take only part of the text, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end
// the process.
bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Accepts one connection at a time on 127.0.0.1 and hands it to `serve`.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname reads it
    // back into the same struct for url(). The socket already listens when the constructor
    // returns, so a client can connect at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown makes a blocked accept fail, which ends the thread's loop. A connection still
    // being served is finished first, so the join lasts as long as serve_ does.
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads the request head; answers the value of Content-Length (0 without).
std::size_t read_head(int fd, std::string& rest) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    // The whole buffer is searched again after each read, so a blank line split across two reads
    // is still found.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t len = 0;
      auto cl = buf.find("Content-Length: ");
      // The match is case-sensitive and counts only inside the head. 16 is the length of the
      // searched text, so "Content-Length: 42" gives 42.
      if (cl != std::string::npos && cl < end) len = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
      // The last read may have run past the blank line; those bytes belong to the body, and
      // serve_upload counts them.
      rest = buf.substr(end + 4);
      return len;
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // A peer that closes before the head is complete gives 0 and leaves rest as it was.
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

constexpr int kFrames = 100000;
constexpr int kFramesPerWrite = 50;

// Writes frames as fast as the socket takes them, 2,000 chunks of 50. The frames of a chunk share
// one stamp taken before they are formatted, so the measured latency includes that formatting and
// any time spent queued behind earlier frames.
void serve_stream(int fd) {
  std::string rest;
  read_head(fd, rest);
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk;
  for (int i = 0; i < kFrames; i += kFramesPerWrite) {
    std::string frames;
    std::int64_t t = now_ns();
    for (int k = i; k < std::min(kFrames, i + kFramesPerWrite); ++k)
      frames += fmt::format("event: progress\ndata: {{\"i\":{},\"t\":{}}}\n\n", k, t);
    // Chunked coding wants the size in hexadecimal, without the line ends around the data: 1,600
    // bytes are announced as 640.
    chunk = fmt::format("{:x}\r\n{}\r\n", frames.size(), frames);
    if (!send_all(fd, chunk)) return;
  }
  // The chunk of size zero ends the body, so the client sees a complete response and not a broken
  // one.
  send_all(fd, "0\r\n\r\n");
}

void BM_JobStreamRelay(benchmark::State& state) {
  using namespace vrem;
  OneShotServer server(serve_stream);
  // Collects the samples of all the iterations, so the percentiles below are taken over the three
  // runs together.
  std::vector<std::int64_t> latencies;
  latencies.reserve(kFrames);
  std::mutex mu;
  platform::shell::Headless::Hooks hooks;
  hooks.on_event = [&](std::string_view, std::string_view payload) {
    std::int64_t now = now_ns();
    auto t = payload.find("\"t\":");
    // Events without a stamp are not relayed frames of the server and give no sample.
    if (t == std::string_view::npos) return;
    // Skips the four characters of the key; strtoll stops at the brace that closes the frame's
    // object.
    std::int64_t sent = std::strtoll(payload.data() + t + 4, nullptr, 10);
    std::lock_guard lock(mu);
    latencies.push_back(now - sent);
  };
  std::size_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    platform::shell::App app(std::make_unique<platform::shell::Headless>(hooks));
    api::RestClient client(server.url());
    platform::block_on(client.set_jwt(std::string("bench-token")));
    commands::jobs::JobStreamRegistry registry;
    // The clock starts after the client and its token are set up, so frames_per_s covers the
    // stream alone, connection included.
    auto t0 = Clock::now();
    auto s = platform::block_on(commands::jobs::stream_job(client, registry, app, "imports", "j1", "bench"));
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!s) state.SkipWithError(s.error().c_str());
    // Counts the frames the server offers in a run, not the events the hook has seen.
    frames += kFrames;
  }
  // Sorted without the lock, so no event may arrive once the loop has ended.
  std::sort(latencies.begin(), latencies.end());
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  state.counters["median_latency_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2] / 1000.0;
  // Nanoseconds become microseconds. With 300,000 samples the index is 297,000; without samples
  // the counter is 0.
  state.counters["p99_latency_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100] / 1000.0;
}
BENCHMARK(BM_JobStreamRelay)->Unit(benchmark::kMillisecond)->Iterations(3);

// The added latency of one frame when the stream is not backed up: frames one
// chunk each, paced at 20,000 frames/s.
constexpr int kPacedFrames = 20000;

void serve_paced(int fd) {
  std::string rest;
  read_head(fd, rest);
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto next = Clock::now();
  for (int i = 0; i < kPacedFrames; ++i) {
    // Each deadline follows from the one before and not from the current time, so one late frame
    // does not push back the rest: 20,000 steps of 50 microseconds make one second. The wait spins
    // because a sleep could easily overshoot so short a step.
    next += std::chrono::microseconds(50);
    while (Clock::now() < next) {
    }
    // Stamped after the wait and just before the send, so the pacing is not part of the latency.
    std::string frame = fmt::format("data: {{\"i\":{},\"t\":{}}}\n\n", i, now_ns());
    if (!send_all(fd, fmt::format("{:x}\r\n{}\r\n", frame.size(), frame))) return;
  }
  send_all(fd, "0\r\n\r\n");
}

void BM_JobStreamPacedLatency(benchmark::State& state) {
  using namespace vrem;
  OneShotServer server(serve_paced);
  std::vector<std::int64_t> latencies;
  latencies.reserve(kPacedFrames);
  std::mutex mu;
  platform::shell::Headless::Hooks hooks;
  hooks.on_event = [&](std::string_view, std::string_view payload) {
    std::int64_t now = now_ns();
    auto t = payload.find("\"t\":");
    if (t == std::string_view::npos) return;
    std::int64_t sent = std::strtoll(payload.data() + t + 4, nullptr, 10);
    std::lock_guard lock(mu);
    latencies.push_back(now - sent);
  };
  for (auto _ : state) {
    platform::shell::App app(std::make_unique<platform::shell::Headless>(hooks));
    api::RestClient client(server.url());
    platform::block_on(client.set_jwt(std::string("bench-token")));
    commands::jobs::JobStreamRegistry registry;
    auto s = platform::block_on(commands::jobs::stream_job(client, registry, app, "imports", "j1", "paced"));
    if (!s) state.SkipWithError(s.error().c_str());
  }
  std::sort(latencies.begin(), latencies.end());
  // The number of stamped events that reached the hook; anything under 20,000 means frames were
  // lost.
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["median_latency_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2] / 1000.0;
  state.counters["p99_latency_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100] / 1000.0;
}
BENCHMARK(BM_JobStreamPacedLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------- upload memory

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The key carries its colon, and strtol skips the blanks after it: "VmRSS:   1234 kB" gives
  // 1234. A key that is not there gives 0.
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

// Counts the body and throws it away through a 64 KiB buffer. The server runs in the measured
// process, so keeping the body here would add to the peak.
void serve_upload(int fd) {
  std::string rest;
  std::size_t len = read_head(fd, rest);
  std::size_t got = rest.size();
  char tmp[1 << 16];
  while (got < len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  std::string body = R"({"key":"file","file_id":"64b0aa01cdef23456789abcd","ok":true})";
  send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
                           "close\r\n\r\n{}",
                           body.size(), body));
}

void BM_UploadThroughRouter(benchmark::State& state) {
  using namespace vrem;
  const std::size_t size = 50u * 1000 * 1000;
  OneShotServer server(serve_upload);
  platform::shell::App app(std::make_unique<platform::shell::Headless>());
  auto settings = app::config::built_in();
  // The address has to be in the settings before assemble takes them, or the upload would not go
  // to the local server.
  settings.api_base_url = server.url();
  app::assemble(app, settings);

  std::string payload = R"({"collection":"cards","docId":"c1","fileKey":"file","filename":"big.bin","bytes":[)";
  // A byte takes at most four characters, as in "255,", and the 200 cover the text around the
  // array, so the string never grows while it is filled.
  payload.reserve(size * 4 + 200);
  for (std::size_t i = 0; i < size; ++i) {
    if (i) payload += ',';
    // 131 is odd, so the low byte runs through all 256 values before it repeats: 0, 131, 6, 137.
    // The numbers thus have one, two and three digits.
    payload += std::to_string((i * 131) & 0xff);
  }
  payload += "]}";

  // Taken before the loop, because the move inside it leaves payload without its text. A second
  // iteration would have nothing to send, so the count has to stay at one.
  const double payload_mb = static_cast<double>(payload.size()) / 1e6;
  long baseline = 0, peak = 0;
  for (auto _ : state) {
    platform::shell::Call call;
    call.name = "upload_file_to_entity";
    call.payload = std::move(payload);  // the IPC layer hands over a text of its own
    // Shared, so that the responder can be copied and the promise lives until the reply is set.
    auto promise = std::make_shared<std::promise<platform::shell::Reply>>();
    auto answer = promise->get_future();
    call.respond = platform::shell::Responder([promise](platform::shell::Reply r) { promise->set_value(std::move(r)); });
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak to the current RSS
    // Read while the payload is already in memory, so the difference to the peak is what the
    // router and the client add on top of that text.
    baseline = status_kb("VmRSS:");
    app.dispatch(std::move(call));
    auto r = answer.get();
    peak = status_kb("VmHWM:");
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["payload_MB"] = payload_mb;
  state.counters["rss_before_MB"] = static_cast<double>(baseline) / 1000.0;
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1000.0;
  state.counters["added_MB"] = static_cast<double>(peak - baseline) / 1000.0;
  // Kilobytes times 1,000 over the file's bytes: 100,000 kB added for the 50,000,000-byte file
  // gives 2.
  state.counters["added_x_file"] = static_cast<double>(peak - baseline) * 1000.0 / static_cast<double>(size);
}
BENCHMARK(BM_UploadThroughRouter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
