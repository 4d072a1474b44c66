// The ERP side of a calendar sync: the documents of the ERP's events
// collection over its REST API. Every write answers a job id; the client
// polls the job until the ERP has stored the change, then reads the event
// back, asking early and then less often. One `VremApi` per sync, on an
// HTTP client of its own (20 s per request, body included); it keeps no
// state between requests and retries nothing. A listing follows its pages
// to the end, or fails: it never answers part of the events as all of them.
//
// Failure texts (collected by the sync as they stand):
//   "Não consegui falar com o Vrem ({})."   no answer, or a body not read in full
//   "O Vrem recusou: {}"                    status outside 2xx with a "message"
//   "O Vrem respondeu {}."                  status outside 2xx without one ("404 Not Found")
//   "O Vrem devolveu um evento sem id."     a read-back without a usable "_id"
//   "O Vrem devolveu uma lista de eventos inválida."  a listing page that is not {"docs": [...]}
//   "O Vrem tem eventos demais para sincronizar de uma vez."  a listing past kMaxPages
//   "O Vrem recusou o evento: {}"           the write job "error"/"failed" (reason or "sem motivo")
//   "O Vrem não confirmou a gravação do evento a tempo."  no final job status
//   "O Vrem não devolveu o id do evento criado."
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/sync.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::vrem_api {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Timings {
  platform::Duration request = std::chrono::seconds(20);  // whole exchange, body included
  // Before the first job poll; doubled before each next one up to poll_longest.
  platform::Duration poll_interval = std::chrono::milliseconds(25);
  platform::Duration poll_longest = std::chrono::seconds(1);
  int poll_attempts = 40;
};

// Listing pages and slices; only a server that never ends reaches kMaxPages.
inline constexpr int kPageSize = 200;
inline constexpr int kMaxPages = 10000;
inline constexpr std::size_t kStateSlice = 100;

class VremApi final : public sync::VremSide {
 public:
  // `base_url` loses its trailing "/"; a client that cannot be built is
  // replaced by a default one without time-out.
  VremApi(std::string_view base_url, std::string token, std::optional<std::string> locale, Timings timings = {});

  // {"name", "event", "description" (only when the event's is a non-blank string)}.
  static nlohmann::json body(std::string name, const nlohmann::json& event);

  // One ERP request: the JSON of a 2xx answer (null when not JSON).
  asio::awaitable<Result<nlohmann::json>> send(std::string method, std::string path, Pairs query,
                                               std::optional<nlohmann::json> body) const;
  asio::awaitable<Result<sync::VremEvent>> get(std::string id) const;
  // Every page of the query, until one comes back short or the pagination
  // says it was the last; a 2xx page that is not an object holding a "docs"
  // array fails, and so does a listing past kMaxPages.
  asio::awaitable<Result<std::vector<sync::VremEvent>>> list(nlohmann::json query, bool trash) const;
  // The document ids of a finished write job ([] when the reply names no job).
  asio::awaitable<Result<std::vector<std::string>>> await_job(nlohmann::json reply) const;

  asio::awaitable<Result<std::vector<sync::VremEvent>>> changed_since(std::string mark) override;
  asio::awaitable<Result<sync::VremStatus>> status_of(std::vector<std::string> ids) override;
  asio::awaitable<Result<std::vector<std::string>>> trashed_since(std::string mark) override;
  asio::awaitable<Result<sync::VremEvent>> create(std::string name, nlohmann::json detail) override;
  asio::awaitable<Result<sync::VremEvent>> patch(std::string id, std::string name, nlohmann::json detail) override;
  asio::awaitable<Status> trash(std::string id) override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string token_;
  std::optional<std::string> locale_;
  Timings timings_;
  platform::http::Client client_;
};

}  // namespace vrem::calendar::vrem_api
