// The small ERP commands through the router: the queries pass the ERP's
// answer on, the address and the locale change every later request, and the
// connection check reports in its own words.
#include <gtest/gtest.h>

#include <string>

#include "commands/api.hpp"
#include "commands/session_fixture.hpp"
#include "shared/encoding.hpp"
#include "support/peers.hpp"

using nlohmann::json;
using vrem::test::ErpApp;
using vrem::test::Reply;

namespace {

// Each test begins signed in as "ana" on "acme", so the requests it makes carry that token unless
// it signs out. The two ASSERTs are fatal: if the start or the sign-in fails, the test body does
// not run.
class SmallCommandsTest : public ::testing::Test {
 protected:
  ErpApp env;
  void SetUp() override {
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
    // The sign-in sends requests of its own. Dropping them here lets the tests index the log from
    // 0.
    env.erp.clear();
  }
};

}  // namespace

TEST_F(SmallCommandsTest, SearchPathFromTheQuery) {
  struct Case {
    const char* payload;
    const char* target;
  };
  // A missing, null or blank `q` leaves the search parameter out altogether, and a no-break space
  // counts as blank. Otherwise only the outer blanks go: "  acme  beta " keeps its two inner
  // spaces and becomes acme%20%20beta.
  const Case cases[] = {
      {R"({})", "/searches-data-units?qty_docs_page=20"},
      {R"({"q":null})", "/searches-data-units?qty_docs_page=20"},
      {R"({"q":"   "})", "/searches-data-units?qty_docs_page=20"},
      {R"({"q":"\u00a0\t"})", "/searches-data-units?qty_docs_page=20"},
      {R"({"q":"  acme  beta "})", "/searches-data-units?qty_docs_page=20&search=acme%20%20beta"},
      {R"({"q":" a b "})", "/searches-data-units?qty_docs_page=20&search=a%20b"},
      {R"({"q":"ç"})", "/searches-data-units?qty_docs_page=20&search=%C3%A7"},
      {R"({"q":"a&b=c+d/~x_y.z-"})", "/searches-data-units?qty_docs_page=20&search=a%26b%3Dc%2Bd%2F~x_y.z-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The log is emptied for every case, since the checks below want exactly one request and read
    // it at index 0.
    env.erp.clear();
    std::string answer = env.text("search_data_units", c.payload);
    EXPECT_EQ(answer, vrem::test::FakeErp::data_units().dump());
    ASSERT_EQ(env.erp.requests().size(), 1u);
    EXPECT_EQ(env.erp.requests()[0].target, c.target);
    EXPECT_EQ(env.erp.requests()[0].header("Authorization"), "Bearer tok-ana-acme");
  }
  EXPECT_EQ(env.text("search_data_units", R"({"q":3})"),
            "ERR: invalid args `q` for command `search_data_units`: invalid type: integer `3`, expected a string");
}

TEST_F(SmallCommandsTest, QueriesPassTheAnswerOnInNameOrder) {
  // The expected text has the keys sorted at both levels, while the array keeps its order 3, 1, 2.
  // Comparing whole strings is what makes the order count.
  EXPECT_EQ(env.text("get_domains"), R"({"alpha":{"a":1,"b":2},"list":[3,1,2],"zeta":1})");
  EXPECT_EQ(env.text("get_notifications"), vrem::test::FakeErp::notifications().dump());
  EXPECT_EQ(env.erp.requests().at(0).target, "/app/domains");
  EXPECT_EQ(env.erp.requests().at(1).target, "/app/notifications");

  const std::string dash = " \u2014 ";
  struct Case {
    const char* command;
    const char* path;
    Reply reply;
    std::string want;
  };
  // This reply ends the connection before any status line, so there is no status or body to quote
  // and the error names the address instead.
  Reply dropped;
  dropped.drop = Reply::Drop::before_head;
  // An error status is reported as status, dash and body. A body that is not JSON is reported with
  // the parser's position and the raw text: the empty body fails at column 0, "<p>" at column 1.
  const Case cases[] = {
      {"get_domains", "/app/domains", Reply::json(R"({"detail":"boom"})", 500), "500" + dash + R"({"detail":"boom"})"},
      {"get_notifications", "/app/notifications", Reply::text("", "application/json"),
       "Parse failed: EOF while parsing a value at line 1 column 0" + dash + "body: "},
      {"search_data_units", "/searches-data-units", Reply::text("<p>", "text/html"),
       "Parse failed: expected value at line 1 column 1" + dash + "body: <p>"},
      {"get_domains", "/app/domains", dropped,
       "Request failed: error sending request for url (" + env.erp.url("/app/domains") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    env.erp.script(c.path, c.reply);
    EXPECT_EQ(env.text(c.command), "ERR: " + c.want);
    // The scripted reply has to go again, or the queries after the loop would get it instead of
    // the fake ERP's own answer.
    env.erp.unscript(c.path);
  }
  // Without a session the ERP refuses, and the refusal is passed on.
  ASSERT_EQ(env.text("logout"), "null");
  EXPECT_EQ(env.text("get_notifications"), "ERR: 401" + dash + R"({"detail":"Not authenticated"})");
}

TEST_F(SmallCommandsTest, LocaleAndAddressApplyToLaterRequests) {
  EXPECT_EQ(env.text("set_locale", R"({"locale":""})"), "null");
  ASSERT_EQ(env.text("get_domains").substr(0, 1), "{");
  // An empty locale still sends the header, with an empty value; an absent header would not
  // compare equal to "".
  EXPECT_EQ(env.erp.requests().back().header("Accept-Language"), "");
  EXPECT_EQ(env.text("set_locale", R"({"locale":" es "})"), "null");
  ASSERT_EQ(env.text("get_domains").substr(0, 1), "{");
  // Asking for all values shows that the new locale replaces the old one instead of adding a
  // second header, and that its blanks were trimmed.
  EXPECT_EQ(env.erp.requests().back().header_all("Accept-Language"), std::vector<std::string>{"es"});

  // Address and path are joined as they are. An address ending in "/" therefore gives
  // "//app/domains", and the script below must use that doubled path.
  std::string slash = env.erp.url("/");
  EXPECT_EQ(env.text("set_api_url", json{{"url", slash}}.dump()), "null");
  EXPECT_EQ(env.text("get_api_url"), json(slash).dump());
  env.erp.script("//app/domains", Reply::json("[1]"));
  EXPECT_EQ(env.text("get_domains"), "[1]");
  auto req = env.erp.requests().back();
  EXPECT_EQ(req.target, "//app/domains");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-ana-acme");  // the token stays

  // Setting an address does not check it. "abc" is accepted, and the error comes only when a
  // request is built from it.
  EXPECT_EQ(env.text("set_api_url", R"({"url":"abc"})"), "null");
  EXPECT_EQ(env.text("get_domains"), "ERR: Request failed: builder error");
  EXPECT_EQ(env.text("check_connection"), "ERR: Sem conexao: Connection failed: builder error");
  // Other schemes are refused before anything is sent.
  EXPECT_EQ(env.text("set_api_url", R"({"url":"file:///etc"})"), "null");
  EXPECT_EQ(env.text("get_notifications"), "ERR: Request failed: builder error for url (file:///etc/app/notifications)");
  // Nothing of this is saved.
  EXPECT_EQ(env.session_file()["api_url"], env.erp.url());
}

TEST_F(SmallCommandsTest, ConnectionCheck) {
  // Router answers are JSON text, so the plain sentence is expected in quotes, which dump() adds.
  EXPECT_EQ(env.text("check_connection"), json("Conectado a " + env.erp.url()).dump());
  auto health = env.erp.requests().back();
  EXPECT_EQ(health.target, "/health");
  // The check goes out without the token even though a session is active.
  EXPECT_FALSE(health.header("Authorization"));
  EXPECT_FALSE(health.header("Content-Type"));

  env.erp.script("/health", Reply::text("maintenance", "text/plain", 503));
  EXPECT_EQ(env.text("check_connection"), "ERR: " + env.erp.url() + " retornou erro");

  // With nothing listening on the port the connection fails before any reply, which gives a
  // different message from the 503 above.
  std::string closed = "http://127.0.0.1:" + std::to_string(vrem::test::free_port());
  EXPECT_EQ(env.text("set_api_url", json{{"url", closed}}.dump()), "null");
  EXPECT_EQ(env.text("check_connection"),
            "ERR: Sem conexao: Connection failed: error sending request for url (" + closed + "/health)");
}

TEST(SearchEncoding, PercentEncodingIsByteWise) {
  // Letters, digits and "-._~" pass unchanged; every other byte here becomes its own escape, so
  // "ç" (C3 A7) gives two.
  EXPECT_EQ(vrem::shared::encoding::percent_encode("aZ09-._~ !*\xC3\xA7\x7F"), "aZ09-._~%20%21%2A%C3%A7%7F");
  // The bytes E3 80 80 are the ideographic space U+3000, so trimming goes by Unicode blanks and
  // not just ASCII ones.
  EXPECT_EQ(vrem::commands::api::data_units_path(std::string("\xE3\x80\x80x\xE3\x80\x80")),
            "/searches-data-units?qty_docs_page=20&search=x");
}
