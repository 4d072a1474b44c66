/*
 * Sends one system text and one user text to the configured AI provider and returns the answer, or
 * an error worded for the user. Control runs from complete through check_provider to dispatch,
 * which chooses a command-line runner or the HTTP path, all under one time limit. For Antigravity,
 * the user's own settings files are examined first, and an unknown approval rule or MCP server
 * stops the request before any text is sent. The HTTP path sets a fixed temperature and repeats
 * the request once if the provider rejects it.
 */
#include "mail/assistant/llm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "providers/agent_files.hpp"
#include "providers/antigravity.hpp"
#include "providers/claude_code_text.hpp"
#include "providers/cli_text.hpp"
#include "shared/agents.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::mail::llm {

namespace text = shared::text;
using providers::provider::Message;

namespace {

// The first `n` characters of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Advances by whole decoded characters, so an error text is never cut inside a multi-byte one.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += text::decode_utf8(s, i).size;
    ++count;
  }
  return s.substr(0, i);
}

// Used for HTTP failures only; errors from the command-line runners reach the caller without this
// prefix or cut.
Result<std::string> failed(std::string_view error) {
  return fail(fmt::format("A IA falhou: {}", first_chars(error, kErrorChars)));
}

using ProviderBox = std::unique_ptr<providers::provider::LlmProvider>;

// One request, no tools, no events, no session; the answer's text.
asio::awaitable<Result<std::string>> ask(const ProviderBox& provider, std::string_view system, std::string_view user) {
  std::vector<Message> messages{Message::user(std::string(user))};
  auto response = co_await provider->send_message(messages, system, std::nullopt, nullptr, std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  co_return std::move(response->text);
}

// The result points into the given string, so that string must outlive its use. dispatch meets
// this by keeping config in its own frame until the awaited call ends.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Runs the provider the settings name, without any limit of its own.
asio::awaitable<Result<std::string>> dispatch(providers::ProviderConfig config, providers::Endpoints endpoints,
                                              std::string system, std::string user, Timings timings) {
  // Tested before the general agent lookup, so this type goes to its own runner even if the lookup
  // knows it too.
  if (config.type == "claude_code")
    co_return co_await providers::claude_code_text::complete(system, user, config.cli_path("claude_code"),
                                                             view(config.model), timings.text_run);
  if (const auto* agent = shared::cli_agent::cli_agent(config.type))
    co_return co_await providers::cli_text::complete(*agent, system, user, {}, config.cli_path(agent->id),
                                                     view(config.model), timings.text_run);
  // config is passed as a modifiable object because complete_http changes its temperature.
  co_return co_await complete_http(config, endpoints, system, user);
}

// ---- Antigravity's own settings

// The whole file as text; nothing when it cannot be read (a folder in its
// place included: that reads as a missing file) or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = providers::agent_files::read_file(path);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Status refuse_approval(const std::filesystem::path& path) {
  return fail(fmt::format(
      "O Antigravity está configurado para liberar ferramentas sem pedir ({}). Remova as regras `permissions.allow` "
      "ou o modo `always-proceed`, ou escolha outro provedor em Configurações › Provedor de IA.",
      path.string()));
}

Status refuse_mcp(const std::filesystem::path& path) {
  return fail(fmt::format(
      "O Antigravity tem servidores MCP configurados ({}): as ferramentas deles ficariam à disposição do e-mail. "
      "Remova-os ou escolha outro provedor em Configurações › Provedor de IA.",
      path.string()));
}

// The approval rules this program writes for its own Antigravity chat runs.
const std::vector<std::string>& tolerated_rules() {
  // Built on the first call and reused afterwards. Only rules generated for the listed tools are
  // tolerated, so a new tool must be added here or its rule makes check_settings refuse.
  static const std::vector<std::string> rules = [] {
    static constexpr std::string_view tools[] = {"finance_dre"};
    return providers::antigravity::own_rules(tools);
  }();
  return rules;
}

Status check_settings(const std::filesystem::path& path) {
  auto content = read_text(path);
  if (!content) return {};
  auto parsed = shared::json::parse(*content);
  // A file that exists but does not parse is refused, because its rules cannot be known.
  if (!parsed)
    return fail(fmt::format("Não consegui ler {}: confira o arquivo antes de usar o Antigravity no e-mail.",
                            path.string()));
  const nlohmann::json& doc = *parsed;
  const nlohmann::json* allow = nullptr;
  if (doc.is_object()) {
    if (auto p = doc.find("permissions"); p != doc.end() && p->is_object())
      if (auto a = p->find("allow"); a != p->end()) allow = &*a;
  }
  if (allow && allow->is_array()) {
    const auto& ok = tolerated_rules();
    for (const auto& rule : *allow) {
      // The type test must come first, since get_ref throws on a value that is not a string. One
      // unknown rule is enough to refuse, however many tolerated ones surround it.
      if (!rule.is_string() || std::find(ok.begin(), ok.end(), rule.get_ref<const std::string&>()) == ok.end())
        return refuse_approval(path);
    }
  }
  // Runs on the whole document even after the allow list has passed, so tolerated rules alone do
  // not end the check.
  if (providers::antigravity::mentions(doc)) return refuse_approval(path);
  return {};
}

// Each type is tested before use, so odd JSON gives false and not an exception. The flag may stand
// anywhere in args.
bool is_own_bridge(const nlohmann::json& server) {
  if (!server.is_object()) return false;
  auto args = server.find("args");
  if (args == server.end() || !args->is_array() || args->empty()) return false;
  for (const auto& a : *args)
    if (a.is_string() && a.get_ref<const std::string&>() == "--agy-mcp-bridge") return true;
  return false;
}

Status check_mcp(const std::filesystem::path& path) {
  auto content = read_text(path);
  // A blank file configures no servers, so it passes although it would not parse as JSON.
  if (!content || text::trim(*content).empty()) return {};
  auto parsed = shared::json::parse(*content);
  if (!parsed) return refuse_mcp(path);
  const nlohmann::json& doc = *parsed;
  const nlohmann::json* servers = nullptr;
  if (doc.is_object())
    if (auto it = doc.find("mcpServers"); it != doc.end() && it->is_object()) servers = &*it;
  // Without a mcpServers object only "{}" passes. Any other shape, such as an array or
  // {"mcpServers": []}, is refused because it cannot be shown to hold no servers.
  if (!servers) {
    if (doc.is_object() && doc.empty()) return {};
    return refuse_mcp(path);
  }
  // Name and arguments must both match, so another server under the name "vrem-api" is still
  // refused. An empty mcpServers object passes, as the loop has nothing to reject.
  for (const auto& [name, server] : servers->items())
    if (name != "vrem-api" || !is_own_bridge(server)) return refuse_mcp(path);
  return {};
}

Status check_antigravity() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  std::filesystem::path base(home);
  // The first refusal is returned at once, so the user sees one file to correct at a time.
  if (auto s = check_settings(base / ".gemini/antigravity-cli/settings.json"); !s) return s;
  for (const char* file : {".gemini/config/mcp_config.json", ".gemini/mcp_config.json"})
    if (auto s = check_mcp(base / file); !s) return s;
  return {};
}

}  // namespace

Status check_provider(const providers::ProviderConfig& config) {
  const auto* agent = shared::cli_agent::cli_agent(config.type);
  // An agent without text_args is refused. claude_code is exempt because dispatch gives it a
  // separate runner.
  if (agent && !agent->text_args && agent->id != "claude_code")
    return fail(fmt::format(
        "O {} ainda não pode ser usado para e-mail: não há como garantir que ele não leia arquivos do computador. "
        "Escolha outro provedor em Configurações › Provedor de IA.",
        agent->label));
  if (config.type.empty() || config.type == "none")
    return fail("Nenhum provedor de IA configurado. Vá em Configurações › Provedor de IA.");
  // Comes last, so the settings files are read for this provider only.
  if (config.type == "antigravity") return check_antigravity();
  return {};
}

// Matches the word anywhere and in any letter case, because the only thing to go by here is the
// error text.
bool rejects_temperature(std::string_view error) {
  return text::ascii_lower(error).find("temperature") != std::string::npos;
}

asio::awaitable<Result<std::string>> complete_http(providers::ProviderConfig& config,
                                                   const providers::Endpoints& endpoints, std::string_view system,
                                                   std::string_view user) {
  // Must be set before create_provider, which builds the provider from this config. The change is
  // made in the caller's object and remains there after the call.
  config.temperature = kTemperature;
  auto provider = providers::create_provider(config, std::nullopt, endpoints);
  if (!provider) co_return failed(provider.error());
  auto first = co_await ask(*provider, system, user);
  if (first) co_return first;
  if (!rejects_temperature(first.error())) co_return failed(first.error());

  // The provider refused the temperature: once more without one.
  config.temperature.reset();
  // A new provider is built from the changed config, since the first was created with a
  // temperature. If this attempt fails too, its error is reported and not the first one.
  auto again = providers::create_provider(config, std::nullopt, endpoints);
  if (!again) co_return failed(again.error());
  auto second = co_await ask(*again, system, user);
  if (second) co_return second;
  co_return failed(second.error());
}

// The limit covers the whole dispatch, including a second HTTP attempt, so a retry does not get
// fresh time.
asio::awaitable<Result<std::string>> complete(providers::ProviderConfig config, providers::Endpoints endpoints,
                                              std::string system, std::string user, Timings timings) {
  // Runs before config is moved into dispatch and outside the time limit; its error text is
  // already meant for the user.
  if (auto fit = check_provider(config); !fit) co_return fail(std::move(fit.error()));
  // Rounded up for the message, so a limit of 1500 ms reads as 2 s and a short one never as 0 s.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(timings.limit).count();
  auto answer = co_await platform::with_timeout(
      timings.limit, dispatch(std::move(config), std::move(endpoints), std::move(system), std::move(user), timings),
      fmt::format("A IA não respondeu em {} s. Tente de novo.", seconds));
  if (!answer) co_return answer;
  // Trimming serves only this test; a non-blank answer is returned with its outer white space.
  if (text::trim(*answer).empty()) co_return fail("A IA não respondeu nada. Tente de novo.");
  co_return answer;
}

}  // namespace vrem::mail::llm
