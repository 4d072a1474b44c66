#pragma once
// Values the IMAP engine hands out: parsed server responses. Plain data, no
// network types, so that the parsers of FETCH results (summaries, attachment
// tests) can use them without pulling in the engine.
//
// Strings the server sends (quoted or literal) are kept as the raw bytes it
// sent; NIL is an absent optional.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vrem::mail::imap {

// An optional value kept on the heap: a member that is large and mostly
// absent costs one pointer where it is absent. Reads like std::optional
// (test, *, ->, emplace, assignment of a value or nullopt) and copies its value.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Boxed& operator=(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  Boxed(std::optional<T> value) : p_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  Boxed& operator=(std::optional<T> value) {
    p_ = value ? std::make_unique<T>(std::move(*value)) : nullptr;
    return *this;
  }

  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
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
  std::unique_ptr<T> p_;
};

// One key/value pair of a body parameter list, in the server's order.
using Param = std::pair<std::string, std::string>;

// One element of an ENVELOPE address list. A group is sent as a start marker
// (mailbox = group name, host absent) and an end marker (all absent); both
// are kept in place.
struct Address {
  std::optional<std::string> name;
  std::optional<std::string> adl;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
};

// ENVELOPE. An address list the server sent as NIL is absent; "()" is
// present and empty.
struct Envelope {
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::optional<std::vector<Address>> from;
  std::optional<std::vector<Address>> sender;
  std::optional<std::vector<Address>> reply_to;
  std::optional<std::vector<Address>> to;
  std::optional<std::vector<Address>> cc;
  std::optional<std::vector<Address>> bcc;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> message_id;
};

struct Disposition {
  std::string type;
  std::vector<Param> params;
};

// BODYSTRUCTURE, nested. For a multipart, `parts` holds the sub-parts and
// `subtype` the multipart subtype; `params` are the multipart's extension
// parameters. For message/rfc822, `envelope` and the single entry of `parts`
// describe the embedded message. The members most parts leave out are boxed,
// so that a part is small: a summary of many messages holds several each.
struct BodyStructure {
  enum class Kind { Basic, Text, Message, Multipart };
  Kind kind = Kind::Basic;
  std::string type;     // "multipart" for a multipart, else as sent ("TEXT", "image", ...)
  std::string subtype;  // as sent
  std::vector<Param> params;
  Boxed<std::string> id;           // Content-ID
  Boxed<std::string> description;  // Content-Description
  std::string encoding;            // Content-Transfer-Encoding
  std::uint64_t octets = 0;
  std::optional<std::uint64_t> lines;  // text and message/rfc822
  Boxed<Envelope> envelope;            // message/rfc822
  std::vector<BodyStructure> parts;    // multipart children, or the embedded body
  // Extension data (absent when the server sent none).
  Boxed<std::string> md5;
  Boxed<Disposition> disposition;
  std::vector<std::string> language;
  Boxed<std::string> location;
};

// One FETCH response. Items the server did not send are absent.
struct Fetch {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // as sent, e.g. "\\Seen"
  std::optional<std::string> internal_date;       // as sent, e.g. "01-Jan-2024 10:00:00 +0100"
  std::optional<std::uint64_t> rfc822_size;
  Boxed<Envelope> envelope;
  Boxed<BodyStructure> body_structure;
  std::optional<std::string> body;  // BODY[] (the whole message), bytes as sent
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

enum class CodeKind { None, UidValidity, UidNext, ReadOnly, ReadWrite, Other };

// A tagged or untagged status response ("* OK [UIDNEXT 5] ...", "a1 NO ...").
struct StatusResponse {
  std::optional<std::string> tag;  // absent for untagged
  StatusKind status = StatusKind::Ok;
  CodeKind code_kind = CodeKind::None;
  std::optional<std::string> code;  // the text between "[" and "]", when present
  std::uint32_t code_number = 0;    // UIDVALIDITY / UIDNEXT value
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
struct MailboxFlags {
  std::vector<std::string> flags;
};
// An untagged response the engine does not interpret (ENABLED, ID, NAMESPACE, ...).
struct OtherUntagged {
  std::string line;
};

using Response = std::variant<StatusResponse, Continuation, Capabilities, ListEntry, MailboxStatus, SearchResult,
                              Exists, Recent, Expunge, Fetch, MailboxFlags, OtherUntagged>;

// What SELECT or EXAMINE reported.
struct SelectedMailbox {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> flags;
  bool read_only = false;
};

// INTERNALDATE ("01-Jan-2024 10:00:00 +0100") as seconds since the epoch, UTC.
// Absent when the text is not a valid date-time.
std::optional<std::int64_t> internal_date_seconds(std::string_view text);

}  // namespace vrem::mail::imap
