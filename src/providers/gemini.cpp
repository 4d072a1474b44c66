/*
 * Builds a throw-away home folder for one Gemini CLI run and later reads what the run printed.
 * Both prepare functions start with common(), which creates the home, copies the sign-in files and
 * picks the sign-in method; they then write the settings, the policy and an empty work folder
 * beside it. The Session they return keeps the copied bytes, which sync_back() compares after the
 * run to find files the agent changed. parse_output() reads the answer and error_message() the
 * failure, both falling back on last_line(). The run folder must be fresh, because files are
 * created exclusively.
 */
#include "providers/gemini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.hpp"
#include "providers/agent_files.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::gemini {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// settings.json stays out of this list: auth_type() only reads one value from the user's file, and
// the session writes its own under the same name, which an earlier copy would block.
constexpr const char* kLoginFiles[] = {"oauth_creds.json", "google_accounts.json", ".env"};

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Writes a new private file (the run folder is fresh: nothing is there).
Status write_new(const fs::path& path, std::string_view content) {
  // Mode 0600 limits the file to its owner, since the copies hold sign-in data.
  auto fd = platform::paths::create_exclusive(path, 0600);
  if (!fd) return fail(fd.error());
  std::size_t done = 0;
  while (done < content.size()) {
    // One write may take fewer bytes than offered, so each turn continues at `done`: if 4 of 10
    // bytes went out, the next call offers the 6 from offset 4.
    ssize_t n = ::write(*fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is offered again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(*fd);
      return fail(std::error_code(err, std::generic_category()).message());
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error can surface only here, so a failed close counts as a failed write. Empty
  // content skips the loop and still leaves an empty file.
  if (::close(*fd) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

// A folder that already exists is no error here.
Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_text(ec));
  return {};
}

// Values go out exactly as given: strings must come through quoted(), while a number is passed
// bare and becomes `priority = 100`.
std::string rule(std::initializer_list<std::pair<std::string_view, std::string>> keys) {
  std::string out = "[[rule]]\n";
  for (const auto& [k, v] : keys) {
    out.append(k);
    out += " = ";
    out += v;
    out += "\n";
  }
  return out;
}

// Adds the quotes without escaping anything, so it suits only text free of quotes, backslashes and
// line breaks, like the fixed policy texts.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string path_text(const fs::path& p) { return shared::text::utf8_lossy(p.string()); }

struct Layout {
  fs::path home, gemini;
  std::vector<Copy> copies;
  std::string auth;
  bool has_credentials = false;
};

// A variable that is set but empty counts as not set.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Without a real Gemini folder nothing is copied and the sign-in type is the default; the run can
// still have credentials through a key variable.
Result<Layout> common(const fs::path& dir) {
  Layout l;
  auto real = real_gemini_dir();
  auto homes = home_dirs(dir);
  if (!homes) return fail(homes.error());
  l.home = homes->first;
  l.gemini = homes->second;
  auto copies = copy_auth(real, l.gemini);
  if (!copies) return fail(copies.error());
  l.copies = std::move(*copies);
  l.auth = auth_type(real);
  // Presence is enough: one copied file or one non-empty variable. Whether the sign-in still works
  // is not checked here.
  l.has_credentials = !l.copies.empty() || set("GEMINI_API_KEY") || set("GOOGLE_API_KEY") ||
                      set("GOOGLE_APPLICATION_CREDENTIALS");
  return l;
}

}  // namespace

std::string text_policy() {
  return rule({{"toolName", quoted("*")},
               {"decision", quoted("deny")},
               {"priority", "100"},
               {"denyMessage", quoted("Sem ferramentas na IA do e-mail.")}});
}

// The wildcard denial has priority 100 and the released tool 900, so the more specific permission
// wins. Lowering 900 below 100 would close the chat's only tool; mcpName ties the permission to
// the one server.
std::string chat_policy() {
  return rule({{"toolName", quoted("*")},
               {"decision", quoted("deny")},
               {"priority", "100"},
               {"denyMessage", quoted("Ferramenta não liberada no chat da Vrem.")}}) +
         "\n" +
         rule({{"mcpName", quoted(mcp::kServerName)},
               {"toolName", quoted(mcp::kReleasedTool)},
               {"decision", quoted("allow")},
               {"priority", "900"}});
}

// A set GEMINI_CLI_HOME wins without a look at whether the folder exists; copy_auth() and
// auth_type() cope with files that are not there.
std::optional<fs::path> real_gemini_dir() {
  if (const char* g = std::getenv("GEMINI_CLI_HOME")) return fs::path(g) / ".gemini";
  if (const char* h = std::getenv("HOME")) return fs::path(h) / ".gemini";
  return std::nullopt;
}

Result<std::pair<fs::path, fs::path>> home_dirs(const fs::path& dir) {
  fs::path home = dir / "home";
  fs::path gemini = home / ".gemini";
  if (auto s = make_dirs(gemini); !s) return fail(s.error());
  return std::pair{home, gemini};
}

// A file that cannot be read is skipped, as a user need not have all three; a copy that cannot be
// written ends the preparation. The bytes are kept as the baseline for sync_back().
Result<std::vector<Copy>> copy_auth(const std::optional<fs::path>& real, const fs::path& session_gemini) {
  std::vector<Copy> copies;
  if (!real) return copies;
  for (const char* name : kLoginFiles) {
    auto bytes = agent_files::read_file(*real / name);
    if (!bytes) continue;
    fs::path copy = session_gemini / name;
    if (auto s = write_new(copy, *bytes); !s) return fail(s.error());
    copies.push_back(Copy{copy, *real / name, std::move(*bytes)});
  }
  return copies;
}

// Follows security.auth.selectedType and checks the type at each level, because find() on a JSON
// value of another kind would not give a usable member. An unreadable file, a missing key or a
// wrong type gives "oauth-personal"; a string found there is returned unchecked.
std::string auth_type(const std::optional<fs::path>& real) {
  if (!real) return "oauth-personal";
  auto text = agent_files::read_file(*real / "settings.json");
  if (!text) return "oauth-personal";
  auto parsed = shared::json::parse(*text);
  if (!parsed || !parsed->is_object()) return "oauth-personal";
  const json& v = *parsed;
  auto sec = v.find("security");
  if (sec == v.end() || !sec->is_object()) return "oauth-personal";
  auto auth = sec->find("auth");
  if (auth == sec->end() || !auth->is_object()) return "oauth-personal";
  auto sel = auth->find("selectedType");
  if (sel == auth->end() || !sel->is_string()) return "oauth-personal";
  return sel->get<std::string>();
}

// Empty lists are spelled json::array() because empty braces would become null, not a list.
json base_settings(std::string_view auth) {
  return json{
      {"context",
       {{"fileName", "VREM_SEM_CONTEXTO.md"}, {"includeDirectoryTree", false}, {"memoryBoundaryMarkers", json::array()}}},
      {"general", {{"enableAutoUpdate", false}, {"enableAutoUpdateNotification", false}, {"maxAttempts", 3}}},
      {"hooksConfig", {{"enabled", false}}},
      {"privacy", {{"usageStatisticsEnabled", false}}},
      {"security", {{"auth", {{"selectedType", std::string(auth)}}}}},
      {"skills", {{"enabled", false}}},
      {"tools", {{"core", json::array()}}},
  };
}

// The variable names the folder above ".gemini", not ".gemini" itself, matching how
// real_gemini_dir() appends that part.
std::vector<std::pair<std::string, std::string>> base_env(const fs::path& home) {
  return {{"GEMINI_CLI_HOME", path_text(home)},
          {"NO_BROWSER", "true"},
          {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
          {"GEMINI_CLI_NO_RELAUNCH", "true"},
          {"NO_COLOR", "1"}};
}

Result<Session> prepare_text(const fs::path& dir) {
  auto l = common(dir);
  if (!l) return fail(l.error());
  if (auto s = write_new(l->gemini / "settings.json", shared::json::dump(base_settings(l->auth))); !s)
    return fail(s.error());
  if (auto s = write_new(dir / "policy.toml", text_policy()); !s) return fail(s.error());
  if (auto s = make_dirs(dir / "work"); !s) return fail(s.error());
  // Moving the copies out does not disturb has_credentials, which common() worked out beforehand.
  return Session{dir / "work", dir / "policy.toml", base_env(l->home), std::move(l->copies), l->has_credentials};
}

Result<Session> prepare(const fs::path& dir, const mcp::McpConnection& connection) {
  auto l = common(dir);
  if (!l) return fail(l.error());
  json settings = base_settings(l->auth);
  settings["mcp"] = json{{"allowed", json::array({std::string(mcp::kServerName)})}};
  // The header holds a placeholder that the agent fills from its environment, so the token itself
  // is not written to settings.json.
  settings["mcpServers"] = json{
      {std::string(mcp::kServerName),
       {{"headers",
         {{"Accept", "application/json, text/event-stream"}, {"Authorization", "Bearer ${VREM_GEMINI_MCP_TOKEN}"}}},
        {"timeout", 120000},
        {"type", "http"},
        {"url", connection.url}}}};
  if (auto s = write_new(l->gemini / "settings.json", shared::json::dump(settings)); !s) return fail(s.error());
  if (auto s = write_new(dir / "policy.toml", chat_policy()); !s) return fail(s.error());
  if (auto s = make_dirs(dir / "work"); !s) return fail(s.error());
  auto env = base_env(l->home);
  // This name must match the placeholder in the Authorization header above, or the agent would
  // find no token to send.
  env.emplace_back("VREM_GEMINI_MCP_TOKEN", connection.token);
  return Session{dir / "work", dir / "policy.toml", std::move(env), std::move(l->copies), l->has_credentials};
}

// Call it after the agent has ended and before the run folder is removed. An unchanged file is
// left alone, and an empty one is skipped so that a truncated copy cannot wipe the user's sign-in.
// Files the agent newly created are not in `copies` and stay behind. A failed replacement is
// dropped without notice.
void Session::sync_back() const {
  for (const auto& c : copies) {
    auto now = agent_files::read_file(c.copy);
    if (!now || now->empty() || *now == c.bytes) continue;
    (void)agent_files::replace_user_file(c.source, *now);
  }
}

// Walks backwards to the last line that is neither blank nor a stack frame. For "Error: x\n  at
// f\n" it passes the empty tail, then "at f", and returns "Error: x"; if no line qualifies the
// result is empty.
std::string last_line(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    // Searching from end - 1 excludes the line break just handled. With end at 0, as after a
    // leading line break, the subtraction would wrap and start the search again from the back,
    // hence the test.
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = shared::text::trim(text.substr(start, end - start));
    if (!line.empty() && !line.starts_with("at ")) return std::string(line);
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

// An error message in the object wins over a response beside it. The response is trimmed, so one
// of blanks only counts as empty, as does valid JSON that is not an object.
Result<std::string> parse_output(std::string_view output) {
  auto parsed = shared::json::parse(shared::text::trim(output));
  if (!parsed) return fail("Gemini devolveu saída ilegível: " + last_line(output));
  const json& v = *parsed;
  if (v.is_object()) {
    if (auto e = v.find("error"); e != v.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        return fail("Gemini erro: " + m->get<std::string>());
    if (auto r = v.find("response"); r != v.end() && r->is_string()) {
      auto text = shared::text::trim(r->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return fail("Gemini retornou resposta vazia");
}

// Exit 41 leads to the sign-in advice only without credentials, but either of the two phrases does
// so whatever the exit code and credentials.
std::string error_message(std::optional<int> exit_code, std::string_view err, bool has_credentials) {
  if ((exit_code && *exit_code == 41 && !has_credentials) || err.find("Manual authorization is required") != std::string_view::npos ||
      err.find("Please set an Auth method") != std::string_view::npos)
    return "Entre no Gemini pelo terminal: rode `gemini`, faça login e tente de novo (ou configure GEMINI_API_KEY).";
  // Reads from the end, so the last "[ERROR]" line with a usable message wins; one with broken
  // JSON or no message is passed over and the search goes on upwards.
  std::size_t end = err.size();
  for (;;) {
    std::size_t nl = end == 0 ? std::string_view::npos : err.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = err.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = shared::text::trim(line);
    if (line.starts_with("[ERROR]")) {
      // "[ERROR]" is 7 characters long. The line `[ERROR] {"error":{"message":"quota"}}` ends as
      // "Gemini erro: quota".
      auto v = shared::json::parse(shared::text::trim(line.substr(7)));
      if (v && v->is_object())
        if (auto e = v->find("error"); e != v->end() && e->is_object())
          if (auto m = e->find("message"); m != e->end() && m->is_string())
            return "Gemini erro: " + m->get<std::string>();
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // No structured error was found, so the last meaningful line stands in; with empty error output
  // only the prefix remains.
  return "Gemini erro: " + last_line(err);
}

}  // namespace vrem::providers::gemini
