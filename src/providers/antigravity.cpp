/*
 * Builds the text sent to the `agy` agent, reads what it prints back, and prepares the agent's
 * configuration so that it can reach the application's MCP bridge. The parsing and editing
 * functions work on strings alone and keep no state between calls. ensure_mcp joins them to the
 * disk: it hands the file texts to bridge_installed and with_allow_rules, then starts a process or
 * writes the settings only if their answers call for it. forget also touches the disk, removing
 * what a conversation left under the home folder.
 */
#include "providers/antigravity.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/process.hpp"
#include "providers/agent_files.hpp"
#include "providers/mcp.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::antigravity {
namespace {

using agent_files::member;

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by parse_stream and failure_message, so a missing login reads the same whether the agent
// reports it in its output or on standard error.
constexpr std::string_view kLogin = "Entre no Antigravity pelo terminal: rode `agy`, faça login e tente de novo.";
// The tools that with_allow_rules puts in the user's settings: a name added here adds a rule there
// the next time ensure_mcp runs.
constexpr std::array<std::string_view, 1> kReleased{mcp::kReleasedTool};

// An absent member and one that is not a string both come back as an empty string, so callers test
// one condition only.
std::string string_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

// JSON escapes line breaks inside strings, so a prompt of several lines still travels as one.
std::string stdin_line(std::string_view prompt) {
  json line = {{"event", "user"}, {"message", {{"content", std::string(prompt)}}}};
  return shared::json::dump(line) + "\n";
}

// Trimming comes first, so that blanks around the text do not use up the 300 characters.
std::string clip(std::string_view text) { return agent_files::first_chars(shared::text::trim(text), 300); }

// Looks for the first "result" event; lines that are not JSON, or that carry another event, are
// passed over. `result_seen` tells a run that reported its own end, even a failed one, from output
// that held no such event.
Reply parse_stream(std::string_view output, const std::optional<mcp::McpConnection>& connection) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without "\n" is read too. For "a\nb", the first pass moves `pos` from 0 to 2 and
    // the second sets it to 3, the size, which ends the loop.
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = shared::json::parse(shared::text::trim(line));
    if (!parsed) continue;
    const json& v = *parsed;
    const json* event = member(v, "event");
    if (!event || !event->is_string() || *event != "result") continue;
    json result = member(v, "result") ? *member(v, "result") : json();
    // The empty failure is only a starting value; each branch below replaces it.
    Reply r{fail(""), std::nullopt, true};
    // Taken before the status is examined, so a failed run reports its conversation as well.
    if (auto id = string_member(result, "conversation_id"); !id.empty()) r.conversation_id = id;
    const json* status = member(result, "status");
    if (status && status->is_string() && *status == "SUCCESS") {
      std::string response = string_member(result, "response");
      // `answer` is a view into `response`, which must stay alive until the copy is made below.
      auto answer = shared::text::trim(response);
      r.answer = answer.empty() ? Result<std::string>(fail("Antigravity retornou resposta vazia"))
                                : Result<std::string>(std::string(answer));
    } else {
      // A missing status, or one that is not a string, lands here too. The search is
      // case-sensitive, and its word differs from the one failure_message looks for on standard
      // error.
      std::string e = string_member(result, "error");
      if (e.find("authentication") != std::string::npos)
        r.answer = fail(std::string(kLogin));
      else
        r.answer = fail("Antigravity erro: " + clip(mcp::redact(connection, e)));
    }
    return r;
  }
  return Reply{fail("Antigravity devolveu saída ilegível: " + clip(mcp::redact(connection, output))), std::nullopt,
               false};
}

std::string failure_message(std::string_view err, const std::optional<mcp::McpConnection>& connection) {
  if (err.find("Authentication required") != std::string_view::npos) return std::string(kLogin);
  return "Antigravity erro: " + clip(mcp::redact(connection, agent_files::last_nonblank_line(err)));
}

// Three outcomes steer ensure_mcp. True leaves the registration alone; false asks for a new one,
// either because there is none or because ours names another path or is disabled; an error stops
// before anything is changed.
Result<bool> bridge_installed(std::string_view config_text, std::string_view exe) {
  if (shared::text::trim(config_text).empty()) return false;
  auto parsed = shared::json::parse(config_text);
  if (!parsed) return fail("mcp_config.json ilegível");
  const json& v = *parsed;
  const json* servers = member(v, "mcpServers");
  const json* entry = servers ? member(*servers, mcp::kServerName) : nullptr;
  if (!entry) return false;
  const json* args = member(*entry, "args");
  bool is_bridge = false;
  // The argument, not the server name, shows whose entry this is. An entry of the same name
  // without it belongs to the user and must not be overwritten.
  if (args && args->is_array())
    for (const auto& a : *args) is_bridge = is_bridge || (a.is_string() && a == "--agy-mcp-bridge");
  if (!is_bridge)
    return fail(
        "Já existe um servidor MCP \"vrem-api\" seu no Antigravity, que não é o do app. Remova-o (`agy mcp remove "
        "vrem-api`) para usar as ferramentas da Vrem.");
  const json* command = member(*entry, "command");
  const json* disabled = member(*entry, "disabled");
  // The comparison is exact, so a program that has moved to another path gives false and is
  // registered again.
  bool same = command && command->is_string() && command->get_ref<const std::string&>() == exe;
  bool off = disabled && disabled->is_boolean() && disabled->get<bool>();
  return same && !off;
}

// For a tool named x under the server "vrem-api" the rule reads mcp(vrem-api/x).
std::vector<std::string> own_rules(std::span<const std::string_view> tools) {
  std::vector<std::string> out;
  for (auto t : tools) out.push_back("mcp(" + std::string(mcp::kServerName) + "/" + std::string(t) + ")");
  return out;
}

// Blank text and a JSON null both start from an empty object. Keys other than the rule's own path
// are carried over, but the text is written anew with an indent of two, so the user's layout is
// not kept.
Result<std::optional<std::string>> with_allow_rules(std::string_view text) {
  json settings = json::object();
  if (!shared::text::trim(text).empty()) {
    auto parsed = shared::json::parse(text);
    if (!parsed) return fail("settings.json ilegível");
    settings = std::move(*parsed);
  }
  // A top level or "permissions" that is neither an object nor null cannot
  // take the rule without losing what is there.
  if (settings.is_null()) settings = json::object();
  if (!settings.is_object()) return fail("settings.json ilegível");
  // operator[] adds a missing key as null, so absent and null take the same path here and for
  // "allow" below.
  json& permissions = settings["permissions"];
  if (permissions.is_null()) permissions = json::object();
  if (!permissions.is_object()) return fail("settings.json ilegível");
  json& allow = permissions["allow"];
  if (allow.is_null()) allow = json::array();
  if (!allow.is_array()) return fail("`permissions.allow` não é uma lista");
  bool added = false;
  for (auto& rule : own_rules(kReleased)) {
    bool present = false;
    // Compared against the whole rule, so running this on its own result adds nothing.
    for (const auto& a : allow) present = present || (a.is_string() && a.get_ref<const std::string&>() == rule);
    if (!present) {
      allow.push_back(rule);
      added = true;
    }
  }
  // The empty optional tells ensure_mcp to leave the file untouched.
  if (!added) return std::optional<std::string>{};
  return std::optional<std::string>(settings.dump(2) + "\n");
}

// Walks nested arrays and objects, looking at values and not at keys: {"a":["always-proceed"]}
// gives true, {"always-proceed":1} gives false. The string must match whole.
bool mentions(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>() == "always-proceed";
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (mentions(e)) return true;
  }
  return false;
}

void forget(std::string_view id) {
  const char* home = std::getenv("HOME");
  if (!home) return;
  // The id becomes part of paths that are deleted, one of them recursively. Length and characters
  // are checked first, so it can hold no separator and no dots.
  if (id.size() != 36) return;
  for (char c : id)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return;
  fs::path base = fs::path(home) / ".gemini/antigravity-cli";
  std::string sid(id);
  std::error_code ec;
  // The error code is shared and not read: the clean-up goes on to the next entry whatever happens
  // to this one.
  for (const char* ext : {"db", "db-wal", "db-shm"}) fs::remove(base / "conversations" / (sid + "." + ext), ec);
  fs::remove_all(base / "brain" / sid, ec);
  fs::remove(base / "annotations" / (sid + ".pbtxt"), ec);
  fs::remove(base / "presence" / (sid + ".lock"), ec);
}

// Reads one model per line, split at the first tab into id and label. A line without a tab or with
// a blank id is dropped, while a blank label is kept: "m1\tModel" gives {"m1", "Model"}.
std::vector<std::pair<std::string, std::string>> parse_models(std::string_view listing) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // A listing that ends in "\n" gets one more pass at `pos` equal to its size; that empty line has
  // no tab and adds nothing.
  while (pos <= listing.size()) {
    std::size_t nl = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto tab = line.find('\t');
    if (tab != std::string_view::npos) {
      auto id = shared::text::trim(line.substr(0, tab));
      auto label = shared::text::trim(line.substr(tab + 1));
      if (!id.empty()) out.emplace_back(std::string(id), std::string(label));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Registration comes before the allow rule, and a failure there leaves the settings as they were.
// When both are already in place, no process starts and no file is written, so repeated calls are
// cheap.
asio::awaitable<Status> ensure_mcp(const fs::path& agent_exe, const fs::path& home, const fs::path& bridge_exe) {
  auto config = agent_files::read_file(home / ".gemini/config/mcp_config.json");
  // The same text is compared with the configuration and passed for registration, so both must go
  // through one conversion.
  std::string bridge = shared::text::utf8_lossy(bridge_exe.string());
  auto installed = bridge_installed(config ? *config : std::string(), bridge);
  if (!installed) co_return fail(installed.error());
  if (!*installed) {
    platform::process::Command cmd;
    cmd.program = agent_exe.string();
    // What follows "--" is the command being registered; its last argument is the mark
    // bridge_installed looks for later.
    cmd.args = {"mcp", "add", "--type", "stdio", std::string(mcp::kServerName), "--", bridge, "--agy-mcp-bridge"};
    // The application's own input is not the agent's.
    cmd.in = platform::process::Stdio::null;
    auto child = platform::process::Child::spawn(cmd);
    if (!child) co_return fail("Não consegui configurar o MCP do Antigravity (" + child.error() + ").");
    // A registration that stops moving ends the turn as a run does.
    const auto stall = agent_files::timings().stall;
    auto run = co_await agent_files::feed_and_collect(*child, {}, stall);
    if (!run) co_return fail("Não consegui configurar o MCP do Antigravity (" + run.error() + ").");
    // Checked before the exit status, so a registration that went silent is reported as such and
    // not as a plain failure.
    if (run->stalled) co_return fail(agent_files::stalled_message("Antigravity", stall));
    if (!run->output.status.success())
      co_return fail("Não consegui configurar o MCP do Antigravity: " +
                     clip(shared::text::utf8_lossy(run->output.err)));
  }
  fs::path settings_path = home / ".gemini/antigravity-cli/settings.json";
  auto settings = agent_files::read_file(settings_path);
  auto changed = with_allow_rules(settings ? *settings : std::string());
  if (!changed)
    co_return fail(changed.error() + " (" + shared::text::utf8_lossy(settings_path.string()) + "): confira o arquivo.");
  if (!*changed) co_return Status{};
  std::error_code ec;
  // The result is not looked at here; the write below is what reports a failure.
  fs::create_directories(settings_path.parent_path(), ec);
  if (auto s = agent_files::replace_user_file(settings_path, **changed); !s)
    co_return fail("Não consegui gravar " + shared::text::utf8_lossy(settings_path.string()) + " (" + s.error() +
                   ").");
  co_return Status{};
}

}  // namespace vrem::providers::antigravity
