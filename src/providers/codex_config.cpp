#include "providers/codex_config.hpp"

#include <cctype>
#include <cstdlib>
#include <map>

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

std::vector<std::string> endpoint_args(std::string_view config_toml, std::optional<std::string_view> base_url_env) {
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
  std::vector<std::string> args;
  auto add = [&](std::string kv) {
    args.emplace_back("-c");
    args.push_back(std::move(kv));
  };
  if (base_url)
    add("openai_base_url=" + *base_url);
  else if (base_url_env && !shared::text::trim(*base_url_env).empty())
    add("openai_base_url=" + shared::json::dump(nlohmann::json(std::string(shared::text::trim(*base_url_env)))));
  if (provider) {
    add("model_provider=" + *provider);
    if (auto it = providers.find(unquote(*provider)); it != providers.end())
      for (const auto& [k, v] : it->second) add("model_providers." + key_text(it->first) + "." + key_text(k) + "=" + v);
  }
  return args;
}

std::vector<std::string> user_endpoint_args() {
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
  return endpoint_args(text, env);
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
