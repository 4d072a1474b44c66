/*
 * Puts the Google and Microsoft sign-ins behind mail commands. Both run the provider's flow, park
 * the resulting grant in that provider's state and answer with a session id, the address and the
 * name. The grant itself is not in the answer: a later save or test of the account names it by the
 * session id.
 */
#include "commands/mail_oauth.hpp"

namespace vrem::commands::mail {

namespace google = vrem::mail::google;
namespace microsoft = vrem::mail::microsoft;

bool mail_google_available(const google::GoogleState& state) { return state.has_client(); }
void mail_google_cancel(google::GoogleState& state) { state.cancel(); }
void mail_microsoft_cancel(microsoft::MicrosoftState& state) { state.cancel(); }

// `state` is held by reference across the whole sign-in, so it must outlive the coroutine.
asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_google_sign_in(google::GoogleState& state,
                                                                        google::Opener opener,
                                                                        std::optional<std::string> login_hint,
                                                                        google::SignInTimings timings) {
  auto flow = google::sign_in(state, std::move(opener), std::move(login_hint), google::mail_scopes(), timings);
  auto grant = co_await std::move(flow);
  if (!grant) co_return fail(grant.error());
  // The grant is passed without a move because its address and name are still read for the answer.
  auto session = state.put_pending(*grant);
  if (!session) co_return fail(session.error());
  co_return shared::mail::GoogleSignIn{*session, grant->email, grant->name};
}

// Answers in the same `GoogleSignIn` shape, so the caller handles both providers alike; unlike the
// Google flow, no scopes are passed from here.
asio::awaitable<Result<shared::mail::GoogleSignIn>> mail_microsoft_sign_in(microsoft::MicrosoftState& state,
                                                                           google::Opener opener,
                                                                           std::optional<std::string> login_hint,
                                                                           google::SignInTimings timings) {
  auto flow = microsoft::sign_in(state, std::move(opener), std::move(login_hint), timings);
  auto grant = co_await std::move(flow);
  if (!grant) co_return fail(grant.error());
  auto session = state.put_pending(*grant);
  if (!session) co_return fail(session.error());
  co_return shared::mail::GoogleSignIn{*session, grant->email, grant->name};
}

}  // namespace vrem::commands::mail
