#pragma once
// Random identifiers from the operating system's generator.
#include <string>

namespace vrem::platform {

// A random UUID version 4, hyphenated lower-case hexadecimal (36 characters).
std::string uuid_v4();

}  // namespace vrem::platform
