/*
 * Flattens a message's content to one text: a plain string is copied, a block list is rendered
 * block by block in its order.
 */
#include "providers/provider.hpp"

#include "shared/json.hpp"

namespace vrem::providers::provider {

std::string MessageContent::as_text() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  std::string out;
  bool first = true;
  for (const auto& block : std::get<std::vector<ContentBlock>>(value)) {
    // Added before the block's kind is known, so a result without content still takes a line: "a",
    // nothing, "b" gives "a\n\nb".
    if (!first) out.push_back('\n');
    first = false;
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) {
      out += t->text;
    } else if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      out += "[tool_use: ";
      out += use->name;
      out += " \xE2\x86\x92 ";
      shared::json::dump_to(out, use->input);
      out += ']';
    } else if (const auto* result = std::get_if<ContentBlock::ToolResult>(&block.value)) {
      if (result->content) out += *result->content;
    }
  }
  return out;
}

}  // namespace vrem::providers::provider
