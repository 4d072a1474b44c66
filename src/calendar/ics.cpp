#include "calendar/ics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>

#include "calendar/ics_detail.hpp"
#include "calendar/zones.hpp"
#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics {
namespace detail {

using json = nlohmann::json;
using model::Day;
using model::Instant;

namespace {

constexpr std::size_t kMaxOctets = 75;

model::GTime to_gtime(const TimeValue& t) {
  model::GTime g;
  if (t.date) g.date = model::format_day(*t.date, "%Y-%m-%d");
  if (t.at) g.date_time = model::format_instant(*t.at, "%Y-%m-%dT%H:%M:%SZ");
  return g;
}


}  // namespace


bool is_begin_vevent(std::string_view line) { return shared::text::ascii_iequals(line, "BEGIN:VEVENT"); }
bool is_end_vevent(std::string_view line) { return shared::text::ascii_iequals(line, "END:VEVENT"); }

const std::string* first_param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Where a content line's name and parameters end: its first ":" outside
// double quotes (RFC 5545 section 3.1: a quoted parameter value may hold
// ":"). A line whose quotes never close ends at its first ":".
std::size_t head_end(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return first;
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos || quote > first) return first;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return i;
  }
  return first;
}

// Keeps `nested`, the depth of the components inside a VEVENT (VALARM and
// the like); true for a line that belongs to one of them or closes one.

bool inside_nested(const Prop& prop, int& nested) {
  if (prop.name == "BEGIN") {
    ++nested;
    return true;
  }
  if (prop.name == "END") {
    if (nested > 0) --nested;
    return true;
  }
  return nested > 0;
}

bool read_as_day(const Params& params, std::string_view trimmed) {
  if (trimmed.size() == 8) return true;
  const std::string* kind = first_param(params, "VALUE");
  return kind && *kind == "DATE" && !(trimmed.size() > 8 && trimmed[8] == 'T');
}

TimeValue read_time(const Params& params, std::string_view raw, Zones* zones) {
  std::string_view value = shared::text::trim_unicode(raw);
  TimeValue t;
  if (read_as_day(params, value)) {
    t.date = model::parse_day(value, "%Y%m%d");
    return t;
  }
  if (!value.empty() && value.back() == 'Z') {
    t.at = model::parse_naive(value.substr(0, value.size() - 1), "%Y%m%dT%H%M%S");
    return t;
  }
  if (std::optional<Instant> local = model::parse_naive(value, "%Y%m%dT%H%M%S")) {
    const std::string* tzid = first_param(params, "TZID");
    t.at = zoned(*local, tzid, zones);
    t.wall = local->days * kDaySeconds + local->second;
    if (tzid) t.tzid = *tzid;
  }
  return t;
}


namespace {


// The number written right before the first `letter` of `part`; 0 when the
// letter is missing, has no digits before it or the digits do not fit.
std::int64_t designator(std::string_view part, char letter) {
  std::size_t at = part.find(letter);
  if (at == std::string_view::npos) return 0;
  std::size_t begin = at;
  while (begin > 0 && part[begin - 1] >= '0' && part[begin - 1] <= '9') --begin;
  if (begin == at) return 0;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data() + begin, part.data() + at, value);
  if (ec != std::errc() || ptr != part.data() + at) return 0;
  return value;
}


}  // namespace


// "P" followed by D/W date designators and, after "T", H/M/S time
// designators; none for a value that does not begin with "P" or whose total
// does not fit.
std::optional<Span> read_span(std::string_view raw) {
  std::string_view value = shared::text::trim_unicode(raw);
  if (value.empty() || value.front() != 'P') return std::nullopt;
  value.remove_prefix(1);
  std::size_t t = value.find('T');
  std::string_view date_part = value.substr(0, t);
  std::string_view time_part = t == std::string_view::npos ? std::string_view() : value.substr(t + 1);
  const std::array<std::pair<std::int64_t, std::int64_t>, 5> terms{{
      {designator(date_part, 'D'), 86400},
      {designator(date_part, 'W'), 7 * 86400},
      {designator(time_part, 'H'), 3600},
      {designator(time_part, 'M'), 60},
      {designator(time_part, 'S'), 1},
  }};
  Span span;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto& [count, unit] = terms[i];
    std::int64_t part = 0;
    // A span too large for the time type is no span at all.
    if (__builtin_mul_overflow(count, unit, &part) || __builtin_add_overflow(span.total, part, &span.total)) {
      return std::nullopt;
    }
    if (i < 2) span.days += part / 86400;
    else span.seconds += part;
  }
  return span;
}


namespace {


std::string time_text_of(std::string_view value) {
  model::GTime t = to_gtime(read_time({}, value));
  return t.date_time.value_or("");
}

// The UTC instant a span after a start in its zone: the days on its wall
// clock, then the exact seconds.
std::optional<Instant> after_span(const TimeValue& start, const Span& span, Zones* zones) {
  if (!start.at) return std::nullopt;
  if (span.days == 0 || !start.tzid) return model::add_seconds(*start.at, span.total);
  std::int64_t wall = 0;
  if (__builtin_add_overflow(start.wall, span.days * kDaySeconds, &wall)) return std::nullopt;
  std::optional<Instant> local = model::from_unix(wall, 0);
  std::optional<Instant> end = local ? zoned(*local, &*start.tzid, zones) : std::nullopt;
  return end ? model::add_seconds(*end, span.seconds) : std::nullopt;
}


}  // namespace


void derive_end(Reading& r, Zones* zones) {
  model::GEvent& e = r.event;
  if (e.end.date || e.end.date_time) return;
  r.end_from_span = r.span.has_value();
  if (r.start.date) {
    std::int64_t days = 1;
    if (r.span && r.span->total / 86400 >= 2) days = r.span->total / 86400;
    if (std::optional<Day> end = model::add_days(*r.start.date, days)) {
      e.end.date = model::format_day(*end, "%Y-%m-%d");
    }
  } else if (r.start.at) {
    std::optional<Instant> end = r.span ? after_span(r.start, *r.span, zones) : r.start.at;
    if (end) e.end.date_time = model::format_instant(*end, "%Y-%m-%dT%H:%M:%SZ");
  }
}

void apply(Reading& r, const Prop& p, Zones* zones) {
  model::GEvent& e = r.event;
  const std::string& n = p.name;
  if (n == "SUMMARY") {
    e.summary = unescape(p.value);
  } else if (n == "DESCRIPTION") {
    e.description = unescape(p.value);
  } else if (n == "LOCATION") {
    e.location = unescape(p.value);
  } else if (n == "DTSTART") {
    r.start = read_time(p.params, p.value, zones);
    e.start = to_gtime(r.start);
  } else if (n == "DTEND") {
    e.end = to_gtime(read_time(p.params, p.value, zones));
  } else if (n == "DURATION") {
    r.span = read_span(p.value);
  } else if (n == "STATUS") {
    if (shared::text::ascii_iequals(p.value, "cancelled")) e.status = "cancelled";
  } else if (n == "LAST-MODIFIED") {
    e.updated = time_text_of(p.value);
  } else if (n == "DTSTAMP") {
    r.dtstamp = time_text_of(p.value);
  } else if (n == kVremIdProperty) {
    std::string_view id = shared::text::trim_unicode(p.value);
    if (id.empty()) {
      e.vrem_id.reset();
    } else {
      e.vrem_id = std::string(id);
    }
  }
}

// A member of an object, or null when the value is no object or lacks it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void time_line(std::vector<std::string>& lines, const json& body, const char* key, std::string_view name) {
  const json* boundary = member(body, key);
  if (!boundary) return;
  if (const json* d = member(*boundary, "date"); d && d->is_string()) {
    std::string day = d->get<std::string>();
    std::erase(day, '-');
    lines.push_back(std::string(name) + ";VALUE=DATE:" + day);
    return;
  }
  if (const json* dt = member(*boundary, "dateTime"); dt && dt->is_string()) {
    if (std::optional<Instant> at = model::parse_rfc3339(dt->get_ref<const std::string&>())) {
      lines.push_back(std::string(name) + ":" + model::format_instant(*at, "%Y%m%dT%H%M%SZ"));
    }
  }
}

std::string vrem_id_line(const std::string& id) { return std::string(kVremIdProperty) + ":" + id; }

// Appends one content line, folded, with its CR LF. Physical lines are cut
// out whole: the first holds up to 75 octets, the others up to 74 after their
// leading space.
void append_folded(std::string& out, std::string_view line) {
  std::size_t pos = 0;
  std::size_t room = kMaxOctets;
  while (line.size() - pos > room) {
    std::size_t end = pos;
    while (true) {
      // A byte that starts no whole character is cut out alone.
      std::size_t n = std::max<std::size_t>(shared::text::utf8_sequence(line, end), 1);
      if (end + n - pos > room) break;
      end += n;
    }
    out.append(line.substr(pos, end - pos));
    out += "\r\n ";
    pos = end;
    room = kMaxOctets - 1;
  }
  out.append(line.substr(pos));
  out += "\r\n";
}

std::size_t folded_size(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + l.size() / 74 * 3 + 2;
  return total;
}

// The content lines of `unfold`, as views: into the text where a line is not
// folded, into a string of `joined` where it is. A megabyte value is copied
// once, and no line that stands whole is copied at all.
std::vector<std::string_view> unfold_views(std::string_view text, std::deque<std::string>& joined) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view piece = text.substr(pos, stop - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) pieces.push_back(piece);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  auto continues = [](std::string_view p) { return p.front() == ' ' || p.front() == '\t'; };
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i + 1, size = pieces[i].size();
    while (j < pieces.size() && continues(pieces[j])) size += pieces[j++].size() - 1;
    if (j == i + 1) {
      lines.push_back(pieces[i]);
    } else {
      std::string& line = joined.emplace_back();
      line.reserve(size);
      line.append(pieces[i]);
      for (std::size_t k = i + 1; k < j; ++k) line.append(pieces[k].substr(1));
      lines.push_back(line);
    }
    i = j;
  }
  return lines;
}

// The VTIMEZONEs among a resource's lines, defined in `zones` by their TZID;
// `zones` when it defines any, else null.
Zones* define_zones(const std::vector<std::string_view>& lines, Zones& zones) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!shared::text::ascii_iequals(lines[i], "BEGIN:VTIMEZONE")) continue;
    std::string block, tzid;
    int depth = 0;
    for (; i < lines.size(); ++i) {
      block += lines[i];
      block += "\r\n";
      std::optional<Prop> p = split_prop(lines[i]);
      if (!p) continue;
      if (p->name == "BEGIN") ++depth;
      if (p->name == "END" && --depth == 0) break;
      if (depth == 1 && p->name == "TZID") tzid = std::string(shared::text::trim_unicode(p->value));
    }
    if (!tzid.empty()) zones.define(std::move(tzid), std::move(block));
  }
  return zones.empty() ? nullptr : &zones;
}


}  // namespace detail

using namespace detail;


std::vector<std::string> unfold(std::string_view text) {
  std::deque<std::string> joined;
  const std::vector<std::string_view> lines = unfold_views(text, joined);
  return {lines.begin(), lines.end()};
}

std::optional<Prop> split_prop(std::string_view line) {
  const std::size_t colon = head_end(line);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  Prop prop;
  prop.value = std::string(line.substr(colon + 1));
  // Parameters end at a ";" outside double quotes; a quoted value may hold
  // ";", ":" and "," (RFC 5545 section 3.1), and its quotes are not its own.
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t semi = pos;
    for (bool quoted = false; semi < head.size() && (quoted || head[semi] != ';'); ++semi)
      if (head[semi] == '"') quoted = !quoted;
    if (semi == head.size()) semi = std::string_view::npos;
    std::string_view piece = head.substr(pos, semi == std::string_view::npos ? head.size() - pos : semi - pos);
    if (first) {
      prop.name = shared::text::ascii_upper(piece);
      first = false;
    } else if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string value(piece.substr(eq + 1));
      std::erase(value, '"');
      prop.params.emplace_back(shared::text::ascii_upper(piece.substr(0, eq)), std::move(value));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return prop;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == value.size()) break;
    char next = value[i];
    out += next == 'n' || next == 'N' ? '\n' : next;
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out += "\\n";
          ++i;
        } else {
          out += c;
        }
        break;
      default: out += c; break;
    }
  }
  return out;
}

std::string fold(const std::vector<std::string>& lines) {
  std::string out;
  out.reserve(folded_size(lines));
  for (const std::string& line : lines) append_folded(out, line);
  return out;
}

model::GTime parse_time(const Params& params, std::string_view value) {
  return to_gtime(read_time(params, value));
}

std::optional<std::chrono::seconds> parse_duration(std::string_view raw) {
  std::optional<Span> span = read_span(raw);
  if (!span) return std::nullopt;
  return std::chrono::seconds{span->total};
}


std::optional<model::GEvent> to_gevent(std::string_view id, std::string_view text) {
  std::deque<std::string> joined;
  const std::vector<std::string_view> lines = unfold_views(text, joined);
  // Times are read in the zones of the resource's VTIMEZONEs, as the view reads them.
  Zones defined;
  Zones* zones = define_zones(lines, defined);
  Reading r(id);
  bool complete = false;
  bool in_event = false;
  bool is_override = false;
  int nested = 0;  // depth of components inside the VEVENT (VALARM and the like)
  for (std::string_view line : lines) {
    if (is_begin_vevent(line)) {
      if (complete) break;
      in_event = true;
      nested = 0;
      continue;
    }
    if (is_end_vevent(line)) {
      if (!in_event) continue;
      in_event = false;
      nested = 0;
      if (is_override) {
        r = Reading(id);
        is_override = false;
      } else {
        complete = true;
      }
      continue;
    }
    if (!in_event) continue;
    std::optional<Prop> prop = split_prop(line);
    if (!prop) continue;
    if (inside_nested(*prop, nested)) continue;
    if (prop->name == "RECURRENCE-ID") {
      is_override = true;
      continue;
    }
    apply(r, *prop, zones);
  }
  if (!complete) return std::nullopt;
  if (r.event.updated.empty()) r.event.updated = r.dtstamp;
  derive_end(r, zones);
  return std::move(r.event);
}

std::optional<std::string> vrem_id_of(const json& body) {
  const json* ext = member(body, "extendedProperties");
  const json* priv = ext ? member(*ext, "private") : nullptr;
  const json* id = priv ? member(*priv, "vremEventId") : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::vector<std::string> owned_lines(const json& body) {
  std::vector<std::string> lines;
  if (const json* s = member(body, "summary"); s && s->is_string()) {
    lines.push_back("SUMMARY:" + escape(s->get_ref<const std::string&>()));
  }
  if (const json* d = member(body, "description"); d && d->is_string()) {
    const std::string& text = d->get_ref<const std::string&>();
    if (!shared::text::trim_unicode(text).empty()) lines.push_back("DESCRIPTION:" + escape(text));
  }
  time_line(lines, body, "start", "DTSTART");
  time_line(lines, body, "end", "DTEND");
  return lines;
}

std::string new_resource(std::string_view uid, const json& body, Instant now) {
  std::vector<std::string> lines{
      "BEGIN:VCALENDAR",
      "VERSION:2.0",
      std::string(kProdId),
      "BEGIN:VEVENT",
      "UID:" + std::string(uid),
      "DTSTAMP:" + model::format_instant(now, "%Y%m%dT%H%M%SZ"),
  };
  for (std::string& l : owned_lines(body)) lines.push_back(std::move(l));
  if (std::optional<std::string> id = vrem_id_of(body)) lines.push_back(vrem_id_line(*id));
  lines.emplace_back("END:VEVENT");
  lines.emplace_back("END:VCALENDAR");
  return fold(lines);
}


}  // namespace vrem::calendar::ics
