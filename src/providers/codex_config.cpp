#include "providers/codex_config.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>

#include "providers/agent_files.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::codex_config {
namespace {

namespace fs = std::filesystem;

// A TOML basic string: the quotation mark, the backslash and every control
// character (DEL too) escaped.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{:04X}", u);
        else out += c;
    }
  }
  return out + "\"";
}

bool bare(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::string key_text(std::string_view k) { return bare(k) ? std::string(k) : toml_string(k); }

template <class T>
std::string printed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// A value as one line of TOML, the form "-c key=value" reads: tables and
// arrays inline, whatever layout the file gave them.
std::string toml_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return toml_string(node.as_string()->get());
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return printed(*node.as_floating_point());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return printed(*node.as_date());
    case toml::node_type::time: return printed(*node.as_time());
    case toml::node_type::date_time: return printed(*node.as_date_time());
    case toml::node_type::array: {
      std::string out = "[";
      for (const auto& item : *node.as_array()) out += (out.size() > 1 ? ", " : "") + toml_text(item);
      return out + "]";
    }
    case toml::node_type::table: {
      std::string out = "{";
      for (const auto& [k, v] : *node.as_table())
        out += (out.size() > 1 ? ", " : " ") + key_text(k.str()) + " = " + toml_text(v);
      return out + (out.size() > 1 ? " }" : "}");
    }
    default: return {};
  }
}

const toml::table* table_at(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  return n ? n->as_table() : nullptr;
}

std::optional<std::string> string_at(const toml::table* t, std::string_view key) {
  if (!t) return std::nullopt;
  const toml::node* n = t->get(key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

// The entries of a table of strings; the others are left out.
std::vector<std::pair<std::string, std::string>> strings_of(const toml::node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto* t = node.as_table())
    for (const auto& [k, v] : *t)
      if (v.is_string()) out.emplace_back(std::string(k.str()), v.as_string()->get());
  return out;
}

}  // namespace

Endpoint endpoint(std::string_view config_toml, std::optional<std::string_view> base_url_env) {
  toml::table doc;
  try {
    doc = toml::parse(config_toml);
  } catch (const toml::parse_error&) {
    // A file that is no TOML gives no setting; Codex itself would refuse it.
  }
  // The profile the file selects sets its keys over the top level's.
  const toml::table* profile = nullptr;
  if (auto name = string_at(&doc, "profile"))
    if (const toml::table* profiles = table_at(doc, "profiles")) profile = table_at(*profiles, *name);
  auto setting = [&](std::string_view key) {
    auto v = string_at(profile, key);
    return v ? v : string_at(&doc, key);
  };
  std::optional<std::string> base_url = setting("openai_base_url");
  std::optional<std::string> provider = setting("model_provider");

  Endpoint out;
  auto add = [&](std::string kv) {
    out.args.emplace_back("-c");
    out.args.push_back(std::move(kv));
  };
  if (base_url)
    add("openai_base_url=" + toml_string(*base_url));
  else if (base_url_env && !shared::text::trim(*base_url_env).empty())
    add("openai_base_url=" + toml_string(shared::text::trim(*base_url_env)));
  if (!provider) return out;
  add("model_provider=" + toml_string(*provider));
  const toml::table* providers = table_at(doc, "model_providers");
  const toml::table* chosen = providers ? table_at(*providers, *provider) : nullptr;
  if (!chosen) return out;
  // A command line is readable by every user of the machine: the values
  // that authenticate (a bearer token, header values) go to the run's
  // environment, and the provider names the variables that hold them, as
  // Codex's own "env_key" and "env_http_headers" do. A value that cannot
  // be read so is left out.
  const std::string prefix = "model_providers." + key_text(*provider) + ".";
  std::optional<std::string> bearer = string_at(chosen, "experimental_bearer_token");
  std::vector<std::pair<std::string, std::string>> header_vars;  // header -> variable
  if (const toml::node* headers = chosen->get("http_headers")) {
    for (auto& [name, text] : strings_of(*headers)) {
      std::string var = fmt::format("VREM_CODEX_HEADER_{}", out.env.size() + 1);
      out.env.emplace_back(var, std::move(text));
      header_vars.emplace_back(name, std::move(var));
    }
  }
  if (const toml::node* env_headers = chosen->get("env_http_headers"))
    for (auto& entry : strings_of(*env_headers)) header_vars.push_back(std::move(entry));
  for (const auto& [k, v] : *chosen) {
    const std::string_view key = k.str();
    if (key == "experimental_bearer_token" || key == "http_headers" || key == "env_http_headers") continue;
    if (key == "env_key" && bearer) continue;  // the token's own variable stands for both
    std::string value = toml_text(v);
    if (!value.empty()) add(prefix + key_text(key) + "=" + value);
  }
  if (bearer) {
    out.env.emplace_back("VREM_CODEX_PROVIDER_TOKEN", std::move(*bearer));
    add(prefix + "env_key=" + toml_string("VREM_CODEX_PROVIDER_TOKEN"));
  }
  if (!header_vars.empty()) {
    std::string headers;
    for (const auto& [name, var] : header_vars)
      headers += fmt::format("{}{}={}", headers.empty() ? "{" : ",", key_text(name), toml_string(var));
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
