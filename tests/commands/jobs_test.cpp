// Job streams relayed as "job-stream-{}" events, against job streams of the
// fake ERP that emit frames on a timer, stall and drop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/jobs.hpp"
#include "fakes/erp.hpp"
#include "fakes/erp_files.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "shared/json.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
namespace jobs = commands::jobs;
using nlohmann::json;

// ---------------------------------------------------------------- frames

TEST(SseFrame, Parsing) {
  // Expected data is compared as dumped text, so a number and a string stay apart: `data: 42` must
  // give 42, not "42". The joined data lines are parsed as JSON first and become a string only
  // when that fails.
  struct Case {
    std::string name, frame;
    // Unset means the frame had no event line at all; an empty string means the line was there
    // without a value.
    std::optional<std::string> event;  // "<none>" when no frame
    // Object keys come out sorted, because nlohmann's default object is an ordered map: pct, b, a
    // in the frame reads a, b, pct here. Data split over lines is joined with a newline, which
    // JSON takes as blank space, so `{"a":` and `1}` still parse as one object.
    std::string data;                  // the data as compact JSON
  } cases[] = {
      {"named object", "event: progress\ndata: {\"pct\":5,\"b\":[1,2],\"a\":null}", "progress",
       R"({"a":null,"b":[1,2],"pct":5})"},
      {"text data", "data: done", std::nullopt, R"("done")"},
      {"two lines are text", "data: 1\ndata: 2", std::nullopt, R"("1\n2")"},
      {"number", "data: 42", std::nullopt, "42"},
      {"all leading blanks go", "data:   x", std::nullopt, R"("x")"},
      {"trailing blanks stay", "data:x   ", std::nullopt, R"("x   ")"},
      {"bare data", "data:", std::nullopt, R"("")"},
      {"later event wins", "event: a\nevent:  b \ndata: 1", "b", "1"},
      {"empty event name", "event:\ndata: 1", "", "1"},
      {"crlf lines", "event: e\r\ndata: \"q\"\r\ndata: z", "e", R"("\"q\"\nz")"},
      {"last line keeps its cr", "data: x\r", std::nullopt, R"("x\r")"},
      {"repeated key keeps the last", R"(data: {"k":1,"k":2})", std::nullopt, R"({"k":2})"},
      {"json with blanks around", "data:  [1, 2]  ", std::nullopt, "[1,2]"},
      {"ignored lines", ": hb\nid: 3\nretry: 10\nDATA: no\nnocolon\ndata: ok", std::nullopt, R"("ok")"},
      {"data split json", "data: {\"a\":\ndata: 1}", std::nullopt, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto f = jobs::parse_sse_frame(c.frame);
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->event, c.event) << c.name;
    EXPECT_EQ(shared::json::dump(f->data), c.data) << c.name;
  }
  // Without a data line there is no frame, even when an event name was given.
  for (std::string none : {"", ": heartbeat", "event: progress", "id: 1\nretry: 5"})
    EXPECT_FALSE(jobs::parse_sse_frame(none).has_value()) << none;
}

TEST(SseFrame, Payloads) {
  jobs::SseFrame f{"progress", json{{"z", 1}, {"a", "é"}}};
  EXPECT_EQ(jobs::event_payload(f), R"({"data":{"a":"é","z":1},"event":"progress","type":"event"})");
  // A missing event name is sent as null, so the key is present in both forms.
  EXPECT_EQ(jobs::event_payload(jobs::SseFrame{std::nullopt, "done"}), R"({"data":"done","event":null,"type":"event"})");
  EXPECT_EQ(jobs::error_payload("x \"y\""), R"({"message":"x \"y\"","type":"error"})");
  // The text is fixed and does not follow the configured limit: the stall test below runs at 400ms
  // and expects this same message.
  EXPECT_EQ(jobs::idle_message(), "stream idle: nenhum frame em 45s (heartbeat do servidor a cada 15s)");
  EXPECT_EQ(jobs::event_name("s1"), "job-stream-s1");
}

TEST(Registry, AddCancelRemove) {
  jobs::JobStreamRegistry reg;
  // The handle returned is a flag shared with the registry; it reads true once the stream has been
  // cancelled.
  auto a = reg.add("s");
  auto b = reg.add("s");  // replaces: the first can no longer be cancelled
  EXPECT_EQ(reg.size(), 1u);
  jobs::cancel_job_stream(reg, "s");
  // The second add took over the id, so the cancel raised only the newer flag.
  EXPECT_FALSE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_FALSE(reg.contains("s"));
  jobs::cancel_job_stream(reg, "s");        // a second cancel finds nothing
  jobs::cancel_job_stream(reg, "unknown");  // nor does an unknown id
  // Cancels that find no stream do not count in size(), although one that comes ahead of its
  // stream still stops it, as a later test shows.
  EXPECT_EQ(reg.size(), 0u);
}

// ---------------------------------------------------------------- relays

class Streams : public ::testing::Test {
 protected:
  // Runs after the members are built, so the client and registry are ready. The token set here is
  // the one expected in the Authorization header.
  Streams() {
    platform::block_on(client.set_jwt(std::string("tok-ana-acme")));
    // A short idle limit keeps the stall test quick, but a reply that pauses for 400ms or more
    // ends as idle. Tests that need longer silences raise the limit themselves.
    registry.set_timings(jobs::Timings{400ms});
  }

  // Payloads of one session in the order they were emitted. The shell keeps all events of the
  // test, so running the same session id twice appends to the same list.
  std::vector<std::string> events(const std::string& session = "s1") const {
    std::vector<std::string> out;
    for (auto& e : headless->events())
      if (e.name == "job-stream-" + session) out.push_back(e.payload);
    return out;
  }
  // Returns only when the relay is over, so events() is complete right after it.
  Status stream(std::string collection, std::string job, std::string session = "s1") {
    return platform::block_on(jobs::stream_job(client, registry, app, std::move(collection), std::move(job),
                                               std::move(session)));
  }
  std::future<Status> start(std::string collection, std::string job, std::string session = "s1") {
    // The strings are captured by value because they must outlive this call. The future of
    // std::async waits in its destructor, so a test that stops at a failed ASSERT still joins the
    // relay before the fixture's members go away.
    return std::async(std::launch::async, [=, this] { return stream(collection, job, session); });
  }
  // A second call for the same path takes the place of the first reply; some tests rely on that.
  void route(std::string path, Reply r) { erp.http().on("GET", path, std::move(r)); }

  // Builds the expected payload. The data goes in as raw JSON text, so a string needs its own
  // quotes: ev("1") gives {"data":1,"event":null,"type":"event"}, while the text half is passed as
  // "half" with the quotes.
  static std::string ev(std::string_view data_json, std::string_view name = {}) {
    std::string event = name.empty() ? "null" : "\"" + std::string(name) + "\"";
    return fmt::format(R"({{"data":{},"event":{},"type":"event"}})", data_json, event);
  }
  static std::string error(std::string_view m) { return jobs::error_payload(m); }
  // Last payload of each stream that was opened, whether it finished, stalled, dropped or was
  // cancelled. A stream that fails to open does not send it.
  static constexpr std::string_view kEnd = R"({"type":"end"})";
  static constexpr std::string_view kCancelled = R"({"type":"cancelled"})";

  FakeErp erp;
  // Declared after the fake ERP because it needs its URL, and therefore destroyed before it.
  api::RestClient client{erp.url()};
  jobs::JobStreamRegistry registry;
  // Owned by the app below, which takes it into a unique_ptr; this plain pointer is kept for
  // reading the events. It must be declared before the app, whose initializer uses it.
  platform::shell::Headless* headless = new platform::shell::Headless();
  platform::shell::App app{std::unique_ptr<platform::shell::Backend>(headless)};
};

TEST_F(Streams, FramesOnATimerAreRelayedInOrderThenEnd) {
  route("/imports/jobs/j-1/stream",
        Reply::stream({{0ms, sse(R"({"pct":10})", "progress")},
                       {20ms, ": heartbeat\n\n"},
                       {20ms, sse("half")},
                       {20ms, "data: sp"},       // a frame split over two chunks
                       {20ms, "lit\n"},
                       {20ms, "\n" + sse("42")},
                       {10ms, "data: never closed"}}));
  auto s = stream("imports", "j-1");
  ASSERT_TRUE(s.has_value()) << s.error();
  // The heartbeat yields nothing, "sp" and "lit" join into one frame, and the chunk that closes it
  // also brings 42. The last piece has no blank line after it, so it is discarded at the end of
  // the stream.
  EXPECT_EQ(events(), (std::vector<std::string>{ev(R"({"pct":10})", "progress"), ev(R"("half")"), ev(R"("split")"),
                                                ev("42"), std::string(kEnd)}));
  auto req = erp.requests().back();
  EXPECT_EQ(req.target, "/imports/jobs/j-1/stream");
  EXPECT_EQ(req.header_all("Accept"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_FALSE(req.header("Accept-Language"));
  EXPECT_FALSE(registry.contains("s1"));
}

// Behind a proxy that compresses event streams as nginx's gzip does, a
// client that takes gzip gets nothing until the compressor lets go, here the
// stream's end: the frames must still come as they are sent.
TEST_F(Streams, ACompressingProxyPassesTheFramesAsTheyAreSent) {
  // With the idle limit out of the way, a frame seen before the cancel can only have been relayed
  // while the stream was open.
  registry.set_timings(jobs::Timings{60s});
  erp.http().on("GET", "/c/jobs/j/stream", [](const Recorded& r) {
    // A client that offers gzip gets just ten bytes, with no frame in them, on a connection that
    // stays open. Their length is given because the bytes contain zeros, which would otherwise end
    // the string early.
    const bool takes_gzip = r.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    // Open after its pieces: the job goes on.
    Reply open = takes_gzip ? Reply::stream({{0ms, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10)}})
                                  .with_header("Content-Encoding", "gzip")
                            : Reply::stream({{0ms, sse("1")}});
    open.hold_open = true;
    return open;
  });
  auto running = start("c", "j");
  // Waits up to 2000 x 5ms = 10s for the first frame; if none comes, the comparison below fails.
  for (int i = 0; i < 2000 && events().empty(); ++i) std::this_thread::sleep_for(5ms);
  jobs::cancel_job_stream(registry, "s1");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(running.get().has_value());
  EXPECT_EQ(events(), (std::vector<std::string>{ev("1"), std::string(kCancelled), std::string(kEnd)}));
  EXPECT_EQ(erp.requests().back().header_all("Accept-Encoding"), (std::vector<std::string>{"identity"}));
}

TEST_F(Streams, MultiByteCharacterSplitBetweenChunks) {
  // "ção" with the two bytes of "ç" in different chunks, and an invalid byte.
  route("/c/jobs/j/stream", Reply::stream({{0ms, "data: \xc3"}, {20ms, "\xa7\xc3\xa3o\n\n"}, {20ms, "data: \xff!\n\n"}}));
  ASSERT_TRUE(stream("c", "j").has_value());
  // Bytes must be gathered before they are decoded: taken chunk by chunk, each half of "ç" would
  // turn into a replacement character. The byte that is invalid on its own does become one,
  // U+FFFD.
  EXPECT_EQ(events(), (std::vector<std::string>{ev("\"ção\""), ev("\"\xef\xbf\xbd!\""), std::string(kEnd)}));
}

TEST_F(Streams, CrLfFramesNeverClose) {
  // Frames are separated by two newlines in a row, and here a carriage return stands between them.
  // Everything stays in the buffer as one unfinished frame and is dropped at the end.
  route("/c/jobs/j/stream", Reply::stream({{0ms, "data: 1\r\n\r\ndata: 2\r\n\r\n"}}));
  ASSERT_TRUE(stream("c", "j").has_value());
  EXPECT_EQ(events(), (std::vector<std::string>{std::string(kEnd)}));
}

TEST_F(Streams, CollectionStreamUrl) {
  route("/kanban-cards/jobs/stream", Reply::stream({{0ms, sse("1")}}));
  // This URL has no job id; the last argument is the session that names the event.
  auto s = platform::block_on(jobs::stream_collection_jobs(client, registry, app, "kanban-cards", "all"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(events("all"), (std::vector<std::string>{ev("1"), std::string(kEnd)}));
}

TEST_F(Streams, IdsAreEncodedInTheUrl) {
  // An unescaped slash would add a path segment and a question mark would start a query, so both
  // must be encoded.
  route("/a%2Fb/jobs/j%3Fx/stream", Reply::stream({{0ms, sse("1")}}));
  ASSERT_TRUE(stream("a/b", "j?x").has_value());
  EXPECT_EQ(erp.requests().back().target, "/a%2Fb/jobs/j%3Fx/stream");
}

TEST_F(Streams, StalledStreamEndsIdle) {
  Reply stall = Reply::stream({{0ms, sse("1")}, {100ms, ": hb\n\n"}, {300ms, ": hb\n\n"}});
  stall.hold_open = true;  // heartbeats restart the limit; then silence
  route("/c/jobs/j/stream", stall);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream("c", "j").has_value());
  // The delays add up: the second heartbeat comes at 100 + 300 = 400ms, and the limit then runs
  // for another 400ms. If heartbeats did not restart it, the stream would end about 400ms after
  // the first frame.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms + 400ms);
  // Once the stream is open, trouble is told through events; the command itself still returns
  // success.
  EXPECT_EQ(events(), (std::vector<std::string>{ev("1"), error(jobs::idle_message()), std::string(kEnd)}));
  EXPECT_FALSE(registry.contains("s1"));
}

TEST_F(Streams, DroppedStreamEndsWithReadError) {
  Reply drop = Reply::stream({{0ms, sse("1")}, {20ms, "data: part"}});
  drop.drop = Reply::Drop::after_head;
  route("/c/jobs/j/stream", drop);
  ASSERT_TRUE(stream("c", "j").has_value());
  auto got = events();
  // The unfinished "data: part" is not relayed: only the first frame, the error and the end are.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ev("1"));
  auto err = json::parse(got[1]);
  EXPECT_EQ(err["type"], "error");
  EXPECT_TRUE(err["message"].get<std::string>().starts_with("stream read: ")) << got[1];
  EXPECT_EQ(got[2], kEnd);
}

TEST_F(Streams, CancelTakesEffectAtTheNextChunk) {
  std::vector<Piece> pieces{{0ms, sse("1")}};
  // Piece i carries i + 2, so the frames count 1, 2, 3 and on to 201. At 30ms each they last about
  // 6s, longer than the 5s allowed for the cancel.
  for (int i = 0; i < 200; ++i) pieces.push_back({30ms, sse(std::to_string(i + 2))});
  route("/c/jobs/j/stream", Reply::stream(pieces));
  auto running = start("c", "j");
  for (int i = 0; i < 500 && events().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(events().empty());
  ASSERT_TRUE(registry.contains("s1"));
  jobs::cancel_job_stream(registry, "s1");
  // The cancel itself takes the id out, without waiting for the relay to finish.
  EXPECT_FALSE(registry.contains("s1"));
  jobs::cancel_job_stream(registry, "s1");
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(running.get().has_value());
  auto got = events();
  ASSERT_GE(got.size(), 3u);
  EXPECT_LT(got.size(), 20u);
  EXPECT_EQ(got[got.size() - 2], kCancelled);
  EXPECT_EQ(got.back(), kEnd);
  // The last two payloads are "cancelled" and "end"; those before them must be the frames from 1
  // up with no gap.
  for (std::size_t i = 0; i + 2 < got.size(); ++i) EXPECT_EQ(got[i], ev(std::to_string(i + 1)));
}

TEST_F(Streams, ACancelEndsASilentStreamAtOnce) {
  // Long idle limits: only the cancel can end these relays in time.
  registry.set_timings(jobs::Timings{60s});
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> before;  // payloads before "cancelled"
  };
  Reply silent_body = Reply::stream({{0ms, sse("1")}});
  silent_body.hold_open = true;
  Reply silent_head = Reply::stream({{0ms, sse("1")}});
  // The response head is held back, so the cancel has to reach a relay that is still opening its
  // stream.
  silent_head.head_delay = 60s;
  std::vector<Case> cases;
  cases.push_back({"silent after a frame", silent_body, {ev("1")}});
  cases.push_back({"no head yet", silent_head, {}});
  for (std::size_t n = 0; n < cases.size(); ++n) {
    auto& c = cases[n];
    // Each case has its own session, since earlier events stay in the shell.
    const std::string id = "q" + std::to_string(n);
    route("/c/jobs/j/stream", c.reply);
    auto running = start("c", "j", id);
    // The second case expects no payload, so this loop ends at once and the next one does the
    // waiting. The id is registered before the response head arrives.
    for (int i = 0; i < 1000 && events(id).size() < c.before.size(); ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 1000 && !registry.contains(id); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // the relay waits in silence now
    auto cancelled_at = std::chrono::steady_clock::now();
    jobs::cancel_job_stream(registry, id);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << c.name;
    // Within a second, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s) << c.name;
    EXPECT_TRUE(running.get().has_value()) << c.name;
    auto want = c.before;
    want.push_back(std::string(kCancelled));
    want.push_back(std::string(kEnd));
    EXPECT_EQ(events(id), want) << c.name;
    EXPECT_FALSE(registry.contains(id));
  }
}

TEST_F(Streams, ManySilentStreamsAllEndOnTheirCancel) {
  registry.set_timings(jobs::Timings{60s});
  Reply silent = Reply::stream({{0ms, sse("1")}});
  silent.hold_open = true;
  route("/c/jobs/j/stream", silent);
  constexpr int kStreams = 100;
  std::vector<std::future<Status>> running;
  for (int i = 0; i < kStreams; ++i) running.push_back(start("c", "j", "m" + std::to_string(i)));
  // Half are cancelled as soon as they are asked for, before or after they registered.
  for (int i = 0; i < kStreams; i += 2) jobs::cancel_job_stream(registry, "m" + std::to_string(i));
  // The other half are cancelled only after their first frame, when the relay is certainly
  // running.
  for (int i = 1; i < kStreams; i += 2) {
    const std::string id = "m" + std::to_string(i);
    for (int w = 0; w < 2000 && events(id).empty(); ++w) std::this_thread::sleep_for(5ms);
    jobs::cancel_job_stream(registry, id);
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(running[i].wait_for(20s), std::future_status::ready) << i;
    EXPECT_TRUE(running[i].get().has_value()) << i;
    auto got = events("m" + std::to_string(i));
    // Two is the least possible: a stream cancelled early may end without having relayed its
    // frame.
    ASSERT_GE(got.size(), 2u) << i;
    EXPECT_EQ(got[got.size() - 2], kCancelled) << i;
    EXPECT_EQ(got.back(), kEnd) << i;
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(Streams, ACancelBeforeTheStreamIsRegisteredStillStopsIt) {
  registry.set_timings(jobs::Timings{60s});
  Reply silent = Reply::stream({{0ms, sse("1")}});
  silent.hold_open = true;
  route("/c/jobs/j/stream", silent);
  jobs::cancel_job_stream(registry, "early");
  // If the early cancel were lost, this call would block until the 60s limit and then report idle.
  auto s = stream("c", "j", "early");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(events("early"), (std::vector<std::string>{std::string(kCancelled), std::string(kEnd)}));
  EXPECT_FALSE(registry.contains("early"));
  // The cancel was used up: the next stream of that id runs.
  route("/c/jobs/j/stream", Reply::stream({{0ms, sse("2")}}));
  ASSERT_TRUE(stream("c", "j", "early").has_value());
  EXPECT_EQ(events("early").back(), kEnd);
  // The list now reads cancelled, end, 2, end. Index 2 is the first payload of the second run.
  EXPECT_EQ(events("early")[2], ev("2"));
}

TEST_F(Streams, OpeningFailures) {
  route("/c/jobs/missing/stream", Reply::text("job not found", "text/plain", 404));
  auto s = stream("c", "missing");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "HTTP 404: job not found");
  // An opening failure is told twice, as the command's error and as an event, and no end follows.
  EXPECT_EQ(events(), (std::vector<std::string>{error("HTTP 404: job not found")}));
  EXPECT_FALSE(registry.contains("s1"));

  // A reverse proxy's own page is told in a line.
  route("/c/jobs/late/stream",
        Reply::text("<html>\r\n<head><title>504 Gateway Time-out</title></head>\r\n<body>\r\n<center>nginx/1.22.1"
                    "</center>\r\n</body>\r\n</html>\r\n",
                    "text/html", 504));
  auto late = stream("c", "late", "proxy");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(),
            "HTTP 504: o servidor intermediário esperou demais pela resposta do serviço (página do servidor: "
            "\u201c504 Gateway Time-out\u201d)");

  // Nothing is expected to listen on port 1, so the connection is refused. The new client has no
  // token, hence the next line.
  client = api::RestClient("http://127.0.0.1:1");
  platform::block_on(client.set_jwt(std::string("t")));
  s = stream("c", "j", "s2");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("connect failed: ")) << s.error();
  EXPECT_EQ(events("s2"), (std::vector<std::string>{error(s.error())}));
  EXPECT_FALSE(registry.contains("s2"));

  platform::block_on(client.set_jwt(std::nullopt));
  s = stream("c", "j", "s3");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "No JWT");
  // Token problems are only returned; unlike the failures above, they emit no event.
  EXPECT_TRUE(events("s3").empty());

  platform::block_on(client.set_jwt(std::string("bad\ntoken")));
  s = stream("c", "j", "s4");
  ASSERT_FALSE(s.has_value());
  // A header value cannot hold a newline. The error is not "connect failed", so the token is
  // rejected before any connection is tried.
  EXPECT_EQ(s.error(), "invalid jwt header: failed to parse header value");
  EXPECT_TRUE(events("s4").empty());
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(Streams, OversizedFrameEndsTheStream) {
  // Megabytes in many pieces: no loaded machine may read them as a stall.
  registry.set_timings(jobs::Timings{60s});
  // With its six-byte prefix the frame is six bytes over the bound.
  std::string big = "data: " + std::string(jobs::kMaxFrameBytes, 'x');
  std::vector<Piece> pieces{{0ms, sse("1")}};
  for (std::size_t i = 0; i < big.size(); i += 256 * 1024) pieces.push_back({0ms, big.substr(i, 256 * 1024)});
  pieces.push_back({0ms, "\n\n" + sse("2")});
  route("/c/jobs/j/stream", Reply::stream(pieces));
  ASSERT_TRUE(stream("c", "j").has_value());
  auto got = events();
  // The frame 2 that follows is not relayed: the oversized one ends the stream instead of being
  // skipped.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ev("1"));
  EXPECT_EQ(json::parse(got[1])["type"], "error");
  EXPECT_EQ(got[2], kEnd);

  // Just under the bound passes whole, in one chunk or many.
  std::string fits = std::string(jobs::kMaxFrameBytes - 6, 'y');
  // The prefix and the text come to 6 + (kMaxFrameBytes - 6), exactly the bound without the
  // closing blank line.
  route("/c/jobs/k/stream", Reply::stream({{0ms, "data: " + fits.substr(0, 1000)}, {0ms, fits.substr(1000) + "\n\n"}}));
  ASSERT_TRUE(stream("c", "k", "s5").has_value());
  got = events("s5");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ev("\"" + fits + "\""));
}

}  // namespace
}  // namespace vrem::test
