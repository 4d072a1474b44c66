#pragma once
// Runs the real GTK window (under Xvfb) with the packed page plus extra
// assets, and a script of page-side steps driven from on_page_loaded.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vrem::testing {

// Environment that makes WebKitGTK work headless, without a GPU and as root.
inline void window_env() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

// True when this process has an X display; otherwise the caller re-runs the
// test under `xvfb-run -a` (see rerun_under_xvfb).
inline bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// Re-runs this test binary, filtered to `filter`, under xvfb-run; yields its
// exit status.
// With `private_bus`, the run gets a session bus of its own (dbus-run-session).
inline int rerun_under_xvfb(const std::string& filter, bool private_bus = false) {
  std::string cmd = std::string(private_bus ? "dbus-run-session -- " : "") +
                    "xvfb-run -a -s '-screen 0 1400x900x24' /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter='" + filter + "' 2>&1";
  return std::system(cmd.c_str());
}

}  // namespace vrem::testing
