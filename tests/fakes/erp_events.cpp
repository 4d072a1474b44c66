/*
 * Keeps the fake's event documents and write jobs in memory and answers the HTTP requests on them.
 * A request passes the interceptor, the token check and the page hook, and only then reaches the
 * collection, under mu_. A write changes its document at once, stamps it with the next second of a
 * private clock and normally replies with a job, whose polls are then given out one per request.
 * The direct calls a test makes share the same maps, clock and lock, so the private helpers run
 * with mu_ already held and take no lock themselves.
 */
#include "fakes/erp_events.hpp"

#include <fmt/format.h>

#include <ctime>

namespace vrem::test {

namespace {

using nlohmann::json;

Reply json_reply(const json& v, int status = 200) { return Reply::json(v.dump(), status); }

// Always UTC and of fixed width, so that dates can be compared as text; 1704067200 gives
// "2024-01-01T00:00:00Z".
std::string format_unix(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads an id or date either as plain text or wrapped as {"$oid":...} or {"$date":...}; any other
// shape gives "".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("$oid") && v["$oid"].is_string()) return v["$oid"].get<std::string>();
  if (v.is_object() && v.contains("$date") && v["$date"].is_string()) return v["$date"].get<std::string>();
  return {};
}

std::map<std::string, std::string> pairs_of(const Recorded& r) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : r.query_pairs()) out[k] = v;
  return out;
}

// A list query as the fake understands it: {}, an update date after a mark,
// ids in a set, or both; anything else matches nothing.
struct EventQuery {
  bool valid = true;
  std::optional<std::string> after;             // "register_update_date" "$gt"
  std::optional<std::set<std::string>> ids;     // "_id" "$in"

  explicit EventQuery(const json& query) {
    if (!query.is_object()) {
      valid = false;
      return;
    }
    for (const auto& [key, cond] : query.items()) {
      if (key == "register_update_date") {
        after = cond.is_object() && cond.contains("$gt") ? text_of(cond["$gt"]) : std::string();
      } else if (key == "_id" && cond.is_object() && cond.contains("$in") && cond["$in"].is_array()) {
        // Makes a present but empty set, so "$in": [] matches nothing, while a query without "_id"
        // leaves ids unset and filters nothing by id.
        ids.emplace();
        for (const auto& v : cond["$in"]) ids->insert(text_of(v));
      } else {
        valid = false;
      }
    }
  }
  // One text form throughout: text order is time order.
  bool matches(const json& doc) const {
    if (!valid) return false;
    if (after && !(text_of(doc.value("register_update_date", json())) > *after)) return false;
    return !ids || ids->contains(text_of(doc["_id"]));
  }
};

}  // namespace

// Returns the current second, then moves on: from the start value the first write is stamped
// 00:00:00 and the second 00:00:01.
std::string FakeEvents::tick() { return format_unix(clock_++); }

void FakeEvents::set_clock(std::int64_t unix_seconds) {
  std::lock_guard lock(mu_);
  clock_ = unix_seconds;
}

std::string FakeEvents::now_text() const {
  std::lock_guard lock(mu_);
  return format_unix(clock_);
}

std::string FakeEvents::add(const std::string& creator_id, json doc) {
  std::lock_guard lock(mu_);
  // Generated ids are padded to 24 hex digits (1 gives 23 zeros and "1"), so their text order
  // follows creation order. A given id uses up no number and replaces an event already stored
  // under it, along with its visibility.
  std::string id = doc.contains("_id") ? text_of(doc["_id"]) : fmt::format("{:024x}", next_id_++);
  doc["_id"] = {{"$oid", id}};
  doc["document_created_by"] = {{"$oid", creator_id}};
  if (!doc.contains("register_update_date")) doc["register_update_date"] = {{"$date", tick()}};
  if (!doc.contains("is_trash")) doc["is_trash"] = false;
  events_[id] = Event{std::move(doc), {}};
  return id;
}

void FakeEvents::restrict(const std::string& id, std::set<std::string> users) {
  std::lock_guard lock(mu_);
  events_.at(id).visible_to = std::move(users);
}

void FakeEvents::edit(const std::string& id, const json& patch) {
  std::lock_guard lock(mu_);
  json& doc = events_.at(id).doc;
  // A merge patch joins nested objects and removes keys set to null. The date is stamped
  // afterwards and so wins over one in the patch.
  doc.merge_patch(patch);
  doc["register_update_date"] = {{"$date", tick()}};
}

void FakeEvents::trash(const std::string& id) { edit(id, {{"is_trash", true}}); }

void FakeEvents::erase(const std::string& id) {
  std::lock_guard lock(mu_);
  events_.erase(id);
}

std::optional<json> FakeEvents::doc(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second.doc;
}

std::vector<json> FakeEvents::all() const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& [id, e] : events_) out.push_back(e.doc);
  return out;
}

std::size_t FakeEvents::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void FakeEvents::next_job(JobScript script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void FakeEvents::writes_at_once(bool on) {
  std::lock_guard lock(mu_);
  at_once_ = on;
}

void FakeEvents::intercept(Interceptor interceptor) {
  std::lock_guard lock(mu_);
  interceptor_ = std::move(interceptor);
}

void FakeEvents::before_page(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mu_);
  before_page_ = std::move(hook);
}

bool FakeEvents::visible(const Event& e, const std::string& user_id) {
  return e.visible_to.empty() || e.visible_to.contains(user_id);
}

std::string FakeEvents::start_job(const std::string& doc_id) {
  std::string job = fmt::format("job-{}", next_job_++);
  std::vector<json> polls;
  if (!scripts_.empty()) {
    // Runs with mu_ held, so a script must not call back into FakeEvents; it serves one job and is
    // then dropped.
    polls = scripts_.front()(doc_id);
    scripts_.pop_front();
  } else {
    polls = {json{{"status", "pending"}}, json{{"status", "done"}, {"doc_ids", {doc_id}}}};
  }
  jobs_[job] = Job{std::move(polls), 0};
  return job;
}

Reply FakeEvents::write_reply(const std::string& doc_id) {
  // When writes finish at once no job starts, so queued scripts stay for later writes.
  if (at_once_) return json_reply(json::object());
  return json_reply({{"job_id", start_job(doc_id)}});
}

Reply FakeEvents::answer(const Recorded& r, const std::optional<std::string>& user_id) {
  Interceptor intercept;
  std::function<void(std::size_t)> hook;
  {
    // The hooks are copied here and run without the lock, so that they may call add(), edit() or
    // erase() themselves; a page built afterwards shows their changes. The interceptor comes
    // before the token check and can answer a caller that has no valid token.
    std::lock_guard lock(mu_);
    intercept = interceptor_;
    hook = before_page_;
  }
  if (intercept)
    if (auto reply = intercept(r)) return *reply;
  if (!user_id) return Reply::json(R"({"detail":"Not authenticated"})", 401);
  if (hook && r.path == "/events" && r.method == "GET") {
    auto q = pairs_of(r);
    hook(q.contains("current_page") ? std::stoul(q["current_page"]) : 0);
  }
  std::lock_guard lock(mu_);
  const std::string& me = *user_id;

  if (r.path == "/events") {
    if (r.method == "POST") {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body.contains("event"))
        return Reply::json(R"({"message":"Corpo inválido"})", 422);
      std::string id = fmt::format("{:024x}", next_id_++);
      json doc = {{"_id", {{"$oid", id}}},
                  {"name", body["name"]},
                  {"event", body["event"]},
                  {"document_created_by", {{"$oid", me}}},
                  {"register_update_date", {{"$date", tick()}}},
                  {"is_trash", false}};
      if (body.contains("description")) doc["description"] = body["description"];
      events_[id] = Event{std::move(doc), {}};
      return write_reply(id);
    }
    if (r.method != "GET") return Reply::status_only(405);
    auto q = pairs_of(r);
    std::size_t per_page = q.contains("qty_docs_page") ? std::stoul(q["qty_docs_page"]) : 20;
    std::size_t page = q.contains("current_page") ? std::stoul(q["current_page"]) : 0;
    // A missing "query" is empty text, which fails to parse and so matches nothing; listing all
    // events needs an explicit {}.
    const EventQuery query(json::parse(q["query"], nullptr, false));
    bool in_trash = q["is_trash"] == "true";
    std::vector<const json*> hits;
    auto consider = [&](const Event& e) {
      if (visible(e, me) && e.doc.value("is_trash", false) == in_trash && query.matches(e.doc)) hits.push_back(&e.doc);
    };
    if (query.valid && query.ids) {
      // Looked up by id (the set's order is the collection's).
      for (const auto& id : *query.ids)
        if (auto it = events_.find(id); it != events_.end()) consider(it->second);
    } else {
      for (const auto& [id, e] : events_) consider(e);
    }
    json docs = json::array();
    // Pages count from 0. With 45 hits at 20 a page, page 2 holds hits 40 to 44, and rounding up
    // gives (45 + 19) / 20 = 3 pages. A page size of 0 gives no documents and 0 pages instead of a
    // division by zero.
    for (std::size_t i = page * per_page; i < hits.size() && i < (page + 1) * per_page; ++i) docs.push_back(*hits[i]);
    std::size_t pages = per_page ? (hits.size() + per_page - 1) / per_page : 0;
    return json_reply({{"docs", std::move(docs)}, {"pagination", {{"qty_of_pages", pages}}}});
  }

  // Has to come before the lookup by id, which would take "jobs/job-1" for an event id.
  if (r.path.starts_with("/events/jobs/")) {
    auto it = jobs_.find(r.path.substr(13));
    if (it == jobs_.end()) return Reply::json(R"({"message":"Job não encontrado"})", 404);
    Job& job = it->second;
    // The last poll repeats: with two polls, next = 0 gives the first, 1 the second, and 2 the
    // second again, as min(2, 1) is 1. A script has to return at least one poll, or at() throws.
    json reply = job.polls.at(std::min(job.next, job.polls.size() - 1));
    ++job.next;
    if (reply.is_object() && reply.contains("http_status")) return Reply::status_only(reply["http_status"].get<int>());
    return json_reply(reply);
  }

  std::string id = r.path.substr(8);  // after "/events/"
  auto it = events_.find(id);
  if (it == events_.end() || !visible(it->second, me)) return Reply::json(R"({"message":"Evento não encontrado"})", 404);
  json& doc = it->second.doc;
  if (r.method == "GET") return json_reply({{"result", doc}});
  if (r.method != "PATCH") return Reply::status_only(405);
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || text_of(body.value("_id", json())) != id)
    return Reply::json(R"({"message":"_id não confere"})", 422);
  // Trashing leaves the other fields alone. Otherwise the body replaces the content: an absent
  // name becomes "", an absent event {}, and an absent description is removed, while the id,
  // creator and trash flag stay.
  if (body.value("is_trash", false)) {
    doc["is_trash"] = true;
  } else {
    doc["name"] = body.value("name", json(""));
    doc["event"] = body.value("event", json::object());
    if (body.contains("description")) doc["description"] = body["description"];
    else doc.erase("description");
  }
  doc["register_update_date"] = {{"$date", tick()}};
  return write_reply(id);
}

}  // namespace vrem::test
