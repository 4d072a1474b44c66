#include "commands/google_oauth.hpp"

namespace vrem::commands::google_oauth {

shared::mail::GoogleOAuthInfo apply(const Settings& settings, GoogleState& mail, GoogleState& calendar) {
  auto effective = vrem::mail::google_oauth::effective(settings);
  mail.set_client(effective.client);
  calendar.set_client(effective.client);
  return effective.info;
}

shared::mail::GoogleOAuthInfo google_oauth_info(const Settings& settings) {
  return vrem::mail::google_oauth::effective(settings).info;
}

Result<shared::mail::GoogleOAuthInfo> google_oauth_save(const Settings& settings, GoogleState& mail,
                                                        GoogleState& calendar, std::string_view client_id,
                                                        std::string_view client_secret) {
  if (auto saved = vrem::mail::google_oauth::save(settings, client_id, client_secret); !saved)
    return fail(saved.error());
  return apply(settings, mail, calendar);
}

Result<shared::mail::GoogleOAuthInfo> google_oauth_clear(const Settings& settings, GoogleState& mail,
                                                         GoogleState& calendar) {
  if (auto cleared = vrem::mail::google_oauth::clear(); !cleared) return fail(cleared.error());
  return apply(settings, mail, calendar);
}

}  // namespace vrem::commands::google_oauth
