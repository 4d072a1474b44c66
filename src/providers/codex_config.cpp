#include "providers/codex_config.hpp"

#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "providers/agent_files.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::codex_config {
namespace {

namespace fs = std::filesystem;

// Hands each character of `text` that stands outside a quoted string to
// `outside` until it answers true: that character's index, else npos.
// `open`: whether a string was left unclosed.
template <class Outside>
std::size_t scan_unquoted(std::string_view text, Outside outside, bool* open = nullptr) {
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (outside(c)) {
      return i;
    }
  }
  if (open) *open = quote != 0;
  return std::string_view::npos;
}

// The line without a comment that starts outside a quoted string.
std::string_view without_comment(std::string_view line) {
  return line.substr(0, scan_unquoted(line, [](char c) { return c == '#'; }));
}

// A value that stands on its one line: a string, number, boolean or inline
// table or array whose brackets close.
bool whole_value(std::string_view v) {
  if (v.empty() || v.starts_with("\"\"\"") || v.starts_with("\'\'\'")) return false;
  int depth = 0;
  bool open = false;
  scan_unquoted(v, [&](char c) {
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    return false;
  }, &open);
  return !open && depth == 0;
}

// A key as written (bare or quoted) without its quotes; nothing for a
// dotted one, which is split by the caller.
std::string unquote(std::string_view k) {
  k = shared::text::trim(k);
  if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front())
    return std::string(k.substr(1, k.size() - 2));
  return std::string(k);
}

// The dotted key split into its parts (quoted parts may hold dots).
std::vector<std::string> key_parts(std::string_view key) {
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (char c : key) {
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
    } else if (c == '.') {
      parts.push_back(unquote(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(unquote(cur));
  return parts;
}

bool bare(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::string key_text(std::string_view k) { return bare(k) ? std::string(k) : shared::json::dump(nlohmann::json(k)); }

}  // namespace

namespace {

// The text of a TOML string value on one line ("basic", with its escapes,
// or 'literal'); nothing for another value.
std::optional<std::string> string_value(std::string_view v) {
  v = shared::text::trim(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  auto parsed = nlohmann::json::parse(v, nullptr, false);  // TOML's basic escapes are JSON's
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

// The entries of an inline table of strings, `{ K = "V", ... }`; nothing
// when it is not one.
std::optional<std::vector<std::pair<std::string, std::string>>> string_table(std::string_view v) {
  v = shared::text::trim(v);
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::nullopt;
  std::string_view rest = v.substr(1, v.size() - 2);
  std::vector<std::pair<std::string, std::string>> out;
  while (!shared::text::trim(rest).empty()) {
    std::size_t comma = scan_unquoted(rest, [](char c) { return c == ','; });
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t eq = scan_unquoted(entry, [](char c) { return c == '='; });
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = key_parts(shared::text::trim(entry.substr(0, eq)));
    auto text = string_value(entry.substr(eq + 1));
    if (key.size() != 1 || key[0].empty() || !text) return std::nullopt;
    out.emplace_back(key[0], std::move(*text));
  }
  return out;
}

std::string string_text(std::string_view s) { return shared::json::dump(nlohmann::json(std::string(s))); }

}  // namespace

Endpoint endpoint(std::string_view config_toml, std::optional<std::string_view> base_url_env) {
  std::optional<std::string> base_url, provider;
  // Provider name -> its keys and raw values, in the order written.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> providers;
  std::vector<std::string> table;
  std::size_t start = 0;
  while (start <= config_toml.size()) {
    std::size_t end = config_toml.find('\n', start);
    if (end == std::string_view::npos) end = config_toml.size();
    auto line = shared::text::trim(without_comment(config_toml.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      table.clear();
      if (line.starts_with("[[") || line.back() != ']') {
        table.emplace_back("\x01");  // an array of tables: none of ours
        continue;
      }
      table = key_parts(line.substr(1, line.size() - 2));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto value = shared::text::trim(line.substr(eq + 1));
    if (!whole_value(value)) continue;
    auto key = key_parts(shared::text::trim(line.substr(0, eq)));
    std::vector<std::string> full = table;
    full.insert(full.end(), key.begin(), key.end());
    if (full.size() == 1 && full[0] == "openai_base_url") base_url = std::string(value);
    else if (full.size() == 1 && full[0] == "model_provider") provider = std::string(value);
    else if (full.size() == 3 && full[0] == "model_providers") providers[full[1]].emplace_back(full[2], value);
  }
  Endpoint out;
  auto add = [&](std::string kv) {
    out.args.emplace_back("-c");
    out.args.push_back(std::move(kv));
  };
  if (base_url)
    add("openai_base_url=" + *base_url);
  else if (base_url_env && !shared::text::trim(*base_url_env).empty())
    add("openai_base_url=" + string_text(shared::text::trim(*base_url_env)));
  if (!provider) return out;
  add("model_provider=" + *provider);
  auto it = providers.find(unquote(*provider));
  if (it == providers.end()) return out;
  // A command line is readable by every user of the machine: the values
  // that authenticate (a bearer token, header values) go to the run's
  // environment, and the provider names the variables that hold them, as
  // Codex's own "env_key" and "env_http_headers" do. A value that cannot
  // be read so is left out.
  const std::string prefix = "model_providers." + key_text(it->first) + ".";
  std::optional<std::string> bearer;
  for (const auto& [k, v] : it->second)
    if (k == "experimental_bearer_token") bearer = string_value(v);
  std::vector<std::pair<std::string, std::string>> header_vars;  // header -> variable
  for (const auto& [k, v] : it->second) {
    if (k == "experimental_bearer_token" || (k == "env_key" && bearer)) {
      continue;  // the token's own variable stands for both
    } else if (k == "http_headers") {
      for (auto& [name, text] : string_table(v).value_or(std::vector<std::pair<std::string, std::string>>{})) {
        std::string var = fmt::format("VREM_CODEX_HEADER_{}", out.env.size() + 1);
        out.env.emplace_back(var, std::move(text));
        header_vars.emplace_back(name, std::move(var));
      }
    } else if (k == "env_http_headers") {
      for (auto& entry : string_table(v).value_or(std::vector<std::pair<std::string, std::string>>{}))
        header_vars.push_back(std::move(entry));
    } else {
      add(prefix + key_text(k) + "=" + v);
    }
  }
  if (bearer) {
    out.env.emplace_back("VREM_CODEX_PROVIDER_TOKEN", std::move(*bearer));
    add(prefix + "env_key=" + string_text("VREM_CODEX_PROVIDER_TOKEN"));
  }
  if (!header_vars.empty()) {
    std::string headers;
    for (const auto& [name, var] : header_vars)
      headers += fmt::format("{}{}={}", headers.empty() ? "{" : ",", key_text(name), string_text(var));
    add(prefix + "env_http_headers=" + headers + "}");
  }
  return out;
}

Endpoint user_endpoint() {
  fs::path file;
  if (const char* home = std::getenv("CODEX_HOME"); home && *home)
    file = fs::path(home) / "config.toml";
  else if (const char* h = std::getenv("HOME"); h && *h)
    file = fs::path(h) / ".codex" / "config.toml";
  std::string text;
  if (!file.empty())
    if (auto read = agent_files::read_file(file)) text = std::move(*read);
  std::optional<std::string_view> env;
  if (const char* e = std::getenv("OPENAI_BASE_URL")) env = e;
  return endpoint(text, env);
}

Result<std::string> toolless_catalog(std::string_view catalog_json) {
  auto catalog = nlohmann::json::parse(catalog_json, nullptr, false);
  const nlohmann::json* models = agent_files::member(catalog, "models");
  if (!models || !models->is_array() || models->empty()) return fail("nenhum modelo no catálogo");
  for (auto& model : catalog["models"]) {
    if (!model.is_object()) return fail("modelo ilegível no catálogo");
    model.erase("tool_mode");
    model["experimental_supported_tools"] = nlohmann::json::array();
    model["apply_patch_tool_type"] = nullptr;
    model["supports_search_tool"] = false;
  }
  return shared::json::dump(catalog);
}

}  // namespace vrem::providers::codex_config
