#include "calendar/patch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <date/tz.h>

#include "calendar/ics.hpp"
#include "calendar/ics_detail.hpp"
#include "calendar/tzif.hpp"
#include "calendar/zones.hpp"
#include "shared/text.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;
using model::Instant;
using namespace detail;

// The wall-clock seconds that write the UTC second `utc` in a zone so that
// the reader gives `utc` back: an IANA zone by the system's zone data (its
// file's footer rule past the listed changes), else a zone the resource
// defines. None when the zone is neither, when the reader cannot follow it,
// or when the instant has no wall time of its own there (the second pass of
// an hour repeated when summer time ends, which the reader takes as the first).
std::optional<std::int64_t> wall_in(const std::string& tzid, std::int64_t utc, Zones& zones) {
  std::vector<std::int64_t> offsets;
  if (const date::time_zone* zone = iana_zone(tzid)) {
    try {
      const std::int64_t offset = zone->get_info(date::sys_seconds{std::chrono::seconds{utc}}).offset.count();
      offsets.push_back(offset);
      if (auto beyond = tzif::beyond_listed(zone->name(), utc + offset)) offsets.push_back(beyond->offset);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else if (DefinedZone* defined = zones.find(tzid)) {
    std::int64_t steps = Zones::kAllowance;
    if (std::optional<std::int32_t> offset = offset_at(*defined, utc, steps)) offsets.push_back(*offset);
  }
  for (std::int64_t offset : offsets) {
    const std::int64_t wall = utc + offset;
    std::optional<Instant> local = model::from_unix(wall, 0);
    std::optional<Instant> back = local ? zoned(*local, &tzid, &zones) : std::nullopt;
    if (back && back->days * kDaySeconds + back->second == utc) return wall;
  }
  return std::nullopt;
}

// The DTSTART or DTEND line of a body's boundary, written in the form of the
// event's DTSTART line `like` (none: the event had none). A DATE is written
// as a DATE. A DATE-TIME keeps `like`'s zone: in a zone the resource can read
// (IANA, or its own VTIMEZONE) it is that zone's wall time under `like`'s
// parameters, TZID included as written; floating, it stays floating, at the
// wall time the reader gives the instant. After a UTC time, a DATE, or a zone
// that cannot be read or cannot say the instant, it is written in UTC.
void zoned_time_line(std::vector<std::string>& lines, const json& body, const char* key, std::string_view name,
                     const std::string* like, Zones& zones) {
  const json* boundary = member(body, key);
  const json* dt = boundary ? member(*boundary, "dateTime") : nullptr;
  const json* d = boundary ? member(*boundary, "date") : nullptr;
  std::optional<Instant> at;
  if (!(d && d->is_string()) && dt && dt->is_string()) at = model::parse_rfc3339(dt->get_ref<const std::string&>());
  std::optional<Prop> form = at && like ? split_prop(*like) : std::nullopt;
  if (!form) return time_line(lines, body, key, name);
  const std::string_view value = shared::text::trim_unicode(form->value);
  const std::string* kind = first_param(form->params, "VALUE");
  if ((kind && *kind == "DATE") || value.size() == 8 || value.empty() || value.back() == 'Z' ||
      !model::parse_naive(value, "%Y%m%dT%H%M%S")) {
    return time_line(lines, body, key, name);
  }
  const std::int64_t utc = at->days * kDaySeconds + at->second;
  std::optional<std::int64_t> wall = utc;  // floating: read as UTC
  if (const std::string* tzid = first_param(form->params, "TZID")) wall = wall_in(*tzid, utc, zones);
  std::optional<Instant> local = wall ? model::from_unix(*wall, 0) : std::nullopt;
  if (!local) return time_line(lines, body, key, name);
  // `like`'s parameters as written (quotes included), under the new name.
  const std::string_view head = std::string_view(*like).substr(0, head_end(*like));
  const std::size_t params = head.find(';');
  lines.push_back(std::string(name) + std::string(params == std::string_view::npos ? "" : head.substr(params)) + ":" +
                  model::format_instant(*local, "%Y%m%dT%H%M%S"));
}

}  // namespace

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
  // New times take the form of the event's own DTSTART (the last one, as the
  // reader takes it), read with the resource's zones.
  const std::string* like = nullptr;
  {
    int nested = 0;
    for (auto it = first_begin + 1; it != first_end; ++it) {
      std::optional<Prop> prop = split_prop(*it);
      if (prop && !inside_nested(*prop, nested) && prop->name == "DTSTART") like = &*it;
    }
  }
  std::vector<std::string> inserted;
  {
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    Zones defined;
    define_zones(views, defined);
    json rest = body;  // summary and description, written as `owned_lines` writes them
    if (rest.is_object()) {
      rest.erase("start");
      rest.erase("end");
    }
    inserted = owned_lines(rest);
    zoned_time_line(inserted, body, "start", "DTSTART", like, defined);
    zoned_time_line(inserted, body, "end", "DTEND", like, defined);
  }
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

}  // namespace vrem::calendar::ics
