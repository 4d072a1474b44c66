#pragma once
// The small commands on the shared ERP client: data-unit search, domains,
// the API base URL, the request locale and the connection check. None writes
// a store file, the keychain or a diagnostic line; none retries.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/result.hpp"

namespace vrem::commands::api {

using vrem::api::RestClient;

// GET "/app/domains"; the client's failure text unchanged.
asio::awaitable<Result<nlohmann::json>> get_domains(const RestClient& client);
// GET "/searches-data-units?qty_docs_page=20", with "&search={}" holding the
// trimmed `q` percent-encoded when something is left of it.
asio::awaitable<Result<nlohmann::json>> search_data_units(const RestClient& client, std::optional<std::string> q);
// The path search_data_units asks for.
std::string data_units_path(const std::optional<std::string>& q);

// The locale, as given, for every later request (kept in memory only).
asio::awaitable<void> set_locale(const RestClient& client, std::string locale);
asio::awaitable<std::string> get_api_url(const RestClient& client);
// The base URL, as given; nothing is saved.
asio::awaitable<void> set_api_url(const RestClient& client, std::string url);
// "Conectado a {}" on a 2xx "/health"; fails with "{} retornou erro" on any
// other status and "Sem conexao: {}" when nothing answered.
asio::awaitable<Result<std::string>> check_connection(const RestClient& client);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::api
