/*
 * Answers model requests in the Anthropic, OpenAI Responses and Gemini formats from one scripted
 * turn, so that a command-line agent can run a tool conversation without a real model. For an
 * answer, the handler gets a copy of the turn from plan, which reads the request body and settles
 * on a tool call or the text, and then writes that decision as its vendor's events. The turn and
 * the refusal flag are shared by the handlers and the setters and guarded by mu_. How far a
 * conversation has come is read from the history the agent sends back, not remembered here.
 */
#include "fakes/model_apis.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <chrono>
#include <map>

#include "support/loopback.hpp"

using nlohmann::json;

namespace vrem::test {

namespace {

// The parser runs with exceptions off, so a body that is not JSON comes back as a discarded value.
// It becomes an empty object because the callers read it with value() and defaults: they then see
// no messages, no tools and the default model name.
json body_of(const Recorded& r) {
  json v = json::parse(r.body, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

// `text` in up to three pieces, cut on character boundaries.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // The cuts aim at one and two thirds of the byte length and move forward past UTF-8 continuation
  // bytes (10xxxxxx), so that no piece ends inside a character. "Olá do fake" has 12 bytes, which
  // gives cuts at 4 and 8 and the pieces "Olá", " do " and "fake".
  for (int i = 1; i <= 2; ++i) {
    std::size_t at = text.size() * i / 3;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    // In a short text both cuts can land on one place: in "áé" (4 bytes) the first moves from 1 to
    // 2 and the second is 2 already. The second is then skipped, so no empty piece is sent.
    if (at > from) {
      out.push_back(text.substr(from, at - from));
      from = at;
    }
  }
  // Empty text still yields one empty piece, so a streamed answer has at least one delta and
  // Gemini has a last chunk to carry the finish reason.
  if (from < text.size() || out.empty()) out.push_back(text.substr(from));
  return out;
}

// dump() without indentation writes the JSON on a single line, so one "data:" line can hold it.
// The blank line at the end tells the client that the event is complete.
std::string sse(const std::string& event, const json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

Reply events(std::vector<std::string> items) {
  std::vector<Piece> pieces;
  for (auto& e : items) pieces.push_back(Piece{std::chrono::milliseconds(5), std::move(e)});
  return Reply::stream(std::move(pieces));
}

// Content comes either as a plain string or as a list of blocks, whose texts are joined without a
// separator. Blocks without text add nothing, and a value of another type gives an empty string.
std::string text_of_content(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& c : content)
      if (c.is_object() && c.contains("text") && c["text"].is_string()) out += c["text"].get<std::string>();
  return out;
}


// The namespaces of every "Deferred tool namespaces:" list ("- name" or
// "- name: what it holds" lines) in the texts of `v`.
std::vector<std::string> deferred_namespaces(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    auto list = text.find("Deferred tool namespaces:");
    if (list == std::string::npos) return out;
    // Starts at the end of the heading's line and goes on while the next line begins with "- ";
    // the first other line ends the list.
    for (auto at = text.find('\n', list); at != std::string::npos && text.compare(at, 3, "\n- ") == 0;
         at = text.find('\n', at + 1)) {
      // The name stops at the colon or the line end, so "- mcp__vrem_api: finance" gives
      // "mcp__vrem_api". With neither left in the text, the name runs to its end.
      auto end = text.find_first_of(":\n", at + 3);
      out.push_back(text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3));
    }
    return out;
  }
  if (v.is_structured())
    for (const auto& e : v)
      for (auto& space : deferred_namespaces(e)) out.push_back(std::move(space));
  return out;
}

// A value of a JSON schema (OpenAPI types in either case): its required
// properties, strings "fake", numbers 10, the first of an enum.
json sample(const json& schema) {
  if (!schema.is_object()) return json::object();
  // The enum is looked at before the type: a string limited to ["user","model"] must become
  // "user", as "fake" would not fit the schema.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) return (*e)[0];
  std::string type = schema.value("type", "object");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "string") return "fake";
  if (type == "integer" || type == "number") return 10;
  if (type == "boolean") return false;
  if (type == "array") return json::array();
  json out = json::object();
  json props = schema.value("properties", json::object());
  // Optional properties are left out, and so is a required name that has no schema of its own.
  // With "a" required and of type "INTEGER", the result is {"a":10}.
  for (const auto& name : schema.value("required", json::array()))
    if (name.is_string() && props.contains(name.get<std::string>()))
      out[name.get<std::string>()] = sample(props[name.get<std::string>()]);
  return out;
}

}  // namespace

// The handlers capture this, so the object has to stay where it was built, which the deleted copy
// operations ensure. http_ is the last member and therefore the first destroyed, while the mutex
// and the turn that the handlers use still exist.
FakeModelApis::FakeModelApis() {
  http_.on("POST", "/v1/messages", [this](const Recorded& r) { return anthropic(r); });
  http_.on("POST", "/v1/responses", [this](const Recorded& r) { return openai(r); });
  // Codex opens the Responses API as a websocket first: this server has none,
  // and says so with 426, on which Codex falls back to HTTPS at once (on 404
  // or 5xx it retries five times first).
  http_.on("GET", "/v1/responses", Reply::json(R"({"error":{"message":"Upgrade Required","type":"invalid_request_error"}})", 426));
  http_.on("POST", "/v1beta/models/*", [this](const Recorded& r) { return gemini(r); });
}

// Replaces the whole turn, so a field left out goes back to its default. A request that has
// already copied the turn in plan finishes with the old one.
void FakeModelApis::turn(Turn t) {
  std::lock_guard lock(mu_);
  turn_ = std::move(t);
}

void FakeModelApis::refuse_key(bool on) {
  std::lock_guard lock(mu_);
  refuse_ = on;
}

std::vector<Recorded> FakeModelApis::model_requests(Api api) const {
  std::vector<Recorded> out;
  for (auto& r : http_.requests()) {
    if (r.method != "POST") continue;
    // "enerateContent" without its first letter matches both ":generateContent" and
    // ":streamGenerateContent". Token counts do not match it, since they ask for no answer.
    bool match = api == Api::anthropic ? r.path == "/v1/messages"
                 : api == Api::openai  ? r.path == "/v1/responses"
                                       : r.path.find("enerateContent") != std::string::npos;
    if (match) out.push_back(r);
  }
  return out;
}

// Collects names in the order the request gives them, into a list that plan compares with the
// scripted tool. Duplicates are kept.
std::vector<std::string> FakeModelApis::offered_tools(Api api, const Recorded& r) {
  std::vector<std::string> out;
  json b = body_of(r);
  // A tool by its name (or its type: a built-in one); a namespace by the
  // tools it holds.
  std::function<void(const json&)> add = [&](const json& tools) {
    if (!tools.is_array()) return;
    for (const auto& t : tools) {
      if (!t.is_object()) continue;
      // Gemini has no name on the tool entry itself: the entry's keys are the kinds of tool, and
      // the functions are listed under "functionDeclarations".
      if (api == Api::gemini) {
        for (const auto& [key, list] : t.items()) {
          if (key != "functionDeclarations") {
            out.push_back(key);  // a built-in tool (googleSearch, codeExecution...)
            continue;
          }
          for (const auto& f : list)
            if (f.is_object() && f.contains("name")) out.push_back(f.value("name", ""));
        }
        continue;
      }
      // A group of tools is opened by recursion and its own name is not reported, which is why add
      // is a std::function that can call itself.
      if (t.contains("tools")) {
        add(t["tools"]);
        continue;
      }
      if (t.contains("name") && t["name"].is_string()) out.push_back(t["name"].get<std::string>());
      else if (t.contains("type") && t["type"].is_string()) out.push_back(t["type"].get<std::string>());
    }
  };
  add(b.value("tools", json::array()));
  // Codex sends its tools as an input item too, and names the namespaces it
  // defers in its instructions.
  if (api == Api::openai) {
    for (const auto& item : b.value("input", json::array()))
      if (item.is_object() && item.value("type", "") == "additional_tools") add(item.value("tools", json::array()));
    // Deferred namespaces are reported by their own names, because the request does not list the
    // tools inside them.
    for (auto& space : deferred_namespaces(b.value("input", json::array()))) out.push_back(std::move(space));
  }
  return out;
}

// Covers the whole history, not just the latest results, in conversation order. An Anthropic
// result without content still counts, as an empty string, so the size of the list tells how many
// results there are.
std::vector<std::string> FakeModelApis::tool_results(Api api, const Recorded& r) {
  std::vector<std::string> out;
  json b = body_of(r);
  if (api == Api::anthropic) {
    for (const auto& m : b.value("messages", json::array()))
      if (m.is_object() && m.contains("content") && m["content"].is_array())
        for (const auto& c : m["content"])
          if (c.is_object() && c.value("type", "") == "tool_result") out.push_back(text_of_content(c.value("content", json())));
  } else if (api == Api::openai) {
    for (const auto& item : b.value("input", json::array()))
      if (item.is_object() && item.value("type", "") == "function_call_output") {
        // The output is either a string or a list of content blocks, and both end up as plain
        // text.
        const json& o = item.value("output", json());
        out.push_back(o.is_string() ? o.get<std::string>() : text_of_content(o));
      }
  } else {
    // Gemini results are structured objects, so the whole functionResponse, with its name, is
    // given as JSON text.
    for (const auto& c : b.value("contents", json::array()))
      if (c.is_object() && c.contains("parts") && c["parts"].is_array())
        for (const auto& p : c["parts"])
          if (p.is_object() && p.contains("functionResponse")) out.push_back(p["functionResponse"].dump());
  }
  return out;
}

namespace {

// The tools a conversation called, by call id, and the names of the tools
// whose results end it (after the latest user text).
struct Seen {
  // Keyed by call id, because Anthropic and OpenAI results carry the id of the call and not the
  // name of the tool. Gemini calls are matched by name, so there the name is both key and value.
  std::map<std::string, std::string> calls;
  std::vector<std::string> last_results;
};

// Walks the conversation from its start and keeps the ids of results in result_ids, emptying that
// list when a newer user entry takes over. What remains at the end are the results the model has
// yet to answer.
Seen seen(FakeModelApis::Api api, const json& b) {
  using Api = FakeModelApis::Api;
  Seen s;
  std::vector<std::string> result_ids;
  if (api == Api::anthropic) {
    for (const auto& m : b.value("messages", json::array())) {
      if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
      bool user = m.value("role", "") == "user";
      // Anthropic puts tool results inside user messages, so the list starts anew here and is
      // refilled from this message's own blocks. Results of parallel calls in one message stay
      // together.
      if (user) result_ids.clear();
      for (const auto& c : m["content"]) {
        if (!c.is_object()) continue;
        std::string type = c.value("type", "");
        if (type == "tool_use") s.calls[c.value("id", "")] = c.value("name", "");
        if (user && type == "tool_result") result_ids.push_back(c.value("tool_use_id", ""));
      }
    }
  } else if (api == Api::openai) {
    for (const auto& item : b.value("input", json::array())) {
      if (!item.is_object()) continue;
      std::string type = item.value("type", "");
      // Here results are items of their own, beside the messages. Outputs that follow one another
      // add up, and a user message clears them.
      if (type == "message" && item.value("role", "") == "user") result_ids.clear();
      if (type == "function_call") s.calls[item.value("call_id", "")] = item.value("name", "");
      if (type == "function_call_output") result_ids.push_back(item.value("call_id", ""));
    }
  } else {
    for (const auto& c : b.value("contents", json::array())) {
      if (!c.is_object()) continue;
      bool user = c.value("role", "") == "user";
      bool results = false;
      for (const auto& p : c.value("parts", json::array())) {
        if (!p.is_object()) continue;
        if (p.contains("functionCall")) s.calls[p["functionCall"].value("name", "")] = p["functionCall"].value("name", "");
        if (p.contains("functionResponse")) {
          // The first result in an entry drops those of earlier entries; the flag keeps further
          // results of the same entry from dropping it in turn.
          if (!results) result_ids.clear();
          results = true;
          result_ids.push_back(p["functionResponse"].value("name", ""));
        }
      }
      // A user entry without results is a new question, so earlier results no longer end the
      // conversation.
      if (user && !results) result_ids.clear();
    }
  }
  // The names are looked up after the walk, when the calls are complete. A result whose call is
  // not in the history is dropped.
  for (const auto& id : result_ids)
    if (auto it = s.calls.find(id); it != s.calls.end()) s.last_results.push_back(it->second);
  return s;
}

// The first name in a text of `v` that ends with `tail` (letters, digits,
// "_" and "-" before it), or "".
std::string name_in(const json& v, const std::string& tail) {
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    auto at = text.find(tail);
    if (at == std::string::npos) return {};
    // Walks back from the match to the start of the full name. With the tail "finance_dre", the
    // text "use mcp__vrem_api__finance_dre" gives "mcp__vrem_api__finance_dre", as the blank stops
    // the walk.
    std::size_t from = at;
    while (from > 0 && (std::isalnum(static_cast<unsigned char>(text[from - 1])) || text[from - 1] == '_' ||
                        text[from - 1] == '-'))
      --from;
    return text.substr(from, at + tail.size() - from);
  }
  if (v.is_structured())
    for (const auto& e : v)
      if (auto name = name_in(e, tail); !name.empty()) return name;
  return {};
}

}  // namespace

// Tries the possibilities in a fixed order: result already in, tool offered directly, tool to be
// found through ToolSearch, tool in a deferred namespace. The lock covers just the copy of the
// turn, so reading the body does not hold up other requests.
std::optional<FakeModelApis::Call> FakeModelApis::plan(Api api, const Recorded& r, Turn& t) const {
  {
    std::lock_guard lock(mu_);
    t = turn_;
  }
  if (!t.tool) return std::nullopt;
  json b = body_of(r);
  // Without this look at the history the same call would be planned again after its result, and
  // the agent would never get the text.
  Seen s = seen(api, b);
  // The tool's result is in: the answer follows.
  for (const auto& name : s.last_results)
    if (name.ends_with(*t.tool)) return std::nullopt;
  // Agents put prefixes before the tool's name, so the comparison is by ending, and the call uses
  // the full name the agent offered.
  auto offered = offered_tools(api, r);
  for (const auto& name : offered)
    if (name.ends_with(*t.tool)) return Call{name, t.arguments};
  // Claude Code offers MCP tools on demand: its ToolSearch loads them.
  bool searched = false;
  // An earlier search in the history rules out another. If the tool is still not offered after it,
  // the text is the answer instead of an endless series of searches.
  for (const auto& [id, name] : s.calls) searched = searched || name == "ToolSearch";
  if (api == Api::anthropic && !searched && std::find(offered.begin(), offered.end(), "ToolSearch") != offered.end())
    if (auto name = name_in(b, *t.tool); !name.empty())
      return Call{"ToolSearch", json{{"query", "select:" + name}, {"max_results", 1}}};
  // Codex defers MCP tools to namespaces that its instructions name
  // ("Deferred tool namespaces:" then "- mcp__vrem_api"); the model reaches
  // them on the server's side, and its call names the namespace.
  if (api == Api::openai)
    for (const auto& space : deferred_namespaces(b.value("input", json::array())))
      if (space.starts_with("mcp__")) return Call{*t.tool, t.arguments, space};
  // The tool cannot be reached in this request, so the turn's text is given. Side requests that
  // offer no tools also end here.
  return std::nullopt;
}

Reply FakeModelApis::anthropic(const Recorded& r) {
  Turn t;
  // The turn is copied before the refusal is checked; when the key is refused, the plan is thrown
  // away.
  auto tool = plan(Api::anthropic, r, t);
  {
    std::lock_guard lock(mu_);
    if (refuse_)
      return Reply::json(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                         401);
  }
  json b = body_of(r);
  std::string model = b.value("model", "claude-fake");
  std::vector<std::string> out;
  out.push_back(sse("message_start", {{"type", "message_start"},
                                      {"message",
                                       {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                        {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                        {"usage", {{"input_tokens", 21}, {"output_tokens", 1}}}}}}));
  std::string stop = "end_turn";
  // The id contains the body's length, 5120 bytes giving "toolu_fake_5120". Requests of different
  // length thus get different ids, which keeps a ToolSearch call and the call after it apart in
  // the map that seen builds.
  const std::string call_id = "toolu_fake_" + std::to_string(r.body.size());
  if (tool) {
    stop = "tool_use";
    out.push_back(sse("content_block_start",
                      {{"type", "content_block_start"},
                       {"index", 0},
                       {"content_block", {{"type", "tool_use"}, {"id", call_id}, {"name", tool->name}, {"input", json::object()}}}}));
    // The block starts with an empty input, and the arguments follow as a string of JSON text, not
    // as an object. Here they come in a single delta.
    out.push_back(sse("content_block_delta", {{"type", "content_block_delta"},
                                              {"index", 0},
                                              {"delta", {{"type", "input_json_delta"}, {"partial_json", tool->arguments.dump()}}}}));
  } else {
    out.push_back(sse("content_block_start", {{"type", "content_block_start"},
                                              {"index", 0},
                                              {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& p : pieces_of(t.text))
      out.push_back(sse("content_block_delta",
                        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
  }
  out.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  out.push_back(sse("message_delta", {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                      {"usage", {{"output_tokens", 7}}}}));
  out.push_back(sse("message_stop", {{"type", "message_stop"}}));
  // Without "stream" the client expects one JSON message, so the events are dropped and the same
  // id, stop reason and final usage are given whole. The tool's input is an object in this form.
  if (!b.value("stream", false)) {
    json content = json::array();
    if (tool)
      content.push_back({{"type", "tool_use"}, {"id", call_id}, {"name", tool->name}, {"input", tool->arguments}});
    else
      content.push_back({{"type", "text"}, {"text", t.text}});
    return Reply::json(json{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                            {"content", content}, {"stop_reason", stop}, {"stop_sequence", nullptr},
                            {"usage", {{"input_tokens", 21}, {"output_tokens", 7}}}}
                           .dump());
  }
  return events(std::move(out));
}

Reply FakeModelApis::openai(const Recorded& r) {
  Turn t;
  auto tool = plan(Api::openai, r, t);
  {
    std::lock_guard lock(mu_);
    if (refuse_)
      return Reply::json(
          R"({"error":{"message":"Incorrect API key provided: sk-fake***. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
          401);
  }
  json b = body_of(r);
  std::string model = b.value("model", "gpt-fake");
  // This object is sent twice: now as in progress with no output, and in the last event as
  // completed, with the item and the usage filled in.
  json response = {{"id", "resp_fake"}, {"object", "response"}, {"created_at", 1700000000}, {"status", "in_progress"},
                   {"model", model}, {"output", json::array()}};
  std::vector<std::string> out;
  out.push_back(sse("response.created", {{"type", "response.created"}, {"sequence_number", 0}, {"response", response}}));
  json item;
  if (tool) {
    item = {{"type", "function_call"}, {"id", "fc_fake_1"}, {"call_id", "call_fake_1"}, {"name", tool->name},
            {"arguments", tool->arguments.dump()}, {"status", "completed"}};
    // The namespace is set for a deferred tool, whose call names the tool without a prefix. A tool
    // offered directly has no such field.
    if (!tool->space.empty()) item["namespace"] = tool->space;
    // The item is announced with empty arguments and delivered complete in the "done" event. The
    // copy keeps the full item untouched for that event and the final response.
    json added = item;
    added["arguments"] = "";
    added["status"] = "in_progress";
    out.push_back(sse("response.output_item.added",
                      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}}));
    out.push_back(sse("response.function_call_arguments.delta",
                      {{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_fake_1"}, {"output_index", 0},
                       {"delta", tool->arguments.dump()}}));
  } else {
    item = {{"type", "message"}, {"id", "msg_fake_1"}, {"role", "assistant"}, {"status", "completed"},
            {"content", json::array({{{"type", "output_text"}, {"text", t.text}, {"annotations", json::array()}}})}};
    out.push_back(sse("response.output_item.added",
                      {{"type", "response.output_item.added"},
                       {"output_index", 0},
                       {"item", {{"type", "message"}, {"id", "msg_fake_1"}, {"role", "assistant"},
                                 {"status", "in_progress"}, {"content", json::array()}}}}));
    for (const auto& p : pieces_of(t.text))
      out.push_back(sse("response.output_text.delta", {{"type", "response.output_text.delta"}, {"item_id", "msg_fake_1"},
                                                       {"output_index", 0}, {"content_index", 0}, {"delta", p}}));
  }
  out.push_back(sse("response.output_item.done", {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}));
  response["status"] = "completed";
  // json::array states that this is a list with one item, so the braces cannot be read in another
  // way.
  response["output"] = json::array({item});
  response["usage"] = {{"input_tokens", 21}, {"input_tokens_details", {{"cached_tokens", 0}}}, {"output_tokens", 7},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}}, {"total_tokens", 28}};
  out.push_back(sse("response.completed", {{"type", "response.completed"}, {"response", response}}));
  return events(std::move(out));
}

// Refusal is checked first, so it covers token counts as well as answers.
Reply FakeModelApis::gemini(const Recorded& r) {
  {
    std::lock_guard lock(mu_);
    if (refuse_)
      return Reply::json(
          R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com"}]}})",
          400);
  }
  if (r.path.ends_with(":countTokens")) return Reply::json(R"({"totalTokens":21})");
  Turn t;
  auto tool = plan(Api::gemini, r, t);
  // Gemini CLI's own side calls (choosing the model, checking the next
  // speaker) ask for JSON of a schema: they get a value of it, as the
  // real model gives.
  json b = body_of(r);
  // Such a request overrides the turn: the agent parses the answer as JSON, and the scripted text
  // would not parse.
  if (json config = b.value("generationConfig", json::object());
      config.is_object() && config.value("responseMimeType", "") == "application/json") {
    // "responseJsonSchema" is preferred over "responseSchema". With neither, the sample of an
    // empty schema is {}.
    t.text = sample(config.value("responseJsonSchema", config.value("responseSchema", json::object()))).dump();
    // The planned call has to go, because a tool is preferred to the text when the chunks are
    // built.
    tool.reset();
  }
  json usage = {{"promptTokenCount", 21}, {"candidatesTokenCount", 7}, {"totalTokenCount", 28}};
  // Wraps parts in a response object. The finish reason and the usage belong on the last chunk
  // alone, since they mark the end of the answer.
  auto chunk = [&](json parts, bool last) {
    json c = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
    if (last) c["finishReason"] = "STOP";
    json v = {{"candidates", json::array({c})}, {"modelVersion", "gemini-fake"}};
    if (last) v["usageMetadata"] = usage;
    return v;
  };
  std::vector<json> chunks;
  if (tool) {
    // Gemini sends a call's arguments as one object, so a single chunk is both first and last.
    chunks.push_back(chunk(json::array({{{"functionCall", {{"name", tool->name}, {"args", tool->arguments}}}}}), true));
  } else {
    auto parts = pieces_of(t.text);
    for (std::size_t i = 0; i < parts.size(); ++i)
      chunks.push_back(chunk(json::array({{{"text", parts[i]}}}), i + 1 == parts.size()));
  }
  // The unstreamed form is one response object: the call's parts, or the text uncut.
  if (r.path.ends_with(":generateContent")) {
    json whole = chunk(tool ? chunks[0]["candidates"][0]["content"]["parts"] : json::array({{{"text", t.text}}}), true);
    return Reply::json(whole.dump());
  }
  std::vector<std::string> out;
  // These events have no "event:" line and end with CRLF pairs, so sse() is not used for them.
  for (const auto& c : chunks) out.push_back("data: " + c.dump() + "\r\n\r\n");
  return events(std::move(out));
}

// Listening for a moment yields a port number that was free; once the socket is closed, a
// connection to it is refused at once instead of waiting for a timeout.
std::string FakeModelApis::down_url() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vrem::test
