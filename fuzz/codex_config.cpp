// seeds: fuzz/seeds/codex_config
// suite: 100000
// links: vrem_providers
// Fuzz target: a user's Codex config.toml. Every "-c" value is one line of
// TOML, and no value that authenticates stands on the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "providers/codex_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto endpoint = vrem::providers::codex_config::endpoint(text, std::nullopt);
  if (endpoint.args.size() % 2 != 0) std::abort();
  for (std::size_t i = 0; i < endpoint.args.size(); i += 2) {
    if (endpoint.args[i] != "-c") std::abort();
    const std::string& kv = endpoint.args[i + 1];
    if (kv.find('\n') != std::string::npos) std::abort();
    toml::table line;
    try {
      line = toml::parse(kv);
    } catch (const toml::parse_error&) {
      std::abort();
    }
    // The provider's own secrets never come as settings of the line.
    if (const auto* providers = line["model_providers"].as_table())
      for (const auto& [name, provider] : *providers)
        if (const auto* t = provider.as_table(); t && (t->contains("experimental_bearer_token") || t->contains("http_headers")))
          std::abort();
  }
  return 0;
}
