#pragma once
// A small front before Radicale that stands in for Google's CalDAV service:
// Radicale lists only the primary calendar under a user's home, so the front
// answers the home PROPFIND ("/calendar/dav/{user}/") with the calendars the
// test declares, answers scripted routes, and passes everything else to
// Radicale (credentials included). Every request is recorded. With
// rewrite_puts(true) it rewrites each PUT's resource as Google's service
// does before Radicale stores it (its own PRODID, a SEQUENCE and a
// LAST-MODIFIED of the moment), so that what is read back is never the
// text written and every write changes the ETag.
//
//   test::RadicalePeer radicale{{.users = {{"ana@example.com", "pw"}}, .rights = "authenticated"}};
//   test::CalDavFront front{radicale};
//   front.add_calendar({.id = "team", .name = "Equipe"});
//   CalDav dav{front.url(), "ana@example.com", "pw"};
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "support/peers.hpp"

namespace vrem::test {

struct FrontCalendar {
  std::string id;
  std::string name{};        // "" leaves the display name out
  std::string color{};       // "" leaves the colour out (a 404 propstat)
  bool writable = true;
  bool calendar = true;      // false: a plain collection
};

class CalDavFront {
 public:
  explicit CalDavFront(RadicalePeer& radicale);

  std::string url(std::string_view path = "") const { return http_.url(path); }
  FakeHttp& http() { return http_; }
  std::vector<Recorded> requests() const { return http_.requests(); }
  // Requests with this method (and, when given, a body holding `marker`).
  std::size_t count(std::string_view method, std::string_view marker = "") const;
  void clear() { http_.clear(); }

  // Listed, in order, under every user's home.
  void add_calendar(FrontCalendar calendar);
  void clear_calendars();
  // The home PROPFIND answered this way instead (until cleared).
  void script_home(std::optional<Reply> reply);
  // Answers requests of that method and path this way instead of Radicale's (until unscripted).
  void script(const std::string& method, const std::string& path, Reply reply);
  void unscript(const std::string& method, const std::string& path);
  // Sees every request first, before it is answered (empty: none).
  void watch(std::function<void(const Recorded&)> watcher);
  // Answers a request itself when it returns a reply (after the watcher,
  // before the scripted routes); none passes it on. Empty: none.
  void intercept(std::function<std::optional<Reply>(const Recorded&)> interceptor);
  void rewrite_puts(bool on);
  // A PUT's resource as the service stores it.
  static std::string rewritten(std::string_view ics);

 private:
  Reply answer(const Recorded& r);
  Reply home() const;

  RadicalePeer& radicale_;
  mutable std::mutex mutex_;
  std::vector<FrontCalendar> calendars_;
  std::optional<Reply> home_reply_;
  std::map<std::pair<std::string, std::string>, Reply> scripted_;
  std::function<void(const Recorded&)> watcher_;
  std::function<std::optional<Reply>(const Recorded&)> interceptor_;
  bool rewrite_puts_ = false;
  FakeHttp http_;
};

}  // namespace vrem::test
