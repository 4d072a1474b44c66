#include "mail/send/smtp.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "mail/oauth/microsoft.hpp"
#include "mail/send/smtp_client.hpp"
#include "platform/async.hpp"
#include "platform/random.hpp"
#include "shared/presets.hpp"
#include "shared/text.hpp"

// A write-only GMime stream that appends to a std::string with CRLF line
// ends (a LF not preceded by CR gets one, as GMime's DOS newline filter
// does), so that the formatted message exists once in memory and is not
// filtered a second time.
extern "C" {
struct VremStringStream {
  GMimeStream parent;
  std::string* out;
};
struct VremStringStreamClass {
  GMimeStreamClass parent_class;
};
}

G_DEFINE_TYPE(VremStringStream, vrem_string_stream, GMIME_TYPE_STREAM)

static ssize_t vrem_string_stream_write(GMimeStream* stream, const char* buf, size_t len) {
  std::string& out = *reinterpret_cast<VremStringStream*>(stream)->out;
  const char* p = buf;
  const char* end = buf + len;
  while (p < end) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) {
      out.append(p, end);
      break;
    }
    out.append(p, nl);
    if (out.empty() || out.back() != '\r') out += '\r';
    out += '\n';
    p = nl + 1;
  }
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}
static ssize_t vrem_string_stream_read(GMimeStream*, char*, size_t) { return -1; }
static int vrem_string_stream_zero(GMimeStream*) { return 0; }
static gboolean vrem_string_stream_eos(GMimeStream*) { return TRUE; }
static gint64 vrem_string_stream_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
static gint64 vrem_string_stream_tell(GMimeStream* stream) { return stream->position; }
static gint64 vrem_string_stream_length(GMimeStream* stream) {
  return static_cast<gint64>(reinterpret_cast<VremStringStream*>(stream)->out->size());
}
static GMimeStream* vrem_string_stream_substream(GMimeStream*, gint64, gint64) { return nullptr; }

static void vrem_string_stream_class_init(VremStringStreamClass* klass) {
  auto* c = GMIME_STREAM_CLASS(klass);
  c->read = vrem_string_stream_read;
  c->write = vrem_string_stream_write;
  c->flush = vrem_string_stream_zero;
  c->close = vrem_string_stream_zero;
  c->eos = vrem_string_stream_eos;
  c->reset = vrem_string_stream_zero;
  c->seek = vrem_string_stream_seek;
  c->tell = vrem_string_stream_tell;
  c->length = vrem_string_stream_length;
  c->substream = vrem_string_stream_substream;
}
static void vrem_string_stream_init(VremStringStream* self) { self->out = nullptr; }

// A read-only GMime stream over bytes it owns: a part's content without a
// copy into a GMime byte array.
extern "C" {
struct VremBytesStream {
  GMimeStream parent;
  std::string* bytes;
};
struct VremBytesStreamClass {
  GMimeStreamClass parent_class;
};
}

G_DEFINE_TYPE(VremBytesStream, vrem_bytes_stream, GMIME_TYPE_STREAM)

static const std::string& vrem_bytes_of(GMimeStream* stream) { return *reinterpret_cast<VremBytesStream*>(stream)->bytes; }
static gint64 vrem_bytes_end(GMimeStream* stream) {
  auto size = static_cast<gint64>(vrem_bytes_of(stream).size());
  return stream->bound_end == -1 ? size : std::min(stream->bound_end, size);
}
static ssize_t vrem_bytes_stream_read(GMimeStream* stream, char* buf, size_t len) {
  gint64 end = vrem_bytes_end(stream);
  if (stream->position >= end) return 0;
  auto n = static_cast<std::size_t>(std::min<gint64>(static_cast<gint64>(len), end - stream->position));
  std::memcpy(buf, vrem_bytes_of(stream).data() + stream->position, n);
  stream->position += static_cast<gint64>(n);
  return static_cast<ssize_t>(n);
}
static ssize_t vrem_bytes_stream_write(GMimeStream*, const char*, size_t) { return -1; }
static int vrem_bytes_stream_zero(GMimeStream*) { return 0; }
static gboolean vrem_bytes_stream_eos(GMimeStream* stream) { return stream->position >= vrem_bytes_end(stream); }
static int vrem_bytes_stream_reset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  return 0;
}
static gint64 vrem_bytes_stream_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 end = vrem_bytes_end(stream);
  gint64 at = whence == GMIME_STREAM_SEEK_SET ? stream->bound_start + offset
              : whence == GMIME_STREAM_SEEK_CUR ? stream->position + offset
                                                : end + offset;
  if (at < stream->bound_start || at > end) return -1;
  stream->position = at;
  return at;
}
static gint64 vrem_bytes_stream_tell(GMimeStream* stream) { return stream->position; }
static gint64 vrem_bytes_stream_length(GMimeStream* stream) { return vrem_bytes_end(stream) - stream->bound_start; }
static GMimeStream* vrem_bytes_stream_substream(GMimeStream*, gint64, gint64) { return nullptr; }
static void vrem_bytes_stream_finalize(GObject* object) {
  delete reinterpret_cast<VremBytesStream*>(object)->bytes;
  G_OBJECT_CLASS(vrem_bytes_stream_parent_class)->finalize(object);
}

static void vrem_bytes_stream_class_init(VremBytesStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vrem_bytes_stream_finalize;
  auto* c = GMIME_STREAM_CLASS(klass);
  c->read = vrem_bytes_stream_read;
  c->write = vrem_bytes_stream_write;
  c->flush = vrem_bytes_stream_zero;
  c->close = vrem_bytes_stream_zero;
  c->eos = vrem_bytes_stream_eos;
  c->reset = vrem_bytes_stream_reset;
  c->seek = vrem_bytes_stream_seek;
  c->tell = vrem_bytes_stream_tell;
  c->length = vrem_bytes_stream_length;
  c->substream = vrem_bytes_stream_substream;
}
static void vrem_bytes_stream_init(VremBytesStream* self) { self->bytes = nullptr; }

namespace vrem::mail::smtp {

namespace {

using shared::mail::MailAccount;
namespace text = shared::text;

std::string_view label() { return side_label(MailSide::Smtp); }

MailError final_error(std::string message) { return MailError{std::move(message), std::nullopt, MailErrorKind::Final}; }

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Outside text in a header value: every run of CR and LF becomes one blank,
// so no value can start a header of its own.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_break = false;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  return out;
}

// Text in its canonical form for MIME: every line break CRLF.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// RFC 5322 atext, with non-ASCII bytes allowed (RFC 6531).
bool atext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || atext(static_cast<unsigned char>(c)); });
}

bool domain_ok(std::string_view d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    auto inner = d.substr(1, d.size() - 2);
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f && c != '[' && c != ']' && c != '\\' && c != '<' && c != '>';
    });
  }
  if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos) return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

bool address_ok(std::string_view a) {
  // The address goes between the angle brackets of MAIL FROM and RCPT TO:
  // one of its own would end it there and let the rest pass as parameters.
  if (a.find_first_of("<>") != std::string_view::npos) return false;
  auto at = a.rfind('@');
  if (at == std::string_view::npos) return false;
  // The domain goes as A-labels, or as U-labels read back from them: the
  // address is checked again in the form the envelope and the headers give
  // it, so that no mapping of UTS 46 turns a character into SMTP syntax.
  return dot_atom(a.substr(0, at)) && domain_ok(a.substr(at + 1)) && smtp_client::utf8_address(a).has_value();
}

// An RFC 2045 token.
bool mime_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  });
}

// "type/subtype" when the text is token/token.
std::optional<std::pair<std::string, std::string>> mime_type(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto type = s.substr(0, slash), sub = s.substr(slash + 1);
  if (!mime_token(type) || !mime_token(sub)) return std::nullopt;
  return std::pair{std::string(type), std::string(sub)};
}

// The header carries the address as the envelope does: an ASCII local part
// with the domain's A-labels (a 7-bit header), else the U-labels.
void add_mailbox(InternetAddressList* list, const Mailbox& m) {
  std::string email = smtp_client::ascii_address(m.email).value_or(smtp_client::utf8_address(m.email).value_or(m.email));
  Ref<InternetAddress> ia(internet_address_mailbox_new(m.name ? m.name->c_str() : nullptr, email.c_str()));
  internet_address_set_charset(ia.get(), "utf-8");
  internet_address_list_add(list, ia.get());
}

GMimeStream* bytes_stream(std::string&& bytes) {
  auto* stream = static_cast<VremBytesStream*>(g_object_new(vrem_bytes_stream_get_type(), nullptr));
  stream->bytes = new std::string(std::move(bytes));
  g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
  return GMIME_STREAM(stream);
}

// A part whose content is `bytes` (moved, not copied), with `encoding` or,
// by default, the transfer encoding GMime finds best for a 7-bit channel.
// Content with a NUL byte is Base64 whatever else it holds, so for such
// content (most binary files show one early) the scan of the whole content
// is skipped.
Ref<GMimePart> leaf(const char* type, const char* subtype, std::string&& bytes,
                    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT) {
  bool nul = encoding == GMIME_CONTENT_ENCODING_DEFAULT &&
             std::memchr(bytes.data(), '\0', std::min<std::size_t>(bytes.size(), 64 * 1024)) != nullptr;
  Ref<GMimePart> part(g_mime_part_new_with_type(type, subtype));
  Ref<GMimeStream> stream(bytes_stream(std::move(bytes)));
  Ref<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT)
    encoding = nul ? GMIME_CONTENT_ENCODING_BASE64
                   : g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT);
  g_mime_part_set_content_encoding(part.get(), encoding);
  return part;
}

// What a forwarded message's bytes allow on the wire without re-encoding
// (RFC 5321 lines: at most 998 bytes, no NUL).
enum class Octets { SevenBit, EightBit, Binary };

Octets octets(std::string_view bytes) {
  Octets kind = Octets::SevenBit;
  std::size_t line = 0;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      line = 0;
      continue;
    }
    if (u == 0 || ++line > 998) return Octets::Binary;
    if (u >= 0x80) kind = Octets::EightBit;
  }
  return kind;
}

// Text a 7-bit message may hold as it is (RFC 5322 2.1.1, RFC 2045 2.7):
// bytes below 128 but NUL, lines of at most 998 octets.
bool seven_bit_clean(std::string_view s) { return octets(s) == Octets::SevenBit; }
bool seven_bit_clean(const char* s) { return !s || seven_bit_clean(std::string_view(s)); }

// The header fields that carry addresses (RFC 5322 3.6.2, 3.6.3, 3.6.6).
bool address_field(const char* name) {
  static constexpr std::string_view kFields[] = {"from",      "sender",    "reply-to",      "to",
                                                 "cc",        "bcc",       "resent-from",   "resent-sender",
                                                 "resent-to", "resent-cc", "resent-bcc",    "return-path",
                                                 "disposition-notification-to"};
  std::string lower = text::ascii_lower(name ? name : "");
  return std::find(std::begin(kFields), std::end(kFields), lower) != std::end(kFields);
}

// An address list for a 7-bit header: each domain as A-labels, and a
// mailbox whose address only UTF-8 can write (a non-ASCII local part) made
// a group of no members whose name, encoded as RFC 2047 words, is the
// mailbox as written (RFC 6857 3.1.4): readable, and no address to answer.
std::string seven_bit_addresses(const char* value) {
  GMimeParserOptions* parsing = g_mime_parser_options_get_default();
  InternetAddressList* list = internet_address_list_parse(parsing, value);
  if (!list) return {};
  Ref<InternetAddressList> owned(list);
  Ref<InternetAddressList> out(internet_address_list_new());
  std::function<void(InternetAddressList*, InternetAddressList*)> walk = [&](InternetAddressList* from,
                                                                           InternetAddressList* into) {
    for (int i = 0, n = internet_address_list_length(from); i < n; ++i) {
      InternetAddress* ia = internet_address_list_get_address(from, i);
      const char* name = internet_address_get_name(ia);
      if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        Ref<InternetAddress> group(internet_address_group_new(name));
        internet_address_set_charset(group.get(), "utf-8");
        walk(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)),
             internet_address_group_get_members(INTERNET_ADDRESS_GROUP(group.get())));
        internet_address_list_add(into, group.get());
        continue;
      }
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      std::string email = addr ? addr : "";
      if (auto ascii = smtp_client::ascii_address(email)) {
        Ref<InternetAddress> box(internet_address_mailbox_new(name, ascii->c_str()));
        internet_address_set_charset(box.get(), "utf-8");
        internet_address_list_add(into, box.get());
        continue;
      }
      std::string shown = name && *name ? fmt::format("{} <{}>", name, email) : email;
      Ref<InternetAddress> group(internet_address_group_new(text::utf8_lossy(shown).c_str()));
      internet_address_set_charset(group.get(), "utf-8");
      internet_address_list_add(into, group.get());
    }
  };
  walk(list, out.get());
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  char* encoded = internet_address_list_to_string(out.get(), options, TRUE);
  g_mime_format_options_free(options);
  std::string result = encoded ? encoded : "";
  g_free(encoded);
  return result;
}

// A leaf part's content for a 7-bit channel, whatever its label says: the
// content as the label decodes it, encoded again by what its bytes are,
// where the content as it stands is not 7-bit text (8-bit bytes under
// "7bit", NUL bytes or long lines under any label, "base64" holding
// other bytes).
void seven_bit_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream) return;
  Ref<GMimeStream> raw(g_mime_stream_mem_new());
  g_mime_stream_reset(stream);
  g_mime_stream_write_to_stream(stream, raw.get());
  g_mime_stream_reset(stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(raw.get()));
  std::string_view as_is(reinterpret_cast<const char*>(bytes->data), bytes->len);
  const GMimeContentEncoding label = g_mime_data_wrapper_get_encoding(content);
  const bool encoded_label = label == GMIME_CONTENT_ENCODING_BASE64 || label == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                             label == GMIME_CONTENT_ENCODING_UUENCODE;
  if (seven_bit_clean(as_is) && (encoded_label || label == GMIME_CONTENT_ENCODING_7BIT ||
                                 label == GMIME_CONTENT_ENCODING_DEFAULT)) {
    if (!encoded_label) g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_7BIT);
    return;  // 7-bit text as it stands: kept as written
  }
  Ref<GMimeStream> decoded(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, decoded.get());
  g_mime_stream_reset(decoded.get());
  Ref<GMimeDataWrapper> fresh(g_mime_data_wrapper_new_with_stream(decoded.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, fresh.get());
  GByteArray* plain = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  std::string_view data(reinterpret_cast<const char*>(plain->data), plain->len);
  const bool text_part = g_mime_content_type_is_type(g_mime_object_get_content_type(GMIME_OBJECT(part)), "text", "*");
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_BASE64;
  if (seven_bit_clean(data)) encoding = GMIME_CONTENT_ENCODING_7BIT;
  else if (text_part && std::memchr(data.data(), '\0', data.size()) == nullptr)
    encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  g_mime_part_set_content_encoding(part, encoding);
}

// Whatever of a parsed message the 7-bit form must change: every leaf's
// content by what its bytes are, header values that are not 7-bit text
// encoded again (addresses as A-labels or, where only UTF-8 writes them,
// as RFC 6857 groups; other values as RFC 2047 words from their UTF-8
// reading), the texts around multipart children (no reader shows them)
// dropped when they are not 7-bit text.
void seven_bit_rest(GMimeObject* object) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  for (int i = 0, n = headers ? g_mime_header_list_get_count(headers) : 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* raw = g_mime_header_get_raw_value(h);
    if (seven_bit_clean(raw)) continue;
    if (address_field(g_mime_header_get_name(h))) {
      std::string value = seven_bit_addresses(g_mime_header_get_value(h) ? g_mime_header_get_value(h) : "");
      g_mime_header_set_value(h, nullptr, value.c_str(), "utf-8");
      continue;
    }
    std::string value = text::utf8_lossy(g_mime_header_get_value(h) ? g_mime_header_get_value(h) : "");
    value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
    g_mime_header_set_value(h, nullptr, value.c_str(), "utf-8");
  }
  if (GMIME_IS_MESSAGE(object)) {
    if (GMimeObject* body = g_mime_message_get_mime_part(GMIME_MESSAGE(object))) seven_bit_rest(body);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    if (g_mime_object_get_header(object, "Content-Transfer-Encoding"))
      g_mime_object_set_header(object, "Content-Transfer-Encoding", "7bit", nullptr);
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
      seven_bit_rest(GMIME_OBJECT(inner));
  } else if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    if (!seven_bit_clean(g_mime_multipart_get_prologue(multipart))) g_mime_multipart_set_prologue(multipart, nullptr);
    if (!seven_bit_clean(g_mime_multipart_get_epilogue(multipart))) g_mime_multipart_set_epilogue(multipart, nullptr);
    for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i)
      seven_bit_rest(g_mime_multipart_get_part(multipart, i));
  } else if (GMIME_IS_PART(object)) {
    seven_bit_content(GMIME_PART(object));
  }
}

std::string format(GMimeObject* object, GMimeFormatOptions* options, std::size_t reserve);

// The forwarded message parsed, every part of it encoded for a 7-bit
// channel, as a message/rfc822 part; none when the bytes are no message, or
// when what they hold cannot be written in 7 bits (a header line no folding
// brings within 998 octets).
Ref<GMimeObject> seven_bit_message(std::string_view bytes) {
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message || !g_mime_message_get_mime_part(message.get())) return {};
  seven_bit_rest(GMIME_OBJECT(message.get()));
  Ref<GMimeObject> part(GMIME_OBJECT(g_mime_message_part_new_with_message("rfc822", message.get())));
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_UNIX);
  const bool clean = seven_bit_clean(format(GMIME_OBJECT(message.get()), options, bytes.size() + bytes.size() / 2));
  g_mime_format_options_free(options);
  if (!clean) return {};
  return part;
}

void utf8_param(GMimeParamList* list, const char* name) {
  if (!list) return;
  if (GMimeParam* p = g_mime_param_list_get_parameter(list, name)) g_mime_param_set_charset(p, "UTF-8");
}

// An attachment's disposition and file name, in UTF-8 as RFC 2231 writes it.
void attachment(GMimeObject* part, const std::string& name) {
  g_mime_object_set_disposition(part, "attachment");
  g_mime_object_set_content_disposition_parameter(part, "filename", name.c_str());
  g_mime_object_set_content_type_parameter(part, "name", name.c_str());
  utf8_param(g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(part)), "filename");
  utf8_param(g_mime_content_type_get_parameters(g_mime_object_get_content_type(part)), "name");
}


// The object written with `options`; `reserve` is a guess of the size.
std::string format(GMimeObject* object, GMimeFormatOptions* options, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  auto* stream = static_cast<VremStringStream*>(g_object_new(vrem_string_stream_get_type(), nullptr));
  stream->out = &out;
  g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
  g_mime_object_write_to_stream(object, options, GMIME_STREAM(stream));
  g_object_unref(stream);
  return out;
}

// The SMTP login name: the OAuth user, else the account's user name.
std::string login_user(const MailAccount& account, const auth::Credential& credential) {
  if (const auto* oauth = std::get_if<auth::OAuthCredential>(&credential)) return oauth->user;
  return account.username;
}

// "2.7 MB", "980.0 KB", "512 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  if (bytes >= 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{} bytes", bytes);
}

// The wording of the failures that only a delivery has; the others are
// smtp_error's.
MailError delivery_error(const MailAccount& account, const smtp_client::Failure& failure, const Message& message,
                         std::string_view sent, std::optional<std::uint64_t> limit) {
  using Kind = smtp_client::Failure::Kind;
  const auto& host = account.smtp.host;
  switch (failure.kind) {
    case Kind::Cut:
      return final_error(fmt::format("{}: o envio para {} parou antes do fim da mensagem ({}); ela não foi enviada.",
                                     label(), host, failure.text));
    case Kind::Unknown:
      return final_error(fmt::format(
          "{}: o servidor {} recebeu a mensagem inteira, mas não confirmou o envio ({}). Ela pode ter sido enviada: "
          "confira com os destinatários antes de enviar de novo.",
          label(), host, failure.text));
    case Kind::TooLarge:
      return final_error(fmt::format("{}: a mensagem tem {} e o servidor {} aceita no máximo {}; nada foi enviado.",
                                     label(), size_text(smtp_client::wire_size(sent)), host,
                                     size_text(limit.value_or(0))));
    case Kind::NeedsUtf8: {
      std::string address = message.from;
      for (auto r = message.recipients.begin(); smtp_client::ascii_address(address) && r != message.recipients.end(); ++r)
        address = *r;
      return final_error(fmt::format(
          "{}: o servidor {} não aceita endereços com acentos ou outros caracteres especiais antes do @ ({}); nada "
          "foi enviado.",
          label(), host, address));
    }
    case Kind::BadAddress: return final_error(fmt::format("Endereço de e-mail inválido: {}", failure.text));
    default: return smtp_error(account, failure);
  }
}

// A delivery that stops after the first failing step. What the EHLO answer
// already refuses ends it before the login.
asio::awaitable<std::expected<void, MailError>> deliver(const MailAccount& account, smtp_client::Options client,
                                                        std::string user, auth::Credential credential,
                                                        const Message& message) {
  auto c = co_await smtp_client::Client::open(std::move(client));
  if (!c) co_return std::unexpected(smtp_error(account, c.error()));
  // A forwarded message kept in 8 bits goes so only where 8BITMIME is offered.
  bool eight_bit = message.eight_bit && c->has_extension("8BITMIME");
  const std::string& bytes = message.eight_bit && !eight_bit ? message.seven_bit : message.formatted;
  auto refused = [&](const smtp_client::Failure& f) {
    return std::unexpected(delivery_error(account, f, message, bytes, c->size_limit()));
  };
  if (auto k = c->check(message.from, message.recipients, bytes); !k) co_return refused(k.error());
  if (auto l = co_await c->login(user, credential); !l) co_return std::unexpected(smtp_error(account, l.error()));
  if (auto d = co_await c->deliver(message.from, message.recipients, bytes, eight_bit); !d) co_return refused(d.error());
  co_await c->quit();
  co_return std::expected<void, MailError>{};
}

// The connection test: true for a positive NOOP, false for a negative one.
asio::awaitable<std::expected<bool, smtp_client::Failure>> probe(smtp_client::Options client, std::string user,
                                                                 auth::Credential credential) {
  auto c = co_await smtp_client::Client::open(std::move(client));
  if (!c) co_return std::unexpected(std::move(c.error()));
  if (auto l = co_await c->login(user, credential); !l) co_return std::unexpected(std::move(l.error()));
  auto n = co_await c->noop();
  if (!n && !n.error().is_reply()) co_return std::unexpected(std::move(n.error()));
  co_await c->quit();
  co_return n.has_value();
}

}  // namespace

Result<Mailbox> mailbox(std::string_view name, std::string_view email) {
  auto address = text::trim_unicode(email);
  if (!address_ok(address)) return fail(fmt::format("Endereço de e-mail inválido: {}", address));
  Mailbox m;
  m.email = std::string(address);
  auto n = one_line(text::trim_unicode(name));
  auto trimmed = text::trim_unicode(n);
  if (!trimmed.empty()) m.name = std::string(trimmed);
  return m;
}

std::string Message::with_bcc() const {
  if (bcc_header.empty()) return formatted;
  auto end = formatted.find("\r\n\r\n");
  std::string out;
  out.reserve(formatted.size() + bcc_header.size());
  if (end == std::string::npos) {
    out = formatted;
    out += bcc_header;
    return out;
  }
  out.append(formatted, 0, end + 2);
  out += bcc_header;
  out.append(formatted, end + 2, std::string::npos);
  return out;
}

Result<Message> build_message(const MailAccount& account, const shared::mail::OutgoingMail& mail,
                              std::vector<outbox::OutgoingFile> files) {
  if (mail.to.empty() && mail.cc.empty() && mail.bcc.empty()) return fail("Informe ao menos um destinatário.");
  auto from = mailbox(account.display_name, account.email);
  if (!from) return fail(std::move(from.error()));
  std::string domain(text::trim_unicode(std::string_view(account.email).substr(account.email.rfind('@') + 1)));
  // A message id is ASCII (RFC 5322): an international domain as A-labels.
  domain = smtp_client::ascii_domain(domain).value_or(domain);

  auto boxes = [](const std::vector<shared::mail::MailAddress>& list) -> Result<std::vector<Mailbox>> {
    std::vector<Mailbox> out;
    for (const auto& a : list) {
      auto m = mailbox(a.name, a.email);
      if (!m) return fail(std::move(m.error()));
      out.push_back(std::move(*m));
    }
    return out;
  };
  auto to = boxes(mail.to);
  if (!to) return fail(std::move(to.error()));
  auto cc = boxes(mail.cc);
  if (!cc) return fail(std::move(cc.error()));
  auto bcc = boxes(mail.bcc);
  if (!bcc) return fail(std::move(bcc.error()));

  init_gmime();
  Message out;
  out.from = from->email;
  for (const auto* list : {&*to, &*cc, &*bcc})
    for (const auto& m : *list) out.recipients.push_back(m.email);
  std::string id = fmt::format("{}@{}", platform::uuid_v4(), domain);
  out.message_id = "<" + id + ">";

  Ref<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  add_mailbox(g_mime_message_get_from(message.get()), *from);
  g_mime_message_set_subject(message.get(), one_line(mail.subject).c_str(), "utf-8");
  g_mime_message_set_message_id(message.get(), id.c_str());
  {
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
  }
  for (const auto& m : *to) add_mailbox(g_mime_message_get_to(message.get()), m);
  for (const auto& m : *cc) add_mailbox(g_mime_message_get_cc(message.get()), m);

  std::vector<std::string> references;
  for (const auto& r : mail.references) {
    std::string line = one_line(r);
    auto t = text::trim_unicode(line);
    if (!t.empty()) references.emplace_back(t);
  }
  if (mail.in_reply_to) {
    auto reply = std::string(text::trim_unicode(one_line(*mail.in_reply_to)));
    if (!reply.empty()) {
      g_mime_object_set_header(object, "In-Reply-To", reply.c_str(), nullptr);
      if (std::find(references.begin(), references.end(), reply) == references.end()) references.push_back(reply);
    }
  }
  if (!references.empty()) {
    std::string joined;
    for (const auto& r : references) joined += (joined.empty() ? "" : " ") + r;
    g_mime_object_set_header(object, "References", joined.c_str(), nullptr);
  }

  // Base64 makes 78 bytes (76 and CRLF) of every 57: room for that, so that
  // the formatted message is not moved while it grows.
  std::size_t estimate = mail.body.size() * 3 + 64 * 1024;
  for (const auto& f : files) estimate += f.bytes.size() / 57 * 78 + 78 + 1024;
  std::string body = crlf(mail.body);
  Ref<GMimePart> text_part = leaf("text", "plain", std::move(body));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(text_part.get()), "charset", "utf-8");
  Ref<GMimeMultipart> mixed;
  // The forwarded messages kept in 8 bits: their places in `mixed` and
  // their 7-bit forms.
  std::vector<std::pair<int, Ref<GMimeObject>>> eight_bit;
  if (files.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text_part.get()));
  } else {
    mixed.reset(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text_part.get()));
    for (auto& f : files) {
      auto type = mime_type(f.mime).value_or(std::pair<std::string, std::string>{"application", "octet-stream"});
      std::string name = one_line(f.name);
      Ref<GMimeObject> part;
      // RFC 2046 5.2.1: a message/rfc822 body is 7bit, 8bit or binary,
      // never quoted-printable or Base64 around the message.
      if (text::ascii_lower(type.first) == "message" && text::ascii_lower(type.second) == "rfc822") {
        auto kind = octets(f.bytes);
        if (kind == Octets::SevenBit) {
          part.reset(GMIME_OBJECT(leaf("message", "rfc822", std::move(f.bytes), GMIME_CONTENT_ENCODING_7BIT).release()));
        } else if (auto seven = seven_bit_message(f.bytes); !seven) {
          // Not a message after all: its bytes, whole, as a file.
          part.reset(GMIME_OBJECT(leaf("application", "octet-stream", std::move(f.bytes)).release()));
        } else if (kind == Octets::EightBit) {
          part.reset(GMIME_OBJECT(leaf("message", "rfc822", std::move(f.bytes), GMIME_CONTENT_ENCODING_8BIT).release()));
          attachment(seven.get(), name);
          eight_bit.emplace_back(g_mime_multipart_get_count(mixed.get()), std::move(seven));
        } else {
          part = std::move(seven);
        }
      } else {
        part.reset(GMIME_OBJECT(leaf(type.first.c_str(), type.second.c_str(), std::move(f.bytes)).release()));
      }
      attachment(part.get(), name);
      g_mime_multipart_add(mixed.get(), part.get());
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }
  files.clear();

  // LF line ends from GMime; the stream makes them CRLF.
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_UNIX);
  if (!bcc->empty()) {
    // The Bcc header alone, formatted by the same rules as To and Cc.
    Ref<GMimeMessage> scratch(g_mime_message_new(FALSE));
    for (const auto& m : *bcc) add_mailbox(g_mime_message_get_bcc(scratch.get()), m);
    std::string headers = format(GMIME_OBJECT(scratch.get()), options, 0);
    auto at = headers.find("Bcc:");
    auto end = headers.find("\r\n\r\n");
    if (at != std::string::npos && end != std::string::npos && end > at) out.bcc_header = headers.substr(at, end + 2 - at);
  }
  out.formatted = format(object, options, estimate);
  if (!eight_bit.empty()) {
    for (auto& [index, seven] : eight_bit) g_object_unref(g_mime_multipart_replace(mixed.get(), index, seven.get()));
    out.eight_bit = true;
    out.seven_bit = format(object, options, out.formatted.size() + out.formatted.size() / 2);
  }
  g_mime_format_options_free(options);
  if (out.formatted.empty()) return fail("Não consegui montar a mensagem: nada foi gerado");
  return out;
}

std::expected<smtp_client::Options, MailError> transport(const MailAccount& account, const Options& options) {
  using shared::mail::MailSecurity;
  smtp_client::Options o;
  o.host = account.smtp.host;
  o.port = account.smtp.port;
  o.step_timeout = options.timings.step;
  o.tls = options.tls;
  switch (account.smtp.security) {
    case MailSecurity::Tls: o.security = smtp_client::Security::Tls; break;
    case MailSecurity::StartTls: o.security = smtp_client::Security::StartTls; break;
    case MailSecurity::Plain:
      if (!shared::mail::plain_allowed(account.smtp.host))
        return std::unexpected(final_error(fmt::format("{}: conexão sem TLS só é permitida com localhost.", label())));
      o.security = smtp_client::Security::Plain;
      break;
  }
  if (o.security != smtp_client::Security::Plain) {
    if (auto c = platform::net::Stream::check_tls(o.tls); !c)
      return std::unexpected(error::tls_error(MailSide::Smtp, account.smtp.host, c.error()));
  }
  return o;
}

asio::awaitable<std::expected<void, MailError>> send_once(const MailAccount& account, auth::Credential credential,
                                                          const Message& message, const Options& options) {
  auto t = transport(account, options);
  if (!t) co_return std::unexpected(std::move(t.error()));
  std::string user = login_user(account, credential);
  co_return co_await deliver(account, std::move(*t), std::move(user), std::move(credential), message);
}

asio::awaitable<std::expected<void, MailError>> send(const MailAccount& account, const auth::Auth& auth,
                                                     const Message& message, const Options& options) {
  co_return co_await auth::with_auth<void>(
      auth, [&](auth::Credential credential) { return send_once(account, std::move(credential), message, options); },
      MailSide::Smtp);
}

asio::awaitable<std::expected<void, MailError>> test_once(const MailAccount& account, auth::Credential credential,
                                                          const Options& options) {
  auto t = transport(account, options);
  if (!t) co_return std::unexpected(std::move(t.error()));
  std::string user = login_user(account, credential);
  auto r = co_await platform::within(options.timings.test, probe(std::move(*t), std::move(user), std::move(credential)));
  if (!r) co_return std::unexpected(final_error(fmt::format("{}: o servidor {} não respondeu a tempo.", label(), account.smtp.host)));
  if (!*r) co_return std::unexpected(smtp_error(account, r->error()));
  if (!**r)
    co_return std::unexpected(final_error(fmt::format("{}: o servidor {} não respondeu ao teste.", label(), account.smtp.host)));
  co_return std::expected<void, MailError>{};
}

asio::awaitable<std::expected<void, MailError>> test_connection(const MailAccount& account, const auth::Auth& auth,
                                                                const Options& options) {
  if (const auto* ms = std::get_if<auth::Auth::Microsoft>(&auth.method)) {
    if (!ms->account) co_return std::unexpected(final_error("O login com Microsoft não está disponível neste computador."));
    co_return co_await graph::test(*ms->account, options.graph);
  }
  co_return co_await auth::with_auth<void>(
      auth, [&](auth::Credential credential) { return test_once(account, std::move(credential), options); },
      MailSide::Smtp);
}

MailError smtp_error(const MailAccount& account, const smtp_client::Failure& failure) {
  using Kind = smtp_client::Failure::Kind;
  const auto& host = account.smtp.host;
  // Only a reply about the credential refuses it: 535, 534, and 530 unless
  // it asks for STARTTLS first (RFC 3207). 454 is the server's own trouble
  // in checking it (RFC 4954 6): the same credential is tried next time.
  if (failure.is_reply() && (failure.code == 535 || failure.code == 534 ||
                             (failure.code == 530 && !shared::text::ascii_lower(failure.text).contains("starttls"))))
    return error::auth_error(MailSide::Smtp, auth::auth_account(account), failure.text);
  if (failure.is_reply() && failure.code == 454) {
    const std::string reason = error::auth_reason(failure.text);
    return MailError{fmt::format("{}: o servidor {} não conseguiu conferir o login agora{}. Tente de novo em instantes.",
                                 label(), host, reason.empty() ? std::string() : fmt::format(" ({})", reason)),
                     std::nullopt, MailErrorKind::Connection};
  }
  switch (failure.kind) {
    case Kind::Timeout: return final_error(fmt::format("{}: o servidor {} não respondeu a tempo.", label(), host));
    case Kind::Tls: return error::tls_error(MailSide::Smtp, host, failure.text);
    case Kind::Refused:
      return final_error(fmt::format("{}: o servidor {}:{} recusou a conexão (porta certa?).", label(), host,
                                     account.smtp.port));
    case Kind::NotFound:
      return final_error(
          fmt::format("{}: não encontrei o servidor {} (endereço certo? há internet?).", label(), host));
    case Kind::NoMechanism:
      return final_error(fmt::format(
          "{}: o servidor {} não oferece login por senha nesta porta (tente STARTTLS na 587 ou TLS na 465).", label(),
          host));
    case Kind::Permanent:
      return final_error(fmt::format("{}: o servidor recusou a mensagem ({}).", label(), failure.text));
    default: return final_error(fmt::format("{}: falha ao falar com {} ({}).", label(), host, failure.text));
  }
}

}  // namespace vrem::mail::smtp
