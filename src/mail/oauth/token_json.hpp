#pragma once
// Reading optional members of OAuth token answers and ID-token claims.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace vrem::mail::token_json {

// A missing or null member leaves `out` absent and succeeds; a member of the
// wrong kind fails. T is std::string or std::uint64_t.
template <class T>
bool read_field(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_unsigned()) return false;
    out = it->template get<std::uint64_t>();
  }
  return true;
}

}  // namespace vrem::mail::token_json
