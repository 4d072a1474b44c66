#include "calendar/ics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <memory>

#include "calendar/tzif.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;
using model::Day;
using model::Instant;

constexpr std::size_t kMaxOctets = 75;

bool is_begin_vevent(std::string_view line) { return shared::text::ascii_iequals(line, "BEGIN:VEVENT"); }
bool is_end_vevent(std::string_view line) { return shared::text::ascii_iequals(line, "END:VEVENT"); }

const std::string* first_param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A time value as read, before it becomes the texts of a `GTime`.
struct TimeValue {
  std::optional<Day> date;
  std::optional<Instant> at;
};

model::GTime to_gtime(const TimeValue& t) {
  model::GTime g;
  if (t.date) g.date = model::format_day(*t.date, "%Y-%m-%d");
  if (t.at) g.date_time = model::format_instant(*t.at, "%Y-%m-%dT%H:%M:%SZ");
  return g;
}

// The UTC instant of a wall-clock time in a named zone. Zone unknown: the
// wall-clock time itself (floating). Skipped by a clock change: none.
// Repeated by one: the earlier instant.
std::optional<Instant> zoned(const Instant& local, const std::string* tzid) {
  if (!tzid) return local;
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(*tzid);
  } catch (const std::exception&) {
    return local;
  }
  try {
    const std::int64_t wall = local.days * 86400 + local.second;
    // Past the zone file's listed transitions, its footer's rule decides.
    if (auto beyond = tzif::beyond_listed(zone->name(), wall)) {
      if (!beyond->exists) return std::nullopt;
      return model::add_seconds(local, -beyond->offset);
    }
    const date::local_seconds tp{std::chrono::seconds{wall}};
    const date::local_info info = zone->get_info(tp);
    std::chrono::seconds offset = info.first.offset;
    switch (info.result) {
      case date::local_info::unique: break;
      case date::local_info::nonexistent: return std::nullopt;
      case date::local_info::ambiguous: offset = std::max(info.first.offset, info.second.offset); break;
    }
    return model::add_seconds(local, -offset.count());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeValue read_time(const Params& params, std::string_view raw) {
  std::string_view value = shared::text::trim_unicode(raw);
  TimeValue t;
  const std::string* kind = first_param(params, "VALUE");
  if ((kind && *kind == "DATE") || value.size() == 8) {
    t.date = model::parse_day(value, "%Y%m%d");
    return t;
  }
  if (!value.empty() && value.back() == 'Z') {
    t.at = model::parse_naive(value.substr(0, value.size() - 1), "%Y%m%dT%H%M%S");
    return t;
  }
  if (std::optional<Instant> local = model::parse_naive(value, "%Y%m%dT%H%M%S")) {
    t.at = zoned(*local, first_param(params, "TZID"));
  }
  return t;
}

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

// The event being read, with what `to_gevent` keeps beside it.
struct Reading {
  model::GEvent event;
  TimeValue start;
  std::optional<std::chrono::seconds> span;
  std::string dtstamp;

  explicit Reading(std::string_view id) {
    event.id = std::string(id);
    event.status = "confirmed";
  }
};

std::string time_text_of(std::string_view value) {
  model::GTime t = to_gtime(read_time({}, value));
  return t.date_time.value_or("");
}

void derive_end(Reading& r) {
  model::GEvent& e = r.event;
  if (e.end.date || e.end.date_time) return;
  if (r.start.date) {
    std::int64_t days = 1;
    if (r.span && r.span->count() / 86400 >= 2) days = r.span->count() / 86400;
    if (std::optional<Day> end = model::add_days(*r.start.date, days)) {
      e.end.date = model::format_day(*end, "%Y-%m-%d");
    }
  } else if (r.start.at) {
    std::optional<Instant> end = r.span ? model::add_seconds(*r.start.at, r.span->count()) : r.start.at;
    if (end) e.end.date_time = model::format_instant(*end, "%Y-%m-%dT%H:%M:%SZ");
  }
}

void apply(Reading& r, const Prop& p) {
  model::GEvent& e = r.event;
  const std::string& n = p.name;
  if (n == "SUMMARY") {
    e.summary = unescape(p.value);
  } else if (n == "DESCRIPTION") {
    e.description = unescape(p.value);
  } else if (n == "LOCATION") {
    e.location = unescape(p.value);
  } else if (n == "DTSTART") {
    r.start = read_time(p.params, p.value);
    e.start = to_gtime(r.start);
  } else if (n == "DTEND") {
    e.end = to_gtime(read_time(p.params, p.value));
  } else if (n == "DURATION") {
    r.span = parse_duration(p.value);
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

}  // namespace

std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view piece = text.substr(pos, stop - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) {
      if ((piece.front() == ' ' || piece.front() == '\t') && !lines.empty()) {
        lines.back().append(piece.substr(1));
      } else {
        lines.emplace_back(piece);
      }
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

std::optional<Prop> split_prop(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  Prop prop;
  prop.value = std::string(line.substr(colon + 1));
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t semi = head.find(';', pos);
    std::string_view piece = head.substr(pos, semi == std::string_view::npos ? head.size() - pos : semi - pos);
    if (first) {
      prop.name = shared::text::ascii_upper(piece);
      first = false;
    } else if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      prop.params.emplace_back(shared::text::ascii_upper(piece.substr(0, eq)), std::string(value));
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
  std::int64_t total = 0;
  for (const auto& [count, unit] : terms) {
    std::int64_t part = 0;
    // A span too large for the time type is no span at all.
    if (__builtin_mul_overflow(count, unit, &part) || __builtin_add_overflow(total, part, &total)) {
      return std::nullopt;
    }
  }
  return std::chrono::seconds{total};
}

std::optional<model::GEvent> to_gevent(std::string_view id, std::string_view text) {
  Reading r(id);
  bool complete = false;
  bool in_event = false;
  bool is_override = false;
  int nested = 0;  // depth of components inside the VEVENT (VALARM and the like)
  for (const std::string& line : unfold(text)) {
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
    if (prop->name == "BEGIN") {
      ++nested;
      continue;
    }
    if (prop->name == "END") {
      if (nested > 0) --nested;
      continue;
    }
    if (nested > 0) continue;
    if (prop->name == "RECURRENCE-ID") {
      is_override = true;
      continue;
    }
    apply(r, *prop);
  }
  if (!complete) return std::nullopt;
  if (r.event.updated.empty()) r.event.updated = r.dtstamp;
  derive_end(r);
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

std::string patch_resource(std::string_view text, const json& body) {
  std::vector<std::string> lines = unfold(text);

  auto first_begin = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_begin_vevent(l); });
  auto first_end = std::find_if(first_begin, lines.end(), [](const std::string& l) { return is_end_vevent(l); });
  if (first_begin == lines.end() || first_end == lines.end()) return fold(lines);

  std::vector<std::string> removed;
  auto has = [&body](const char* key) { return member(body, key) != nullptr; };
  if (has("summary")) removed.emplace_back("SUMMARY");
  if (has("description")) removed.emplace_back("DESCRIPTION");
  if (has("start")) removed.emplace_back("DTSTART");
  if (has("end")) {
    removed.emplace_back("DTEND");
    removed.emplace_back("DURATION");
  }
  std::vector<std::string> inserted = owned_lines(body);
  if (std::optional<std::string> id = vrem_id_of(body)) {
    removed.emplace_back(kVremIdProperty);
    inserted.push_back(vrem_id_line(*id));
  }

  std::string out;
  out.reserve(folded_size(lines) + 80 * inserted.size());
  for (auto it = lines.begin(); it != first_begin + 1; ++it) append_folded(out, *it);
  int nested = 0;
  for (auto it = first_begin + 1; it != first_end; ++it) {
    std::optional<Prop> prop = split_prop(*it);
    if (prop) {
      if (prop->name == "BEGIN") {
        ++nested;
      } else if (prop->name == "END") {
        if (nested > 0) --nested;
      } else if (nested == 0 && std::find(removed.begin(), removed.end(), prop->name) != removed.end()) {
        continue;
      }
    }
    append_folded(out, *it);
  }
  for (const std::string& l : inserted) append_folded(out, l);
  for (auto it = first_end; it != lines.end(); ++it) append_folded(out, *it);
  return out;
}

// ---------------------------------------------------------------- recurrence

namespace {

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// Upper bound of the occurrences one rule is walked through.
constexpr int kMaxOccurrences = 100'000;

std::string ical_text(icalcomponent* c) {
  char* raw = icalcomponent_as_ical_string_r(c);
  if (!raw) return {};
  std::string out(raw);
  icalmemory_free_buffer(raw);
  return out;
}

std::string time_text(icaltimetype t) {
  char* raw = icaltime_as_ical_string_r(t);
  if (!raw) return {};
  std::string out(raw);
  icalmemory_free_buffer(raw);
  return out;
}

void remove_all(icalcomponent* c, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

// The calendar `root` with `event` as its only VEVENT (its time zones kept),
// read as one event with the given id.
std::optional<model::GEvent> read_alone(icalcomponent* root, icalcomponent* event, const std::string& id) {
  Component cal(icalcomponent_new_clone(root));
  for (icalcomponent* c = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT); c;) {
    icalcomponent* next = icalcomponent_get_next_component(cal.get(), ICAL_VEVENT_COMPONENT);
    icalcomponent_remove_component(cal.get(), c);
    icalcomponent_free(c);
    c = next;
  }
  icalcomponent_add_component(cal.get(), event);  // owned by `cal` from here on
  return to_gevent(id, ical_text(cal.get()));
}

// Whether two recurrence instants name the same occurrence: a DATE matches
// the day, a DATE-TIME the time (in UTC when both carry a zone).
bool same_occurrence(icaltimetype a, icaltimetype b) {
  if (a.is_date || b.is_date) return a.year == b.year && a.month == b.month && a.day == b.day;
  return icaltime_compare(a, b) == 0;
}

std::optional<model::Instant> boundary(const model::GTime& t) {
  if (t.date_time) return model::parse_rfc3339(*t.date_time);
  if (t.date) return model::parse_naive(*t.date, "%Y-%m-%d");
  return std::nullopt;
}

// Whether the event meets [from, to): it starts before `to` and ends after
// `from` (an event without a readable end lasts no time).
bool meets(const model::GEvent& e, const std::optional<model::Instant>& from, const std::optional<model::Instant>& to) {
  auto start = boundary(e.start);
  if (!start) return true;
  auto end = std::max(boundary(e.end).value_or(*start), *start);
  if (to && !(*start < *to)) return false;
  if (from && end <= *from && !(end == *start && *start >= *from)) return false;
  return true;
}

std::int64_t unix_seconds(const model::Instant& at) { return at.days * 86400 + at.second; }

// The occurrences of `master` within the window (its own time, before the
// zone is applied; a day of slack on both sides), EXDATE and the overridden
// ones left out.
std::vector<icaltimetype> occurrences(icalcomponent* master, const std::vector<icaltimetype>& overridden,
                                      const std::optional<model::Instant>& from,
                                      const std::optional<model::Instant>& to) {
  std::vector<icaltimetype> out;
  icalproperty* start_prop = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  icalproperty* rule_prop = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
  if (!start_prop || !rule_prop) return out;
  icaltimetype start = icalproperty_get_dtstart(start_prop);
  if (icaltime_is_null_time(start)) return out;
  std::vector<icaltimetype> excluded = overridden;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY))
    excluded.push_back(icalproperty_get_exdate(p));

  // The longest the event lasts, so that one begun before the window but
  // still running in it is kept.
  std::int64_t length = 0;
  if (icalproperty* end_prop = icalcomponent_get_first_property(master, ICAL_DTEND_PROPERTY)) {
    icaltimetype end = icalproperty_get_dtend(end_prop);
    length = static_cast<std::int64_t>(icaltime_as_timet(end)) - static_cast<std::int64_t>(icaltime_as_timet(start));
  } else if (icalproperty* d = icalcomponent_get_first_property(master, ICAL_DURATION_PROPERTY)) {
    length = icaldurationtype_as_int(icalproperty_get_duration(d));
  }
  constexpr std::int64_t kSlack = 2 * 86400;
  const std::optional<std::int64_t> lo = from ? std::optional(unix_seconds(*from) - kSlack - std::max<std::int64_t>(length, 0)) : std::nullopt;
  const std::optional<std::int64_t> hi = to ? std::optional(unix_seconds(*to) + kSlack) : std::nullopt;

  struct RecurIteratorFree {
    void operator()(icalrecur_iterator* i) const { icalrecur_iterator_free(i); }
  };
  std::unique_ptr<icalrecur_iterator, RecurIteratorFree> it(
      icalrecur_iterator_new(icalproperty_get_rrule(rule_prop), start));
  if (!it) return out;
  for (int n = 0; n < kMaxOccurrences; ++n) {
    icaltimetype at = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(at)) break;
    // The wall-clock time read as UTC: within a day of the real instant.
    const std::int64_t local = static_cast<std::int64_t>(icaltime_as_timet(at));
    if (hi && local > *hi) break;
    if (lo && local < *lo) continue;
    bool skip = false;
    for (const auto& x : excluded) skip = skip || same_occurrence(x, at);
    if (!skip) out.push_back(at);
  }
  return out;
}

// The master moved to one occurrence: DTSTART there, DTEND as far after it
// as the master's, and no recurrence of its own.
icalcomponent* moved(icalcomponent* master, icaltimetype at) {
  icalcomponent* one = icalcomponent_new_clone(master);
  icalproperty* start_prop = icalcomponent_get_first_property(one, ICAL_DTSTART_PROPERTY);
  const icaltimetype start = icalproperty_get_dtstart(start_prop);
  const char* kind = at.is_date ? "DATE" : "DATE-TIME";
  if (icalproperty* end_prop = icalcomponent_get_first_property(one, ICAL_DTEND_PROPERTY)) {
    icaltimetype end = icalproperty_get_dtend(end_prop);
    icaltimetype shifted = icaltime_add(at, icaltime_subtract(end, start));
    shifted.is_date = end.is_date;
    icalproperty_set_value_from_string(end_prop, time_text(shifted).c_str(), end.is_date ? "DATE" : "DATE-TIME");
  }
  icalproperty_set_value_from_string(start_prop, time_text(at).c_str(), kind);
  for (auto k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY}) remove_all(one, k);
  return one;
}

}  // namespace

std::vector<model::GEvent> instances(std::string_view id, std::string_view text, std::optional<model::Instant> from,
                                     std::optional<model::Instant> to) {
  std::vector<model::GEvent> out;
  const std::string whole(text);
  Component root(icalparser_parse_string(whole.c_str()));
  icalcomponent* cal = root.get();
  if (cal && icalcomponent_isa(cal) != ICAL_VCALENDAR_COMPONENT) cal = nullptr;
  std::vector<icalcomponent*> masters, overrides;
  if (cal)
    for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
      (icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) ? overrides : masters).push_back(c);
  const bool recurring = std::any_of(masters.begin(), masters.end(), [](icalcomponent* c) {
    return icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY) != nullptr;
  });
  if (!recurring && overrides.empty()) {  // a single event, read as it always was
    if (auto e = to_gevent(id, text)) out.push_back(std::move(*e));
    return out;
  }

  std::vector<icaltimetype> overridden;
  for (icalcomponent* c : overrides) {
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    const icaltimetype at = icalproperty_get_recurrenceid(rid);
    overridden.push_back(at);
    icalcomponent* alone = icalcomponent_new_clone(c);
    remove_all(alone, ICAL_RECURRENCEID_PROPERTY);
    auto e = read_alone(cal, alone, fmt::format("{}#{}", id, time_text(at)));
    if (e && (!recurring || meets(*e, from, to))) out.push_back(std::move(*e));
  }
  for (icalcomponent* master : masters) {
    if (!icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY)) {
      auto e = read_alone(cal, icalcomponent_new_clone(master), std::string(id));
      if (e && meets(*e, from, to)) out.push_back(std::move(*e));
      continue;
    }
    for (const icaltimetype& at : occurrences(master, overridden, from, to)) {
      auto e = read_alone(cal, moved(master, at), fmt::format("{}#{}", id, time_text(at)));
      if (e && meets(*e, from, to)) out.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace vrem::calendar::ics
