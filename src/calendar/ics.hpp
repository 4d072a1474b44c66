// iCalendar (RFC 5545) text layer of the CalDAV mode: reads the VEVENT of a
// calendar resource into a `GEvent` and writes a whole resource for a new
// event. The calendar view's walk of a resource is in recurrence.hpp, the
// patcher of an existing resource in patch.hpp.
//
// Pure functions of text and JSON values: no I/O, no state, no failures.
// Input is taken as bytes; text that is not UTF-8 is carried through as it is
// (a stray byte counts as one character when folding).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/model.hpp"

namespace vrem::calendar::ics {

// (parameter name in ASCII upper case, value without surrounding quotes), in line order.
using Params = std::vector<std::pair<std::string, std::string>>;

// One content line cut into its name, parameters and raw (still escaped) value.
struct Prop {
  std::string name;  // ASCII upper case
  Params params;
  std::string value;
  bool operator==(const Prop&) const = default;
};

// The properties the writer produces and the patcher replaces ("UID" and
// "DTSTAMP" are written by `new_resource` only).
inline constexpr std::string_view kVremIdProperty = "X-VREM-EVENT-ID";
inline constexpr std::string_view kProdId = "PRODID:-//Vrem//Vrem Client//PT";

// Content lines of a resource: cut at LF, one trailing CR dropped, empty
// pieces dropped, continuation lines (space or tab) joined to the line before.
std::vector<std::string> unfold(std::string_view text);
// None when the line has no ":". The name and parameters end at the first
// ":" outside double quotes, and parameters at a ";" outside them (RFC 5545
// section 3.1): a quoted value may hold ":", ";" and ",". A value's quotes
// are not its own.
std::optional<Prop> split_prop(std::string_view line);
// TEXT value to plain text: "\n" and "\N" give a line feed, a backslash
// before anything else gives that character; a trailing backslash is dropped.
std::string unescape(std::string_view value);
// Plain text to TEXT value: backslash, ";" and "," escaped, CR LF and LF as "\n".
std::string escape(std::string_view text);
// Each line ended by CR LF; physical lines of at most 75 octets, continuation
// lines begin with one space, and no character is ever split.
std::string fold(const std::vector<std::string>& lines);
// DATE ("VALUE=DATE" or 8 bytes) gives `date`; a DATE-TIME in UTC ("Z"), in
// the zone of "TZID", or floating (read as UTC) gives `date_time`; anything
// unreadable gives neither. A local time skipped by a zone's clock change
// takes the offset in force before the gap (RFC 5545 section 3.3.5); one that
// occurs twice, the earlier instant.
model::GTime parse_time(const Params& params, std::string_view value);
// "P" followed by D/W date designators and, after "T", H/M/S time designators;
// none for a value that does not begin with "P" or whose total does not fit.
std::optional<std::chrono::seconds> parse_duration(std::string_view value);
// The first VEVENT without "RECURRENCE-ID" as a calendar event with the given
// id; none when the resource holds no complete one. Its times are read as the
// view reads them: in an IANA zone, or in the resource's own VTIMEZONE of
// that name; a DURATION's days on the start's wall clock.
std::optional<model::GEvent> to_gevent(std::string_view id, std::string_view text);
// The event body's "/extendedProperties/private/vremEventId" when a non-empty string.
std::optional<std::string> vrem_id_of(const nlohmann::json& body);
// "SUMMARY", "DESCRIPTION", "DTSTART" and "DTEND" of an event body, in that order.
std::vector<std::string> owned_lines(const nlohmann::json& body);
// A whole VCALENDAR with one VEVENT for a new event.
std::string new_resource(std::string_view uid, const nlohmann::json& body, model::Instant now);

}  // namespace vrem::calendar::ics
