#pragma once
// Values the IMAP engine hands out: parsed server responses. Plain data, no
// network types, so that the parsers of FETCH results (summaries, attachment
// tests) can use them without pulling in the engine.
//
// Strings the server sends (quoted or literal) are kept as the raw bytes it
// sent; NIL is an absent optional.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vrem::mail::imap {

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
// describe the embedded message.
struct BodyStructure {
  enum class Kind { Basic, Text, Message, Multipart };
  Kind kind = Kind::Basic;
  std::string type;     // "multipart" for a multipart, else as sent ("TEXT", "image", ...)
  std::string subtype;  // as sent
  std::vector<Param> params;
  std::optional<std::string> id;           // Content-ID
  std::optional<std::string> description;  // Content-Description
  std::string encoding;                    // Content-Transfer-Encoding
  std::uint64_t octets = 0;
  std::optional<std::uint64_t> lines;  // text and message/rfc822
  std::optional<Envelope> envelope;    // message/rfc822
  std::vector<BodyStructure> parts;    // multipart children, or the embedded body
  // Extension data (absent when the server sent none).
  std::optional<std::string> md5;
  std::optional<Disposition> disposition;
  std::vector<std::string> language;
  std::optional<std::string> location;
};

// One FETCH response. Items the server did not send are absent.
struct Fetch {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // as sent, e.g. "\\Seen"
  std::optional<std::string> internal_date;       // as sent, e.g. "01-Jan-2024 10:00:00 +0100"
  std::optional<std::uint64_t> rfc822_size;
  std::optional<Envelope> envelope;
  std::optional<BodyStructure> body_structure;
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
