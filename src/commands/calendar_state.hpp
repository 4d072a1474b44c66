#pragma once
// The calendar's shared state, created once at start-up.
#include <atomic>
#include <string>
#include <string_view>

#include "calendar/google_api.hpp"
#include "calendar/vrem_api.hpp"
#include "mail/oauth/google_signin.hpp"
#include "platform/async.hpp"

namespace vrem::commands::calendar {

struct CalState {
  // `calendar_api`: the Calendar API v3 base address; `web_url`: the calendar
  // web application's, for the day links of events without one.
  CalState(std::string_view calendar_api, std::string web_url)
      : api(calendar_api, vrem::calendar::google_api::Options{.web_url = std::move(web_url)}) {}
  CalState(const CalState&) = delete;
  CalState& operator=(const CalState&) = delete;

  // The one Calendar API client, shared by the commands and the running sync.
  const vrem::calendar::google_api::CalendarApi api;
  // The calendar's own Google sign-in (no client until the setup hook applies one).
  vrem::mail::google::GoogleState google;
  // The sync lock: one round at a time for the whole process (one permit, only tried).
  platform::AsyncSemaphore sync_lock;
  // Set when the application quits: a running round stops at its next safe point.
  std::atomic<bool> stopping{false};

  // Set at start-up, before the first command: Google's CalDAV service
  // (scheme and host), the Google APIs address whose scheme and host begin
  // the calendar's OAuth scopes, the browser wait of the sign-in and the
  // ERP events client's timings of a sync.
  std::string caldav_url;
  std::string apis_url;
  vrem::mail::oauth::SignInTimings sign_in_timings{};
  vrem::calendar::vrem_api::Timings vrem_timings{};
};

}  // namespace vrem::commands::calendar
