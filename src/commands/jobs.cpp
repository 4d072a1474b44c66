/*
 * Opens server-sent event streams over HTTP and passes their frames on as application events. A
 * stream command builds its URL and calls open_and_relay, which registers a cancel flag and races
 * the exchange against a watcher of that flag. The exchange sends the request and hands a 2xx
 * answer to relay, which cuts the bytes into frames; parse_sse_frame and event_payload turn those
 * into JSON. The registry is shared with cancel_job_stream, which sets the flag from outside the
 * relay.
 */
#include "commands/jobs.hpp"

#include "commands/rows.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <utility>

#include <fmt/format.h>

#include "platform/async.hpp"

#include "api/upload.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::commands::jobs {

namespace http = platform::http;

// ---------------------------------------------------------------- registry

CancelFlag JobStreamRegistry::add(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (auto it = early_.find(id); it != early_.end()) {
    // A cancel noted at 0 s stops a stream added at 29 s, but not one added at 30 s.
    if (now - it->second < kEarlyCancelLife) flag->store(true);
    // Used up whether it was still fresh or not, so one early cancel stops at most one stream.
    early_.erase(it);
  }
  flags_[id] = flag;
  return flag;
}

void JobStreamRegistry::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  flags_.erase(id);
}

bool JobStreamRegistry::cancel(const std::string& id) {
  CancelFlag flag;
  {
    std::lock_guard lock(mu_);
    auto it = flags_.find(id);
    if (it == flags_.end()) {
      // Its stream may not have reached the registry yet.
      auto now = std::chrono::steady_clock::now();
      // Sweeping before each new note keeps cancels that never met a stream from piling up.
      std::erase_if(early_, [&](const auto& e) { return now - e.second >= kEarlyCancelLife; });
      early_[id] = now;
      return false;
    }
    // The relay shares ownership of the flag, and this copy keeps it alive after the erase, so it
    // can be set once the lock is released.
    flag = std::move(it->second);
    flags_.erase(it);
  }
  flag->store(true);
  return true;
}

bool JobStreamRegistry::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return flags_.contains(id);
}

std::size_t JobStreamRegistry::size() const {
  std::lock_guard lock(mu_);
  return flags_.size();
}

// ---------------------------------------------------------------- frames

namespace {

// A frame's bytes as text. LF never occurs inside a multi-byte sequence, so
// decoding each frame on its own equals decoding the stream as a whole.
std::string frame_text(std::string_view bytes) {
  // Valid UTF-8 is copied unchanged; only other bytes go through the decoder.
  if (shared::text::valid_utf8(bytes)) return std::string(bytes);
  return http::decode_text(bytes, "");
}

std::string frame_too_large() {
  return fmt::format("stream frame too large: more than {} bytes without a frame end", kMaxFrameBytes);
}

}  // namespace

std::optional<SseFrame> parse_sse_frame(std::string_view frame) {
  std::optional<std::string> event;
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos < frame.size()) {
    std::size_t nl = frame.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = frame.substr(pos);  // a last line without LF keeps its CR
      pos = frame.size();
    } else {
      line = frame.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    // Lines such as ": ping" or "id: 7" match neither prefix and are dropped. A frame made only of
    // these yields nothing.
    if (line.starts_with("event:")) {
      event = std::string(shared::text::trim_unicode(line.substr(6)));
    } else if (line.starts_with("data:")) {
      // Tests has_data rather than an empty string, so an empty first "data:" line still counts:
      // "data:" followed by "data: x" gives LF and then "x".
      if (has_data) data += '\n';
      data += shared::text::trim_unicode_start(line.substr(5));
      has_data = true;
    }
  }
  if (!has_data) return std::nullopt;
  SseFrame out;
  out.event = std::move(event);
  // "data: 5" becomes the number 5, while "data: done" is not JSON and stays the string "done".
  if (auto v = shared::json::parse(data)) out.data = std::move(*v);
  else out.data = std::move(data);
  return out;
}

std::string event_payload(const SseFrame& frame) {
  // Both values go through the JSON writer, which escapes quotes and line breaks. Event "progress"
  // with data {"n":1} gives {"data":{"n":1},"event":"progress","type":"event"}.
  std::string out = R"({"data":)";
  shared::json::dump_to(out, frame.data);
  out += R"(,"event":)";
  if (frame.event) shared::json::dump_to(out, nlohmann::json(*frame.event));
  else out += "null";
  out += R"(,"type":"event"})";
  return out;
}

std::string error_payload(std::string_view message) {
  std::string out = R"({"message":)";
  shared::json::dump_to(out, nlohmann::json(std::string(message)));
  out += R"(,"type":"error"})";
  return out;
}

std::string_view cancelled_payload() { return R"({"type":"cancelled"})"; }
std::string_view end_payload() { return R"({"type":"end"})"; }

// The 45 matches the default of Timings::idle but is not read from it, so a change of one has to
// be carried to the other by hand.
std::string idle_message() {
  return fmt::format("stream idle: nenhum frame em {}s (heartbeat do servidor a cada {}s)", 45, 15);
}

std::string event_name(std::string_view session_id) { return fmt::format("job-stream-{}", session_id); }

void emit_error(platform::shell::App& app, const std::string& event, std::string_view message) {
  (void)app.emit(event, error_payload(message));
}

asio::awaitable<Next> next_or_idle(http::Response& body, platform::Duration limit) {
  // A passed limit arrives as a piece of its own kind, apart from a read failure, so the relay can
  // give each its own message.
  auto piece = co_await body.next(limit);
  if (!piece) co_return ReadError{std::move(piece.error())};
  switch (piece->kind) {
    case http::Piece::Kind::data: co_return Chunk{std::move(piece->data)};
    case http::Piece::Kind::idle: co_return Idle{};
    case http::Piece::Kind::end: break;
  }
  co_return BodyEnd{};
}

// ---------------------------------------------------------------- relay

namespace {

// A body that went idle or failed also counts as "normally" once its error is emitted: the answer
// was 2xx, so the command succeeds and "end" still follows.
enum class Ended { normally, cancelled };

// Ends once the flag is set.
asio::awaitable<void> until_set(CancelFlag flag, platform::Duration poll) {
  while (!flag->load()) co_await platform::sleep_for(poll);
}

// Reads the body until it ends, goes idle, fails or is cancelled, emitting the
// payloads of its frames; the caller emits "cancelled" and "end". Nothing is
// emitted once the flag is set.
asio::awaitable<Ended> relay(http::Response& resp, platform::shell::App& app, const std::string& event,
                             const CancelFlag& flag, platform::Duration idle) {
  std::string buffer;    // bytes of the frame not yet closed
  std::size_t scan = 0;  // where the search for LF LF resumes
  for (;;) {
    // Each wait gets the full idle limit, so a chunk that completes no frame still restarts the
    // clock.
    Next next = co_await next_or_idle(resp, idle);
    // Tested before the piece is looked at, so a chunk that arrives after a cancel is not emitted.
    if (flag->load()) co_return Ended::cancelled;
    // Bytes still in the buffer are a frame that was never closed, and they are dropped.
    if (std::holds_alternative<BodyEnd>(next)) co_return Ended::normally;
    if (std::holds_alternative<Idle>(next)) {
      emit_error(app, event, idle_message());
      co_return Ended::normally;
    }
    if (auto* err = std::get_if<ReadError>(&next)) {
      emit_error(app, event, "stream read: " + err->text);
      co_return Ended::normally;
    }
    buffer += std::get<Chunk>(next).bytes;

    std::size_t start = 0;
    for (;;) {
      // After "data: 1", LF, LF, "data: 2", LF, the first end is at 7 and start becomes 9. The 8
      // bytes left give a scan of 7, so a next chunk that begins with LF completes the pair at 7.
      std::size_t end = buffer.find("\n\n", scan);
      if (end == std::string::npos) break;
      // One chunk can bring an overlong frame together with its end, which the check on the open
      // remainder below would not see.
      if (end - start > kMaxFrameBytes) {
        emit_error(app, event, frame_too_large());
        co_return Ended::normally;
      }
      std::string text = frame_text(std::string_view(buffer).substr(start, end - start));
      if (auto frame = parse_sse_frame(text)) (void)app.emit(event, event_payload(*frame));
      start = end + 2;
      scan = start;
    }
    // Erasing once per chunk moves the remaining bytes only once. It also shifts the offsets, so
    // scan has to be set anew.
    buffer.erase(0, start);
    // A trailing LF may be the first half of the frame's end.
    scan = buffer.empty() ? 0 : buffer.size() - 1;
    // A last LF may belong to the frame's end and is not counted. A frame of exactly
    // kMaxFrameBytes thus passes whether its two LFs arrive together or apart.
    std::size_t open = buffer.size() - (!buffer.empty() && buffer.back() == '\n' ? 1 : 0);
    if (open > kMaxFrameBytes) {
      emit_error(app, event, frame_too_large());
      co_return Ended::normally;
    }
  }
}

// Sends the request and relays the answer. Nothing is emitted once the flag
// is set: the caller then emits "cancelled" and "end".
asio::awaitable<Result<Ended>> exchange(platform::shell::App& app, JobStreamRegistry& registry,
                                        const std::string& session_id, const std::string& event,
                                        const CancelFlag& flag, http::Request req) {
  const platform::Duration idle = registry.timings().idle;
  // Failures before the relay starts end here: the error is emitted, the entry removed and the
  // command failed. open_and_relay then returns without sending "end".
  auto failed = [&](std::string message) -> Result<Ended> {
    emit_error(app, event, message);
    registry.remove(session_id);
    return fail(std::move(message));
  };

  auto http_client = http::Client::create();
  if (!http_client) co_return failed("connect failed: " + http_client.error());
  // Kept for the timeout message, since req is moved into the send.
  std::string url = req.url;
  // An empty result means that time ran out; an error inside it comes from the request itself.
  auto sent = co_await platform::within(idle, http_client->send(std::move(req)));
  // Looked at before the outcome, so a cancel while connecting is not reported as a failed
  // connection.
  if (flag->load()) co_return Ended::cancelled;
  if (!sent)
    co_return failed(fmt::format("connect failed: no answer from {} within {} s", url,
                                 std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  auto& resp = *sent;
  if (!resp) co_return failed("connect failed: " + resp.error());
  if (!resp->is_success()) {
    std::string text = co_await resp->error_summary();
    // Reading the error body suspends, so a cancel may have come in the meantime.
    if (flag->load()) co_return Ended::cancelled;
    co_return failed(fmt::format("HTTP {}: {}", resp->status(), text));
  }
  co_return co_await relay(*resp, app, event, flag, idle);
}

}  // namespace

asio::awaitable<Status> open_and_relay(const RestClient& client, JobStreamRegistry& registry,
                                       platform::shell::App& app, std::string url, std::string session_id) {
  // Nothing is registered yet, so a missing token needs no cleanup.
  auto token = co_await client.get_jwt();
  if (!token) co_return fail("No JWT");
  // Registered before the request goes out, so a cancel during the connection already finds the
  // flag.
  CancelFlag flag = registry.add(session_id);

  std::string bearer = "Bearer " + *token;
  // Stops before any request is made; no event is emitted, only the command's error is returned.
  if (!http::valid_header_value(bearer)) {
    registry.remove(session_id);
    co_return fail("invalid jwt header: failed to parse header value");
  }
  std::string event = event_name(session_id);

  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.header("Accept", "text/event-stream");
  req.header("Authorization", std::move(bearer));
  // A proxy that compresses event streams would hold the frames back.
  req.identity_encoding = true;

  // The exchange races the cancel flag, so that a cancel ends a stream that
  // waits in silence (for its head or its next chunk) at once.
  using namespace asio::experimental::awaitable_operators;
  // add may have returned a flag that is already set. No request is sent then, and the stream
  // answers with "cancelled" and "end".
  bool cancelled = flag->load();
  if (!cancelled) {
    auto relayed = exchange(app, registry, session_id, event, flag, std::move(req));
    auto watched = until_set(flag, registry.timings().cancel_poll);
    // The first side to finish cancels the other: index 0 is the exchange, index 1 the watcher.
    // The exchange checks the flag itself, so it too can win with a cancelled result.
    auto raced = co_await (std::move(relayed) || std::move(watched));
    if (raced.index() == 0) {
      auto& ended = std::get<0>(raced);
      if (!ended) co_return fail(std::move(ended.error()));
      cancelled = *ended == Ended::cancelled;
    } else {
      cancelled = true;
    }
  }
  if (cancelled) (void)app.emit(event, cancelled_payload());
  (void)app.emit(event, end_payload());
  // After a cancel of the running stream the entry is already gone and this does nothing. A stream
  // that ended by itself or started with its flag set still has one.
  registry.remove(session_id);
  co_return Status{};
}

asio::awaitable<Status> stream_job(const RestClient& client, JobStreamRegistry& registry, platform::shell::App& app,
                                   std::string collection, std::string job_id, std::string session_id) {
  // Both ids are encoded, so a "/" inside one does not add a level to the path.
  std::string url = api::upload::strip_base(co_await client.base_url()) + "/" +
                    api::upload::path_segment(collection) + "/jobs/" + api::upload::path_segment(job_id) +
                    "/stream";
  co_return co_await open_and_relay(client, registry, app, std::move(url), std::move(session_id));
}

asio::awaitable<Status> stream_collection_jobs(const RestClient& client, JobStreamRegistry& registry,
                                               platform::shell::App& app, std::string collection,
                                               std::string session_id) {
  std::string url =
      api::upload::strip_base(co_await client.base_url()) + "/" + api::upload::path_segment(collection) + "/jobs/stream";
  co_return co_await open_and_relay(client, registry, app, std::move(url), std::move(session_id));
}

// The result is ignored because an id without a stream is no error: the cancel is kept for one
// that may still start.
void cancel_job_stream(JobStreamRegistry& registry, const std::string& session_id) {
  (void)registry.cancel(session_id);
}

// ---- router rows -----------------------------------------------------------

namespace {
void cancel_stream(JobStreamRegistry& registry, std::string session_id) { cancel_job_stream(registry, session_id); }

// The argument names follow the order of the string parameters. stream_job takes three strings in
// a row, so a wrong order would compile and ask for the wrong stream.
constexpr rows::Command kRows[] = {
    rows::task<&cancel_stream>("cancel_job_stream", "sessionId"),
    rows::task<&stream_collection_jobs>("stream_collection_jobs", "collection", "sessionId"),
    rows::task<&stream_job>("stream_job", "collection", "jobId", "sessionId"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::jobs
