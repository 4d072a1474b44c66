#pragma once
// The ERP API explorer and the file transfers: free-form requests with their
// timing, locations of another tenant through a session of its own, file
// fetches, downloads, uploads and deletion. Every call builds an HTTP client
// of its own with the time-outs below; the shared RestClient is only read
// (base URL, session token, locale) and never changed.
//
// The session token goes only to the base URL's own scheme, host and port.
// Ids placed into URL paths (collection, record id, file key) are encoded as
// path segments.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest_client.hpp"
#include "api/upload.hpp"
#include "commands/rows_fwd.hpp"
#include "platform/runtime.hpp"
#include "shared/result.hpp"
#include "shared/user.hpp"

namespace vrem::commands::api_explorer {

using vrem::api::RestClient;
using vrem::api::upload::CollectionUploadResponse;
using vrem::api::upload::EntityUploadResponse;
using vrem::api::upload::multipart_body;
using vrem::shared::ApiResponse;
using vrem::shared::RequestOptions;

struct Timings {
  platform::Duration request = std::chrono::seconds(20);          // free-form request, body included
  platform::Duration request_connect = std::chrono::seconds(10);
  platform::Duration fetch = std::chrono::seconds(120);           // file fetch, body included
  platform::Duration upload = std::chrono::seconds(300);
  platform::Duration remove = std::chrono::seconds(60);           // file deletion
};

// ---- free-form requests --------------------------------------------------

// One request to base URL (trailing "/" removed) + path, as given. Fails with
// "Falha ao construir HTTP client: {}", "Metodo invalido: {}" (nothing sent)
// or "Request failed: {}" (no answer, or a header the HTTP layer refuses);
// any status is an ApiResponse.
asio::awaitable<Result<ApiResponse>> execute_api_request(const RestClient& client, RequestOptions options,
                                                         Timings timings = {});

// POST "/me/session" for the trimmed database name on a client of its own,
// then GET "/locations" with the query pairs and the tenant's token. Fails with
// "Escolha a empresa de destino antes de buscar os locais." (blank name) and
// "A empresa de destino não retornou uma sessão válida."; a non-2xx session
// answer is the result as it is.
asio::awaitable<Result<ApiResponse>> scoped_tenant_locations(const RestClient& client, std::string database_name,
                                                             std::map<std::string, std::string> query,
                                                             Timings timings = {});

// ---- fetches ---------------------------------------------------------------

// GET an absolute "http://"/"https://" address, or a path under the base URL;
// answers the file's bytes (at most limits::kPageFile of them). Fails with
// "Request failed: {}", "Read failed: {}" or "{} — {}".
asio::awaitable<Result<std::string>> fetch_api_bytes(const RestClient& client, std::string url, Timings timings = {});
// The address fetch_api_bytes asks for.
std::string fetch_target(std::string_view base_url, std::string_view url);

// Fetches `url` into `path` and answers the number of bytes. The folder of
// `path` is checked before the transfer ("Write failed: {}" when it is
// missing or not writable; parents are not created). The body is streamed
// into a temporary file beside the target, flushed to disk and renamed over
// it, so that the target is replaced only by a complete download: on any
// failure the temporary file is removed and the target is left as it was.
// An existing target's permissions are kept.
asio::awaitable<Result<std::uint64_t>> download_file_to_path(const RestClient& client, std::string url,
                                                             std::string path, Timings timings = {});

// ---- uploads and deletion --------------------------------------------------

// The arguments of upload_file_to_collection / upload_file_to_entity.
struct FileArgs {
  std::string filename;
  std::optional<std::string> content_type;  // absent: application/octet-stream
  std::vector<std::uint8_t> bytes;
};

// POST "{base}/{collection}/gridfs". Fails with "Coleção inválida para enviar
// o arquivo.", "Nome ou tipo do arquivo inválido." (nothing sent), the upload
// texts of api/upload.hpp, and "O servidor não retornou um identificador de
// arquivo válido." when file_id is not 24 hexadecimal digits.
asio::awaitable<Result<CollectionUploadResponse>> upload_collection_file(const RestClient& client,
                                                                         std::string collection, FileArgs file,
                                                                         Timings timings = {});

// POST "{base}/{collection}/{doc}/gridfs/{key}"; checks none of its inputs.
asio::awaitable<Result<EntityUploadResponse>> upload_entity_file(const RestClient& client, std::string collection,
                                                                 std::string doc_id, std::string file_key,
                                                                 FileArgs file, Timings timings = {});

// DELETE "{base}/{collection}/{doc}/gridfs/{key}"; "{} — {}" on a non-2xx.
asio::awaitable<Status> delete_file_from_entity(const RestClient& client, std::string collection, std::string doc_id,
                                                std::string file_key, Timings timings = {});

// ---- helpers (exposed for tests) ---------------------------------------------

// The number of "x-storage-warning": trailing "%" and white space removed, an
// unsigned 32-bit decimal with at most one leading "+".
std::optional<std::uint32_t> parse_storage_warning(std::string_view value);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::api_explorer
