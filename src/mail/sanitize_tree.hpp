#pragma once
// The HTML5 tree shared by the cleaner and the HTML-to-text conversion.
// Private to the .cpp files of this module (it pulls in the parser's header).
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vrem::mail::sanitize {

inline void* gumbo_alloc(void*, size_t size) { return std::malloc(size); }
inline void gumbo_free(void*, void* ptr) { std::free(ptr); }

// The parser frees its tree recursively; hang every node directly under the
// document first, so that freeing a deeply nested tree stays shallow.
inline void flatten(GumboNode* document) {
  std::vector<GumboNode*> all;
  std::vector<GumboNode*> todo(1, document);
  while (!todo.empty()) {
    GumboNode* n = todo.back();
    todo.pop_back();
    GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT)
      kids = &n->v.document.children;
    else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE)
      kids = &n->v.element.children;
    if (!kids) continue;
    for (unsigned i = 0; i < kids->length; ++i) {
      auto* k = static_cast<GumboNode*>(kids->data[i]);
      all.push_back(k);
      todo.push_back(k);
    }
    if (n != document) kids->length = 0;
  }
  GumboVector& top = document->v.document.children;
  void** data = static_cast<void**>(std::malloc(std::max<std::size_t>(all.size(), 1) * sizeof(void*)));
  if (!data) return;  // keep the tree as it is
  std::copy(all.begin(), all.end(), data);
  std::free(top.data);
  top.data = data;
  top.length = static_cast<unsigned>(all.size());
  top.capacity = static_cast<unsigned>(std::max<std::size_t>(all.size(), 1));
}

struct GumboDoc {
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  explicit GumboDoc(std::string_view html) {
    options.allocator = gumbo_alloc;
    options.deallocator = gumbo_free;
    options.max_errors = 0;
    output = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~GumboDoc() {
    if (!output) return;
    flatten(output->document);
    gumbo_destroy_output(&options, output);
  }
  GumboDoc(const GumboDoc&) = delete;
  GumboDoc& operator=(const GumboDoc&) = delete;
};


}  // namespace vrem::mail::sanitize
