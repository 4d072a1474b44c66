#pragma once
// A throw-away Gemini CLI home for one run: fixed settings (no context
// files, skills, hooks, updates or statistics), a tool policy that denies
// every tool (a chat run allows the one released ERP tool), copies of the
// user's sign-in files, and the environment that points the agent at them.
// Also the reading of the agent's JSON output and error output.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/mcp.hpp"
#include "shared/result.hpp"

namespace vrem::providers::gemini {

struct Copy {
  std::filesystem::path copy;
  std::filesystem::path source;
  std::string bytes;  // as copied
};

struct Session {
  std::filesystem::path work_dir;     // D/work, the agent's working directory
  std::filesystem::path policy_path;  // D/policy.toml, passed as "--policy"
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<Copy> copies;
  // A key in the environment or a sign-in file copied: a refused sign-in is
  // then no missing one.
  bool has_credentials = false;

  // Writes refreshed sign-in files back to the user's folder (never fails).
  void sync_back() const;
};

// The text and chat tool policies.
std::string text_policy();
std::string chat_policy();

// A session for a text-only run in run folder `dir`, or the file system's error.
Result<Session> prepare_text(const std::filesystem::path& dir);
// A session for a chat run with the ERP's MCP server, whose settings are the
// run home's own (D/home/.gemini/settings.json): Gemini CLI refuses a system
// settings file under a world-writable folder such as the system's
// temporary one.
Result<Session> prepare(const std::filesystem::path& dir, const mcp::McpConnection& connection);

// The answer in the agent's JSON output, or the error text.
Result<std::string> parse_output(std::string_view output);
// The user message for a failed run. Exit 41 asks the user to sign in only
// when the run had no credentials.
std::string error_message(std::optional<int> exit_code, std::string_view stderr_text, bool has_credentials = false);

// $GEMINI_CLI_HOME/.gemini, else $HOME/.gemini, else nothing.
std::optional<std::filesystem::path> real_gemini_dir();
// Creates D/home/.gemini; answers (D/home, D/home/.gemini).
Result<std::pair<std::filesystem::path, std::filesystem::path>> home_dirs(const std::filesystem::path& dir);
Result<std::vector<Copy>> copy_auth(const std::optional<std::filesystem::path>& real,
                                    const std::filesystem::path& session_gemini);
std::string auth_type(const std::optional<std::filesystem::path>& real);
nlohmann::json base_settings(std::string_view auth_type);
std::vector<std::pair<std::string, std::string>> base_env(const std::filesystem::path& home);
std::string last_line(std::string_view text);

}  // namespace vrem::providers::gemini
