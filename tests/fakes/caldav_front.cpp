/*
 * Each request that reaches the fake HTTP server falls through to answer(), which tries the
 * watcher, the interceptor, the scripted routes and the home listing in that order, and forwards
 * what is left to Radicale. The setters change that behaviour while requests are being served, so
 * they and answer() share mutex_. The lock is not held while a callback runs or while Radicale is
 * being asked.
 */
#include "fakes/caldav_front.hpp"

#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace vrem::test {

namespace {

// For element text only: quotes stay as they are, so the result must not be placed inside an
// attribute.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes everything outside the unreserved characters, so an id stays one path segment:
// "a/b@c" becomes "a%2Fb%40c". The bytes are taken as unsigned char because isalnum is undefined
// for negative values, which UTF-8 bytes could otherwise give.
std::string encode(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// True for exactly one segment after the prefix. "/calendar/dav/ana/" leaves "ana/", whose first
// slash is its last character; "/calendar/dav/ana/events/" has an earlier slash and goes on to
// Radicale, and the bare prefix leaves nothing and is refused.
bool is_home(const Recorded& r) {
  constexpr std::string_view kDav = "/calendar/dav/";
  if (r.method != "PROPFIND" || !r.path.starts_with(kDav) || !r.path.ends_with("/")) return false;
  std::string_view rest = std::string_view(r.path).substr(kDav.size());
  return !rest.empty() && rest.find('/') == rest.size() - 1;
}

}  // namespace

// The handler keeps this pointer. http_ is declared last in the class and so destroyed first,
// before the members that answer() reads.
CalDavFront::CalDavFront(RadicalePeer& radicale) : radicale_(radicale) {
  http_.fallback([this](const Recorded& r) { return answer(r); });
}

// Reads the server's own request log, so requests answered by a script or an interceptor count as
// well. The marker is a plain, case-sensitive substring of the body.
std::size_t CalDavFront::count(std::string_view method, std::string_view marker) const {
  std::size_t n = 0;
  for (const auto& r : http_.requests())
    if (r.method == method && (marker.empty() || r.body.find(marker) != std::string::npos)) ++n;
  return n;
}

void CalDavFront::add_calendar(FrontCalendar calendar) {
  std::lock_guard lock(mutex_);
  calendars_.push_back(std::move(calendar));
}

void CalDavFront::clear_calendars() {
  std::lock_guard lock(mutex_);
  calendars_.clear();
}

// Passing nullopt brings the generated listing back. A scripted reply is sent even to a request
// without credentials.
void CalDavFront::script_home(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  home_reply_ = std::move(reply);
}

// Matches method and path exactly, and a second call for the same pair replaces the reply. It is
// looked up before the home, so a PROPFIND scripted on a home path wins over script_home().
void CalDavFront::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripted_[{method, path}] = std::move(reply);
}

void CalDavFront::unscript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  scripted_.erase({method, path});
}

// The caller must hold mutex_, as answer() does; locking it again here would deadlock, since
// std::mutex is not recursive.
Reply CalDavFront::home() const {
  std::string inner;
  for (const auto& c : calendars_) {
    std::string ok = "<d:resourcetype><d:collection/>" + std::string(c.calendar ? "<c:calendar/>" : "") +
                     "</d:resourcetype>";
    // Properties the calendar lacks are gathered here and reported in a second propstat with
    // status 404, which is how WebDAV tells "not set" from an empty value.
    std::string missing;
    if (c.name.empty()) missing += "<d:displayname/>";
    else ok += "<d:displayname>" + escape(c.name) + "</d:displayname>";
    if (c.color.empty()) missing += "<a:calendar-color/>";
    else ok += "<a:calendar-color>" + escape(c.color) + "</a:calendar-color>";
    ok += "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>" +
          std::string(c.writable ? "<d:privilege><d:write/></d:privilege>" : "") + "</d:current-user-privilege-set>";
    inner += "<d:response><d:href>/calendar/dav/" + encode(c.id) + "/events/</d:href><d:propstat><d:prop>" + ok +
             "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    if (!missing.empty())
      inner += "<d:propstat><d:prop>" + missing + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    inner += "</d:response>";
  }
  return Reply::text(R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
                     R"(xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:a="http://apple.com/ns/ical/">)" +
                         inner + "</d:multistatus>",
                     "application/xml; charset=utf-8", 207);
}

void CalDavFront::watch(std::function<void(const Recorded&)> watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(watcher);
}

void CalDavFront::intercept(std::function<std::optional<Reply>(const Recorded&)> interceptor) {
  std::lock_guard lock(mutex_);
  interceptor_ = std::move(interceptor);
}

void CalDavFront::rewrite_puts(bool on) {
  std::lock_guard lock(mutex_);
  rewrite_puts_ = on;
}

// Accepts LF or CRLF input and always writes CRLF, dropping empty lines. Each event loses its own
// LAST-MODIFIED and SEQUENCE and gets new ones just before END:VEVENT, so neither appears twice.
std::string CalDavFront::rewritten(std::string_view ics) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string out;
  bool in_event = false;
  for (std::size_t at = 0; at < ics.size();) {
    std::size_t end = ics.find('\n', at);
    if (end == std::string_view::npos) end = ics.size();
    std::string line(ics.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("PRODID:")) line = "PRODID:-//Google Inc//Google Calendar 70.9054//EN";
    // Limited to events, so a LAST-MODIFIED in a time zone block placed before them is kept.
    if (in_event && (line.starts_with("LAST-MODIFIED") || line.starts_with("SEQUENCE"))) continue;
    if (line == "BEGIN:VEVENT") in_event = true;
    if (line == "END:VEVENT") {
      out += std::string("LAST-MODIFIED:") + stamp + "\r\nSEQUENCE:1\r\n";
      in_event = false;
    }
    if (!line.empty()) out += line + "\r\n";
  }
  return out;
}

Reply CalDavFront::answer(const Recorded& r) {
  std::function<void(const Recorded&)> watcher;
  std::function<std::optional<Reply>(const Recorded&)> interceptor;
  bool rewrite = false;
  {
    // Copies the callbacks so they run unlocked and may call this front's setters. A route
    // scripted by the watcher already applies to the request it is seeing, while a change to
    // rewrite_puts applies from the next one.
    std::lock_guard lock(mutex_);
    watcher = watcher_;
    interceptor = interceptor_;
    rewrite = rewrite_puts_;
  }
  if (watcher) watcher(r);
  if (interceptor)
    if (auto own = interceptor(r)) return *own;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripted_.find({r.method, r.path}); it != scripted_.end()) return it->second;
    if (is_home(r)) {
      if (home_reply_) return *home_reply_;
      // The home asks for the user's own credentials, as the service does.
      if (!r.header("Authorization")) return Reply::status_only(401);
      return home();
    }
  }
  httplib::Client client(radicale_.host(), radicale_.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  httplib::Request req;
  req.method = r.method;
  req.path = r.target;
  // Only the forwarded copy is rewritten; the recorded request keeps the text the client sent.
  req.body = r.method == "PUT" && rewrite ? rewritten(r.body) : r.body;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // These describe the client's connection to the front, and the new client writes its own. A
    // copied Content-Length would also be wrong once a PUT body has been rewritten.
    if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
    req.headers.emplace(name, value);
  }
  auto res = client.send(req);
  // No response at all, such as a refused connection or a timeout, becomes a 502; error statuses
  // from Radicale pass through below.
  if (!res) return Reply::status_only(502);
  Reply out;
  out.status = res->status;
  out.body = res->body;
  for (const auto& [name, value] : res->headers) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Only these three headers reach the client; anything else Radicale sends is dropped, so a
    // test needing another header must have it added here.
    if (lower == "content-type" || lower == "etag" || lower == "location") out.headers.emplace_back(name, value);
  }
  return out;
}

}  // namespace vrem::test
