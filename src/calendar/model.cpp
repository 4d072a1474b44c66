/*
 * Converts calendar entries between two JSON shapes, Google-style event resources and ERP
 * documents, and supplies the date arithmetic and text parsing both directions need. Texts pass
 * through the parsers into a day number plus second of day in UTC, are compared or shifted there,
 * and are formatted again on the way out. `vrem_times` turns a calendar event's times into ERP
 * times, and `google_body` goes the other way, calling `vrem_times` through `same_times` to see
 * whether the times differ at all. Failure is reported as an empty optional or an empty string.
 * The functions share no mutable state; the system clock is read in `now_utc`, which `google_body`
 * falls back on when an ERP start cannot be read.
 */
#include "calendar/model.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::model {
namespace {

using json = nlohmann::json;

using shared::civil::kSecondsPerDay;
// `make_day` refuses years outside these limits before it converts them, and the day limits below
// are derived from the same two years, so both checks agree on the representable range.
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

using shared::civil::days_from_civil;

constexpr std::int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
constexpr std::int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

// `from_unix`, `add_seconds` and `add_days` finish with this check, so a result past either end
// becomes none instead of a day the rest of the code does not expect.
bool day_in_range(std::int64_t days) { return days >= kMinDay && days <= kMaxDay; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_width ASCII digits at pos (greedy).
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& pos, std::size_t max_width) {
  // Stops at the first non-digit or at the width limit, so "%Y%m%d" splits "20240305" into 2024,
  // 03 and 05, while "3-" under a width of 2 gives 3. With the widths of 2 and 4 that `scan`
  // passes, the value cannot overflow.
  std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < text.size() && pos - start < max_width && is_digit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

// Reads exactly `width` digits at pos.
std::optional<std::int64_t> read_fixed(std::string_view text, std::size_t& pos, std::size_t width) {
  // The subtraction is unsigned, so `pos` must not be past the end of the text; otherwise it would
  // wrap to a huge number and the check would pass.
  if (text.size() - pos < width) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!is_digit(text[pos + i])) return std::nullopt;
    value = value * 10 + (text[pos + i] - '0');
  }
  // `pos` moves only once the digits have been checked, so a failed read leaves it where it was.
  pos += width;
  return value;
}

// What `scan` collected. Time fields a format does not name stay 0, so a date-only format gives
// midnight; `has_date` tells a date that was read from the 1970-01-01 defaults.
struct Fields {
  std::int64_t year = 1970;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  bool has_date = false;
};

// Walks the format and the text together: a conversion reads digits, any other character must
// match exactly, and the text must be used up at the end. Numbers may be shorter than their width,
// so "2024-3-5" fits "%Y-%m-%d". A "%" at the very end of the format counts as a literal.
std::optional<Fields> scan(std::string_view text, std::string_view format) {
  Fields f;
  bool y = false, m = false, d = false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      char conv = format[++i];
      std::optional<std::int64_t> v = read_number(text, pos, conv == 'Y' ? 4 : 2);
      if (!v) return std::nullopt;
      switch (conv) {
        case 'Y': f.year = *v; y = true; break;
        case 'm': f.month = *v; m = true; break;
        case 'd': f.day = *v; d = true; break;
        case 'H': f.hour = *v; break;
        case 'M': f.minute = *v; break;
        case 'S': f.second = *v; break;
        default: return std::nullopt;
      }
    } else {
      if (pos >= text.size() || text[pos] != format[i]) return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  // Month and day are not checked here; `make_day` does that, because the last valid day depends
  // on the month and year.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  f.has_date = y && m && d;
  return f;
}

std::optional<Instant> from_fields(const Fields& f) {
  // A format without year, month and day together cannot name an instant, so the defaults are
  // never passed off as a date.
  if (!f.has_date) return std::nullopt;
  std::optional<Day> day = make_day(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  if (!day) return std::nullopt;
  return Instant{day->days, static_cast<std::int32_t>(f.hour * 3600 + f.minute * 60 + f.second), 0};
}

// In UTF-8 the bytes of the form 10xxxxxx continue a character that began earlier.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The pointer refers into `object` and is valid only while that object lives unchanged. A key
// holding JSON null still gives a non-null pointer, so callers test the type as well.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty string all come out as the empty string;
// callers that must tell them apart use `member`.
std::string string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Both spellings of the collection name count as the same collection; a null pointer or a
// non-string does not match.
bool is_kanban(const json* v) {
  return v && v->is_string() && (*v == "kanban_cards" || *v == "kanban-cards");
}

// A signed 64-bit decimal as Rust's integer parsing reads it: an optional
// sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // `std::from_chars` accepts a leading minus but no plus, so the plus is removed by hand. The
  // second test is needed because "+-5" would otherwise be left as "-5" and read as a number.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects a value that does not fit in 64 bits as well as text with anything left after the
  // digits, such as "12a".
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string millis_text(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  // C++ division rounds towards zero, so times before 1970 leave a negative remainder. For -1 ms,
  // `secs` is 0 and `rem` is -1; the correction gives second -1 and 999 ms, that is
  // 1969-12-31T23:59:59.999.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  std::optional<Instant> at = from_unix(secs, static_cast<std::int32_t>(rem * 1'000'000));
  return at ? rfc3339(*at) : std::string();
}

}  // namespace

// --- Clock and arithmetic -------------------------------------------------------

Instant now_utc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  // Dereferenced without a check: a 64-bit count of nanoseconds spans only about 292 years either
  // side of 1970, well inside the supported days, and `rem` has just been made non-negative.
  return *from_unix(secs, static_cast<std::int32_t>(rem));
}

Day today_utc() { return Day{now_utc().days}; }

std::optional<Day> make_day(std::int64_t year, unsigned month, unsigned day) {
  // Only a coarse check, which also keeps the conversion below within known limits; a day such as
  // 31 April passes it and is caught by converting back.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(year, month, day);
  // A day past the month's end lands in the next month.
  if (shared::civil::civil_from_days(days) != shared::civil::Date{year, month, day}) return std::nullopt;
  // Reached only when the conversion back gives the same date: 2023-02-30 would come back as
  // 2023-03-02 and be refused.
  return Day{days};
}

std::optional<Instant> from_unix(std::int64_t seconds, std::int32_t nanos) {
  if (nanos < 0 || nanos > 999'999'999) return std::nullopt;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rem = seconds % kSecondsPerDay;
  // Keeps the second of the day in 0..86399 for times before 1970: -1 becomes day -1, second
  // 86399. `nanos` counts forward from that second, even for negative times.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  if (!day_in_range(days)) return std::nullopt;
  return Instant{days, static_cast<std::int32_t>(rem), nanos};
}

std::optional<Instant> add_seconds(Instant at, std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  // With `at.second` in 0..86399 the sum lies between -86399 and 172798, so one correction by a
  // day is enough. Taking 7200 seconds from 01:00 gives -3600, which becomes 82800 (23:00) on the
  // day before.
  std::int64_t rem = seconds % kSecondsPerDay + at.second;
  // |days| <= 1.07e14, far from overflowing next to a representable day.
  days += at.days;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  } else if (rem >= kSecondsPerDay) {
    rem -= kSecondsPerDay;
    ++days;
  }
  if (!day_in_range(days)) return std::nullopt;
  return Instant{days, static_cast<std::int32_t>(rem), at.nanos};
}

std::optional<Day> add_days(Day day, std::int64_t days) {
  // Bounds the step before the addition, so an extreme count cannot overflow; no step longer than
  // the whole range could join two valid days anyway.
  if (days > kMaxDay - kMinDay || days < kMinDay - kMaxDay) return std::nullopt;
  std::int64_t result = day.days + days;
  if (!day_in_range(result)) return std::nullopt;
  return Day{result};
}

// --- Text forms -----------------------------------------------------------------

std::optional<Instant> parse_naive(std::string_view text, std::string_view format) {
  // The text carries no zone, so its fields are taken as UTC. None comes back both for text that
  // does not fit the format and for a date that does not exist.
  std::optional<Fields> f = scan(text, format);
  if (!f) return std::nullopt;
  return from_fields(*f);
}

std::optional<Day> parse_day(std::string_view text, std::string_view format) {
  // The format may hold time fields; they must still be valid, but are then dropped.
  std::optional<Instant> at = parse_naive(text, format);
  if (!at) return std::nullopt;
  return Day{at->days};
}

// Unlike `scan`, this wants fixed widths and an explicit "Z" or numeric offset. Text without an
// offset gives none, which lets `instant` go on to the formats without a zone.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_fixed(text, pos, 4);
  // The bounds test comes before `text[pos++]` and short-circuits it, so the text is never read
  // past its end; the same pattern repeats for each separator.
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = read_fixed(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = read_fixed(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  char sep = text[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto hour = read_fixed(text, pos, 2);
  if (!hour || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  auto minute = read_fixed(text, pos, 2);
  if (!minute || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  auto second = read_fixed(text, pos, 2);
  if (!second) return std::nullopt;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit weighs a tenth of the one before, so ".5" gives 500,000,000. After nine digits
    // `scale` is 0 and further digits add nothing: longer fractions are cut, not rounded, and
    // `nanos` stays below one second.
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  char z = text[pos++];
  if (z == 'Z' || z == 'z') {
    offset = 0;
  } else if (z == '+' || z == '-') {
    auto oh = read_fixed(text, pos, 2);
    if (!oh || pos >= text.size() || text[pos++] != ':') return std::nullopt;
    auto om = read_fixed(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // A leap second written as 60 is refused, because a stored second of day must stay below 86400.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::optional<Day> d = make_day(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (!d) return std::nullopt;
  Instant local{d->days, static_cast<std::int32_t>(*hour * 3600 + *minute * 60 + *second), nanos};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00 at -03:00 has
  // offset -10800 and becomes 13:00 UTC. `add_seconds` carries into the neighbouring day where
  // needed.
  return add_seconds(local, -offset);
}

std::string format_instant(Instant at, std::string_view format) {
  const shared::civil::Date ymd = shared::civil::civil_from_days(at.days);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      switch (format[++i]) {
        case 'Y': {
          auto y = ymd.year;
          // Years outside 0..9999 get a sign, so they cannot be mistaken for a four-digit year:
          // 12345 is written "+12345" and -5 is written "-0005".
          out += y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
          break;
        }
        case 'm': out += fmt::format("{:02}", ymd.month); break;
        case 'd': out += fmt::format("{:02}", ymd.day); break;
        case 'H': out += fmt::format("{:02}", at.second / 3600); break;
        case 'M': out += fmt::format("{:02}", at.second / 60 % 60); break;
        case 'S': out += fmt::format("{:02}", at.second % 60); break;
        // An unknown conversion is copied with its percent sign, where `scan` would fail on it.
        default: out += '%'; out += format[i]; break;
      }
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string format_day(Day day, std::string_view format) {
  return format_instant(Instant{day.days, 0, 0}, format);
}

std::string rfc3339(Instant at) {
  std::string out = format_instant(at, "%Y-%m-%dT%H:%M:%S");
  if (at.nanos != 0) {
    // Uses the shortest of 3, 6 or 9 fraction digits that loses nothing: 500,000,000 ns gives
    // ".500" and 1,500 ns gives ".000001500". A whole second gets no fraction.
    if (at.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", at.nanos / 1'000'000);
    } else if (at.nanos % 1000 == 0) {
      out += fmt::format(".{:06}", at.nanos / 1000);
    } else {
      out += fmt::format(".{:09}", at.nanos);
    }
  }
  out += "+00:00";
  return out;
}

// Reads only the first ten bytes, so "2024-03-15T10:00" gives 15 March whatever follows. The text
// is refused when the cut would fall inside a UTF-8 character. Shorter forms such as "2024-3-5"
// are too short and give none.
std::optional<Day> leading_day(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  if (text.size() > 10 && is_continuation(static_cast<unsigned char>(text[10]))) return std::nullopt;
  return parse_day(text.substr(0, 10), "%Y-%m-%d");
}

// --- Readers of ERP values ------------------------------------------------------

std::string oid(const json& value) {
  // An id may be a plain string or an object with "$oid". Anything else gives an empty string,
  // which `read_event` treats as no id.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    const json* id = member(value, "$oid");
    if (id && id->is_string()) return id->get<std::string>();
  }
  return {};
}

std::string date_str(const json* value) {
  if (!value) return {};
  // Strings, here and under "$date", are returned unchecked; only the numeric forms are turned
  // into RFC 3339 text, from milliseconds since 1970.
  if (value->is_string()) return value->get<std::string>();
  const json* d = member(*value, "$date");
  if (!d) return {};
  if (d->is_string()) return d->get<std::string>();
  if (d->is_object()) {
    const json* n = member(*d, "$numberLong");
    if (!n || !n->is_string()) return {};
    std::optional<std::int64_t> ms = parse_i64(n->get_ref<const std::string&>());
    return ms ? millis_text(*ms) : std::string();
  }
  // The JSON library's `is_number_integer` is also true for unsigned values, so those are excluded
  // here and handled below, where they are checked before the conversion to a signed type could
  // wrap.
  if (d->is_number_integer() && !d->is_number_unsigned()) return millis_text(d->get<std::int64_t>());
  if (d->is_number_unsigned()) {
    auto u = d->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return millis_text(static_cast<std::int64_t>(u));
  }
  return {};
}

std::optional<Instant> instant(std::string_view text) {
  text = shared::text::trim_unicode(text);
  if (text.empty()) return std::nullopt;
  // Goes from the most precise form to the least. The last step accepts any text that starts with
  // a valid date, so "2024-03-15 10:00", which fits none of the earlier forms, gives midnight of
  // that day.
  if (auto at = parse_rfc3339(text)) return at;
  if (auto at = parse_naive(text, "%Y-%m-%dT%H:%M:%S")) return at;
  if (auto at = parse_naive(text, "%Y-%m-%dT%H:%M")) return at;
  if (auto day = leading_day(text)) return Instant{day->days, 0, 0};
  return std::nullopt;
}

// --- Records --------------------------------------------------------------------

GTime gtime(const json* boundary) {
  // "date" and "dateTime" are read independently and may both be set; `vrem_times` looks at the
  // date first.
  GTime t;
  if (!boundary || !boundary->is_object()) return t;
  if (const json* d = member(*boundary, "date"); d && d->is_string()) t.date = d->get<std::string>();
  if (const json* d = member(*boundary, "dateTime"); d && d->is_string()) t.date_time = d->get<std::string>();
  // An empty zone counts as none, so the fallback between start and end zones in `google_body`
  // works and no empty "timeZone" is written.
  if (const json* z = member(*boundary, "timeZone"); z && z->is_string() && !z->get_ref<const std::string&>().empty())
    t.time_zone = z->get<std::string>();
  return t;
}

GEvent GEvent::from_json(const json& resource) {
  // Reading never fails: missing or mistyped members leave empty strings, so the caller has to
  // check whatever it depends on, such as `id`.
  GEvent e;
  e.id = string_member(resource, "id");
  e.status = string_member(resource, "status");
  e.summary = string_member(resource, "summary");
  e.description = string_member(resource, "description");
  e.start = gtime(member(resource, "start"));
  e.end = gtime(member(resource, "end"));
  e.updated = string_member(resource, "updated");
  if (const json* ext = member(resource, "extendedProperties")) {
    if (const json* priv = member(*ext, "private")) {
      // An empty id leaves `vrem_id` unset, so an event does not appear linked to an ERP event
      // with no id.
      if (const json* id = member(*priv, "vremEventId"); id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        e.vrem_id = id->get<std::string>();
      }
    }
  }
  e.location = string_member(resource, "location");
  e.html_link = string_member(resource, "htmlLink");
  e.etag = string_member(resource, "etag");
  return e;
}

namespace {

// Every field but `raw`.
std::optional<VremEvent> read_event(const json& doc) {
  const json* id = member(doc, "_id");
  if (!id) return std::nullopt;
  VremEvent e;
  e.id = oid(*id);
  if (e.id.empty()) return std::nullopt;

  // Keeps the ids unique and in the order found, the directly linked card first, because one card
  // may be named both by "linked_doc_id" and in "ref_lookup_config".
  auto add_card = [&e](std::string card) {
    if (card.empty()) return;
    for (const auto& c : e.card_ids) {
      if (c == card) return;
    }
    e.card_ids.push_back(std::move(card));
  };
  if (is_kanban(member(doc, "linked_collection"))) {
    if (const json* linked = member(doc, "linked_doc_id")) add_card(oid(*linked));
  }
  if (const json* refs = member(doc, "ref_lookup_config"); refs && refs->is_array()) {
    for (const json& ref : *refs) {
      if (!is_kanban(member(ref, "collection_name"))) continue;
      const json* ids = member(ref, "doc_ids");
      if (!ids || !ids->is_array()) continue;
      for (const json& v : *ids) {
        if (v.is_string()) {
          add_card(v.get<std::string>());
        } else if (v.is_object()) {
          if (const json* o = member(v, "$oid"); o && o->is_string()) add_card(o->get<std::string>());
        }
      }
    }
  }

  e.name = string_member(doc, "name");
  const json* detail = member(doc, "event");
  const json* inner_description = detail ? member(*detail, "description") : nullptr;
  // A string inside "event" wins even when empty; the outer description is used only when the
  // inner one is missing or not a string.
  if (inner_description && inner_description->is_string()) {
    e.description = inner_description->get<std::string>();
  } else {
    e.description = string_member(doc, "description");
  }
  if (detail) {
    e.start = string_member(*detail, "start");
    e.end = string_member(*detail, "end");
    if (const json* a = member(*detail, "all_day"); a && a->is_boolean()) e.all_day = a->get<bool>();
  }
  if (const json* by = member(doc, "document_created_by")) e.created_by = oid(*by);
  e.updated = date_str(member(doc, "register_update_date"));
  // Also taken when the update date is present but unreadable, since `date_str` returns an empty
  // string in both cases.
  if (e.updated.empty()) e.updated = date_str(member(doc, "register_date"));
  if (const json* t = member(doc, "is_trash"); t && t->is_boolean()) e.is_trash = t->get<bool>();
  return e;
}

}  // namespace

std::optional<VremEvent> VremEvent::from_doc(const json& doc) {
  auto e = read_event(doc);
  // `doc` is copied only after the reading succeeded, so a document without a usable id costs no
  // copy.
  if (e) e->raw = doc;
  return e;
}

std::optional<VremEvent> VremEvent::from_doc(json&& doc) {
  auto e = read_event(doc);
  // The move has to come after `read_event`, which still reads `doc`. When the reading fails, the
  // caller's document is left untouched.
  if (e) e->raw = std::move(doc);
  return e;
}

bool VremEvent::in_scope(std::string_view user_id, const std::vector<std::string>& cards) const {
  // An empty user id must not match, or it would claim the events whose creator is unknown and
  // therefore also empty.
  if (!user_id.empty() && user_id == created_by) return true;
  for (const auto& mine : card_ids) {
    for (const auto& other : cards) {
      if (mine == other) return true;
    }
  }
  return false;
}

// --- Conversions ----------------------------------------------------------------

VremTimes vrem_times(const GEvent& event) {
  std::optional<Day> s = event.start.date ? leading_day(*event.start.date) : std::nullopt;
  if (s) {
    std::optional<Day> e = event.end.date ? leading_day(*event.end.date) : std::nullopt;
    if (!e) e = add_days(*s, 1);
    Day last = *s;
    if (e) {
      // The calendar's end day is exclusive and the ERP's last day inclusive, hence the step back:
      // 2024-03-15 to 2024-03-18 gives a last day of 2024-03-17. An end on or before the start
      // gives a one-day event.
      if (std::optional<Day> before = add_days(*e, -1); before && *before > *s) last = *before;
    }
    return VremTimes{format_day(*s, "%Y-%m-%dT00:00:00Z"), format_day(last, "%Y-%m-%dT00:00:00Z"), true};
  }
  std::optional<Instant> start = event.start.date_time ? instant(*event.start.date_time) : std::nullopt;
  std::optional<Instant> end = event.end.date_time ? instant(*event.end.date_time) : std::nullopt;
  // An event without a readable start is never placed at the current time:
  // it starts where it ends, or has no times at all.
  if (!start && !end) return VremTimes{"", "", false};
  Instant st = start ? *start : *end;
  // A missing or unreadable end becomes one hour after the start; the next line falls back to the
  // start itself if that hour would leave the supported range.
  if (!end) end = add_seconds(st, 3600);
  if (!end) end = st;
  return VremTimes{format_instant(st, "%Y-%m-%dT%H:%M:%SZ"), format_instant(*end, "%Y-%m-%dT%H:%M:%SZ"), false};
}

json vrem_event_detail(const json* stored, const GEvent& event) {
  VremTimes times = vrem_times(event);
  json detail = json::object();
  if (stored) {
    // Starts from the stored "event" object so that its other keys survive; only the four keys
    // below are overwritten.
    if (const json* e = member(*stored, "event"); e && e->is_object()) detail = *e;
  }
  detail["start"] = times.start;
  detail["end"] = times.end;
  detail["all_day"] = times.all_day;
  detail["description"] = event.description;
  return detail;
}

namespace {

// Whether the ERP times of an event are those the calendar event gives the
// ERP: the same kind, the same days of an all-day event, the same instants of
// a timed one. Unreadable times are never the same.
bool same_times(const VremEvent& event, const GEvent& current) {
  // Compares in the ERP's form, after `vrem_times` has turned the exclusive end day into an
  // inclusive one, so both sides count days alike.
  const VremTimes theirs = vrem_times(current);
  if (theirs.all_day != event.all_day) return false;
  auto same = [&](const std::string& ours, const std::string& other) {
    if (event.all_day) {
      std::optional<Day> a = leading_day(ours), b = leading_day(other);
      return a && b && *a == *b;
    }
    std::optional<Instant> a = instant(ours), b = instant(other);
    return a && b && *a == *b;
  };
  return same(event.start, theirs.start) && same(event.end, theirs.end);
}

}  // namespace

json google_body(const VremEvent& event, const GEvent* current) {
  json start = json::object();
  json end = json::object();
  if (event.all_day) {
    std::optional<Day> s = leading_day(event.start);
    Day first = s ? *s : today_utc();
    std::optional<Day> e = leading_day(event.end);
    // Reverses the step in `vrem_times`: an inclusive last day of 2024-03-17 is sent as the
    // exclusive end 2024-03-18. An unreadable end, or one before the start, gives a single day.
    Day last = e && *e > first ? *e : first;
    std::optional<Day> after = add_days(last, 1);
    start["date"] = format_day(first, "%Y-%m-%d");
    end["date"] = format_day(after ? *after : last, "%Y-%m-%d");
  } else {
    std::optional<Instant> s = instant(event.start);
    Instant first = s ? *s : now_utc();
    std::optional<Instant> e = instant(event.end);
    // An end that is missing, equal to the start or before it is replaced by one hour after the
    // start, so the event sent has a positive length.
    if (!e || !(*e > first)) e = add_seconds(first, 3600);
    if (!e) e = first;
    start["dateTime"] = rfc3339(first);
    end["dateTime"] = rfc3339(*e);
    if (current) {
      // The times are written as UTC instants, so the zone names come from the current calendar
      // event. Each boundary prefers its own zone and borrows the other's when it has none.
      const std::optional<std::string>& zone = current->start.time_zone ? current->start.time_zone : current->end.time_zone;
      if (zone) start["timeZone"] = *zone;
      if (const auto& own = current->end.time_zone ? current->end.time_zone : zone) end["timeZone"] = *own;
    }
  }
  json body = json::object();
  body["summary"] = event.name;
  body["description"] = event.description;
  // When the current event already has these times, both keys are left out of the body, so a
  // change of name or description alone carries no times. A new event has no `current` and always
  // gets both.
  if (!current || !same_times(event, *current)) {
    body["start"] = std::move(start);
    body["end"] = std::move(end);
  }
  // Stores the ERP id under the key that `GEvent::from_json` reads into `vrem_id`, which is how
  // the two records are matched again later.
  body["extendedProperties"] = {{"private", {{"vremEventId", event.id}}}};
  return body;
}

}  // namespace vrem::calendar::model
