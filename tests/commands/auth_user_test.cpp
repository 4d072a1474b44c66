// The current user: tenants and role from the ERP's answers, and the
// commands check_auth, refresh_current_user and persist_ui_theme.
#include <gtest/gtest.h>

#include <string>

#include "commands/session_fixture.hpp"

using nlohmann::json;
using vrem::commands::auth::CurrentUserData;
using vrem::commands::auth::fetch_current_user_data;
using vrem::platform::block_on;
using vrem::shared::TenantSummary;
using vrem::test::ErpApp;
using vrem::test::ErpUser;
using vrem::test::FakeErp;
using vrem::test::Reply;

namespace {

// Blocked and archived are fixed to false; a test that needs one of them builds the TenantSummary
// itself.
TenantSummary tenant(std::string id, std::string name, std::string db, std::string role, bool suspended = false) {
  return TenantSummary{std::move(id), std::move(name), std::move(db), std::move(role), suspended, false, false};
}

// The app is started without a session. Tests of the fetch go through fetch_for and need no
// sign-in, while tests of the commands set a token or sign in themselves.
class CurrentUserTest : public ::testing::Test {
 protected:
  ErpApp env;
  void SetUp() override { ASSERT_TRUE(env.start()); }

  // The fetch for user `name` (added with these answers) in `database`.
  CurrentUserData fetch_for(const std::string& name, json current_user, json me_tenants, const std::string& database) {
    env.erp.add_user(ErpUser{name, "pw", std::move(current_user), std::move(me_tenants), false});
    // The client carries the token the fake ERP ties to this user and database, which takes the
    // place of a sign-in.
    auto client = env.client().detached(FakeErp::token_for(name, database));
    // Clearing the log before each fetch means that paths() shows the requests of the latest fetch
    // alone.
    env.erp.clear();
    return block_on(fetch_current_user_data(client, database));
  }
  // Lists the targets in order of arrival, query included, so that one comparison checks which
  // requests were sent, their order and that there were no others.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : env.erp.requests()) out.push_back(r.target);
    return out;
  }
};

}  // namespace

TEST_F(CurrentUserTest, TenantsFromTheParallelArrays) {
  // Entries are matched by index across the arrays. "b" has no database name and is dropped. The
  // second "a" is dropped because the owner entry came first, so the name stays "A" and not "dup".
  // The id 3 is not a string and is dropped. "d" has the number 9 for a name, so its id stands in.
  json user = {{"is_root", false},
               {"owner_of_data_units_id", {"a", "b"}},
               {"owner_of_data_units_name", {"A"}},
               {"owner_of_data_units_data_unit_name", {"db-a"}},
               {"data_units_with_access_allowed_id", {"a", 3, "c", "d"}},
               {"data_units_with_access_allowed_name", {"dup", "x", "C", 9}},
               {"data_units_with_access_allowed_data_unit_name", {"db-a", "db-x", "db-c", "db-d"}}};
  // /me/tenants fails: the tenants of /current-user stay.
  env.erp.script("/me/tenants", Reply::status_only(503).with_header("Retry-After", "0"));
  testing::internal::CaptureStderr();
  auto got = fetch_for("arr", user, nullptr, "db-c");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.accessible_tenants, (std::vector<TenantSummary>{tenant("a", "A", "db-a", "owner"),
                                                                tenant("c", "C", "db-c", "member"),
                                                                tenant("d", "d", "db-d", "member")}));
  // The role is the one held in the current database: owning db-a does not count while working in
  // db-c.
  EXPECT_EQ(got.role, "member");
  EXPECT_FALSE(got.user_id);
  // The fallback list is returned but marked, so a caller can tell it from a complete one.
  EXPECT_TRUE(got.tenants_incomplete);
  // One request and one repeat; the Retry-After of 0 keeps the repeat from waiting.
  EXPECT_EQ(env.erp.requests_to("/me/tenants").size(), 2u);
  EXPECT_NE(err.find("[current-user] GET /me/tenants falhou: 503 \u2014 serviço indisponível no momento (Service "
                     "Unavailable) -> espelho do /current-user"),
            std::string::npos)
      << err;
}

TEST_F(CurrentUserTest, MeTenantsReplaceTheListForNonRootUsers) {
  // `is_root` is the number 1 here, not true, so the user is treated as an ordinary one and
  // "/me/tenants" decides the list.
  json user = {{"_id", "u1"},
               {"ui", {{"theme", "sepia"}}},
               {"is_root", 1},
               {"owner_of_data_units_id", {"a"}},
               {"owner_of_data_units_data_unit_name", {"db-a"}}};
  // An empty listing is still an answer: it replaces the db-a found in the profile, and with that
  // tenant gone the role falls to member.
  auto empty = fetch_for("m1", {{"result", user}}, {{"docs", json::array()}}, "db-a");
  EXPECT_TRUE(empty.accessible_tenants.empty());
  EXPECT_EQ(empty.role, "member");
  EXPECT_EQ(empty.user_id, "u1");
  EXPECT_EQ(empty.ui_theme, "sepia");

  // The first entry has no name and takes its database name; its archived value is not a boolean
  // and reads as false. The second and third have no database name and are dropped. In the fourth
  // the id 4 is not a string and reads as empty, and "Owner" is not exactly "owner", so the role
  // becomes member.
  json docs = {{"docs",
                {{{"data_unit_name", "db-a"}, {"role", "owner"}, {"blocked", true}, {"archived", "yes"}},
                 {{"data_unit_name", ""}, {"role", "owner"}},
                 {{"name", "no db"}},
                 {{"data_unit_name", "db-b"}, {"name", "B"}, {"data_unit_id", 4}, {"role", "Owner"}}}}};
  // The profile is passed bare this time, without the "result" wrapper used above; both forms are
  // read.
  auto got = fetch_for("m2", user, docs, "db-a");
  EXPECT_EQ(got.accessible_tenants,
            (std::vector<TenantSummary>{TenantSummary{"", "db-a", "db-a", "owner", false, true, false},
                                        tenant("", "B", "db-b", "member")}));
  EXPECT_EQ(got.role, "owner");
}

TEST_F(CurrentUserTest, ResultNullAndFailedProfile) {
  // A "result" that is present but null still takes precedence, so the `_id` beside it is not
  // used. The profile then counts as empty, not as failed, and the tenants are still asked for.
  auto null_result = fetch_for("n1", {{"result", nullptr}, {"_id", "ignored"}}, {{"docs", json::array()}}, "x");
  EXPECT_EQ(null_result, (CurrentUserData{{}, std::nullopt, std::nullopt, "member"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/current-user", "/me/tenants"}));

  // A root user whose profile cannot be read is a member without tenants.
  env.erp.script("/current-user", Reply::text("<html>", "text/html"));
  testing::internal::CaptureStderr();
  auto failed = fetch_for("rui", {{"is_root", true}}, nullptr, "acme");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, (CurrentUserData{{}, std::nullopt, std::nullopt, "member"}));
  // After a failed profile the fetch stops, without asking for tenants.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/current-user"}));
  EXPECT_NE(err.find("[current-user] GET /current-user falhou: Parse failed: expected value at line 1 column 1"),
            std::string::npos)
      << err;
}

TEST_F(CurrentUserTest, RootUsers) {
  json with_tenants = {{"is_root", true},
                       {"owner_of_data_units_id", {"a"}},
                       {"owner_of_data_units_data_unit_name", {"db-a"}}};
  // A root user with tenants in the profile keeps them, and nothing more is asked. The role is
  // root even though db-z is not in the list.
  auto own = fetch_for("r1", with_tenants, nullptr, "db-z");
  EXPECT_EQ(own.role, "root");
  EXPECT_EQ(own.accessible_tenants, (std::vector<TenantSummary>{tenant("a", "a", "db-a", "owner")}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/current-user"}));

  // Without tenants of its own, a root user gets the ERP's data units, each as owner. A missing
  // name falls back to the database name, as for "plain". Unlike in "/me/tenants", an entry
  // without a database name stays in the list.
  auto listed = fetch_for("r2", {{"is_root", true}}, nullptr, "acme");
  EXPECT_EQ(listed.role, "root");
  EXPECT_EQ(listed.accessible_tenants, (std::vector<TenantSummary>{tenant("d-acme", "Acme Ltda", "acme", "owner"),
                                                                   tenant("d-beta", "Beta SA", "beta", "owner"),
                                                                   tenant("d-empty", "", "", "owner"),
                                                                   tenant("d-noname", "plain", "plain", "owner")}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/current-user", "/searches-data-units?qty_docs_page=200"}));

  // The data-unit list failing is silent and leaves no tenants.
  env.erp.script("/searches-data-units", Reply::status_only(500));
  testing::internal::CaptureStderr();
  auto none = fetch_for("r3", {{"is_root", true}}, nullptr, "acme");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(none.accessible_tenants.empty());
  EXPECT_EQ(none.role, "root");
  EXPECT_EQ(err.find("searches-data-units"), std::string::npos) << err;
}

TEST_F(CurrentUserTest, CheckAuthReadsAndNormalisesTheStore) {
  EXPECT_EQ(env.text("check_auth"), "null");
  block_on(env.client().set_jwt("tok-ana-acme"));
  EXPECT_EQ(env.text("check_auth"),
            R"({"username":"usuario","database":"—","user_id":null,"ui_theme":null,"accessible_tenants":[],"role":"member"})");
  EXPECT_FALSE(std::filesystem::exists(env.session_path()));  // nothing changed, nothing saved

  // The tenant for "acme" says owner while the file says admin. The role is worked out again from
  // the tenant, and the corrected value is saved. The user id 7 is not a string and reads as null.
  json owned = {{"id", "t"}, {"name", "T"}, {"database_name", "acme"}, {"role", "owner"}};
  env.write_session_file(
      json{{"username", "ana"}, {"database", "acme"}, {"role", "admin"}, {"accessible_tenants", {owned}}, {"user_id", 7}});
  ASSERT_TRUE(env.start());
  // The token need not be one the ERP knows, since check_auth answers from the store.
  block_on(env.client().set_jwt("t"));
  EXPECT_EQ(env.text("check_auth"),
            R"({"username":"ana","database":"acme","user_id":null,"ui_theme":null,"accessible_tenants":[)"
            R"({"id":"t","name":"T","database_name":"acme","role":"owner","suspended":false,"blocked":false,"archived":false}],"role":"owner"})");
  EXPECT_EQ(env.session_file()["role"], "owner");

  // "root" stays whatever the tenants; an unreadable tenant list reads empty.
  env.write_session_file(json{{"database", "acme"}, {"role", "root"}, {"accessible_tenants", {{{"id", 1}}}}});
  ASSERT_TRUE(env.start());
  block_on(env.client().set_jwt("t"));
  EXPECT_EQ(env.text("check_auth"),
            R"({"username":"usuario","database":"acme","user_id":null,"ui_theme":null,"accessible_tenants":[],"role":"root"})");
  EXPECT_EQ(env.erp.requests().size(), 0u);  // check_auth never asks the ERP
}

TEST_F(CurrentUserTest, RefreshAndThemeOfThePrimaryUser) {
  EXPECT_EQ(env.text("refresh_current_user"), "ERR: not authenticated");
  // In "beta" ana is only a member, which gives the refresh below a role to change.
  ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"beta"})"));
  EXPECT_EQ(env.session_file()["role"], "member");

  // The ERP now knows a theme-less profile for the same token.
  env.erp.add_user(ErpUser{"ana", "pw-ana", json{{"_id", "new-id"}, {"is_root", false}},
                           json{{"docs", {{{"data_unit_name", "beta"}, {"role", "owner"}}}}}, false});
  // The listing now makes her owner of "beta", so the role follows. The entry has no id and no
  // name, which gives an empty id and the database name as name.
  EXPECT_EQ(env.text("refresh_current_user"),
            R"({"username":"ana","database":"beta","user_id":"new-id","ui_theme":null,"accessible_tenants":[)"
            R"({"id":"","name":"beta","database_name":"beta","role":"owner","suspended":false,"blocked":false,"archived":false}],"role":"owner"})");
  json file = env.session_file();
  EXPECT_EQ(file["user_id"], "new-id");
  // The sign-in had saved a theme, so the refresh must have removed the key, not just left it
  // unset.
  EXPECT_FALSE(file.contains("ui_theme"));
  EXPECT_EQ(file["role"], "owner");

  EXPECT_EQ(env.text("persist_ui_theme", R"({"theme":""})"), "null");
  // An empty theme is a value to store, not a request to remove the key; leaving the argument out
  // is an error.
  EXPECT_EQ(env.session_file()["ui_theme"], "");
  EXPECT_EQ(env.text("persist_ui_theme", "{}"),
            "ERR: invalid args `theme` for command `persist_ui_theme`: command persist_ui_theme missing required key theme");
}

TEST_F(CurrentUserTest, TheActiveSecondIdentityIsReportedAndKeptInMemory) {
  // This sign-in writes ana's file, against which the last checks show that nothing done as eva
  // reached it.
  ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
  {
    // The lock is held only within this block, because the commands below need the same state.
    auto s = env.app().state<vrem::commands::identity::DualState>().lock();
    s->secondary.emplace();
    s->secondary->token = "tok-eva-delta";
    // The stored role "admin" disagrees on purpose with the tenant, where eva is owner, so that
    // check_auth has something to correct. The user id is left out for the refresh to fill in.
    s->secondary->info = vrem::shared::UserInfo{"eva", "delta", std::nullopt, std::nullopt,
                                                {tenant("t-delta", "Delta", "delta", "owner")}, "admin"};
    s->active = true;
  }
  // Activating the identity by hand does not change the client, which still holds ana's token, so
  // eva's is set here too.
  block_on(env.client().set_jwt("tok-eva-delta"));
  std::string eva = env.text("check_auth");
  EXPECT_NE(eva.find(R"("username":"eva")"), std::string::npos) << eva;
  EXPECT_NE(eva.find(R"("role":"owner")"), std::string::npos) << eva;
  EXPECT_EQ(env.app().state<vrem::commands::identity::DualState>().lock()->secondary->info.role, "owner");

  std::string refreshed = env.text("refresh_current_user");
  // This id comes from eva's profile, which shows that the refresh asked with her token.
  EXPECT_NE(refreshed.find(R"("user_id":"64b0000000000000000000c3")"), std::string::npos) << refreshed;
  EXPECT_EQ(env.text("persist_ui_theme", R"({"theme":"neon"})"), "null");
  EXPECT_EQ(env.app().state<vrem::commands::identity::DualState>().lock()->secondary->info.ui_theme, "neon");
  // The file still has ana's theme and id, not "neon" or the id fetched for eva.
  json file = env.session_file();
  EXPECT_EQ(file["username"], "ana");
  EXPECT_EQ(file["ui_theme"], "dark");
  EXPECT_EQ(file["user_id"], "64b0000000000000000000a1");
}
