// The fake ERP's assistant chat endpoints.
#include "fakes/erp.hpp"

using nlohmann::json;

namespace vrem::test {

json FakeErp::chat_prepare() {
  return json{{"system_prompt", "Prompt do ERP"},
              {"tools",
               {{{"name", "list_cards"},
                 {"description", "Lista cards"},
                 {"input_schema", {{"type", "object"}, {"properties", json::object()}}}}}}};
}

std::string FakeErp::garbage_body() {
  // 399 bytes come before the two-byte character, so a cut after 400 bytes splits it in half; the
  // resize then fills up from 401 to 1000 bytes.
  std::string body(399, 'x');
  body += "\xC3\xA9";  // "é" over bytes 400 and 401
  body.resize(1000, 'y');
  return body;
}

void FakeErp::set_prepare(json answer) {
  std::lock_guard lock(mu_);
  prepare_ = std::move(answer);
}

// Reads prepare_ without locking, since answer() calls this with mu_ held. An empty result lets
// answer() go on, so a POST to these paths ends in 405.
std::optional<Reply> FakeErp::chat_answer(const Recorded& r) {
  if (r.method != "GET") return std::nullopt;
  if (r.path == "/app/prepare") return Reply::json((prepare_ ? *prepare_ : chat_prepare()).dump());
  if (r.path != "/app/execute-tool") return std::nullopt;
  std::string name, args, id;
  for (auto& [k, v] : r.query_pairs()) {
    if (k == "tool_name") name = v;
    if (k == "tool_args") args = v;
    if (k == "tool_call_id") id = v;
  }
  // Adds the request's "tool_call_id" ("" when none was sent) to the JSON replies; "forbidden" and
  // "garbage" below do without it.
  auto answer = [&](json fields) {
    fields["tool_call_id"] = id;
    return Reply::json(fields.dump());
  };
  if (name == "ok_result") return answer({{"status", "ok"}, {"result", {{"docs", {1, 2, 3}}}}});
  if (name == "ok_no_result") return answer({{"status", "ok"}});
  if (name == "refused") return answer({{"status", "denied"}, {"error", "Modulo bloqueado"}});
  if (name == "refused_empty") return answer({{"status", "denied"}, {"error", ""}});
  if (name == "refused_null") return answer({{"status", "denied"}, {"error", nullptr}});
  if (name == "upper_ok") return answer({{"status", "OK"}, {"result", 1}});
  if (name == "forbidden") return Reply::text("forbidden", "text/plain", 403);
  if (name == "garbage") return Reply::text(garbage_body(), "text/plain", 200);
  // With false as third argument a failed parse gives a discarded value instead of throwing. The
  // raw text is then echoed as a string: args of "{x" come back as "{x", missing args as "".
  json parsed = json::parse(args, nullptr, false);
  if (parsed.is_discarded()) parsed = args;
  return answer({{"status", "ok"}, {"result", {{"tool", name}, {"args", parsed}}}});
}

}  // namespace vrem::test
