#pragma once
// The row type by name, for the areas' headers: each area declares
//   std::span<const rows::Command> command_rows();
// and writes its rows with commands/rows.hpp.
#include <span>

namespace vrem::commands::rows {
struct Command;
}  // namespace vrem::commands::rows
