/*
 * Ties a user's stored calendar profile to Google Calendar, reached either through OAuth and the
 * calendar API or through CalDAV with a mail account's app password, and runs the sync rounds
 * between that calendar and the ERP. Commands that work on a profile derive its key from the
 * session identity, load it, and turn it into a Backend for the listing, the event view or the
 * round. Network waits happen without the profile lock: a command that changes the profile
 * afterwards takes store::lock(), loads the profile again and applies its change to that copy.
 * Commands that end in status_of release the lock first, since status_of goes to the network.
 */
#include "commands/calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "calendar/ics.hpp"
#include "calendar/service.hpp"
#include "calendar/sync.hpp"
#include "calendar/vrem_api.hpp"
#include "commands/identity.hpp"
#include "commands/mail/accounts.hpp"
#include "commands/rows.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/oauth/google_signin.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"
#include "shared/presets.hpp"
#include "shared/text.hpp"

namespace vrem::commands::calendar {

namespace store = vrem::calendar::store;
namespace service = vrem::calendar::service;
namespace google_api = vrem::calendar::google_api;
namespace caldav = vrem::calendar::caldav;
using google_api::ApiError;
using ::vrem::mail::auth::GoogleAuth;

namespace {

// Written into profile.mode by cal_google_connect_mail and read back by caldav_mode; with another
// text here, CalDAV profiles already saved would be taken for OAuth ones.
constexpr std::string_view kCalDavMode = "caldav";
constexpr const char* kNoAppPassword = "A senha de app da conta de e-mail não foi encontrada.";
constexpr const char* kSignInAgain = "Entre no Vrem de novo para sincronizar a agenda.";
constexpr const char* kMissingScopes =
    "Você não marcou todas as permissões da agenda. Conecte de novo e marque as três opções do Google Agenda.";
// Compared against, not shown: token_error looks for exactly this text, so it has to stay byte for
// byte equal to the message it is meant to catch.
constexpr const char* kMailRevoked =
    "A autorização do Google expirou ou foi revogada. Edite a conta e clique em “Reconectar com Google”.";

// Any other mode, the default one included, means OAuth; cal_google_connect relies on this and
// leaves the mode unset.
bool caldav_mode(const CalProfile& p) { return p.mode == kCalDavMode; }

// "https://host:port" of an address: what comes before its path.
std::string origin_part(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto path = url.find_first_of("/?#", from);
  return std::string(url.substr(0, path));
}

std::vector<std::string> calendar_scopes(std::string_view apis_url) {
  const std::string host = origin_part(apis_url);
  return {host + "/auth/calendar.app.created", host + "/auth/calendar.calendarlist.readonly",
          host + "/auth/calendar.events.readonly"};
}

// The status without a profile: everything but `available` keeps its default. Both a status query
// before any connection and a finished disconnect answer with it.
CalendarSyncStatus empty_status(const CalState& cal) {
  CalendarSyncStatus s;
  s.available = cal.google.has_client();
  return s;
}

// The pairing state begun afresh.
void reset_pairing(CalProfile& p) {
  // These four describe one particular calendar, so they are dropped together when the profile
  // moves to another; a leftover pairing would point at an event the new calendar does not hold.
  // `last_error` is not part of this, and the caller clears it itself.
  p.sync_token.reset();
  p.vrem_mark.clear();
  p.map.clear();
  p.last_sync.clear();
}

}  // namespace

std::string scope_text(std::string_view apis_url) {
  std::string out = "openid email profile";
  for (const auto& s : calendar_scopes(apis_url)) out += " " + s;
  return out;
}

// ---------------------------------------------------------------- shared helpers

namespace {

// The profile of an identity read from the session.
Result<Current> current_of(Result<vrem::calendar::SessionIdentity> who) {
  // A failed identity passes through before the store is touched. A user who has not connected is
  // no failure: the load succeeds and `profile` is empty, so callers must test it before use.
  if (!who) return fail(std::move(who.error()));
  Current out;
  // Database and user together, as in "erp1:42", so that user 42 of another database has a profile
  // of its own. The same key names the refresh token and the slot of the cached access token.
  out.key = fmt::format("{}:{}", who->database, who->user_id);
  out.tenant = who->tenant_name;
  auto loaded = store::load(out.key);
  if (!loaded) return fail(std::move(loaded.error()));
  out.profile = std::move(*loaded);
  return out;
}

}  // namespace

// Takes no lock itself. A caller that saves what it got here must already hold store::lock(), as
// cal_google_set_shown does, or load again under the lock before writing.
Result<Current> current(platform::shell::App& app) {
  return current_of(store::session_identity(identity::active_secondary_info(app)));
}

asio::awaitable<Result<CalDav>> dav_for(const CalState& cal, shared::mail::MailAccount account) {
  // A mail account's app password goes to Google's calendar server only: for
  // an account of Google's own mail servers, under that account's address,
  // and only when it was given for this very account as the list names it
  // now (never an OAuth token that an edited list calls a password, nor a
  // password given for other hosts).
  if (account.auth != shared::mail::MailAuth::Password) co_return fail(kNoAppPassword);
  // Hosts and address are read before the account is moved into held_secret; afterwards `account`
  // is a moved-from object. Both the IMAP and the SMTP host must be Google's: one of the two is
  // not enough.
  const auto hosts = ::vrem::mail::accounts::binding_of(account);
  const auto [google_imap, google_smtp] = shared::mail::google_servers();
  if (hosts.imap_host != google_imap.host || hosts.smtp_host != google_smtp.host) co_return fail(kNoAppPassword);
  std::string address(shared::text::trim_unicode(account.email));
  auto held = co_await ::vrem::mail::accounts::held_secret(std::move(account));
  if (!held) co_return fail(std::move(held.error()));
  // A secret not bound to this account and an empty one give the same text as a missing password.
  // Only a failed read, handled above, reports its own error.
  if (held->fit != ::vrem::mail::accounts::HeldSecret::Fit::Bound || held->secret.empty()) co_return fail(kNoAppPassword);
  co_return CalDav{cal.caldav_url, std::move(address), std::move(held->secret)};
}

// Built anew for each command, so a mail account that was deleted or edited since the last one is
// noticed here. The CalDAV branch finds the account by the id kept in the profile; the OAuth
// branch joins the stored refresh token, the key's token slot and the OAuth client. `cal` and
// `profile` are references and must outlive the wait.
asio::awaitable<Result<Backend>> backend(CalState& cal, std::string key, const CalProfile& profile) {
  if (caldav_mode(profile)) {
    auto list = co_await ::vrem::mail::accounts::load();
    if (!list) co_return fail(std::move(list.error()));
    auto account = std::find_if(list->begin(), list->end(), [&](const auto& a) { return a.id == profile.mail_account_id; });
    // A deleted account took its app password with it.
    if (account == list->end()) co_return fail(kNoAppPassword);
    auto dav = co_await dav_for(cal, std::move(*account));
    if (!dav) co_return fail(std::move(dav.error()));
    co_return Backend{std::move(*dav)};
  }
  auto refresh = co_await platform::run_blocking([key] { return store::refresh_token(key); });
  if (!refresh) co_return fail(std::move(refresh.error()));
  // The same slot that cal_google_connect seeds with a fresh access token, and that disconnecting
  // or changing to CalDAV forgets.
  auto slot = cal.google.slot(key);
  auto client = cal.google.client();
  if (!client) co_return fail(std::move(client.error()));
  co_return Backend{GoogleAuth{profile.email, std::move(*refresh), std::move(slot), std::move(*client)}};
}

// Turns a failure before the round into an ordinary report. The text goes to `last_error`, which
// cal_sync_now then saves, and to the report; it is copied first because the second use moves it.
// The paired ids are still listed, so events synced earlier do not look unsynced just because this
// round could not start.
SyncReport failed(CalProfile& profile, std::string text) {
  profile.last_error = text;
  SyncReport r;
  r.errors.push_back(std::move(text));
  for (const auto& [id, entry] : profile.map) r.synced_event_ids.push_back(id);
  return r;
}

// The mail wording tells the user to edit the mail account, which does not help a calendar
// connection, so it is exchanged for the calendar's own authorization text. Other errors keep
// their text.
std::string token_error(const ::vrem::mail::MailError& error) {
  if (error.message == kMailRevoked) return ApiError::auth().message();
  return error.text();
}

// Both ways end in one list with `writable` filled in, which cal_google_set_dedicated later
// depends on. CalDAV delivers the flag beside each calendar; the API delivers a role, of which
// only "owner" and "writer" count, so a "reader" calendar comes out as not writable.
asio::awaitable<Result<std::vector<GoogleCalendar>>> calendars(CalState& cal, const Backend& backend) {
  std::vector<GoogleCalendar> out;
  if (const auto* dav = std::get_if<CalDav>(&backend)) {
    auto listed = co_await dav->calendars();
    if (!listed) co_return fail(listed.error().message());
    for (auto& [c, writable] : *listed) {
      c.writable = writable;
      out.push_back(std::move(c));
    }
    co_return out;
  }
  const auto& auth = std::get<GoogleAuth>(backend);
  const google_api::CalendarApi& api = cal.api;
  // The operation receives its token as an argument rather than capturing one, so that with_token
  // can run it again with a renewed token.
  auto listed = co_await with_token<std::vector<std::pair<GoogleCalendar, std::string>>>(
      auth, [&api](std::string token) { return api.calendars(std::move(token)); });
  if (!listed) co_return fail(std::move(listed.error()));
  for (auto& [c, role] : *listed) {
    c.writable = role == "owner" || role == "writer";
    out.push_back(std::move(c));
  }
  co_return out;
}

// Never fails its caller: when the backend or the listing fails, the status still says connected,
// carries the stored email and last sync, and has the reason in `last_error` with an empty
// calendar list. What is found here replaces the stored `last_error` only in the returned status;
// nothing is saved.
asio::awaitable<CalendarSyncStatus> status_of(CalState& cal, std::string key, CalProfile profile) {
  CalendarSyncStatus s;
  s.available = cal.google.has_client();
  s.connected = true;
  s.email = profile.email;
  s.last_sync = profile.last_sync;
  s.last_error = profile.last_error;
  s.via_mail = caldav_mode(profile);
  auto way = co_await backend(cal, key, profile);
  if (!way) {
    s.last_error = std::move(way.error());
    co_return s;
  }
  auto listed = co_await calendars(cal, *way);
  if (!listed) {
    s.last_error = std::move(listed.error());
    co_return s;
  }
  auto marked = service::mark(std::move(*listed), profile);
  // An empty id means that no calendar has been chosen yet, which is not reported as an error.
  // Otherwise the checks run from weaker to stronger: the unfit text replaces the stored error,
  // and a calendar missing from the listing replaces both.
  if (!profile.calendar_id.empty()) {
    if (s.via_mail)
      if (auto unfit = service::unfit_for_vrem(profile.calendar_id, profile.email)) s.last_error = std::move(*unfit);
    // service::mark sets `dedicated` on the listed calendars, so when the chosen one has
    // disappeared from the account no entry carries the flag.
    bool listed_dedicated = std::any_of(marked.begin(), marked.end(), [](const auto& c) { return c.dedicated; });
    if (!listed_dedicated)
      s.last_error = s.via_mail ? fmt::format("A agenda “{}” não está mais no seu Google. Escolha outra.",
                                              profile.calendar_name)
                                : fmt::format("A agenda “{}” não está mais no seu Google. Desconecte e conecte de "
                                              "novo para recriá-la.",
                                              profile.calendar_name);
  }
  s.calendars = std::move(marked);
  co_return s;
}

// ---------------------------------------------------------------- cal_sync_now

namespace {

// Writes what a round changed into the stored profile of `key`: the pairings,
// and with `whole` the marks, `last_sync` and `last_error` too. Nothing is
// written when the profile was removed meanwhile or names another account,
// calendar or mode. Held from the load to the save, so that a disconnect or a
// change of the shown calendars landing meanwhile is neither undone nor lost.
Status keep_outcome(const std::string& key, const CalProfile& synced, bool whole) {
  auto profiles = store::lock();
  auto reloaded = store::load(key);
  if (!reloaded) return fail(std::move(reloaded.error()));
  // A mismatch returns success: the outcome belongs to a connection that no longer exists, and
  // writing it would bring back a removed profile or put foreign pairings into a new one.
  if (!*reloaded || (*reloaded)->email != synced.email || (*reloaded)->calendar_id != synced.calendar_id ||
      (*reloaded)->mode != synced.mode)
    return {};
  CalProfile keep = std::move(**reloaded);
  // Starting from the reloaded copy keeps fields a round does not own, such as `shown`. During a
  // round only the pairings are written; the marks wait for `whole`, so a process that ends midway
  // leaves the marks of the previous full save beside the newest pairings.
  keep.map = synced.map;
  if (whole) {
    keep.sync_token = synced.sync_token;
    keep.vrem_mark = synced.vrem_mark;
    keep.last_sync = synced.last_sync;
    keep.last_error = synced.last_error;
  }
  return store::save(key, keep);
}

}  // namespace

asio::awaitable<Result<SyncReport>> cal_sync_now(platform::shell::App& app, const api::RestClient& client,
                                                 CalState& cal, SyncScope scope) {
  // A second call does not queue; it returns an empty report as a success. The permit lives until
  // the coroutine ends, the final save included, and that is what settle_sync waits for.
  auto permit = cal.sync_lock.try_acquire();
  if (!permit) co_return SyncReport{};
  // The identity and the token are read in one step, before the profile is
  // chosen: identity changes set the token under the same lock, so no switch
  // pairs one user's profile and pairings with another's session.
  Result<vrem::calendar::SessionIdentity> who = fail("");
  std::optional<std::string> token;
  // The callback only reads `jwt`. It replaces the placeholder failure in `who` and copies the
  // token out, both while the client holds its lock.
  co_await client.change_jwt([&](std::optional<std::string>& jwt) {
    who = store::session_identity(identity::active_secondary_info(app));
    token = jwt;
  });
  // Copied out before `who` is moved into current_of. It is empty when the identity failed, but
  // then the next check returns before it is used.
  const std::string user_id = who ? who->user_id : std::string();
  auto now_current = current_of(std::move(who));
  if (!now_current) co_return fail(std::move(now_current.error()));
  auto& [key, tenant, stored] = *now_current;
  // No profile, no chosen calendar or an unfit one means there is nothing to sync, which is an
  // empty success. This stands before the token check, so that a user who never connected a
  // calendar is not asked to sign in again.
  if (!stored || stored->calendar_id.empty() || service::unfit_for_vrem(stored->calendar_id, stored->email))
    co_return SyncReport{};
  CalProfile profile = std::move(*stored);

  if (!token) co_return fail(kSignInAgain);
  // The user id comes from the session read above; from the caller's scope only the card ids are
  // taken over.
  SyncScope round_scope{user_id, std::move(scope.card_ids)};
  std::string base = co_await client.base_url();
  auto locale = co_await client.locale();
  vrem::calendar::vrem_api::VremApi vrem{base, *token, std::move(locale), cal.vrem_timings};
  const std::string now = vrem::calendar::model::rfc3339(vrem::calendar::model::now_utc());

  // The pairings reach the disk during the round too (after each event the
  // round creates in the ERP), so that a round cut short creates nothing twice.
  vrem::calendar::sync::RoundHooks hooks{
      .save_pairings = [&key](const CalProfile& p) { return keep_outcome(key, p, false); },
      .stop = [&cal] { return cal.stopping.load(); }};
  SyncReport report;
  auto way = co_await backend(cal, key, profile);
  if (!way) {
    // A backend failure does not end the command here. It becomes a report, and control still
    // reaches the final save, so the error survives in the stored profile.
    report = failed(profile, std::move(way.error()));
  } else if (auto* dav = std::get_if<CalDav>(&*way)) {
    caldav::DavDedicated side{*dav, profile.calendar_id};
    report = co_await vrem::calendar::sync::run(profile, round_scope, side, vrem, now, hooks);
  } else {
    const GoogleAuth& auth = std::get<GoogleAuth>(*way);
    // `false` accepts the cached token while it is still good; the `true` in `renew` below forces
    // a new one, since there the cached token has just been refused.
    auto access = co_await auth.access_token(false);
    if (!access) {
      report = failed(profile, token_error(access.error()));
    } else {
      // A token that ends or is refused mid-round is renewed (forced) once
      // per refusal; only a renewal refused gives the reconnect text.
      google_api::Renew renew = [&auth]() -> asio::awaitable<Result<std::string>> {
        auto fresh = co_await auth.access_token(true);
        if (!fresh) co_return fail(token_error(fresh.error()));
        co_return std::move(*fresh);
      };
      google_api::Dedicated side{cal.api, std::move(*access), profile.calendar_id, std::move(renew)};
      report = co_await vrem::calendar::sync::run(profile, round_scope, side, vrem, now, hooks);
    }
  }

  // Runs for failed rounds as well, as it is what stores `last_error`. If this save fails, the
  // command fails and the report is dropped, although the round may already have changed both
  // sides.
  if (auto saved = keep_outcome(key, profile, true); !saved) co_return fail(std::move(saved.error()));
  co_return report;
}

// Raises `stopping`, which a running round polls through its stop hook, then tries for the permit
// every 20 ms. The first try comes before the time check, so even a `within` of 0 tries once; with
// 50 ms the tries fall at about 0, 20, 40 and 60, and the last one returns false. It blocks the
// calling thread, so it must not be the thread the round needs to finish. The flag stays raised,
// and the permit is released again on return.
bool settle_sync(CalState& cal, std::chrono::milliseconds within) {
  cal.stopping = true;
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cal.sync_lock.try_acquire()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------- connection commands

asio::awaitable<Result<CalendarSyncStatus>> cal_google_connect(platform::shell::App& app, CalState& cal,
                                                               std::optional<std::string> login_hint) {
  auto now_current = current(app);
  if (!now_current) co_return fail(std::move(now_current.error()));
  auto& [key, tenant, stored] = *now_current;
  // Checked before the browser opens, so that a missing OAuth client does not surface only after
  // the user has signed in.
  if (auto client = cal.google.client(); !client) co_return fail(std::move(client.error()));

  std::optional<std::string> hint;
  // A hint without "@" is ignored, and the stored profile's address takes its place; with neither,
  // the sign-in gets no hint.
  if (login_hint && login_hint->find('@') != std::string::npos) hint = std::move(login_hint);
  else if (stored) hint = stored->email;
  ::vrem::mail::google::SignInScopes scopes{scope_text(cal.apis_url), calendar_scopes(cal.apis_url), kMissingScopes};
  auto grant = co_await ::vrem::mail::google::sign_in(cal.google, commands::mail::browser_opener(app), std::move(hint),
                                              std::move(scopes), cal.sign_in_timings);
  if (!grant) co_return fail(std::move(grant.error()));

  // The profile is read again after every wait: a sync or a change of the
  // shown calendars may have saved it meanwhile.
  auto base_of = [&grant](const std::optional<CalProfile>& p) {
    // Only a profile of the same address in OAuth mode is a base to continue from. Anything else
    // yields a blank profile, whose empty calendar id and pairings keep another account's data out
    // of the new connection.
    return p && p->email == grant->email && !caldav_mode(*p) ? *p : CalProfile{};
  };
  auto waited = store::load(key);
  if (!waited) co_return fail(std::move(waited.error()));
  auto dedicated = co_await service::ensure_dedicated(cal.api, grant->access_token, base_of(*waited).calendar_id,
                                                      fmt::format("Vrem · {}", tenant));
  if (!dedicated) co_return fail(dedicated.error().message());
  // The refresh token is stored before the profile: if this fails, the command ends with the old
  // profile untouched, instead of saving a connection that has no token.
  auto kept = co_await platform::run_blocking(
      [key = key, refresh = grant->refresh_token] { return store::set_refresh_token(key, refresh); });
  if (!kept) co_return fail(std::move(kept.error()));
  // Caches the access token just granted, so that status_of at the end can use it without a
  // renewal.
  cal.google.seed(key, ::vrem::mail::auth::AccessToken{grant->access_token, grant->expires});

  auto profiles = store::lock();
  auto fresh = store::load(key);
  if (!fresh) co_return fail(std::move(fresh.error()));
  const CalProfile base = base_of(*fresh);
  auto& [id, listed] = *dedicated;
  // Starts blank on purpose: mode and mail account id return to their defaults, which turns a
  // former CalDAV profile into an OAuth one, and an old `last_error` disappears.
  CalProfile next;
  next.email = grant->email;
  next.calendar_id = id;
  for (const auto& c : listed)
    if (c.id == id) {
      next.calendar_name = c.name;
      break;
    }
  // Kept even when the dedicated calendar changed, because these are other calendars of the same
  // account.
  next.shown = base.shown;
  // The pairings point into the calendar they were made in: kept only when it
  // is still the dedicated one, else begun afresh.
  if (id == base.calendar_id) {
    next.sync_token = base.sync_token;
    next.vrem_mark = base.vrem_mark;
    next.map = base.map;
    next.last_sync = base.last_sync;
  }
  if (auto saved = store::save(key, next); !saved) co_return fail(std::move(saved.error()));
  // Released before the listing in status_of, so that a slow network does not hold up other
  // writers of the profile.
  profiles.unlock();
  co_return co_await status_of(cal, key, std::move(next));
}

asio::awaitable<Result<CalendarSyncStatus>> cal_google_connect_mail(platform::shell::App& app, CalState& cal,
                                                                    std::string account_id) {
  auto now_current = current(app);
  if (!now_current) co_return fail(std::move(now_current.error()));
  auto& [key, tenant, stored] = *now_current;
  auto account = co_await ::vrem::mail::accounts::find(account_id);
  if (!account) co_return fail(std::move(account.error()));
  if (account->auth != shared::mail::MailAuth::Password)
    co_return fail("Esta conta entra com Google: use “Conectar com” a conta.");
  const std::string address(shared::text::trim_unicode(account->email));
  auto dav = co_await dav_for(cal, *account);
  if (!dav) co_return fail(std::move(dav.error()));
  auto listed = co_await dav->calendars();
  if (!listed) co_return fail(listed.error().message());
  // The former OAuth connection is given up only now that the server has answered the listing; a
  // wrong app password returns earlier and leaves it intact.
  co_await platform::run_blocking([key = key] { store::delete_refresh_token(key); });
  cal.google.forget(key);

  // The profile as it is after the waits: a sync may have saved it meanwhile.
  auto profiles = store::lock();
  auto fresh = store::load(key);
  if (!fresh) co_return fail(std::move(fresh.error()));
  stored = std::move(*fresh);
  CalProfile base;
  // The stored `email` is compared with the trimmed address, the same form this command writes
  // below.
  if (stored && stored->email == address && caldav_mode(*stored)) base = *stored;
  const std::string name = fmt::format("Vrem · {}", tenant);
  // Points into `listed`, which therefore has to stay unchanged until the profile is filled. The
  // calendar already in use is looked for first, by id, so renaming it does not lose its pairings;
  // only then does the name decide, and the first match wins. If nothing fits, the id stays empty,
  // and cal_sync_now does nothing until cal_google_set_dedicated picks one.
  const GoogleCalendar* pick = nullptr;
  auto fits = [&](const std::pair<GoogleCalendar, bool>& c) {
    return c.second && !service::unfit_for_vrem(c.first.id, address);
  };
  for (const auto& c : *listed)
    if (fits(c) && c.first.id == base.calendar_id) {
      pick = &c.first;
      break;
    }
  if (!pick)
    for (const auto& c : *listed)
      if (fits(c) && c.first.name == name) {
        pick = &c.first;
        break;
      }

  CalProfile next;
  next.email = address;
  if (pick) {
    next.calendar_id = pick->id;
    next.calendar_name = pick->name;
  }
  if (pick && pick->id == base.calendar_id) {
    next.shown = base.shown;
    next.vrem_mark = base.vrem_mark;
    next.last_sync = base.last_sync;
    next.sync_token = base.sync_token;
    next.map = base.map;
  }
  next.mode = std::string(kCalDavMode);
  next.mail_account_id = account_id;
  if (auto saved = store::save(key, next); !saved) co_return fail(std::move(saved.error()));
  profiles.unlock();
  co_return co_await status_of(cal, key, std::move(next));
}

asio::awaitable<Result<CalendarSyncStatus>> cal_google_set_dedicated(platform::shell::App& app, CalState& cal,
                                                                     std::string calendar_id) {
  auto now_current = current(app);
  if (!now_current) co_return fail(std::move(now_current.error()));
  auto& [key, tenant, stored] = *now_current;
  if (!stored) co_return fail(std::string(kConnectFirst));
  auto way = co_await backend(cal, key, *stored);
  if (!way) co_return fail(std::move(way.error()));
  auto listed = co_await calendars(cal, *way);
  if (!listed) co_return fail(std::move(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& c) { return c.id == calendar_id; });
  if (found == listed->end()) co_return fail("Essa agenda não está na sua conta Google.");
  if (!found->writable) co_return fail("Escolha uma agenda em que você pode criar eventos.");
  if (auto unfit = service::unfit_for_vrem(found->id, stored->email)) co_return fail(std::move(*unfit));

  // Applied to the profile as it is after the listing's wait.
  auto profiles = store::lock();
  auto fresh = store::load(key);
  if (!fresh) co_return fail(std::move(fresh.error()));
  // The chosen id was checked against the account listed above. If the profile was removed or
  // reconnected to another account or mode during the wait, that check says nothing about the
  // present one.
  if (!*fresh || (*fresh)->email != stored->email || (*fresh)->mode != stored->mode)
    co_return fail(std::string(kConnectFirst));
  CalProfile next = std::move(**fresh);
  next.calendar_id = found->id;
  next.calendar_name = found->name;
  // Keeps the dedicated calendar out of `shown`, the rule cal_google_set_shown applies too.
  std::erase(next.shown, found->id);
  reset_pairing(next);
  next.last_error.clear();
  if (auto saved = store::save(key, next); !saved) co_return fail(std::move(saved.error()));
  profiles.unlock();
  co_return co_await status_of(cal, key, std::move(next));
}

void cal_google_cancel(CalState& cal) { cal.google.cancel(); }

// ---------------------------------------------------------------- status and view commands

asio::awaitable<Result<CalendarSyncStatus>> cal_google_status(platform::shell::App& app, CalState& cal) {
  auto now_current = current(app);
  if (!now_current) co_return fail(std::move(now_current.error()));
  if (!now_current->profile) co_return empty_status(cal);
  co_return co_await status_of(cal, now_current->key, std::move(*now_current->profile));
}

asio::awaitable<Result<std::vector<GoogleEvent>>> cal_google_events(platform::shell::App& app, CalState& cal,
                                                                    std::string time_min, std::string time_max) {
  auto now_current = current(app);
  if (!now_current) co_return fail(std::move(now_current.error()));
  std::vector<GoogleEvent> out;
  if (!now_current->profile) co_return out;
  const CalProfile& profile = *now_current->profile;
  const auto layers = service::layer_ids(profile);
  // Returns before the backend is built, so a view with nothing to show reads no secret and makes
  // no request.
  if (layers.empty()) co_return out;
  auto way = co_await backend(cal, now_current->key, profile);
  if (!way) co_return fail(std::move(way.error()));

  // What the CalDAV calendars of this view show together, cut at the end.
  service::DavView dav_view;
  for (const auto& id : layers) {
    if (const auto* dav = std::get_if<CalDav>(&*way)) {
      auto found = co_await dav->query(id, time_min, time_max);
      if (!found) {
        // Only a calendar that is gone is skipped; any other error fails the whole view, so a
        // partial view is not passed off as complete.
        if (found.error().kind == ApiError::Kind::NotFound) continue;
        co_return fail(found.error().message());
      }
      // Recurring events come back as instances (a server that expands) or
      // as their master (one that does not): both are shown as instances,
      // read on the blocking pool.
      const auto from = vrem::calendar::model::parse_rfc3339(time_min);
      const auto to = vrem::calendar::model::parse_rfc3339(time_max);
      const std::string_view web_url = cal.api.web_url();
      // Capturing by reference holds because the coroutine waits here until the call is done,
      // which also keeps two calendars from being added to `dav_view` at once.
      co_await platform::run_blocking([&] { dav_view.add(id, *found, from, to, web_url); });
      continue;
    }
    // A calendar that is gone adds nothing, and is settled inside the
    // operation so that it causes no token renewal.
    const google_api::CalendarApi& api = cal.api;
    auto got = co_await with_token<std::optional<std::vector<GoogleEvent>>>(
        std::get<GoogleAuth>(*way),
        [&api, &id, &time_min, &time_max](
            std::string token) -> asio::awaitable<google_api::ApiResult<std::optional<std::vector<GoogleEvent>>>> {
          // Three outcomes leave this operation: the events, an empty optional as a success for a
          // missing calendar, and an error, which with_token gets to see.
          auto events = co_await api.events(std::move(token), id, time_min, time_max);
          if (!events && events.error().kind == ApiError::Kind::NotFound)
            co_return std::optional<std::vector<GoogleEvent>>();
          if (!events) co_return std::unexpected(std::move(events.error()));
          co_return std::optional<std::vector<GoogleEvent>>(std::move(*events));
        });
    if (!got) co_return fail(std::move(got.error()));
    if (*got) out.insert(out.end(), (*got)->begin(), (*got)->end());
  }
  // The API branch has filled `out` along the way, while CalDAV events were gathered in `dav_view`
  // and are taken here. Events left out do not fail the command; they are only noted in the
  // diagnostics.
  if (std::holds_alternative<CalDav>(*way)) {
    out = dav_view.take();
    if (dav_view.cut())
      platform::diag("cal_google_events", "the view leaves events out: past {} in all, or past what one resource or its zones may walk",
                     service::view_budget().events);
    if (dav_view.unreadable())
      platform::diag("cal_google_events", "the view leaves out {} events whose start does not read", dav_view.unreadable());
  }
  co_return out;
}

// The lock is taken before the profile is read, so that load, change and save are one step and a
// sync's keep_outcome cannot fall in between.
Status cal_google_set_shown(platform::shell::App& app, std::string calendar_id, bool shown) {
  auto profiles = store::lock();
  auto now_current = current(app);
  if (!now_current) return fail(std::move(now_current.error()));
  if (!now_current->profile) return fail(std::string(kConnectFirst));
  CalProfile& p = *now_current->profile;
  // Removing first makes repeated calls harmless: showing "a" in [a, b] gives [b, a], not a second
  // "a", and hiding an absent id changes nothing. The dedicated calendar is not added, yet the
  // call still succeeds.
  std::erase(p.shown, calendar_id);
  if (shown && calendar_id != p.calendar_id) p.shown.push_back(calendar_id);
  return store::save(now_current->key, p);
}

// Under the lock, so that a round still running finds no profile in keep_outcome and writes
// nothing back. The cached access token is forgotten last; if removing the profile fails, the
// command returns before that, with the refresh token already deleted.
Result<CalendarSyncStatus> cal_google_disconnect(platform::shell::App& app, CalState& cal) {
  auto profiles = store::lock();
  auto now_current = current(app);
  if (!now_current) return fail(std::move(now_current.error()));
  store::delete_refresh_token(now_current->key);
  if (auto removed = store::remove(now_current->key); !removed) return fail(std::move(removed.error()));
  cal.google.forget(now_current->key);
  return empty_status(cal);
}

// ---------------------------------------------------------------- router rows

namespace {

// The texts are what callers use: the command name, then the argument names in the order of the
// function's parameters after the app, client and calendar state. Coroutines go through
// rows::task, plain functions through rows::at_once.
constexpr rows::Command kRows[] = {
    rows::task<&cal_sync_now>("cal_sync_now", "scope"),
    rows::task<&cal_google_connect>("cal_google_connect", "loginHint"),
    rows::task<&cal_google_connect_mail>("cal_google_connect_mail", "accountId"),
    rows::task<&cal_google_set_dedicated>("cal_google_set_dedicated", "calendarId"),
    rows::at_once<&cal_google_cancel>("cal_google_cancel"),
    rows::task<&cal_google_status>("cal_google_status"),
    rows::task<&cal_google_events>("cal_google_events", "timeMin", "timeMax"),
    rows::at_once<&cal_google_set_shown>("cal_google_set_shown", "calendarId", "shown"),
    rows::at_once<&cal_google_disconnect>("cal_google_disconnect"),
};

}  // namespace

// The span refers to a constant with static lifetime, so it stays valid for as long as the program
// runs.
std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::calendar
