/*
 * Turns the reads and writes of a calendar sync into HTTP requests and their JSON answers into
 * events, ids or a failure text. Each request passes through `send`, which reduces transport
 * errors and refusals to one text, so its callers only judge the shape of the JSON. The reads by
 * mark or by id build a query and hand it to `list`, which gathers the pages. The writes send a
 * document, pass the reply to `await_job`, and `create` and `patch` then fetch the stored event
 * with `get`. A failure ends the operation and goes up unchanged, except that of a job poll, which
 * only uses up an attempt.
 */
#include "calendar/vrem_api.hpp"

#include <fmt/format.h>

#include "api/upload.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "platform/async.hpp"

namespace vrem::calendar::vrem_api {

namespace {

using nlohmann::json;
namespace http = platform::http;

// Null when `v` is not an object or lacks the key; a key holding JSON null still gives a pointer.
// The result points into `v`, so it must not outlive it.
const json* at(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string unreachable(const std::string& why) {
  return fmt::format("Não consegui falar com o Vrem ({}).", http::without_url(why));
}

http::Client make_client(platform::Duration timeout) {
  if (auto c = http::Client::create({.timeout = timeout})) return std::move(*c);
  return http::Client::create().value();
}

// "/events/{}" with the id as one path segment.
std::string event_path(std::string_view id) { return "/events/" + api::upload::path_segment(id); }

// The job's reason: "/structured_errors/0/message", else "/errors/0"; a
// value that is not text is "sem motivo".
std::string job_reason(const json& reply) {
  const json* v = nullptr;
  // Takes null as well as a non-array or empty list, so the result of `at` can be passed in
  // unchecked.
  auto first = [](const json* list) -> const json* {
    return list && list->is_array() && !list->empty() ? &(*list)[0] : nullptr;
  };
  // A structured error without "message" falls through to "errors"; one whose message is present
  // but not text does not, and ends as "sem motivo".
  if (const json* se = first(at(reply, "structured_errors")); se && at(*se, "message")) v = at(*se, "message");
  else v = first(at(reply, "errors"));
  return v && v->is_string() ? v->get<std::string>() : std::string("sem motivo");
}

}  // namespace

VremApi::VremApi(std::string_view base_url, std::string token, std::optional<std::string> locale, Timings timings)
    : base_url_(api::upload::strip_base(base_url)),
      token_(std::move(token)),
      locale_(std::move(locale)),
      timings_(timings),
      client_(make_client(timings.request)) {}

json VremApi::body(std::string name, const json& event) {
  json out = json::object();
  out["name"] = std::move(name);
  out["event"] = event;
  // Trimming only decides whether the description counts as blank; the text is sent untrimmed. The
  // type test must come first, since `get_ref` throws on a value that is not a string.
  if (const json* d = at(event, "description"); d && d->is_string() && !shared::text::trim_unicode(d->get_ref<const std::string&>()).empty())
    out["description"] = *d;
  return out;
}

// The parameters are taken by value because the coroutine's frame must own them across each
// suspension.
asio::awaitable<Result<json>> VremApi::send(std::string method, std::string path, Pairs query,
                                            std::optional<json> body) const {
  http::Request req;
  req.method = std::move(method);
  req.url = http::with_query(base_url_ + path, query);
  req.header("Authorization", "Bearer " + token_);
  if (locale_) req.header("Accept-Language", *locale_);
  if (body) req.body = http::Body::json(body->dump());
  auto resp = co_await client_.send(std::move(req));
  if (!resp) co_return fail(unreachable(resp.error()));
  auto text = co_await resp->text();
  if (!text) co_return fail(unreachable(text.error()));
  auto parsed = shared::json::parse(shared::text::without_bom(*text));
  // Text that does not parse becomes null instead of a failure, because the status still decides.
  // An HTML page with status 502 has no "message" and is reported by its status; with status 200
  // it reaches the caller as null.
  json value = parsed ? std::move(*parsed) : json(nullptr);
  if (resp->is_success()) co_return value;
  if (const json* m = at(value, "message"); m && m->is_string() && !m->get_ref<const std::string&>().empty())
    co_return fail("O Vrem recusou: " + m->get<std::string>());
  co_return fail(fmt::format("O Vrem respondeu {}.", http::status_text(resp->status())));
}

asio::awaitable<Result<sync::VremEvent>> VremApi::get(std::string id) const {
  auto reply = co_await send("GET", event_path(id), {}, std::nullopt);
  if (!reply) co_return fail(std::move(reply.error()));
  // The document becomes the event's `raw` without a copy.
  json* doc = &*reply;
  // A "result" key wins over the reply itself, whatever it holds; `from_doc` then decides whether
  // that is an event.
  if (reply->is_object())
    if (auto it = reply->find("result"); it != reply->end()) doc = &*it;
  auto event = sync::VremEvent::from_doc(std::move(*doc));
  if (!event) co_return fail("O Vrem devolveu um evento sem id.");
  co_return std::move(*event);
}

asio::awaitable<Result<std::vector<sync::VremEvent>>> VremApi::list(json query, bool trash) const {
  std::vector<sync::VremEvent> out;
  const std::string query_text = query.dump();
  // Pages count from 0. Leaving the loop by its bound means the listing is incomplete, so what was
  // gathered is dropped for a failure.
  for (int page = 0; page < kMaxPages; ++page) {
    Pairs pairs{{"qty_docs_page", std::to_string(kPageSize)}, {"current_page", std::to_string(page)},
                {"query", query_text}};
    if (trash) pairs.emplace_back("is_trash", "true");
    auto reply = co_await send("GET", "/events", std::move(pairs), std::nullopt);
    if (!reply) co_return fail(std::move(reply.error()));
    const json* docs = at(*reply, "docs");
    if (!docs || !docs->is_array()) co_return fail("O Vrem devolveu uma lista de eventos inválida.");
    // Counts the documents received, not the events kept: 200 documents of which 3 give no event
    // are still a full page, and the listing goes on.
    const std::size_t got = docs->size();
    // Each document becomes its event's `raw` without a copy.
    out.reserve(out.size() + docs->size());
    // `at` gives only const access, so the array is looked up again to move from it. The check
    // above guarantees that the key exists, so `[]` inserts nothing.
    for (json& doc : (*reply)["docs"])
      if (auto e = sync::VremEvent::from_doc(std::move(doc))) out.push_back(std::move(*e));
    // No pagination: the pages go on until one comes back short.
    std::optional<std::int64_t> pages;
    if (const json* p = at(*reply, "pagination")) {
      // `is_number_integer` also holds for unsigned values, and one above INT64_MAX would turn
      // negative here; the second branch caps it instead. A negative count matches neither branch
      // and leaves `pages` empty.
      if (const json* q = at(*p, "qty_of_pages"); q && q->is_number_integer() && q->get<std::int64_t>() >= 0)
        pages = q->get<std::int64_t>();
      else if (q && q->is_number_unsigned())
        pages = static_cast<std::int64_t>(std::min<std::uint64_t>(q->get<std::uint64_t>(), INT64_MAX));
    }
    // With 400 documents and no pagination, pages 0 and 1 are full and an empty page 2 ends the
    // listing; with "qty_of_pages" 2, page 1 ends it, as 1 + 1 >= 2.
    if (got < static_cast<std::size_t>(kPageSize) || (pages && page + 1 >= *pages)) co_return out;
  }
  co_return fail("O Vrem tem eventos demais para sincronizar de uma vez.");
}

asio::awaitable<Result<std::vector<std::string>>> VremApi::await_job(json reply) const {
  const json* job = at(reply, "job_id");
  // No job to wait for gives an empty list, not a failure: `patch` and `trash` go on, while
  // `create` fails for want of an id.
  if (!job || !job->is_string()) co_return std::vector<std::string>{};
  const std::string path = "/events/jobs/" + api::upload::path_segment(job->get_ref<const std::string&>());
  platform::Duration wait = timings_.poll_interval;
  for (int attempt = 0; attempt < timings_.poll_attempts; ++attempt) {
    // No interval means no wait: a timer due now would still cost a trip
    // through the reactor before every poll.
    if (wait > platform::Duration::zero()) co_await platform::sleep_for(wait);
    // By default the waits are 25, 50, 100, 200, 400 and 800 ms, then 1 s each, about 35.6 s over
    // 40 attempts besides the requests themselves. The inner `max` keeps an interval longer than
    // `poll_longest` from shrinking.
    wait = std::min(wait * 2, std::max(timings_.poll_longest, timings_.poll_interval));
    auto polled = co_await send("GET", path, {}, std::nullopt);
    if (!polled) continue;  // a failed poll is no failure of the write
    const json* status = at(*polled, "status");
    if (!status || !status->is_string()) continue;
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "done" || s == "success" || s == "completed") {
      std::vector<std::string> ids;
      if (const json* list = at(*polled, "doc_ids"); list && list->is_array())
        for (const json& v : *list)
          if (v.is_string()) ids.push_back(v.get<std::string>());
      co_return ids;
    }
    // Any other status means the job is still open, and the loop polls again.
    if (s == "error" || s == "failed") co_return fail("O Vrem recusou o evento: " + job_reason(*polled));
  }
  co_return fail("O Vrem não confirmou a gravação do evento a tempo.");
}

asio::awaitable<Result<std::vector<sync::VremEvent>>> VremApi::changed_since(std::string mark) {
  // An empty mark asks for all events outside the trash. The doubled braces matter: they make an
  // object of one pair, where single ones would make an array of two strings.
  json query = mark.empty() ? json::object() : json{{"register_update_date", {{"$gt", {{"$date", mark}}}}}};
  co_return co_await list(std::move(query), false);
}

asio::awaitable<Result<std::vector<std::string>>> VremApi::trashed_since(std::string mark) {
  json query = {{"register_update_date", {{"$gt", {{"$date", std::move(mark)}}}}}};
  auto listed = co_await list(std::move(query), true);
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<std::string> out;
  out.reserve(listed->size());
  for (auto& e : *listed) out.push_back(std::move(e.id));
  co_return out;
}

asio::awaitable<Result<sync::VremStatus>> VremApi::status_of(std::vector<std::string> ids) {
  sync::VremStatus out;
  out.live.reserve(ids.size());
  // 250 ids go out as slices of 100, 100 and 50, each listed twice: outside the trash, then in it.
  // An id found by neither listing appears in neither part of the result.
  for (std::size_t from = 0; from < ids.size(); from += kStateSlice) {
    const std::size_t to = std::min(ids.size(), from + kStateSlice);
    json in = json::array();
    in.get_ref<json::array_t&>().reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      json one = json::object();
      one["$oid"] = std::move(ids[i]);  // each id goes into one query only
      in.push_back(std::move(one));
    }
    json query = json::object();
    query["_id"]["$in"] = std::move(in);
    // The query is copied here because the trash listing below needs it again and may then take
    // it.
    auto live = co_await list(query, false);
    if (!live) co_return fail(std::move(live.error()));
    for (auto& e : *live) out.live.push_back(std::move(e));
    auto trashed = co_await list(std::move(query), true);
    if (!trashed) co_return fail(std::move(trashed.error()));
    for (auto& e : *trashed) out.trashed.push_back(std::move(e.id));
  }
  co_return out;
}

asio::awaitable<Result<sync::VremEvent>> VremApi::create(std::string name, json detail) {
  auto reply = co_await send("POST", "/events", {}, body(std::move(name), detail));
  if (!reply) co_return fail(std::move(reply.error()));
  auto ids = co_await await_job(std::move(*reply));
  if (!ids) co_return fail(std::move(ids.error()));
  if (ids->empty()) co_return fail("O Vrem não devolveu o id do evento criado.");
  // Only the first id of the job is read back.
  co_return co_await get(ids->front());
}

asio::awaitable<Result<sync::VremEvent>> VremApi::patch(std::string id, std::string name, json detail) {
  json b = body(std::move(name), detail);
  // `id` is copied here and into the path, since the read-back at the end still needs it.
  b["_id"] = id;
  auto reply = co_await send("PATCH", event_path(id), {}, std::move(b));
  if (!reply) co_return fail(std::move(reply.error()));
  auto ids = co_await await_job(std::move(*reply));
  // The ids themselves go unused, as the event's id is already known; the wait matters because a
  // read before the job ends could return the old document.
  if (!ids) co_return fail(std::move(ids.error()));
  co_return co_await get(std::move(id));
}

asio::awaitable<Status> VremApi::trash(std::string id) {
  // Trashing is an update that sets a flag, not a DELETE, so it goes through a job like the other
  // writes, but nothing is read back.
  json b = {{"_id", id}, {"is_trash", true}};
  auto reply = co_await send("PATCH", event_path(id), {}, std::move(b));
  if (!reply) co_return fail(std::move(reply.error()));
  auto ids = co_await await_job(std::move(*reply));
  if (!ids) co_return fail(std::move(ids.error()));
  co_return Status{};
}

}  // namespace vrem::calendar::vrem_api
