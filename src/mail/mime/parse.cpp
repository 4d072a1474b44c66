#include "mail/mime/parse.hpp"

#include <gmime/gmime.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "mail/imap/types.hpp"
#include "mail/mime/html_tree.hpp"
#include "mail/mime/sanitize.hpp"
#include "shared/civil.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::parse {

struct Part {
  GMimeObject* object = nullptr;  // owned by Message::root
  BodyKind kind = BodyKind::Binary;
  // Embedded messages: where their original bytes lie in Message::raw.
  std::size_t raw_begin = 0;
  std::size_t raw_end = 0;
  bool raw_known = false;
  std::string_view raw;  // the bytes the parser read (owned by Message)
};

class Message {
 public:
  ~Message() {
    if (root) g_object_unref(root);
    if (bytes && borrowed) {
      gsize len = 0;
      (void)g_byte_array_steal(bytes, &len);  // the caller's memory: not ours to free
    }
    if (bytes) g_byte_array_unref(bytes);
  }
  GMimeMessage* root = nullptr;
  // The bytes the parser reads: the caller's own when `borrowed` (nothing
  // had to change), else a copy with over-deep containers made opaque.
  GByteArray* bytes = nullptr;
  bool borrowed = false;
  bool marks = false;  // the client's own marks are read (a rebuilt message)
  mutable std::optional<std::string> html_text;  // decoded first HTML body, once
  std::vector<Part> parts;
  std::vector<std::size_t> text_bodies, html_bodies, attachments;
};

namespace {

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// The shared rules under the names this file uses: ASCII case, ASCII blanks
// for splitting, Unicode white space for trimming.
std::string to_lower(std::string_view s) { return shared::text::ascii_lower(s); }
constexpr bool is_space(char c) { return shared::text::is_ascii_space(c); }
std::string_view trim(std::string_view s) { return shared::text::trim_unicode(s); }
bool iequals(std::string_view a, std::string_view b) { return shared::text::ascii_iequals(a, b); }
std::string str(const char* s) { return s ? std::string(s) : std::string(); }

// ---- nesting guard --------------------------------------------------------
//
// The MIME parser recurses once per multipart or embedded message. Estimate
// the nesting line by line (header blocks, boundaries) and, past the limit,
// rename the Content-Type field of deeper containers to a same-length name so
// that they stay one opaque text part. Offsets do not move.

bool line_is_header_start(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (static_cast<unsigned char>(line[i]) <= 0x20 && line[i] != ' ' && line[i] != '\t') return false;
  return true;
}

std::string boundary_param(std::string_view value) {
  std::string l = to_lower(value);
  auto p = l.find("boundary");
  while (p != std::string::npos) {
    std::size_t i = p + 8;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      std::string b;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') b.push_back(value[i++]);
      } else {
        while (i < value.size() && !is_space(value[i]) && value[i] != ';') b.push_back(value[i++]);
      }
      return b;
    }
    p = l.find("boundary", p + 8);
  }
  return {};
}

// Without more container types than the limit the nesting cannot pass it.
bool may_nest_too_deep(std::string_view data) {
  std::size_t count = 0;
  for (std::size_t p = data.find('/'); p != std::string_view::npos && count <= static_cast<std::size_t>(kMaxNesting);
       p = data.find('/', p + 1)) {
    if (p >= 9 && iequals(data.substr(p - 9, 9), "multipart")) ++count;
    else if (p >= 7 && iequals(data.substr(p - 7, 7), "message")) ++count;
  }
  return count > static_cast<std::size_t>(kMaxNesting);
}

// Returns true when it changed `data`. Worth calling only when
// may_nest_too_deep() holds.
bool cap_nesting(std::span<char> buffer) {
  std::string_view data(buffer.data(), buffer.size());
  struct Open {
    std::string boundary;  // empty for an embedded message
  };
  std::vector<Open> open;
  bool in_headers = true;
  bool changed = false;
  // State of the header block being read.
  bool block_container = false, block_message = false;
  std::string block_boundary;
  std::size_t ct_name_at = std::string::npos;  // offset of the current field's name when Content-Type
  std::string field;                           // value of the current Content-Type field
  bool in_ct = false;

  auto end_field = [&] {
    if (!in_ct) return;
    std::string l = to_lower(field);
    std::string_view v = trim(l);
    bool multipart = v.starts_with("multipart/");
    bool message = v.starts_with("message/");
    if (multipart || message) {
      if (static_cast<int>(open.size()) >= kMaxNesting) {
        std::memcpy(&buffer[ct_name_at], "X-Opaque-Typ", 12);
        changed = true;
      } else {
        block_container = true;
        block_message = message;
        block_boundary = multipart ? boundary_param(field) : std::string();
      }
    }
    in_ct = false;
    field.clear();
  };

  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string::npos ? data.size() : nl;
    std::string_view line(data.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t line_at = pos;
    pos = nl == std::string::npos ? data.size() : nl + 1;

    if (in_headers) {
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        if (in_ct) field.append(line);
        continue;
      }
      end_field();
      if (line.empty() || !line_is_header_start(line)) {
        // End of the header block.
        if (block_container) {
          open.push_back({block_message ? std::string() : block_boundary});
          in_headers = block_message;  // an embedded message starts with its own headers
        } else {
          in_headers = false;
        }
        block_container = block_message = false;
        block_boundary.clear();
        if (line.empty() || in_headers) continue;
        // A non-header line starts the body; fall through to body handling.
        in_headers = false;
      } else {
        auto colon = line.find(':');
        if (iequals(trim(line.substr(0, colon)), "content-type")) {
          in_ct = true;
          ct_name_at = line_at;
          field.assign(line.substr(colon + 1));
        }
        continue;
      }
    }
    // Body line: a boundary of an open multipart closes everything inside it.
    if (line.size() > 2 && line[0] == '-' && line[1] == '-') {
      for (std::size_t i = open.size(); i-- > 0;) {
        const std::string& b = open[i].boundary;
        if (b.empty() || line.size() < 2 + b.size() || line.compare(2, b.size(), b) != 0) continue;
        bool closing = line.size() >= 4 + b.size() && line.compare(2 + b.size(), 2, "--") == 0;
        open.resize(closing ? i : i + 1);
        in_headers = !closing;
        block_container = block_message = false;
        break;
      }
    }
  }
  return changed;
}

// ---- parts ---------------------------------------------------------------

bool has_header(GMimeObject* o, const char* name) { return g_mime_object_get_header(o, name) != nullptr; }

// A Content-Type value of the form type "/" subtype, both RFC 2045 tokens
// (parameters after ";" are not looked at).
bool well_formed_content_type(std::string_view v) {
  v = trim(v.substr(0, v.find(';')));
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F ||
          std::strchr("()<>@,;:\\\"/[]?=", c))
        return false;
    return true;
  };
  auto slash = v.find('/');
  return slash != std::string_view::npos && token(trim(v.substr(0, slash))) && token(trim(v.substr(slash + 1)));
}

// A Content-Type that is present but does not parse ("text" with no
// subtype included) is read as text/plain (RFC 2045, section 5.2).
bool content_type_unreadable(GMimeObject* o) {
  const char* v = g_mime_object_get_header(o, "Content-Type");
  return v && !well_formed_content_type(v);
}

std::string type_lower(GMimeObject* o) {
  if (content_type_unreadable(o)) return "text/plain";
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (!ct) return {};
  return to_lower(str(g_mime_content_type_get_media_type(ct))) + "/" +
         to_lower(str(g_mime_content_type_get_media_subtype(ct)));
}

bool is_attachment_disposition(GMimeObject* o) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  return d && g_mime_content_disposition_is_attachment(d);
}

BodyKind kind_for(GMimeObject* o) {
  if (GMIME_IS_MULTIPART(o)) return BodyKind::Multipart;
  if (GMIME_IS_MESSAGE_PART(o)) return BodyKind::Message;
  std::string t = type_lower(o);
  if (GMIME_IS_TEXT_PART(o) || t.starts_with("text/")) return t == "text/html" ? BodyKind::Html : BodyKind::Text;
  bool media = t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/");
  return (media && !is_attachment_disposition(o)) ? BodyKind::InlineBinary : BodyKind::Binary;
}

std::string part_name(GMimeObject* o) {
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(o))
    if (const char* n = g_mime_content_disposition_get_parameter(d, "filename")) return n;
  if (GMimeContentType* ct = g_mime_object_get_content_type(o))
    if (const char* n = g_mime_content_type_get_parameter(ct, "name")) return n;
  return {};
}


// The text and HTML body lists of one multipart level, as the usual
// mail-client classification gives them (alternative picks per type,
// related keeps only its first part inline), restricted to text and HTML
// parts: media never stand in for a body.
struct Node {
  std::size_t index;  // into Message::parts
  std::vector<std::size_t> children;
};

void classify(const Message& m, const std::vector<Node>& nodes, const std::vector<std::size_t>& level,
              std::string_view multipart_type, bool in_alternative, std::vector<std::size_t>* text,
              std::vector<std::size_t>* html, int depth) {
  long text_len = text ? static_cast<long>(text->size()) : -1;
  long html_len = html ? static_cast<long>(html->size()) : -1;
  for (std::size_t i = 0; i < level.size(); ++i) {
    const Node& node = nodes[level[i]];
    const Part& p = m.parts[node.index];
    std::string t = type_lower(p.object);
    if (p.kind == BodyKind::Multipart) {
      if (depth >= kMaxNesting) continue;
      std::string sub = t.substr(t.find('/') + 1);
      classify(m, nodes, node.children, sub, in_alternative || sub == "alternative", text, html, depth + 1);
      continue;
    }
    bool textual = p.kind == BodyKind::Text || p.kind == BodyKind::Html;
    bool is_inline = textual && !is_attachment_disposition(p.object) &&
                     (t == "text/plain" || t == "text/html" || !has_header(p.object, "Content-Type")) &&
                     (i == 0 || (multipart_type != "related" && part_name(p.object).empty()));
    if (!is_inline) continue;
    if (multipart_type == "alternative") {
      if (p.kind == BodyKind::Text && text)
        text->push_back(node.index);
      else if (p.kind == BodyKind::Html && html)
        html->push_back(node.index);
      continue;
    }
    if (in_alternative) {
      if (p.kind == BodyKind::Text) html = nullptr;
      if (p.kind == BodyKind::Html) text = nullptr;
    }
    if (text) text->push_back(node.index);
    if (html) html->push_back(node.index);
  }
  if (multipart_type == "alternative" && text && html) {
    if (text_len == static_cast<long>(text->size()) && html_len != static_cast<long>(html->size()))
      text->insert(text->end(), html->begin() + html_len, html->end());
    if (html_len == static_cast<long>(html->size()) && text_len != static_cast<long>(text->size()))
      html->insert(html->end(), text->begin() + text_len, text->end());
  }
}

// Every leaf part, in part-list order, but the chosen text and HTML bodies
// and their alternatives: the other branches of a multipart/alternative that
// holds a chosen body, where those branches hold none. (Parts here map one
// to one onto nodes.)
std::vector<std::size_t> attachment_positions(const Message& m, const std::vector<Node>& nodes,
                                              const std::vector<std::size_t>& chosen) {
  std::vector<std::size_t> parent(nodes.size(), SIZE_MAX);
  for (std::size_t n = 0; n < nodes.size(); ++n)
    for (std::size_t c : nodes[n].children) parent[c] = n;
  // How many chosen bodies each subtree holds.
  std::vector<int> holds(nodes.size(), 0);
  for (std::size_t c : chosen)
    for (std::size_t n = c; n != SIZE_MAX; n = parent[n]) ++holds[n];
  std::vector<bool> excluded(nodes.size(), false);
  for (std::size_t c : chosen) excluded[c] = true;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (!holds[n] || m.parts[n].kind != BodyKind::Multipart || type_lower(m.parts[n].object) != "multipart/alternative")
      continue;
    for (std::size_t branch : nodes[n].children) {
      if (holds[branch]) continue;
      std::vector<std::size_t> todo{branch};
      while (!todo.empty()) {
        std::size_t k = todo.back();
        todo.pop_back();
        excluded[k] = true;
        todo.insert(todo.end(), nodes[k].children.begin(), nodes[k].children.end());
      }
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n < nodes.size(); ++n)
    if (!excluded[n] && m.parts[n].kind != BodyKind::Multipart) out.push_back(n);
  return out;
}

// Where the header block that contains the field at `offset` ends.
std::size_t after_header_block(std::string_view raw, std::size_t offset) {
  std::size_t p = offset;
  while (p < raw.size()) {
    std::size_t nl = raw.find('\n', p);
    if (nl == std::string_view::npos) return raw.size();
    std::size_t next = nl + 1;
    if (next < raw.size() && raw[next] == '\n') return next + 1;
    if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n') return next + 2;
    p = next;
  }
  return raw.size();
}

gint64 last_header_offset(GMimeObject* o) {
  GMimeHeaderList* hl = g_mime_object_get_header_list(o);
  int n = hl ? g_mime_header_list_get_count(hl) : 0;
  if (n <= 0) return -1;
  return g_mime_header_get_offset(g_mime_header_list_get_header_at(hl, n - 1));
}

gint64 first_header_offset(GMimeObject* o) {
  GMimeHeaderList* hl = o ? g_mime_object_get_header_list(o) : nullptr;
  if (!hl || g_mime_header_list_get_count(hl) <= 0) return -1;
  return g_mime_header_get_offset(g_mime_header_list_get_header_at(hl, 0));
}

// The original bytes of an embedded message: from the end of its part's
// header block to the delimiter of the nearest enclosing boundary (the line
// break before a delimiter belongs to it).
void locate_embedded(Part& p, std::string_view raw, const std::vector<std::string>& boundaries) {
  std::size_t begin;
  gint64 last = last_header_offset(p.object);
  if (last >= 0 && static_cast<std::size_t>(last) < raw.size()) {
    begin = after_header_block(raw, static_cast<std::size_t>(last));
  } else {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(p.object));
    gint64 first = first_header_offset(inner ? GMIME_OBJECT(inner) : nullptr);
    if (first < 0 || static_cast<std::size_t>(first) > raw.size()) return;
    begin = static_cast<std::size_t>(first);
  }
  std::size_t end = raw.size();
  std::size_t pos = begin;
  while (pos < raw.size() && !boundaries.empty()) {
    std::size_t nl = raw.find('\n', pos);
    std::size_t line_end = nl == std::string_view::npos ? raw.size() : nl;
    std::string_view line = raw.substr(pos, line_end - pos);
    bool hit = false;
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-')
      for (const auto& b : boundaries)
        if (line.size() >= 2 + b.size() && line.compare(2, b.size(), b) == 0) hit = true;
    if (hit) {
      end = pos;
      if (end > begin && raw[end - 1] == '\n') --end;
      if (end > begin && raw[end - 1] == '\r') --end;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  p.raw_begin = begin;
  p.raw_end = std::max(begin, end);
  p.raw_known = true;
}

// The decoded length of well-formed base64 (alphabet and line breaks only,
// "=" only as the last one or two characters, whole quanta), counted
// without decoding; nullopt for anything else, which is then decoded.
std::optional<std::uint64_t> clean_base64_size(std::string_view text) {
  // 1 for the alphabet, 0 for line breaks, 0x80 for anything else ('='
  // included: it may only close the text, which is looked at first).
  static const auto table = [] {
    std::array<std::uint8_t, 256> t;
    t.fill(0x80);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    t['+'] = t['/'] = 1;
    t['\r'] = t['\n'] = 0;
    return t;
  }();
  // The closing run of padding and line breaks.
  std::size_t end = text.size();
  std::uint64_t pad = 0;
  while (end > 0) {
    char c = text[end - 1];
    if (c == '=') {
      if (++pad > 2) return std::nullopt;
    } else if (c != '\r' && c != '\n') {
      break;
    }
    --end;
  }
  // The rest without branches: a long attachment is counted at memory speed.
  std::uint64_t alpha = 0;
  std::uint8_t seen = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < end; ++i) {
    std::uint8_t k = table[p[i]];
    seen |= k;
    alpha += k & 1;
  }
  if (seen & 0x80) return std::nullopt;
  if ((alpha + pad) % 4 != 0) return std::nullopt;
  return (alpha + pad) / 4 * 3 - pad;
}

std::uint64_t data_wrapper_size(GMimeObject* o) {
  if (!GMIME_IS_PART(o)) return 0;
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  if (!w) return 0;
  GMimeStream* src = g_mime_data_wrapper_get_stream(w);
  if (g_mime_data_wrapper_get_encoding(w) == GMIME_CONTENT_ENCODING_BASE64 && src && GMIME_IS_STREAM_MEM(src)) {
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(src));
    gint64 begin = src->bound_start, end = src->bound_end < 0 ? static_cast<gint64>(arr ? arr->len : 0) : src->bound_end;
    if (arr && begin >= 0 && begin <= end && end <= static_cast<gint64>(arr->len)) {
      std::string_view text(reinterpret_cast<const char*>(arr->data) + begin, static_cast<std::size_t>(end - begin));
      if (auto n = clean_base64_size(text)) return *n;
    }
  }
  GMimeStream* null = g_mime_stream_null_new();
  g_mime_data_wrapper_write_to_stream(w, null);
  std::uint64_t n = GMIME_STREAM_NULL(null)->written;
  g_object_unref(null);
  return n;
}

// Decoded straight into the text, reserved once from the encoded length: a
// large part is never held twice (GMime's own buffer, then a copy of it).
std::string data_wrapper_bytes(GMimeObject* o) {
  if (!GMIME_IS_PART(o)) return {};
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  if (!w) return {};
  GMimeStream* src = g_mime_data_wrapper_get_stream(w);
  if (!src) return {};
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(w);
  std::string out;
  if (gint64 n = g_mime_stream_length(src); n > 0) {
    auto encoded = static_cast<std::size_t>(n);
    out.reserve(encoding == GMIME_CONTENT_ENCODING_BASE64 ? encoded / 4 * 3 + 3 : encoded);
  }
  g_mime_stream_reset(src);
  GMimeStream* decoded = g_mime_stream_filter_new(src);
  if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
    GMimeFilter* filter = g_mime_filter_basic_new(encoding, FALSE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), filter);
    g_object_unref(filter);
  }
  char chunk[16 * 1024];
  for (ssize_t got; (got = g_mime_stream_read(decoded, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(got));
  g_object_unref(decoded);
  g_mime_stream_reset(src);
  return out;
}

const Part* first_of(const Message& m, const std::vector<std::size_t>& list, BodyKind kind) {
  if (list.empty() || list.front() >= m.parts.size()) return nullptr;
  const Part& p = m.parts[list.front()];
  return p.kind == kind ? &p : nullptr;
}

void flatten_addresses(InternetAddressList* list, std::vector<MailAddress>& out) {
  if (!list) return;
  std::vector<std::pair<InternetAddressList*, int>> stack{{list, 0}};
  while (!stack.empty()) {
    auto& [l, i] = stack.back();
    if (i >= internet_address_list_length(l)) {
      stack.pop_back();
      continue;
    }
    InternetAddress* a = internet_address_list_get_address(l, i++);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      if (stack.size() < 16) stack.push_back({internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), 0});
      continue;
    }
    MailAddress m;
    m.name = utf8_lossy(str(internet_address_get_name(a)));
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) m.email = utf8_lossy(str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
    out.push_back(std::move(m));
  }
}

std::vector<MailAddress> header_addresses(GMimeMessage* msg, GMimeAddressType type) {
  std::vector<MailAddress> out;
  flatten_addresses(g_mime_message_get_addresses(msg, type), out);
  return out;
}

const std::string& html_of(const Message& m) {
  if (!m.html_text) {
    const Part* h = first_of(m, m.html_bodies, BodyKind::Html);
    m.html_text = h ? contents_of(*h) : std::string();
  }
  return *m.html_text;
}

// A field of a part's header. The message's own body has the message's
// header, of which the parser gives the body only the Content-* fields.
const char* part_header(const Message& m, const Part& p, std::string_view name) {
  const std::string field(name);
  if (const char* v = g_mime_object_get_header(p.object, field.c_str())) return v;
  if (p.object != g_mime_message_get_mime_part(m.root)) return nullptr;
  return g_mime_object_get_header(GMIME_OBJECT(m.root), field.c_str());
}

std::uint64_t size_of(const Message& m, const Part& p) {
  if (const char* v = m.marks ? part_header(m, p, kLeftSizeHeader) : nullptr) {
    // Left on the server: its size as the server gave it.
    const std::string_view text = shared::text::trim(v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  }
  if (p.kind == BodyKind::Binary || p.kind == BodyKind::InlineBinary) return data_wrapper_size(p.object);
  return contents_of(p).size();
}

}  // namespace

// ---- parsing ---------------------------------------------------------------

std::shared_ptr<const Message> parse_raw(Bytes raw, Marks marks) {
  std::string_view view(raw.data(), raw.size());
  if (trim(view).empty()) return nullptr;
  init_gmime();
  auto m = std::make_shared<Message>();
  m->marks = marks == Marks::Read;
  if (may_nest_too_deep(view)) {
    m->bytes = g_byte_array_sized_new(static_cast<guint>(view.size()));
    g_byte_array_append(m->bytes, reinterpret_cast<const guint8*>(view.data()), static_cast<guint>(view.size()));
    cap_nesting(std::span<char>(reinterpret_cast<char*>(m->bytes->data), m->bytes->len));
  } else {
    // Read in place. The parser and the part streams only ever read it.
    m->bytes = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(view.data())), view.size());
    m->borrowed = true;
  }
  std::string_view data(reinterpret_cast<const char*>(m->bytes->data), m->bytes->len);

  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(m->bytes);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  m->root = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!m->root) return nullptr;
  // The parser moves Content-* fields onto the body part: a header made of
  // those alone still begins the message with a header field.
  auto header_count = [](GMimeObject* o) {
    GMimeHeaderList* hl = o ? g_mime_object_get_header_list(o) : nullptr;
    return hl ? g_mime_header_list_get_count(hl) : 0;
  };
  if (header_count(GMIME_OBJECT(m->root)) == 0 && header_count(g_mime_message_get_mime_part(m->root)) == 0)
    return nullptr;

  // Pre-order walk of the message's own tree (not into embedded messages).
  GMimeObject* body = g_mime_message_get_mime_part(m->root);
  if (!body) return m;
  std::vector<Node> nodes;
  struct Item {
    GMimeObject* object;
    std::size_t parent_node;  // SIZE_MAX for the root
    int depth;
    std::vector<std::string> boundaries;
  };
  std::vector<Item> todo;
  todo.push_back({body, SIZE_MAX, 0, {}});
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    Part p;
    p.object = it.object;
    p.kind = kind_for(it.object);
    p.raw = data;
    if (p.kind == BodyKind::Message) locate_embedded(p, data, it.boundaries);
    std::size_t index = m->parts.size();
    m->parts.push_back(std::move(p));
    std::size_t node = nodes.size();
    nodes.push_back({index, {}});
    if (it.parent_node != SIZE_MAX) nodes[it.parent_node].children.push_back(node);
    if (GMIME_IS_MULTIPART(it.object) && it.depth < kMaxNesting) {
      GMimeMultipart* mp = GMIME_MULTIPART(it.object);
      std::vector<std::string> bounds = it.boundaries;
      // The parameter itself: asking the multipart for its boundary makes it
      // invent one when there is none and re-encode its Content-Type, which
      // some parameter bytes make grow without end.
      if (const char* b = g_mime_content_type_get_parameter(g_mime_object_get_content_type(it.object), "boundary"))
        bounds.emplace_back(b);
      int n = g_mime_multipart_get_count(mp);
      for (int i = n; i-- > 0;) todo.push_back({g_mime_multipart_get_part(mp, i), node, it.depth + 1, bounds});
    }
  }
  std::vector<std::size_t> top{0};
  classify(*m, nodes, top, "mixed", false, &m->text_bodies, &m->html_bodies, 0);
  std::vector<std::size_t> chosen;
  if (first_of(*m, m->text_bodies, BodyKind::Text)) chosen.push_back(m->text_bodies.front());
  if (first_of(*m, m->html_bodies, BodyKind::Html)) chosen.push_back(m->html_bodies.front());
  m->attachments = attachment_positions(*m, nodes, chosen);
  return m;
}

const std::vector<Part>& parts_of(const Message& message) { return message.parts; }
BodyKind kind_of(const Part& part) { return part.kind; }

std::string contents_of(const Part& part) {
  switch (part.kind) {
    case BodyKind::Text:
    case BodyKind::Html: {
      if (GMIME_IS_TEXT_PART(part.object)) {
        if (char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part.object))) {
          std::string out = utf8_lossy(t);
          g_free(t);
          return out;
        }
      }
      return utf8_lossy(data_wrapper_bytes(part.object));
    }
    case BodyKind::Message: {
      if (part.raw_known) return std::string(part.raw.substr(part.raw_begin, part.raw_end - part.raw_begin));
      // Where the parser kept no offsets there is no header to start from.
      // Writing the inner message out instead would make it invent
      // boundaries and re-encode headers, which some bytes never end.
      return {};
    }
    case BodyKind::Multipart:
      return {};
    default:
      return data_wrapper_bytes(part.object);
  }
}

std::string mime_of(const Part& part) {
  if (content_type_unreadable(part.object)) return "text/plain";
  if (has_header(part.object, "Content-Type")) {
    GMimeContentType* ct = g_mime_object_get_content_type(part.object);
    std::string t = to_lower(str(g_mime_content_type_get_media_type(ct)));
    std::string s = to_lower(str(g_mime_content_type_get_media_subtype(ct)));
    return s.empty() ? t : t + "/" + s;
  }
  switch (part.kind) {
    case BodyKind::Text: return "text/plain";
    case BodyKind::Html: return "text/html";
    case BodyKind::Message: return "message/rfc822";
    default: return "application/octet-stream";
  }
}

std::optional<std::string> content_id(const Part& part) {
  const char* v = g_mime_object_get_header(part.object, "Content-ID");
  if (!v) return std::nullopt;
  std::string_view s = trim(v);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::string bracket(std::string_view id) {
  std::string_view s = trim(id);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return "<" + std::string(s) + ">";
}

std::vector<MailAddress> addresses(std::string_view header_value) {
  init_gmime();
  std::vector<MailAddress> out;
  std::string v(header_value);
  InternetAddressList* list = internet_address_list_parse(nullptr, v.c_str());
  flatten_addresses(list, out);
  if (list) g_object_unref(list);
  return out;
}

std::vector<std::string> header_ids(std::optional<std::string_view> references) {
  std::vector<std::string> out;
  if (!references) return out;
  init_gmime();
  std::string v(*references);
  GMimeReferences* refs = g_mime_references_parse(nullptr, v.c_str());
  if (refs) {
    int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i) out.push_back(bracket(g_mime_references_get_message_id(refs, i)));
    g_mime_references_free(refs);
  }
  if (out.empty()) {
    std::string_view s = *references;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && is_space(s[i])) ++i;
      std::size_t j = i;
      while (j < s.size() && !is_space(s[j])) ++j;
      if (j > i) out.push_back(bracket(s.substr(i, j - i)));
      i = j;
    }
  }
  return out;
}

std::vector<AttachmentEntry> attachment_parts(const Message& m) {
  const std::string& html = html_of(m);
  std::vector<AttachmentEntry> out;
  for (std::size_t pos : m.attachments) {
    if (pos >= m.parts.size()) continue;
    const Part& p = m.parts[pos];
    auto cid = content_id(p);
    if (cid && html.find("cid:" + *cid) != std::string::npos) continue;
    bool disposition = is_attachment_disposition(p.object);
    std::string name = part_name(p.object);
    bool blank = trim(name).empty();
    bool has_name = g_mime_content_type_get_parameter(g_mime_object_get_content_type(p.object), "name") ||
                    (g_mime_object_get_content_disposition(p.object) &&
                     g_mime_content_disposition_get_parameter(g_mime_object_get_content_disposition(p.object), "filename"));
    if (blank) {
      if (!has_name && !disposition && p.kind != BodyKind::Message) continue;
      name = p.kind == BodyKind::Message ? "mensagem-" + std::to_string(out.size() + 1) + ".eml"
                                         : "anexo-" + std::to_string(out.size() + 1);
    }
    AttachmentEntry e;
    e.part = &p;
    e.attachment.index = static_cast<std::uint32_t>(out.size());
    e.attachment.filename = utf8_lossy(name);
    e.attachment.mime = mime_of(p);
    e.attachment.size = size_of(m, p);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {
std::string tree_text(const html::Tree& tree);
std::string markup_text(std::string_view html);
}  // namespace

// The MIME tree and the HTML tree of one message, parsed once for a
// rendering that first collects the remote image addresses.
struct Prepared {
  std::shared_ptr<const Message> message;
  const Part* html_part = nullptr;
  // The first HTML body's tree; absent when there is none or when the HTML
  // parser's worker lost it (died or passed its bounds on this document).
  std::optional<html::Tree> tree;
};

std::shared_ptr<Prepared> prepare_mime(Bytes raw, Marks marks) {
  auto m = parse_raw(raw, marks);
  if (!m) return nullptr;
  auto p = std::make_shared<Prepared>();
  p->html_part = first_of(*m, m->html_bodies, BodyKind::Html);
  if (p->html_part) (void)html_of(*m);  // decoded here, read-only from now on
  p->message = std::move(m);
  return p;
}

std::optional<std::string_view> html_source(const Prepared& prepared) {
  if (!prepared.message || !prepared.html_part) return std::nullopt;
  return std::string_view(html_of(*prepared.message));
}

void set_tree(Prepared& prepared, std::optional<html::Tree> tree) { prepared.tree = std::move(tree); }

std::shared_ptr<const Prepared> prepare(Bytes raw, Marks marks) {
  auto p = prepare_mime(raw, marks);
  // One parse serves the addresses, the text and the cleaning.
  if (p && p->html_part) p->tree = html::parse(html_of(*p->message));
  return p;
}

std::vector<std::string> remote_urls(const Prepared& prepared) {
  if (!prepared.tree) return {};
  return sanitize::remote_image_urls(*prepared.tree);
}

Result<MailMessage> parse_message(const Prepared& prepared, MailSummary summary, std::optional<UrlMap> remote_images) {
  if (!prepared.message) return fail(std::string(kUnreadable));
  const Message& msg = *prepared.message;
  const Message* m = &msg;
  MailMessage out;
  const Part* text = first_of(msg, msg.text_bodies, BodyKind::Text);
  const std::optional<html::Tree>& tree = prepared.tree;
  if (text)
    out.text = contents_of(*text);
  else if (tree)
    out.text = tree_text(*tree);

  bool html_read = false;
  if (tree) {
    const std::string& html = html_of(msg);
    auto inline_images = std::make_shared<sanitize::ImageMap>();
    for (const Part& p : m->parts) {
      auto cid = content_id(p);
      if (!cid) continue;
      std::string mime = mime_of(p);
      if (!mime.starts_with("image/") || html.find("cid:" + *cid) == std::string::npos) continue;
      (*inline_images)[*cid] = "data:" + mime + ";base64," + shared::encoding::base64_encode(contents_of(p));
    }
    sanitize::RemoteImages remote;
    if (remote_images) remote.fetched = std::make_shared<const sanitize::ImageMap>(remote_images->begin(), remote_images->end());
    if (auto cleaned = sanitize::sanitize_tree(*tree, inline_images, remote)) {
      out.html = std::move(cleaned->html);
      out.remote_images_blocked = cleaned->remote_images_blocked;
      html_read = true;
    }
  }
  if (prepared.html_part && !html_read) {
    // HTML its parser could not get through: the message keeps its text
    // part; without one it is shown as the HTML's text, read without the
    // parser, under a line that says its formatting could not be shown.
    if (!text) {
      std::string words = markup_text(html_of(msg));
      out.text = std::string(kFormattingLost);
      if (!words.empty()) out.text += "\n\n" + words;
    }
    out.html_lost = true;
  }
  for (auto& e : attachment_parts(*m)) out.attachments.push_back(std::move(e.attachment));

  const char* mid = g_mime_message_get_message_id(m->root);
  out.message_id = mid && *mid ? bracket(utf8_lossy(mid)) : std::string();
  out.summary = std::move(summary);
  if (out.summary.message_id.empty()) out.summary.message_id = out.message_id;
  out.to = header_addresses(m->root, GMIME_ADDRESS_TYPE_TO);
  out.cc = header_addresses(m->root, GMIME_ADDRESS_TYPE_CC);
  out.reply_to = header_addresses(m->root, GMIME_ADDRESS_TYPE_REPLY_TO);
  const char* refs = g_mime_object_get_header(GMIME_OBJECT(m->root), "References");
  out.references = header_ids(refs ? std::optional<std::string_view>(refs) : std::nullopt);
  return out;
}

Result<MailMessage> parse_message(Bytes raw, MailSummary summary, std::optional<UrlMap> remote_images, Marks marks) {
  auto prepared = prepare(raw, marks);
  if (!prepared) return fail(std::string(kUnreadable));
  return parse_message(*prepared, std::move(summary), std::move(remote_images));
}

std::vector<std::string> remote_urls(Bytes raw) {
  auto m = parse_raw(raw);
  if (!m) return {};
  const Part* h = first_of(*m, m->html_bodies, BodyKind::Html);
  if (!h) return {};
  return sanitize::remote_image_urls(contents_of(*h));
}

Result<AttachmentFile> attachment_bytes(Bytes raw, std::uint32_t index) {
  auto m = parse_raw(raw);
  if (!m) return fail(std::string(kUnreadable));
  auto entries = attachment_parts(*m);
  if (index >= entries.size()) return fail(std::string(kNoAttachment));
  return AttachmentFile{entries[index].attachment.filename, contents_of(*entries[index].part)};
}

std::optional<std::string> left_section(Bytes raw, std::uint32_t index, std::string_view header) {
  auto m = parse_raw(raw, Marks::Read);
  if (!m) return std::nullopt;
  auto entries = attachment_parts(*m);
  if (index >= entries.size()) return std::nullopt;
  const char* v = part_header(*m, *entries[index].part, header);
  if (!v) return std::nullopt;
  std::string section(shared::text::trim(v));
  if (section.empty()) return std::nullopt;
  return section;
}

// ---- headers and FETCH items ----------------------------------------------

std::string utf8_lossy(std::string_view s) { return shared::text::utf8_lossy(s); }

namespace {

struct EncodedWord {
  std::size_t end;      // just past "?="
  std::string charset;  // without an RFC 2231 language
  std::string bytes;    // the decoded payload, still in that charset
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = shared::text::ascii_lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// "=?charset?B|Q?text?=" starting at `at`.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t at) {
  if (s.compare(at, 2, "=?") != 0) return std::nullopt;
  std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  char enc = shared::text::ascii_lower(s[q1 + 1]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  std::size_t close = s.find("?=", q1 + 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(q1 + 3, close - q1 - 3);
  if (text.find_first_of(" \t?") != std::string_view::npos) return std::nullopt;
  EncodedWord w;
  w.end = close + 2;
  std::string_view cs = s.substr(at + 2, q1 - at - 2);
  w.charset = std::string(cs.substr(0, cs.find('*')));
  if (enc == 'q') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        w.bytes.push_back(' ');
      } else if (text[i] == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
        w.bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        i += 2;
      } else {
        w.bytes.push_back(text[i]);
      }
    }
  } else {
    // Each word's base64 on its own: padding ends that word only.
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
      int v = c >= 'A' && c <= 'Z'   ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+'             ? 62
              : c == '/'             ? 63
                                     : -1;
      if (v < 0) continue;
      acc = (acc << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        w.bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
  }
  return w;
}

// Bytes of `charset` as UTF-8; unknown charsets and bytes that do not
// convert fall back to UTF-8 with replacement.
std::string charset_to_utf8(std::string_view bytes, const std::string& charset) {
  init_gmime();
  const char* name = g_mime_charset_iconv_name(charset.c_str());
  gsize written = 0;
  gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", name ? name : charset.c_str(),
                         nullptr, &written, nullptr);
  if (!out) return utf8_lossy(bytes);
  std::string r(out, written);
  g_free(out);
  return utf8_lossy(r);
}

// RFC 2047 words in unstructured text. White space between two encoded
// words goes; the bytes of adjacent words in one charset are joined before
// conversion, so that a character split across words survives. The MIME
// parser's own decoder joins the words' base64 text instead, and loses
// everything after the first word that ends in padding.
std::string decode_words(std::string_view s) {
  std::string out;
  std::string run;          // bytes of the pending adjacent words
  std::string run_charset;  // their charset
  auto flush = [&] {
    if (!run_charset.empty()) out += charset_to_utf8(run, run_charset);
    run.clear();
    run_charset.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto w = encoded_word_at(s, i)) {
      if (!run_charset.empty() && !iequals(run_charset, w->charset)) flush();
      run_charset = w->charset;
      run += w->bytes;
      i = w->end;
      // Only white space up to the next encoded word: it is dropped.
      std::size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j > i && j < s.size() && encoded_word_at(s, j)) i = j;
      continue;
    }
    flush();
    std::size_t next = s.find("=?", i + 1);
    if (next == std::string_view::npos) next = s.size();
    out.append(s.substr(i, next - i));
    i = next;
  }
  flush();
  return out;
}

}  // namespace

std::string decode_header(std::string_view raw) {
  std::string t = utf8_lossy(raw);
  for (auto& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  std::string trimmed(trim(t));
  if (trimmed.find("=?") == std::string::npos) return trimmed;
  std::string out = decode_words(trimmed);
  return out.empty() ? trimmed : out;
}

namespace {

// A local part that is not a dot-atom (RFC 5322 3.2.3; UTF-8 allowed as
// RFC 6532 does) is written quoted, so that a reply reaches it:
// "System Administrator"@example.com.
std::string local_part(std::string_view mailbox) {
  auto atext = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
  };
  bool dot_atom = !mailbox.empty() && mailbox.front() != '.' && mailbox.back() != '.' &&
                  mailbox.find("..") == std::string_view::npos &&
                  std::all_of(mailbox.begin(), mailbox.end(), [&](char c) { return c == '.' || atext(c); });
  if (dot_atom) return std::string(mailbox);
  std::string q = "\"";
  for (char c : mailbox) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

MailAddress envelope_address(const imap::Address& a) {
  MailAddress m;
  std::string mailbox = utf8_lossy(a.mailbox.value_or(""));
  if (a.host && !a.host->empty())
    m.email = local_part(mailbox) + "@" + utf8_lossy(*a.host);
  else
    m.email = mailbox;
  if (a.name) m.name = decode_header(*a.name);
  return m;
}

// "01-Jan-2024 10:00:00 +0100" -> "2024-01-01T09:00:00Z"; empty when unreadable.
std::string internal_date_utc(std::string_view s) {
  s = trim(s);
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  int d = 0, mo = 0, y = 0, hh = 0, mi = 0, ss = 0, zh = 0, zm = 0;
  char mon[4] = {}, sign = 0;
  std::string buf(s);
  if (std::sscanf(buf.c_str(), "%d-%3c-%d %d:%d:%d %c%2d%2d", &d, mon, &y, &hh, &mi, &ss, &sign, &zh, &zm) != 9)
    return {};
  for (int i = 0; i < 12; ++i)
    if (to_lower(std::string_view(mon, 3)) == months[i]) mo = i + 1;
  if (!mo || (sign != '+' && sign != '-')) return {};
  long long secs = shared::civil::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                        shared::civil::kSecondsPerDay +
                    hh * 3600 + mi * 60 + ss - (sign == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
  long long dd = shared::civil::day_of(secs);
  long long rem = secs - dd * shared::civil::kSecondsPerDay;
  auto date = shared::civil::civil_from_days(dd);
  long long y2 = date.year, m2 = date.month, d2 = date.day;
  char out[96];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y2, m2, d2, rem / 3600, (rem / 60) % 60,
                rem % 60);
  return out;
}

}  // namespace

void merge_fetch(MailSummary& s, const imap::Fetch& later) {
  if (!later.flags) return;
  s.seen = s.answered = s.flagged = false;
  for (const auto& f : *later.flags) {
    if (iequals(f, "\\Seen")) s.seen = true;
    if (iequals(f, "\\Answered")) s.answered = true;
    if (iequals(f, "\\Flagged")) s.flagged = true;
  }
}

std::optional<MailSummary> summary_from_fetch(const imap::Fetch& item, std::string_view account_id,
                                              std::string_view folder, std::uint32_t uidvalidity) {
  if (!item.uid) return std::nullopt;
  MailSummary s;
  s.account_id = account_id;
  s.folder = folder;
  s.uidvalidity = uidvalidity;
  s.uid = *item.uid;
  if (item.unreadable) {
    s.subject = kUnreadableSubject;
    return s;
  }
  merge_fetch(s, item);
  if (item.envelope) {
    const imap::Envelope& e = *item.envelope;
    if (e.subject) s.subject = decode_header(*e.subject);
    if (e.from) {
      if (!e.from->empty()) s.from = envelope_address(e.from->front());
    } else if (e.sender && !e.sender->empty()) {
      s.from = envelope_address(e.sender->front());
    }
    if (e.message_id) {
      std::string id(trim(utf8_lossy(*e.message_id)));
      s.message_id = (id.empty() || id == "<>") ? std::string() : bracket(id);
    }
  }
  if (item.internal_date) s.date = internal_date_utc(*item.internal_date);
  if (item.body_structure) s.has_attachments = has_attachment(*item.body_structure);
  return s;
}

bool has_attachment(const imap::BodyStructure& body) {
  using Kind = imap::BodyStructure::Kind;
  std::vector<const imap::BodyStructure*> todo{&body};
  while (!todo.empty()) {
    const imap::BodyStructure* b = todo.back();
    todo.pop_back();
    if (b->kind == Kind::Message) return true;
    if (b->kind == Kind::Multipart) {
      for (auto it = b->parts.rbegin(); it != b->parts.rend(); ++it) todo.push_back(&*it);
      continue;
    }
    if (b->disposition) {
      if (iequals(b->disposition->type, "inline")) continue;
      if (iequals(b->disposition->type, "attachment")) return true;
    }
    auto named_in = [](const imap::Params& ps) {
      return std::any_of(ps.begin(), ps.end(),
                         [](const imap::Param& p) { return iequals(p.first, "name") || iequals(p.first, "filename"); });
    };
    bool named = (b->disposition && named_in(b->disposition->params)) || named_in(b->params);
    if (named && !b->id && !iequals(b->type, "text")) return true;
  }
  return false;
}

// ---- HTML to text ----------------------------------------------------------

namespace {

// Plain text of a parsed document.
std::string tree_text(const html::Tree& tree) {
  std::string out;
  auto block = [](unsigned t) {
    switch (t) {
      case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_TR: case GUMBO_TAG_LI: case GUMBO_TAG_H1:
      case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      case GUMBO_TAG_TABLE: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
      case GUMBO_TAG_HR: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
        return true;
      default:
        return false;
    }
  };
  auto newline = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
  };
  struct Open {
    bool block;
    bool pre;
  };
  std::vector<Open> open;
  std::size_t skip = 0;  // depth inside a subtree that gives no text
  html::TreeReader r(tree);
  for (auto k = r.next(); k != html::TreeReader::Kind::Done && k != html::TreeReader::Kind::Bad; k = r.next()) {
    if (k == html::TreeReader::Kind::End) {
      if (skip) {
        --skip;
        continue;
      }
      if (open.back().block) newline();
      open.pop_back();
      continue;
    }
    if (skip) {
      if (k == html::TreeReader::Kind::Element) ++skip;
      continue;
    }
    bool pre = !open.empty() && open.back().pre;
    if (k == html::TreeReader::Kind::Text) {
      for (char c : r.text) {
        if (!pre && is_space(c)) {
          if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
        } else {
          out.push_back(c);
        }
      }
      continue;
    }
    unsigned t = r.tag;
    if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_HEAD || t == GUMBO_TAG_TITLE) {
      skip = 1;
      continue;
    }
    if (t == GUMBO_TAG_BR) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out.push_back('\n');
      skip = 1;
      continue;
    }
    bool b = block(t);
    if (b) newline();
    open.push_back({b, pre || t == GUMBO_TAG_PRE});
  }
  std::string_view result = trim(out);
  return std::string(result);
}

// Plain text of HTML that its parser could not get through, read without
// one: tags are dropped (those that open a block begin a line, "br" ends
// one), comments and the contents of script, style, title and template
// elements are left out, character references are decoded, and white space
// is collapsed outside "pre". Linear in the document.
std::string markup_text(std::string_view h) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
  };
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  static constexpr std::string_view kBlocks[] = {"p",  "div", "tr", "li",    "h1",         "h2",  "h3", "h4", "h5", "h6",
                                                 "table", "ul", "ol", "blockquote", "pre", "hr", "dl", "dt", "dd"};
  static constexpr std::string_view kHidden[] = {"script", "style", "title", "template"};
  std::string out;
  auto newline = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
  };
  bool pre = false;
  std::size_t i = 0;
  const std::size_t n = h.size();
  // Per hidden element: from where on no end tag of it follows.
  std::size_t no_end[std::size(kHidden)];
  std::fill(std::begin(no_end), std::end(no_end), n + 1);
  auto past = [&](std::size_t from, std::string_view what) {
    auto at = h.find(what, from);
    return at == std::string_view::npos ? n : at + what.size();
  };
  while (i < n) {
    char c = h[i];
    if (c == '<') {
      if (h.substr(i, 4) == "<!--") {
        i = past(i + 4, "-->");
        continue;
      }
      if (i + 1 < n && (h[i + 1] == '!' || h[i + 1] == '?')) {
        i = past(i, ">");
        continue;
      }
      bool closing = i + 1 < n && h[i + 1] == '/';
      std::size_t from = i + 1 + (closing ? 1 : 0), j = from;
      if (j >= n || !alpha(h[j])) {
        out.push_back(c);
        ++i;
        continue;
      }
      while (j < n && alnum(h[j])) ++j;
      std::string name = lower(h.substr(from, j - from));
      i = past(j, ">");
      auto hidden = std::find(std::begin(kHidden), std::end(kHidden), name);
      if (!closing && hidden != std::end(kHidden)) {
        // Up to its end tag; without one only the tag itself goes.
        std::size_t& none = no_end[hidden - std::begin(kHidden)];
        if (i >= none) continue;
        std::size_t k = i;
        while ((k = h.find("</", k)) != std::string_view::npos && lower(h.substr(k + 2, name.size())) != name) k += 2;
        if (k == std::string_view::npos)
          none = i;
        else
          i = past(k, ">");
        continue;
      }
      if (name == "br") {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out.push_back('\n');
      } else if ((name == "td" || name == "th") && !closing) {
        if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
      } else if (std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks)) {
        newline();
      }
      if (name == "pre") pre = !closing;
      continue;
    }
    if (c == '&') {
      std::size_t semi = h.substr(0, std::min(n, i + 12)).find(';', i + 1);
      std::string_view ref = semi != std::string_view::npos ? h.substr(i + 1, semi - i - 1) : "";
      char32_t cp = 0;
      if (ref.size() > 1 && ref[0] == '#') {
        bool hex = ref[1] == 'x' || ref[1] == 'X';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size())
          cp = v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : v;
      } else {
        static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
        for (const auto& [name, value] : kNamed)
          if (ref == name) cp = value;
      }
      if (cp) {
        shared::text::append_utf8(out, cp);
        i = semi + 1;
        continue;
      }
    }
    if (!pre && is_space(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
    } else {
      out.push_back(c);
    }
    ++i;
  }
  return std::string(trim(out));
}

}  // namespace

std::string html_to_text(std::string_view html) {
  auto tree = html::parse(html);
  return tree ? tree_text(*tree) : markup_text(html);
}

}  // namespace vrem::mail::parse
