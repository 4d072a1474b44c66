/*
 * Pins what the HTML sanitiser makes of hostile, broken and ordinary mail markup. A table of
 * inputs and exact outputs runs through sanitize_html without any image maps, one named test per
 * row. Separate tests pass in maps to follow an image reference to its inline or fetched copy and
 * watch the flag for blocked images. Others call the helpers that collect remote URLs, filter
 * styles and normalise addresses directly, and the last two feed in very deep and very long
 * documents. Expected strings are compared whole, so a change of attribute order, quoting or
 * escaping fails a test too.
 */
#include "mail/mime/sanitize.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vrem::mail::sanitize {
namespace {

// sanitize_html takes its inline images as a shared pointer to a const map; moving the argument in
// spares a copy of the data URLs.
std::shared_ptr<const ImageMap> images(ImageMap m) { return std::make_shared<const ImageMap>(std::move(m)); }

// Runs with no inline map and a default RemoteImages, the setting in which remote images are
// blocked. Only the HTML is returned, so the table cannot check the flag.
std::string clean_blocked(std::string_view html) { return sanitize_html(html, nullptr, {}).html; }

// The fields are plain pointers to string literals, which live as long as the program. Being C
// strings, they end at the first NUL, so a row cannot hold one inside its text.
struct Case {
  const char* name;
  const char* input;
  const char* output;
};

class SanitizeTable : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeTable, ExactOutput) { EXPECT_EQ(clean_blocked(GetParam().input), GetParam().output) << GetParam().name; }

const Case kCases[] = {
    {"plain paragraph", "<p>Ol\xC3\xA1 &amp; adeus</p>", "<p>Ol\xC3\xA1 &amp; adeus</p>"},
    {"script removed with content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
    {"style element removed", "<style>p{color:red}</style><p>x</p>", "<p>x</p>"},
    {"head and body unwrapped", "<html><head><title>T</title></head><body><b>x</b></body></html>", "T<b>x</b>"},
    {"img onerror", "<img src=x onerror=alert(1)>", "<img>"},
    {"event handlers on any tag", "<div onclick=\"a()\" onmouseover=b()>x</div>", "<div>x</div>"},
    {"script in svg", "<svg><script>alert(1)</script><g onload=alert(2)>t</g></svg>", "t"},
    {"svg animate href", "<svg><a xlink:href=\"javascript:alert(1)\"><text>c</text></a></svg>", "c"},
    {"script in mathml", "<math><mi><script>alert(1)</script>m</mi></math>", "m"},
    {"mathml style breakout",
     "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>",
     "<table></table>"},
    {"javascript href", "<a href=\"javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"entity-encoded javascript", "<a href=\"&#106;&#97;vascript&#x3A;alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"tab-split javascript", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"newline-split javascript", "<a href=\"java\nscript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"leading control javascript", "<a href=\"&#1;javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"upper-case vbscript", "<a href=\"VBScript:msgbox\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"http link keeps href", "<a href=\"http://example.com/a?b=1&c=2\" rel=\"opener\" target=_blank>x</a>",
     "<a href=\"http://example.com/a?b=1&amp;c=2\" rel=\"noopener noreferrer\">x</a>"},
    {"relative href kept", "<a href=\"/x#y\">x</a>", "<a href=\"/x#y\" rel=\"noopener noreferrer\">x</a>"},
    {"data href removed", "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
     "<a rel=\"noopener noreferrer\">x</a>"},
    {"tab-split data href removed", "<a href=\"da&#9;ta:text/html,x\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"cid href removed", "<a href=\" CID:x\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
    {"src on other element", "<div src=\"http://x/\">x</div>", "<div>x</div>"},
    {"iframe unwrapped, content text", "<iframe src=\"http://evil/\"><p>x</p></iframe>", "&lt;p&gt;x&lt;/p&gt;"},
    {"object and embed unwrapped", "<object data=x><embed src=y></object>", ""},
    {"form elements unwrapped", "<form action=\"http://x\"><input value=a><button>b</button></form>", "b"},
    {"style url remote dropped", "<p style=\"color:red;background:url(http://t/x.png)\">x</p>",
     "<p style=\"color:red\">x</p>"},
    {"style url data kept", "<p style=\"background:url('data:image/png;base64,AA')\">x</p>",
     "<p style=\"background:url('data:image/png;base64,AA')\">x</p>"},
    {"style url space quote remote", "<p style=\"background:url( 'http://t/x')\">x</p>", "<p style=\"\">x</p>"},
    {"style empty pieces", "<p style=\"color:red;;background:url(http://t)\">x</p>", "<p style=\"color:red;\">x</p>"},
    {"style without url unchanged", "<p style=\"color:red;\">x</p>", "<p style=\"color:red;\">x</p>"},
    {"style expression", "<p style=\"color:red;width:expression(alert(1))\">x</p>", "<p style=\"color:red\">x</p>"},
    {"style escaped url", "<p style=\"color:red;background:u\\72l(http://t/x)\">x</p>", "<p style=\"color:red\">x</p>"},
    {"style commented url", "<p style=\"background:ur/**/l(http://t/x)\">x</p>", "<p style=\"\">x</p>"},
    {"style quotes escaped", "<p style='font-family:\"a\"'>x</p>", "<p style=\"font-family:&quot;a&quot;\">x</p>"},
    {"unclosed comment", "<p>a</p><!-- <img src=x onerror=alert(1)>", "<p>a</p>"},
    {"comment removed", "<p>a<!-- x --></p>", "<p>a</p>"},
    {"cdata in html is a comment", "<p><![CDATA[<img src=x onerror=alert(1)>]]></p>", "<p>]]&gt;</p>"},
    {"cdata in svg is text", "<svg><![CDATA[</svg><img src=x onerror=alert(1)>]]></svg>",
     "&lt;/svg&gt;&lt;img src=x onerror=alert(1)&gt;"},
    {"unbalanced markup closed", "<div><b><i>x</div>y", "<div><b><i>x</i></b></div><b><i>y</i></b>"},
    {"stray end tags", "</div></td>x</p>", "x<p></p>"},
    {"attribute value escaped", "<img alt='\"><script>alert(1)</script>'>",
     "<img alt=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
    {"text escaped", "a &lt;script&gt; b", "a &lt;script&gt; b"},
    {"nbsp", "a&nbsp;b", "a&nbsp;b"},
    {"font and center kept", "<center><font face=\"Arial\" color=\"red\" size=\"2\">x</font></center>",
     "<center><font face=\"Arial\" color=\"red\" size=\"2\">x</font></center>"},
    {"table attributes kept",
     "<table cellpadding=\"0\" cellspacing=\"1\" bgcolor=\"#fff\" border=\"0\"><tr><td colspan=\"2\">x</td></tr></table>",
     "<table cellpadding=\"0\" cellspacing=\"1\" bgcolor=\"#fff\" border=\"0\"><tbody><tr><td colspan=\"2\">x</td></tr>"
     "</tbody></table>"},
    {"meta refresh", "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">x", "x"},
    {"base and link", "<base href=\"http://evil/\"><link rel=stylesheet href=http://evil/x.css>x", "x"},
    {"textarea breakout", "<textarea></textarea><script>alert(1)</script></textarea>", ""},
    {"noscript breakout", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
     "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
    {"xmp content is text", "<xmp><img src=x onerror=alert(1)></xmp>", "&lt;img src=x onerror=alert(1)&gt;"},
    {"img data text removed", "<img src=\"data:text/html;base64,PHNjcmlwdD4=\">", "<img>"},
    {"img javascript removed", "<img src=\"javascript:alert(1)\">", "<img>"},
};

// Cases are named after their text: the default name prints the pointers, which
// differ between runs of the binary, so a listed test could not be found again.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // The index keeps names unique even when two texts become the same after replacement, since
  // GoogleTest requires distinct names. Row 1 becomes 1_script_removed_with_content.
  std::string name = std::to_string(info.index) + "_";
  // GoogleTest accepts only letters, digits and underscores here. The cast matters because isalnum
  // is undefined for a negative char, which a byte above 0x7F can be.
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sanitize, SanitizeTable, ::testing::ValuesIn(kCases), case_name);

TEST(SanitizeImages, CidReferencesUseInlineMapWithCaseFallback) {
  auto m = images({{"logo1", "data:image/png;base64,AAA="}});
  // The map holds "logo1", yet "Logo1" finds it, so a difference in case does not lose the image.
  EXPECT_EQ(sanitize_html("<img src=\"cid:Logo1\">", m, {}).html, "<img src=\"data:image/png;base64,AAA=\">");
  EXPECT_EQ(sanitize_html("<img src=\" cid:logo1 \">", m, {}).html, "<img src=\"data:image/png;base64,AAA=\">");
  EXPECT_EQ(sanitize_html("<img src=\"cid:other\">", m, {}).html, "<img>");
  // An empty map acts like an unknown id: the element stays and its src goes.
  EXPECT_EQ(sanitize_html("<img src=\"cid:logo1\">", images({}), {}).html, "<img>");
}

TEST(SanitizeImages, DataImageKeptExactly) {
  auto c = sanitize_html("<img src=\"  data:image/gif;base64,R0lG\">", nullptr, {});
  // Leading blanks do not hide the data: prefix, but the value is written back untouched, blanks
  // included. A cid reference, by contrast, is replaced as a whole.
  EXPECT_EQ(c.html, "<img src=\"  data:image/gif;base64,R0lG\">");
  EXPECT_FALSE(c.remote_images_blocked);
}

TEST(SanitizeImages, RemoteBlockedRemovesSrcAndRaisesFlag) {
  auto c = sanitize_html("<p><img src=\"http://t/a.png\" alt=\"a\"><img src=\"//t/b.png\"></p>", nullptr, {});
  // An address starting with // counts as remote too. Only src is taken away; alt survives.
  EXPECT_EQ(c.html, "<p><img alt=\"a\"><img></p>");
  EXPECT_TRUE(c.remote_images_blocked);
}

TEST(SanitizeImages, RemoteAllowedUsesFetchedCopies) {
  RemoteImages r{images({{"HTTP://T/A.png", "data:image/png;base64,QQ=="}, {"https://t/b.png", "data:image/gif;base64,Qg=="}})};
  auto c = sanitize_html("<img src=\"HTTP://T/A.png\"><img src=\"//t/b.png\"><img src=\"http://t/failed.png\">", nullptr, r);
  EXPECT_EQ(c.html, "<img src=\"data:image/png;base64,QQ==\"><img src=\"data:image/gif;base64,Qg==\"><img>");
  // The third image has no entry and loses its src, but this does not count as blocked, since a
  // map of fetched copies was given.
  EXPECT_FALSE(c.remote_images_blocked);
}

TEST(SanitizeImages, ScriptInsideSvgCannotSmuggleImage) {
  // Script content is text to the parser, so the img in it never becomes an element, and the image
  // inside svg is dropped. Neither may raise the flag, as neither is a remote image the reader
  // would have seen.
  auto c = sanitize_html("<svg><image href=\"http://t/x\"/></svg><script><img src=\"http://t/y\"></script>", nullptr, {});
  EXPECT_EQ(c.html, "");
  EXPECT_FALSE(c.remote_images_blocked);
}

TEST(SanitizeCollect, DistinctRemoteUrlsInOrder) {
  auto urls = remote_image_urls(
      "<img src=\"http://a/1\"><img src=\"cid:x\"><img src=\"data:image/png;base64,AA\"><img src=\" //b/2 \">"
      "<img src=\"http://a/1\"><script>document.write('<img src=http://c/3>')</script><img src=\"HTTPS://D/4\">");
  // Each address appears once, at its first position. The cid and data sources are passed over,
  // the img written inside the script is not seen, and " //b/2 " comes out trimmed and with https.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/1", "https://b/2", "HTTPS://D/4"}));
}

TEST(SanitizeStyle, FilterRules) {
  // No value means that nothing had to be removed and the original text can stand. That differs
  // from the empty string, which means that every piece was dropped.
  EXPECT_EQ(filter_style("color:red"), std::nullopt);
  EXPECT_EQ(filter_style("a:url(\"data:x\");b:url(http://x)"), "a:url(\"data:x\")");
  EXPECT_EQ(filter_style("a:url(data"), "");  // fewer than five characters after url(
  // the split at ";" cuts a data URL in two; both halves pass
  EXPECT_EQ(filter_style("a:url(data:image/png;base64,AA)"), "a:url(data:image/png;base64,AA)");
}

TEST(SanitizeNormalize, RemoteForms) {
  // Schemes are matched without regard to case but returned as written. Only the // form is
  // completed, with https; a bare path or any scheme other than http and https gives no value.
  EXPECT_EQ(normalize_remote(" http://X/a "), "http://X/a");
  EXPECT_EQ(normalize_remote("HTTPS://x"), "HTTPS://x");
  EXPECT_EQ(normalize_remote("//x/y"), "https://x/y");
  EXPECT_EQ(normalize_remote("/x/y"), std::nullopt);
  EXPECT_EQ(normalize_remote("ftp://x"), std::nullopt);
  EXPECT_EQ(normalize_remote(""), std::nullopt);
  // Trimming takes Unicode white space too (the sanitiser once trimmed ASCII only).
  EXPECT_EQ(normalize_remote("\xC2\xA0http://x/a\xE3\x80\x80"), "http://x/a");
  // These bytes are the line separator U+2028. It is trimmed as white space, so nothing is left
  // and the result is the same as for an empty string.
  EXPECT_EQ(normalize_remote("\xE2\x80\xA8"), std::nullopt);
}

TEST(SanitizeDepth, DeepNestingDoesNotCrash) {
  std::string html;
  // None of these spans is closed, so each nests in the one before. Code that went one call deeper
  // per level could run out of stack at 100,000 levels. Only the survival of the text is checked,
  // not how many spans are kept.
  for (int i = 0; i < 100000; ++i) html += "<span>";
  html += "x";
  auto out = clean_blocked(html);
  EXPECT_NE(out.find('x'), std::string::npos);
}

TEST(SanitizeDepth, ManyElements) {
  std::string html;
  // Wide instead of deep: the paragraphs are siblings, 8 bytes each and 800,000 in all. They are
  // already in the form the sanitiser writes, so the sizes must match, and comparing sizes keeps a
  // failure from printing both strings.
  for (int i = 0; i < 100000; ++i) html += "<p>a</p>";
  auto out = clean_blocked(html);
  EXPECT_EQ(out.size(), html.size());
}

}  // namespace
}  // namespace vrem::mail::sanitize
