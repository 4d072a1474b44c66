/*
 * Tests the stored calendar profile, the session identity and the refresh token against a private
 * data directory and a swapped-in keychain. Each test builds an Env first, plants raw JSON through
 * the platform store, then calls the calendar functions and compares their results or the file on
 * disk. The data directory variable and the keychain are process-wide state, so the Env must live
 * for as long as the calls under test and puts both back when it goes. Absent or unreadable
 * profiles are expected as an empty optional inside a successful result, while a missing identity
 * or token is expected as an error text.
 */
#include "calendar/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain.hpp"
#include "platform/store.hpp"
#include "shared/json.hpp"
#include "support/tmpdir.hpp"

namespace vrem::calendar::store {
namespace {

using nlohmann::json;

// A private data directory and an in-memory keychain.
struct Env {
  // Being a member, the directory is removed only after the destructor body has run, so it still
  // exists while the environment and keychain are put back.
  test::TempDir tmp{"calendar-store"};
  std::optional<std::string> saved;
  std::shared_ptr<platform::keychain::Keychain> old_keychain;
  Env() {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv below.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // Comes after the variable is changed, so that stores opened from here on belong to the new
    // directory and not to an earlier test's.
    platform::store::reset_for_tests();
    old_keychain = platform::keychain::set_keychain(platform::keychain::make_memory());
  }
  ~Env() {
    platform::keychain::set_keychain(old_keychain);
    // A variable that was unset is unset again rather than left empty; the optional keeps those
    // two cases apart.
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    platform::store::reset_for_tests();
  }
  // Writes through the platform store instead of the calendar's own save, so a test can plant
  // shapes that save would never produce. The ASSERT only leaves this helper: the calling test
  // goes on after a failure.
  static void put(std::string_view file, std::string key, const json& value) {
    auto st = platform::store::open(file).value();
    st->set(std::move(key), value);
    ASSERT_TRUE(st->save());
  }
  // What a fresh process reads from the file.
  json on_disk(std::string_view file) const {
    return json::parse(test::read_file(tmp.path() / "com.vrem.client" / std::string(file)));
  }
};

CalProfile sample() {
  CalProfile p;
  p.email = "ana@example.com";
  p.calendar_id = "cal-1";
  p.calendar_name = "Vrem";
  p.shown = {"a", "b"};
  p.sync_token = "st-1";
  p.vrem_mark = "2024-05-01T10:00:00Z";
  p.map["e1"] = MapEntry{"g1", "v-1", "g-1"};
  p.last_sync = "2024-05-01T10:00:00+00:00";
  p.last_error = "";
  p.mode = "caldav";
  p.mail_account_id = "m1";
  return p;
}

TEST(CalendarStore, StoredValuesReadAsProfileOrNone) {
  const json full = shared::to_json_value(sample());
  // The positional form of sample(): the values stand in field order without keys, and the map
  // entry is an array too.
  const json as_array = json::array({"ana@example.com", "cal-1", "Vrem", json::array({"a", "b"}), "st-1",
                                     "2024-05-01T10:00:00Z", json{{"e1", json::array({"g1", "v-1", "g-1"})}},
                                     "2024-05-01T10:00:00+00:00", "", "caldav", "m1"});
  // Both helpers change a copy, so full stays intact for the cases that follow.
  auto without = [&](std::initializer_list<const char*> keys) {
    json v = full;
    for (auto* k : keys) v.erase(k);
    return v;
  };
  auto with = [&](const char* key, json value) {
    json v = full;
    v[key] = std::move(value);
    return v;
  };
  CalProfile api_mode = sample();
  api_mode.mode = "";
  api_mode.mail_account_id = "";
  CalProfile no_token = sample();
  no_token.sync_token.reset();
  json short_array = as_array;
  // Drops mode and mail_account_id, leaving nine of the eleven values, the shortest array expected
  // to load.
  short_array.erase(short_array.end() - 2, short_array.end());
  json long_array = as_array;
  long_array.push_back("x");
  json nine_less = as_array;
  // Keeps indexes 0 to 7, so last_error is missing as well and the array is one short of the nine
  // that load.
  nine_less.erase(nine_less.begin() + 8, nine_less.end());

  struct Case {
    const char* what;
    json stored;
    std::optional<CalProfile> want;
  } cases[] = {
      {"object", full, sample()},
      {"array of eleven", as_array, sample()},
      {"array without mode and account", short_array, api_mode},
      {"array of twelve", long_array, std::nullopt},
      {"array of eight", nine_less, std::nullopt},
      {"without mode and account", without({"mode", "mail_account_id"}), api_mode},
      {"sync_token null", with("sync_token", nullptr), no_token},
      {"sync_token missing", without({"sync_token"}), no_token},
      {"unknown key", with("colour", "red"), sample()},
      {"without vrem_mark", without({"vrem_mark"}), std::nullopt},
      {"shown a string", with("shown", "a"), std::nullopt},
      {"map entry without google_updated", with("map", json{{"e1", {{"google_id", "g"}, {"vrem_updated", "v"}}}}),
       std::nullopt},
      {"map entry of four", with("map", json{{"e1", json::array({"g", "v", "g", "x"})}}), std::nullopt},
      {"number for text", with("calendar_name", 3), std::nullopt},
      {"a string", json("x"), std::nullopt},
  };
  // A new Env per case keeps a value planted by one case from being read by the next.
  for (const auto& c : cases) {
    Env env;
    Env::put("calendar.json", "db:u", c.stored);
    auto got = load("db:u");
    // Two levels are checked: the load itself must succeed even for a malformed value, and only
    // then is the optional profile inside compared.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(CalendarStore, SaveWritesAllKeysAndReplacesWhatWasThere) {
  Env env;
  Env::put("calendar.json", "db:u", json{{"email", "x"}, {"colour", "red"}});  // unreadable, unknown key
  EXPECT_EQ(load("db:u").value(), std::nullopt);
  CalProfile p = sample();
  // An absent token is expected on disk as an explicit null, not as a left-out key.
  p.sync_token.reset();
  ASSERT_TRUE(save("db:u", p));
  // The whole object is compared, so the planted "colour" key surviving the save would fail here.
  json stored = env.on_disk("calendar.json").at("db:u");
  EXPECT_EQ(stored, json::parse(R"({"email":"ana@example.com","calendar_id":"cal-1","calendar_name":"Vrem",
      "shown":["a","b"],"sync_token":null,"vrem_mark":"2024-05-01T10:00:00Z",
      "map":{"e1":{"google_id":"g1","vrem_updated":"v-1","google_updated":"g-1"}},
      "last_sync":"2024-05-01T10:00:00+00:00","last_error":"","mode":"caldav","mail_account_id":"m1"})"));
  EXPECT_EQ(load("db:u").value(), p);

  // Removing a key that is not there still writes the file.
  Env::put("calendar.json", "other", json(1));
  // Set but deliberately not saved, so "pending" is not on disk yet. Finding it in the file
  // afterwards proves that remove wrote the store although its key was missing.
  platform::store::open("calendar.json").value()->set("pending", json(2));
  ASSERT_TRUE(remove("missing"));
  EXPECT_TRUE(env.on_disk("calendar.json").contains("pending"));
  ASSERT_TRUE(remove("db:u"));
  EXPECT_EQ(load("db:u").value(), std::nullopt);
  EXPECT_FALSE(env.on_disk("calendar.json").contains("db:u"));
}

TEST(CalendarStore, SessionIdentityFromSessionFile) {
  const char* kNoIdentity = "Entre numa empresa antes de conectar o Google Agenda.";
  json tenants = json::array({{{"database_name", "acme"}, {"name", "  Acme Ltda "}}});
  // The tenant's name is used as stored, blanks included, unless it is missing, not a string or
  // only blanks; then the database name stands in. In the two-"acme" case the first entry holds
  // just a space and a no-break space, so the result is "acme" and the later "Second" is not
  // considered.
  struct Case {
    const char* what;
    json session;
    Result<SessionIdentity> want;
  } cases[] = {
      {"name kept with its blanks", {{"database", "acme"}, {"user_id", "u1"}, {"accessible_tenants", tenants}},
       SessionIdentity{"acme", "u1", "  Acme Ltda "}},
      {"no user_id", {{"database", "acme"}}, std::unexpected(kNoIdentity)},
      {"user_id a number", {{"database", "acme"}, {"user_id", 7}}, std::unexpected(kNoIdentity)},
      {"empty database", {{"database", ""}, {"user_id", "u1"}}, std::unexpected(kNoIdentity)},
      {"no tenants", {{"database", "acme"}, {"user_id", "u1"}}, SessionIdentity{"acme", "u1", "acme"}},
      {"tenants not an array",
       {{"database", "acme"}, {"user_id", "u1"}, {"accessible_tenants", {{"database_name", "acme"}}}},
       SessionIdentity{"acme", "u1", "acme"}},
      {"blank name, first match decides",
       {{"database", "acme"},
        {"user_id", "u1"},
        {"accessible_tenants",
         json::array({{{"database_name", "beta"}, {"name", "Beta"}},
                      {{"database_name", "acme"}, {"name", " \u00a0"}},
                      {{"database_name", "acme"}, {"name", "Second"}}})}},
       SessionIdentity{"acme", "u1", "acme"}},
      {"name not a string",
       {{"database", "acme"}, {"user_id", "u1"}, {"accessible_tenants", json::array({{{"database_name", "acme"}, {"name", 1}}})}},
       SessionIdentity{"acme", "u1", "acme"}},
  };
  for (const auto& c : cases) {
    Env env;
    // Each top-level member of the case becomes its own key in the session file, saved one at a
    // time.
    for (auto& [k, v] : c.session.items()) Env::put("session.json", k, v);
    EXPECT_EQ(session_identity(), c.want) << c.what;
  }
}

TEST(CalendarStore, SessionIdentityOfTheActiveSecondIdentity) {
  Env env;
  Env::put("session.json", "database", "acme");
  Env::put("session.json", "user_id", "primary");
  shared::UserInfo other;
  other.database = "beta";
  other.user_id = "second";
  shared::TenantSummary beta;
  beta.name = "Beta SA";
  beta.database_name = "beta";
  other.accessible_tenants = {beta};
  // The identity passed in wins over the session file, and its own tenant list gives the name.
  // With nullopt the file is used, which has no tenants, so "acme" serves as the name too.
  EXPECT_EQ(session_identity(other), (SessionIdentity{"beta", "second", "Beta SA"}));
  EXPECT_EQ(session_identity(std::nullopt), (SessionIdentity{"acme", "primary", "acme"}));
  other.user_id.reset();  // the same rules: no user id is no identity
  EXPECT_EQ(session_identity(other).error(), "Entre numa empresa antes de conectar o Google Agenda.");
}

// A keychain that refuses everything.
struct BrokenKeychain : platform::keychain::Keychain {
  using Error = platform::keychain::Error;
  template <class T>
  using Outcome = platform::keychain::Outcome<T>;
  // The "locked" text matters: the test below expects it in parentheses in the message from
  // set_refresh_token.
  Outcome<void> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(Error::refused("locked"));
  }
  Outcome<std::optional<std::string>> get(std::string_view, std::string_view) override {
    return std::unexpected(Error::refused("locked"));
  }
  Outcome<bool> remove(std::string_view, std::string_view) override { return std::unexpected(Error::refused("locked")); }
};

TEST(CalendarStore, RefreshTokenInTheKeychain) {
  Env env;
  const std::string kMissing = "A conexão com o Google Agenda não foi encontrada; conecte de novo.";
  EXPECT_EQ(refresh_token("db:u").error(), kMissing);
  delete_refresh_token("db:u");  // nothing there: nothing reported
  ASSERT_TRUE(set_refresh_token("db:u", "rt-1"));
  // Reads the keychain directly to pin the service and account names; changing either would leave
  // tokens already stored out of reach.
  EXPECT_EQ(platform::keychain::keychain()->get("vrem-client-calendar", "db:u").value(), "rt-1");
  EXPECT_EQ(refresh_token("db:u").value(), "rt-1");
  delete_refresh_token("db:u");
  EXPECT_EQ(refresh_token("db:u").error(), kMissing);

  // Needs no undoing here, since the Env destructor reinstates the keychain it saved at the start.
  platform::keychain::set_keychain(std::make_shared<BrokenKeychain>());
  EXPECT_EQ(set_refresh_token("db:u", "rt").error(), "Não consegui guardar a autorização no chaveiro (locked).");
  // A keychain that refuses the read gives the same message as a token that is not there; only
  // storing passes the refusal's reason on.
  EXPECT_EQ(refresh_token("db:u").error(), kMissing);
  // Nothing to compare: the call just has to return normally when the keychain refuses the
  // removal.
  delete_refresh_token("db:u");
}

}  // namespace
}  // namespace vrem::calendar::store
