#pragma once
// The user's Google OAuth client commands, and `apply`, which puts the client
// in force into both Google sign-in states (the mail area's and the calendar's).
#include <string_view>

#include "commands/rows_fwd.hpp"
#include "mail/oauth/google_oauth.hpp"
#include "mail/oauth/google_signin.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::commands::google_oauth {

using vrem::mail::google::GoogleState;
using vrem::mail::google_oauth::Settings;

// Never fails.
shared::mail::GoogleOAuthInfo apply(const Settings& settings, GoogleState& mail, GoogleState& calendar);

shared::mail::GoogleOAuthInfo google_oauth_info(const Settings& settings);
Result<shared::mail::GoogleOAuthInfo> google_oauth_save(const Settings& settings, GoogleState& mail,
                                                        GoogleState& calendar, std::string_view client_id,
                                                        std::string_view client_secret);
Result<shared::mail::GoogleOAuthInfo> google_oauth_clear(const Settings& settings, GoogleState& mail,
                                                         GoogleState& calendar);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::google_oauth
