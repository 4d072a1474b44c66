// iCalendar (RFC 5545) text layer of the CalDAV mode: reads the VEVENT of a
// calendar resource into a `GEvent`, writes a whole resource for a new event,
// and patches an existing resource so that only the properties this system
// owns change while every other line stays exactly as it stands.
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
// What one view lets each resource it reads walk and give. Every resource
// has the same share, whatever the others spent, so that no resource can
// hide or displace another's events.
struct ViewBudget {
  std::size_t events = 5'000;   // events one resource gives at most: its earliest
  std::int64_t steps = 100'000; // occurrences of recurrence rules one resource walks at most
  bool cut = false;             // set once something was left out for the budget
};
// The events a resource shows between `from` and `to` (none: no bound),
// recurring events expanded into their instances, each given to `sink` (the
// event lives for that call only). A VEVENT that carries "RECURRENCE-ID" (a
// server's expanded answer, or an overriding instance) is one instance with
// its own start, end and summary, its id `id` + "#" + the RECURRENCE-ID value.
// A master with "RRULE" or "RDATE" is expanded here as RFC 5545 reads it: the
// times in the zone of their TZID (an IANA name by the system's zone data,
// another by the resource's VTIMEZONE), the walk started at the window, its
// "EXDATE" dates and the instances that overrides replace left out, each
// instance lasting the master's exact span, its id `id` + "#" + its start as
// the series writes it. Any other resource gives what `to_gevent` reads. An
// event without a readable start is never given. The budget bounds the work
// and the events: the resource's earliest `budget.events` instances are
// given, in time order; what it leaves out sets `budget.cut`. The
// resource's VTIMEZONEs are read within an allowance of their own; a time
// that a zone cannot place within it is left out (never shown at another
// time) and sets `budget.cut` too.
void each_instance(std::string_view id, std::string_view text, std::optional<model::Instant> from,
                   std::optional<model::Instant> to, ViewBudget& budget,
                   const std::function<void(const model::GEvent&)>& sink);
// The same, collected, with a budget of its own.
std::vector<model::GEvent> instances(std::string_view id, std::string_view text, std::optional<model::Instant> from,
                                     std::optional<model::Instant> to);
// The event body's "/extendedProperties/private/vremEventId" when a non-empty string.
std::optional<std::string> vrem_id_of(const nlohmann::json& body);
// "SUMMARY", "DESCRIPTION", "DTSTART" and "DTEND" of an event body, in that order.
std::vector<std::string> owned_lines(const nlohmann::json& body);
// A whole VCALENDAR with one VEVENT for a new event.
std::string new_resource(std::string_view uid, const nlohmann::json& body, model::Instant now);
// The resource with the owned properties of its first VEVENT replaced by the
// body's; every other line is kept unchanged. A resource whose first VEVENT
// is never closed comes back unchanged (refolded): removing its owned lines
// with nowhere to put the new ones would leave an event without times.
std::string patch_resource(std::string_view text, const nlohmann::json& body);

}  // namespace vrem::calendar::ics
