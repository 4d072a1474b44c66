/*
 * Relays JSON-RPC lines to an HTTP endpoint. serve_task reads a line, answer_line parses it,
 * handle splits a batch into its elements, and handle_one either refuses a value itself or passes
 * it to Upstream::forward, which posts it. Replies come back the same way as JSON values and
 * become text in answer_line. One Upstream lives for the whole loop, so a session id received with
 * one response goes out with the next request. Messages are handled one after another, so that
 * state needs no lock.
 */
#include "providers/agy_bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "platform/http.hpp"
#include "platform/pipe_write.hpp"
#include "providers/agent_files.hpp"
#include "platform/runtime.hpp"
#include "providers/mcp.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::agy_bridge {
namespace {

using agent_files::member;

using nlohmann::json;
namespace http = platform::http;

constexpr std::string_view kNoSession = "Ponte do Vrem sem sessão: só funciona dentro do chat do app.\n";
constexpr auto kRequestLimit = std::chrono::seconds(120);

// Visible ASCII, tab allowed: what a header value must be to be read.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// Blocking write for the message printed before the runtime is started. A write may take fewer
// bytes than asked, so the loop goes on with the rest; EINTR means a signal interrupted it before
// any byte went out.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a Content-Type value names no charset, or UTF-8.
bool utf8_charset(std::string_view content_type) {
  std::size_t at = std::string_view::npos;
  // The search ignores case and stops at the first match. The bound keeps a full eight-character
  // window inside the value, so a shorter value skips the loop and counts as naming no charset.
  for (std::size_t i = 0; i + 8 <= content_type.size(); ++i)
    if (shared::text::ascii_iequals(content_type.substr(i, 8), "charset=")) {
      at = i + 8;
      break;
    }
  if (at == std::string_view::npos) return true;
  auto v = content_type.substr(at);
  // A quoted value ends at its closing quote, or runs to the end when there is none; an unquoted
  // one ends at the next ';'. In "utf-8" with its quotes the closing one is at index 6, so five
  // characters from index 1 are taken.
  if (v.starts_with('"')) v = v.substr(1, v.find('"', 1) == std::string_view::npos ? v.npos : v.find('"', 1) - 1);
  else v = v.substr(0, v.find(';'));
  v = shared::text::trim_ascii(v);
  return shared::text::ascii_iequals(v, "utf-8") || shared::text::ascii_iequals(v, "utf8");
}

// The body as text, as Response::text gives it: a UTF-8 body is its own text
// and is taken as it is, without a decoding pass.
std::string body_text(std::string bytes, std::string_view content_type) {
  // Both tests are needed: a body labelled UTF-8 that holds invalid bytes still has to go through
  // decode_text.
  if (utf8_charset(content_type) && shared::text::valid_utf8(bytes)) return bytes;
  return http::decode_text(bytes, content_type);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so run reports a missing session for it too.
  if (!v || !*v || !shared::text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The value of one text from outside, read with the depth limit of the
// project's reader: nothing when it is not JSON or nested too deeply.
std::optional<json> read_json(std::string_view text) {
  auto v = shared::json::parse(shared::text::trim(text));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The replies to one message (not a batch).
asio::awaitable<std::vector<json>> handle_one(const Forward& forward, const json& message) {
  // Only a request object goes on: anything else the endpoint could read as
  // a batch of its own, or as a request, past the checks below.
  if (!message.is_object()) co_return std::vector<json>{invalid_request()};
  const json* method = member(message, "method");
  if (method && method->is_string() && *method == "tools/call") {
    const json* params = member(message, "params");
    const json* name = params ? member(*params, "name") : nullptr;
    // A missing name, or one that is not a string, is compared as an empty string instead of
    // throwing in get.
    std::string tool = name && name->is_string() ? name->get<std::string>() : std::string();
    if (tool != mcp::kReleasedTool) {
      const json* id = member(message, "id");
      co_return std::vector<json>{
          error_response(id ? *id : json(), "A ferramenta " + tool + " não está liberada no Antigravity.")};
    }
  }
  co_return co_await forward(message);
}

}  // namespace

json error_response(const json& id, std::string_view text) {
  return json{{"error", {{"code", -32000}, {"message", std::string(text)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json invalid_request() {
  return json{{"error", {{"code", -32600}, {"message", "Invalid Request"}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
}

void filter_tools(json& reply) {
  // Error replies and results without a tools array pass through unchanged.
  if (!reply.is_object()) return;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return;
  json kept = json::array();
  for (auto& t : *tools) {
    const json* name = member(t, "name");
    if (name && name->is_string() && *name == mcp::kReleasedTool) kept.push_back(std::move(t));
  }
  *tools = std::move(kept);
}

std::vector<json> sse_messages(std::string_view body) {
  std::vector<json> out;
  std::string data;
  bool has_data = false;
  auto finish = [&] {
    // Data that is not JSON is dropped without ending the scan. Empty data is not JSON either, so
    // repeated blank lines add nothing.
    if (auto v = read_json(data)) out.push_back(std::move(*v));
    data.clear();
    has_data = false;
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      auto rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      // Several data lines of one event form one text: "data: [1," followed by "data: 2]" is
      // parsed as "[1,\n2]" and gives a single value.
      if (has_data) data += "\n";
      data.append(rest);
      has_data = true;
    } else if (shared::text::trim(line).empty()) {
      finish();
    }
  }
  // Takes the last event of a body that ends without a closing blank line.
  finish();
  return out;
}

Upstream::Upstream(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {
  auto client = http::Client::create(http::ClientOptions{.timeout = kRequestLimit});
  // Falls back to default options when the client with the 120 second limit cannot be made. If
  // that fails too, http_ stays null and forward answers with an error.
  if (!client) client = http::Client::create();
  if (client) http_ = std::make_unique<http::Client>(std::move(*client));
}

// Defined here because the header just forward-declares Client and Response, and unique_ptr needs
// their complete types to destroy them.
Upstream::~Upstream() = default;
Upstream::Upstream(Upstream&&) noexcept = default;

void Upstream::release_last() { last_.reset(); }

asio::awaitable<std::vector<json>> Upstream::forward(const json& message) {
  const json* id_member = member(message, "id");
  std::optional<json> id;
  // Presence decides, not the value: a message with a null id still gets replies, while one
  // without the member gets none, even when the exchange fails.
  if (id_member) id = *id_member;
  auto failed = [&](std::string text) {
    std::vector<json> out;
    if (id) out.push_back(error_response(*id, text));
    return out;
  };
  if (!http_) co_return failed("Vrem API indisponível: sem cliente HTTP");

  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.header("Authorization", "Bearer " + token_);
  req.header("Accept", "application/json, text/event-stream");
  if (session_id_) req.header("Mcp-Session-Id", *session_id_);
  req.body = http::Body::json(shared::json::dump(message));
  auto response = co_await http_->send(std::move(req));
  if (!response) co_return failed("Vrem API indisponível: " + http::without_url(response.error()));

  // Read before the status check, so a refused call can also set the session id. A value with
  // other characters is ignored and the previous id stays.
  if (auto sid = response->header("mcp-session-id"); sid && visible_ascii(*sid)) session_id_ = *sid;
  auto type = response->header("content-type");
  bool event_stream = type && visible_ascii(*type) && type->starts_with("text/event-stream");
  auto raw = co_await response->bytes();
  std::string body = raw ? body_text(std::move(*raw), type ? *type : std::string_view()) : std::string();

  if (!response->is_success())
    co_return failed("Vrem API recusou a chamada (" + http::status_text(response->status()) + ").");
  // The exchange outlives this call so that its destruction can wait for release_last. Everything
  // needed from the response must be taken before this move.
  last_ = std::make_unique<http::Response>(std::move(*response));
  std::vector<json> replies;
  if (!id || shared::text::trim(body).empty()) co_return replies;
  if (event_stream) {
    replies = sse_messages(body);
  } else {
    if (auto v = read_json(body)) replies.push_back(std::move(*v));
  }
  const json* method = member(message, "method");
  if (method && method->is_string() && *method == "tools/list")
    for (auto& r : replies) filter_tools(r);
  co_return replies;
}

asio::awaitable<std::vector<json>> handle(const Forward& forward, const json& incoming) {
  if (!incoming.is_array()) co_return co_await handle_one(forward, incoming);
  // A batch: each element as if it came on its own line; the replies
  // together as one array, none when there are none.
  json all = json::array();
  // Elements are awaited in turn, so the replies keep the batch's order. An array inside the batch
  // is not unpacked; handle_one answers it as an invalid request.
  for (const auto& element : incoming)
    for (auto& r : co_await handle_one(forward, element)) all.push_back(std::move(r));
  std::vector<json> out;
  if (!all.empty()) out.push_back(std::move(all));
  co_return out;
}

asio::awaitable<std::string> answer_line(const Forward& forward, std::string_view line) {
  std::string text;
  auto message = read_json(line);
  if (!message) co_return text;
  for (const auto& r : co_await handle(forward, *message)) {
    shared::json::dump_to(text, r);
    text += "\n";
  }
  co_return text;
}

namespace {

// The whole loop runs as one task: a line read, its replies written, then the
// next line, with no thread hand-over per message.
asio::awaitable<std::int32_t> serve_task(int in_fd, int out_fd, std::string url, std::string token) {
  Upstream upstream(std::move(url), std::move(token));
  const Forward forward = [&upstream](const json& message) { return upstream.forward(message); };
  // The stream closes its descriptor when destroyed; duplicating leaves the caller's own
  // descriptor open.
  asio::posix::stream_descriptor in(platform::io(), ::dup(in_fd));
  asio::posix::stream_descriptor out(platform::io(), ::dup(out_fd));
  std::string buf;
  char chunk[65536];
  bool eof = false;
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      if (eof) {
        if (buf.empty()) co_return 0;
        nl = buf.size();  // the last line, without "\n"
      } else {
        // The next search starts where this one ended. After 65536 bytes without a line break,
        // just the newly read bytes are searched, so a long line is not rescanned on each read.
        scanned = buf.size();
        try {
          std::size_t n = co_await in.async_read_some(asio::buffer(chunk), asio::use_awaitable);
          buf.append(chunk, n);
        } catch (const std::system_error& e) {
          if (e.code() != asio::error::eof) co_return 0;
          eof = true;
        }
        continue;
      }
    }
    std::string_view line(buf.data(), nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!shared::text::valid_utf8(line)) co_return 0;
    std::string text = co_await answer_line(forward, line);
    // The line is a view into buf, so it may be erased only after its answer is built. For a last
    // line without a break, this empties the buffer and the next pass returns 0.
    buf.erase(0, std::min(buf.size(), nl + 1));
    scanned = 0;
    if (text.empty()) continue;
    // A failed write to standard output ends the bridge with status 0.
    try {
      if (co_await platform::process::write_all(out, text)) co_return 0;
    } catch (const std::system_error&) {
      co_return 0;
    }
    upstream.release_last();
  }
}

}  // namespace

std::int32_t serve(int in_fd, int out_fd, std::string url, std::string token) {
  return platform::block_on(serve_task(in_fd, out_fd, std::move(url), std::move(token)));
}

std::int32_t run() {
  auto url = env_text("VREM_AGY_MCP_URL");
  auto token = env_text("VREM_AGY_MCP_TOKEN");
  if (!url || !token) {
    (void)write_all(STDERR_FILENO, kNoSession);
    return 2;
  }
  // Touches the executor early, so a failure to start becomes exit status 1 instead of an
  // exception out of serve.
  try {
    (void)platform::executor();
  } catch (...) {
    return 1;
  }
  return serve(STDIN_FILENO, STDOUT_FILENO, std::move(*url), std::move(*token));
}

}  // namespace vrem::providers::agy_bridge
