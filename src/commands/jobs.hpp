#pragma once
// Job streams relayed to the interface. The ERP reports the progress of its
// background jobs as server-sent events; a relay reads one such stream chunk
// by chunk and emits every frame that carries data on "job-stream-{session}":
//
//   {"data":…,"event":"progress"|null,"type":"event"}   one per frame
//   {"message":"…","type":"error"} or {"type":"cancelled"}   at most one
//   {"type":"end"}                                       last, after a 2xx answer
//
// A stream that cannot be opened (no token, no answer, a status outside 2xx)
// fails its command instead; after the request went out it emits one error
// payload and no "end". The registry holds the cancel flag of every running
// relay; a relay sees its flag within a fraction of a second, whatever the
// server sends or does not send, and ends with "cancelled" and "end".
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "commands/rows_fwd.hpp"
#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "shared/result.hpp"

namespace vrem::commands::jobs {

using vrem::api::RestClient;

struct Timings {
  // A wait for the next chunk longer than this ends the relay; the wait for
  // the answer's head has the same bound.
  platform::Duration idle = std::chrono::seconds(45);
  // How often a waiting relay looks at its cancel flag.
  platform::Duration cancel_poll = std::chrono::milliseconds(100);
};

// The most text one frame may hold; a longer frame ends the relay with an
// error instead of growing the buffer without limit.
inline constexpr std::size_t kMaxFrameBytes = platform::limits::kJobFrame;

// How long a cancel of a stream that has not been registered yet is kept, so
// that a stream started just before its cancel still sees it.
inline constexpr auto kEarlyCancelLife = std::chrono::seconds(30);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The cancel flags of running job streams, by stream session id.
class JobStreamRegistry {
 public:
  JobStreamRegistry() = default;
  explicit JobStreamRegistry(Timings timings) : timings_(timings) {}

  // Registers a fresh flag under `id`, replacing any entry held there; the
  // flag starts set when a cancel of `id` came before it.
  CancelFlag add(const std::string& id);
  // Removes the entry of `id`, if any.
  void remove(const std::string& id);
  // Removes the entry of `id` and sets its flag; false when there was none,
  // in which case the cancel waits (kEarlyCancelLife) for a stream of `id`.
  bool cancel(const std::string& id);
  bool contains(const std::string& id) const;
  std::size_t size() const;

  const Timings& timings() const { return timings_; }
  void set_timings(Timings t) { timings_ = t; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, CancelFlag> flags_;
  std::map<std::string, std::chrono::steady_clock::time_point> early_;  // cancels before their stream
  Timings timings_;
};

// ---- frames ------------------------------------------------------------------

struct SseFrame {
  std::optional<std::string> event;
  nlohmann::json data;
  bool operator==(const SseFrame&) const = default;
};

// One frame's text (without its closing blank line): "event:" names it (the
// last one counts, trimmed), "data:" lines (leading white space removed) are
// joined with LF; the data is their JSON value when they hold exactly one,
// else the text as a string. Nothing for a frame without data.
std::optional<SseFrame> parse_sse_frame(std::string_view frame);

// The payloads of the stream event, as JSON text with keys in name order.
std::string event_payload(const SseFrame& frame);
std::string error_payload(std::string_view message);
std::string_view cancelled_payload();
std::string_view end_payload();

// "stream idle: nenhum frame em 45s (heartbeat do servidor a cada 15s)".
std::string idle_message();

// "job-stream-{}".
std::string event_name(std::string_view session_id);

// Emits the error payload; a failed emission is ignored.
void emit_error(platform::shell::App& app, const std::string& event, std::string_view message);

// What one wait on the body yields.
struct Chunk {
  std::string bytes;
};
struct ReadError {
  std::string text;
};
struct BodyEnd {};
struct Idle {};
using Next = std::variant<Chunk, ReadError, BodyEnd, Idle>;

// The next piece of the body, or Idle when `limit` passed without one.
asio::awaitable<Next> next_or_idle(platform::http::Response& body, platform::Duration limit);

// ---- commands ----------------------------------------------------------------

// GET "{base}/{collection}/jobs/{job}/stream" and relay it on
// event_name(session_id) until it ends; the ids are encoded as path segments.
// Fails with "No JWT", "invalid jwt header: failed to parse header value",
// "connect failed: {}" or "HTTP {}: {}".
asio::awaitable<Status> stream_job(const RestClient& client, JobStreamRegistry& registry, platform::shell::App& app,
                                   std::string collection, std::string job_id, std::string session_id);
// As stream_job on "{base}/{collection}/jobs/stream".
asio::awaitable<Status> stream_collection_jobs(const RestClient& client, JobStreamRegistry& registry,
                                               platform::shell::App& app, std::string collection,
                                               std::string session_id);
// Stops the relay of `session_id`; a stream of that id that starts right
// after is stopped as well.
void cancel_job_stream(JobStreamRegistry& registry, const std::string& session_id);

// The shared body of both stream commands, on a finished URL.
asio::awaitable<Status> open_and_relay(const RestClient& client, JobStreamRegistry& registry,
                                       platform::shell::App& app, std::string url, std::string session_id);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::jobs
