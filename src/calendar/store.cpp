/*
 * Keeps calendar profiles in a settings file and their refresh tokens in the keychain, both under
 * the same profile key, and works out which identity is signed in. The profile functions each open
 * the store, and the writing ones save it before they return. None of them takes the lock, so a
 * caller that loads, changes and saves a profile has to hold `lock()` around the whole sequence.
 */
#include "calendar/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar/model.hpp"
#include "platform/keychain.hpp"
#include "platform/store.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::store {

namespace {

using nlohmann::json;

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kNoIdentity = "Entre numa empresa antes de conectar o Google Agenda.";
constexpr std::string_view kNoConnection = "A conexão com o Google Agenda não foi encontrada; conecte de novo.";

// A value of another type, such as a numeric id, reads as empty and is then refused like a missing
// one.
std::string text_or_empty(const std::optional<json>& v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool blank(std::string_view text) { return shared::text::trim_unicode(text).empty(); }

// The first tenant of that database decides, even when its name is blank.
template <class Tenants, class Db, class Name>
std::string tenant_name(const Tenants& tenants, const std::string& database, Db db_of, Name name_of) {
  // The accessors return pointers so that one search serves both typed tenants and raw JSON. A
  // null database skips the tenant; a null or blank name gives the database: for "db1", a first
  // match named " " yields "db1" even if a later match has a proper name.
  for (const auto& t : tenants) {
    const std::string* db = db_of(t);
    if (!db || *db != database) continue;
    const std::string* name = name_of(t);
    return name && !blank(*name) ? *name : database;
  }
  return database;
}

}  // namespace

Result<std::optional<CalProfile>> load(std::string_view key) {
  auto st = platform::store::open(kProfilesFile);
  if (!st) return fail(std::move(st.error()));
  auto value = (*st)->get(key);
  if (!value) return std::optional<CalProfile>{};
  auto profile = shared::from_json_value<CalProfile>(*value);
  // The reading error is dropped here, so a caller cannot tell an unreadable profile from one
  // never saved.
  if (!profile) return std::optional<CalProfile>{};
  return std::optional<CalProfile>(std::move(*profile));
}

Status save(std::string_view key, const CalProfile& profile) {
  auto st = platform::store::open(kProfilesFile);
  if (!st) return fail(std::move(st.error()));
  (*st)->set(std::string(key), shared::to_json_value(profile));
  return (*st)->save();
}

// One mutex covers the profiles of all keys, and the returned guard releases it when destroyed. It
// is not recursive: a thread that already holds the guard must not call this again.
std::unique_lock<std::mutex> lock() {
  static std::mutex profiles;
  return std::unique_lock<std::mutex>(profiles);
}

// Only the profile goes; its keychain item stays until `delete_refresh_token` is called.
Status remove(std::string_view key) {
  auto st = platform::store::open(kProfilesFile);
  if (!st) return fail(std::move(st.error()));
  (*st)->remove(key);
  return (*st)->save();
}

Result<SessionIdentity> session_identity(const std::optional<shared::UserInfo>& secondary) {
  SessionIdentity id;
  if (secondary) {
    id.database = secondary->database;
    id.user_id = secondary->user_id.value_or("");
    // An incomplete second identity fails here rather than falling back to the session file, which
    // could name another user.
    if (id.database.empty() || id.user_id.empty()) return fail(std::string(kNoIdentity));
    id.tenant_name = tenant_name(
        secondary->accessible_tenants, id.database,
        [](const shared::TenantSummary& t) { return &t.database_name; },
        [](const shared::TenantSummary& t) { return &t.name; });
    return id;
  }
  auto st = platform::store::open(kSessionFile);
  if (!st) return fail(std::move(st.error()));
  id.database = text_or_empty((*st)->get("database"));
  id.user_id = text_or_empty((*st)->get("user_id"));
  if (id.database.empty() || id.user_id.empty()) return fail(std::string(kNoIdentity));
  // The pointer leads into the JSON value itself, so it is valid only while that value lives;
  // `tenant_name` copies the text before returning.
  auto string_at = [](const json& t, const char* key) -> const std::string* {
    if (!t.is_object()) return nullptr;
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto tenants = (*st)->get("accessible_tenants");
  if (tenants && tenants->is_array()) {
    id.tenant_name = tenant_name(
        *tenants, id.database, [&](const json& t) { return string_at(t, "database_name"); },
        [&](const json& t) { return string_at(t, "name"); });
  } else {
    // Without a tenant array the database stands in for the name, as it does when no tenant
    // matches.
    id.tenant_name = id.database;
  }
  return id;
}

// The service is the same for every profile; the account alone tells their tokens apart.
Result<KeychainEntry> entry(std::string_view key) {
  return KeychainEntry{std::string(kKeychainService), std::string(key)};
}

Result<std::string> refresh_token(std::string_view key) {
  auto e = entry(key);
  if (!e) return fail(std::move(e.error()));
  auto got = platform::keychain::keychain()->get(e->service, e->account);
  // The outer check catches a keychain failure and the inner one an absent item; both give the
  // same text, which asks the user to connect again.
  if (!got || !*got) return fail(std::string(kNoConnection));
  return std::move(**got);
}

Status set_refresh_token(std::string_view key, std::string_view token) {
  auto e = entry(key);
  if (!e) return fail(std::move(e.error()));
  auto st = platform::keychain::keychain()->set(e->service, e->account, token);
  // Unlike a failed read, a failed write passes the keychain's own reason on to the user.
  if (!st) return fail(fmt::format("Não consegui guardar a autorização no chaveiro ({}).", st.error().text));
  return {};
}

void delete_refresh_token(std::string_view key) {
  auto e = entry(key);
  if (!e) return;
  (void)platform::keychain::keychain()->remove(e->service, e->account);
}

}  // namespace vrem::calendar::store
