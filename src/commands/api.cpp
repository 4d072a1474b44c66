/*
 * Thin coroutines over the shared REST client, plus the table that makes them reachable by command
 * name. The reads and the search hand back the client's own result; the setters change state held
 * by that client, so later calls through it see the new URL or locale. Only the connection check
 * words its own messages, from the base URL and the health probe together.
 */
#include "commands/api.hpp"

#include "commands/rows.hpp"

#include <fmt/format.h>

#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::commands::api {

asio::awaitable<Result<nlohmann::json>> get_domains(const RestClient& client) {
  co_return co_await client.get("/app/domains");
}

// A query of "  abc " ends the path with "&search=abc"; one that is absent or trims to nothing
// leaves the unfiltered path.
std::string data_units_path(const std::optional<std::string>& q) {
  std::string path = "/searches-data-units?qty_docs_page=20";
  if (q) {
    std::string_view trimmed = shared::text::trim_unicode(*q);
    if (!trimmed.empty()) path += "&search=" + shared::encoding::percent_encode(trimmed);
  }
  return path;
}

asio::awaitable<Result<nlohmann::json>> search_data_units(const RestClient& client, std::optional<std::string> q) {
  co_return co_await client.get(data_units_path(q));
}

asio::awaitable<void> set_locale(const RestClient& client, std::string locale) {
  co_await client.set_locale(std::move(locale));
}

asio::awaitable<std::string> get_api_url(const RestClient& client) { co_return co_await client.base_url(); }

asio::awaitable<void> set_api_url(const RestClient& client, std::string url) {
  co_await client.set_base_url(std::move(url));
}

// The health result has two layers: an error means no answer came, while a false value means the
// server answered with a failure.
asio::awaitable<Result<std::string>> check_connection(const RestClient& client) {
  std::string base = co_await client.base_url();
  auto up = co_await client.health();
  if (!up) co_return fail("Sem conexao: " + up.error());
  if (!*up) co_return fail(fmt::format("{} retornou erro", base));
  co_return fmt::format("Conectado a {}", base);
}

// ---- router rows -----------------------------------------------------------

namespace {
constexpr rows::Command kRows[] = {
    rows::task<&search_data_units>("search_data_units", "q"),
    rows::task<&get_domains>("get_domains"),
    rows::task<&set_locale>("set_locale", "locale"),
    rows::task<&get_api_url>("get_api_url"),
    rows::task<&set_api_url>("set_api_url", "url"),
    rows::task<&check_connection>("check_connection"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::api
