#pragma once
// The ERP's events collection for the fake ERP (FakeErp::events()):
//   GET   /events?qty_docs_page&current_page&query[&is_trash=true]
//         query documents {}, {"register_update_date":{"$gt":{"$date":T}}} and
//         {"_id":{"$in":[{"$oid":id},...]}}; {"docs", "pagination":{"qty_of_pages"}}
//   POST  /events {"name","event","description"}          -> {"job_id"}
//   GET   /events/{id}                                     -> {"result": document}
//   PATCH /events/{id} rewrite body, or {"_id","is_trash":true} -> {"job_id"}
//   GET   /events/jobs/{id}                                -> the job's next scripted reply
// Writes are stored at once and advance "register_update_date" on a clock of
// whole seconds (one tick per write). Each event may be visible to some users
// only; the others neither list nor read it. A job answers "pending" once,
// then {"status":"done","doc_ids":[id]}, unless the next job is scripted.
// With writes_at_once(true) a write answers {} (no job: finished at once; a
// create then gives no id).
//
//   auto& ev = erp.events();
//   std::string id = ev.add(kAnaId, {{"name", "Reunião"}, {"event", {...}}});
//   ev.next_job([](const std::string& id) { return std::vector<json>{{{"status","failed"}}}; });
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace vrem::test {

class FakeEvents {
 public:
  // The polls of one job, given the id of the document it wrote; the last
  // reply repeats. {"http_status": N} answers that status without a body.
  using JobScript = std::function<std::vector<nlohmann::json>(const std::string& doc_id)>;
  // Answers a request instead of the collection when it returns a reply.
  using Interceptor = std::function<std::optional<Reply>(const Recorded&)>;

  // Adds a document created by the user of that profile id
  // ("document_created_by"); `doc` may set "_id", "is_trash" and
  // "register_update_date" itself. Answers the id.
  std::string add(const std::string& creator_id, nlohmann::json doc);
  // Only the users of these profile ids see the event (empty: everybody).
  void restrict(const std::string& id, std::set<std::string> users);
  // Changes a document as another ERP client would (advances its date).
  void edit(const std::string& id, const nlohmann::json& patch);
  // Moves it to the trash, or removes it altogether.
  void trash(const std::string& id);
  void erase(const std::string& id);

  std::optional<nlohmann::json> doc(const std::string& id) const;
  // Every document, in id order.
  std::vector<nlohmann::json> all() const;
  std::size_t size() const;
  // The date of the next write ("%Y-%m-%dT%H:%M:%SZ"), then one second later each.
  void set_clock(std::int64_t unix_seconds);
  std::string now_text() const;

  void next_job(JobScript script);
  void writes_at_once(bool on);
  void intercept(Interceptor interceptor);
  // Runs before each listing page is answered (as another user acting
  // while the listing is paged), with the page's number.
  void before_page(std::function<void(std::size_t page)> hook);

  // Called by FakeErp for every request under "/events" with the caller's
  // profile id (none: the token is unknown, 401).
  Reply answer(const Recorded& r, const std::optional<std::string>& user_id);

 private:
  struct Event {
    nlohmann::json doc;
    std::set<std::string> visible_to;
  };
  struct Job {
    std::vector<nlohmann::json> polls;
    std::size_t next = 0;
  };
  std::string tick();
  std::string start_job(const std::string& doc_id);
  // The answer of a write of that document: its job, or {} when writes finish at once.
  Reply write_reply(const std::string& doc_id);
  static bool visible(const Event& e, const std::string& user_id);

  mutable std::mutex mu_;
  std::map<std::string, Event> events_;
  std::map<std::string, Job> jobs_;
  std::deque<JobScript> scripts_;
  Interceptor interceptor_;
  std::function<void(std::size_t)> before_page_;
  bool at_once_ = false;
  std::int64_t clock_ = 1704067200;  // 2024-01-01T00:00:00Z
  std::uint64_t next_id_ = 1;
  std::uint64_t next_job_ = 1;
};

}  // namespace vrem::test
