#pragma once
// The mail account commands: the provider of an address, and the Google and
// Microsoft sign-ins that a new account starts from.
#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>

#include "commands/rows_fwd.hpp"
#include "mail/oauth/google_signin.hpp"
#include "mail/oauth/microsoft_signin.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::platform::shell {
class App;
}

namespace vrem::commands::mail {

// "google", "microsoft" or null; never fails.
asio::awaitable<std::optional<shared::mail::MailProvider>> mail_detect_provider(std::string email);

bool mail_google_available(const vrem::mail::google::GoogleState& state);
void mail_google_cancel(vrem::mail::google::GoogleState& state);
void mail_microsoft_cancel(vrem::mail::microsoft::MicrosoftState& state);

// Runs the browser sign-in and keeps the grant as a pending sign-in.
asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_google_sign_in(
    vrem::mail::google::GoogleState& state, vrem::mail::oauth::Opener opener, std::optional<std::string> login_hint,
    vrem::mail::oauth::SignInTimings timings = {});
asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_microsoft_sign_in(
    vrem::mail::microsoft::MicrosoftState& state, vrem::mail::oauth::Opener opener,
    std::optional<std::string> login_hint, vrem::mail::oauth::SignInTimings timings = {});

// The browser opener of the sign-in flows: hands the URL to the system's
// default handler and returns without waiting for the browser. Fails with
// the opener's text (a refused scheme, or the system's text of a launch
// that failed), which ends the sign-in at once.
vrem::mail::oauth::Opener browser_opener(platform::shell::App& app);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> account_rows();

}  // namespace vrem::commands::mail
