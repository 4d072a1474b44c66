/*
 * Speaks CalDAV to Google Calendar over HTTP: it builds XML request bodies, sends them with basic
 * authentication, and turns multistatus replies into calendars, resources and change lists. The
 * calls of CalDav meet in send, which alone decides on retries and maps statuses to ApiError
 * kinds; xml adds parsing on top of it. DavDedicated works on one calendar: it lists changes with
 * sync, loads their texts with multiget_versions, and converts between iCalendar text and events.
 * Writes are conditional where an etag is known, and inserts and patches are read back so the
 * caller holds the stored event with its new etag. An event's id is the href of its resource
 * throughout.
 */
#include "calendar/caldav.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "api/upload.hpp"
#include "calendar/ics.hpp"
#include "calendar/patch.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::caldav {

namespace {

namespace http = platform::http;
using nlohmann::json;

constexpr const char* kBadXml = "O Google Agenda respondeu um XML inválido.";
constexpr const char* kBadPassword =
    "O Google recusou a senha de app do e-mail. Atualize a senha na conta de e-mail e tente de novo.";
// The answer of changes when the listing or the loading of texts meets a 404: there it is the
// calendar that is missing, not one event.
constexpr const char* kCalendarGone = "A agenda do Vrem não está mais no seu Google. Escolha outra no painel.";
// Used when a resource was fetched but to_gevent finds no event in its text.
constexpr const char* kEmptyEvent = "O Google devolveu um evento vazio.";
// Stands at the very start of each body built here, since XML allows nothing before its
// declaration.
constexpr std::string_view kXmlDecl = R"(<?xml version="1.0" encoding="utf-8"?>)";

// The reason passes through without_url first, so the message carries the cause and not the
// request's address.
ApiError unreachable(const std::string& why) {
  return ApiError::other(fmt::format("Não consegui falar com o Google Agenda ({}).", http::without_url(why)));
}

// A client that cannot be made with the wanted timeout gives way to one with default options. That
// second attempt has no fallback of its own.
http::Client make_client(platform::Duration timeout) {
  if (auto c = http::Client::create({.timeout = timeout})) return std::move(*c);
  return http::Client::create().value();
}

// App passwords are often pasted in groups, so "abcd efgh" becomes "abcdefgh". Unicode spaces go
// too, and bytes that do not decode are copied as they stand.
std::string without_white_space(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = shared::text::decode_utf8(s, i);
    if (!(c.valid && shared::text::is_white_space(c.cp))) out.append(s.substr(i, c.size));
    i += c.size;
  }
  return out;
}

// Returns -1 for anything but a hex digit, which is how percent_decoded_bytes tells an escape from
// a plain "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" (either case) becomes its byte, any other "%" stays.
std::string percent_decoded_bytes(std::string_view s) {
  // "a%40b" gives "a@b", while "50%" and "%zz" pass through unchanged. The result is raw bytes and
  // may be invalid UTF-8, which is enough for a comparison key but not for a calendar id.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The same, none when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out = percent_decoded_bytes(s);
  if (!shared::text::valid_utf8(out)) return std::nullopt;
  return out;
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may fill less than was asked or be interrupted by a signal, so the loop continues
    // from the bytes already obtained.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: the clock still names a resource that is very
      // unlikely to exist, and the create precondition guards the rest.
      auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      for (std::size_t i = got; i < b.size(); ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // These two bytes carry the UUID's version and variant, so some of their random bits are given
  // up: 0xAB becomes 0x4B (version 4) in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// ---------------------------------------------------------------- XML names

// The namespace of an element's prefix ("" for the default), resolved over
// the "xmlns" attributes of it and its ancestors; none when unbound.
std::optional<std::string_view> namespace_of(pugi::xml_node node, std::string_view prefix) {
  const std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // The walk goes from the element outwards, so the nearest declaration wins, as XML scoping
  // requires. It ends at the document node, which is not an element.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return std::string_view(a.value());
  // The "xml" prefix is bound by the XML standard itself and needs no declaration.
  if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
  return std::nullopt;
}

// Both views point into the parsed document, so a Name must not outlive it.
struct Name {
  std::string_view ns;  // "" for none
  std::string_view local;
};

// With xmlns:d="DAV:" in scope, "d:href" becomes {"DAV:", "href"}. An unbound prefix gives the
// same empty namespace as an element without one.
Name name_of(pugi::xml_node node) {
  std::string_view full = node.name();
  auto colon = full.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : full.substr(0, colon);
  std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
  auto ns = namespace_of(node, prefix);
  return {ns.value_or(std::string_view()), local};
}

// Compares by namespace and not by prefix, because a server is free to choose its prefixes:
// "D:href" and "href" under a default "DAV:" are the same element. An empty namespace matches
// nothing, so unbound names are not mistaken for DAV ones.
bool is(pugi::xml_node node, std::string_view ns, std::string_view local) {
  if (node.type() != pugi::node_element || ns.empty()) return false;
  // The local name first: the namespace, looked up over the ancestors, only for a name that matches.
  std::string_view full = node.name();
  const auto colon = full.find(':');
  if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) != local) return false;
  return name_of(node).ns == ns;
}

// The first child element with exactly that namespace and local name.
pugi::xml_node child(pugi::xml_node parent, std::string_view ns, std::string_view local) {
  for (pugi::xml_node c : parent.children())
    if (is(c, ns, local)) return c;
  return {};
}

// The first child's text when that child is text (CDATA included), trimmed.
std::string text_of(pugi::xml_node node) {
  // A missing node gives an empty text, so callers can chain text_of(child(...)) without checking.
  // An absent element and an empty one therefore look alike.
  if (!node) return {};
  pugi::xml_node first = node.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return {};
  return std::string(shared::text::trim_unicode(first.value()));
}

// Privileges nest ("privilege" elements, aggregates); a hostile server could
// nest them deep enough to overflow the stack, so the walk stops at a depth.
constexpr int kMaxPrivilegeDepth = 64;

// Looks at the descendants of the node, not at the node itself. The privilege may sit at any level
// above the depth limit; beyond it the answer is no, so a calendar nested that deep counts as
// read-only.
bool holds_write_privilege(pugi::xml_node node, int depth = 0) {
  if (depth >= kMaxPrivilegeDepth) return false;
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (is(c, kDavNs, "all") || is(c, kDavNs, "write") || is(c, kDavNs, "write-content")) return true;
    if (holds_write_privilege(c, depth + 1)) return true;
  }
  return false;
}

// A response carries either a status of its own, as a removed member does, or propstat groups that
// each have a status for their properties. Both are read into one Item, whose fields stay empty
// for whatever was not delivered. The strings are copied, so an Item outlives the document.
Item read_item(pugi::xml_node response) {
  Item item;
  item.href = text_of(child(response, kDavNs, "href"));
  pugi::xml_node own = child(response, kDavNs, "status");
  std::string own_status = text_of(own);
  // No status of its own means the resource was found and its propstats tell the rest. The leading
  // space in " 200" ties the match to the code in a line such as "HTTP/1.1 200 OK".
  item.ok = own_status.empty() || own_status.find(" 200") != std::string::npos;
  item.gone = own_status.find(" 404") != std::string::npos;
  // On a sync listing, 507 marks a reply the server cut short; sync asks again when it sees this
  // flag.
  item.cut = own_status.find(" 507") != std::string::npos;
  for (pugi::xml_node ps : response.children()) {
    if (ps.type() != pugi::node_element || name_of(ps).local != "propstat") continue;
    pugi::xml_node status = child(ps, kDavNs, "status");
    // Properties the server could not give come in a group with another status, such as 404.
    // Reading that group would overwrite good values with empty ones.
    if (!status || text_of(status).find(" 200") == std::string::npos) continue;
    pugi::xml_node prop = child(ps, kDavNs, "prop");
    if (!prop) continue;
    item.etag = text_of(child(prop, kDavNs, "getetag"));
    item.calendar_data = text_of(child(prop, kCalDavNs, "calendar-data"));
    item.display_name = text_of(child(prop, kDavNs, "displayname"));
    item.calendar_color = text_of(child(prop, kAppleNs, "calendar-color"));
    pugi::xml_node type = child(prop, kDavNs, "resourcetype");
    item.is_calendar = type && child(type, kCalDavNs, "calendar");
    pugi::xml_node privileges = child(prop, kDavNs, "current-user-privilege-set");
    item.writable = privileges && holds_write_privilege(privileges);
  }
  return item;
}

// CalDAV wants the compact UTC form without dashes or colons, so a time of 09:30:00Z ends as
// T093000Z. A text that does not parse gives an empty string.
std::string caldav_time(std::string_view rfc3339) {
  auto at = model::parse_rfc3339(rfc3339);
  return at ? model::format_instant(*at, "%Y%m%dT%H%M%SZ") : std::string();
}

// The (href, text) pairs of the items that hold calendar data.
void append_resources(const Multistatus& reply, Resources& out) {
  for (const Item& item : reply.items)
    if (item.ok && !item.calendar_data.empty()) out.emplace_back(item.href, item.calendar_data);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// HTTP header names ignore case, so the comparison does too.
bool has_header(const http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return shared::text::ascii_iequals(h.first, name); });
}

// Whether a 403 says a rate limit was reached (Google names its reason in
// the body; a real refusal names another).
bool rate_limited(std::string_view body) {
  // Both spellings are needed: the search is case-sensitive, and the capital R in the second keeps
  // the first from matching inside it.
  return body.find("rateLimitExceeded") != std::string_view::npos ||
         body.find("userRateLimitExceeded") != std::string_view::npos;
}

// An etag as two versions of one resource compare: a weak mark does not count.
std::string_view bare_etag(std::string_view etag) {
  // W/"5" and "5" both reduce to "5", quotes included. Used for comparing only; the etag sent to
  // the server keeps its original form.
  etag = shared::text::trim_unicode(etag);
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

}  // namespace

// ---------------------------------------------------------------- XML side

std::string xml_escape(std::string_view text) {
  // Each character is replaced in a single pass, so the "&" of an inserted entity is not escaped
  // again. The apostrophe stays as it is, which is valid in element text and in double-quoted
  // attributes.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// An empty token leaves an empty sync-token element, which asks for a full listing instead of the
// changes since a token. Only etags are requested; the calendar texts are loaded afterwards with
// multiget.
std::string sync_body(std::string_view token) {
  return fmt::format(
      "{}<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>{}</d:sync-token><d:sync-level>1</d:sync-level>"
      "<d:prop><d:getetag/></d:prop></d:sync-collection>",
      kXmlDecl, xml_escape(token));
}

// The hrefs go back as the server wrote them, escaped for XML but with their percent-encoding
// untouched.
std::string multiget_body(const std::vector<std::string>& hrefs) {
  std::string list;
  for (const auto& h : hrefs) list += "<d:href>" + xml_escape(h) + "</d:href>";
  return fmt::format(
      "{}<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
      "<c:calendar-data/></d:prop>{}</c:calendar-multiget>",
      kXmlDecl, list);
}

// The same range is used twice: time-range selects the events that touch it, and expand has the
// server turn a recurring event into its single instances there. The two times are inserted
// unescaped, so they must be in the form caldav_time produces.
std::string query_body(std::string_view start, std::string_view end) {
  return fmt::format(
      "{0}<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
      "<c:calendar-data><c:expand start=\"{1}\" end=\"{2}\"/></c:calendar-data></d:prop><c:filter>"
      "<c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range start=\"{1}\" end=\"{2}\"/>"
      "</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>",
      kXmlDecl, start, end);
}

// Anything that is not one plain XML root is refused with the same error. The Multistatus returned
// owns its strings, since the document is destroyed on return.
ApiResult<Multistatus> parse_multistatus(std::string_view text) {
  pugi::xml_document doc;
  // pugixml drops a doctype by default; parse_doctype keeps it as a node so that the loop below
  // can refuse the reply.
  auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                pugi::encoding_utf8);
  if (!parsed) return std::unexpected(ApiError::other(kBadXml));
  int roots = 0;
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_doctype) return std::unexpected(ApiError::other(kBadXml));
    if (n.type() == pugi::node_element) ++roots;
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) return std::unexpected(ApiError::other(kBadXml));
  }
  if (roots != 1) return std::unexpected(ApiError::other(kBadXml));
  pugi::xml_node root = doc.document_element();
  Multistatus out;
  // A missing or empty sync-token leaves the field unset, and sync relies on this to tell that it
  // cannot continue a cut listing.
  if (pugi::xml_node token = child(root, kDavNs, "sync-token")) {
    pugi::xml_node first = token.first_child();
    if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
      out.sync_token = std::string(shared::text::trim_unicode(first.value()));
  }
  for (pugi::xml_node n : root.children())
    if (is(n, kDavNs, "response")) out.items.push_back(read_item(n));
  return out;
}

std::string color(std::string_view value) {
  // Nine characters starting with "#" are taken as a colour with an alpha part, which is dropped:
  // "#11223344" becomes "#112233". Other values pass unchanged, the empty one included.
  if (value.size() == 9 && value.front() == '#') {
    // A non-ASCII value is cut only at a character boundary.
    std::size_t cut = 7;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return std::string(value.substr(0, cut));
  }
  return std::string(value);
}

// Takes the segment between the marker and "/events": "/calendar/dav/a%40b/events/" gives "a@b".
// The marker is searched for, so full URLs work as well. An href without the marker, without a
// following "events" part, or whose id does not decode to UTF-8 gives none.
std::optional<std::string> calendar_id_of(std::string_view href) {
  constexpr std::string_view kMark = "/calendar/dav/";
  auto at = href.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(at + kMark.size());
  rest = rest.substr(0, rest.find(kMark));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!rest.substr(slash + 1).starts_with("events")) return std::nullopt;
  return percent_decode(rest.substr(0, slash));
}

std::string href_key(std::string_view href) {
  if (auto scheme = href.find("://"); scheme != std::string_view::npos) {
    auto path = href.find('/', scheme + 3);
    href = path == std::string_view::npos ? std::string_view("/") : href.substr(path);
  }
  return percent_decoded_bytes(href.substr(0, href.find_first_of("?#")));
}

// 503 gives "O Google Agenda respondeu 503 Service Unavailable." A code without a known phrase
// gets a placeholder in its place.
std::string status_message(int status) {
  std::string_view phrase = http::reason_phrase(status);
  return fmt::format("O Google Agenda respondeu {} {}.", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// A deleted resource has no text left to parse, so its event carries just the href as id and the
// "cancelled" status.
model::GEvent removed(std::string_view href) {
  model::GEvent e;
  e.id = std::string(href);
  e.status = "cancelled";
  return e;
}

// ---------------------------------------------------------------- CalDav

CalDav::CalDav(std::string_view base_url, std::string user, std::string_view password, Options options)
    : user_(std::move(user)),
      password_(without_white_space(password)),
      backoff_(std::move(options.backoff)),
      client_(make_client(options.timeout)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Paths built here start with "/", so trailing slashes are removed from the base to avoid
  // doubling them.
  base_url_ = std::string(base_url);
}

// The id is encoded as one path segment, so a "/" or "@" in it cannot change the path's structure.
// The closing slash names the collection, and insert appends the resource name straight after it.
std::string CalDav::events_path(std::string_view calendar_id) {
  return "/calendar/dav/" + api::upload::path_segment(calendar_id) + "/events/";
}

std::string CalDav::home_path(std::string_view user) {
  return "/calendar/dav/" + api::upload::path_segment(user) + "/";
}

// Sends one request and repeats it while the server is busy. Success gives the status and text;
// 401, 404, 410, 412 and the token refusals become their own errors; other statuses become a plain
// message. A transport failure ends the call at once, without a retry. The etag pointer is written
// on success only, and must stay valid until the awaited call ends.
asio::awaitable<ApiResult<std::pair<int, std::string>>> CalDav::send(std::string method, std::string path,
                                                                     std::optional<std::string> depth,
                                                                     http::Headers headers,
                                                                     std::optional<std::string> body,
                                                                     bool whole_body, std::string* etag) const {
  // Hrefs may come from the server as full URLs or as bare paths; only the latter need the base in
  // front.
  const std::string url = path.size() >= 4 && path.starts_with("http") ? path : base_url_ + path;
  // The user name and password go out only when the target shares the base's origin, so an href
  // pointing to another host is requested without them.
  const bool signed_in = http::same_origin(base_url_, url);
  const bool conditional = has_header(headers, "If-Match");
  // A create may have been stored before a 5xx: sent again, it would be refused as existing.
  const bool creates = method == "PUT" && has_header(headers, "If-None-Match");
  // Lives outside the loop because it carries the backoff state from one attempt to the next.
  google_api::Retry retry{backoff_};
  for (;;) {
    // Built anew on each pass, since sending moves the request away. The body is copied into it
    // for the same reason.
    http::Request req;
    req.method = method;
    req.url = url;
    if (signed_in) req.basic_auth = http::BasicAuth{user_, password_};
    if (depth) req.header("Depth", *depth);
    for (const auto& [name, value] : headers) req.header(name, value);
    if (body) req.body = http::Body::bytes(*body);
    auto resp = co_await client_.send(std::move(req));
    if (!resp) co_return std::unexpected(unreachable(resp.error()));
    std::string text;
    // A body that fails to arrive is an error only for a success whose caller needs it whole.
    // Otherwise the text stays empty and the status alone decides.
    if (auto read = co_await resp->text()) text = std::move(*read);
    else if (whole_body && resp->is_success()) co_return std::unexpected(unreachable(read.error()));
    const int status = resp->status();
    if (status >= 200 && status <= 299) {
      if (etag) *etag = resp->header("ETag").value_or("");
      co_return std::pair<int, std::string>{status, std::move(text)};
    }
    // Google reports an exhausted quota as 429 or as 403 with a reason in the body. A 403 without
    // that reason is a real refusal and is not repeated.
    const bool quota = status == 429 || (status == 403 && rate_limited(text));
    const bool server = status >= 500 && status <= 599;
    if (!quota && !server) {
      switch (status) {
        case 401: co_return std::unexpected(ApiError::other(kBadPassword));
        case 404: co_return std::unexpected(ApiError::not_found());
        case 410: co_return std::unexpected(ApiError::gone());
        case 412:
          // Only a request that sent If-Match can learn from a 412 that the resource changed. A
          // create refused by If-None-Match gets the plain status message instead.
          if (conditional) co_return std::unexpected(ApiError::changed());
          break;
        case 403:
        case 409:
          // An expired sync token may come as 403 or 409 naming this precondition. It is mapped to
          // the same error as 410, so callers handle one case.
          if (text.find("valid-sync-token") != std::string::npos) co_return std::unexpected(ApiError::gone());
          break;
        default: break;
      }
      co_return std::unexpected(ApiError::other(status_message(status)));
    }
    if (server && creates) co_return std::unexpected(google_api::busy_error(quota, status_message(status)));
    // The server's Retry-After is offered to the backoff; no value back means the attempts are
    // used up, and the call ends as busy.
    const std::optional<platform::Duration> wait = retry.next(resp->retry_after());
    if (!wait) co_return std::unexpected(google_api::busy_error(quota, status_message(status)));
    co_await retry.wait(*wait);
  }
}

// For requests answered by a multistatus. A reply that arrives well but does not parse fails with
// the XML error.
asio::awaitable<ApiResult<Multistatus>> CalDav::xml(std::string method, std::string path, std::string depth,
                                                    std::string body) const {
  auto reply = co_await send(std::move(method), std::move(path), std::move(depth),
                             {{"Content-Type", "application/xml; charset=utf-8"}}, std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return parse_multistatus(reply->second);
}

asio::awaitable<ApiResult<std::string>> CalDav::get(std::string href) const {
  auto got = co_await fetch(std::move(href));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(got->text);
}

// Demands the whole body: a text cut in transit is an error here, where patch_if would otherwise
// write the shortened text back. The etag is empty when the server sends none.
asio::awaitable<ApiResult<Fetched>> CalDav::fetch(std::string href) const {
  Fetched out;
  auto reply = co_await send("GET", std::move(href), std::nullopt, {}, std::nullopt, true, &out.etag);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  out.text = std::move(reply->second);
  co_return out;
}

// Has three modes: create refuses to replace an existing resource, an etag allows replacing just
// that version, and neither overwrites whatever is there. With create set, if_match is ignored.
asio::awaitable<ApiResult<void>> CalDav::put(std::string href, std::string text, bool create,
                                             std::string if_match) const {
  http::Headers headers{{"Content-Type", "text/calendar; charset=utf-8"}};
  if (create) headers.emplace_back("If-None-Match", "*");
  else if (!if_match.empty()) headers.emplace_back("If-Match", std::move(if_match));
  auto reply = co_await send("PUT", std::move(href), std::nullopt, std::move(headers), std::move(text));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> CalDav::remove(std::string href, std::string if_match) const {
  http::Headers headers;
  if (!if_match.empty()) headers.emplace_back("If-Match", std::move(if_match));
  auto reply = co_await send("DELETE", std::move(href), std::nullopt, std::move(headers), std::nullopt);
  // A resource that is already missing counts as removed, so repeating a delete succeeds.
  if (!reply && reply.error().kind != ApiError::Kind::NotFound && reply.error().kind != ApiError::Kind::Gone)
    co_return std::unexpected(std::move(reply.error()));
  co_return ApiResult<void>{};
}

// Depth 1 lists the direct members of the user's home. Members that are not calendars, or whose
// href yields no id, are left out. The bool beside each calendar says whether the user may write
// to it.
asio::awaitable<ApiResult<std::vector<std::pair<GoogleCalendar, bool>>>> CalDav::calendars() const {
  auto reply = co_await xml("PROPFIND", home_path(user_), "1", std::string(kPropfindBody));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<std::pair<GoogleCalendar, bool>> out;
  for (const Item& item : reply->items) {
    if (!item.is_calendar) continue;
    auto id = calendar_id_of(item.href);
    if (!id) continue;
    GoogleCalendar c;
    c.id = *id;
    // A calendar without a display name is shown by its id.
    c.name = item.display_name.empty() ? *id : item.display_name;
    c.color = color(item.calendar_color);
    out.emplace_back(std::move(c), item.writable);
  }
  co_return out;
}

// Takes RFC 3339 bounds and returns the texts with recurrences already expanded by the server.
// These are views of the range, not the stored resources.
asio::awaitable<ApiResult<Resources>> CalDav::query(std::string calendar_id, std::string time_min,
                                                    std::string time_max) const {
  auto reply = co_await xml("REPORT", events_path(calendar_id), "1",
                            query_body(caldav_time(time_min), caldav_time(time_max)));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  Resources out;
  append_resources(*reply, out);
  co_return out;
}

// Without a token it lists the entire collection, with one only what changed since. The server may
// spread the list over several replies, each continued with the token of the one before. An error
// in any reply discards the whole list, so the caller's old token remains the valid starting
// point.
asio::awaitable<ApiResult<SyncList>> CalDav::sync(std::string calendar_id, std::optional<std::string> token) const {
  // Each member's last state over the replies, in the order of its last mention.
  struct Seen {
    std::string href;
    bool removed = false;
  };
  std::vector<Seen> seen;
  std::map<std::string, std::size_t> at;  // href key -> place in `seen`
  auto note = [&](std::string href, bool removed) {
    const std::string key = href_key(href);
    // The earlier entry is blanked, not erased, because erasing would shift the places stored in
    // the map. If "/a" is changed at place 0 and later removed at place 1, place 0 becomes empty
    // and "/a" is reported as removed only.
    if (auto it = at.find(key); it != at.end()) seen[it->second].href.clear();  // a later state replaces it
    at[key] = seen.size();
    seen.push_back({std::move(href), removed});
  };
  const std::string path = events_path(calendar_id);
  SyncList out;
  for (int replies = 0;; ++replies) {
    // Bounds the loop against a server that keeps announcing more.
    if (replies >= kMaxSyncReplies) co_return std::unexpected(ApiError::other(google_api::kListingUnended));
    auto reply = co_await xml("REPORT", path, "1", sync_body(token.value_or("")));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    bool cut = false;
    for (Item& item : reply->items) {
      // Tested before the collection is skipped below: the cut is reported on the collection's own
      // href, so the other order would miss it and end the listing early.
      if (item.cut) {  // the collection's own response: what follows comes in the next reply
        cut = true;
        continue;
      }
      // The collection may list itself among its members; it is not an event. Eight is the length
      // of "/events/".
      if (item.href.size() >= 8 && ends_with(item.href, "/events/")) continue;
      // Only 404 marks a member removed (RFC 6578 section 3.5.2); another
      // status (403, 500) says nothing of it, and its pairing stays.
      if (item.ok) note(std::move(item.href), false);
      else if (item.gone) note(std::move(item.href), true);
    }
    if (!cut) {
      // The final token covers all the replies joined here, and may be unset if the server gave
      // none.
      out.next_token = std::move(reply->sync_token);
      break;
    }
    // Without a new token the rest cannot be asked.
    if (!reply->sync_token || reply->sync_token->empty() || reply->sync_token == token)
      co_return std::unexpected(ApiError::other(google_api::kListingUnended));
    token = std::move(reply->sync_token);
  }
  for (Seen& s : seen) {
    if (s.href.empty()) continue;
    (s.removed ? out.removed : out.changed).push_back(std::move(s.href));
  }
  co_return out;
}

// The same load as multiget_versions with the etags left out.
asio::awaitable<ApiResult<Resources>> CalDav::multiget(std::string calendar_id, Hrefs hrefs) const {
  auto got = co_await multiget_versions(std::move(calendar_id), std::move(hrefs));
  if (!got) co_return std::unexpected(std::move(got.error()));
  Resources out;
  out.reserve(got->size());
  for (Versioned& v : *got) out.emplace_back(std::move(v.href), std::move(v.text));
  co_return out;
}

// Results follow the server's order, and hrefs it returns without calendar data are missing from
// them, so match by href and not by position. An empty list sends no request; a failed batch fails
// the whole call.
asio::awaitable<ApiResult<std::vector<Versioned>>> CalDav::multiget_versions(std::string calendar_id,
                                                                              Hrefs hrefs) const {
  std::vector<Versioned> out;
  const std::string path = events_path(calendar_id);
  // Splits the list to keep each request small: five hrefs with a batch of two would go as 0 to 2,
  // 2 to 4 and 4 to 5, the min ending the last one at the list's size.
  for (std::size_t at = 0; at < hrefs.size(); at += kMultigetBatch) {
    std::vector<std::string> batch(hrefs.begin() + static_cast<std::ptrdiff_t>(at),
                                   hrefs.begin() + static_cast<std::ptrdiff_t>(std::min(hrefs.size(), at + kMultigetBatch)));
    auto reply = co_await xml("REPORT", path, "1", multiget_body(batch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    for (Item& item : reply->items)
      if (item.ok && !item.calendar_data.empty())
        out.push_back({std::move(item.href), std::move(item.calendar_data), std::move(item.etag)});
  }
  co_return out;
}

// ---------------------------------------------------------------- DavDedicated

std::string DavDedicated::failed(const ApiError& e) {
  // Busy means send stopped on a quota or server failure, so the flag records that the service is
  // holding calls off while the caller gets just the text.
  if (e.kind == ApiError::Kind::Busy) held_off_ = true;
  return e.message();
}

asio::awaitable<std::expected<sync::GoogleChanges, sync::GoogleFail>> DavDedicated::changes(
    std::optional<std::string> sync_token) {
  // Keeps Gone apart from the other failures, because it tells the caller that its sync token no
  // longer works.
  auto fail_of = [this](const ApiError& e) {
    switch (e.kind) {
      case ApiError::Kind::Gone: return sync::GoogleFail::gone();
      case ApiError::Kind::NotFound: return sync::GoogleFail::other(kCalendarGone);
      default: return sync::GoogleFail::other(failed(e));
    }
  };
  auto listed = co_await dav_.sync(calendar_id_, std::move(sync_token));
  if (!listed) co_return std::unexpected(fail_of(listed.error()));
  sync::GoogleChanges out;
  // With nothing changed, the second request is spared. Resources that hold no event to_gevent can
  // read are passed over.
  if (!listed->changed.empty()) {
    auto got = co_await dav_.multiget_versions(calendar_id_, std::move(listed->changed));
    if (!got) co_return std::unexpected(fail_of(got.error()));
    for (const Versioned& v : *got)
      if (auto e = ics::to_gevent(v.href, v.text)) {
        // to_gevent sees only the href and text, so the version is added here for later
        // conditional writes.
        e->etag = v.etag;
        out.events.push_back(std::move(*e));
      }
  }
  for (const auto& href : listed->removed) out.events.push_back(removed(href));
  // Handed out only after the changed texts have loaded. Were it returned with a failed load,
  // those changes would be skipped at the next sync.
  out.next_sync_token = std::move(listed->next_token);
  co_return out;
}

asio::awaitable<Result<model::GEvent>> DavDedicated::insert(json body) {
  // The id kept in the body names the resource, so inserting the same event twice aims at the same
  // href and the second create is refused instead of making a duplicate. A random id is used when
  // the body has none.
  std::string base = ics::vrem_id_of(body).value_or("");
  if (base.empty()) base = uuid_v4();
  // For a base of "abc" the UID is "abc@vrem-client" and the resource ends in "/events/abc.ics".
  const std::string uid = base + "@vrem-client";
  std::string href = CalDav::events_path(calendar_id_) + shared::encoding::percent_encode(base) + ".ics";
  auto put = co_await dav_.put(href, ics::new_resource(uid, body, model::now_utc()), true);
  if (!put) co_return fail(failed(put.error()));
  co_return co_await read(std::move(href));
}

// Passes no etag, so the version fetched at that moment is the one replaced. A change slipping in
// between fetch and write is reported as an error.
asio::awaitable<Result<model::GEvent>> DavDedicated::patch(std::string id, json body) {
  auto got = co_await patch_if(std::move(id), std::move(body), {});
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return fail(ApiError::changed().message());
  co_return std::move(**got);
}

// Fetches the resource, applies the body to its text and writes it back under If-Match. An empty
// optional means the event changed on the server and nothing was written; errors are kept for real
// failures. An empty etag skips the comparison with the caller's version.
asio::awaitable<Result<std::optional<model::GEvent>>> DavDedicated::patch_if(std::string id, json body,
                                                                             std::string etag) {
  auto current = co_await dav_.fetch(id);
  if (!current) co_return fail(failed(current.error()));
  // A version newer than the one the round read is the round's to settle.
  if (!etag.empty() && !current->etag.empty() && bare_etag(etag) != bare_etag(current->etag))
    co_return std::optional<model::GEvent>();
  // Only a resource that was read whole and holds an event is rewritten: an
  // empty or cut text would be written over the user's event.
  if (!ics::to_gevent(id, current->text)) co_return fail(kEmptyEvent);
  // A resource whose structure the patcher cannot follow is left as it is.
  auto patched = ics::patch_resource(current->text, body);
  if (!patched) co_return fail(std::move(patched.error()));
  // Written only over the version read: one changed since is refused (412).
  auto put = co_await dav_.put(id, std::move(*patched), false, current->etag.empty() ? etag : current->etag);
  // Here the change happened between the fetch and the write; the answer is the same as for a
  // version that was already newer.
  if (!put && put.error().kind == ApiError::Kind::Changed) co_return std::optional<model::GEvent>();
  if (!put) co_return fail(failed(put.error()));
  // The server may alter what it stores and assigns a new etag, so the event returned is read
  // again and not built from the patched text.
  auto now = co_await read(std::move(id));
  if (!now) co_return fail(std::move(now.error()));
  co_return std::optional<model::GEvent>(std::move(*now));
}

asio::awaitable<Status> DavDedicated::delete_event(std::string id) {
  auto got = co_await delete_if(std::move(id), {});
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return fail(ApiError::changed().message());
  co_return Status{};
}

// False means the event no longer has the given etag and was left in place. An empty etag deletes
// whatever version is there, and an event already missing counts as deleted.
asio::awaitable<Result<bool>> DavDedicated::delete_if(std::string id, std::string etag) {
  auto gone = co_await dav_.remove(std::move(id), std::move(etag));
  if (!gone && gone.error().kind == ApiError::Kind::Changed) co_return false;
  if (!gone) co_return fail(failed(gone.error()));
  co_return true;
}

// Gives the event with the etag of the very reply its text came from, so the pair is consistent
// for a later conditional write.
asio::awaitable<Result<model::GEvent>> DavDedicated::read(std::string href) {
  auto got = co_await dav_.fetch(href);
  if (!got) co_return fail(failed(got.error()));
  auto event = ics::to_gevent(href, got->text);
  if (!event) co_return fail(kEmptyEvent);
  event->etag = std::move(got->etag);
  co_return std::move(*event);
}

}  // namespace vrem::calendar::caldav
