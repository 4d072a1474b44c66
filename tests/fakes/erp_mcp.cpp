// The fake ERP's MCP endpoint.
#include "fakes/erp.hpp"

using nlohmann::json;

namespace vrem::test {

namespace {

json rpc_result(const json& id, json result) { return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

json rpc_error(const json& id, int code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The reply to one message, or null for a notification.
json mcp_reply(const json& m) {
  // A message without an id, or one that is no object, gets null, which mcp_answer leaves out of
  // its reply. An id that is present but null still counts as a request.
  if (!m.is_object() || !m.contains("id")) return nullptr;
  const json& id = m["id"];
  std::string method = m.value("method", "");
  if (method == "initialize")
    return rpc_result(id, {{"capabilities", {{"tools", json::object()}}},
                           {"protocolVersion", "2025-03-26"},
                           {"serverInfo", {{"name", "vrem-erp"}, {"version", "1"}}}});
  if (method == "tools/list") {
    json tools = json::array();
    for (const char* name : {"crm_contacts", "finance_dre", "hr_payroll"})
      tools.push_back({{"description", std::string("tool ") + name}, {"inputSchema", {{"type", "object"}}}, {"name", name}});
    return rpc_result(id, {{"tools", tools}});
  }
  if (method == "tools/call") {
    json params = m.value("params", json::object());
    std::string name = params.is_object() ? params.value("name", "") : "";
    // finance_dre is the one tool that runs; crm_contacts and hr_payroll, though listed, get the
    // same error as an unknown name.
    if (name != "finance_dre") return rpc_error(id, -32602, "unknown tool " + name);
    json args = params.value("arguments", json::object());
    return rpc_result(id, {{"content", json::array({{{"text", "DRE " + args.dump()}, {"type", "text"}}})}});
  }
  return rpc_error(id, -32601, "method not found");
}

}  // namespace

void FakeErp::mcp_sse(bool on) {
  std::lock_guard lock(mu_);
  mcp_sse_ = on;
}

Reply FakeErp::mcp_answer(const Recorded& r) {
  if (r.method != "POST") return Reply::status_only(405);
  if (!caller(r)) return Reply::json(R"({"detail":"Not authenticated"})", 401);
  // With exceptions off, malformed JSON comes back as a discarded value, which becomes a 400
  // instead of a throw.
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return Reply::json(R"({"detail":"bad json"})", 400);
  json reply;
  if (body.is_array()) {
    reply = json::array();
    for (const auto& m : body)
      if (auto one = mcp_reply(m); !one.is_null()) reply.push_back(std::move(one));
    // A batch of notifications alone, or an empty one, has nothing to answer and ends as the bare
    // 202.
    if (reply.empty()) reply = nullptr;
  } else {
    reply = mcp_reply(body);
  }
  Reply out = Reply::status_only(202);
  if (!reply.is_null()) {
    std::string text = reply.dump();
    if (mcp_sse_) {
      // One event, its JSON cut after the first comma over two data lines.
      auto comma = text.find(',');
      // nlohmann::json sorts keys, so a result for id 7 splits into {"id":7, and "jsonrpc":"2.0"
      // with the rest. An SSE client has to join the two data lines with a newline before parsing.
      std::string first = text.substr(0, comma + 1), second = text.substr(comma + 1);
      out = Reply::text("event: message\ndata: " + first + "\ndata: " + second + "\n\n", "text/event-stream");
    } else {
      out = Reply::json(text);
    }
  }
  // A request that brings no session id is given one, even with a 202; the 405, 401 and 400
  // replies return before this.
  if (!r.header("Mcp-Session-Id")) out.with_header("Mcp-Session-Id", kMcpSession);
  return out;
}

}  // namespace vrem::test
