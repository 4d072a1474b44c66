#pragma once
// Finds a command-line tool on the user's machine without trusting this
// process's own search path: the user's override, then what the user's login
// shell reports, then a fixed list of folders. Every path found is
// remembered for the rest of the process (until forget).
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"

namespace vrem::providers::binary_resolver {

struct Timings {
  // A start-up file that waits or hangs must not hold the caller.
  platform::Duration shell = std::chrono::seconds(10);
};

// The tool's path, or nothing. A non-blank `override_path` (trimmed) is the
// answer (override_target) when something exists there, and nothing
// otherwise; the cache is then neither read nor written.
asio::awaitable<std::optional<std::string>> resolve_binary_path(std::string_view tool,
                                                                std::optional<std::string_view> override_path,
                                                                Timings timings = {});

// The absolute form of a trimmed, non-blank override path (a relative one
// taken from this process's working folder) when an entry exists there;
// nothing when none does or it cannot be examined (no file-system error
// escapes).
std::optional<std::string> override_target(std::string_view override_path);

// "command -v" in an interactive login shell ($SHELL, else /bin/sh): its
// whole trimmed output when that names an existing entry. A shell that cannot
// start, fails, or outlives the limit gives nothing.
asio::awaitable<std::optional<std::string>> resolve_via_shell(std::string_view tool, Timings timings = {});

// The first regular file of that name (links followed) in the known folders.
std::optional<std::string> resolve_via_known_paths(std::string_view tool);

// The known folders in search order (those under HOME only when it is set).
std::vector<std::filesystem::path> known_folders();

// Appends the "bin" folder of every sub-folder of `versions`, in listing order.
void push_versioned(std::vector<std::filesystem::path>& folders, const std::filesystem::path& versions);

// The script the login shell runs: "command -v 'NAME'", quotes escaped.
std::string shell_script(std::string_view tool);

// Drops the remembered path of `tool`.
asio::awaitable<void> forget(std::string_view tool);

}  // namespace vrem::providers::binary_resolver
