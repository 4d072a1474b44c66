#pragma once
// One diagnostic line on standard error: "[tag] text". Callers never pass a
// password, token or secret; lengths and redacted forms only.
#include <fmt/format.h>
#include <string_view>

namespace vrem::platform {

void diag_line(std::string_view tag, std::string_view text);

template <class... Args>
void diag(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  diag_line(tag, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vrem::platform
