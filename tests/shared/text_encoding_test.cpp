// The text and encoding helpers on the inputs where the copies they replace
// used to answer differently.
#include <gtest/gtest.h>

#include <string>

#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::shared {
namespace {

TEST(TextTrim, UnicodeWhiteSpaceOnWholeCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // No-break and ideographic spaces are white space (ASCII trims kept them).
      {"\xC2\xA0hint\xE3\x80\x80", "hint"},
      {"\xE2\x80\xA8 a \xC2\x85", "a"},
      // Stray bytes that read like U+0085 or U+00A0 on their own are no white space.
      {"x\x85", "x\x85"},
      {"\xA0x", "\xA0x"},
      // An overlong form of a blank is not a blank.
      {"\xC0\xA0x", "\xC0\xA0x"},
      {"x\xE0\x80\xA0", "x\xE0\x80\xA0"},
      // A cut character at the end stays.
      {"x \xE3\x80", "x \xE3\x80"},
      // Zero-width space and byte-order mark are not White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\t\n\v\f\r ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_unicode(c.in), c.out) << c.in;
  EXPECT_EQ(text::trim_unicode_start("\xC2\xA0 a \xC2\xA0"), "a \xC2\xA0");
  EXPECT_TRUE(text::has_white_space("a\xE2\x80\xAF" "b"));
  EXPECT_FALSE(text::has_white_space("a\xC0\xA0" "b\x85"));
}

TEST(TextTrim, AsciiTrimKeepsUnicodeSpaces) {
  EXPECT_EQ(text::trim_ascii("\t\v\f a b \r\n"), "a b");
  EXPECT_EQ(text::trim_ascii("\xC2\xA0" "a"), "\xC2\xA0" "a");
  EXPECT_EQ(text::trim_ascii_start("  a  "), "a  ");
}

TEST(TextCase, AsciiOnly) {
  EXPECT_EQ(text::ascii_lower("ÀBC-Z"), "Àbc-z");
  EXPECT_EQ(text::ascii_upper("àbc-z"), "àBC-Z");
  EXPECT_TRUE(text::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(text::ascii_iequals("\xC3\x80", "\xC3\xA0"));
  EXPECT_TRUE(text::ascii_istarts_with("Bearer x", "bearer "));
  EXPECT_FALSE(text::ascii_istarts_with("Bear", "bearer"));
}

// One U+FFFD per maximal ill-formed subpart: a cut character is one
// replacement, not one per byte.
TEST(TextUtf8, LossyDecodingReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xE2\x82z", "a" + r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE0\x80\x80", r + r + r},  // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC3\xA9\xFF\x80", "\xC3\xA9" + r + r},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out) << c.in;
  }
  // The decoder steps over the same subparts.
  auto cut = text::decode_utf8("\xE2\x82z", 0);
  EXPECT_EQ(cut.cp, U'\uFFFD');
  EXPECT_EQ(cut.size, 2u);
  EXPECT_FALSE(cut.valid);
  auto overlong = text::decode_utf8("\xE0\x80\x80", 0);
  EXPECT_EQ(overlong.size, 1u);
  auto ok = text::decode_utf8("\xF0\x9F\x98\x80", 0);
  EXPECT_EQ(ok.cp, U'\U0001F600');
  EXPECT_EQ(ok.size, 4u);
}

TEST(Base64, StrictOnPaddingAndUnusedBits) {
  EXPECT_EQ(encoding::base64_encode(""), "");
  EXPECT_EQ(encoding::base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(encoding::base64url_encode("\xFB\xFF"), "-_8");
  struct Case {
    std::string in;
    std::optional<std::string> standard, url;
  } cases[] = {
      {"QUJD", "ABC", "ABC"},
      {"QUI=", "AB", std::nullopt},
      {"QUI", std::nullopt, "AB"},
      {"QQ==", "A", std::nullopt},
      // A last character with unused bits set spells another text.
      {"QR==", std::nullopt, std::nullopt},
      {"QR", std::nullopt, std::nullopt},
      {"Q===", std::nullopt, std::nullopt},
      {"Q", std::nullopt, std::nullopt},
      {"QQ=A", std::nullopt, std::nullopt},
      {"+/8=", "\xFB\xFF", std::nullopt},
      {"-_8", std::nullopt, "\xFB\xFF"},
      {"QU JD", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::base64_decode(c.in), c.standard) << c.in;
    EXPECT_EQ(encoding::base64url_decode(c.in), c.url) << c.in;
  }
}

TEST(PercentEncoding, UnreservedKeptFormBlanksAsPlus) {
  EXPECT_EQ(encoding::percent_encode("aZ09-._~ !*/\xC3\xA7"), "aZ09-._~%20%21%2A%2F%C3%A7");
  EXPECT_EQ(encoding::form_urlencode("a b*-._~!\xC3\xA9"), "a+b*-._%7E%21%C3%A9");
  EXPECT_EQ(encoding::form_urldecode("a+b%3D%c3%a9%2"), "a b=\xC3\xA9%2");
  EXPECT_EQ(encoding::form_urldecode("%zz%"), "%zz%");
}

}  // namespace
}  // namespace vrem::shared
