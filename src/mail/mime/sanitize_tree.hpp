#pragma once
// The HTML5 tree shared by the cleaner and the HTML-to-text conversion.
// Private to the .cpp files of this module (it pulls in the parser's header).
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vrem::mail::sanitize {

// Memory for one parse. Small blocks come from per-size free lists carved
// out of large chunks; larger ones from malloc. The parser's own frees only
// put blocks back on their lists, and the whole tree goes at once with the
// pool, so no walk over the tree is needed to free it.
class ParsePool {
 public:
  ParsePool() = default;
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;
  ~ParsePool() {
    for (void* c : chunks_) std::free(c);
    for (void* b : large_) std::free(b);
  }

  void* allocate(std::size_t size) {
    if (size > kMaxSmall) {
      auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
      if (!h) return nullptr;
      h->size_class = kLarge;
      large_.insert(h);
      return h + 1;
    }
    std::size_t cls = std::max<std::size_t>(1, (size + kStep - 1) / kStep);
    if (Free* f = free_[cls]) {
      free_[cls] = f->next;
      return f;
    }
    std::size_t need = sizeof(Header) + cls * kStep;
    if (left_ < need) {
      // Chunks grow from small, so that a short document costs little.
      std::size_t size = std::min(kFirstChunk << std::min<std::size_t>(chunks_.size(), 8), kMaxChunk);
      void* c = std::malloc(size);
      if (!c) return nullptr;
      chunks_.push_back(c);
      next_ = static_cast<char*>(c);
      left_ = size;
    }
    auto* h = reinterpret_cast<Header*>(next_);
    next_ += need;
    left_ -= need;
    h->size_class = cls;
    return h + 1;
  }

  void release(void* ptr) {
    if (!ptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    if (h->size_class == kLarge) {
      large_.erase(h);
      std::free(h);
      return;
    }
    auto* f = static_cast<Free*>(ptr);
    f->next = free_[h->size_class];
    free_[h->size_class] = f;
  }

  static void* allocate_cb(void* pool, size_t size) { return static_cast<ParsePool*>(pool)->allocate(size); }
  static void release_cb(void* pool, void* ptr) { static_cast<ParsePool*>(pool)->release(ptr); }

 private:
  struct alignas(16) Header {
    std::size_t size_class;
  };
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kMaxSmall = 512;
  static constexpr std::size_t kLarge = SIZE_MAX;
  static constexpr std::size_t kFirstChunk = 4 * 1024;
  static constexpr std::size_t kMaxChunk = 256 * 1024;

  std::array<Free*, kMaxSmall / kStep + 1> free_{};
  std::vector<void*> chunks_;
  std::unordered_set<void*> large_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// One parsed document; its tree lives in the pool and goes with it.
struct GumboDoc {
  ParsePool pool;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  explicit GumboDoc(std::string_view html) {
    options.allocator = &ParsePool::allocate_cb;
    options.deallocator = &ParsePool::release_cb;
    options.userdata = &pool;
    options.max_errors = 0;
    output = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  GumboDoc(const GumboDoc&) = delete;
  GumboDoc& operator=(const GumboDoc&) = delete;
};


}  // namespace vrem::mail::sanitize
