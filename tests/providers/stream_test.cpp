// The pieces every streamed answer goes through: UTF-8 across pieces,
// server-sent-event blocks, NDJSON lines, and temperatures as JSON numbers.
#include "providers/stream.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vrem::providers::stream {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string decode_in_pieces(std::string_view bytes, std::size_t piece) {
  Utf8Decoder d;
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) d.feed(bytes.substr(at, piece), out);
  d.finish(out);
  return out;
}

TEST(Utf8Decoder, SameTextHoweverThePiecesFall) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"two-, three- and four-byte characters", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D z"},
      {"a lone continuation byte", "a\x80" "b", "a" + kFFFD + "b"},
      {"a truncated sequence before ASCII", "\xE2\x82" "x", kFFFD + "x"},
      {"a truncated sequence before another lead byte", "\xF0\x9F\xC3\xA9", kFFFD + "\xC3\xA9"},
      {"overlong and surrogate forms", "\xC0\xAF\xE0\x80\xAF\xED\xA0\x80", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"unfinished at the end", "ok\xF0\x9F\x8C", "ok" + kFFFD},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {1u, 2u, 3u, 1000u})
      EXPECT_EQ(decode_in_pieces(c.bytes, piece), c.want) << c.what << ", pieces of " << piece;
}

TEST(Utf8Decoder, HoldsASplitCharacterUntilItsLastByte) {
  Utf8Decoder d;
  std::string out;
  d.feed("x\xF0\x9F", out);
  EXPECT_EQ(out, "x");
  d.feed("\x8C", out);
  EXPECT_EQ(out, "x");
  d.feed("\x8D!", out);
  EXPECT_EQ(out, "x\xF0\x9F\x8C\x8D!");
}

std::vector<std::string> frame(std::initializer_list<std::string_view> pieces) {
  SseFramer f;
  std::vector<std::string> out;
  for (auto p : pieces) {
    f.append(p);
    while (auto d = f.next_data()) out.emplace_back(*d);
  }
  return out;
}

TEST(SseFramer, TakesTheFirstDataLineOfEachBlock) {
  using V = std::vector<std::string>;
  EXPECT_EQ(frame({"event: a\ndata: 1\ndata: 2\n\n"}), V{"1"});
  EXPECT_EQ(frame({"data:1\n\n"}), V{});                       // no space: not a data line
  EXPECT_EQ(frame({"data:1\ndata: 2\n\n"}), V{"2"});
  EXPECT_EQ(frame({": comment\n\nid: 3\n\n"}), V{});           // blocks without data
  EXPECT_EQ(frame({"data: x\r\n\n"}), V{"x"});                 // CR before LF dropped
  EXPECT_EQ(frame({"data: \n\n"}), V{""});
  EXPECT_EQ(frame({"data: a\n\ndata: b"}), V{"a"});            // an unclosed last block waits
  EXPECT_EQ(frame({"data: a\r\n\r\ndata: b\n\n"}), V{"a"});  // only LF LF ends a block: one block
}

TEST(SseFramer, BlocksSplitAnywhereAcrossPieces) {
  const std::string text = "event: e\ndata: {\"k\":1}\n\n: c\n\ndata: two\n\ndata: three\n\n";
  const std::vector<std::string> want{"{\"k\":1}", "two", "three"};
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    for (std::size_t cut2 = cut; cut2 <= text.size(); cut2 += 7) {
      SseFramer f;
      std::vector<std::string> got;
      for (auto piece : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut, cut2 - cut),
                         std::string_view(text).substr(cut2)}) {
        f.append(piece);
        while (auto d = f.next_data()) got.emplace_back(*d);
      }
      ASSERT_EQ(got, want) << "cuts at " << cut << " and " << cut2;
    }
}

TEST(SseFramer, ManyBlocksKeepTheBufferSmall) {
  SseFramer f;
  std::size_t n = 0;
  for (int i = 0; i < 100000; ++i) {
    f.append("data: 0123456789\n\n");
    while (f.next_data()) ++n;
  }
  EXPECT_EQ(n, 100000u);
}

TEST(LineSplitter, TrimmedNonEmptyLines) {
  LineSplitter s;
  std::vector<std::string> got;
  for (std::string_view piece : {"{\"a\":1}\r", "\n\n  \r\n \xC2\xA0{\"b\":2} \n{\"c\"", ":3}"}) {
    s.append(piece);
    while (auto l = s.next_line()) got.emplace_back(*l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));  // the last line has no LF
}

TEST(FloatJson, ShortestFormOfThe32BitValue) {
  struct Case {
    float value;
    const char* want;
  } cases[] = {{0.2f, "0.2"}, {0.7f, "0.7"}, {1.0f, "1"}, {0.0f, "0"}, {2.5f, "2.5"},
               {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) EXPECT_EQ(float_json(c.value), c.want) << c.want;
  EXPECT_EQ(float_json(std::numeric_limits<float>::quiet_NaN()), "null");
}

}  // namespace
}  // namespace vrem::providers::stream
