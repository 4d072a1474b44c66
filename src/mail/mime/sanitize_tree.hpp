#pragma once
// The HTML5 tree shared by the cleaner and the HTML-to-text conversion.
// Private to the .cpp files of this module (it pulls in the parser's header).
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vrem::mail::sanitize {

// Memory for parses. Small blocks come from per-size free lists carved
// out of large chunks; larger ones from malloc. The parser's own frees only
// put blocks back on their lists, and the whole tree goes at once with the
// pool (or with `reset`), so no walk over the tree is needed to free it.
// `reset` keeps the chunks (up to kKeep bytes of them) for the next parse:
// a process that parses one document after another neither allocates nor
// faults its memory in again for each.
class ParsePool {
 public:
  ParsePool() = default;
  // `exhausted` runs, and must not return, where a block cannot be had: the
  // parser does not check for NULL.
  explicit ParsePool(void (*exhausted)()) : exhausted_(exhausted) {}
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;
  ~ParsePool() {
    free_large();
    for (void* c : chunks_) std::free(c);
  }

  void* allocate(std::size_t size) {
    if (size > kMaxSmall) {
      auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + size));
      if (!l) return none();
      l->prev = nullptr;
      l->next = large_;
      if (large_) large_->prev = l;
      large_ = l;
      l->header.size_class = kLarge;
      return &l->header + 1;
    }
    std::size_t cls = std::max<std::size_t>(1, (size + kStep - 1) / kStep);
    if (Free* f = free_[cls]) {
      free_[cls] = f->next;
      return f;
    }
    std::size_t need = sizeof(Header) + cls * kStep;
    if (left_ < need && !next_chunk()) return none();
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
      auto* l = reinterpret_cast<Large*>(reinterpret_cast<char*>(h) - offsetof(Large, header));
      if (l->prev) l->prev->next = l->next;
      else large_ = l->next;
      if (l->next) l->next->prev = l->prev;
      std::free(l);
      return;
    }
    auto* f = static_cast<Free*>(ptr);
    f->next = free_[h->size_class];
    free_[h->size_class] = f;
  }

  // Frees every block at once; the chunks stay for the next parse.
  void reset() {
    free_large();
    free_.fill(nullptr);
    std::size_t kept = 0, n = 0;
    while (n < chunks_.size() && kept + chunk_size(n) <= kKeep) kept += chunk_size(n++);
    for (std::size_t i = n; i < chunks_.size(); ++i) std::free(chunks_[i]);
    chunks_.resize(n);
    used_ = 0;
    next_ = nullptr;
    left_ = 0;
  }

  static void* allocate_cb(void* pool, size_t size) { return static_cast<ParsePool*>(pool)->allocate(size); }
  static void release_cb(void* pool, void* ptr) { static_cast<ParsePool*>(pool)->release(ptr); }

 private:
  struct alignas(16) Header {
    std::size_t size_class;
  };
  struct Large {
    Large* prev;
    Large* next;
    Header header;
  };
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kMaxSmall = 512;
  static constexpr std::size_t kLarge = SIZE_MAX;
  static constexpr std::size_t kFirstChunk = 4 * 1024;
  static constexpr std::size_t kMaxChunk = 256 * 1024;
  static constexpr std::size_t kKeep = 16 * 1024 * 1024;

  void* none() {
    if (exhausted_) exhausted_();
    return nullptr;
  }

  // Chunks grow from small, so that a short document costs little.
  static std::size_t chunk_size(std::size_t i) { return std::min(kFirstChunk << std::min<std::size_t>(i, 8), kMaxChunk); }

  // Moves on to the next kept chunk, or a new one.
  bool next_chunk() {
    if (used_ == chunks_.size()) {
      void* c = std::malloc(chunk_size(used_));
      if (!c) return false;
      chunks_.push_back(c);
    }
    next_ = static_cast<char*>(chunks_[used_]);
    left_ = chunk_size(used_);
    ++used_;
    return true;
  }

  void free_large() {
    while (large_) {
      Large* l = large_;
      large_ = l->next;
      std::free(l);
    }
  }

  void (*exhausted_)() = nullptr;
  std::array<Free*, kMaxSmall / kStep + 1> free_{};
  std::vector<void*> chunks_;
  std::size_t used_ = 0;  // chunks handed out since the last reset
  Large* large_ = nullptr;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// One parsed document; its tree lives in the pool and goes with it (or,
// in a pool given by the caller, with the pool's next reset).
struct GumboDoc {
  ParsePool own;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  explicit GumboDoc(std::string_view html, ParsePool* pool = nullptr) {
    options.allocator = &ParsePool::allocate_cb;
    options.deallocator = &ParsePool::release_cb;
    options.userdata = pool ? pool : &own;
    options.max_errors = 0;
    output = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  GumboDoc(const GumboDoc&) = delete;
  GumboDoc& operator=(const GumboDoc&) = delete;
};


}  // namespace vrem::mail::sanitize
