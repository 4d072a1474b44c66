// The strict reader: syntax errors with their positions, free values, bytes,
// the writer's escaping and numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/json.hpp"
#include "shared/mail.hpp"

namespace json = vrem::shared::json;
using vrem::shared::from_json_text;
using vrem::shared::to_json_text;

namespace {

std::string parse_result(std::string_view text) {
  auto v = json::parse(text);
  return v ? "ok " + json::dump(*v) : v.error();
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(JsonReader, SyntaxTable) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html><body>", "expected value at line 1 column 1"},
      {"   \n  x", "expected value at line 2 column 3"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"[]\n[]", "trailing characters at line 2 column 1"},
      {"[1,2]\n", "ok [1,2]"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"1e-999", "ok 0.0"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d\\ude00\"", "ok \"\xF0\x9F\x98\x80\""},
      {"\"\\u00e9\\u0000\"", "ok \"\xC3\xA9\\u0000\""},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "ok {\"a\":2,\"b\":3}"},
      {" {\"z\":[true,false,null,-5,1.5,18446744073709551615,18446744073709551616]} ",
       "ok {\"z\":[true,false,null,-5,1.5,18446744073709551615,1.8446744073709552e19]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.text), c.expected) << "input: " << c.text;
}

TEST(JsonReader, NestingLimitInsteadOfStackOverflow) {
  std::string deep(100000, '[');
  EXPECT_EQ(parse_result(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_result(objects).substr(0, 24), "recursion limit exceeded");
  // Skipped values of records are bounded the same way.
  auto r = from_json_text<std::vector<std::string>>(std::string(100000, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: sequence, expected a string at line 1 column 1");
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_result(ok).substr(0, 3), "ok ");
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_result(too_deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWriter, WritesAnyDepthWithoutRecursion) {
  // Values built in the process have no depth limit; writing them must not
  // deepen the call stack with them.
  for (bool objects : {false, true}) {
    nlohmann::json v = 1;
    for (int i = 0; i < 100000; ++i) {
      nlohmann::json outer = objects ? nlohmann::json::object() : nlohmann::json::array();
      if (objects) outer["a"] = std::move(v);
      else outer.push_back(std::move(v));
      v = std::move(outer);
    }
    std::string text = json::dump(v);
    std::string want;
    for (int i = 0; i < 100000; ++i) want += objects ? "{\"a\":" : "[";
    want += "1";
    want.append(100000, objects ? '}' : ']');
    EXPECT_EQ(text, want);
  }
  // Mixed shapes and empty containers, in and after nested ones.
  auto v = nlohmann::json::parse(R"({"b":[[],{},[{"c":[1,[2,{}]],"a":{}}],3],"a":{"x":[[]]},"c":[]})");
  EXPECT_EQ(json::dump(v), R"({"a":{"x":[[]]},"b":[[],{},[{"a":{},"c":[1,[2,{}]]}],3],"c":[]})");
  EXPECT_EQ(json::dump(nlohmann::json::array()), "[]");
  EXPECT_EQ(json::dump(nlohmann::json::object()), "{}");
}

TEST(JsonReader, BytesArgument) {
  auto b = json::read_bytes(" [0, 1,255 ,\n16]");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, (std::vector<std::uint8_t>{0, 1, 255, 16}));
  EXPECT_EQ(json::read_bytes("[]").value().size(), 0u);
  const Case errors[] = {
      {"[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
      {"[\"a\"]", "invalid type: string \"a\", expected u8 at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"AAE=\"", "invalid type: string \"AAE=\", expected a sequence at line 1 column 6"},
  };
  for (const auto& c : errors) {
    auto r = json::read_bytes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected);
  }
  auto v = json::parse("[7,300]").value();
  EXPECT_EQ(json::read_bytes_value(v).error(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(json::read_bytes_value(json::parse("[7,8]").value()).value(), (std::vector<std::uint8_t>{7, 8}));
}

TEST(JsonWriter, EscapesAndRepairsText) {
  EXPECT_EQ(to_json_text(std::string("a\"b\\c/\x01\x1f\b\f\n\r\t\x7f")),
            "\"a\\\"b\\\\c/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\"");
  EXPECT_EQ(to_json_text(std::string("\xC3\xA9\xE2\x80\x94")), "\"\xC3\xA9\xE2\x80\x94\"");
  // Invalid UTF-8 never throws: each ill-formed piece becomes U+FFFD.
  EXPECT_EQ(to_json_text(std::string("a\xFF" "b\xE2\x80" "c\xED\xA0\x80")),
            "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Long plain runs are copied in blocks: whatever needs care is found at
  // every place of a block, also beside the neighbours that come closest.
  const std::pair<std::string, std::string> odd[] = {
      {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\"", "\\\""}, {"\\", "\\\\"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"\x7f", "\x7f"}};
  for (const auto& [in, out] : odd)
    for (std::size_t at = 0; at < 20; ++at)
      for (char fill : {'a', ' ', '!', '#', '[', ']', '~'}) {
        std::string text(24, fill), want(24, fill);
        text.insert(at, in);
        want.insert(at, out);
        EXPECT_EQ(to_json_text(text), "\"" + want + "\"") << at << " " << fill;
      }
  // Long texts are written in blocks of 4 KiB: pieces across the block's
  // end, and a text that is all control bytes (six bytes out for each).
  for (const auto& [in, out] : odd)
    for (std::size_t at = 4090; at < 4100; ++at) {
      std::string text(9000, 'a'), want(9000, 'a');
      text.insert(at, in);
      want.insert(at, out);
      EXPECT_EQ(to_json_text(text), "\"" + want + "\"") << at;
    }
  std::string controls(10'000, '\x01'), escaped;
  for (std::size_t i = 0; i < controls.size(); ++i) escaped += "\\u0001";
  EXPECT_EQ(to_json_text(controls), "\"" + escaped + "\"");
}

TEST(JsonWriter, ShortestNumbers) {
  auto dump = [](double d) { return to_json_text(d); };
  EXPECT_EQ(dump(1.0), "1.0");
  EXPECT_EQ(dump(0.1), "0.1");
  EXPECT_EQ(dump(-2.5), "-2.5");
  EXPECT_EQ(dump(1e20), "1e20");
  EXPECT_EQ(dump(1.5e-7), "1.5e-7");
  EXPECT_EQ(dump(0.001), "0.001");
  EXPECT_EQ(dump(123456.789), "123456.789");
  EXPECT_EQ(dump(1.0 / 0.0), "null");
  for (double d : {0.1, 1.0 / 3.0, 2.2250738585072014e-308, 1.7976931348623157e308, 5e-324}) {
    auto back = json::parse(dump(d));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->get<double>(), d);
  }
  EXPECT_EQ(json::dump(json::parse("{\"b\":[1,-2,3.25],\"a\":\"x\"}").value()), "{\"a\":\"x\",\"b\":[1,-2,3.25]}");
}

TEST(JsonReader, ObjectMembersForArguments) {
  auto m = json::object_members(" {\"accountId\": \"a1\", \"bytes\":[1,2] , \"n\":{\"x\":[]}} ");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].first, "accountId");
  EXPECT_EQ((*m)[0].second, "\"a1\"");
  EXPECT_EQ((*m)[1].second, "[1,2]");
  EXPECT_EQ((*m)[2].second, "{\"x\":[]}");
  auto u = vrem::shared::from_json_fragment<std::uint32_t>("\"7\"");
  EXPECT_EQ(u.error(), "invalid type: string \"7\", expected u32");
  EXPECT_EQ(json::object_members("[1]").error(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(json::object_members("{\"a\":tru}").error(), "expected ident at line 1 column 9");
}

}  // namespace

namespace {

TEST(JsonWriter, FreeValuesWithInvalidUtf8AreRepaired) {
  nlohmann::json v = {{"k\xFF", "a\xC3"}};
  EXPECT_EQ(json::dump(v), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
}

// Mangled texts never crash the reader or let an exception escape; every
// failure is one text.
TEST(JsonReader, MangledInputFailsCleanly) {
  const std::string seed =
      R"({"summary":{"account_id":"a","folder":"INBOX","uidvalidity":7,"uid":42,"from":{"name":"N\u00e9","email":"n@x"},"subject":"S","date":"d","seen":true,"flagged":false,"answered":false,"has_attachments":true,"message_id":"<m>"},"to":[["A","a@x"]],"cc":[],"reply_to":[],"message_id":"<m>","references":["<r>"],"text":"t\n","html":null,"remote_images_blocked":false,"attachments":[{"index":0,"filename":"f","mime":"m","size":1.5e3}],"offline":null})";
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  const char alphabet[] = "{}[]\",:\\u0123456789eE.-+ntfalsr \xC3\xA9\xFF\x01\n";
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = seed;
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t pos = next() % t.size();
      switch (next() % 3) {
        case 0: t[pos] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: t.erase(pos, 1 + next() % 8); break;
        default: t.insert(pos, 1, alphabet[next() % (sizeof alphabet - 1)]);
      }
      if (t.empty()) t = "[";
    }
    auto m = vrem::shared::from_json_text<vrem::shared::mail::MailMessage>(t);
    auto v = json::parse(t);
    if (!m) {
      ++failures;
      EXPECT_FALSE(m.error().empty());
    }
    if (v) {
      // What parses as a free value writes back to text that parses again.
      auto again = json::parse(json::dump(*v));
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, *v);
    }
  }
  EXPECT_GT(failures, 10000);
}

}  // namespace

namespace vrem::shared {
namespace {
struct WithOptional {
  std::string a;
  std::optional<int> b;
  std::optional<int> c;
  static constexpr auto json_record() {
    using namespace codec;
    return record<WithOptional>("WithOptional", field("a", &WithOptional::a),
                                field("b", &WithOptional::b).omit_when_absent(), field("c", &WithOptional::c));
  }
};
}  // namespace

TEST(JsonWriter, AbsentOptionalLeftOutOnlyWhenAsked) {
  EXPECT_EQ(to_json_text(WithOptional{"x", std::nullopt, std::nullopt}), R"({"a":"x","c":null})");
  EXPECT_EQ(to_json_text(WithOptional{"x", 1, 2}), R"({"a":"x","b":1,"c":2})");
}
}  // namespace vrem::shared
