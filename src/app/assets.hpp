#pragma once
// The packed page assets and the window icon, embedded in the executable
// (generated into assets_packed.cpp by frontend/pack.py).
#include <span>

#include "platform/shell.hpp"

namespace vrem::app {

std::span<const platform::shell::Asset> packed_assets();
// The 512 x 512 RGBA PNG of window "main".
std::span<const unsigned char> window_icon_png();

}  // namespace vrem::app
