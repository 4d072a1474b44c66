#pragma once
// Errors are values: every fallible operation yields Result<T>, whose error is
// the one text that reaches the command boundary.
#include <expected>
#include <string>

namespace vrem {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace vrem
