/*
 * Keeps calendars and their events in memory and serves them over HTTP, while a test changes the
 * same data through direct calls. Requests enter at answer(), which tries the interceptor, checks
 * the bearer token and routes on the path segments. Writes to events, from either side, end in
 * touch(), whose rising sequence number drives both etags and incremental listings. Deleted events
 * stay stored as cancelled so that a later sync can report them. One non-recursive mutex guards
 * the state, and the private helpers expect their caller to hold it.
 */
#include "fakes/google_calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace vrem::test {

namespace {

using nlohmann::json;

constexpr std::string_view kBase = "/calendar/v3";

Reply json_reply(const json& v, int status = 200) { return Reply::json(v.dump(), status); }

Reply error_reply(int status, const std::string& message) {
  return json_reply({{"error", {{"code", status}, {"message", message}}}}, status);
}

// Splits first and decodes each piece afterwards, so a slash that decoding yields stays inside its
// id. Repeated and trailing slashes give no empty segments: "//calendars/x/" becomes "calendars",
// "x".
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(form_decode(path.substr(pos, end - pos)));
    pos = end;
  }
  return out;
}

// A timed event has start.dateTime and an all-day one start.date; the result is empty when neither
// is a string.
std::string start_text(const json& e) {
  if (!e.contains("start") || !e["start"].is_object()) return {};
  const json& s = e["start"];
  if (s.contains("dateTime") && s["dateTime"].is_string()) return s["dateTime"].get<std::string>();
  if (s.contains("date") && s["date"].is_string()) return s["date"].get<std::string>();
  return {};
}

}  // namespace

// No other route is registered here, so answer() does the routing itself. http_ is the last
// member, hence built after the state its handler uses and destroyed before it.
FakeGoogleCalendar::FakeGoogleCalendar() {
  http_.fallback([this](const Recorded& r) { return answer(r); });
}

// Returns the current second and then advances, so two writes never share an "updated" value
// unless set_clock() moves the clock back. From the default clock the first two are 00:00:00 and
// 00:00:01.
std::string FakeGoogleCalendar::tick() {
  std::time_t t = static_cast<std::time_t>(clock_++);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// A write that skipped this would be missed by incremental listings and by If-Match checks.
// Numbers start at 1, so a token with sequence 0 covers all events.
void FakeGoogleCalendar::touch(Stored& s) {
  s.resource["updated"] = tick();
  s.seq = ++seq_;
  s.resource["etag"] = fmt::format("\"{}\"", s.seq);
}

// The pointer leads into a vector that grows when calendars are added, so use it only while mu_
// stays held.
FakeGoogleCalendar::Calendar* FakeGoogleCalendar::find(const std::string& id) {
  for (auto& c : calendars_)
    if (c.entry.value("id", std::string()) == id) return &c;
  return nullptr;
}

void FakeGoogleCalendar::add_calendar(json entry) {
  std::lock_guard lock(mu_);
  calendars_.push_back(Calendar{std::move(entry), {}});
}

json FakeGoogleCalendar::add_event(const std::string& calendar_id, json event) {
  std::lock_guard lock(mu_);
  Calendar* cal = find(calendar_id);
  if (!cal) throw std::runtime_error("no calendar " + calendar_id);
  if (!event.contains("id")) event["id"] = fmt::format("ev{}", next_id_++);
  if (!event.contains("status")) event["status"] = "confirmed";
  std::string id = event["id"].get<std::string>();
  // An id already in use replaces the stored event whole; it does not merge.
  Stored& s = cal->events[id];
  s.resource = std::move(event);
  touch(s);
  return s.resource;
}

void FakeGoogleCalendar::edit_event(const std::string& calendar_id, const std::string& id, const json& patch) {
  std::lock_guard lock(mu_);
  // The calendar must exist already; an unknown event id throws std::out_of_range.
  Stored& s = find(calendar_id)->events.at(id);
  s.resource.merge_patch(patch);
  touch(s);
}

void FakeGoogleCalendar::delete_event(const std::string& calendar_id, const std::string& id) {
  std::lock_guard lock(mu_);
  Stored& s = find(calendar_id)->events.at(id);
  // Only the status changes. Erasing the entry would leave incremental listings nothing to report.
  s.resource["status"] = "cancelled";
  touch(s);
}

std::optional<json> FakeGoogleCalendar::event(const std::string& calendar_id, const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& c : calendars_) {
    if (c.entry.value("id", std::string()) != calendar_id) continue;
    auto it = c.events.find(id);
    if (it != c.events.end()) return it->second.resource;
  }
  return std::nullopt;
}

std::vector<json> FakeGoogleCalendar::live_events(const std::string& calendar_id) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& c : calendars_)
    if (c.entry.value("id", std::string()) == calendar_id)
      for (const auto& [id, s] : c.events)
        if (s.resource.value("status", std::string()) != "cancelled") out.push_back(s.resource);
  return out;
}

void FakeGoogleCalendar::set_page_size(std::size_t n) {
  std::lock_guard lock(mu_);
  // Also limits calendar list pages. It must be above 0, or the page offset would never advance.
  page_size_ = n;
}

void FakeGoogleCalendar::short_pages(bool on) {
  std::lock_guard lock(mu_);
  short_pages_ = on;
}

void FakeGoogleCalendar::set_clock(std::int64_t unix_seconds) {
  std::lock_guard lock(mu_);
  clock_ = unix_seconds;
}

void FakeGoogleCalendar::expire_sync_tokens() {
  std::lock_guard lock(mu_);
  // Sync tokens carry the generation they were made in, so after a step from 1 to 2 "sync-1-7" is
  // answered 410. Page tokens carry none and keep working.
  ++generation_;
}

void FakeGoogleCalendar::intercept(Interceptor interceptor) {
  std::lock_guard lock(mu_);
  interceptor_ = std::move(interceptor);
}

std::vector<Recorded> FakeGoogleCalendar::requests_to(const std::string& path) const {
  std::vector<Recorded> out;
  // The comparison is exact and made before decoding, so an escaped calendar id must be written as
  // the client sent it.
  for (auto& r : http_.requests())
    if (r.path == std::string(kBase) + path) out.push_back(std::move(r));
  return out;
}

Reply FakeGoogleCalendar::list_events(const Recorded& r, Calendar& cal) {
  std::map<std::string, std::string> q;
  for (auto& [k, v] : r.query_pairs()) q[k] = v;
  std::size_t per_page = page_size_;
  // The client can lower the page size but not raise it: with 250 set, maxResults=10 gives 10 and
  // 500 gives 250.
  if (q.contains("maxResults")) per_page = std::min<std::size_t>(per_page, std::stoul(q["maxResults"]));
  std::vector<json> items;
  if (q.contains("syncToken")) {
    std::uint64_t gen = 0, since = 0;
    if (std::sscanf(q["syncToken"].c_str(), "sync-%lu-%lu", &gen, &since) != 2 || gen != generation_)
      return error_reply(410, "Sync token is no longer valid, a full sync is required.");
    std::vector<const Stored*> changed;
    // Each event appears once, in its latest state, however often it changed. "sync-1-7" selects
    // sequence numbers from 8 up.
    for (const auto& [id, s] : cal.events)
      if (s.seq > since) changed.push_back(&s);
    std::sort(changed.begin(), changed.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    for (const Stored* s : changed) {
      if (s->resource.value("status", std::string()) == "cancelled")
        items.push_back({{"kind", "calendar#event"}, {"id", s->resource["id"]}, {"status", "cancelled"}});
      else
        items.push_back(s->resource);
    }
  } else {
    for (const auto& [id, s] : cal.events) {
      if (s.resource.value("status", std::string()) == "cancelled") continue;
      std::string start = start_text(s.resource);
      // Both bounds are compared as text, cut to the length of the start. An all-day "2024-03-05"
      // is therefore kept for timeMin "2024-03-05T10:00:00Z", since only the dates are compared.
      // timeMax is exclusive, and UTC offsets are not converted.
      if (q.contains("timeMin") && start < q["timeMin"].substr(0, start.size())) continue;
      if (q.contains("timeMax") && start >= q["timeMax"].substr(0, start.size())) continue;
      items.push_back(s.resource);
    }
    if (q["orderBy"] == "startTime")
      std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
        // The id breaks ties between equal starts, so the order stays the same when the next page
        // request sorts again.
        return std::pair(start_text(a), a["id"].get<std::string>()) < std::pair(start_text(b), b["id"].get<std::string>());
      });
  }
  // offset is the first item of this page and number counts the pages before it. The list is
  // rebuilt for each request, so the token holds all the paging state.
  std::size_t offset = 0, number = 0;
  if (q.contains("pageToken")) {
    if (std::sscanf(q["pageToken"].c_str(), "page-%zu-%zu", &offset, &number) < 1)
      return error_reply(400, "Invalid page token");
  }
  // Short pages: every third one empty, every third half full.
  std::size_t take = per_page;
  // With 10 items and 4 per page, the pages hold 4, 0, 2 and 4 items. The empty page repeats the
  // offset but raises the number, so paging still moves on.
  if (short_pages_ && number % 3 == 1) take = 0;
  if (short_pages_ && number % 3 == 2) take = per_page / 2;
  json page = json::array();
  for (std::size_t i = offset; i < items.size() && i < offset + take; ++i) page.push_back(items[i]);
  json reply = {{"kind", "calendar#events"}, {"items", std::move(page)}};
  if (offset + take < items.size())
    reply["nextPageToken"] = fmt::format("page-{}-{}", offset + take, number + 1);
  else
    reply["nextSyncToken"] = fmt::format("sync-{}-{}", generation_, seq_);
  return json_reply(reply);
}

Reply FakeGoogleCalendar::answer(const Recorded& r) {
  Interceptor intercept;
  {
    // The interceptor is copied under the lock and called outside it, so it may call this object's
    // own locking methods without deadlock. It runs before the token check and can replace any
    // reply.
    std::lock_guard lock(mu_);
    intercept = interceptor_;
  }
  if (intercept)
    if (auto reply = intercept(r)) return *reply;
  if (r.header("Authorization") != "Bearer " + token()) return error_reply(401, "Invalid Credentials");
  if (!r.path.starts_with(kBase)) return error_reply(404, "Not Found");
  auto seg = segments(std::string_view(r.path).substr(kBase.size()));
  std::lock_guard lock(mu_);

  if (seg.size() == 3 && seg[0] == "users" && seg[1] == "me" && seg[2] == "calendarList" && r.method == "GET") {
    // This token holds an offset alone, and an unreadable one leaves it at 0, the first page.
    // short_pages_ and maxResults have no effect here.
    std::size_t offset = 0;
    for (auto& [k, v] : r.query_pairs())
      if (k == "pageToken") std::sscanf(v.c_str(), "page-%zu", &offset);
    json page = json::array();
    for (std::size_t i = offset; i < calendars_.size() && i < offset + page_size_; ++i)
      page.push_back(calendars_[i].entry);
    json reply = {{"kind", "calendar#calendarList"}, {"items", std::move(page)}};
    if (offset + page_size_ < calendars_.size()) reply["nextPageToken"] = fmt::format("page-{}", offset + page_size_);
    return json_reply(reply);
  }
  if (seg.size() == 1 && seg[0] == "calendars" && r.method == "POST") {
    json body = json::parse(r.body, nullptr, false);
    std::string id = fmt::format("cal{}@group.calendar.google.com", next_id_++);
    json entry = {{"id", id}, {"summary", body.value("summary", "")}, {"accessRole", "owner"}};
    calendars_.push_back(Calendar{entry, {}});
    return json_reply({{"kind", "calendar#calendar"}, {"id", id}, {"summary", entry["summary"]}});
  }
  if (seg.size() < 3 || seg[0] != "calendars" || seg[2] != "events") return error_reply(404, "Not Found");
  Calendar* cal = find(seg[1]);
  if (!cal) return error_reply(404, "Not Found");

  if (seg.size() == 3) {
    if (r.method == "GET") return list_events(r, *cal);
    if (r.method != "POST") return error_reply(405, "Method not allowed");
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return error_reply(400, "Parse Error");
    // An id or status sent by the client is overwritten.
    body["id"] = fmt::format("ev{}", next_id_++);
    body["status"] = "confirmed";
    Stored& s = cal->events[body["id"].get<std::string>()];
    s.resource = std::move(body);
    touch(s);
    return json_reply(s.resource);
  }
  if (seg.size() != 4) return error_reply(404, "Not Found");
  auto it = cal->events.find(seg[3]);
  if (it == cal->events.end()) return error_reply(404, "Not Found");
  Stored& s = it->second;
  bool cancelled = s.resource.value("status", std::string()) == "cancelled";
  // A stale etag gives 412 only for a live event; a cancelled one goes on to its own 410 or 404.
  // Without the header the write is unconditional.
  if (auto want = r.header("If-Match"); want && (r.method == "PATCH" || r.method == "DELETE") && !cancelled &&
                                        *want != s.resource.value("etag", std::string()))
    return error_reply(412, "Precondition Failed");
  if (r.method == "DELETE") {
    if (cancelled) return error_reply(410, "Resource has been deleted");
    s.resource["status"] = "cancelled";
    touch(s);
    return Reply::status_only(204);
  }
  if (r.method == "PATCH") {
    // Patching a deleted event answers 404, whereas deleting it again answers 410.
    if (cancelled) return error_reply(404, "Not Found");
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return error_reply(400, "Parse Error");
    // A null in the patch removes that key, nested objects merge key by key, and arrays are
    // replaced whole.
    s.resource.merge_patch(body);
    touch(s);
    return json_reply(s.resource);
  }
  // A cancelled event is still returned here, with its status showing the deletion.
  if (r.method == "GET") return json_reply(s.resource);
  return error_reply(405, "Method not allowed");
}

}  // namespace vrem::test
