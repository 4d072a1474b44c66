/*
 * Stands in for four LLM services on one HTTP server, giving each its own chat path and canned
 * replies in its own format. A request is recorded by the server and lands in respond() or
 * respond_models(), which look for a refusal first, then for replies the test has set, then for
 * built-in defaults. Settings are kept per vendor under one mutex and last until reset(). cut()
 * and bytewise() build streamed replies with chosen piece boundaries, for a test to pass to
 * answer() or answer_in_turn().
 */
#include "fakes/llm.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vrem::test {

// The constructor registers these paths and requests_to() filters by them, so both follow a change
// here. The /lmstudio prefix keeps that vendor apart from openai, whose path is otherwise the
// same.
std::string_view FakeLlm::path(Vendor v) {
  switch (v) {
    case Vendor::openai: return "/v1/chat/completions";
    case Vendor::anthropic: return "/v1/messages";
    case Vendor::ollama: return "/api/chat";
    case Vendor::lm_studio: return "/lmstudio/v1/chat/completions";
  }
  return {};
}

FakeLlm::FakeLlm() {
  for (Vendor v : {Vendor::openai, Vendor::anthropic, Vendor::ollama, Vendor::lm_studio})
    http_.on("POST", std::string(path(v)), [this, v](const Recorded& r) { return respond(v, r); });
  // Two vendors share this path, and the x-api-key header alone tells them apart. model_requests()
  // repeats the rule, so change both together.
  http_.on("GET", "/v1/models", [this](const Recorded& r) {
    return respond_models(r.header("x-api-key") ? Vendor::anthropic : Vendor::openai, r);
  });
  http_.on("GET", "/api/tags", [this](const Recorded& r) { return respond_models(Vendor::ollama, r); });
  http_.on("GET", "/lmstudio/v1/models", [this](const Recorded& r) { return respond_models(Vendor::lm_studio, r); });
}

// The caller holds mutex_. The refused key is echoed in the message, so a test can check whether a
// client lets it through to its own errors or logs.
std::optional<Reply> FakeLlm::refusal(Vendor v, const Recorded& r) {
  if (!refuse_[v]) return std::nullopt;
  std::string key = r.header(v == Vendor::anthropic ? "x-api-key" : "Authorization").value_or("");
  // Seven characters is the length of "Bearer " with its space, so "Bearer abc" is echoed as
  // "abc".
  if (key.starts_with("Bearer ")) key.erase(0, 7);
  return Reply::json(R"({"error":{"message":"Incorrect API key provided: )" + key +
                         R"(","type":"invalid_request_error","code":"invalid_api_key"}})",
                     401);
}

Reply FakeLlm::respond_models(Vendor v, const Recorded& r) {
  std::lock_guard lock(mutex_);
  if (auto refused = refusal(v, r)) return *refused;
  if (auto it = models_.find(v); it != models_.end()) return it->second;
  return Reply::json(default_models(v));
}

void FakeLlm::models(Vendor v, Reply reply) {
  std::lock_guard lock(mutex_);
  models_.insert_or_assign(v, std::move(reply));
}

std::string FakeLlm::default_models(Vendor v) {
  switch (v) {
    case Vendor::openai:
      // Chat models are mixed with embedding, audio and image ones, so a client that offers only
      // chat models has to filter.
      return R"({"object":"list","data":[{"id":"gpt-4o"},{"id":"text-embedding-3-small"},{"id":"o3-mini"},{"id":"gpt-4o-audio-preview"},{"id":"dall-e-3"},{"id":"chatgpt-4o-latest"}]})";
    case Vendor::anthropic:
      // The last entry has no id, and the second no display_name.
      return R"({"data":[{"id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5"},{"id":"claude-haiku-4-5"},{"display_name":"sem id"}],"has_more":false})";
    // The middle entry has "model" but no "name".
    case Vendor::ollama: return R"({"models":[{"name":"llama3:latest","size":1},{"model":"sem-nome"},{"name":"qwen2.5"}]})";
    case Vendor::lm_studio: return R"({"data":[{"id":"qwen2.5-7b-instruct"}]})";
  }
  return {};
}

std::vector<Recorded> FakeLlm::model_requests(Vendor v) const {
  std::vector<Recorded> out;
  for (auto& r : http_.requests()) {
    bool hit = false;
    switch (v) {
      case Vendor::openai: hit = r.path == "/v1/models" && !r.header("x-api-key"); break;
      case Vendor::anthropic: hit = r.path == "/v1/models" && r.header("x-api-key").has_value(); break;
      case Vendor::ollama: hit = r.path == "/api/tags"; break;
      case Vendor::lm_studio: hit = r.path == "/lmstudio/v1/models"; break;
    }
    if (hit) out.push_back(r);
  }
  return out;
}

void FakeLlm::answer_in_turn(Vendor v, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  in_turn_[v] = std::move(replies);
  // Restarts the count, so a new list begins at its first reply even if an earlier one was partly
  // used.
  turn_[v] = 0;
}

Reply FakeLlm::respond(Vendor v, const Recorded& r) {
  {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal(v, r)) return *refused;
    if (auto it = in_turn_.find(v); it != in_turn_.end() && !it->second.empty()) {
      std::size_t& n = turn_[v];
      // The last reply repeats once the list runs out: with two replies, four requests get the
      // first, then the second three times. An empty list is skipped above, which keeps size() - 1
      // from wrapping.
      const Reply& next = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      return next;
    }
    if (auto it = scripted_.find(v); it != scripted_.end()) return it->second;
  }
  // A plain text search, so a body with a space after the colon gets the whole answer instead of
  // the stream. With no offsets, cut() sends the transcript as one piece.
  if (r.body.find("\"stream\":true") != std::string::npos)
    return cut(transcript(v), {}, content_type(v));
  return Reply::json(whole_answer(v));
}

void FakeLlm::answer(Vendor v, Reply reply) {
  std::lock_guard lock(mutex_);
  // A list set by answer_in_turn() takes precedence over this reply until reset() or an empty list
  // removes it.
  scripted_.insert_or_assign(v, std::move(reply));
}

void FakeLlm::reset(Vendor v) {
  std::lock_guard lock(mutex_);
  // Recorded requests are kept; turn_ may stay as it is because answer_in_turn() zeroes it.
  scripted_.erase(v);
  in_turn_.erase(v);
  models_.erase(v);
  refuse_[v] = false;
}

void FakeLlm::refuse_key(Vendor v) {
  std::lock_guard lock(mutex_);
  // Applies to chat and model listing alike, ahead of any reply set by the test.
  refuse_[v] = true;
}

std::vector<Recorded> FakeLlm::requests_to(Vendor v) const {
  std::vector<Recorded> out;
  for (auto& r : http_.requests())
    if (r.path == path(v)) out.push_back(r);
  return out;
}

std::string FakeLlm::data(std::string_view name) {
  // Binary mode keeps line endings and byte offsets exactly as in the file, which matters when a
  // test cuts the text at given offsets.
  std::ifstream in(std::string(VREM_TEST_DATA) + "/llm/" + std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("fake llm: no data file " + std::string(name));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FakeLlm::transcript(Vendor v) {
  switch (v) {
    case Vendor::openai: return data("openai_stream.sse");
    case Vendor::anthropic: return data("anthropic_stream.sse");
    case Vendor::ollama: return data("ollama_stream.ndjson");
    case Vendor::lm_studio: return data("lm_studio_stream.sse");
  }
  return {};
}

std::string FakeLlm::content_type(Vendor v) {
  // Ollama streams one JSON object per line; the others send server-sent events.
  return v == Vendor::ollama ? "application/x-ndjson" : "text/event-stream";
}

std::string FakeLlm::whole_answer(Vendor v) {
  switch (v) {
    case Vendor::openai:
      return R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Olá do fake"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})";
    case Vendor::anthropic:
      return R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Olá do fake"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":3}})";
    case Vendor::ollama:
      return R"({"model":"llama3","message":{"role":"assistant","content":"Olá do fake"},"done":true})";
    case Vendor::lm_studio:
      return R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Olá do fake"},"finish_reason":"stop"}]})";
  }
  return {};
}

Reply FakeLlm::cut(std::string_view bytes, std::vector<std::size_t> offsets, std::string content_type) {
  std::vector<Piece> pieces;
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    // Offsets must rise and lie inside the text; others are skipped, so no empty piece arises
    // between cuts. "abcdef" with 2, 2, 4, 9 gives "ab", "cd", "ef".
    if (at <= from || at >= bytes.size()) continue;
    pieces.push_back({{}, std::string(bytes.substr(from, at - from))});
    from = at;
  }
  pieces.push_back({{}, std::string(bytes.substr(from))});
  return Reply::stream(std::move(pieces), std::move(content_type));
}

Reply FakeLlm::bytewise(std::string_view bytes, std::string content_type) {
  std::vector<Piece> pieces;
  pieces.reserve(bytes.size());
  // Every boundary falls between single bytes, so a UTF-8 character such as "á" arrives in two
  // pieces and a client must buffer before decoding. Empty input gives no pieces, unlike cut(),
  // which gives one empty piece.
  for (char c : bytes) pieces.push_back({{}, std::string(1, c)});
  return Reply::stream(std::move(pieces), std::move(content_type));
}

}  // namespace vrem::test
