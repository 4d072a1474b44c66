#pragma once
// The model APIs that the released command-line agents speak, on the
// scripted HTTP server, streamed as server-sent events the way the vendors
// stream them:
//   Anthropic Messages   POST /v1/messages                      (Claude Code)
//   OpenAI Responses     POST /v1/responses                     (Codex)
//   Gemini               POST /v1beta/models/{m}:streamGenerateContent?alt=sse,
//                        :generateContent, :countTokens         (Gemini CLI)
// A request is answered by what it holds: when the conversation ends with a
// tool's result, the turn's text; else, when the turn names a tool and the
// request offers one whose name ends with it, a call of that tool; else the
// turn's text. The text is streamed in several pieces. Every request is
// recorded. Claude Code's own start-up probe (HEAD /api/hello) gets 404 and
// it goes on; Claude Code's MCP tools, offered on demand, are loaded through
// its ToolSearch first; Codex's MCP tools, deferred to a namespace its
// instructions name, are called in that namespace; Gemini CLI's side calls
// that ask for JSON of a schema get a value of it.
//
//   vrem::test::FakeModelApis model;
//   model.turn({.text = "Olá", .tool = "finance_dre", .arguments = {{"period", "2026-01"}}});
//   ANTHROPIC_BASE_URL=model.url() ...
//   model.refuse_key(true);   // 401 (Gemini: 400 API_KEY_INVALID), as the vendors answer
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace vrem::test {

class FakeModelApis {
 public:
  enum class Api { anthropic, openai, gemini };

  struct Turn {
    std::string text = "Olá do fake";
    std::optional<std::string> tool{};  // the end of the offered tool's name
    nlohmann::json arguments = nlohmann::json::object();
  };

  FakeModelApis();
  FakeModelApis(const FakeModelApis&) = delete;
  FakeModelApis& operator=(const FakeModelApis&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "") const { return http_.url(path); }
  FakeHttp& http() { return http_; }

  void turn(Turn t);
  void refuse_key(bool on);

  // Every request so far, and those that asked a model for an answer.
  std::vector<Recorded> requests() const { return http_.requests(); }
  std::vector<Recorded> model_requests(Api api) const;
  void clear() { http_.clear(); }

  // The names of the tools a model request offers (empty when none).
  static std::vector<std::string> offered_tools(Api api, const Recorded& r);
  // The text of the tool results the conversation of a request holds.
  static std::vector<std::string> tool_results(Api api, const Recorded& r);

  // The URL of a loopback port that nothing listens on: a model API that is down.
  static std::string down_url();

 private:
  Reply anthropic(const Recorded& r);
  Reply openai(const Recorded& r);
  Reply gemini(const Recorded& r);
  struct Call {
    std::string name;
    nlohmann::json arguments;
    std::string space{};  // the namespace of a deferred tool
  };
  // What to answer: the tool to call or nothing for the text; `t` is the turn.
  std::optional<Call> plan(Api api, const Recorded& r, Turn& t) const;

  mutable std::mutex mu_;
  Turn turn_;
  bool refuse_ = false;
  FakeHttp http_;
};

}  // namespace vrem::test
