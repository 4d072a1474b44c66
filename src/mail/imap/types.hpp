#pragma once
// Values the IMAP engine hands out: parsed server responses. Plain data, no
// network types, so that the parsers of FETCH results (summaries, attachment
// tests) can use them without pulling in the engine.
//
// Strings the server sends (quoted or literal) are kept as the raw bytes it
// sent; NIL is an absent optional.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vrem::mail::imap {

// The parts of a FETCH response live in an arena of their own (a first
// block sized on the response, more when it runs out): strings and lists
// come from it instead of one heap block each, and are given back all at
// once with the `Fetch`. Values built any other way (by hand, by a copy) use the heap as
// usual. A copy of a part is independent of its `Fetch`; a part moved out of
// a `Fetch` keeps its storage there, so it must not outlive it.
using String = std::pmr::string;
template <class T>
using List = std::pmr::vector<T>;
using Strings = List<String>;

// An optional value kept out of line: a member that is large and mostly
// absent costs two pointers where it is absent. Reads like std::optional
// (test, *, ->, emplace, assignment of a value or nullopt) and copies its
// value (onto the heap). `emplace(arena)` makes it in an arena, where only
// its destructor runs when it goes.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T value) { emplace() = std::move(value); }
  Boxed(const Boxed& o) {
    if (o.p_) p_ = new T(*o.p_);
  }
  Boxed(Boxed&& o) noexcept : p_(std::exchange(o.p_, nullptr)), arena_(std::exchange(o.arena_, nullptr)) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) *this = o.p_ ? Boxed(*o.p_) : Boxed();
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      arena_ = std::exchange(o.arena_, nullptr);
    }
    return *this;
  }
  Boxed& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  Boxed& operator=(T value) {
    emplace() = std::move(value);
    return *this;
  }
  Boxed(std::optional<T> value) {
    if (value) emplace() = std::move(*value);
  }
  Boxed& operator=(std::optional<T> value) {
    if (value)
      emplace() = std::move(*value);
    else
      reset();
    return *this;
  }
  ~Boxed() { reset(); }

  T& emplace() {
    reset();
    p_ = new T();
    return *p_;
  }
  // A default T placed in `arena`; the caller fills it with the arena's strings.
  T& emplace(std::pmr::memory_resource* arena) {
    reset();
    std::pmr::polymorphic_allocator<T> a(arena);
    T* p = a.allocate(1);
    a.construct(p);  // an allocator-aware T (a string) takes the arena
    p_ = p;
    arena_ = arena;
    return *p_;
  }
  void reset() {
    if (!p_) return;
    if (arena_) {
      p_->~T();
      arena_->deallocate(p_, sizeof(T), alignof(T));
    } else {
      delete p_;
    }
    p_ = nullptr;
    arena_ = nullptr;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  // Absent equals nullopt only; present compares its value.
  friend bool operator==(const Boxed& b, std::nullopt_t) { return !b.p_; }
  template <class U>
    requires(!std::is_same_v<U, Boxed> && !std::is_same_v<U, std::nullopt_t>)
  friend bool operator==(const Boxed& b, const U& v) {
    return b.p_ && *b.p_ == v;
  }

 private:
  T* p_ = nullptr;
  std::pmr::memory_resource* arena_ = nullptr;  // where p_ lives; null: the heap
};

// One key/value pair of a body parameter list, in the server's order.
using Param = std::pair<String, String>;
using Params = List<Param>;

// One element of an ENVELOPE address list. A group is sent as a start marker
// (mailbox = group name, host absent) and an end marker (all absent); both
// are kept in place.
struct Address {
  std::optional<String> name;
  std::optional<String> adl;
  std::optional<String> mailbox;
  std::optional<String> host;
};
using Addresses = List<Address>;

// ENVELOPE. An address list the server sent as NIL is absent; "()" is
// present and empty.
struct Envelope {
  std::optional<String> date;
  std::optional<String> subject;
  std::optional<Addresses> from;
  std::optional<Addresses> sender;
  std::optional<Addresses> reply_to;
  std::optional<Addresses> to;
  std::optional<Addresses> cc;
  std::optional<Addresses> bcc;
  std::optional<String> in_reply_to;
  std::optional<String> message_id;
};

struct Disposition {
  String type;
  Params params;
};

// BODYSTRUCTURE, nested. For a multipart, `parts` holds the sub-parts and
// `subtype` the multipart subtype; `params` are the multipart's extension
// parameters. For message/rfc822, `envelope` and the single entry of `parts`
// describe the embedded message. The members most parts leave out are boxed,
// so that a part is small: a summary of many messages holds several each.
struct BodyStructure {
  enum class Kind { Basic, Text, Message, Multipart };
  Kind kind = Kind::Basic;
  String type;     // "multipart" for a multipart, else as sent ("TEXT", "image", ...)
  String subtype;  // as sent
  Params params;
  Boxed<String> id;           // Content-ID
  Boxed<String> description;  // Content-Description
  String encoding;            // Content-Transfer-Encoding
  std::uint64_t octets = 0;
  std::optional<std::uint64_t> lines;  // text and message/rfc822
  Boxed<Envelope> envelope;            // message/rfc822
  List<BodyStructure> parts;           // multipart children, or the embedded body
  // Extension data (absent when the server sent none).
  Boxed<String> md5;
  Boxed<Disposition> disposition;
  Strings language;
  Boxed<String> location;
};

// Room that the arenas of many FETCH responses (the answers of one command)
// take their first blocks from, in a few large blocks: given back when the
// last of those responses goes, or at once for the last one taken.
class FetchSlab {
 public:
  // Blocks of `block` bytes at least. The default: a page of thousands of
  // summaries takes a few hundred, each below the allocator's mmap threshold.
  explicit FetchSlab(std::size_t block = 120 * 1024) : block_(block) {}
  FetchSlab(const FetchSlab&) = delete;
  FetchSlab& operator=(const FetchSlab&) = delete;
  ~FetchSlab();
  // n bytes, aligned for any value.
  void* take(std::size_t n);
  // The n bytes at p that take() gave out go back, when nothing was taken
  // after them: a response read and dropped before the next is read leaves
  // its room to the next.
  void give_back(void* p, std::size_t n);

 private:
  std::size_t block_;
  void* first_ = nullptr;      // a slab of one response has this block only
  std::vector<void*> blocks_;  // the later ones
  char* at_ = nullptr;
  std::size_t left_ = 0;
};

// The arena of one parsed FETCH response. A copy of it is empty: the copied
// parts are on the heap.
class FetchArena {
 public:
  FetchArena() = default;
  // An arena whose first block holds `size` bytes, taken from `slab`, or
  // from a block of its own.
  explicit FetchArena(std::size_t size, std::shared_ptr<FetchSlab> slab = nullptr);
  FetchArena(const FetchArena&) {}
  FetchArena(FetchArena&& o) noexcept
      : slab_(std::move(o.slab_)), resource_(std::exchange(o.resource_, nullptr)), taken_(o.taken_) {}
  FetchArena& operator=(const FetchArena&) = delete;
  FetchArena& operator=(FetchArena&& o) noexcept {
    if (this != &o) {
      reset();
      slab_ = std::move(o.slab_);
      resource_ = std::exchange(o.resource_, nullptr);
      taken_ = o.taken_;
    }
    return *this;
  }
  ~FetchArena() { reset(); }
  // The arena, or the heap for an empty one.
  std::pmr::memory_resource* get() const;

 private:
  void reset();
  std::shared_ptr<FetchSlab> slab_;                        // where resource_ and its first block are
  std::pmr::monotonic_buffer_resource* resource_ = nullptr;  // its later blocks are its own
  std::size_t taken_ = 0;                                    // bytes of the slab at resource_
};

// One FETCH response. Items the server did not send are absent. Its parts
// (but `flags` and `body`) are in its arena when the parser built it; assigning a
// `Fetch` replaces the whole value, arena included.
struct Fetch {
  FetchArena arena;  // first: it goes last
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // as sent, e.g. "\\Seen"
  std::optional<String> internal_date;            // as sent, e.g. "01-Jan-2024 10:00:00 +0100"
  std::optional<std::uint64_t> rfc822_size;
  std::optional<std::uint64_t> modseq;  // MODSEQ (n) (RFC 7162)
  Boxed<Envelope> envelope;
  Boxed<BodyStructure> body_structure;
  std::optional<std::string> body;  // BODY[] (the whole message), or the one BODY[section] asked alone; bytes as sent
  // The response passed the reader's bounds and was read past: what was
  // wrong. Only the message number and the UID (when the response named it
  // first) were read; nothing else is set.
  std::optional<std::string> unreadable;

  Fetch() = default;
  Fetch(const Fetch&) = default;
  Fetch(Fetch&&) noexcept = default;
  Fetch& operator=(const Fetch& o) {
    if (this != &o) *this = Fetch(o);
    return *this;
  }
  Fetch& operator=(Fetch&& o) noexcept {
    if (this != &o) {
      std::destroy_at(this);
      std::construct_at(this, std::move(o));
    }
    return *this;
  }
};

// Name attributes of a LIST response.
enum class NameAttribute {
  Noinferiors, Noselect, Marked, Unmarked, All, Archive, Drafts, Flagged, Junk, Sent, Trash,
  Other,  // any other attribute; its text is in ListAttribute::text
};

struct ListAttribute {
  NameAttribute kind = NameAttribute::Other;
  std::string text;  // the attribute as sent, e.g. "\\NonExistent"
};

struct ListEntry {
  std::vector<ListAttribute> attributes;  // in the server's order
  std::optional<std::string> delimiter;   // absent for NIL
  std::string name;                       // raw (modified UTF-7) mailbox name
};

// A STATUS response.
struct MailboxStatus {
  std::string mailbox;  // raw name
  std::optional<std::uint32_t> messages;
  std::optional<std::uint32_t> recent;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> unseen;
};

enum class StatusKind { Ok, No, Bad, PreAuth, Bye };

enum class CodeKind { None, UidValidity, UidNext, ReadOnly, ReadWrite, HighestModSeq, NoModSeq, Other };

// A tagged or untagged status response ("* OK [UIDNEXT 5] ...", "a1 NO ...").
struct StatusResponse {
  std::optional<std::string> tag;  // absent for untagged
  StatusKind status = StatusKind::Ok;
  CodeKind code_kind = CodeKind::None;
  std::optional<std::string> code;  // the text between "[" and "]", when present
  std::uint32_t code_number = 0;    // UIDVALIDITY / UIDNEXT value
  std::uint64_t code_modseq = 0;    // HIGHESTMODSEQ value
  std::string text;                 // the human-readable text after the code
};

struct Continuation {
  std::string text;
};
struct Capabilities {
  std::vector<std::string> names;  // as sent ("IMAP4rev1", "AUTH=PLAIN", ...)
};
struct SearchResult {
  std::vector<std::uint32_t> numbers;
};
struct Exists {
  std::uint32_t count = 0;
};
struct Recent {
  std::uint32_t count = 0;
};
struct Expunge {
  std::uint32_t seq = 0;
};
// A run of UIDs, both ends included, first <= last.
struct UidSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const UidSpan&) const = default;
};
// "* VANISHED [(EARLIER)] set" (RFC 7162): UIDs gone from the selected
// mailbox. Without EARLIER they were in the session's view until now (as
// EXPUNGE, by UID); with it, they went before.
struct Vanished {
  bool earlier = false;
  std::vector<UidSpan> uids;  // as sent, each run ordered
};
// "* ESEARCH [(TAG "t")] [UID] ALL set ..." (RFC 4731): the ALL part of the
// answer (other parts are read over).
struct ESearch {
  std::optional<std::string> tag;
  bool uid = false;
  std::vector<UidSpan> all;  // as sent, each run ordered
};
struct MailboxFlags {
  std::vector<std::string> flags;
};
// An untagged response the engine does not interpret (ENABLED, ID, NAMESPACE, ...).
struct OtherUntagged {
  std::string line;
  // A LIST, LSUB or STATUS response that could not be read (the connection
  // goes on with the next response): why, else empty.
  std::string unreadable{};
};

// One namespace of a NAMESPACE answer (RFC 2342): the prefix of its
// mailbox names as sent (modified UTF-7) and its hierarchy delimiter.
struct Namespace {
  std::string prefix;
  std::optional<std::string> delimiter;
};

// The three kinds of namespace of a NAMESPACE answer, each as the server
// listed them.
struct Namespaces {
  std::vector<Namespace> personal;
  std::vector<Namespace> other_users;
  std::vector<Namespace> shared;
};

using Response = std::variant<StatusResponse, Continuation, Capabilities, ListEntry, MailboxStatus, SearchResult,
                              Exists, Recent, Expunge, Fetch, MailboxFlags, OtherUntagged, Vanished, ESearch>;

// What SELECT or EXAMINE reported.
struct SelectedMailbox {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> flags;
  bool read_only = false;
  // HIGHESTMODSEQ (RFC 7162) as the server reported it; absent when it sent
  // none, and when it said NOMODSEQ (`no_modseq`).
  std::optional<std::uint64_t> highest_modseq;
  bool no_modseq = false;
};

// INTERNALDATE ("01-Jan-2024 10:00:00 +0100") as seconds since the epoch, UTC.
// Absent when the text is not a valid date-time.
std::optional<std::int64_t> internal_date_seconds(std::string_view text);

}  // namespace vrem::mail::imap
