#pragma once
// A fake of the four language-model chat endpoints on the scripted HTTP
// server: OpenAI "/v1/chat/completions", Anthropic "/v1/messages", Ollama
// "/api/chat" and LM Studio "/lmstudio/v1/chat/completions" (its base URL is
// url("/lmstudio/v1")). Requests are recorded.
//
// By default a request that asks to stream gets the vendor's transcript from
// tests/data/llm/ (vendor-shaped server-sent events or NDJSON), any other a
// whole JSON answer with the text "Olá do fake".
//
//   vrem::test::FakeLlm llm;
//   llm.answer(Vendor::openai, Reply::json(R"({"error":"x"})", 500));    // until reset
//   llm.answer(Vendor::anthropic, FakeLlm::cut(FakeLlm::transcript(Vendor::anthropic), {10, 20}));
//   llm.refuse_key(Vendor::openai);   // 401 quoting the key the request carried
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.hpp"

namespace vrem::test {

enum class Vendor { openai, anthropic, ollama, lm_studio };

class FakeLlm {
 public:
  FakeLlm();
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  std::string url(std::string_view path = "") const { return http_.url(path); }
  FakeHttp& http() { return http_; }
  // What each vendor's provider is pointed at.
  std::string openai_host() const { return url(); }
  std::string anthropic_host() const { return url(); }
  std::string ollama_url() const { return url(); }
  std::string lm_studio_url() const { return url("/lmstudio/v1"); }
  static std::string_view path(Vendor v);

  // Every later request to the vendor is answered by `reply`, until reset().
  void answer(Vendor v, Reply reply);
  void reset(Vendor v);
  // Later requests are refused with 401 and a body that quotes the key they
  // carried ("Authorization" or "x-api-key"), as a careless proxy would.
  void refuse_key(Vendor v);

  // The next requests to the vendor are answered by `replies` in turn; the
  // last one answers every request after them. Until reset().
  void answer_in_turn(Vendor v, std::vector<Reply> replies);

  // The model lists: OpenAI and Anthropic GET "/v1/models" (told apart by
  // "x-api-key"), Ollama "/api/tags", LM Studio "/lmstudio/v1/models".
  // Default answers: default_models(v); refuse_key applies too.
  void models(Vendor v, Reply reply);
  static std::string default_models(Vendor v);
  std::vector<Recorded> model_requests(Vendor v) const;

  std::vector<Recorded> requests_to(Vendor v) const;

  // The vendor's streamed transcript, and its whole non-streamed answer.
  static std::string transcript(Vendor v);
  static std::string whole_answer(Vendor v);
  // A file of tests/data/llm/.
  static std::string data(std::string_view name);
  static std::string content_type(Vendor v);
  // `bytes` as a chunked body cut at the offsets (ascending; out-of-range ones
  // are ignored).
  static Reply cut(std::string_view bytes, std::vector<std::size_t> offsets,
                   std::string content_type = "text/event-stream");
  // One piece per byte.
  static Reply bytewise(std::string_view bytes, std::string content_type = "text/event-stream");

 private:
  Reply respond(Vendor v, const Recorded& r);
  Reply respond_models(Vendor v, const Recorded& r);
  std::optional<Reply> refusal(Vendor v, const Recorded& r);
  std::map<Vendor, std::vector<Reply>> in_turn_;
  std::map<Vendor, std::size_t> turn_;
  std::map<Vendor, Reply> models_;
  FakeHttp http_;
  mutable std::mutex mutex_;
  std::map<Vendor, Reply> scripted_;
  std::map<Vendor, bool> refuse_;
};

}  // namespace vrem::test
