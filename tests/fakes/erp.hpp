#pragma once
// A fake ERP REST server on the scripted HTTP server of the test support: the session and identity
// endpoints, notifications, domains, data units and /health, with a few
// users, tenants and roles, and scripted failures per path.
//
//   vrem::test::FakeErp erp;                         // serves at once
//   client on erp.url() ...
//   erp.script("/current-user", Reply::status_only(500));   // until unscript
//   EXPECT_EQ(erp.requests_to("/login").size(), 1u);
//
// Users (user name / password):
//   "ana" / "pw-ana"     member; owns "acme", may enter "beta" and "gamma"
//   "rui" / "pw-rui"     root, no tenants of its own (data units are listed)
//   "eva" / "pw-eva"     owner of "delta"; login answers the token at top level
//   "noid" / "pw-noid"   no "_id" and no theme; login answers no token when its
//                        database is "none"
// Tokens are "tok-<user>-<database>"; an impersonation's are
// "tok-<user>-<database>-by-<root user>". Anything else, and a revoked token,
// is answered 401.
//
// POST "/me/session" {"data_unit_name"} answers the caller's token for that
// tenant: any tenant for a root user, else one of its "/me/tenants" (403
// otherwise). POST "/admin/users/{_id}/impersonate" {"database_name"} needs a
// root caller (403) and a known "_id" (404). The events collection is
// FakeEvents (fakes/erp_events.hpp).
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/erp_events.hpp"
#include "support/fake_http.hpp"

namespace vrem::test {

struct ErpUser {
  std::string username;
  std::string password;
  nlohmann::json current_user;   // the answer of /current-user
  nlohmann::json me_tenants;     // the answer of /me/tenants
  bool token_at_top = false;     // login answers {"access_token"} instead of {"result":{...}}
};

class FakeErp {
 public:
  FakeErp();
  ~FakeErp();  // lets held requests go first
  FakeErp(const FakeErp&) = delete;
  FakeErp& operator=(const FakeErp&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "") const { return http_.url(path); }
  FakeHttp& http() { return http_; }

  // Every request to `path` (query not included) is answered by `reply`
  // until unscript(path).
  void script(const std::string& path, Reply reply);
  void unscript(const std::string& path);
  // Adds or replaces a user.
  void add_user(ErpUser user);
  void set_password(const std::string& username, std::string password);
  // From now on `token` is answered 401 wherever it is sent.
  void revoke(const std::string& token);
  // Requests to `path` wait, unanswered, until release(path). held(path)
  // is the number waiting now.
  void hold(const std::string& path);
  void release(const std::string& path);
  std::size_t held(const std::string& path) const;
  // Waits (up to 5 s) until n requests to `path` are held; false on time-out.
  bool wait_held(const std::string& path, std::size_t n) const;

  // The events collection ("/events", "/events/{id}", "/events/jobs/{id}").
  FakeEvents& events() { return events_; }
  // The profile id of a user ("_id" of its /current-user answer).
  std::string user_id(const std::string& username) const;

  std::vector<Recorded> requests() const { return http_.requests(); }
  std::vector<Recorded> requests_to(std::string_view path) const;
  void clear() { http_.clear(); }

  // The token login issues.
  static std::string token_for(const std::string& username, const std::string& database) {
    return "tok-" + username + "-" + database;
  }

  // ---- The MCP endpoint "/mcp" (JSON-RPC over POST, bearer token checked).
  // Tools: "finance_dre", "crm_contacts", "hr_payroll"; a "tools/call" of
  // finance_dre answers "DRE {arguments}". A reply to a request without
  // "Mcp-Session-Id" carries "Mcp-Session-Id: mcp-session-1"; notifications
  // get 202 with no body; a batch gets one array. With mcp_sse(true) each
  // reply is one event whose data spans two "data:" lines.
  void mcp_sse(bool on);
  static constexpr const char* kMcpSession = "mcp-session-1";
  // ---- the assistant chat: "/app/prepare" and "/app/execute-tool" ----------
  // "/app/prepare" answers `answer` (default: chat_prepare()); script() the
  // path for failures. "/app/execute-tool" answers by "tool_name" (see
  // erp_chat.cpp): "ok_result", "ok_no_result", "refused", "refused_empty",
  // "refused_null", "upper_ok", "forbidden" (403 "forbidden"), "garbage"
  // (1,000 bytes that are not JSON, a two-byte character over byte 400);
  // any other tool answers "ok" with {"tool", "args"}.
  void set_prepare(nlohmann::json answer);
  static nlohmann::json chat_prepare();
  static std::string garbage_body();

  // The answers of /app/notifications and /app/domains, and the data units.
  static nlohmann::json notifications();
  static nlohmann::json domains();
  static nlohmann::json data_units();

 private:
  Reply answer(const Recorded& r);
  Reply mcp_answer(const Recorded& r);
  // The user a request's bearer token belongs to.
  std::optional<ErpUser> caller(const Recorded& r);

  // The chat endpoints; nothing for other paths.
  std::optional<Reply> chat_answer(const Recorded& r);
  std::optional<nlohmann::json> prepare_;

  // Blocks while `path` is held.
  void pass_gate(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, ErpUser> users_;
  std::map<std::string, Reply> scripted_;
  std::set<std::string> revoked_;
  bool mcp_sse_ = false;

  mutable std::mutex gate_mu_;
  mutable std::condition_variable gate_cv_;
  std::set<std::string> holds_;
  std::map<std::string, std::size_t> waiting_;
  FakeEvents events_;
  FakeHttp http_;
};

}  // namespace vrem::test
