#pragma once
// Raw RFC 5322 messages and IMAP FETCH items into the shared mail records.
//
// Pure functions over bytes in memory; no network, no state. The message
// functions are synchronous and CPU-bound: callers run them on the blocking
// pool.
//
// A message "cannot be read" when the input is empty or only white space,
// when the MIME parser gives no message, or when the bytes do not begin with
// a header field (the parsed message has no header at all). Every other
// input, however broken, gives a result.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::html {
struct Tree;
}  // namespace vrem::mail::html

namespace vrem::mail::imap {
struct Fetch;
struct BodyStructure;
}  // namespace vrem::mail::imap

namespace vrem::mail::parse {

using shared::mail::MailAddress;
using shared::mail::MailAttachment;
using shared::mail::MailMessage;
using shared::mail::MailSummary;

using Bytes = std::span<const char>;
using UrlMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kUnreadable = "Não consegui ler o conteúdo desta mensagem.";
inline constexpr std::string_view kNoAttachment = "Anexo não encontrado nesta mensagem.";
// The first line of a message shown as its HTML's text because the HTML
// could not be parsed.
inline constexpr std::string_view kFormattingLost = "A formatação desta mensagem não pôde ser mostrada.";

// Nesting of multiparts and embedded messages beyond this depth is kept as
// opaque content (the parser recurses per level).
inline constexpr int kMaxNesting = 64;

// Body kinds of one part of the part list.
enum class BodyKind { Text, Html, Binary, InlineBinary, Message, Multipart };

class Message;  // one parsed message (the MIME parser's tree and our lists)

struct Part;  // one entry of a parsed message's part list

struct AttachmentEntry {
  const Part* part = nullptr;
  MailAttachment attachment;
};

// The header that a part left empty in a message rebuilt from its
// sections carries: the decoded size of its content on the server, which
// its attachment lists.
inline constexpr std::string_view kLeftSizeHeader = "X-Vrem-Left-Size";

// Whether the bytes carry the client's own marks: only a message it
// rebuilt from its sections does (and the rebuild drops any field of those
// names the server's sections held). In every other message a field of
// such a name is the sender's and is not read.
enum class Marks { Ignored, Read };

struct AttachmentFile {
  std::string filename;
  std::string bytes;
};

// Parses; nullptr when the message cannot be read. The message may read
// `raw` in place: keep it alive and unchanged while the result is used.
std::shared_ptr<const Message> parse_raw(Bytes raw, Marks marks = Marks::Ignored);

// A message whose HTML the HTML parser's worker lost (it died or passed its
// bounds on it) is answered with no HTML and `html_lost` set: with its text
// body when it has one, else with the HTML's text read without the parser,
// under the line kFormattingLost.
Result<MailMessage> parse_message(Bytes raw, MailSummary summary, std::optional<UrlMap> remote_images,
                                  Marks marks = Marks::Ignored);
std::vector<std::string> remote_urls(Bytes raw);

// One message parsed once (its MIME tree and its HTML's tree) for a
// rendering that collects the remote image addresses before it cleans;
// nullptr when the message cannot be read. It reads `raw` in place, like
// `parse_raw`. The two calls below answer as the ones above do for the same
// bytes; use them one after the other, not at once.
struct Prepared;
std::shared_ptr<const Prepared> prepare(Bytes raw, Marks marks = Marks::Ignored);
// The same in two steps, for a caller that waits for the HTML parser's
// worker without holding a thread (html::parse_then): the MIME tree alone,
// then the HTML body's tree given back with `set_tree`. `html_source` is
// the HTML body to parse (none when there is none); it lives as long as
// the prepared message does.
std::shared_ptr<Prepared> prepare_mime(Bytes raw, Marks marks = Marks::Ignored);
std::optional<std::string_view> html_source(const Prepared& prepared);
void set_tree(Prepared& prepared, std::optional<html::Tree> tree);
std::vector<std::string> remote_urls(const Prepared& prepared);
Result<MailMessage> parse_message(const Prepared& prepared, MailSummary summary, std::optional<UrlMap> remote_images);
Result<AttachmentFile> attachment_bytes(Bytes raw, std::uint32_t index);
std::vector<AttachmentEntry> attachment_parts(const Message& message);
// The value of `header` on the attachment at `index` (trimmed) of a message
// the client rebuilt (its marks read); none when the message, the
// attachment or the header is not there.
std::optional<std::string> left_section(Bytes raw, std::uint32_t index, std::string_view header);

// What a message's line says when the server described it past the
// reader's bounds: its UID and this subject, nothing else.
inline constexpr const char* kUnreadableSubject =
    "(mensagem ilegível: o servidor a descreve em mais bytes do que o limite de leitura)";
// An item's summary; absent without a UID. An unreadable item (see
// imap::Fetch::unreadable) gives the UID and kUnreadableSubject.
std::optional<MailSummary> summary_from_fetch(const imap::Fetch& item, std::string_view account_id,
                                              std::string_view folder, std::uint32_t uidvalidity);
// A later FETCH response for the message of `summary` (a flag update): the
// flags it carries replace the summary's; a response without FLAGS changes
// nothing, and nothing else it carries is read.
void merge_fetch(MailSummary& summary, const imap::Fetch& later);
bool has_attachment(const imap::BodyStructure& body);

std::string decode_header(std::string_view raw);
std::string mime_of(const Part& part);
std::optional<std::string> content_id(const Part& part);
std::string bracket(std::string_view id);
// Members of an address header value (groups flattened), in order.
std::vector<MailAddress> addresses(std::string_view header_value);
std::vector<std::string> header_ids(std::optional<std::string_view> references);

// The part list and body lists of a parsed message, for tests and callers
// that inspect structure.
const std::vector<Part>& parts_of(const Message& message);
BodyKind kind_of(const Part& part);
// Decoded contents: the text of text and HTML parts, the decoded bytes of
// binary parts, the original bytes of an embedded message.
std::string contents_of(const Part& part);

// Plain text of an HTML document (read without the parser where its worker
// lost it).
std::string html_to_text(std::string_view html);

// Bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vrem::mail::parse
