// The title of a server's error page, read as a browser reads it: in the
// page's own encoding, with its character references decoded; checked
// against html5lib's reading of the same bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::platform::http {
namespace {

struct Page {
  const char* name;
  std::string content_type;
  std::string body;
  std::string title;  // as a browser shows it
};

// The extra head markup comes before the title, so a meta charset has been seen by the time the
// title's bytes are read.
std::string page(std::string_view head, std::string_view title) {
  return "<html><head>" + std::string(head) + "<title>" + std::string(title) + "</title></head><body>x</body></html>";
}

// The rows with raw bytes show how an encoding is chosen: E1 alone is not valid UTF-8, so
// "p\xe1gina" reads as windows-1252, while C3 A1 gives the same letter through UTF-8. A byte order
// mark wins over the Content-Type; otherwise C3 A7 would come out as two Latin-1 characters.
std::vector<Page> pages() {
  // The UTF-16 row needs its length spelled out, as the string would otherwise end at the first
  // NUL: 2 bytes of mark and 16 code units of 2 bytes make 34. In the reference rows "&notit;"
  // matches the longest name that fits, "&not", and keeps "it;", while number 128 is read through
  // windows-1252 as the euro sign.
  return {
      {"Apache's plain page", "text/html; charset=iso-8859-1",
       "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>403 Forbidden</title>\n</head>"
       "<body>\n<h1>Forbidden</h1>\n</body></html>\n",
       "403 Forbidden"},
      {"decimal references", "text/html", page("", "Zabroniony dost&#281;p!"), "Zabroniony dost\u0119p!"},
      {"named references", "text/html; charset=utf-8", page("", "Erro &amp; manuten&ccedil;&atilde;o"),
       "Erro & manuten\u00e7\u00e3o"},
      {"hex, without \";\", legacy names, longest match", "text/html",
       page("", "&#x119;&#281 &copy 2026 &notit; &NotEqualTilde; &AMP"),
       "\u0119\u0119 \u00a9 2026 \u00acit; \u2242\u0338 &"},
      {"references a browser replaces", "text/html", page("", "a&#0;b&#x110000;c&#128;d&#xD800;e"),
       "a\ufffdb\ufffdc\u20acd\ufffde"},
      {"what reads as no reference stays", "text/html", page("", "&foo; &#; &#xZ; a&b"), "&foo; &#; &#xZ; a&b"},
      {"the Content-Type's charset", "text/html; charset=iso-8859-2", page("", "Zabroniony dost\xeap!"),
       "Zabroniony dost\u0119p!"},
      {"a meta charset", "text/html", page("<meta charset=\"iso-8859-2\">", "B\xb3\xb1" "d"), "B\u0142\u0105d"},
      {"a meta http-equiv", "text/html",
       page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">", "\xce\xf8\xe8\xe1\xea\xe0"),
       "\u041e\u0448\u0438\u0431\u043a\u0430"},
      {"the Content-Type over the meta", "text/html; charset=windows-1252",
       page("<meta charset=\"iso-8859-2\">", "caf\xe9"), "caf\u00e9"},
      {"a UTF-8 byte order mark over the Content-Type", "text/html; charset=iso-8859-1",
       "\xef\xbb\xbf" + page("", "Manuten\xc3\xa7\xc3\xa3o"), "Manuten\u00e7\u00e3o"},
      {"UTF-16 with its byte order mark", "text/html",
       std::string("\xff\xfe<\0t\0i\0t\0l\0e\0>\0\x19\x01<\0/\0t\0i\0t\0l\0e\0>\0", 34), "\u0119"},
      {"undeclared bytes that are no UTF-8", "text/html", page("", "p\xe1gina"), "p\u00e1gina"},
      {"undeclared UTF-8", "text/html", page("", "p\xc3\xa1gina"), "p\u00e1gina"},
      {"blanks joined, a title element with attributes", "text/html",
       "<html><head><titles>no</titles><title lang=pt>\r\n  Servi&ccedil;o\n\tfora </title></head></html>",
       "Servi\u00e7o fora"},
  };
}

// The full text expected for status 500, which both tests pass with each page; only the title
// varies.
std::string shown(const std::string& title) {
  return "erro interno do servidor (p\u00e1gina do servidor: \u201c" + title + "\u201d)";
}

TEST(ErrorPage, TheTitleIsReadAsABrowserReadsIt) {
  for (const auto& p : pages()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(error_body_text(500, p.content_type, p.body), shown(p.title));
  }
  // A text that is no page is decoded in its Content-Type's charset.
  EXPECT_EQ(error_body_text(502, "text/plain; charset=iso-8859-1", "caf\xe9"), "caf\u00e9");
  // The raw literal keeps the backslash escape as six characters, so this shows that a JSON body
  // comes back as it was sent, not parsed.
  EXPECT_EQ(error_body_text(400, "application/json; charset=utf-8", R"({"e":"n\u00e3o"})"), R"({"e":"n\u00e3o"})");
}

// html5lib reads each page as HTML5 does (without guessing by statistics;
// its default, windows-1252, replaced by UTF-8 for bytes that are valid
// UTF-8, as we read them).
TEST(ErrorPage, TitlesAgreeWithHtml5lib) {
  test::TempDir dir("error-pages");
  nlohmann::json list = nlohmann::json::array();
  auto all = pages();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The bodies go through files because some are not valid UTF-8 and could not be carried in the
    // JSON listing, which holds just paths and content types.
    auto file = dir.write("page" + std::to_string(i) + ".html", all[i].body);
    list.push_back({{"file", file.string()}, {"content_type", all[i].content_type}});
  }
  // The raw literal hands Python its backslashes untouched. json.dumps writes ASCII escapes, so
  // the output does not depend on the locale's encoding.
  static constexpr const char* script = R"(
import json, re, sys
import html5lib
out = []
for p in json.load(open(sys.argv[1])):
    data = open(p['file'], 'rb').read()
    m = re.search(r'charset=([^;\s]+)', p['content_type'], re.I)
    try:
        data.decode('utf-8')
        default = 'utf-8'
    except UnicodeDecodeError:
        default = 'windows-1252'
    doc = html5lib.parse(data, transport_encoding=m.group(1) if m else None, default_encoding=default,
                         useChardet=False)
    t = doc.find('.//{http://www.w3.org/1999/xhtml}title')
    text = ''.join(t.itertext()) if t is not None else ''
    out.append(' '.join(re.split(r'[ \t\n\f\r]+', text)).strip())
print(json.dumps(out))
)";
  auto listing = dir.write("pages.json", list.dump());
  // With -c the script's own arguments begin at sys.argv[1], here the listing. A Python without
  // html5lib exits with an error and so fails the test.
  auto r = test::run_command({"/usr/bin/python3", "-c", script, listing.string()});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  // Exceptions are off, so bad output gives a discarded value, which the next check reports
  // together with the text.
  auto theirs = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << r.output;
  ASSERT_EQ(theirs.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    // First the table is held against html5lib, then our reader, so a wrong expectation and a
    // wrong reading can be told apart.
    EXPECT_EQ(theirs[i].get<std::string>(), all[i].title);
    EXPECT_EQ(error_body_text(500, all[i].content_type, all[i].body), shown(theirs[i].get<std::string>()));
  }
}

}  // namespace
}  // namespace vrem::platform::http
