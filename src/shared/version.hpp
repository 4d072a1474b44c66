#pragma once
#include <string_view>

namespace vrem::shared {

// The version of this build, as releases and the updater compare it.
inline constexpr std::string_view kAppVersion = "0.3.87";

}  // namespace vrem::shared
