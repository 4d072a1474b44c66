// The process entry: bridge mode when asked for, the application otherwise.
#include <span>

#include "app/app.hpp"

int main(int argc, char** argv) {
  std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (auto status = vrem::app::agy_bridge_from_args(args)) return *status;
  return vrem::app::run(args);
}
