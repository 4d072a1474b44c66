/*
 * Routes set up in the constructor lead each Graph request through guarded(), which gives out an
 * injected reply if one is waiting and otherwise runs the handler. A refresh at the token route
 * adds an access token that the message routes then demand. A draft is kept under its id, gathers
 * attachments directly or through an upload session, and moves to the delivered list when it is
 * sent. One mutex guards this state and is not recursive, so guarded() and authorized() let go of
 * it before a handler takes it.
 */
#pragma once
// A fake of Microsoft Graph's mail sending and of the identity platform's
// token endpoint, on one loopback server, answering as Microsoft documents
// them: sendMail and draft creation take Base64 MIME in text/plain and
// refuse a request body over 4 MB with 413; a file under 3 MB is attached to
// a draft in one POST, a larger one by an upload session, which takes PUTs of
// at most 4 MB with Content-Range and no Authorization, 200 with the next
// expected range and 201 at the end; a draft's send answers 202; refresh
// tokens rotate on every refresh; a scope the sign-in never granted is
// refused with AADSTS65001. Every message it delivers is kept, with the
// attachments uploaded to its draft, and files one copy in Sent Items.
// Failures are injected per route, in order.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail/oauth/microsoft.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"

namespace vrem::test {

class FakeGraph {
 public:
  // Measured on the body as sent. For Base64 MIME that means at most 3 MiB of message, since 3
  // bytes become 4; for an upload PUT the bytes are raw. A body of exactly this size still passes.
  static constexpr std::size_t kRequestLimit = 4 * 1024 * 1024;

  struct Attachment {
    std::string name;
    std::string content_type;
    std::string bytes;
  };
  struct Delivered {
    std::string mime;                     // as the client wrote it
    std::vector<Attachment> attachments;  // uploaded to the draft
    std::string road;                     // "sendMail" or "draft"
  };

  FakeHttp server;
  // The sign-in granted Mail.ReadWrite (an account signed in before the
  // draft road did not).
  std::atomic<bool> read_write_granted{true};

  // The handlers keep `this`, so the object has to stay where it is; its mutex already keeps it
  // from being copied or moved. The token route does not go through guarded(), so inject() has no
  // effect on it.
  FakeGraph() {
    server.on("POST", "/token", [this](const Recorded& r) { return token(r); });
    server.on("POST", "/v1.0/me/sendMail", [this](const Recorded& r) { return guarded(r, [&] { return send_mail(r); }); });
    server.on("POST", "/v1.0/me/messages", [this](const Recorded& r) { return guarded(r, [&] { return create(r); }); });
    server.on("*", "/v1.0/me/messages/*", [this](const Recorded& r) { return guarded(r, [&] { return on_message(r); }); });
    server.on("PUT", "/upload/*", [this](const Recorded& r) { return guarded(r, [&] { return put(r); }); });
  }

  std::string root() const { return server.url("/v1.0"); }

  // The default refresh token equals the one the fake first expects. With another value the first
  // refresh is refused as invalid_grant, which is how a test gets a sign-in that no longer works.
  mail::microsoft::MicrosoftAuth auth(std::string refresh = "r0") {
    mail::microsoft::MicrosoftAuth a;
    a.user = "ana@contoso.test";
    a.tokens = mail::microsoft::MsTokens::create(std::move(refresh));
    a.client = mail::microsoft::MsClient::create("app-id", mail::microsoft::MsEndpoints{.authorize_url = server.url("/authorize"),
                                                                          .token_url = server.url("/token"),
                                                                          .outlook_resource = "https://outlook.test",
                                                                          .graph_resource = "https://graph.test"})
                   .value();
    return a;
  }

  // The next requests whose path ends with `suffix` (and `method`) get
  // these replies instead, one each, in order.
  void inject(std::string method, std::string suffix, std::vector<Reply> replies) {
    std::lock_guard g(mutex_);
    for (auto& r : replies) injected_[{method, suffix}].push_back(std::move(r));
  }

  // Returns a copy made under the lock, so a test can go through it while the server is still
  // answering.
  std::vector<Delivered> delivered() const {
    std::lock_guard g(mutex_);
    return delivered_;
  }
  std::size_t sent_items() const {
    std::lock_guard g(mutex_);
    return delivered_.size();
  }
  std::size_t drafts() const {
    std::lock_guard g(mutex_);
    return drafts_.size();
  }
  // Counts refused refreshes as well, since the count goes up before the token is looked at.
  int token_requests() const { return token_requests_; }
  // Requests to Graph (the token endpoint left out), in order.
  std::vector<Recorded> graph_requests() const {
    std::vector<Recorded> out;
    for (auto& r : server.requests())
      if (r.path != "/token") out.push_back(r);
    return out;
  }
  // Adds up the bodies of all PUT requests, the refused and repeated ones included. A chunk sent
  // twice makes the sum larger than the file.
  std::size_t uploaded_bytes() const {
    std::size_t n = 0;
    for (auto& r : server.requests())
      if (r.method == "PUT") n += r.body.size();
    return n;
  }

 private:
  struct Draft {
    std::string mime;
    std::vector<Attachment> attachments;
  };
  // An upload under way. The length of attachment.bytes is also the offset at which the next chunk
  // must start, and `size` is the total the client declared.
  struct Session {
    std::string draft;
    Attachment attachment;
    std::size_t size = 0;
  };

  static Reply error(int status, const std::string& code, const std::string& message = "x") {
    return Reply::json(nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump(), status);
  }

  template <class F>
  Reply guarded(const Recorded& r, F handle) {
    {
      // The lock covers only the search for an injected reply. It must be released before handle()
      // runs, because the handlers lock the same mutex and would otherwise block forever.
      std::lock_guard g(mutex_);
      for (auto& [key, replies] : injected_) {
        if (replies.empty() || (key.first != "*" && key.first != r.method)) continue;
        // The length is compared first, since for a path shorter than the suffix the unsigned
        // subtraction would wrap round.
        if (r.path.size() < key.second.size() || r.path.compare(r.path.size() - key.second.size(), key.second.size(), key.second) != 0)
          continue;
        // The handler is skipped, so an injected reply changes no drafts, sessions or deliveries.
        Reply reply = std::move(replies.front());
        replies.pop_front();
        return reply;
      }
    }
    return handle();
  }

  // Takes the lock itself, so a handler has to call it before locking. Access tokens are never
  // removed: one from an earlier refresh stays valid, and expires_in is not enforced.
  bool authorized(const Recorded& r) {
    auto h = r.header("Authorization");
    std::lock_guard g(mutex_);
    return h && h->starts_with("Bearer ") && issued_.contains(h->substr(7));
  }

  Reply token(const Recorded& r) {
    ++token_requests_;
    std::string refresh, scope;
    for (auto& [k, v] : r.form_pairs()) {
      if (k == "refresh_token") refresh = v;
      if (k == "scope") scope = v;
    }
    std::lock_guard g(mutex_);
    // Only the latest refresh token is accepted. A refused request leaves it in place, so the
    // client can still come back with the right one.
    if (refresh != current_refresh_)
      return Reply::json(R"({"error":"invalid_grant","error_description":"AADSTS70000: The provided grant is invalid."})",
                         400);
    // Checked before the tokens rotate, so after this refusal the same refresh token still works
    // for a narrower scope.
    if (scope.find("Mail.ReadWrite") != std::string::npos && !read_write_granted)
      return Reply::json(
          R"({"error":"invalid_grant","error_description":"AADSTS65001: The user or administrator has not consented to use the application with ID 'app-id'. Send an interactive authorization request for this user and resource."})",
          400);
    // The first refresh, made with r0, gives the access token g1 and the refresh token r1; the
    // second has to use r1 and gives g2 and r2.
    std::string access = "g" + std::to_string(++issued_count_);
    issued_.insert({access, true});
    current_refresh_ = "r" + std::to_string(issued_count_);
    nlohmann::json answer = {{"access_token", access},     {"token_type", "Bearer"},       {"expires_in", 3600},
                             {"refresh_token", current_refresh_}, {"scope", scope}};
    return Reply::json(answer.dump());
  }

  std::optional<std::string> mime_of(const Recorded& r) {
    // The type must match exactly: a missing header or an added charset is refused. Callers answer
    // 400 for this and for bad Base64 alike.
    if (r.header("Content-Type") != "text/plain") return std::nullopt;
    return shared::encoding::base64_decode(r.body);
  }

  Reply send_mail(const Recorded& r) {
    if (!authorized(r)) return error(401, "InvalidAuthenticationToken");
    // The size is checked before decoding, so a body that is both too large and malformed gets
    // 413.
    if (r.body.size() > kRequestLimit) return error(413, "RequestEntityTooLarge");
    auto mime = mime_of(r);
    if (!mime) return error(400, "ErrorMimeContentInvalidBase64String");
    std::lock_guard g(mutex_);
    delivered_.push_back({std::move(*mime), {}, "sendMail"});
    return Reply::status_only(202);
  }

  Reply create(const Recorded& r) {
    if (!authorized(r)) return error(401, "InvalidAuthenticationToken");
    if (r.body.size() > kRequestLimit) return error(413, "RequestEntityTooLarge");
    auto mime = mime_of(r);
    if (!mime) return error(400, "ErrorMimeContentInvalidBase64String");
    std::lock_guard g(mutex_);
    // The id contains "/" and "=", so a client that puts it in a path without percent-encoding it
    // is likely to go wrong. The counter is shared with the upload sessions.
    std::string id = "AAMkAD/" + std::to_string(++ids_) + "=";
    drafts_[id] = Draft{std::move(*mime), {}};
    return Reply::json(nlohmann::json{{"id", id}, {"isDraft", true}}.dump(), 201);
  }

  // "/v1.0/me/messages/{id}[/attachments/createUploadSession | /send]"
  Reply on_message(const Recorded& r) {
    if (!authorized(r)) return error(401, "InvalidAuthenticationToken");
    // The path is decoded first, which brings back the slash inside the id. The action is
    // therefore cut off as a known ending; splitting at slashes would break the id.
    std::string rest = form_decode(r.path.substr(std::string("/v1.0/me/messages/").size()));
    std::string tail;
    for (std::string t : {"/attachments/createUploadSession", "/attachments", "/send"})
      if (tail.empty() && rest.ends_with(t)) {
        tail = t;
        rest.resize(rest.size() - t.size());
      }
    std::lock_guard g(mutex_);
    auto d = drafts_.find(rest);
    if (d == drafts_.end()) return error(404, "ErrorItemNotFound");
    if (r.method == "DELETE" && tail.empty()) {
      drafts_.erase(d);
      return Reply::status_only(204);
    }
    if (r.method != "POST") return error(405, "ErrorInvalidRequest");
    if (tail == "/send") {
      // Sending removes the draft, so a second send of the same id gets 404 and can't deliver it
      // twice.
      delivered_.push_back({d->second.mime, d->second.attachments, "draft"});
      drafts_.erase(d);
      return Reply::status_only(202);
    }
    if (tail.empty()) return error(400, "ErrorInvalidRequest");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (tail == "/attachments") {
      if (r.body.size() > kRequestLimit) return error(413, "RequestEntityTooLarge");
      if (j.is_discarded() || j.value("@odata.type", "") != "#microsoft.graph.fileAttachment")
        return error(400, "ErrorInvalidRequest");
      // A file of 3 MiB is already 4194304 bytes of Base64, the whole request limit. With the JSON
      // around it, it gets 413 and has to go through an upload session.
      auto bytes = shared::encoding::base64_decode(j.value("contentBytes", ""));
      if (!bytes) return error(400, "ErrorInvalidRequest");
      d->second.attachments.push_back({j.value("name", ""), j.value("contentType", ""), std::move(*bytes)});
      return Reply::json(R"({"id":"att"})", 201);
    }
    if (j.is_discarded() || !j.contains("AttachmentItem")) return error(400, "ErrorInvalidRequest");
    const auto& item = j["AttachmentItem"];
    // Upload sessions are for files of 3 MB to 150 MB.
    if (item.value("attachmentType", "") != "file" || !item.contains("size") || !item["size"].is_number_unsigned() ||
        item["size"].get<std::size_t>() < 3 * 1024 * 1024)
      return error(400, "ErrorInvalidRequest");
    std::string key = std::to_string(++ids_);
    // The session keeps the draft's id and not a pointer to it, since the draft may be sent or
    // deleted while the upload is under way.
    sessions_[key] = Session{rest, {item.value("name", ""), item.value("contentType", ""), {}}, item["size"].get<std::size_t>()};
    return Reply::json(nlohmann::json{{"uploadUrl", server.url("/upload/" + key + "?authtoken=preauth")},
                                      {"expirationDateTime", "2030-01-01T00:00:00Z"},
                                      {"nextExpectedRanges", {"0-"}}}
                           .dump(),
                       201);
  }

  Reply put(const Recorded& r) {
    // The upload URL carries its own right; a bearer token is refused.
    if (r.header("Authorization")) return error(401, "InvalidAuthenticationToken");
    if (r.body.size() > kRequestLimit) return error(413, "RequestEntityTooLarge");
    std::lock_guard g(mutex_);
    auto s = sessions_.find(r.path.substr(std::string("/upload/").size()));
    if (s == sessions_.end()) return error(404, "ErrorItemNotFound");
    auto range = r.header("Content-Range").value_or("");
    unsigned long long a = 0, b = 0, total = 0;
    // Chunks must follow one another without gap or overlap. For 5000000 bytes, "bytes
    // 0-4194303/5000000" needs a body of 4194304 bytes, and the next chunk must start at 4194304.
    // b < a is tested before b - a + 1, which would wrap round. A refused chunk changes nothing
    // and can be sent again.
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3 || total != s->second.size ||
        a != s->second.attachment.bytes.size() || b < a || b - a + 1 != r.body.size() || b >= total)
      return error(400, "InvalidContentRange", range);
    s->second.attachment.bytes += r.body;
    if (s->second.attachment.bytes.size() < total)
      return Reply::json(nlohmann::json{{"nextExpectedRanges", {std::to_string(b + 1)}}}.dump(), 200);
    auto d = drafts_.find(s->second.draft);
    // If the draft is gone by now, the bytes are dropped and the upload still ends with 201.
    if (d != drafts_.end()) d->second.attachments.push_back(std::move(s->second.attachment));
    // The finished session is removed, so a further PUT to its address gets 404.
    sessions_.erase(s);
    return Reply::status_only(201).with_header("Location", root() + "/me/messages/x/attachments/y");
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> injected_;
  // Only the presence of a token is looked up; the value is true for each one.
  std::map<std::string, bool> issued_;
  int issued_count_ = 0;
  // Must stay the same as the default argument of auth(), or the first refresh would be refused.
  std::string current_refresh_ = "r0";
  std::atomic<int> token_requests_{0};
  int ids_ = 0;
  std::map<std::string, Draft> drafts_;
  std::map<std::string, Session> sessions_;
  std::vector<Delivered> delivered_;
};

}  // namespace vrem::test
