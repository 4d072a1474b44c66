/*
 * Finds the mail provider of an address and runs, or cancels, the Google and Microsoft browser
 * sign-ins. The public functions take one provider's state, and the sign-ins also an opener and
 * timings, so they need neither the App nor the whole MailState. The wrappers in the unnamed
 * namespace pick the state out of MailState, build the opener from the App and are what the router
 * rows bind. A sign-in that succeeds leaves its grant in the provider's state and answers a handle
 * to it with the address and name.
 */
#include "commands/mail/accounts.hpp"

#include "commands/mail/state.hpp"
#include "commands/rows.hpp"
#include "mail/accounts/detect.hpp"
#include "platform/shell.hpp"

namespace vrem::commands::mail {

namespace google = vrem::mail::google;
namespace microsoft = vrem::mail::microsoft;
namespace oauth = vrem::mail::oauth;

asio::awaitable<std::optional<shared::mail::MailProvider>> mail_detect_provider(std::string email) {
  co_return co_await vrem::mail::detect::provider_for_email(std::move(email));
}

bool mail_google_available(const google::GoogleState& state) { return state.has_client(); }
void mail_google_cancel(google::GoogleState& state) { state.cancel(); }
void mail_microsoft_cancel(microsoft::MicrosoftState& state) { state.cancel(); }

asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_google_sign_in(google::GoogleState& state,
                                                                        oauth::Opener opener,
                                                                        std::optional<std::string> login_hint,
                                                                        oauth::SignInTimings timings) {
  // An asio awaitable cannot be copied, so the named flow has to be moved into the co_await that
  // runs it.
  auto flow = google::sign_in(state, std::move(opener), std::move(login_hint), google::mail_scopes(), timings);
  auto grant = co_await std::move(flow);
  if (!grant) co_return fail(grant.error());
  // The grant is passed as an lvalue because its address and name are still read for the answer.
  // When it cannot be kept, the whole sign-in fails even though the browser part went through.
  auto session = state.put_pending(*grant);
  if (!session) co_return fail(session.error());
  co_return shared::mail::GoogleSignIn{*session, grant->email, grant->name};
}

asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_microsoft_sign_in(microsoft::MicrosoftState& state,
                                                                           oauth::Opener opener,
                                                                           std::optional<std::string> login_hint,
                                                                           oauth::SignInTimings timings) {
  auto flow = microsoft::sign_in(state, std::move(opener), std::move(login_hint), timings);
  auto grant = co_await std::move(flow);
  if (!grant) co_return fail(grant.error());
  auto session = state.put_pending(*grant);
  if (!session) co_return fail(session.error());
  // Microsoft shares the GoogleSignIn answer type, so a caller cannot tell the provider from the
  // type and has to remember which command it called.
  co_return shared::mail::GoogleSignIn{*session, grant->email, grant->name};
}

// The opener holds a bare pointer to the App, and so does each copy of it: the App must outlive
// the sign-in the opener was given to.
oauth::Opener browser_opener(platform::shell::App& app) {
  platform::shell::App* shell = &app;
  return [shell](const std::string& url) -> Status { return shell->open_url(url); };
}

// ---- router rows -----------------------------------------------------------

namespace {

void microsoft_cancel(MailState& state) { mail_microsoft_cancel(state.microsoft); }
// Not a coroutine: it returns the awaitable of the public function, which takes the opener and the
// hint by value, so nothing local to this wrapper is needed once it returns. The provider state
// goes by reference and must outlive the sign-in. The timings stay at their default.
asio::awaitable<Result<shared::mail::GoogleSignIn>> microsoft_sign_in(platform::shell::App& app, MailState& state,
                                                                      std::optional<std::string> login_hint) {
  return mail_microsoft_sign_in(state.microsoft, browser_opener(app), std::move(login_hint));
}
void google_cancel(MailState& state) { mail_google_cancel(state.google); }
asio::awaitable<Result<shared::mail::GoogleSignIn>> google_sign_in(platform::shell::App& app, MailState& state,
                                                                   std::optional<std::string> login_hint) {
  return mail_google_sign_in(state.google, browser_opener(app), std::move(login_hint));
}
bool google_available(MailState& state) { return mail_google_available(state.google); }

// The strings after a command's name are the keys of its arguments in parameter order; App and
// MailState parameters get none. So microsoft_sign_in(app, state, login_hint) lists just
// "loginHint". Functions that return an awaitable go through task, plain ones through at_once.
constexpr rows::Command kRows[] = {
    rows::task<&mail_detect_provider>("mail_detect_provider", "email"),
    rows::at_once<&microsoft_cancel>("mail_microsoft_cancel"),
    rows::task<&microsoft_sign_in>("mail_microsoft_sign_in", "loginHint"),
    rows::at_once<&google_cancel>("mail_google_cancel"),
    rows::task<&google_sign_in>("mail_google_sign_in", "loginHint"),
    rows::at_once<&google_available>("mail_google_available"),
};

}  // namespace

std::span<const rows::Command> account_rows() { return kRows; }

}  // namespace vrem::commands::mail
