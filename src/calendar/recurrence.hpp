// The calendar view's walk of a resource: its events between two instants,
// recurring events expanded into their instances as RFC 5545 reads them,
// within a bound on the work and the events of each resource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "calendar/model.hpp"

namespace vrem::calendar::ics {

// What one view lets each resource it reads walk and give. Every resource
// has the same share, whatever the others spent, so that no resource can
// hide or displace another's events.
struct ViewBudget {
  std::size_t events = 5'000;   // events one resource gives at most: its earliest
  std::int64_t steps = 100'000; // occurrences of recurrence rules one resource walks at most
  bool cut = false;             // set once something was left out for the budget
  std::size_t unreadable = 0;   // events left out because their start does not read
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
// event without a readable start is never given, and counts in
// `budget.unreadable`. The budget bounds the work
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

}  // namespace vrem::calendar::ics
