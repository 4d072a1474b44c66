#include "fakes/erp.hpp"

using nlohmann::json;

namespace vrem::test {

namespace {

Reply json_reply(const json& v, int status = 200) { return Reply::json(v.dump(), status); }

Reply unauthorized() { return Reply::json(R"({"detail":"Not authenticated"})", 401); }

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

}  // namespace

FakeErp::FakeErp() {
  for (auto& u : default_users()) users_[u.username] = std::move(u);
  http_.fallback([this](const Recorded& r) { return answer(r); });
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

json FakeErp::notifications() {
  return json{{"docs", {{{"_id", "n1"}, {"title", "Nova tarefa"}, {"read", false}}}}, {"total", 1}};
}

json FakeErp::domains() { return json::parse(R"({"zeta":1,"alpha":{"b":2,"a":1},"list":[3,1,2]})"); }

json FakeErp::data_units() {
  return json{{"docs",
               {{{"_id", "d-acme"}, {"data_unit_name", "acme"}, {"name", "acme-own"}, {"project_base", {{"name", "Acme Ltda"}}}},
                {{"_id", "d-beta"}, {"data_unit_name", "beta"}, {"name", "Beta SA"}},
                {{"_id", "d-empty"}, {"data_unit_name", ""}},
                {{"_id", 7}, {"data_unit_name", "bad-id"}},
                {{"_id", "d-noname"}, {"data_unit_name", "plain"}}}}};
}

std::optional<ErpUser> FakeErp::caller(const Recorded& r) {
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer tok-")) return std::nullopt;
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

  if (r.path == "/health") return json_reply(json{{"status", "ok"}});

  if (r.method == "POST" && r.path == "/login") {
    std::map<std::string, std::string> form;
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
  if (r.method == "POST" && (r.path == "/me/session" || r.path.starts_with("/admin/users/"))) {
    if (!user) return unauthorized();
    json body = json::parse(r.body, nullptr, false);
    std::string db = body.is_object() && body.contains("database_name") && body["database_name"].is_string()
                         ? body["database_name"].get<std::string>()
                         : std::string();
    std::string who = user->username;
    if (r.path.starts_with("/admin/users/")) {
      if (!user->current_user.value("is_root", false)) return Reply::json(R"({"detail":"forbidden"})", 403);
      std::string id = r.path.substr(13);
      auto slash = id.find('/');
      if (slash == std::string::npos || id.substr(slash) != "/impersonate") return Reply::status_only(404);
      id = id.substr(0, slash);
      who.clear();
      for (auto& [name, u] : users_) {
        const json& cu = u.current_user.contains("result") ? u.current_user["result"] : u.current_user;
        if (cu.is_object() && cu.value("_id", std::string()) == id) who = name;
      }
      if (who.empty()) return Reply::json(R"({"detail":"user not found"})", 404);
    }
    return json_reply(json{{"result", {{"access_token", token_for(who, db)}}}});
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
