#pragma once
// HTML cleaning of received mail: an allow-list walk over an HTML5 tree with
// one attribute filter that decides what becomes of every image reference.
//
// Nothing here fails: every input gives some cleaned text (the empty text
// when the HTML parser's worker process dies on it). The output holds
// only allowed elements of the HTML namespace, balanced, with every
// attribute value double-quoted and escaped; comments, scripts, style sheets
// and foreign (SVG, MathML) wrappers never reach it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrem::mail::html {
struct Tree;
}

namespace vrem::mail::sanitize {

// Content-ID -> data URL, or normalised remote URL -> data URL.
using ImageMap = std::map<std::string, std::string, std::less<>>;

// The remote-image decision of one rendering: no map means remote images are
// blocked; a map holds the images fetched for this rendering.
struct RemoteImages {
  std::shared_ptr<const ImageMap> fetched;
};

// What the filter does with one attribute.
struct AttrAction {
  enum class Kind { Keep, Replace, Remove };
  Kind kind = Kind::Keep;
  std::string text;  // the new value for Replace

  static AttrAction keep() { return {}; }
  static AttrAction remove() { return {Kind::Remove, {}}; }
  static AttrAction replace(std::string v) { return {Kind::Replace, std::move(v)}; }
};

// Decides one img src value. Called from the cleaning thread; it must be safe
// to share between threads.
using ImagePolicy = std::function<AttrAction(std::string_view value)>;

// One configured cleaner (the allow-list of this module plus the filter
// over an image policy). Cheap to build; `clean` may be called from any
// thread and keeps no state between calls.
class Sanitizer {
 public:
  explicit Sanitizer(ImagePolicy policy);
  // The empty text when the HTML could not be parsed (see html_tree.hpp).
  std::string clean(std::string_view html) const;
  // nullopt for a tree whose records do not read.
  std::optional<std::string> clean(const html::Tree& tree) const;

  // The attribute filter: element and attribute names in lower case.
  AttrAction filter(std::string_view element, std::string_view attribute, std::string_view value) const;

 private:
  ImagePolicy policy_;
};

Sanitizer builder(ImagePolicy policy);

struct Cleaned {
  std::string html;
  bool remote_images_blocked = false;
};

// HTML that could not be parsed at all (its parser's worker died or went
// past its limits) gives the empty text.
Cleaned sanitize_html(std::string_view html, std::shared_ptr<const ImageMap> inline_images, RemoteImages remote);
// The same over a tree parsed once for several uses; nullopt for a tree whose
// records do not read.
std::optional<Cleaned> sanitize_tree(const html::Tree& tree, std::shared_ptr<const ImageMap> inline_images,
                                     RemoteImages remote);

// Normalised remote image URLs of the cleaned document, in order, each once.
std::vector<std::string> remote_image_urls(std::string_view html);
// The same over a tree parsed once for several uses (none for a tree whose
// records do not read).
std::vector<std::string> remote_image_urls(const html::Tree& tree);

// Style attribute value: nullopt keeps it, a text replaces it.
std::optional<std::string> filter_style(std::string_view value);

// http(s) URL unchanged, "//host/..." as "https://host/...", anything else none.
std::optional<std::string> normalize_remote(std::string_view value);

}  // namespace vrem::mail::sanitize
