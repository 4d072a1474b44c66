#pragma once
// The calendar commands: one sync round on request, the two ways to connect
// (a Google sign-in of the calendar's own, or a mail account's address and
// app password over CalDAV), the dedicated calendar's choice, the status,
// the events of the shown calendars, and disconnecting. Every command but
// `cal_google_cancel` starts from `current`, the signed-in identity's
// profile. Errors are texts for the user.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "api/rest_client.hpp"
#include "calendar/caldav.hpp"
#include "calendar/store.hpp"
#include "commands/calendar_state.hpp"
#include "commands/rows_fwd.hpp"
#include "mail/error.hpp"
#include "mail/oauth/token.hpp"
#include "platform/shell.hpp"
#include "shared/calendar.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::commands::calendar {

using shared::calendar::CalendarSyncStatus;
using shared::calendar::GoogleCalendar;
using shared::calendar::GoogleEvent;
using shared::calendar::SyncReport;
using shared::calendar::SyncScope;
using vrem::calendar::CalProfile;
using vrem::calendar::caldav::CalDav;

inline constexpr std::string_view kConnectFirst = "Conecte o Google Agenda primeiro.";

// The signed-in identity's profile key, tenant name and stored profile.
struct Current {
  std::string key;
  std::string tenant;
  std::optional<CalProfile> profile;
};
Result<Current> current(platform::shell::App& app);

// How a profile reaches its calendar: a Google token source (Calendar API
// mode) or a CalDAV client (mode "caldav").
using Backend = std::variant<::vrem::mail::auth::GoogleAuth, CalDav>;
asio::awaitable<Result<Backend>> backend(CalState& cal, std::string key, const CalProfile& profile);
// The CalDAV client on Google's calendar server, logged in with the mail
// account's own address and its app password: only for a password account
// whose IMAP and SMTP hosts are Google's, when the keychain holds a password
// given for that account's kind and hosts; "A senha de app da conta de
// e-mail não foi encontrada." otherwise, with nothing sent.
asio::awaitable<Result<CalDav>> dav_for(const CalState& cal, shared::mail::MailAccount account);

// The report of a round that could not start; sets the profile's `last_error`.
SyncReport failed(CalProfile& profile, std::string text);
// The text of a failed Google token renewal.
std::string token_error(const ::vrem::mail::MailError& error);

// One Calendar API operation with the profile's access token, renewed once
// (forced) only when the operation fails with ApiError::Auth.
template <class T>
using TokenOp = std::function<asio::awaitable<vrem::calendar::google_api::ApiResult<T>>(std::string token)>;
template <class T>
asio::awaitable<Result<T>> with_token(const ::vrem::mail::auth::GoogleAuth& auth, TokenOp<T> op) {
  auto token = co_await auth.access_token(false);
  if (!token) co_return fail(token_error(token.error()));
  auto got = co_await op(*token);
  if (!got && got.error().kind == vrem::calendar::google_api::ApiError::Kind::Auth) {
    token = co_await auth.access_token(true);
    if (!token) co_return fail(token_error(token.error()));
    got = co_await op(*token);
  }
  if (!got) co_return fail(got.error().message());
  co_return std::move(*got);
}

// The account's calendars with `writable` set, in the server's order.
asio::awaitable<Result<std::vector<GoogleCalendar>>> calendars(CalState& cal, const Backend& backend);
// The status of a stored profile; problems go into `last_error`.
asio::awaitable<CalendarSyncStatus> status_of(CalState& cal, std::string key, CalProfile profile);

// The calendar's OAuth scope text: "openid email profile" and the three
// calendar scopes on the scheme and host of `apis_url`.
std::string scope_text(std::string_view apis_url);

// ---- commands ------------------------------------------------------------------

// At quit: asks a running sync round to stop at its next safe point and
// waits for it to end, at most `within`. Answers whether none runs any more.
bool settle_sync(CalState& cal, std::chrono::milliseconds within);

asio::awaitable<Result<SyncReport>> cal_sync_now(platform::shell::App& app, const api::RestClient& client,
                                                 CalState& cal, SyncScope scope);
asio::awaitable<Result<CalendarSyncStatus>> cal_google_connect(platform::shell::App& app, CalState& cal,
                                                               std::optional<std::string> login_hint);
asio::awaitable<Result<CalendarSyncStatus>> cal_google_connect_mail(platform::shell::App& app, CalState& cal,
                                                                    std::string account_id);
asio::awaitable<Result<CalendarSyncStatus>> cal_google_set_dedicated(platform::shell::App& app, CalState& cal,
                                                                     std::string calendar_id);
void cal_google_cancel(CalState& cal);
asio::awaitable<Result<CalendarSyncStatus>> cal_google_status(platform::shell::App& app, CalState& cal);
asio::awaitable<Result<std::vector<GoogleEvent>>> cal_google_events(platform::shell::App& app, CalState& cal,
                                                                    std::string time_min, std::string time_max);
Status cal_google_set_shown(platform::shell::App& app, std::string calendar_id, bool shown);
Result<CalendarSyncStatus> cal_google_disconnect(platform::shell::App& app, CalState& cal);

// The nine rows of the router.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::calendar
