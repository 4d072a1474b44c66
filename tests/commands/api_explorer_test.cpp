// Free-form ERP requests and tenant-scoped queries against the fake ERP.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/api_explorer.hpp"
#include "fakes/erp.hpp"
#include "fakes/erp_files.hpp"
#include "platform/runtime.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
using commands::api_explorer::ApiResponse;
using commands::api_explorer::execute_api_request;
using commands::api_explorer::RequestOptions;
using commands::api_explorer::scoped_tenant_locations;
using commands::api_explorer::Timings;

// Checks how free-form requests are built, sent and turned into an answer record, and how
// locations are queried under another tenant's session. The request fixture points a client at a
// fake ERP; run returns the answer or error, while sent returns what the server recorded. The
// tenant fixture extends it with fake tenants, a user token and a locale. A server reply with an
// error status is still a successful call with ok false, whereas a refused input or a transport
// failure before the head gives an error string. Tests that count requests clear the server's log
// first or start with an empty one.
RequestOptions request(std::string method, std::string path) {
  RequestOptions o;
  o.method = std::move(method);
  o.path = std::move(path);
  return o;
}

class ApiRequest : public ::testing::Test {
 protected:
  // The client is first built with an empty base and replaced here, once the server is up and its
  // address is known.
  ApiRequest() { set_base(erp.url()); }

  // Replaces the whole client, so call it before set_token and set_locale, which act on the client
  // held at that moment.
  void set_base(std::string base) { client = api::RestClient(std::move(base)); }
  void set_token(std::optional<std::string> t) { platform::block_on(client.set_jwt(std::move(t))); }
  void set_locale(std::optional<std::string> l) { platform::block_on(client.set_locale(std::move(l))); }

  Result<ApiResponse> run(RequestOptions o, Timings t = {}) {
    return platform::block_on(execute_api_request(client, std::move(o), t));
  }
  // Runs the request and answers what the server received.
  Recorded sent(RequestOptions o) {
    // Emptying the log first makes the count below cover this request alone; scripted replies stay
    // in place.
    erp.clear();
    auto r = run(std::move(o));
    // These checks must be EXPECT: the ASSERT forms return without a value and do not compile in a
    // function that returns one. That is also why an empty log is handled in the return line.
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(erp.requests().size(), 1u);
    return erp.requests().empty() ? Recorded{} : erp.requests().back();
  }

  FakeErp erp;
  api::RestClient client{""};
};

TEST_F(ApiRequest, JoinsBaseAndPathAsGiven) {
  // Base and path are concatenated once the base has lost its trailing slashes. "/api/" with
  // "/items" becomes "/api" plus "/items", while "/api" with "items" runs together as "/apiitems".
  // Slashes in the path are kept, so "//double" stays doubled.
  struct Case {
    std::string base_suffix, path, target;
  } cases[] = {
      {"//", "/items", "/items"},             // every trailing slash of the base goes
      {"/api", "items", "/apiitems"},         // no slash is added
      {"/api/", "/items", "/api/items"},
      {"", "/q?x=1", "/q?x=1"},
      {"", "//double", "//double"},
  };
  for (const auto& c : cases) {
    set_base(erp.url(c.base_suffix));
    EXPECT_EQ(sent(request("GET", c.path)).target, c.target) << c.base_suffix << " + " << c.path;
  }
}

TEST_F(ApiRequest, AppendsQueryPairsAfterThePathsOwnQuery) {
  auto o = request("GET", "/q?x=1");
  // The path already has a query, so the pairs are joined with an ampersand. An empty value keeps
  // its equals sign, and reserved or non-ASCII bytes are percent-encoded: ç is C3 A7 in UTF-8.
  o.query = {{"b", "c d"}, {"a", ""}, {"ç", "&="}};
  // Map order: "a" < "b" < "ç" by bytes.
  EXPECT_EQ(sent(o).target, "/q?x=1&a=&b=c+d&%C3%A7=%26%3D");

  // Without a query in the path, the first pair is introduced by a question mark.
  auto plain = request("GET", "/q");
  plain.query = {{"k", "v"}};
  EXPECT_EQ(sent(plain).target, "/q?k=v");
}

TEST_F(ApiRequest, MethodIsUpperCasedAndChecked) {
  EXPECT_EQ(sent(request("get", "/x")).method, "GET");
  EXPECT_EQ(sent(request("Delete", "/x")).method, "DELETE");
  // A method outside the common set is passed on, and with no body given it gets neither a body
  // nor a content type.
  auto purge = sent(request("PURGE", "/x"));
  EXPECT_EQ(purge.method, "PURGE");
  EXPECT_EQ(purge.body, "");
  EXPECT_FALSE(purge.header("Content-Type"));

  erp.clear();
  // Each entry breaks the HTTP token rule in its own way: nothing at all, a space, a line break, a
  // non-ASCII letter and a slash.
  for (std::string bad : {"", "GE T", "GET\n", "GÉT?", "a/b"}) {
    auto r = run(request(bad, "/x"));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Metodo invalido: invalid HTTP method");
  }
  // Refusal comes before any network traffic.
  EXPECT_EQ(erp.requests().size(), 0u);
}

TEST_F(ApiRequest, DiagnosticLinesShowTheMethodAsGiven) {
  testing::internal::CaptureStderr();
  auto r = run(request("get", "/app/domains"));
  // The capture is ended before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  std::string url = erp.url("/app/domains");
  // The line break right after the url tells the line for the request from the line for the
  // answer, which continues with the status. Both keep the lower-case "get", although GET is what
  // goes out.
  EXPECT_NE(err.find("[api_request] get " + url + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[api_request] get " + url + " → 401 Unauthorized ("), std::string::npos) << err;
}

TEST_F(ApiRequest, BodyRules) {
  // POST, PUT and PATCH send {} when the body is missing or only whitespace, while GET, DELETE and
  // PURGE then send nothing and no content type. A body with content goes out with any method,
  // untouched: the blanks around {"a": 1} survive, so trimming serves only to decide whether it is
  // blank.
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string sent_body;
    std::vector<std::string> content_types;
  } cases[] = {
      {"POST", std::nullopt, "{}", {"application/json"}},
      {"put", std::string(" \n\t\r\n"), "{}", {"application/json"}},
      {"PATCH", std::string(""), "{}", {"application/json"}},
      {"GET", std::string("  "), "", {}},
      {"DELETE", std::nullopt, "", {}},
      {"GET", std::string(R"({"a":1})"), R"({"a":1})", {"application/json"}},
      {"DELETE", std::string("x"), "x", {"application/json"}},
      {"POST", std::string(" {\"a\": 1}\n"), " {\"a\": 1}\n", {"application/json"}},  // byte for byte
      {"PURGE", std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    auto o = request(c.method, "/b");
    o.body = c.body;
    auto got = sent(o);
    EXPECT_EQ(got.body, c.sent_body) << c.method;
    // Comparing whole lists also catches a duplicated header; an empty list means the header must
    // be absent.
    EXPECT_EQ(got.header_all("Content-Type"), c.content_types) << c.method << " " << c.body.value_or("<none>");
  }
}

TEST_F(ApiRequest, CallerHeadersAreAddedNeverReplaced) {
  set_token("tok-ana-acme");
  set_locale("pt-BR");
  auto o = request("POST", "/h");
  o.body = "{}";
  // Headers are held in a map ordered by bytes, so "X-Tag" precedes "x-tag" and their values
  // arrive as a, b. The two are separate keys here but one header name to the server.
  o.headers = {{"Content-Type", "text/plain"}, {"X-Tag", "a"}, {"x-tag", "b"}, {"Authorization", "Basic Zm9v"}};
  auto got = sent(o);
  // The caller's content type comes before the default one, while for Authorization the session's
  // token comes first. Both values are sent in each case.
  EXPECT_EQ(got.header_all("Content-Type"), (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(got.header_all("X-Tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.header_all("Authorization"), (std::vector<std::string>{"Bearer tok-ana-acme", "Basic Zm9v"}));
  EXPECT_EQ(got.header_all("Accept"), (std::vector<std::string>{"*/*"}));

  auto accept = request("GET", "/h");
  accept.headers = {{"Accept", "application/json"}};
  EXPECT_EQ(sent(accept).header_all("Accept"), (std::vector<std::string>{"application/json"}));
}

TEST_F(ApiRequest, AcceptLanguageRule) {
  // The caller's header suppresses the locale only when its name is spelled exactly
  // "Accept-Language". With "accept-language" both go out, the locale first.
  struct Case {
    std::optional<std::string> locale;
    std::map<std::string, std::string> headers;
    std::vector<std::string> sent;
  } cases[] = {
      {"pt-BR", {}, {"pt-BR"}},
      {"pt-BR", {{"Accept-Language", "en"}}, {"en"}},                // exact name: the locale stays out
      {"pt-BR", {{"accept-language", "en"}}, {"pt-BR", "en"}},       // another case: both
      {std::nullopt, {}, {}},
      {std::nullopt, {{"Accept-Language", "es"}}, {"es"}},
  };
  for (const auto& c : cases) {
    // Set in each round, since the client keeps the locale of the previous case; nullopt removes
    // it.
    set_locale(c.locale);
    auto o = request("GET", "/l");
    o.headers = c.headers;
    EXPECT_EQ(sent(o).header_all("Accept-Language"), c.sent) << c.locale.value_or("<none>");
  }
}

TEST_F(ApiRequest, TokenOnlyWhenSetAndOnlyToTheBaseOrigin) {
  EXPECT_FALSE(sent(request("GET", "/t")).header("Authorization"));
  // Empty and unset differ: an unset token sends no header at all.
  set_token("");
  // An empty token still goes out ("Bearer " on the wire; the server trims the blank).
  EXPECT_EQ(sent(request("GET", "/t")).header_all("Authorization"), (std::vector<std::string>{"Bearer"}));

  // "@host" turns the base's host into user information: the request goes to
  // another authority and must not carry the session token.
  set_token("tok-ana-acme");
  // The text before the @ comes from the base, so the url parses with localhost as its host. The
  // port is that of the same fake server, which lets the test see what arrives there.
  std::string port = std::to_string(erp.http().port());
  auto got = sent(request("GET", "@localhost:" + port + "/elsewhere"));
  EXPECT_EQ(got.path, "/elsewhere");
  // Some other Authorization value may be present; the rule is only that none contains the session
  // token.
  for (const auto& v : got.header_all("Authorization")) EXPECT_EQ(v.find("tok-ana-acme"), std::string::npos) << v;
}

TEST_F(ApiRequest, RefusedHeadersFailBeforeSending) {
  // The cases are a space in the name, a line break in the value, an empty name and a zero byte in
  // the value. The length of 5 keeps that zero byte and the x behind it.
  struct Case {
    std::string name, value;
  } cases[] = {{"Bad Name", "v"}, {"X-Ok", "line\nbreak"}, {"", "v"}, {"X-Ok", std::string("nul\0x", 5)}};
  erp.clear();
  for (const auto& c : cases) {
    auto o = request("GET", "/r");
    o.headers = {{c.name, c.value}};
    auto r = run(o);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the prefix is fixed, so the wording of the cause may differ from case to case.
    EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
  }
  EXPECT_EQ(erp.requests().size(), 0u);
}

TEST_F(ApiRequest, AnswerFields) {
  // An error status is an ordinary answer: the call succeeds, ok is false and the body is kept.
  // "85%" is read as the number 85.
  erp.script("/missing", Reply::text("no such thing", "text/plain", 404).with_header("x-storage-warning", "85%"));
  auto r = run(request("GET", "/missing"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->body, "no such thing");
  EXPECT_EQ(r->content_type, "text/plain");
  EXPECT_EQ(r->storage_warning, 85u);

  // A reply without a content type or warning header gives an empty string for the first and no
  // value for the second.
  Reply bare;
  bare.status = 201;
  bare.body = "made";
  erp.script("/bare", bare);
  r = run(request("POST", "/bare"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->content_type, "");
  EXPECT_EQ(r->storage_warning, std::nullopt);

  // The body is decoded by its declared charset, so byte E9 becomes é in UTF-8. The warning header
  // has non-ASCII bytes after the 90 and is dropped whole, not read as 90.
  erp.script("/latin", Reply::text("caf\xe9", "text/plain; charset=iso-8859-1").with_header("x-storage-warning", "90\xc3\xa9"));
  r = run(request("GET", "/latin"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "café");
  EXPECT_EQ(r->storage_warning, std::nullopt);

  // A content type with non-ASCII bytes is reported as empty, and the call still succeeds.
  erp.script("/odd-type", Reply::text("x", "text/plain; name=\xc3\xbc"));
  r = run(request("GET", "/odd-type"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content_type, "");

  Reply slow = Reply::json("{}");
  // The measured duration must include the wait for the response head.
  slow.head_delay = 120ms;
  erp.script("/slow", slow);
  r = run(request("GET", "/slow"));
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->duration_ms, 120u);
}

// Through a reverse proxy: a write redirected at its own origin arrives with
// its method and body; one sent to http:// of a server that answers only
// https is refused with the address to use, never answered 200 as a GET; a
// proxy's error page stays the raw body of the answer; a compressed body
// that the caller's headers asked for is shown decoded.
TEST_F(ApiRequest, BehindAReverseProxy) {
  // Many HTTP clients turn a POST into a GET on a 301, which would lose the write, so the request
  // that lands is checked for method and body.
  erp.script("/moved", Reply::redirect("/landed", 301));
  erp.script("/landed", Reply::json(R"({"saved":true})"));
  auto write = request("POST", "/moved");
  write.body = R"({"name":"x"})";
  auto moved = run(write);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(moved->ok);
  auto landed = erp.requests_to("/landed");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].method, "POST");
  EXPECT_EQ(landed[0].body, R"({"name":"x"})");

  // Drops the four letters of "http" and puts "https" in front, leaving host, port and path
  // unchanged.
  const std::string https = "https" + erp.url("/landed").substr(4);
  erp.script("/plain", Reply::redirect(https, 301));
  // The log still holds the requests of the first part; it is emptied so that the count of 1 below
  // proves the redirect was not followed.
  erp.clear();
  auto refused = run(request("PUT", "/plain"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Request failed: error following redirect for url (" + erp.url("/plain") +
                                          "): o servidor redirecionou o PUT para " + https))
      << refused.error();
  EXPECT_NE(refused.error().find("troque http:// por https://"), std::string::npos) << refused.error();
  EXPECT_EQ(erp.requests().size(), 1u);

  const std::string page = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>nginx</body>\r\n</html>\r\n";
  // The 502 page must come back byte for byte, line breaks included, as an answer with ok false
  // and not as an error.
  erp.script("/down", Reply::text(page, "text/html", 502));
  auto down = run(request("GET", "/down"));
  ASSERT_TRUE(down.has_value()) << down.error();
  EXPECT_FALSE(down->ok);
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, page);
  EXPECT_EQ(down->content_type, "text/html");

  // {"texto":"olá, comprimido"} in gzip.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x49\xad\x28\xc9\x57\xb2\x52\xca\xcf\x39\xbc"
      "\x50\x47\x21\x39\x3f\xb7\xa0\x28\x33\x37\x33\x25\x5f\xa9\x16\x00\x3b\xe1\x72\x30\x1c\x00\x00\x00",
      48);
  // The compressed bytes were built with an explicit length of 48 because they contain zero bytes.
  erp.script("/zipped", Reply::text(gzipped, "application/json").with_header("Content-Encoding", "gzip"));
  auto browser = request("GET", "/zipped");
  // The caller sets Accept-Encoding itself; its value must reach the server unchanged, and the
  // reply must be decoded all the same.
  browser.headers = {{"Accept-Encoding", "gzip, deflate"}};
  auto zipped = run(browser);
  ASSERT_TRUE(zipped.has_value()) << zipped.error();
  EXPECT_TRUE(zipped->ok);
  EXPECT_EQ(zipped->body, "{\"texto\":\"olá, comprimido\"}");
  EXPECT_EQ(erp.requests_to("/zipped").back().header("Accept-Encoding"), "gzip, deflate");
}

TEST(StorageWarning, Values) {
  // Trailing percent signs go, however many, and so do blanks around the number, as in " 12 %".
  // One plus sign is allowed, and the rest must be digits that fit in 32 bits: 4294967295 is the
  // largest value, and one more gives no value instead of wrapping. A leading percent sign, as in
  // "% 5", is not removed.
  struct Case {
    std::string value;
    std::optional<std::uint32_t> n;
  } cases[] = {
      {"85%", 85},      {"85%%", 85},      {"+7", 7},           {" 12 %", 12},    {"\t3\t", 3},
      {"0", 0},         {"4294967295", 4294967295u},            {"4294967296", std::nullopt},
      {"-5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"%", std::nullopt},
      {"++1", std::nullopt}, {"1 2", std::nullopt}, {"% 5", std::nullopt}, {"5.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::api_explorer::parse_storage_warning(c.value), c.n) << "'" << c.value << "'";
}

TEST_F(ApiRequest, TimeOutBeforeTheHeadFailsAndAfterItEmptiesTheBody) {
  Timings quick;
  // Short enough to keep the test quick; the late head below takes ten times as long.
  quick.request = 300ms;

  Reply late = Reply::json("{}");
  late.head_delay = 3s;
  erp.script("/late", late);
  auto r = run(request("GET", "/late"), quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Request failed: error sending request for url (")) << r.error();

  // The head arrives, the body stalls: the call succeeds with an empty body.
  Reply stall = Reply::stream({{0ms, "partial"}}, "application/json");
  // A status other than 200 shows that it was taken from the received head.
  stall.status = 202;
  // Keeps the connection open after "partial", so the body never ends and the time limit strikes
  // while it is being read.
  stall.hold_open = true;
  erp.script("/stall", stall);
  r = run(request("GET", "/stall"), quick);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 202);
  // The bytes that did arrive are discarded, so a cut-off body is not shown as if it were
  // complete.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->content_type, "application/json");
}

TEST_F(ApiRequest, NoServerFailsWithRequestFailed) {
  // Nothing is expected to listen on port 1, so the connection fails without waiting for a time
  // limit.
  set_base("http://127.0.0.1:1");
  auto r = run(request("GET", "/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Request failed: error sending request for url (http://127.0.0.1:1/x)");
}

TEST_F(ApiRequest, SharedClientIsLeftAsItWas) {
  set_token("tok-ana-acme");
  set_locale("pt-BR");
  auto o = request("GET", "/x");
  // This header overrides the locale for one request; the checks below make sure the override is
  // not written back to the client.
  o.headers = {{"Accept-Language", "en"}};
  (void)run(o);
  EXPECT_EQ(platform::block_on(client.get_jwt()), "tok-ana-acme");
  EXPECT_EQ(platform::block_on(client.locale()), "pt-BR");
}

// ---------------------------------------------------------------- tenant-scoped queries

class TenantLocations : public ApiRequest {
 protected:
  // The base fixture is built first, so its server already exists when the fake tenants attach to
  // it. The token and locale belong to the user, not to tenant beta.
  TenantLocations() : tenants(erp.http()) {
    tenants.add("beta", nlohmann::json::array({{{"name", "Depósito"}}}));
    set_token("tok-ana-acme");
    set_locale("pt-BR");
  }
  Result<ApiResponse> locations(std::string db, std::map<std::string, std::string> q = {}) {
    return platform::block_on(scoped_tenant_locations(client, std::move(db), std::move(q)));
  }
  FakeTenants tenants;
};

TEST_F(TenantLocations, OpensASessionOfTheTenantAndQueriesWithIt) {
  // The blanks and the line break around the name must be gone from the session request, whose
  // body is compared below with plain "beta".
  auto r = locations("  beta\n", {{"active", "true"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->ok);
  auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["tenant"], "beta");
  EXPECT_EQ(body["query"], (nlohmann::json{{"active", "true"}}));

  auto reqs = erp.requests();
  // Exactly two requests, in this order: the session is opened with the user's token, then the
  // locations are read with the token that session returned. The locale goes along with both.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/me/session");
  EXPECT_EQ(reqs[0].body, R"({"data_unit_name":"beta"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_EQ(reqs[0].header("Accept-Language"), "pt-BR");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/locations?active=true");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tenant-beta");
  EXPECT_EQ(reqs[1].header("Accept-Language"), "pt-BR");
  EXPECT_EQ(reqs[1].body, "");

  // The shared client still carries the user's own token.
  EXPECT_EQ(platform::block_on(client.get_jwt()), "tok-ana-acme");
}

TEST_F(TenantLocations, BlankNameFailsWithoutARequest) {
  // The last case starts with a non-breaking space, so blank means Unicode whitespace and not only
  // the ASCII kind.
  for (std::string db : {"", "   ", "\u00a0\t"}) {
    auto r = locations(db);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Escolha a empresa de destino antes de buscar os locais.");
  }
  EXPECT_EQ(erp.requests().size(), 0u);
}

TEST_F(TenantLocations, SessionAnswers) {
  const std::string invalid = "A empresa de destino não retornou uma sessão válida.";
  // If "result" is present it alone is searched: null or a string there fails even with a good
  // token at the top level. The token must be a non-empty string inside a JSON object. Each
  // failure ends in the same message, and malformed JSON raises no error of its own.
  struct Case {
    std::string name, body;
    bool ok;  // whether the locations request goes out with tenant-beta
  } cases[] = {
      {"token inside result", R"({"result":{"access_token":"tenant-beta"}})", true},
      {"token at the top", R"({"access_token":"tenant-beta","token_type":"bearer"})", true},
      {"result null", R"({"result":null,"access_token":"tenant-beta"})", false},
      {"result not an object", R"({"result":"x","access_token":"tenant-beta"})", false},
      {"empty token", R"({"result":{"access_token":""}})", false},
      {"number token", R"({"access_token":7})", false},
      {"array document", R"([{"access_token":"tenant-beta"}])", false},
      {"not json", "<html>", false},
  };
  for (const auto& c : cases) {
    tenants.answer_sessions(Reply::json(c.body));
    // Removes the requests of the previous case but keeps the session reply just set.
    erp.clear();
    auto r = locations("beta");
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_TRUE(r->ok) << c.name;
      EXPECT_EQ(erp.requests().size(), 2u) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), invalid) << c.name;
      // One request means the query stopped after the session and did not go on with the user's
      // token.
      EXPECT_EQ(erp.requests().size(), 1u) << c.name;
    }
  }
}

TEST_F(TenantLocations, RefusedSessionIsTheResult) {
  // When the session is refused, that reply becomes the result, with its status and body, and no
  // locations request follows.
  for (int status : {401, 403}) {
    tenants.answer_sessions(Reply::json(R"({"detail":"no"})", status));
    erp.clear();
    auto r = locations("beta");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->body, R"({"detail":"no"})");
    EXPECT_EQ(erp.requests().size(), 1u);
  }
}

TEST_F(TenantLocations, WithoutTokenTheServerDecides) {
  // A missing token is not checked locally: the session request goes out without Authorization,
  // and the server's 401 is the answer.
  set_token(std::nullopt);
  auto r = locations("beta");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  ASSERT_EQ(erp.requests().size(), 1u);
  EXPECT_FALSE(erp.requests()[0].header("Authorization"));
}

TEST_F(TenantLocations, FailedLocationsAnswerIsNotAnError) {
  // Here the session opens normally and only the second request fails, so its 500 is passed on as
  // an answer with ok false.
  erp.http().on("GET", "/locations", Reply::json(R"({"detail":"boom"})", 500));
  auto r = locations("beta");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->ok);
}

}  // namespace
}  // namespace vrem::test
