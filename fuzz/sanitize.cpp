// seeds: fuzz/seeds/html tests/data/html/parser-killers
// dict: fuzz/dict/html.dict
// Bytes as an HTML body: cleaning must never crash or hang, and its output
// must hold no script element and no event-handler attribute.
//
// The parser runs in a worker process that libFuzzer does not see into, so
// the shapes of the trees it answers (parent and child tag, namespace) are
// fed back as extra coverage. With VREM_FUZZ_WORKER_DEATH=abort set, a dead
// worker counts as a crash, to collect the inputs that kill the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "mail/mime/html_tree.hpp"
#include "mail/mime/sanitize.hpp"

namespace {

__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t tree_shapes[1 << 16];

void count_shapes(const vrem::mail::html::Tree& tree) {
  using vrem::mail::html::TreeReader;
  TreeReader r(tree);
  std::vector<unsigned> open{0xFFFF};
  for (auto k = r.next(); k != TreeReader::Kind::Done && k != TreeReader::Kind::Bad; k = r.next()) {
    if (k == TreeReader::Kind::End) {
      open.pop_back();
      continue;
    }
    if (k != TreeReader::Kind::Element) continue;
    unsigned self = r.tag * 4 + static_cast<unsigned>(r.ns) + (r.is_template ? 2 : 0);
    std::uint32_t h = (open.back() * 2654435761u) ^ (self * 40503u);
    ++tree_shapes[(h ^ (h >> 16)) & 0xFFFF];
    open.push_back(self);
  }
}

void check_reparsed(const vrem::mail::html::Tree& tree) {
  using vrem::mail::html::TreeReader;
  static const std::vector<std::string_view> banned = {
      "script", "style", "iframe", "object", "embed",   "frame", "frameset", "base",   "link",
      "meta",   "form",  "input",  "button", "textarea", "select", "template", "noscript", "xmp",
      "plaintext", "title", "svg", "math",  "applet",  "param", "noembed",  "noframes"};
  TreeReader r(tree);
  for (auto k = r.next(); k != TreeReader::Kind::Done; k = r.next()) {
    if (k == TreeReader::Kind::Bad) std::abort();
    if (k != TreeReader::Kind::Element) continue;
    if (r.ns != vrem::mail::html::Namespace::Html || r.is_template) std::abort();
    std::string_view name = r.tag == GUMBO_TAG_UNKNOWN ? r.name : gumbo_normalized_tagname(static_cast<GumboTag>(r.tag));
    for (auto b : banned)
      if (name == b) std::abort();
    for (const auto& [a, v] : r.attributes) {
      if (a.starts_with("on") || a == "srcdoc" || a == "formaction") std::abort();
      if (a == "src" && name != "img") std::abort();
    }
  }
}

bool deaths_abort() {
  static const bool on = [] {
    const char* v = std::getenv("VREM_FUZZ_WORKER_DEATH");
    return v && std::strcmp(v, "abort") == 0;
  }();
  return on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto tree = vrem::mail::html::parse(html);
  if (!tree) {
    if (deaths_abort()) std::abort();
    return 0;
  }
  count_shapes(*tree);
  auto cleaned = vrem::mail::sanitize::sanitize_tree(*tree, nullptr, {});
  if (!cleaned) std::abort();  // the worker's records must always read
  std::string lower;
  for (char c : cleaned->html) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower.find("<script") != std::string::npos || lower.find(" on") != std::string::npos) {
    // " on" may only appear in text, never between a tag's name and its '>'.
    for (std::size_t i = lower.find('<'); i != std::string::npos; i = lower.find('<', i + 1)) {
      auto end = lower.find('>', i);
      std::string_view tag = std::string_view(lower).substr(i, end - i);
      if (tag.starts_with("<script")) std::abort();
      for (std::size_t p = tag.find(" on"); p != std::string_view::npos; p = tag.find(" on", p + 1)) {
        // inside a quoted value is fine: count quotes before p
        std::size_t quotes = 0;
        for (std::size_t q = 0; q < p; ++q) quotes += tag[q] == '"';
        if (quotes % 2 == 0) std::abort();
      }
    }
  }
  // What a browser builds from the cleaned HTML holds no foreign content,
  // no element that runs, loads or submits anything and no handler: the
  // serialisation cannot turn kept text into markup.
  if (auto again = vrem::mail::html::parse(cleaned->html)) check_reparsed(*again);
  (void)vrem::mail::sanitize::remote_image_urls(html);
  return 0;
}
