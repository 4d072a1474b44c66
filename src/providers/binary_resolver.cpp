/*
 * Turns a tool's name into a path, trying the caller's override, the login shell and a list of
 * folders in that order. resolve_binary_path drives the steps and keeps what the last two find in
 * one process-wide map, guarded by a coroutine mutex. A failed search is not stored, so the next
 * call searches again; forget gives the same effect for a path that was found.
 */
#include "providers/binary_resolver.hpp"

#include <cstdlib>
#include <map>
#include <system_error>

#include "platform/async.hpp"
#include "platform/process.hpp"
#include "shared/text.hpp"

namespace vrem::providers::binary_resolver {
namespace {

namespace fs = std::filesystem;

// `paths` is touched only with `lock` held. std::less<> lets find take a string_view without
// building a string.
struct Cache {
  platform::AsyncMutex lock;
  std::map<std::string, std::string, std::less<>> paths;
};

Cache& cache() {
  static Cache c;
  return c;
}

// An entry that cannot be examined (a name too long, a loop of links, no
// permission) counts as missing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> override_target(std::string_view override_path) {
  // A relative path names an entry of this process's working folder. The
  // agents run in folders of their own, so it is made absolute once: what was
  // checked here is what runs there.
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(std::string(override_path)), ec);
  if (ec || !entry_exists(path)) return std::nullopt;
  return path.string();
}

// Inside single quotes a quote has to close the string, appear escaped and open it again: it's
// becomes 'it'\''s'.
std::string shell_script(std::string_view tool) {
  std::string quoted = "'";
  for (char c : tool) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return "command -v " + quoted;
}

asio::awaitable<std::optional<std::string>> resolve_via_shell(std::string_view tool, Timings timings) {
  const char* shell = std::getenv("SHELL");
  platform::process::Command cmd;
  cmd.program = shell ? shell : "/bin/sh";
  // Interactive and login flags make the shell read the user's start-up files, where the search
  // path is often extended.
  cmd.args = {"-ilc", shell_script(tool)};
  cmd.in = platform::process::Stdio::null;
  auto done = co_await platform::within(timings.shell, platform::process::run(std::move(cmd)));
  // The three tests are the time limit, the start of the shell and its exit status, in that order.
  if (!done || !*done || !(*done)->status.success()) co_return std::nullopt;
  std::string text = shared::text::utf8_lossy((*done)->out);
  std::string path(shared::text::trim(text));
  // An alias definition or a greeting printed by a start-up file is not an existing path, so it
  // ends here as not found.
  if (path.empty() || !entry_exists(path)) co_return std::nullopt;
  co_return path;
}

void push_versioned(std::vector<fs::path>& folders, const fs::path& versions) {
  std::error_code ec;
  fs::directory_iterator it(versions, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so one entry that cannot be examined does not end the listing.
    std::error_code entry_ec;
    if (fs::is_directory(it->path(), entry_ec)) folders.push_back(it->path() / "bin");
  }
}

// The order decides which copy wins when several are installed: the user's own folders come before
// the shared ones.
std::vector<fs::path> known_folders() {
  std::vector<fs::path> folders;
  if (const char* home_env = std::getenv("HOME")) {
    fs::path home = home_env;
    for (const char* sub : {".local/bin", ".npm-global/bin", ".yarn/bin", ".bun/bin", "bin"})
      folders.push_back(home / sub);
    push_versioned(folders, home / ".nvm/versions/node");
    push_versioned(folders, home / ".asdf/installs/nodejs");
    push_versioned(folders, home / ".volta/tools/image/node");
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/bin",
                          "/snap/bin"})
    folders.emplace_back(dir);
  return folders;
}

std::optional<std::string> resolve_via_known_paths(std::string_view tool) {
  for (const auto& folder : known_folders()) {
    fs::path candidate = folder / fs::path(std::string(tool));
    if (is_regular(candidate)) return shared::text::utf8_lossy(candidate.string());
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> resolve_binary_path(std::string_view tool,
                                                                std::optional<std::string_view> override_path,
                                                                Timings timings) {
  // A blank override counts as none and falls through to the search.
  if (override_path) {
    auto trimmed = shared::text::trim(*override_path);
    if (!trimmed.empty()) {
      auto path = override_target(trimmed);
      if (path) co_return std::move(*path);
      co_return std::nullopt;
    }
  }
  auto& c = cache();
  {
    auto guard = co_await c.lock.lock();
    if (auto it = c.paths.find(tool); it != c.paths.end()) co_return it->second;
  }
  // The lock is not held during the search, so a slow shell does not block lookups of other tools.
  // Two calls for one tool may both search; the later one overwrites the entry.
  auto found = co_await resolve_via_shell(tool, timings);
  if (!found) found = resolve_via_known_paths(tool);
  if (!found) co_return std::nullopt;
  {
    auto guard = co_await c.lock.lock();
    c.paths.insert_or_assign(std::string(tool), *found);
  }
  co_return found;
}

asio::awaitable<void> forget(std::string_view tool) {
  auto& c = cache();
  auto guard = co_await c.lock.lock();
  if (auto it = c.paths.find(tool); it != c.paths.end()) c.paths.erase(it);
}

}  // namespace vrem::providers::binary_resolver
