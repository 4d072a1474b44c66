/*
 * Reads a call's payload on demand in two independent ways, each done at most once: as a parsed
 * tree for find, or as raw member texts that read_members splits and member searches.
 */
#include "commands/rows.hpp"

#include "shared/json.hpp"

namespace vrem::commands::rows {

const nlohmann::json* Ctx::find(std::string_view key) {
  if (!parsed_) {
    // Marked before parsing, so a failed parse is remembered and not repeated for the next key.
    parsed_ = true;
    if (auto v = shared::json::parse(call_.payload)) payload_ = std::move(*v);
    else parse_error_ = std::move(v.error());
  }
  if (parse_error_ || !payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

bool Ctx::read_members() {
  if (call_.raw) return false;
  if (!split_) {
    split_ = true;
    if (auto m = shared::json::object_members(call_.payload)) members_ = std::move(*m);
  }
  return members_.has_value();
}

const std::string_view* Ctx::member(std::string_view key) const {
  if (!members_) return nullptr;
  for (auto it = members_->rbegin(); it != members_->rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

}  // namespace vrem::commands::rows
