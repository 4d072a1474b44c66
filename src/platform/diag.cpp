#include "platform/diag.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace vrem::platform {

void diag_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  // One write per line so that lines of concurrent tasks never interleave.
  static std::mutex m;
  std::lock_guard lock(m);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vrem::platform
