#pragma once
// The Google and Microsoft sign-in commands of the mail area.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "mail/oauth/google_signin.hpp"
#include "mail/oauth/microsoft_signin.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

bool mail_google_available(const vrem::mail::google::GoogleState& state);
void mail_google_cancel(vrem::mail::google::GoogleState& state);
void mail_microsoft_cancel(vrem::mail::microsoft::MicrosoftState& state);

// Runs the browser sign-in and keeps the grant as a pending sign-in.
asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_google_sign_in(
    vrem::mail::google::GoogleState& state, vrem::mail::google::Opener opener, std::optional<std::string> login_hint,
    vrem::mail::google::SignInTimings timings = {});
asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_microsoft_sign_in(
    vrem::mail::microsoft::MicrosoftState& state, vrem::mail::google::Opener opener,
    std::optional<std::string> login_hint, vrem::mail::google::SignInTimings timings = {});

}  // namespace vrem::commands::mail
