/*
 * Builds the settings the application runs with: fixed defaults, then the environment laid over
 * them field by field, then one copy kept for the whole process. Each step calls the one before
 * it. built_in reads nothing from outside, from_environment reads afresh on each call, and
 * settings keeps answering from its first reading.
 */
#include "app/config.hpp"

#include <cstdlib>

namespace vrem::app::config {

Settings built_in() {
  // The client ids and the Google client secret get no value here, so they stay empty unless the
  // environment supplies them.
  Settings s;
  s.api_base_url = "https://api.vrem.app";
  s.update_endpoint = "https://downloads.vrem.app/downloads/update.json";
  s.update_public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEI2QUZBMzY0NTcxQjMxQwpSV1FjczNGRk52cHFTMnpuaGdYV1lIL3NQ"
      "MmtlTHJRVkx1b3FxcE4zUFVXWnB1SjFOVnVGajZXego=";
  s.google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  s.google_token_url = "https://oauth2.googleapis.com/token";
  s.google_apis_url = "https://www.googleapis.com";
  s.google_caldav_url = "https://www.google.com";
  s.google_calendar_web_url = "https://calendar.google.com";
  s.microsoft_login_url = "https://login.microsoftonline.com/common";
  s.graph_url = "https://graph.microsoft.com/v1.0";
  s.openai_url = "https://api.openai.com";
  s.anthropic_url = "https://api.anthropic.com";
  s.ollama_url = "http://localhost:11434";
  s.lm_studio_url = "http://localhost:1234/v1";
  return s;
}

Settings from_environment() {
  Settings s = built_in();
  struct Var {
    const char* name;
    std::string Settings::*field;
  };
  // Each row ties a variable to a member pointer, so the loop below can fill any field; a field
  // without a row cannot be overridden.
  static constexpr Var vars[] = {
      {"VREM_API_URL", &Settings::api_base_url},
      {"VREM_UPDATE_URL", &Settings::update_endpoint},
      {"VREM_UPDATE_PUBKEY", &Settings::update_public_key},
      {"VREM_GOOGLE_CLIENT_ID", &Settings::google_client_id},
      {"VREM_GOOGLE_CLIENT_SECRET", &Settings::google_client_secret},
      {"VREM_GOOGLE_AUTH_URL", &Settings::google_auth_url},
      {"VREM_GOOGLE_TOKEN_URL", &Settings::google_token_url},
      {"VREM_GOOGLE_APIS_URL", &Settings::google_apis_url},
      {"VREM_GOOGLE_CALDAV_URL", &Settings::google_caldav_url},
      {"VREM_GOOGLE_CALENDAR_WEB_URL", &Settings::google_calendar_web_url},
      {"VREM_MICROSOFT_CLIENT_ID", &Settings::microsoft_client_id},
      {"VREM_MICROSOFT_LOGIN_URL", &Settings::microsoft_login_url},
      {"VREM_GRAPH_URL", &Settings::graph_url},
      {"VREM_OPENAI_URL", &Settings::openai_url},
      {"VREM_ANTHROPIC_URL", &Settings::anthropic_url},
      {"VREM_OLLAMA_URL", &Settings::ollama_url},
      {"VREM_LMSTUDIO_URL", &Settings::lm_studio_url},
  };
  for (const auto& v : vars)
    if (const char* value = std::getenv(v.name)) s.*v.field = value;
  return s;
}

const Settings& settings() {
  // Set up by the first call, even when several threads race for it; a variable changed after that
  // is not noticed.
  static const Settings s = from_environment();
  return s;
}

}  // namespace vrem::app::config
