#include "mail/assistant/llm.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/async.hpp"
#include "shared/agents.hpp"
#include "shared/text.hpp"

namespace vrem::mail::llm {

namespace text = shared::text;
using providers::provider::Message;

namespace {

// The first `n` characters of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += text::decode_utf8(s, i).size;
    ++count;
  }
  return s.substr(0, i);
}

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

// Runs the provider the settings name, without any limit of its own.
asio::awaitable<Result<std::string>> dispatch(providers::ProviderConfig config, providers::Endpoints endpoints,
                                              std::string system, std::string user, Timings) {
  co_return co_await complete_http(config, endpoints, system, user);
}

}  // namespace

Status check_provider(const providers::ProviderConfig& config) {
  const auto* agent = shared::cli_agent::cli_agent(config.type);
  if (agent && !agent->text_args && agent->id != "claude_code")
    return fail(fmt::format(
        "O {} ainda não pode ser usado para e-mail: não há como garantir que ele não leia arquivos do computador. "
        "Escolha outro provedor em Configurações › Provedor de IA.",
        agent->label));
  if (config.type.empty() || config.type == "none")
    return fail("Nenhum provedor de IA configurado. Vá em Configurações › Provedor de IA.");
  return {};
}

bool rejects_temperature(std::string_view error) {
  return text::ascii_lower(error).find("temperature") != std::string::npos;
}

asio::awaitable<Result<std::string>> complete_http(providers::ProviderConfig& config,
                                                   const providers::Endpoints& endpoints, std::string_view system,
                                                   std::string_view user) {
  config.temperature = kTemperature;
  auto provider = providers::create_provider(config, endpoints);
  if (!provider) co_return failed(provider.error());
  auto first = co_await ask(*provider, system, user);
  if (first) co_return first;
  if (!rejects_temperature(first.error())) co_return failed(first.error());

  // The provider refused the temperature: once more without one.
  config.temperature.reset();
  auto again = providers::create_provider(config, endpoints);
  if (!again) co_return failed(again.error());
  auto second = co_await ask(*again, system, user);
  if (second) co_return second;
  co_return failed(second.error());
}

asio::awaitable<Result<std::string>> complete(providers::ProviderConfig config, providers::Endpoints endpoints,
                                              std::string system, std::string user, Timings timings) {
  if (auto fit = check_provider(config); !fit) co_return fail(std::move(fit.error()));
  auto seconds = std::chrono::ceil<std::chrono::seconds>(timings.limit).count();
  auto answer = co_await platform::with_timeout(
      timings.limit, dispatch(std::move(config), std::move(endpoints), std::move(system), std::move(user), timings),
      fmt::format("A IA não respondeu em {} s. Tente de novo.", seconds));
  if (!answer) co_return answer;
  if (text::trim(*answer).empty()) co_return fail("A IA não respondeu nada. Tente de novo.");
  co_return answer;
}

}  // namespace vrem::mail::llm
