#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "shared/text.hpp"

namespace vrem::platform::http {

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

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

namespace {

using shared::text::ascii_lower;

// The status in words, as a person reads it beside the number.
std::string_view status_words(int status) {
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

bool html_like(std::string_view content_type, std::string_view body) {
  std::string type = ascii_lower(content_type);
  if (type.find("html") != std::string::npos) return true;
  std::string_view start = shared::text::trim_ascii_start(body);
  return start.starts_with("<");
}

// The text of the page's <title>, its blanks joined, a few entities read;
// "" when it has none.
std::string page_title(std::string_view body) {
  std::string lower = ascii_lower(body.substr(0, std::min<std::size_t>(body.size(), 64 * 1024)));
  auto open = lower.find("<title");
  if (open == std::string::npos) return {};
  auto start = lower.find('>', open);
  if (start == std::string::npos) return {};
  auto end = lower.find("</title", ++start);
  if (end == std::string::npos) return {};
  std::string raw(body.substr(start, end - start));
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities)
    for (auto at = raw.find(entity); at != std::string::npos; at = raw.find(entity, at + text.size()))
      raw.replace(at, entity.size(), text);
  std::string out;
  for (char c : raw) {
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
  if (body.empty() || body.size() > 400) return false;
  for (unsigned char c : body)
    if (c < 0x20 && c != '\t') return false;
  return true;
}

}  // namespace

std::string error_body_text(int status, std::string_view content_type, std::string_view body) {
  bool html = html_like(content_type, body);
  if (!html && !body.empty() && nlohmann::json::accept(body.begin(), body.end())) return std::string(body);
  if (!html && one_plain_line(body)) return std::string(body);
  std::string text(status_words(status));
  std::string title = html ? page_title(body) : std::string();
  if (!title.empty())
    text += fmt::format(" (página do servidor: \u201c{}\u201d)", title);
  else if (auto phrase = reason_phrase(status); !phrase.empty())
    text += fmt::format(" ({})", phrase);
  return text;
}

std::string without_url(std::string text) {
  if (auto at = text.find(" for url ("); at != std::string::npos) text.erase(at);
  return text;
}

}  // namespace vrem::platform::http
