/*
 * Answers the fake's HTTP requests from tables of users, scripted replies and revoked tokens. The
 * handler set in the constructor first lets a request wait at a gate for its path, then picks a
 * reply by a fixed precedence: scripted reply, events, health, MCP, chat, and last the session and
 * identity endpoints. No session is stored: a token spells out its user and is taken apart again
 * when it comes back. gate_mu_ guards the held paths and waiting counts, mu_ the users, scripts
 * and revocations, so a test can change the latter while requests wait.
 */
#include "fakes/erp.hpp"

using nlohmann::json;

namespace vrem::test {

namespace {

Reply json_reply(const json& v, int status = 200) { return Reply::json(v.dump(), status); }

Reply unauthorized() { return Reply::json(R"({"detail":"Not authenticated"})", 401); }

// The profiles differ in shape: ana's sits inside "result", the others at top level, and eva's
// "is_root" is text. The tenant rows vary too: gamma has an empty name, a capitalised role and a
// "suspended" flag, delta has no name.
std::vector<ErpUser> default_users() {
  std::vector<ErpUser> users;
  users.push_back(ErpUser{
      "ana", "pw-ana",
      json{{"result",
            {{"_id", "64b0000000000000000000a1"},
             {"ui", {{"theme", "dark"}}},
             {"is_root", false},
             {"owner_of_data_units_id", {"t-acme"}},
             {"owner_of_data_units_name", {"Acme Ltda"}},
             {"owner_of_data_units_data_unit_name", {"acme"}},
             {"data_units_with_access_allowed_id", {"t-acme", "t-beta"}},
             {"data_units_with_access_allowed_name", {"Acme Ltda", "Beta SA"}},
             {"data_units_with_access_allowed_data_unit_name", {"acme", "beta"}}}}},
      json{{"docs",
            {{{"data_unit_name", "acme"}, {"name", "Acme Ltda"}, {"data_unit_id", "t-acme"}, {"role", "owner"}},
             {{"data_unit_name", "beta"}, {"name", "Beta SA"}, {"data_unit_id", "t-beta"}, {"role", "member"}},
             {{"data_unit_name", "gamma"},
              {"name", ""},
              {"data_unit_id", "t-gamma"},
              {"role", "Owner"},
              {"suspended", true}}}}},
      false});
  users.push_back(ErpUser{"rui", "pw-rui",
                          json{{"_id", "64b0000000000000000000b2"}, {"ui", {{"theme", "light"}}}, {"is_root", true}},
                          json{{"docs", json::array()}}, false});
  users.push_back(ErpUser{"eva", "pw-eva",
                          json{{"_id", "64b0000000000000000000c3"},
                               {"is_root", "true"},
                               {"owner_of_data_units_id", {"t-delta"}},
                               {"owner_of_data_units_name", {"Delta"}},
                               {"owner_of_data_units_data_unit_name", {"delta"}}},
                          json{{"docs", {{{"data_unit_name", "delta"}, {"data_unit_id", "t-delta"}, {"role", "owner"}}}}},
                          true});
  users.push_back(ErpUser{"noid", "pw-noid", json{{"is_root", false}}, json{{"docs", json::array()}}, false});
  return users;
}

// "/current-user" answers its profile inside "result" or at top level.
const json& profile_of(const ErpUser& u) {
  static const json none = json::object();
  const json& cu = u.current_user.contains("result") ? u.current_user["result"] : u.current_user;
  return cu.is_object() ? cu : none;
}

// Only the JSON boolean true counts: rui is root, while eva's text "true", a number or a missing
// key is not.
bool is_root(const ErpUser& u) {
  auto it = profile_of(u).find("is_root");
  return it != profile_of(u).end() && it->is_boolean() && it->get<bool>();
}

std::string text_field(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeErp::FakeErp() {
  for (auto& u : default_users()) users_[u.username] = std::move(u);
  http_.fallback([this](const Recorded& r) {
    // The wait comes before answer(), which keeps mu_ for its whole run; waiting inside it would
    // block the other requests and the setters. A held request is therefore answered from the
    // state at its release, including a script or revocation made meanwhile.
    pass_gate(r.path);
    return answer(r);
  });
}

// http_ is declared last and so destroyed first, right after this body; a handler still waiting at
// the gate has to be let through before that.
FakeErp::~FakeErp() {
  {
    std::lock_guard lock(gate_mu_);
    holds_.clear();
  }
  gate_cv_.notify_all();
}

void FakeErp::set_password(const std::string& username, std::string password) {
  std::lock_guard lock(mu_);
  users_.at(username).password = std::move(password);
}

// Takes the bare token without "Bearer ". Login builds the same text for the same user and
// database, so a new login with that pair gets a token that is still revoked.
void FakeErp::revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  revoked_.insert(token);
}

void FakeErp::hold(const std::string& path) {
  std::lock_guard lock(gate_mu_);
  holds_.insert(path);
}

void FakeErp::release(const std::string& path) {
  {
    std::lock_guard lock(gate_mu_);
    holds_.erase(path);
  }
  gate_cv_.notify_all();
}

std::size_t FakeErp::held(const std::string& path) const {
  std::lock_guard lock(gate_mu_);
  auto it = waiting_.find(path);
  return it == waiting_.end() ? 0 : it->second;
}

bool FakeErp::wait_held(const std::string& path, std::size_t n) const {
  std::unique_lock lock(gate_mu_);
  return gate_cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    auto it = waiting_.find(path);
    return it != waiting_.end() && it->second >= n;
  });
}

void FakeErp::pass_gate(const std::string& path) {
  std::unique_lock lock(gate_mu_);
  if (!holds_.contains(path)) return;
  // Counted before the notification, which wakes wait_held(). The wait below gives up gate_mu_, so
  // that wait_held() can read the count and release() can drop the path.
  ++waiting_[path];
  gate_cv_.notify_all();
  gate_cv_.wait(lock, [&] { return !holds_.contains(path); });
  --waiting_[path];
}

void FakeErp::script(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  scripted_[path] = std::move(reply);
}

void FakeErp::unscript(const std::string& path) {
  std::lock_guard lock(mu_);
  scripted_.erase(path);
}

void FakeErp::add_user(ErpUser user) {
  std::lock_guard lock(mu_);
  users_[user.username] = std::move(user);
}

std::vector<Recorded> FakeErp::requests_to(std::string_view path) const {
  std::vector<Recorded> out;
  for (auto& r : http_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::string FakeErp::user_id(const std::string& username) const {
  std::lock_guard lock(mu_);
  return profile_of(users_.at(username)).value("_id", std::string());
}

json FakeErp::notifications() {
  return json{{"docs", {{{"_id", "n1"}, {"title", "Nova tarefa"}, {"read", false}}}}, {"total", 1}};
}

// The parsed object sorts its keys while arrays keep their order, so the answer reads
// {"alpha":{"a":1,"b":2},"list":[3,1,2],"zeta":1}, not in the order written here.
json FakeErp::domains() { return json::parse(R"({"zeta":1,"alpha":{"b":2,"a":1},"list":[3,1,2]})"); }

// Only beta is a plain row: acme has a second, different name under "project_base", and the last
// three have no "name", one of them with an empty "data_unit_name" and one with a number as "_id".
json FakeErp::data_units() {
  return json{{"docs",
               {{{"_id", "d-acme"}, {"data_unit_name", "acme"}, {"name", "acme-own"}, {"project_base", {{"name", "Acme Ltda"}}}},
                {{"_id", "d-beta"}, {"data_unit_name", "beta"}, {"name", "Beta SA"}},
                {{"_id", "d-empty"}, {"data_unit_name", ""}},
                {{"_id", 7}, {"data_unit_name", "bad-id"}},
                {{"_id", "d-noname"}, {"data_unit_name", "plain"}}}}};
}

// Takes no lock itself: answer() already holds mu_, which is not recursive. "Bearer " is 7
// characters and "Bearer tok-" 11, so "Bearer tok-ana-acme-by-rui" is looked up as revoked without
// the first 7 and read as "ana-acme-by-rui". The text up to the first dash names the user, here
// ana and not rui, so a user name must not contain a dash. The database part is not checked and
// may be empty.
std::optional<ErpUser> FakeErp::caller(const Recorded& r) {
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer tok-")) return std::nullopt;
  if (revoked_.contains(auth->substr(7))) return std::nullopt;
  std::string rest = auth->substr(11);
  auto dash = rest.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto it = users_.find(rest.substr(0, dash));
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

Reply FakeErp::answer(const Recorded& r) {
  std::lock_guard lock(mu_);
  if (auto it = scripted_.find(r.path); it != scripted_.end()) return it->second;

  if (r.path == "/events" || r.path.starts_with("/events/")) {
    auto who = caller(r);
    std::optional<std::string> id;
    // A known user without an "_id", such as noid, passes "" and counts as signed in; only an
    // unset id leads to 401.
    if (who) id = profile_of(*who).value("_id", std::string());
    // mu_ stays locked during this call, so an interceptor or page hook of the events must not
    // call script(), revoke(), user_id() or another method that locks it.
    return events_.answer(r, id);
  }

  if (r.path == "/health") return json_reply(json{{"status", "ok"}});
  if (r.path == "/mcp") return mcp_answer(r);
  if (auto chat = chat_answer(r)) return std::move(*chat);

  if (r.method == "POST" && r.path == "/login") {
    std::map<std::string, std::string> form;
    // A repeated field keeps its last value and an absent one reads as "", so a login without a
    // database gets a token such as "tok-ana-".
    for (auto& [k, v] : r.form_pairs()) form[k] = v;
    auto it = users_.find(form["username"]);
    if (it == users_.end() || it->second.password != form["password"])
      return Reply::json(R"({"detail":"Usuário ou senha inválidos"})", 401);
    const std::string& db = form["database_name"];
    if (it->first == "noid" && db == "none") return json_reply(json{{"result", {{"ok", true}}}});
    std::string token = token_for(it->first, db);
    if (it->second.token_at_top) return json_reply(json{{"access_token", token}, {"token_type", "bearer"}});
    return json_reply(json{{"result", {{"access_token", token}}}});
  }

  auto user = caller(r);
  if (r.method == "POST" && r.path == "/me/session") {
    if (!user) return unauthorized();
    std::string db = text_field(json::parse(r.body, nullptr, false), "data_unit_name");
    // Root may enter any tenant with a non-empty name; others need a row in their own "docs". For
    // ana, "gamma" is allowed, as "suspended" is not looked at, and "delta" gives 403.
    bool allowed = is_root(*user);
    for (const auto& doc : user->me_tenants.value("docs", json::array()))
      allowed = allowed || (doc.is_object() && doc.value("data_unit_name", std::string()) == db);
    if (db.empty() || !allowed) return Reply::json(R"({"detail":"forbidden"})", 403);
    return json_reply(json{{"result", {{"access_token", token_for(user->username, db)}}}});
  }
  if (r.method == "POST" && r.path.starts_with("/admin/users/")) {
    if (!user) return unauthorized();
    if (!is_root(*user)) return Reply::json(R"({"detail":"forbidden"})", 403);
    std::string id = r.path.substr(13);
    auto slash = id.find('/');
    if (slash == std::string::npos || id.substr(slash) != "/impersonate") return Reply::status_only(404);
    id = id.substr(0, slash);
    std::string who;
    for (auto& [name, u] : users_)
      if (profile_of(u).value("_id", std::string()) == id) who = name;
    if (who.empty()) return Reply::json(R"({"detail":"user not found"})", 404);
    std::string db = text_field(json::parse(r.body, nullptr, false), "database_name");
    // For rui impersonating ana on acme this is "tok-ana-acme-by-rui", which caller() resolves to
    // ana, with ana's rights.
    return json_reply(json{{"result", {{"access_token", token_for(who, db) + "-by-" + user->username}}}});
  }

  if (r.method != "GET") return Reply::status_only(405);
  if (r.path == "/current-user") return user ? json_reply(user->current_user) : unauthorized();
  if (r.path == "/me/tenants") return user ? json_reply(user->me_tenants) : unauthorized();
  if (r.path == "/searches-data-units") return user ? json_reply(data_units()) : unauthorized();
  if (r.path == "/app/notifications") return user ? json_reply(notifications()) : unauthorized();
  if (r.path == "/app/domains") return user ? json_reply(domains()) : unauthorized();
  return Reply::json(R"({"detail":"Not Found"})", 404);
}

}  // namespace vrem::test
