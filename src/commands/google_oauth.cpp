/*
 * Stores, clears or reports the user's Google OAuth client and keeps both sign-in states on the
 * client in force. A save or a clear changes what is stored first; only when that succeeds is the
 * client in force worked out again and handed to the mail and calendar states. The info query
 * reads the settings and touches neither state.
 */
#include "commands/google_oauth.hpp"

#include "commands/calendar_state.hpp"
#include "commands/mail/state.hpp"
#include "commands/rows.hpp"

namespace vrem::commands::google_oauth {

shared::mail::GoogleOAuthInfo apply(const Settings& settings, GoogleState& mail, GoogleState& calendar) {
  // Resolved once, so both states and the returned info come from the same lookup.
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
  // A failed save returns before apply, so both states keep the client they had.
  if (auto saved = vrem::mail::google_oauth::save(settings, client_id, client_secret); !saved)
    return fail(saved.error());
  return apply(settings, mail, calendar);
}

Result<shared::mail::GoogleOAuthInfo> google_oauth_clear(const Settings& settings, GoogleState& mail,
                                                         GoogleState& calendar) {
  // Clearing takes no settings; apply needs them to find the client that is in force afterwards.
  if (auto cleared = vrem::mail::google_oauth::clear(); !cleared) return fail(cleared.error());
  return apply(settings, mail, calendar);
}

// ---- router rows -----------------------------------------------------------

namespace {

// The commands act on both Google sign-in states, with the settings the
// mail state was made with.
using commands::calendar::CalState;
using commands::mail::MailState;

Result<shared::mail::GoogleOAuthInfo> clear(MailState& mail, CalState& cal) {
  return google_oauth_clear(mail.google_oauth, mail.google, cal.google);
}
Result<shared::mail::GoogleOAuthInfo> save(MailState& mail, CalState& cal, std::string client_id,
                                           std::string client_secret) {
  return google_oauth_save(mail.google_oauth, mail.google, cal.google, client_id, client_secret);
}
shared::mail::GoogleOAuthInfo info(MailState& mail) { return google_oauth_info(mail.google_oauth); }

// The argument names stand in the order of save's string parameters. Both are strings, so a swap
// would still compile.
constexpr rows::Command kRows[] = {
    rows::at_once<&clear>("google_oauth_clear"),
    rows::at_once<&save>("google_oauth_save", "clientId", "clientSecret"),
    rows::at_once<&info>("google_oauth_info"),
};

}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::google_oauth
