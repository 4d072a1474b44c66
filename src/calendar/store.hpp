// Calendar profiles: for each ERP identity (one database and one user of it)
// its calendar connection, pairings and change marks, in the settings store
// file "calendar.json" under the profile key "{database}:{user id}"; the
// Google refresh token of a Calendar API connection in the keychain under
// service "vrem-client-calendar" and account = the profile key, never in the
// file.
//
// Every operation is synchronous and short (the keychain ones block on the
// Secret Service: callers on the task pool run them on the blocking pool).
// Nothing is cached: each call opens the process's one store of the file.
// Errors are texts for the user, passed on unchanged by the callers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/codec.hpp"
#include "shared/result.hpp"
#include "shared/user.hpp"

namespace vrem::calendar {

inline constexpr std::string_view kProfilesFile = "calendar.json";
inline constexpr std::string_view kKeychainService = "vrem-client-calendar";

// One pairing of an ERP event with a calendar event, with both update stamps
// as they were when the pair was last brought in step.
struct MapEntry {
  std::string google_id;
  std::string vrem_updated;
  std::string google_updated;

  bool operator==(const MapEntry&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = MapEntry;
    return record<A>("MapEntry", field("google_id", &A::google_id), field("vrem_updated", &A::vrem_updated),
                     field("google_updated", &A::google_updated));
  }
};

// One identity's calendar connection. The array form holds the values in
// this order; `mode` and `mail_account_id` may be left off at its end.
struct CalProfile {
  std::string email;
  std::string calendar_id;  // "" when no dedicated calendar is chosen
  std::string calendar_name;
  std::vector<std::string> shown;
  std::optional<std::string> sync_token;  // null or missing: list in full
  std::string vrem_mark;                  // "" before the first round
  std::map<std::string, MapEntry> map;    // ERP event id -> pairing
  std::string last_sync;                  // RFC 3339, "" before the first
  std::string last_error;
  std::string mode;  // "caldav", else the Calendar API
  std::string mail_account_id;

  bool operator==(const CalProfile&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = CalProfile;
    return record<A>("CalProfile", field("email", &A::email), field("calendar_id", &A::calendar_id),
                     field("calendar_name", &A::calendar_name), field("shown", &A::shown),
                     field("sync_token", &A::sync_token), field("vrem_mark", &A::vrem_mark), field("map", &A::map),
                     field("last_sync", &A::last_sync), field("last_error", &A::last_error),
                     defaulted("mode", &A::mode), defaulted("mail_account_id", &A::mail_account_id));
  }
};

// Who is signed in, as the calendar names it.
struct SessionIdentity {
  std::string database;
  std::string user_id;
  std::string tenant_name;  // names the dedicated calendar when one is created
  bool operator==(const SessionIdentity&) const = default;
};

// The keychain item of a profile's refresh token.
struct KeychainEntry {
  std::string service;
  std::string account;
};

}  // namespace vrem::calendar

namespace vrem::calendar::store {

// The stored profile; none when the key holds nothing or a value that does
// not read as a profile (then the next save replaces it). Fails only when
// the store cannot be opened.
Result<std::optional<CalProfile>> load(std::string_view key);
// Puts the profile (all eleven keys, "sync_token" null when absent) under
// the key and writes the file. After a failed write the change stays in the
// open store; the file keeps its previous contents.
Status save(std::string_view key, const CalProfile& profile);
// Deletes the key (present or not) and writes the file.
Status remove(std::string_view key);
// The profiles' lock: held around a load, change and save that must stay
// whole against the other commands' (never across a wait on the network).
// Every caller that writes a profile it loaded holds it from load to save.
[[nodiscard]] std::unique_lock<std::mutex> lock();

// The signed-in identity. With an active second identity (its profile in
// `secondary`) its database, user id and tenants decide, since the shared ERP
// client carries its token; else "session.json" does. Fails with "Entre numa
// empresa antes de conectar o Google Agenda." when the database or the user
// id is missing or empty. The tenant name is the "name" of the first tenant
// whose "database_name" equals the database, when that name is not blank;
// else the database.
Result<SessionIdentity> session_identity(const std::optional<shared::UserInfo>& secondary = std::nullopt);
Result<KeychainEntry> entry(std::string_view key);
// "A conexão com o Google Agenda não foi encontrada; conecte de novo." when
// there is no item or it cannot be read.
Result<std::string> refresh_token(std::string_view key);
// "Não consegui guardar a autorização no chaveiro ({})." when storing fails.
Status set_refresh_token(std::string_view key, std::string_view token);
// Never fails: a missing item or a refusal is ignored.
void delete_refresh_token(std::string_view key);

}  // namespace vrem::calendar::store
