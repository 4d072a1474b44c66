// The message model's plain text and the readers of tool definitions,
// attachments and provider settings.
#include <gtest/gtest.h>

#include "providers/provider.hpp"
#include "providers/providers.hpp"
#include "shared/json.hpp"

namespace vrem::providers {
namespace {

using provider::Attachment;
using provider::ContentBlock;
using provider::MessageContent;
using provider::ToolDef;

TEST(AsText, RendersBlocksOnePerLine) {
  // The keys are parsed as b, a and must come out as a, b, because the JSON object sorts them.
  auto input = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
  // Blocks are joined by a line break. A tool use shows its name, an arrow (the bytes E2 86 92)
  // and its input as JSON. A result without content still takes its place as an empty line, which
  // is why the first expected text ends in a line break.
  struct Case {
    const char* what;
    MessageContent content;
    std::string want;
  } cases[] = {
      {"text, tool use with unsorted keys, result without content",
       MessageContent::blocks({{ContentBlock::Text{"a"}}, {ContentBlock::ToolUse{"t1", "x", input}},
                               {ContentBlock::ToolResult{"t1", std::nullopt}}}),
       "a\n[tool_use: x \xE2\x86\x92 {\"a\":[true,null],\"b\":1}]\n"},
      {"tool result with content", MessageContent::blocks({{ContentBlock::ToolResult{"t1", "ok"}}}), "ok"},
      {"empty block list", MessageContent::blocks({}), ""},
      {"empty text", MessageContent::text(""), ""},
      {"text kept whole", MessageContent::text("linha 1\nlinha 2"), "linha 1\nlinha 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.content.as_text(), c.want) << c.what;
}

// A field the reader does not know, such as "extra", is skipped. input_schema must be present but
// may be null: null is kept as a value, while leaving the key out is an error.
TEST(Readers, ToolDefinitions) {
  auto tools = shared::from_json_text<std::vector<ToolDef>>(
      R"([{"name":"a","description":"d","input_schema":{"type":"object"},"extra":1},
          {"name":"b","description":"","input_schema":null}])");
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].input_schema, nlohmann::json::parse(R"({"type":"object"})"));
  EXPECT_TRUE((*tools)[1].input_schema.is_null());

  // The error texts are compared whole; they name the missing field, or the type found and the
  // type expected.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"name":"a","description":"d"})", "missing field `input_schema`"},
      {R"({"description":"d","input_schema":{}})", "missing field `name`"},
      {R"({"name":1,"description":"d","input_schema":{}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = shared::from_json_value<ToolDef>(nlohmann::json::parse(b.json));
    // The test must stop if reading succeeded, since a result that holds a value has no error to
    // look at.
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
}

TEST(Readers, Attachments) {
  auto a = shared::from_json_value<Attachment>(
      nlohmann::json::parse(R"({"name":"n.txt","mime":"text/plain","kind":"text","data":"oi"})"));
  ASSERT_TRUE(a) << a.error();
  // size may be left out and is then 0, unlike kind and data, whose absence is an error in the
  // table below.
  EXPECT_EQ(a->size, 0u);
  auto sized = shared::from_json_value<Attachment>(
      nlohmann::json::parse(R"({"name":"f.pdf","mime":"application/pdf","size":18446744073709551615,"kind":"pdf","data":"AA=="})"));
  ASSERT_TRUE(sized) << sized.error();
  // This is the largest 64-bit unsigned value, 2^64 - 1. A detour through a double would round it,
  // and a signed integer could not hold it.
  EXPECT_EQ(sized->size, 18446744073709551615u);

  // The two wrong sizes fail in different ways: -1 is a number out of range and so an invalid
  // value, while "1" is a string and so an invalid type. Digits in a string are not converted.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"name":"n","mime":"m","data":"x"})", "missing field `kind`"},
      {R"({"name":"n","mime":"m","kind":"text"})", "missing field `data`"},
      {R"({"name":"n","mime":"m","size":-1,"kind":"text","data":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","mime":"m","size":"1","kind":"text","data":"x"})", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& b : bad) {
    auto r = shared::from_json_value<Attachment>(nlohmann::json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
}

TEST(Readers, ProviderSettings) {
  auto full = shared::from_json_value<ProviderConfig>(nlohmann::json::parse(
      R"({"type":"openai_api","apiKey":"","model":null,"ollamaUrl":"","cliPaths":{"codex":" /opt/codex "},"temperature":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->api_key, std::optional<std::string>(""));  // an empty text is a value
  // A null model and a missing lmStudioUrl read the same, as no value.
  EXPECT_EQ(full->model, std::nullopt);
  EXPECT_EQ(full->ollama_url, std::optional<std::string>(""));
  EXPECT_EQ(full->lm_studio_url, std::nullopt);
  EXPECT_EQ(full->temperature, std::nullopt);  // never read
  // The reader keeps the path as written, with its spaces; trimming is left to cli_path.
  EXPECT_EQ(full->cli_paths.at("codex"), " /opt/codex ");

  // type is the one field that must be there. Without cliPaths the map is simply empty.
  auto bare = shared::from_json_value<ProviderConfig>(nlohmann::json::parse(R"({"type":"none"})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->cli_paths.empty());

  // cliPaths may be missing but not null, although null is accepted for model. Its values have to
  // be strings too, so one wrong path fails the whole settings object.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"cliPaths":{}})", "missing field `type`"},
      {R"({"type":"none","cliPaths":null})", "invalid type: null, expected a map"},
      {R"({"type":"none","cliPaths":{"codex":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"none","apiKey":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = shared::from_json_value<ProviderConfig>(nlohmann::json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
}

TEST(Readers, CliPathOverride) {
  ProviderConfig c;
  c.type = "codex";
  // Looking up a kind in an empty map gives no override and is no error.
  EXPECT_EQ(c.cli_path("codex"), std::nullopt);  // empty map
  // The bytes C2 A0 are a no-break space and E3 80 80 an ideographic space, which a trim limited
  // to ASCII would leave in place. The codex path must lose both ends, and the gemini entry
  // shrinks to nothing and so counts as no override.
  c.cli_paths = {{"codex", " \t/usr/local/bin/codex\xC2\xA0"}, {"gemini", " \xE3\x80\x80 "}, {"claude_code", "claude"}};
  struct Case {
    const char* kind;
    std::optional<std::string_view> want;
  } cases[] = {
      {"codex", "/usr/local/bin/codex"},  // Unicode white space trimmed
      {"gemini", std::nullopt},           // only white space
      {"claude_code", "claude"},
      {"Codex", std::nullopt},            // keys are exact
      {"copilot", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(c.cli_path(k.kind), k.want) << k.kind;
}

}  // namespace
}  // namespace vrem::providers
