// Streamed answers of the OpenAI and Anthropic providers against a reference
// loop on the same bytes: a blocking curl_easy_perform, split at blank lines,
// each payload parsed by nlohmann::json::parse. A loopback server (a child
// process) streams transcripts of 100,000 small deltas in 4 KiB pieces, or one
// event per millisecond stamped with its write time for the latency runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"
#include "support/memory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace provider = vrem::providers::provider;

constexpr int kDeltas = 100000;
// The transcripts are cut every 4096 bytes regardless of event boundaries, so a reader has to join
// events that straddle two pieces.
constexpr std::size_t kPiece = 4096;
constexpr int kLatencyEvents = 1000;

// The raw string stops inside an open JSON string and the second part closes it. The text goes in
// unescaped, so it must hold no quote, backslash or control character; "tok " and decimal stamps
// qualify.
std::string openai_event(std::string_view text) {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":")" +
         std::string(text) + "\"},\"finish_reason\":null}]}\n\n";
}
// The line break inside the raw string is part of the event: an "event:" line, then its "data:"
// line, then the blank line that ends it. As in openai_event, the text must need no JSON escaping.
std::string anthropic_event(std::string_view text) {
  return R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         std::string(text) + "\"}}\n\n";
}

// Both the server child and the parent build this, the child to send it and the parent to learn
// its size, so the output must depend on nothing but the flag.
std::string transcript(bool anthropic) {
  std::string out;
  for (int i = 0; i < kDeltas; ++i) out += anthropic ? anthropic_event("tok ") : openai_event("tok ");
  out += anthropic ? "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n" : "data: [DONE]\n\n";
  return out;
}

// ---- the server (child process) ------------------------------------------------

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole server
    // process, not just this connection.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Frames one HTTP chunk: the size in hex, the data, a line end. A 4096-byte piece goes out as
// "1000\r\n", the bytes, "\r\n". The data must not be empty, since a chunk of size 0 ends the
// response.
bool send_chunk(int fd, std::string_view data) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame(size, static_cast<std::size_t>(n));
  frame.append(data);
  frame.append("\r\n");
  return send_all(fd, frame);
}

// Serves one connection on its own thread, request after request, until the peer closes or a send
// fails. The path alone picks the answer: "/anthropic/" selects the event shape and "/latency/"
// the paced stream; the request body is read and dropped.
void serve(int fd, const std::string* openai, const std::string* anthropic) {
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small stamped event until earlier data is
  // acknowledged, and the latency runs would measure that wait.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return ::close(fd), void();
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    std::size_t length = 0;
    for (std::string_view key : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    // The head, its 4-byte blank line and the body must all be in before the request is cut off
    // the buffer; body bytes left behind would be taken for the start of the next request's head.
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return ::close(fd), void();
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Erases just this request, keeping bytes of a following one that arrived in the same recv.
    in.erase(0, head_end + 4 + length);
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) break;
    bool anthropic_shape = path.find("/anthropic/") != std::string::npos;
    if (path.find("/latency/") != std::string::npos) {
      // One event per millisecond, its text the write time in nanoseconds.
      auto start = Clock::now();
      for (int i = 0; i < kLatencyEvents; ++i) {
        // Each deadline counts from the start, not from the previous event, so oversleeping does
        // not add up: event 0 is due at 1 ms and event 999 at 1000 ms, even if one in between went
        // out late.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
        // The steady clock on Linux is shared by all processes of the machine, which is what lets
        // the parent subtract this stamp from its own now_ns().
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        std::string stamp = std::to_string(ns);
        if (!send_chunk(fd, anthropic_shape ? anthropic_event(stamp) : openai_event(stamp))) return ::close(fd), void();
      }
    } else {
      const std::string& t = anthropic_shape ? *anthropic : *openai;
      for (std::size_t at = 0; at < t.size(); at += kPiece)
        if (!send_chunk(fd, std::string_view(t).substr(at, kPiece))) return ::close(fd), void();
    }
    // The zero-size chunk ends the response while leaving the connection open, so the client can
    // reuse it for the next iteration.
    if (!send_all(fd, "0\r\n\r\n")) break;
  }
  ::close(fd);
}

// Owns the forked server. The child builds its transcripts, listens and then sends its port
// through a pipe; the parent's constructor blocks on that pipe, so once it returns with a nonzero
// port the server accepts connections. The destructor kills the child.
struct ServerProcess {
  int port = 0;
  pid_t pid = -1;
  ServerProcess() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Has the kernel kill the child when its parent dies, which covers exits where the
      // destructor does not run.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      // The connection threads are detached and keep pointers to these strings, so they are static
      // and outlive each connection.
      static const std::string openai = transcript(false), anthropic = transcript(true);
      int ls = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) _exit(1);
      socklen_t len = sizeof addr;
      // The address was bound with port 0, so the kernel chose a free port; getsockname reads back
      // which one.
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
      int p = ntohs(addr.sin_port);
      if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
      for (;;) {
        int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(serve, fd, &openai, &anthropic).detach();
      }
    }
    // The parent must close its copy of the write end before reading. Otherwise a child that exits
    // without writing would leave read waiting forever instead of returning 0, which becomes port
    // 0 here.
    close(fds[1]);
    if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    close(fds[0]);
  }
  ~ServerProcess() {
    // The guard matters because pid is -1 when the pipe or the fork failed, and kill(-1) would
    // signal every process the user may signal.
    if (pid > 0) kill(pid, SIGKILL);
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

ServerProcess& server() {
  static ServerProcess s;
  return s;
}
// Forks during static initialization, before main and so before a benchmark starts threads in this
// process. A fork copies only the calling thread, and locks held by others would stay locked in
// the child.
[[maybe_unused]] const bool forked_early = (server(), true);

// Sizes of the event streams alone, without HTTP headers or chunk framing, so that throughput
// counts the bytes a reader gets after decoding.
const std::size_t kOpenAiBytes = transcript(false).size();
const std::size_t kAnthropicBytes = transcript(true).size();

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: {1, 2, 3, 4} yields 3. No samples yield 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the providers ----------------------------------------------------------------

std::unique_ptr<provider::LlmProvider> make(bool anthropic, const char* prefix) {
  // The prefix becomes part of the provider's base URL, and serve() finds it again in the request
  // path to choose the answer.
  std::string host = server().url(prefix);
  if (anthropic) return std::make_unique<vrem::providers::anthropic::AnthropicProvider>("k", std::nullopt, host);
  return std::make_unique<vrem::providers::openai::OpenAiProvider>("k", std::nullopt, host);
}

// Runs one whole streamed request and blocks until it ends. Returns the length of the collected
// answer, 0 on failure; a full transcript of 100,000 "tok " deltas should come to 400,000 bytes.
std::size_t call(const provider::LlmProvider& p, const provider::EventCallback& cb) {
  std::vector<provider::Message> messages{provider::Message::user("Oi")};
  // The coroutine takes its arguments by reference, which holds because block_on does not return
  // before it finishes, so messages and cb outlive it.
  auto r = vrem::platform::block_on(
      [](const provider::LlmProvider& p, const std::vector<provider::Message>& m,
         const provider::EventCallback& cb) -> asio::awaitable<vrem::Result<provider::LlmResponse>> {
        co_return co_await p.send_message(m, std::nullopt, std::nullopt, &cb, std::nullopt);
      }(p, messages, cb));
  return r ? r->text.size() : 0;
}

void ProviderStream(benchmark::State& state, bool anthropic) {
  auto p = make(anthropic, anthropic ? "/anthropic" : "/openai");
  std::size_t events = 0;
  // Counts every event the provider reports, whatever its kind, across all iterations; the rate
  // below divides that total by the elapsed time.
  provider::EventCallback cb = [&](provider::StreamEvent) { ++events; };
  for (auto _ : state)
    if (call(*p, cb) == 0) state.SkipWithError("call failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (anthropic ? kAnthropicBytes : kOpenAiBytes)));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// Wall time is used because much of the work and waiting lies outside this thread's CPU time, the
// server being another process.
BENCHMARK_CAPTURE(ProviderStream, openai, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(ProviderStream, anthropic, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void ProviderLatency(benchmark::State& state, bool anthropic) {
  auto p = make(anthropic, anthropic ? "/latency/anthropic" : "/latency/openai");
  std::vector<double> us;
  provider::EventCallback cb = [&](provider::StreamEvent e) {
    auto* c = std::get_if<provider::StreamEvent::Chunk>(&e.value);
    if (!c) return;
    std::int64_t sent = 0;
    // Relies on each chunk carrying exactly one event's text, the stamp in decimal nanoseconds.
    std::from_chars(c->text.data(), c->text.data() + c->text.size(), sent);
    us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
  };
  for (auto _ : state) call(*p, cb);
  state.counters["median_us"] = median(us);
}
// One iteration lasts about a second, 1000 events a millisecond apart, so three give up to 3000
// samples for the median.
BENCHMARK_CAPTURE(ProviderLatency, openai, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(ProviderLatency, anthropic, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- the reference loop --------------------------------------------------------------

struct Reference {
  std::string buffer;
  // Start of the first event not yet complete; everything before it in the buffer has been
  // handled.
  std::size_t pos = 0;
  std::size_t events = 0;
  bool anthropic = false;
  // When null, block() only parses and counts; when set, it also reads each stamp, and the
  // anthropic flag must then match the stream's shape.
  std::vector<double>* latencies = nullptr;

  // Handles one event without its closing blank line. Lines before the first "data: " line are
  // skipped, such as "event: content_block_delta", and nothing after that data line is looked at.
  void block(std::string_view b) {
    for (std::size_t start = 0; start <= b.size();) {
      std::size_t lf = b.find('\n', start);
      if (lf == std::string_view::npos) lf = b.size();
      std::string_view line = b.substr(start, lf - start);
      if (line.starts_with("data: ")) {
        // The last argument turns off exceptions: bad JSON gives a discarded value instead.
        // OpenAI's closing "[DONE]" ends up there and is not counted as an event.
        auto v = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (v.is_discarded()) return;
        ++events;
        if (latencies) {
          const nlohmann::json* text = nullptr;
          // The pointer refers into v, which stays alive for the rest of this branch. An event
          // without the text yields a null value, which the is_string test drops.
          if (anthropic && v.contains("delta")) text = &v["delta"]["text"];
          if (!anthropic && v.contains("choices")) text = &v["choices"][0]["delta"]["content"];
          if (text && text->is_string()) {
            const auto& s = text->get_ref<const std::string&>();
            std::int64_t sent = 0;
            std::from_chars(s.data(), s.data() + s.size(), sent);
            latencies->push_back(static_cast<double>(now_ns() - sent) / 1000.0);
          }
        }
        return;
      }
      start = lf + 1;
    }
  }
  // Curl calls this with whatever has arrived, so an event may span several calls. The search
  // restarts at pos, not at the new bytes, and so also finds a blank line whose two line feeds
  // came in separate calls.
  static size_t write(char* data, size_t size, size_t n, void* userp) {
    auto* r = static_cast<Reference*>(userp);
    r->buffer.append(data, size * n);
    for (std::size_t end; (end = r->buffer.find("\n\n", r->pos)) != std::string::npos;) {
      r->block(std::string_view(r->buffer).substr(r->pos, end - r->pos));
      r->pos = end + 2;
    }
    // Erasing moves the remaining bytes, so it waits until at least half the buffer is handled:
    // with 4096 bytes and pos at 4000, 96 bytes are moved to the front. Each move is then no
    // larger than what it frees.
    if (r->pos * 2 >= r->buffer.size()) {
      r->buffer.erase(0, r->pos);
      r->pos = 0;
    }
    // Curl treats any other count than the one it passed in as an error and aborts the transfer.
    return size * n;
  }
};

struct Easy {
  CURL* easy = curl_easy_init();
  // "Expect:" with no value makes curl leave that header out, so no request waits for a 100
  // Continue reply. Curl does not copy the list, which is why it lives as long as the handle.
  curl_slist* headers = curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:");
  explicit Easy(const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Setting the body also makes the request a POST; the COPY variant has curl keep its own copy.
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, R"({"model":"m","messages":[],"stream":true})");
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
};

void CurlReference(benchmark::State& state, bool anthropic) {
  Easy e(server().url(anthropic ? "/anthropic/v1/messages" : "/openai/v1/chat/completions"));
  Reference r;
  curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, &Reference::write);
  curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &r);
  for (auto _ : state) {
    // Drops whatever a previous transfer left so the next one starts at an event boundary. The
    // event count is kept, since the rate covers all iterations.
    r.buffer.clear();
    r.pos = 0;
    if (curl_easy_perform(e.easy) != CURLE_OK) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (anthropic ? kAnthropicBytes : kOpenAiBytes)));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(r.events), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(CurlReference, openai, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(CurlReference, anthropic, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void CurlReferenceLatency(benchmark::State& state, bool anthropic) {
  Easy e(server().url(anthropic ? "/latency/anthropic/v1/messages" : "/latency/openai/v1/chat/completions"));
  std::vector<double> us;
  Reference r;
  r.anthropic = anthropic;
  r.latencies = &us;
  curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, &Reference::write);
  curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &r);
  for (auto _ : state)
    if (curl_easy_perform(e.easy) != CURLE_OK) state.SkipWithError("request failed");
  state.counters["median_us"] = median(us);
}
BENCHMARK_CAPTURE(CurlReferenceLatency, openai, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(CurlReferenceLatency, anthropic, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Bare curl: the bytes alone, no framing or parsing.
size_t count_bytes(char*, size_t size, size_t n, void* userp) {
  *static_cast<std::size_t*>(userp) += size * n;
  // As in Reference::write, the full count must be returned or curl ends the transfer with an
  // error.
  return size * n;
}
void CurlBare(benchmark::State& state) {
  Easy e(server().url("/openai/v1/chat/completions"));
  std::size_t bytes = 0;
  curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &bytes);
  for (auto _ : state)
    if (curl_easy_perform(e.easy) != CURLE_OK) state.SkipWithError("request failed");
  // The callback has already summed the bytes over all iterations, so there is no multiplication
  // by the iteration count here.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(CurlBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ---- one large event ------------------------------------------------------------------

// What one 8 MiB event of answer text adds to the peak resident memory while
// a provider's stream parser takes it in 64 KiB pieces, as the network hands
// them over, against the event's own size ("peak_per_event": 1 is the event
// held once). The callback takes each event and drops it.
template <class Parser>
void one_large_event(benchmark::State& state, const std::string& head, const std::string& tail) {
  constexpr std::size_t kEvent = 8 * 1024 * 1024;
  // The head opens the JSON string that holds the text and the tail closes it, so the whole 8 MiB
  // is one event.
  std::string stream = head + std::string(kEvent, 'x') + tail;
  std::size_t got = 0;
  provider::EventCallback cb = [&](provider::StreamEvent e) {
    if (auto* c = std::get_if<provider::StreamEvent::Chunk>(&e.value)) got += c->text.size();
  };
  long added_kib = 0;
  for (auto _ : state) {
    // The order counts: free heap goes back to the system first, so the parser's allocations show
    // up as new resident memory; then the peak is reset, and the baseline is read.
    vrem::test::release_free_heap();
    vrem::test::reset_peak();
    const long resident = vrem::test::status_kib("VmRSS:");
    {
      // The parser and its result are gone at the end of this block, but the peak read afterwards
      // still includes them, as the high-water mark does not fall.
      Parser parser(&cb);
      for (std::size_t at = 0; at < stream.size(); at += 64 * 1024) {
        auto st = parser.feed(std::string_view(stream).substr(at, 64 * 1024));
        if (!st) state.SkipWithError(st.error().c_str());
      }
      auto r = parser.finish();
      if (!r || r->text.size() != kEvent) state.SkipWithError("the event was not answered whole");
    }
    // Overwritten each time, so the counters report the last iteration.
    added_kib = vrem::test::status_kib("VmHWM:") - resident;
  }
  state.counters["event_MB"] = static_cast<double>(kEvent) / (1024 * 1024);
  state.counters["peak_added_MB"] = static_cast<double>(added_kib) / 1024;
  // The added memory is in KiB: 16384 KiB added for the 8 MiB event gives 2, the event held twice.
  state.counters["peak_per_event"] = static_cast<double>(added_kib) * 1024 / static_cast<double>(kEvent);
  benchmark::DoNotOptimize(got);
}
void OneLargeEvent_openai(benchmark::State& state) {
  one_large_event<vrem::providers::openai::StreamParser>(
      state, "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"", "\"}}]}\n\ndata: [DONE]\n\n");
}
BENCHMARK(OneLargeEvent_openai)->Unit(benchmark::kMillisecond)->Iterations(3);
// The same measure on a stream of bare JSON lines: one object ended by a line feed, with no "data:
// " prefix and the end marked by "done" in the object itself.
void OneLargeEvent_ollama(benchmark::State& state) {
  one_large_event<vrem::providers::ollama::StreamParser>(
      state, "{\"message\":{\"role\":\"assistant\",\"content\":\"", "\"},\"done\":true}\n");
}
BENCHMARK(OneLargeEvent_ollama)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
