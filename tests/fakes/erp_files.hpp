#pragma once
// Additions to the fake ERP for file transfers, tenant sessions and job
// streams. Each registers exact routes on the fake's HTTP server (routes win
// over the fake's own answers):
//
//   FakeFileStore files(erp.http());
//   files.serve_collection("kanban-cards");              // POST /kanban-cards/gridfs
//   files.serve_entity("cards", "c1", "photo");          // POST and DELETE /cards/c1/gridfs/photo
//   files.serve_entity_any_key("cards", "c1");           // POST /cards/c1/gridfs/{any key}
//   files.put("/files/f1", bytes);                       // GET /files/f1 answers the bytes
//   files.uploads()[0].parts[0].data == original bytes
//
//   FakeTenants tenants(erp.http());                      // POST /me/session, GET /locations
//
// Job streams are plain routes with Reply::stream(...) pieces (delays, a
// stall with hold_open, a drop with Drop::after_head); sse() formats frames.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace vrem::test {

// One part of a multipart/form-data body as the server split it.
struct FormPart {
  std::string headers;  // the part's header lines as sent, CR LF kept
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// Splits a multipart/form-data body at every "--boundary" delimiter line.
// Empty when the body does not begin with the first delimiter or does not end
// with the closing one.
inline std::vector<FormPart> split_multipart(std::string_view body, std::string_view boundary) {
  std::vector<FormPart> parts;
  std::string first = "--" + std::string(boundary) + "\r\n";
  std::string delim = "\r\n--" + std::string(boundary);
  if (!body.starts_with(first)) return {};
  std::size_t pos = first.size();
  for (;;) {
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    std::size_t next = body.find(delim, head_end + 4);
    if (next == std::string_view::npos) return {};
    FormPart p;
    p.headers = std::string(body.substr(pos, head_end + 2 - pos));
    p.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    auto field = [&](std::string_view key) -> std::optional<std::string> {
      auto k = p.headers.find(key);
      if (k == std::string::npos) return std::nullopt;
      auto start = k + key.size();
      auto end = p.headers.find('"', start);
      return p.headers.substr(start, end - start);
    };
    p.name = field("; name=\"").value_or("");
    p.filename = field("; filename=\"");
    if (auto ct = p.headers.find("Content-Type: "); ct != std::string::npos)
      p.content_type = p.headers.substr(ct + 14, p.headers.find("\r\n", ct) - ct - 14);
    parts.push_back(std::move(p));
    std::size_t after = next + delim.size();
    if (body.substr(after) == "--\r\n") return parts;
    if (!body.substr(after).starts_with("\r\n")) return {};
    pos = after + 2;
  }
}

// The boundary named by a multipart Content-Type value.
inline std::string boundary_of(std::string_view content_type) {
  auto k = content_type.find("boundary=");
  return k == std::string_view::npos ? std::string() : std::string(content_type.substr(k + 9));
}

// A file store behind exact routes.
class FakeFileStore {
 public:
  struct Upload {
    std::string path;
    Recorded request;
    std::string boundary;
    std::vector<FormPart> parts;
  };

  explicit FakeFileStore(FakeHttp& http) : http_(http) {}

  // POST /{collection}/gridfs stores the part "file" and answers
  // {"file_id": 24 hex digits}, or `answer` when one is given.
  void serve_collection(const std::string& collection, std::optional<Reply> answer = std::nullopt) {
    http_.on("POST", "/" + collection + "/gridfs", [this, answer](const Recorded& r) {
      auto id = store(r);
      if (answer) return *answer;
      if (!id) return Reply::json(R"({"detail":"no file part"})", 422);
      return Reply::json(nlohmann::json{{"file_id", *id}}.dump(), 201);
    });
  }

  // POST stores the file under the key and answers {"key","file_id","ok"}
  // (or `answer`); DELETE removes it (404 when nothing is stored there).
  void serve_entity(const std::string& collection, const std::string& doc, const std::string& key,
                    std::optional<Reply> answer = std::nullopt) {
    std::string path = "/" + collection + "/" + doc + "/gridfs/" + key;
    http_.on("POST", path, [this, answer, key](const Recorded& r) {
      auto id = store(r);
      if (answer) return *answer;
      if (!id) return Reply::json(R"({"detail":"no file part"})", 422);
      return Reply::json(nlohmann::json{{"ok", true}, {"key", key}, {"file_id", *id}}.dump());
    });
    http_.on("DELETE", path, [this](const Recorded& r) {
      std::lock_guard lock(mu_);
      if (files_.erase(r.path) == 0) return Reply::json(R"({"detail":"file not found"})", 404);
      return Reply::status_only(204);
    });
  }

  // As serve_entity, for every file key under the record (keys that the
  // client makes up, such as a time and a random number).
  void serve_entity_any_key(const std::string& collection, const std::string& doc,
                            std::optional<Reply> answer = std::nullopt) {
    std::string prefix = "/" + collection + "/" + doc + "/gridfs/";
    http_.on("POST", prefix + "*", [this, answer, prefix](const Recorded& r) {
      auto id = store(r);
      if (answer) return *answer;
      if (!id) return Reply::json(R"({"detail":"no file part"})", 422);
      return Reply::json(nlohmann::json{{"ok", true}, {"key", r.path.substr(prefix.size())}, {"file_id", *id}}.dump());
    });
  }

  // GET `path` answers these bytes.
  void put(const std::string& path, std::string bytes, std::string content_type = "application/octet-stream") {
    http_.on("GET", path, Reply::text(std::move(bytes), std::move(content_type)));
  }

  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // The bytes stored under a path by the last upload there.
  std::optional<std::string> stored(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  // Splits the body and keeps the part "file"; its new id, or nothing.
  std::optional<std::string> store(const Recorded& r) {
    Upload up{r.path, r, boundary_of(r.header("Content-Type").value_or("")), {}};
    up.parts = split_multipart(r.body, up.boundary);
    std::lock_guard lock(mu_);
    uploads_.push_back(up);
    if (up.parts.size() != 1 || up.parts[0].name != "file") return std::nullopt;
    files_[r.path] = up.parts[0].data;
    return fmt::format("{:024x}", ++counter_);
  }

  FakeHttp& http_;
  mutable std::mutex mu_;
  std::vector<Upload> uploads_;
  std::map<std::string, std::string> files_;
  unsigned long counter_ = 0xab00;
};

// Tenant sessions: POST /me/session with {"data_unit_name": db} and a bearer
// answers {"result":{"access_token":"tenant-{db}"}} for a known tenant (403
// otherwise, 401 without a bearer); GET /locations answers the locations of
// the tenant whose token it carries, echoing the query pairs.
class FakeTenants {
 public:
  explicit FakeTenants(FakeHttp& http) : http_(http) {
    http_.on("POST", "/me/session", [this](const Recorded& r) {
      if (!r.header("Authorization")) return Reply::json(R"({"detail":"Not authenticated"})", 401);
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::string db = body.is_object() ? body.value("data_unit_name", std::string()) : std::string();
      std::lock_guard lock(mu_);
      if (session_answer_) return *session_answer_;
      if (!locations_.contains(db)) return Reply::json(R"({"detail":"forbidden"})", 403);
      return Reply::json(nlohmann::json{{"result", {{"access_token", "tenant-" + db}}}}.dump());
    });
    http_.on("GET", "/locations", [this](const Recorded& r) {
      auto auth = r.header("Authorization").value_or("");
      std::lock_guard lock(mu_);
      for (const auto& [db, locs] : locations_)
        if (auth == "Bearer tenant-" + db) {
          nlohmann::json query = nlohmann::json::object();
          for (const auto& [k, v] : r.query_pairs()) query[k] = v;
          return Reply::json(nlohmann::json{{"tenant", db}, {"docs", locs}, {"query", query}}.dump());
        }
      return Reply::json(R"({"detail":"Not authenticated"})", 401);
    });
  }

  void add(const std::string& db, nlohmann::json locations) {
    std::lock_guard lock(mu_);
    locations_[db] = std::move(locations);
  }
  // Every session request is answered with this until reset.
  void answer_sessions(std::optional<Reply> reply) {
    std::lock_guard lock(mu_);
    session_answer_ = std::move(reply);
  }

 private:
  FakeHttp& http_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> locations_;
  std::optional<Reply> session_answer_;
};

// One server-sent-event frame: "event: {}" when named, a "data: " line per
// line of `data`, and the closing blank line.
inline std::string sse(std::string_view data, std::string_view event = {}) {
  std::string out;
  if (!event.empty()) out += fmt::format("event: {}\n", event);
  std::size_t pos = 0;
  for (;;) {
    auto nl = data.find('\n', pos);
    out += fmt::format("data: {}\n", data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out += "\n";
  return out;
}

}  // namespace vrem::test
