// seeds: fuzz/seeds/bridge_line
// dict: fuzz/dict/json.dict
// links: vrem_providers
// Fuzz target: one line on the bridge's standard input, against a stand-in
// for the ERP's endpoint that records what would be sent and answers every
// request. No refused "tools/call" and nothing but an object may ever be
// sent, and the output is at most one JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "providers/agy_bridge.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether the endpoint, reading the text it would receive, would run a tool
// other than the released one.
bool runs_refused_tool(const json& sent) {
  if (!sent.is_object()) return true;  // a batch or a bare value: the endpoint decides
  auto method = sent.find("method");
  if (method == sent.end() || !method->is_string() || *method != "tools/call") return false;
  auto params = sent.find("params");
  if (params == sent.end() || !params->is_object()) return true;
  auto name = params->find("name");
  return name == params->end() || !name->is_string() || *name != "finance_dre";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The bridge ends at a line break or at a line that is not UTF-8; neither
  // reaches the line handling.
  if (line.find('\n') != std::string_view::npos || !vrem::shared::text::valid_utf8(line)) return 0;
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::vector<std::string> sent;
  std::size_t answered = 0;
  vrem::providers::agy_bridge::Forward forward = [&](const json& message) -> asio::awaitable<std::vector<json>> {
    // What goes over the wire is the message's compact text.
    sent.push_back(vrem::shared::json::dump(message));
    std::vector<json> replies;
    if (auto id = message.find("id"); message.is_object() && id != message.end()) {
      replies.push_back(json{{"id", *id}, {"jsonrpc", "2.0"}, {"result", {{"echo", message}}}});
      ++answered;
    }
    co_return replies;
  };
  std::string out = vrem::platform::block_on(vrem::providers::agy_bridge::answer_line(forward, line));

  for (const auto& text : sent) {
    json v = json::parse(text, nullptr, false);
    check(!v.is_discarded());
    check(!runs_refused_tool(v));
  }
  if (out.empty()) return 0;
  // One line: the text, then its only line break.
  check(out.back() == '\n' && out.find('\n') == out.size() - 1);
  json reply = json::parse(std::string_view(out).substr(0, out.size() - 1), nullptr, false);
  check(!reply.is_discarded());
  auto incoming = vrem::shared::json::parse(vrem::shared::text::trim(line));
  check(incoming.has_value());
  if (incoming->is_array()) {
    // One answer in the array per element that is refused, not an object,
    // or forwarded with an id.
    check(reply.is_array());
    std::size_t local = 0;
    for (const auto& e : *incoming) {
      if (!e.is_object()) {
        ++local;
        continue;
      }
      auto m = e.find("method");
      bool call = m != e.end() && m->is_string() && *m == "tools/call";
      if (call && runs_refused_tool(e)) ++local;
    }
    check(reply.size() == local + answered);
  }
  return 0;
}
