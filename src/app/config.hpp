#pragma once
// Built-in settings of the application, in one place. Each can be overridden
// by an environment variable (named beside it) so that tests can point every
// peer at loopback.
#include <string>
#include <string_view>

#include "shared/version.hpp"

namespace vrem::app::config {

inline constexpr std::string_view kProductName = "Vrem Client";
inline constexpr std::string_view kVersion = shared::kAppVersion;
inline constexpr std::string_view kIdentifier = "com.vrem.client";
inline constexpr std::string_view kDescription = "Vrem Client — Complemento AI para ERP";

struct Settings {
  std::string api_base_url;          // VREM_API_URL
  std::string update_endpoint;       // VREM_UPDATE_URL
  std::string update_public_key;     // VREM_UPDATE_PUBKEY (Base64 of a minisign public-key file)
  std::string google_client_id;      // VREM_GOOGLE_CLIENT_ID (empty: no built-in Google client)
  std::string google_client_secret;  // VREM_GOOGLE_CLIENT_SECRET
  std::string google_auth_url;       // VREM_GOOGLE_AUTH_URL
  std::string google_token_url;      // VREM_GOOGLE_TOKEN_URL
  std::string google_apis_url;       // VREM_GOOGLE_APIS_URL (Calendar API: this + "/calendar/v3")
  std::string google_caldav_url;     // VREM_GOOGLE_CALDAV_URL
  std::string google_calendar_web_url;  // VREM_GOOGLE_CALENDAR_WEB_URL (day links of the calendar view)
  std::string microsoft_client_id;   // VREM_MICROSOFT_CLIENT_ID (empty: no Microsoft client)
  std::string microsoft_login_url;   // VREM_MICROSOFT_LOGIN_URL (identity platform, "common" tenant)
  std::string graph_url;             // VREM_GRAPH_URL
  std::string openai_url;            // VREM_OPENAI_URL
  std::string anthropic_url;         // VREM_ANTHROPIC_URL
  std::string ollama_url;            // VREM_OLLAMA_URL
  std::string lm_studio_url;         // VREM_LMSTUDIO_URL

  // The Google Calendar API v3 base address.
  std::string google_calendar_api() const { return google_apis_url + "/calendar/v3"; }
};

// The built-in values, without any override.
Settings built_in();
// The built-in values with the VREM_* variables of the environment applied
// (a variable that is set, even to an empty text, replaces the value).
Settings from_environment();
// from_environment(), read once per process.
const Settings& settings();

}  // namespace vrem::app::config
