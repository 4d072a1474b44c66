// The MCP connection of the agents: its address, the two configuration texts
// byte for byte, and the token scrubbed out of texts.
#include <gtest/gtest.h>

#include "api/rest_client.hpp"
#include "platform/runtime.hpp"
#include "providers/mcp.hpp"

namespace vrem::providers::mcp {
namespace {

TEST(McpConnection, AddressFromBaseUrlAndToken) {
  // An empty optional in url means that make must give no connection, as happens without a token.
  // Otherwise trailing slashes are stripped before "/mcp" is joined, so ".../api" and ".../api//"
  // end in the same address.
  struct Case {
    const char* base;
    const char* token;
    std::optional<std::string> url;
  } cases[] = {
      {"https://erp.example/api", "t", "https://erp.example/api/mcp"},
      {"https://erp.example/api//", "t", "https://erp.example/api/mcp"},
      {"https://erp.example/", "t", "https://erp.example/mcp"},
      {"https://erp.example/api", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto conn = McpConnection::make(c.base, c.token);
    // Presence is compared first, so the url is read only where both sides have one.
    ASSERT_EQ(conn.has_value(), c.url.has_value()) << c.base;
    if (conn) EXPECT_EQ(conn->url, *c.url);
  }
}

TEST(McpConnection, ConfigurationTextsByteForByte) {
  McpConnection conn{"https://erp.example/mcp", "jwt.abc"};
  // The Claude text holds a reference to an environment variable in place of the token "jwt.abc".
  // Codex gets the bare name of its variable in bearer_token_env_var.
  EXPECT_EQ(conn.claude_config(),
            R"({"mcpServers":{"vrem-api":{"headers":{"Accept":"application/json, text/event-stream",)"
            R"("Authorization":"Bearer ${VREM_CLAUDE_MCP_TOKEN}"},"type":"http","url":"https://erp.example/mcp"}}})");
  EXPECT_EQ(conn.codex_config(),
            R"(mcp_servers={vrem-api={url="https://erp.example/mcp",bearer_token_env_var="VREM_CODEX_MCP_TOKEN",)"
            R"(required=true,tools={finance_dre={approval_mode="approve"}}}})");
  // The token is no part of Codex's override.
  EXPECT_EQ(conn.codex_config().find("jwt.abc"), std::string::npos);
}

TEST(McpConnection, QuoteAndBackslashInUrlAreEscapedInBothTexts) {
  // The URL holds one quote and one backslash. The raw strings below show them escaped as \" and
  // \\, a form shared by JSON and TOML basic strings; unescaped, the quote would end the value
  // early.
  McpConnection conn{"http://h/a\"b\\c/mcp", "t"};
  EXPECT_NE(conn.claude_config().find(R"("url":"http://h/a\"b\\c/mcp")"), std::string::npos);
  EXPECT_NE(conn.codex_config().find(R"(url="http://h/a\"b\\c/mcp",)"), std::string::npos);
}

TEST(McpConnection, RedactReplacesEveryOccurrence) {
  McpConnection conn{"u", "tok"};
  // "toktok" checks that the search goes on right after a match. "tototok" checks that a failed
  // partial match does not swallow the start of the real one, so "toto" is kept.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"no secret here", "no secret here"},
      {"tok", "[credencial omitida]"},
      {"a tok b tok", "a [credencial omitida] b [credencial omitida]"},
      {"toktok", "[credencial omitida][credencial omitida]"},
      {"tototok", "toto[credencial omitida]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(conn.redact(c.in), c.out) << c.in;
  // The free function takes an optional connection; without one there is no token to look for and
  // the text comes back unchanged.
  EXPECT_EQ(redact(std::nullopt, "tok"), "tok");
}

// The token passes through three states in order: none, empty, then "jwt-1". Only the last gives a
// connection, and only for the four kinds in the loop. Kinds are matched exactly, so "Codex" gets
// none.
TEST(McpConnection, ForProviderNeedsAnMcpAgentAndASignedInUser) {
  api::rest_client::RestClient erp("https://erp.example/api//");
  auto for_kind = [&](const char* kind) {
    return platform::block_on(McpConnection::for_provider(kind, erp));
  };
  EXPECT_FALSE(for_kind("codex"));  // nobody signed in
  platform::block_on(erp.set_jwt(std::string()));
  EXPECT_FALSE(for_kind("codex"));  // an empty token counts as none
  platform::block_on(erp.set_jwt(std::string("jwt-1")));
  for (const char* kind : {"claude_code", "codex", "gemini", "antigravity"}) {
    auto conn = for_kind(kind);
    ASSERT_TRUE(conn) << kind;
    EXPECT_EQ(conn->url, "https://erp.example/api/mcp");
    EXPECT_EQ(conn->token, "jwt-1");
  }
  EXPECT_FALSE(for_kind("copilot"));
  EXPECT_FALSE(for_kind("openai_api"));
  EXPECT_FALSE(for_kind("Codex"));
}

}  // namespace
}  // namespace vrem::providers::mcp
