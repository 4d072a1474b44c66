/*
 * Sends the Calendar API's requests with a bearer token and turns the JSON replies into the
 * model's events and calendars. Every CalendarApi method goes through CalendarApi::send, which
 * sorts replies into ApiError kinds and asks Retry whether and when to send again; the listings
 * page on top of it. Dedicated runs those methods for one calendar during a sync round. Its call()
 * keeps the token, renews it after an Auth failure and records a Busy one, and the methods above
 * it turn ApiError kinds into the results the round understands.
 */
#include "calendar/google_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "api/upload.hpp"
#include "platform/async.hpp"
#include "platform/diag.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::google_api {

namespace {

using nlohmann::json;
namespace http = platform::http;

constexpr const char* kForbidden =
    "O Google recusou o acesso à agenda. Confira se a Calendar API está ativa e se você marcou as permissões ao "
    "conectar.";
constexpr const char* kTooMany = "A agenda do Vrem no Google tem eventos demais para sincronizar.";
// Ends up inside the parentheses of unreachable()'s text, so a listing reply that is no JSON
// object reads as a connection failure.
constexpr const char* kNotAPage = "a resposta não é um objeto JSON";
// Dedicated::changes puts this in place of ApiError's general NotFound text, because there the
// missing calendar is the dedicated one and connecting again recreates it.
constexpr const char* kCalendarGone =
    "A agenda do Vrem não está mais no seu Google. Desconecte e conecte de novo para recriá-la.";

// Gives null for a non-object as well as for a missing key, so replies of an unexpected shape fall
// through instead of throwing. The pointer leads into `v`, which must outlive it.
const json* at(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string string_at(const json& v, const char* key) {
  const json* m = at(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Unlike string_at, this keeps "absent or not a string" apart from an empty string; the paging
// loops rely on absence to recognise the last page.
std::optional<std::string> optional_string_at(const json& v, const char* key) {
  const json* m = at(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// The kind is Other, so a connection failure neither renews the token nor marks the round as held
// off in Dedicated::call.
ApiError unreachable(const std::string& why) {
  return ApiError::other(fmt::format("Não consegui falar com o Google Agenda ({}).", http::without_url(why)));
}

// If no client can be made with the timeout, one with default options takes its place; value()
// requires that second attempt to succeed.
http::Client make_client(platform::Duration timeout) {
  if (auto c = http::Client::create({.timeout = timeout})) return std::move(*c);
  return http::Client::create().value();
}

std::string events_path(std::string_view calendar_id) {
  return "/calendars/" + api::upload::path_segment(calendar_id) + "/events";
}

std::string event_path(std::string_view calendar_id, std::string_view event_id) {
  return events_path(calendar_id) + "/" + api::upload::path_segment(event_id);
}

// The "/error/message" of an error body, or "".
std::string error_message(const json& body) {
  const json* error = at(body, "error");
  return error ? string_at(*error, "message") : std::string();
}

// Whether a 403 body says a rate limit was reached (a real refusal says another reason).
bool rate_limited(const json& body) {
  // Looks for {"error": {"errors": [{"reason": "rateLimitExceeded"}]}}. Any missing or differently
  // shaped level gives false, and send() then treats the 403 as a final refusal.
  const json* error = at(body, "error");
  const json* list = error ? at(*error, "errors") : nullptr;
  if (!list || !list->is_array()) return false;
  for (const json& e : *list) {
    const std::string reason = string_at(e, "reason");
    if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") return true;
  }
  return false;
}

// The wait before try `n + 1` (n >= 1): first × 2^(n-1), at most `longest`,
// with half of it left to chance.
platform::Duration grown_wait(const Backoff& b, int n) {
  // With first = 3 s and longest = 10 s, n = 1, 2, 3 gives 3 s, 6 s and 12 s cut to 10 s. The loop
  // stops once `longest` is reached, so a large n does not keep doubling towards overflow.
  auto wait = b.first;
  for (int i = 1; i < n && wait < b.longest; ++i) wait *= 2;
  wait = std::min(wait, b.longest);
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::minstd_rand jitter{std::random_device{}()};
  const auto half = wait / 2;
  // A wait of zero or a single tick has no half to vary and is returned as it stands; this also
  // keeps a negative upper bound away from the distribution below.
  if (half <= platform::Duration::zero()) return wait;
  std::uniform_int_distribution<long long> pick(0, half.count());
  // The result lies between wait - half and wait: a grown wait of 8 s becomes something from 4 s
  // to 8 s, which spreads out clients that failed together.
  return wait - half + platform::Duration(pick(jitter));
}

}  // namespace

// Decides whether a refused request may go again and how long to wait first; none means give up.
// `asked` is the wait the server named, if it did. The counters change only when a wait is
// granted, and tries_ also serves as the exponent step of grown_wait, so it must be at least 1
// here.
std::optional<platform::Duration> Retry::next(std::optional<platform::Duration> asked) {
  if (tries_ >= backoff_.tries) return std::nullopt;
  platform::Duration wait = grown_wait(backoff_, tries_);
  if (asked) {
    // A server asking for more than `longest` ends the tries, since coming back earlier than asked
    // would go against its answer.
    if (*asked > backoff_.longest) return std::nullopt;
    // The longer of the two waits wins, they are not added: grown 4 s and asked 6 s gives 6 s.
    wait = std::max(wait, *asked);
  }
  // The budget covers the sum of the granted waits, not the time the requests themselves take.
  // With 20 s granted and a budget of 30 s, a further 12 s is refused.
  if (waited_ + wait > backoff_.budget) return std::nullopt;
  waited_ += wait;
  ++tries_;
  return wait;
}

asio::awaitable<void> Retry::wait(platform::Duration wait) const {
  // A wait function set in the Backoff replaces the real sleep entirely, and it is called even for
  // a zero wait.
  if (backoff_.wait) co_await backoff_.wait(wait);
  else if (wait > platform::Duration::zero()) co_await platform::sleep_for(wait);
}

// Quota takes precedence and has a fixed text; `server_text` is used only for server trouble.
ApiError busy_error(bool quota, std::string_view server_text) {
  if (quota) return ApiError::busy(kRateLimited);
  return ApiError::busy(std::string(server_text) + kLaterToo);
}

// Busy and Other carry their own text, built where the failure arose; the remaining kinds have a
// fixed one and ignore `text`.
std::string ApiError::message() const {
  switch (kind) {
    case Kind::Auth: return "A autorização do Google Agenda expirou ou foi revogada. Conecte de novo.";
    case Kind::NotFound: return "A agenda não foi encontrada no Google.";
    case Kind::Gone: return "O Google pediu para recomeçar a sincronização.";
    case Kind::Changed: return "O evento mudou no Google durante a sincronização.";
    case Kind::Busy:
    case Kind::Other: break;
  }
  return text;
}

CalendarApi::CalendarApi(std::string_view base_url, Options options)
    : base_url_(api::upload::strip_base(base_url)),
      web_url_(std::move(options.web_url)),
      backoff_(options.backoff),
      client_(make_client(options.timeout)) {}

// Returns the parsed body of a 2xx answer or an ApiError. `whole_body` is for listings, where an
// unreadable or non-object reply must fail; `if_match`, when not empty, makes the request
// conditional on that etag. The parameters are taken by value because the coroutine uses them
// after suspending, on later tries included.
asio::awaitable<ApiResult<json>> CalendarApi::send(std::string method, std::string path, std::string token,
                                                   Pairs query, std::optional<json> body, bool whole_body,
                                                   std::string if_match) const {
  // The address and payload are built once, while the Request is built anew in each turn of the
  // loop because sending moves it away.
  const std::string url = http::with_query(base_url_ + path, query);
  const std::optional<std::string> payload = body ? std::optional<std::string>(body->dump()) : std::nullopt;
  Retry retry{backoff_};
  for (;;) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.header("Authorization", "Bearer " + token);
    if (!if_match.empty()) req.header("If-Match", if_match);
    if (payload) req.body = http::Body::json(*payload);
    auto resp = co_await client_.send(std::move(req));
    // Only quota and server answers are tried again; a request that got no answer fails at once,
    // whatever its method.
    if (!resp) co_return std::unexpected(unreachable(resp.error()));
    std::string text;
    // Without `whole_body`, or on an error status, an unreadable body counts as empty: the status
    // still decides the outcome, and only the detail text is lost.
    if (auto read = co_await resp->text()) text = std::move(*read);
    else if (whole_body && resp->is_success()) co_return std::unexpected(unreachable(read.error()));
    const int status = resp->status();
    if (status >= 200 && status <= 299) {
      auto parsed = shared::json::parse(shared::text::without_bom(text));
      // A listing page is a JSON object or nothing: an HTML page of a proxy, an
      // array or a body cut where its framing hid it would otherwise pass for
      // the last, empty page.
      if (whole_body && !(parsed && parsed->is_object())) co_return std::unexpected(unreachable(kNotAPage));
      // Outside listings a body that does not parse becomes null, so a deletion answered with an
      // empty 2xx body succeeds.
      co_return parsed ? std::move(*parsed) : json(nullptr);
    }
    const json value = shared::json::parse(shared::text::without_bom(text)).value_or(json(nullptr));
    // A 403 has two meanings: with a rate limit reason it is quota and may be tried again,
    // otherwise it falls to the switch below and ends as kForbidden.
    const bool quota = status == 429 || (status == 403 && rate_limited(value));
    const bool server = status >= 500 && status <= 599;
    const std::string detail = error_message(value);
    if (!quota && !server) {
      // The kinds matter to the callers: Auth leads Dedicated::call to renew the token, Gone makes
      // a sync start over, NotFound and Gone count as success for a deletion, and Changed reports
      // a failed If-Match.
      switch (status) {
        case 401: co_return std::unexpected(ApiError::auth());
        case 403: co_return std::unexpected(ApiError::other(kForbidden));
        case 404: co_return std::unexpected(ApiError::not_found());
        case 410: co_return std::unexpected(ApiError::gone());
        case 412: co_return std::unexpected(ApiError::changed());
        default: break;
      }
      co_return std::unexpected(ApiError::other(fmt::format("O Google Agenda respondeu {}{}{}.",
                                                            http::status_text(status), detail.empty() ? "" : ": ",
                                                            detail)));
    }
    auto trouble = [&] {
      return busy_error(quota, fmt::format("O Google Agenda respondeu {}{}{}.", http::status_text(status),
                                           detail.empty() ? "" : ": ", detail));
    };
    // A 5xx may come after an insert was stored: sent again, it would make a copy.
    if (server && method == "POST") co_return std::unexpected(trouble());
    // A POST gets this far only when refused for quota; the other methods also do so after a 5xx.
    // The server's "Retry-After" is passed on as the wait asked for.
    const std::optional<platform::Duration> wait = retry.next(resp->retry_after());
    if (!wait) co_return std::unexpected(trouble());
    co_await retry.wait(*wait);
  }
}

// Collects the "items" of every page up to kMaxPages. A failure on any page drops what was
// gathered, but reaching the page limit returns the entries so far as a success, unlike changes(),
// which must not pass off a partial listing as whole.
asio::awaitable<ApiResult<std::vector<json>>> CalendarApi::list_all(std::string token, std::string path,
                                                                    Pairs query) const {
  std::vector<json> items;
  std::optional<std::string> page_token;
  for (int page = 0; page < kMaxPages; ++page) {
    // Each page starts from a fresh copy of the query, so it carries just the latest page token
    // instead of piling them up.
    Pairs q = query;
    if (page_token) q.emplace_back("pageToken", *page_token);
    auto reply = co_await send("GET", path, token, std::move(q), std::nullopt, true);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (const json* list = at(*reply, "items"); list && list->is_array())
      for (const json& item : *list) items.push_back(item);
    page_token = optional_string_at(*reply, "nextPageToken");
    if (!page_token) co_return items;
  }
  platform::diag("calendar_api", "the listing stops after {} pages ({} entries); what follows is left out", kMaxPages,
                 items.size());
  co_return items;
}

asio::awaitable<ApiResult<std::vector<std::pair<GoogleCalendar, std::string>>>> CalendarApi::calendars(
    std::string token) const {
  auto items = co_await list_all(std::move(token), "/users/me/calendarList", {{"maxResults", "250"}});
  if (!items) co_return std::unexpected(std::move(items.error()));
  std::vector<std::pair<GoogleCalendar, std::string>> out;
  for (const json& entry : *items) {
    // Only a boolean true skips the entry; a missing "deleted" or one of another type keeps it.
    if (const json* d = at(entry, "deleted"); d && d->is_boolean() && d->get<bool>()) continue;
    GoogleCalendar c;
    c.id = string_at(entry, "id");
    // The name the user gave the calendar in their own list wins over the calendar's own: override
    // "Work" with summary "Team A" shows "Work".
    c.name = string_at(entry, "summaryOverride");
    if (c.name.empty()) c.name = string_at(entry, "summary");
    c.color = string_at(entry, "backgroundColor");
    // The access role goes out as the API spells it, "" when missing; judging whether it allows
    // writing is left to the caller.
    out.emplace_back(std::move(c), string_at(entry, "accessRole"));
  }
  co_return out;
}

asio::awaitable<ApiResult<std::vector<GoogleEvent>>> CalendarApi::events(std::string token, std::string calendar_id,
                                                                         std::string time_min,
                                                                         std::string time_max) const {
  // "singleEvents" expands recurring events into their occurrences, and the API accepts ordering
  // by "startTime" only with it, so the two go together.
  Pairs query{{"singleEvents", "true"}, {"orderBy", "startTime"}, {"maxResults", "250"},
              {"timeMin", std::move(time_min)}, {"timeMax", std::move(time_max)}};
  auto items = co_await list_all(std::move(token), events_path(calendar_id), std::move(query));
  if (!items) co_return std::unexpected(std::move(items.error()));
  std::vector<GoogleEvent> out;
  for (const json& item : *items) {
    model::GEvent e = model::GEvent::from_json(item);
    // Cancelled entries are not shown, and one without an id could not be addressed later.
    if (e.status == "cancelled" || e.id.empty()) continue;
    out.push_back(layer_event(calendar_id, e, web_url_));
  }
  co_return out;
}

asio::awaitable<ApiResult<std::string>> CalendarApi::create_calendar(std::string token, std::string name) const {
  // As a POST it is not repeated after a 5xx, which avoids creating a second calendar.
  auto reply = co_await send("POST", "/calendars", std::move(token), {}, json{{"summary", std::move(name)}});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string id = string_at(*reply, "id");
  // A 2xx reply whose body is unreadable or lacks the id also ends here: without an id the
  // calendar could not be used.
  if (id.empty()) co_return std::unexpected(ApiError::other("O Google não devolveu a agenda criada."));
  co_return id;
}

// Without a token this lists the whole calendar, with one just what changed since. The result is
// complete or an error, never partial, because the caller draws conclusions from what is absent.
asio::awaitable<ApiResult<sync::GoogleChanges>> CalendarApi::changes(std::string token, std::string calendar_id,
                                                                     std::optional<std::string> sync_token) const {
  sync::GoogleChanges out;
  const std::string path = events_path(calendar_id);
  std::optional<std::string> page_token;
  for (int page = 0; page < kMaxSyncPages; ++page) {
    Pairs q{{"maxResults", std::to_string(kSyncPageSize)}};
    // The first full listing has no use for deleted events. A listing with a sync token must
    // report them, since that is how deletions are learned, so the parameter is left out there.
    if (sync_token) q.emplace_back("syncToken", *sync_token);
    else q.emplace_back("showDeleted", "false");
    // The sync token is repeated on every page along with the page token, so all pages belong to
    // the same query.
    if (page_token) q.emplace_back("pageToken", *page_token);
    auto reply = co_await send("GET", path, token, std::move(q), std::nullopt, true);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (const json* list = at(*reply, "items"); list && list->is_array())
      for (const json& item : *list) out.events.push_back(model::GEvent::from_json(item));
    auto next = optional_string_at(*reply, "nextPageToken");
    if (!next) {
      // Only the last page carries the next token: a page with neither says
      // nothing of what follows, and a listing taken as whole would take
      // every event it left out for deleted.
      out.next_sync_token = optional_string_at(*reply, "nextSyncToken");
      if (!out.next_sync_token) co_return std::unexpected(ApiError::other(kListingUnended));
      co_return out;
    }
    // On the first page page_token is empty and cannot match. This catches a token that repeats at
    // once; a longer cycle is bounded by kMaxSyncPages. Both end in the error below.
    if (next == page_token) break;  // a server going round in circles
    page_token = std::move(next);
  }
  co_return std::unexpected(ApiError::other(kTooMany));
}

asio::awaitable<ApiResult<model::GEvent>> CalendarApi::insert_event(std::string token, std::string calendar_id,
                                                                    json body) const {
  auto reply = co_await send("POST", events_path(calendar_id), std::move(token), {}, std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return model::GEvent::from_json(*reply);
}

asio::awaitable<ApiResult<model::GEvent>> CalendarApi::patch_event(std::string token, std::string calendar_id,
                                                                   std::string event_id, json body,
                                                                   std::string etag) const {
  // An empty etag sends no If-Match, so the change applies to whatever version the server holds.
  auto reply = co_await send("PATCH", event_path(calendar_id, event_id), std::move(token), {}, std::move(body), false,
                             std::move(etag));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return model::GEvent::from_json(*reply);
}

asio::awaitable<ApiResult<model::GEvent>> CalendarApi::get_event(std::string token, std::string calendar_id,
                                                                 std::string event_id) const {
  auto reply = co_await send("GET", event_path(calendar_id, event_id), std::move(token), {}, std::nullopt);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return model::GEvent::from_json(*reply);
}

asio::awaitable<ApiResult<void>> CalendarApi::delete_event(std::string token, std::string calendar_id,
                                                           std::string event_id, std::string etag) const {
  auto reply = co_await send("DELETE", event_path(calendar_id, event_id), std::move(token), {}, std::nullopt, false,
                             std::move(etag));
  // An event already missing counts as deleted, which makes repeating a deletion harmless, for
  // instance when a 5xx hid that the first try worked. Here 410 concerns the event and not a sync
  // token. Changed still reaches the caller.
  if (!reply && reply.error().kind != ApiError::Kind::NotFound && reply.error().kind != ApiError::Kind::Gone)
    co_return std::unexpected(std::move(reply.error()));
  co_return ApiResult<void>{};
}

// Builds the calendar layer's view of an event; `web_url` is used only when the event brings no
// link of its own.
GoogleEvent layer_event(std::string_view calendar_id, const model::GEvent& event, std::string_view web_url) {
  model::VremTimes times = model::vrem_times(event);
  GoogleEvent out;
  out.calendar_id = std::string(calendar_id);
  out.id = event.id;
  out.all_day = times.all_day;
  // The first ten characters are the date: "2024-05-03T00:00:00" becomes "2024-05-03".
  out.start = times.all_day ? times.start.substr(0, 10) : times.start;
  out.end = times.all_day ? times.end.substr(0, 10) : times.end;
  // Trimming only tests for a blank title; a title with text keeps its surrounding spaces.
  out.title = shared::text::trim_unicode(event.summary).empty() ? std::string("(sem título)") : event.summary;
  out.location = event.location;
  if (!event.html_link.empty()) {
    out.html_link = event.html_link;
  } else {
    // The fallback opens the day of the event: start "2024-05-03T09:00" gives
    // "/calendar/r/day/2024/05/03" after the web address.
    std::string day = times.start.substr(0, 10);
    std::replace(day.begin(), day.end(), '-', '/');
    out.html_link = fmt::format("{}/calendar/r/day/{}", web_url, day);
  }
  return out;
}

// ---------------------------------------------------------------- Dedicated

template <class T, class Op>
asio::awaitable<ApiResult<T>> Dedicated::call(Op op) {
  // `op` may run twice, with the old token and then the renewed one, so the lambdas passed in must
  // not move from what they capture. They capture by reference, which holds because each caller
  // awaits this call and its frame stays alive.
  auto got = co_await op(token_);
  // fresh_ marks a renewed token not yet accepted. A 401, a renewal and a second 401 leave it
  // true, so the next call that gets a 401 fails without renewing again.
  if (!got && got.error().kind == ApiError::Kind::Auth && renew_ && !fresh_) {
    auto renewed = co_await renew_();
    // A failed renewal is reported as Other with its own text, and the old token stays in place.
    if (!renewed) co_return std::unexpected(ApiError::other(std::move(renewed.error())));
    token_ = std::move(*renewed);
    fresh_ = true;
    got = co_await op(token_);
  }
  // Any outcome other than Auth shows the token was not refused, so a later expiry in a long round
  // may be renewed again.
  if (got || got.error().kind != ApiError::Kind::Auth) fresh_ = false;
  // Quota or server trouble has already outlasted send()'s own tries, or was not to be repeated.
  // Nothing here resets the flag, so later successful calls leave it set.
  if (!got && got.error().kind == ApiError::Kind::Busy) held_off_ = true;
  co_return got;
}

asio::awaitable<std::expected<sync::GoogleChanges, sync::GoogleFail>> Dedicated::changes(
    std::optional<std::string> sync_token) {
  auto got = co_await call<sync::GoogleChanges>([&](const std::string& token) {
    return api_.changes(token, calendar_id_, sync_token);
  });
  if (got) co_return std::move(*got);
  // Gone stays a kind of its own so the round can list again without the token; the other failures
  // become text.
  switch (got.error().kind) {
    case ApiError::Kind::Gone: co_return std::unexpected(sync::GoogleFail::gone());
    case ApiError::Kind::NotFound: co_return std::unexpected(sync::GoogleFail::other(kCalendarGone));
    default: co_return std::unexpected(sync::GoogleFail::other(got.error().message()));
  }
}

asio::awaitable<Result<model::GEvent>> Dedicated::insert(json body) {
  auto got = co_await call<model::GEvent>(
      [&](const std::string& token) { return api_.insert_event(token, calendar_id_, body); });
  if (!got) co_return fail(got.error().message());
  co_return std::move(*got);
}

asio::awaitable<Result<model::GEvent>> Dedicated::patch(std::string id, json body) {
  // The unconditional form of patch_if: no etag, so no If-Match. A 412 that comes back all the
  // same is reported as a failure, because this result has no way to say "changed".
  auto got = co_await patch_if(std::move(id), std::move(body), {});
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return fail(ApiError::changed().message());
  co_return std::move(**got);
}

asio::awaitable<Result<std::optional<model::GEvent>>> Dedicated::patch_if(std::string id, json body,
                                                                          std::string etag) {
  auto got = co_await call<model::GEvent>(
      [&](const std::string& token) { return api_.patch_event(token, calendar_id_, id, body, etag); });
  // Three outcomes: the rewritten event, an empty optional when the event no longer has `etag`,
  // and a failure. A version conflict is thus no error, and the round can settle it.
  if (!got && got.error().kind == ApiError::Kind::Changed) co_return std::optional<model::GEvent>();
  if (!got) co_return fail(got.error().message());
  co_return std::optional<model::GEvent>(std::move(*got));
}

asio::awaitable<Result<model::GEvent>> Dedicated::read(std::string id) {
  auto got = co_await call<model::GEvent>(
      [&](const std::string& token) { return api_.get_event(token, calendar_id_, id); });
  if (!got) co_return fail(got.error().message());
  co_return std::move(*got);
}

asio::awaitable<Status> Dedicated::delete_event(std::string id) {
  // As with patch, an empty etag deletes whatever version is there, and "changed" turns into a
  // failure text.
  auto got = co_await delete_if(std::move(id), {});
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return fail(ApiError::changed().message());
  co_return Status{};
}

asio::awaitable<Result<bool>> Dedicated::delete_if(std::string id, std::string etag) {
  auto got = co_await call<void>(
      [&](const std::string& token) { return api_.delete_event(token, calendar_id_, id, etag); });
  // False means the event has another version and was kept; true also covers one that was already
  // gone, which CalendarApi::delete_event counts as deleted.
  if (!got && got.error().kind == ApiError::Kind::Changed) co_return false;
  if (!got) co_return fail(got.error().message());
  co_return true;
}

}  // namespace vrem::calendar::google_api
