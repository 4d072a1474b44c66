/*
 * Turns an HTTP status and a response body into short text a person can read. An error body that
 * is JSON or a single plain line is passed on decoded; otherwise a Portuguese phrase for the
 * status is built, followed in brackets by the title of the server's HTML page or, failing that,
 * by the English reason phrase. Finding the title takes a small imitation of a browser: settle the
 * encoding, convert to UTF-8, locate the title element, then decode its character references. The
 * functions share no mutable state, only constant tables, so they can be called in any order.
 */
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "shared/text.hpp"

namespace vrem::platform::http {

// The views point at string literals, so they stay valid for the whole run. A code outside the
// table, such as 306 or 599, gives an empty view, and both callers test for that to leave the
// phrase out.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found"; a code without a phrase gives the bare number, so 599 gives "599"
// with no trailing space.
std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

namespace {

using shared::text::ascii_lower;

// The status in words, as a person reads it beside the number.
std::string_view status_words(int status) {
  // Exact codes are tried first, then the ranges: 422 has no entry and falls to the 4xx sentence,
  // 599 to the 5xx one, and 302 to the last line. The result is therefore never empty, and
  // error_body_text can start its message with it unconditionally.
  switch (status) {
    case 400: return "pedido inválido";
    case 401: return "não autorizado";
    case 403: return "acesso negado";
    case 404: return "endereço não encontrado no servidor";
    case 405: return "método não permitido";
    case 408: return "o servidor cansou de esperar pelo pedido";
    case 409: return "conflito";
    case 413: return "pedido grande demais para o servidor";
    case 414: return "endereço longo demais para o servidor";
    case 429: return "pedidos demais: o servidor pediu uma pausa";
    case 500: return "erro interno do servidor";
    case 501: return "função não implementada no servidor";
    case 502: return "o servidor intermediário não recebeu resposta válida do serviço";
    case 503: return "serviço indisponível no momento";
    case 504: return "o servidor intermediário esperou demais pela resposta do serviço";
    default: break;
  }
  if (status >= 400 && status < 500) return "o servidor recusou o pedido";
  if (status >= 500 && status < 600) return "falha no servidor";
  return "resposta inesperada do servidor";
}

// Either sign is enough: "html" anywhere in the type, which also covers "application/xhtml+xml",
// or a body whose first visible character is "<". XML sent under another type thus counts as a
// page too.
bool html_like(std::string_view content_type, std::string_view body) {
  std::string type = ascii_lower(content_type);
  if (type.find("html") != std::string::npos) return true;
  // The byte order mark is not ASCII white space, so it has to go before the trim or it would hide
  // the "<".
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string_view start = shared::text::trim_ascii_start(body);
  return start.starts_with("<");
}

// ---- reading a page as a browser does

struct NamedReference {
  std::string_view name;  // without "&"; with ";" unless a legacy name
  std::string_view text;  // UTF-8
};
// Must be sorted by name in byte order, because named_reference does a binary search; an entry out
// of place could make other names unfindable.
constexpr NamedReference kNamedReferences[] = {
#include "platform/html_entities.inc"
};
// Bounds the name scan in decode_references, so a long run of letters after "&" costs a limited
// number of lookups. A longer name added to the table would need a higher bound.
constexpr std::size_t kLongestReference = 32;

// Exact, case-sensitive lookup. lower_bound only gives the first entry not less than `name`, hence
// the equality check afterwards. The returned view points into the constant table.
std::optional<std::string_view> named_reference(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamedReferences) || it->name != name) return std::nullopt;
  return it->text;
}

// The numeric references' replacements of the C1 range (HTML's table of
// the windows-1252 characters).
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Text with its character references read, as in an element's content:
// "&#281;", "&#x119;" (the ";" optional), and the named references, the
// longest name that matches (legacy names also without ";"). What reads as
// no reference stays as written.
std::string decode_references(std::string_view in) {
  // Output is never scanned again: `i` jumps past each reference, so "&amp;lt;" becomes the text
  // "&lt;" and not "<".
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c != '&' || i + 1 >= in.size()) {
      out += c;
      ++i;
      continue;
    }
    if (in[i + 1] == '#') {
      std::size_t j = i + 2;
      const bool hex = j < in.size() && (in[j] == 'x' || in[j] == 'X');
      if (hex) ++j;
      const std::size_t digits = j;
      std::uint64_t value = 0;
      for (; j < in.size(); ++j) {
        int d = -1;
        char h = in[j];
        if (h >= '0' && h <= '9') d = h - '0';
        else if (hex && h >= 'a' && h <= 'f') d = h - 'a' + 10;
        else if (hex && h >= 'A' && h <= 'F') d = h - 'A' + 10;
        if (d < 0) break;
        // Capped at 0x110000, one past the last code point, so a long run of digits cannot wrap
        // round to a valid character. The cap still fits when multiplied by 16 in the next round.
        // For "&#281;" the value goes 2, 28, 281, which is U+0119.
        value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(d), 0x110000);
      }
      if (j == digits) {  // "&#" without digits: as written
        out += c;
        ++i;
        continue;
      }
      if (j < in.size() && in[j] == ';') ++j;
      char32_t cp = static_cast<char32_t>(value);
      // Zero, surrogates and values past U+10FFFF cannot stand as characters and become U+FFFD. In
      // the C1 range "&#150;" is 0x96, index 22 of kC1, giving U+2013, an en dash.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      else if (cp >= 0x80 && cp <= 0x9F) cp = kC1[cp - 0x80];
      shared::text::append_utf8(out, cp);
      i = j;
      continue;
    }
    std::size_t j = i + 1;
    while (j < in.size() && j - i - 1 < kLongestReference && ascii_alnum(in[j])) ++j;
    if (j < in.size() && in[j] == ';') ++j;
    bool found = false;
    // Shortens the candidate from the right until the table knows it. With "not" in the table but
    // no longer match, "&notit;" tries "notit;", "notit", "noti" and then "not", and the remaining
    // "it;" is copied as text. The bound keeps the candidate from becoming empty.
    for (std::size_t end = j; end > i + 1; --end) {
      if (auto text = named_reference(in.substr(i + 1, end - i - 1))) {
        out += *text;
        i = end;
        found = true;
        break;
      }
    }
    // Only the "&" is written here; the characters after it go through the main loop as ordinary
    // text.
    if (!found) {
      out += c;
      ++i;
    }
  }
  return out;
}

// The encoding a charset label names, as browsers map the labels (ISO
// 8859-1 and ASCII are read as windows-1252, and so on); the label itself
// for the others, which ICU knows by their names.
std::string encoding_of(std::string_view label) {
  // Trimmed and lowered first, as the aliases are matched exactly: " Latin1 " gives
  // "windows-1252". The "utf8" alias matters to page_title, which compares the result with "utf-8"
  // literally.
  std::string l = ascii_lower(shared::text::trim_ascii(label));
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"ascii", "windows-1252"},       {"us-ascii", "windows-1252"},   {"iso-8859-1", "windows-1252"},
      {"iso8859-1", "windows-1252"},   {"iso_8859-1", "windows-1252"}, {"latin1", "windows-1252"},
      {"l1", "windows-1252"},          {"cp1252", "windows-1252"},     {"iso-8859-9", "windows-1254"},
      {"latin5", "windows-1254"},      {"iso-8859-11", "windows-874"}, {"tis-620", "windows-874"},
      {"gb2312", "gbk"},               {"euc-kr", "windows-949"},      {"ks_c_5601-1987", "windows-949"},
      {"shift_jis", "windows-31j"},    {"sjis", "windows-31j"},        {"utf8", "utf-8"},
      {"unicode-1-1-utf-8", "utf-8"},
  };
  for (const auto& [alias, name] : kAliases)
    if (l == alias) return std::string(name);
  return l;
}

// The bytes in UTF-8 from `encoding`; none when ICU does not know it.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& encoding) {
  // The converter is opened just to learn whether ICU knows the name, then closed at once; the
  // UnicodeString constructor below takes the name itself and has no error code to report through.
  UErrorCode status = U_ZERO_ERROR;
  UConverter* probe = ucnv_open(encoding.c_str(), &status);
  if (U_FAILURE(status) || !probe) return std::nullopt;
  ucnv_close(probe);
  // The length is narrowed to int32_t, so callers must keep the input below 2 GiB; page_title
  // passes at most 64 KiB.
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), encoding.c_str());
  if (u.isBogus()) return std::nullopt;
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The charset of a "charset=" in `text` (a Content-Type, or a meta tag's
// attributes); "" when there is none.
std::string charset_in(std::string_view text) {
  // The label comes back in lower case: `text/html; charset="UTF-8"` gives "utf-8". A "charset"
  // without "=" or with an empty value is skipped and the search goes on after it.
  std::string lower = ascii_lower(text);
  for (auto at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 7)) {
    std::size_t j = at + 7;
    while (j < lower.size() && shared::text::is_ascii_space(lower[j])) ++j;
    if (j >= lower.size() || lower[j] != '=') continue;
    ++j;
    while (j < lower.size() && shared::text::is_ascii_space(lower[j])) ++j;
    char quote = j < lower.size() && (lower[j] == '"' || lower[j] == '\'') ? lower[j] : 0;
    if (quote) ++j;
    // An unquoted value also ends at a quote, because in content="text/html; charset=iso-8859-2"
    // the closing quote belongs to the whole attribute and not to the label.
    std::size_t end = j;
    while (end < lower.size() && lower[end] != quote && lower[end] != ';' && lower[end] != '>' &&
           !shared::text::is_ascii_space(lower[end]) && (quote || (lower[end] != '"' && lower[end] != '\'')))
      ++end;
    if (end > j) return lower.substr(j, end - j);
  }
  return {};
}

// The page's encoding as a browser finds it: a byte order mark, else the
// charset of the Content-Type, else a <meta> charset among the first 1024
// bytes, else UTF-8 for bytes that are valid UTF-8 and windows-1252 for the
// others.
std::string page_encoding(std::string_view content_type, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (body.starts_with("\xFE\xFF")) return "utf-16be";
  if (body.starts_with("\xFF\xFE")) return "utf-16le";
  if (auto c = charset_in(content_type); !c.empty()) return encoding_of(c);
  std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 1024));
  std::string lower = ascii_lower(head);
  for (auto at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    // When the tag is cut off by the 1024-byte limit there is no ">", and the rest of the head is
    // searched instead.
    auto end = lower.find('>', at);
    auto c = charset_in(std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at));
    // A page cannot declare UTF-16 for itself in ASCII bytes: HTML reads it as UTF-8.
    if (!c.empty()) return c.starts_with("utf-16") ? std::string("utf-8") : encoding_of(c);
  }
  return shared::text::valid_utf8(body) ? "utf-8" : "windows-1252";
}

// The text of the page's <title>, in the page's encoding, its character
// references read and its blanks joined; "" when it has none.
std::string page_title(std::string_view content_type, std::string_view body) {
  // Limits the work on large bodies; a title that does not close within the first 64 KiB is
  // treated as absent.
  body = body.substr(0, std::min<std::size_t>(body.size(), 64 * 1024));
  std::string encoding = page_encoding(content_type, body);
  std::string page;
  if (encoding == "utf-8") {
    page = shared::text::utf8_lossy(body.starts_with("\xEF\xBB\xBF") ? body.substr(3) : body);
  } else if (auto converted = to_utf8(body, encoding)) {
    page = std::move(*converted);
  } else {
    // Reached when ICU does not know the declared charset. A wrong label then costs some odd
    // characters at worst, not the whole title.
    page = to_utf8(body, "windows-1252").value_or(shared::text::utf8_lossy(body));
  }
  // Tags are searched in the lowered copy but the title is cut from `page` at the same offsets, so
  // lowering must keep every byte in its place.
  std::string lower = ascii_lower(page);
  std::size_t open = 0;
  while (true) {
    open = lower.find("<title", open);
    if (open == std::string::npos) return {};
    open += 6;
    // "<title>" or "<title lang=...>", not "<titles>".
    if (open < lower.size() && (lower[open] == '>' || lower[open] == '/' || shared::text::is_ascii_space(lower[open])))
      break;
  }
  auto start = lower.find('>', open);
  if (start == std::string::npos) return {};
  auto end = lower.find("</title", ++start);
  if (end == std::string::npos) return {};
  // References are decoded before blanks are joined, so a line break written as "&#10;" is folded
  // like a literal one.
  std::string raw = decode_references(std::string_view(page).substr(start, end - start));
  std::string out;
  for (char c : raw) {
    // Other control characters count as blanks too. The cast keeps UTF-8 bytes from 0x80 up,
    // negative where char is signed, from being taken for controls. A leading blank finds `out`
    // empty and is dropped, so "  A \n B " ends as "A B".
    bool blank = shared::text::is_ascii_space(c) || static_cast<unsigned char>(c) < 0x20;
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return std::string(shared::text::cut_bytes(out, 200));
}

// One short line of plain text: shown as it came.
bool one_plain_line(std::string_view body) {
  // The limit is in bytes, not characters. The loop reads unsigned bytes so that accented letters
  // pass, while any line break, even a final one, disqualifies the text.
  if (body.empty() || body.size() > 400) return false;
  for (unsigned char c : body)
    if (c < 0x20 && c != '\t') return false;
  return true;
}

}  // namespace

// The page test comes first, so a body sent as HTML is not returned raw even if it would parse as
// JSON. JSON is accepted at any length and over several lines; other text must pass
// one_plain_line. An empty 404 body gives "endereço não encontrado no servidor (Not Found)", and
// an empty 599 body just "falha no servidor".
std::string error_body_text(int status, std::string_view content_type, std::string_view body) {
  bool html = html_like(content_type, body);
  if (!html) {
    std::string decoded = decode_text(body, content_type);
    if (!decoded.empty() && nlohmann::json::accept(decoded.begin(), decoded.end())) return decoded;
    if (one_plain_line(decoded)) return decoded;
  }
  std::string text(status_words(status));
  std::string title = html ? page_title(content_type, body) : std::string();
  if (!title.empty())
    text += fmt::format(" (página do servidor: \u201c{}\u201d)", title);
  else if (auto phrase = reason_phrase(status); !phrase.empty())
    text += fmt::format(" ({})", phrase);
  return text;
}

// Cuts from the first " for url (" to the end, dropping whatever follows the address as well:
// "timeout for url (x): closed" becomes "timeout". Text without that marker is returned unchanged.
std::string without_url(std::string text) {
  if (auto at = text.find(" for url ("); at != std::string::npos) text.erase(at);
  return text;
}

}  // namespace vrem::platform::http
