#pragma once
// The mail assistant's one-shot model run: one system text and one user
// text in, one answer text out; no tools, no MCP server, no streaming, no
// conversation. The e-mail in the prompt was written by someone else, so
// providers that could act on the computer by themselves are refused first.
//
//   auto answer = co_await llm::complete(config, endpoints, system, user);
//
// Every failure is one text for the user, in Portuguese.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "providers/providers.hpp"
#include "shared/result.hpp"

namespace vrem::mail::llm {

struct Timings {
  platform::Duration limit = std::chrono::seconds(120);     // the whole run, after the provider check
  platform::Duration text_run = std::chrono::seconds(120);  // handed to the agents' text runs
};

inline constexpr float kTemperature = 0.2f;
// Characters of a provider's error text kept in "A IA falhou: {}".
inline constexpr std::size_t kErrorChars = 300;

// Nothing, or why the configured provider may not read e-mail: no provider,
// an agent without a text-only run, or an Antigravity installation that
// approves tools without asking or starts MCP servers other than this
// program's own bridge (its settings under HOME are read).
Status check_provider(const providers::ProviderConfig& config);

// Whether a provider's error text names the temperature (ASCII case ignored).
bool rejects_temperature(std::string_view error);

// The HTTP providers: asks at kTemperature and, when the provider refuses a
// temperature, once more without one. Failures as "A IA falhou: {}" with the
// first kErrorChars characters of the provider's text. Sets
// config.temperature.
asio::awaitable<Result<std::string>> complete_http(providers::ProviderConfig& config,
                                                   const providers::Endpoints& endpoints, std::string_view system,
                                                   std::string_view user);

// The provider check, then the run under timings.limit: Claude Code's text
// run, another agent's text run, or complete_http. The answer as received
// (untrimmed); "A IA não respondeu nada. Tente de novo." when it is blank,
// "A IA não respondeu em {} s. Tente de novo." when the limit passed (the
// run is dropped: a child process is killed).
asio::awaitable<Result<std::string>> complete(providers::ProviderConfig config, providers::Endpoints endpoints,
                                              std::string system, std::string user, Timings timings = {});

}  // namespace vrem::mail::llm
