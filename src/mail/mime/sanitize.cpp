/*
 * Turns an already parsed HTML tree into cleaned HTML text by walking it once and writing out only
 * allow-listed elements and attributes. Each attribute passes the name lists, then a scheme test
 * on URL attributes, then the filter, which hands img src values to a pluggable policy. Cleaning
 * and collecting remote image addresses are the same walk with different policies, so both see the
 * same images. Style values are judged on a folded copy, but the sender's own text is what gets
 * written. Policy state is held through shared pointers and read back once the walk has ended.
 */
#include "mail/mime/sanitize.hpp"

#include <gumbo.h>

#include "mail/mime/html_tree.hpp"
#include "shared/text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

namespace vrem::mail::sanitize {
namespace {

using Names = std::set<std::string_view, std::less<>>;

// An element missing here is unwrapped rather than dropped: its tags vanish while its children are
// still visited. Script and style are the exception and go with their content, which the walk
// decides before it consults this set.
const Names& allowed_tags() {
  static const Names tags = {
      "a",       "abbr",   "acronym", "area",   "article", "aside",      "b",      "bdi",    "bdo",
      "blockquote", "br",  "caption", "center", "cite",    "code",       "col",    "colgroup", "data",
      "dd",      "del",    "details", "dfn",    "div",     "dl",         "dt",     "em",     "figcaption",
      "figure",  "footer", "font",    "h1",     "h2",      "h3",         "h4",     "h5",     "h6",
      "header",  "hgroup", "hr",      "i",      "img",     "ins",        "kbd",    "li",     "map",
      "mark",    "nav",    "ol",      "p",      "pre",     "q",          "rp",     "rt",     "rtc",
      "ruby",    "s",      "samp",    "small",  "span",    "strike",     "strong", "sub",    "summary",
      "sup",     "table",  "tbody",   "td",     "th",      "thead",      "time",   "tr",     "tt",
      "u",       "ul",     "var",     "wbr"};
  return tags;
}

// Accepted on every allowed element, before the per-tag list is asked. Because style is among
// them, its value still has to go through filter_style.
const Names& generic_attributes() {
  static const Names attrs = {"lang",   "title",  "style",       "align",       "valign", "bgcolor", "width",
                              "height", "border", "cellpadding", "cellspacing", "dir",    "color",   "face",
                              "size"};
  return attrs;
}

bool tag_attribute_allowed(std::string_view tag, std::string_view attr) {
  auto in = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), attr) != l.end(); };
  if (tag == "a") return in({"href", "hreflang"});
  if (tag == "bdo") return attr == "dir";
  if (tag == "blockquote" || tag == "q") return attr == "cite";
  if (tag == "col" || tag == "colgroup") return in({"align", "char", "charoff", "span"});
  if (tag == "del" || tag == "ins") return in({"cite", "datetime"});
  if (tag == "hr") return in({"align", "size", "width"});
  if (tag == "img") return in({"align", "alt", "height", "src", "width"});
  if (tag == "ol") return attr == "start";
  if (tag == "table") return in({"align", "char", "charoff", "summary"});
  if (tag == "tbody" || tag == "tfoot" || tag == "thead" || tag == "tr") return in({"align", "char", "charoff"});
  if (tag == "td") return in({"align", "char", "charoff", "colspan", "headers", "rowspan"});
  if (tag == "th") return in({"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"});
  return false;
}

// Passing this list is only the first gate. The cid and data schemes are here so that an img src
// can reach the image policy; the filter then removes both from href and cite.
const Names& url_schemes() {
  static const Names schemes = {"bitcoin", "ftp",  "ftps", "geo",  "http", "https",  "im",          "irc",
                                "ircs",    "magnet", "mailto", "mms", "mx",  "news",   "nntp",        "openpgp4fpr",
                                "sip",     "sms",  "smsto", "ssh", "tel",  "url",    "webcal",      "wtai",
                                "xmpp",    "cid",  "data"};
  return schemes;
}

bool is_url_attribute(std::string_view attr) {
  return attr == "href" || attr == "src" || attr == "cite" || attr == "longdesc" || attr == "action" ||
         attr == "formaction" || attr == "background" || attr == "poster";
}

// Elements written without an end tag. The walk pushes no closing entry for them, so an allowed
// tag that takes no end tag must be listed here or it would be given one.
bool is_void(std::string_view tag) {
  return tag == "br" || tag == "hr" || tag == "img" || tag == "wbr" || tag == "area" || tag == "col";
}

using shared::text::ascii_istarts_with;
using shared::text::ascii_lower;
using shared::text::is_ascii_space;
using shared::text::trim_unicode;

// A URL as a browser reads it: C0 controls and spaces around it dropped, tabs
// and line breaks inside it removed (so "java\tscript:" is "javascript:").
std::string browser_form(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  // Written through a pointer: the output is never longer than the input.
  std::string out(v.size(), '\0');
  char* w = out.data();
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') *w++ = c;
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

// The scheme of a URL value in lower case, or empty for a relative reference.
std::string scheme_of(std::string_view value) {
  std::string v = browser_form(value);
  // A scheme starts with a letter, so "/a:b" and "#x" are relative and give the empty text.
  if (v.empty() || !std::isalpha(static_cast<unsigned char>(v[0]))) return {};
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == ':') return ascii_lower(std::string_view(v).substr(0, i));
    // Any other character before the colon means the colon belongs to a path or query: "foo/bar:1"
    // stops at the slash and counts as relative.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool url_allowed(std::string_view value) {
  std::string s = scheme_of(value);
  // A value without a scheme passes, which lets "//host/a.png" through to be normalised by the
  // image policy later.
  return s.empty() || url_schemes().contains(s);
}

// Lower-cased CSS with comments removed and escapes decoded, for finding
// functions that load resources ("u\72l(", "ur/**/l(").
std::string css_fold(std::string_view s) {
  // Written through a pointer: every step writes at most the bytes it reads.
  std::string out(s.size(), '\0');
  char* w = out.data();
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      continue;
    }
    if (s[i] == '\\' && i + 1 < s.size()) {
      // An escape is up to six hex digits, so cp stays within 24 bits. For "u\72l(" the digits 7
      // and 2 give 7 * 16 + 2 = 114, which is 'r'; 'l' is not a hex digit and ends the escape,
      // leaving "url(".
      std::size_t j = i + 1, n = 0;
      unsigned cp = 0;
      while (j < s.size() && n < 6 && std::isxdigit(static_cast<unsigned char>(s[j]))) {
        cp = cp * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0'
                                                                                           : ascii_lower(s[j]) - 'a' + 10);
        ++j;
        ++n;
      }
      if (n > 0) {
        // One whitespace character after a hex escape belongs to it and is consumed, so "u\72 l("
        // also folds to "url(".
        if (j < s.size() && is_ascii_space(s[j])) ++j;
        *w++ = cp < 0x80 ? ascii_lower(static_cast<char>(cp)) : '?';
        i = j;
      } else {
        *w++ = ascii_lower(s[i + 1]);
        // A backslash before a non-hex character stands for that character, so both bytes are read
        // and one is written.
        i += 2;
      }
      continue;
    }
    *w++ = ascii_lower(s[i]);
    ++i;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

bool has_script_function(std::string_view folded) {
  return folded.find("expression(") != std::string_view::npos || folded.find("image-set(") != std::string_view::npos;
}

// Only a yes or no comes from the folded text. Offsets in it do not match the original
// declaration, since comments and escapes have shrunk, so it must not be used to cut the original.
bool declaration_passes(std::string_view decl) {
  std::string folded = css_fold(decl);
  if (has_script_function(folded)) return false;
  auto pos = folded.find("url(");
  if (pos == std::string::npos) return true;
  // Steps over the four characters of "url("; the loop below then skips spaces and an opening
  // quote, so that url( "data:...") is recognised like the unquoted form.
  std::string_view rest = std::string_view(folded).substr(pos + 4);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  return rest.size() >= 5 && rest.starts_with("data:");
}

// Appends to out. The double quote is replaced only for attributes, which are always written
// between double quotes; in text it is harmless and stays.
void escape_text(std::string& out, std::string_view s, bool attribute) {
  // Runs without a byte to replace are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    std::size_t width = 1;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        if (attribute) entity = "&quot;";
        break;
      // U+00A0 is the two bytes C2 A0 in UTF-8. Only that pair becomes an entity; C2 followed by
      // another byte is the start of a different character and is copied as it is.
      case '\xC2':
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          entity = "&nbsp;";
          width = 2;
        }
        break;
      default: break;
    }
    if (entity.empty()) [[likely]]
      continue;
    out.append(s.data() + run, i - run);
    out.append(entity);
    // The loop adds one itself, so only the extra byte of a two-byte match is skipped here. The
    // next run starts right after the replaced bytes.
    i += width - 1;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Allow-list decisions per known tag, computed once.
struct TagTable {
  bool allowed[GUMBO_TAG_LAST + 1] = {};
  TagTable() {
    // The loop stops before GUMBO_TAG_LAST, so the final entry keeps its false from the
    // initialiser.
    for (int t = 0; t < GUMBO_TAG_LAST; ++t)
      allowed[t] = allowed_tags().contains(std::string_view(gumbo_normalized_tagname(static_cast<GumboTag>(t))));
  }
};

const TagTable& tag_table() {
  // Built on first use; the language guarantees that concurrent first calls initialise it once.
  static const TagTable t;
  return t;
}

}  // namespace

Sanitizer::Sanitizer(ImagePolicy policy) : policy_(std::move(policy)) {}

Sanitizer builder(ImagePolicy policy) { return Sanitizer(std::move(policy)); }

// Keeps whatever it has no rule for, so it is not an allow-list by itself. The walk calls it only
// after the attribute name and the URL scheme have been accepted.
AttrAction Sanitizer::filter(std::string_view element, std::string_view attribute, std::string_view value) const {
  // Without a policy every image source is removed.
  if (element == "img" && attribute == "src") return policy_ ? policy_(value) : AttrAction::remove();
  if (attribute == "src") return AttrAction::remove();
  if (attribute == "style") {
    // An absent result means the value needs no change. A present but empty one means every
    // declaration was dropped, and the attribute is then written with an empty value.
    auto r = filter_style(value);
    return r ? AttrAction::replace(std::move(*r)) : AttrAction::keep();
  }
  if (attribute == "href" || attribute == "cite" || attribute == "action" || attribute == "longdesc") {
    // Tested in browser form so that a tab or line break inside "data:" cannot hide the prefix.
    // The value itself is kept as sent.
    std::string v = browser_form(value);
    if (v.empty()) return AttrAction::keep();
    if (ascii_istarts_with(v, "data:") || ascii_istarts_with(v, "cid:")) return AttrAction::remove();
    return AttrAction::keep();
  }
  return AttrAction::keep();
}

// A failed parse and a tree with unreadable records both end as the empty text. Callers that must
// tell them apart parse first and use the overload on a tree.
std::string Sanitizer::clean(std::string_view html) const {
  auto tree = html::parse(html);
  if (!tree) return {};
  return clean(*tree).value_or(std::string());
}

std::optional<std::string> Sanitizer::clean(const html::Tree& tree) const {
  std::string out;
  // Half the record size is only a starting guess; the text still grows when it is too small.
  out.reserve(tree.records.size() / 2);
  html::TreeReader r(tree);
  // Per open element: the name whose end tag is written when it closes (1
  // + its place in `names`), or 0 when it was unwrapped. Two bytes each, so
  // that a deep tree costs little beside its records.
  std::vector<std::string_view> names;  // the allowed names met so far
  // Zero means not met yet, which works because places are counted from 1. Unknown tags share one
  // number and therefore bypass this cache and are looked up by name.
  std::array<std::uint16_t, GUMBO_TAG_LAST + 1> known_slot{};  // a known tag's place, once met
  std::vector<std::uint16_t> close;
  auto slot = [&](std::string_view name, unsigned tag) -> std::uint16_t {
    if (tag < GUMBO_TAG_LAST && tag != GUMBO_TAG_UNKNOWN && known_slot[tag]) return known_slot[tag];
    auto it = std::find(names.begin(), names.end(), name);
    // Names are only ever appended, so places already stored in close and known_slot stay valid.
    // The views must outlive the walk, hence the use of the parser's static names and the set's
    // own text.
    if (it == names.end()) it = names.insert(it, name);
    auto n = static_cast<std::uint16_t>(it - names.begin() + 1);
    if (tag < GUMBO_TAG_LAST && tag != GUMBO_TAG_UNKNOWN) known_slot[tag] = n;
    return n;
  };
  std::size_t skip = 0;  // depth inside a subtree that goes with its element
  while (true) {
    switch (r.next()) {
      case html::TreeReader::Kind::Done:
        return out;
      case html::TreeReader::Kind::Bad:
        return std::nullopt;
      case html::TreeReader::Kind::Text:
        if (!skip) escape_text(out, r.text, false);
        break;
      case html::TreeReader::Kind::End:
        // While skipping, nothing was pushed on close, so the end event only lowers the depth. The
        // end of the skipped element itself brings it back to 0.
        if (skip) {
          --skip;
          break;
        }
        // Each element entered outside a skip has pushed exactly one entry, so close is not empty
        // here and its top belongs to the element now ending.
        if (close.back()) {
          out += "</";
          out += names[close.back() - 1];
          out += '>';
        }
        close.pop_back();
        break;
      case html::TreeReader::Kind::Element: {
        if (skip) {
          ++skip;
          break;
        }
        bool known = r.tag < GUMBO_TAG_LAST;
        // Tested before the namespace, so a style element inside SVG goes with its content too,
        // instead of leaving its text behind as an unwrapped element would.
        if (known && (r.tag == GUMBO_TAG_SCRIPT || r.tag == GUMBO_TAG_STYLE)) {  // gone with their content
          skip = 1;
          break;
        }
        // Unknown tags are never allowed; known ones are decided by the table.
        bool html_element = r.ns == html::Namespace::Html && !r.is_template;
        std::string_view name;
        if (html_element && known && r.tag != GUMBO_TAG_UNKNOWN && tag_table().allowed[r.tag]) {
          name = gumbo_normalized_tagname(static_cast<GumboTag>(r.tag));
        } else if (html_element && r.tag == GUMBO_TAG_UNKNOWN) {
          // A tag this parser does not know by number; the set's own text outlives the walk.
          if (auto it = allowed_tags().find(r.name); it != allowed_tags().end()) name = *it;
        }
        // Disallowed, foreign and template elements are unwrapped. The 0 keeps close in step with
        // the tree without causing an end tag to be written.
        if (name.empty()) {
          close.push_back(0);
          break;
        }
        out += '<';
        out += name;
        for (const auto& [attr, raw_value] : r.attributes) {
          // lower case for HTML elements
          if (attr == "rel" && name == "a") continue;
          if (!generic_attributes().contains(attr) && !tag_attribute_allowed(name, attr)) continue;
          std::string_view value = raw_value;
          if (is_url_attribute(attr) && !url_allowed(value)) continue;
          // Must live until the attribute is written, because value may come to point into its
          // text.
          AttrAction act = filter(name, attr, value);
          if (act.kind == AttrAction::Kind::Remove) continue;
          if (act.kind == AttrAction::Kind::Replace) {
            // A replacement is held to the same scheme list as the sender's value, so an image
            // policy cannot introduce a scheme that the list refuses.
            if (is_url_attribute(attr) && !url_allowed(act.text)) continue;
            value = act.text;
          }
          out += ' ';
          out += attr;
          out += "=\"";
          escape_text(out, value, true);
          out += '"';
        }
        // Added to every link. The sender's own rel was skipped in the loop above, so the
        // attribute appears once.
        if (name == "a") out += " rel=\"noopener noreferrer\"";
        out += '>';
        if (is_void(name)) {
          // No closing entry is pushed; the element's own end event takes skip back to 0.
          skip = 1;  // nothing inside a void element is written
          break;
        }
        close.push_back(slot(name, r.tag));
        break;
      }
    }
  }
}

// In "color:red;background:url(x.png);margin:0" the middle declaration does not load from a data
// URL and is dropped, giving "color:red;margin:0". A value with neither url( nor a script function
// is returned as unchanged, without being split.
std::optional<std::string> filter_style(std::string_view value) {
  std::string folded = css_fold(value);
  if (folded.find("url(") == std::string::npos && !has_script_function(folded)) return std::nullopt;
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    // The split ignores quotes and parentheses, so "url(data:image/png;base64,AA)" falls into two
    // pieces. The first passes as a data URL, the second has no url( and passes too, and joining
    // them with ';' restores the text.
    auto semi = value.find(';', start);
    std::string_view decl = value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (declaration_passes(decl)) {
      if (!first) out += ';';
      out += decl;
      first = false;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// Its result serves as the lookup key of fetched images, and the collector below uses the same
// function. Changing the form here changes both sides together; changing only one would make
// lookups miss.
std::optional<std::string> normalize_remote(std::string_view value) {
  std::string_view t = trim_unicode(value);
  if (t.empty()) return std::nullopt;
  if (ascii_istarts_with(t, "http://") || ascii_istarts_with(t, "https://")) return std::string(t);
  if (t.starts_with("//")) return "https:" + std::string(t);
  return std::nullopt;
}

std::optional<Cleaned> sanitize_tree(const html::Tree& tree, std::shared_ptr<const ImageMap> inline_images,
                                     RemoteImages remote) {
  // Shared rather than captured by reference, because the policy is stored as a copyable function
  // inside the Sanitizer. It is read only after the walk has finished.
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto fetched = remote.fetched;
  Sanitizer s = builder([inline_images, fetched, blocked](std::string_view value) -> AttrAction {
    std::string_view t = trim_unicode(value);
    if (ascii_istarts_with(t, "cid:")) {
      std::string_view id = t.substr(4);
      if (!inline_images || inline_images->empty()) return AttrAction::remove();
      // The exact Content-ID wins. Failing that, the scan below ignores ASCII case and takes the
      // first match in map order, so "cid:LOGO" finds an image stored as "logo".
      if (auto it = inline_images->find(id); it != inline_images->end()) return AttrAction::replace(it->second);
      std::string lid = ascii_lower(id);
      for (const auto& [k, v] : *inline_images)
        if (ascii_lower(k) == lid) return AttrAction::replace(v);
      return AttrAction::remove();
    }
    // Embedded images stay as sent. Data URLs of other types fall through, are not http(s), and
    // are removed.
    if (ascii_istarts_with(t, "data:image/")) return AttrAction::keep();
    auto u = normalize_remote(t);
    if (!u) return AttrAction::remove();
    // The flag is raised only when there is no map at all. With a map, an image that was not
    // fetched is removed without raising it, so an empty map and a null one behave differently.
    if (!fetched) {
      blocked->store(true, std::memory_order_relaxed);
      return AttrAction::remove();
    }
    if (auto it = fetched->find(*u); it != fetched->end()) return AttrAction::replace(it->second);
    return AttrAction::remove();
  });
  auto html = s.clean(tree);
  if (!html) return std::nullopt;
  Cleaned c;
  c.html = std::move(*html);
  c.remote_images_blocked = blocked->load(std::memory_order_relaxed);
  return c;
}

Cleaned sanitize_html(std::string_view html, std::shared_ptr<const ImageMap> inline_images, RemoteImages remote) {
  auto tree = html::parse(html);
  if (!tree) return {};
  // Unreadable records give the same default result as a failed parse: empty text and no blocked
  // flag.
  return sanitize_tree(*tree, std::move(inline_images), std::move(remote)).value_or(Cleaned{});
}

// Runs the full cleaning walk for its policy calls and discards the text. Images inside skipped
// subtrees are therefore never collected, and order follows the document.
std::vector<std::string> remote_image_urls(const html::Tree& tree) {
  // Held by shared pointer because a std::function needs a copyable callable and a mutex cannot be
  // copied.
  struct Collected {
    std::mutex mutex;
    std::vector<std::string> urls;
    std::unordered_set<std::string> seen;  // the same texts, to find one in constant time
  };
  auto list = std::make_shared<Collected>();
  Sanitizer s = builder([list](std::string_view value) -> AttrAction {
    if (auto u = normalize_remote(value)) {
      std::lock_guard lock(list->mutex);
      // The set takes its own copy first, and only then is the text moved into the list; the
      // reverse order would insert a moved-from string.
      if (list->seen.insert(*u).second) list->urls.push_back(std::move(*u));
    }
    return AttrAction::remove();
  });
  // A tree that turns out unreadable partway yields no addresses, even if some were already
  // collected.
  if (!s.clean(tree)) return {};
  std::lock_guard lock(list->mutex);
  // Returned as a copy, since the policy inside the Sanitizer still shares the list.
  return list->urls;
}

std::vector<std::string> remote_image_urls(std::string_view html) {
  auto tree = html::parse(html);
  return tree ? remote_image_urls(*tree) : std::vector<std::string>{};
}

}  // namespace vrem::mail::sanitize
