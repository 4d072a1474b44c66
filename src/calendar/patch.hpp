// Rewrites an existing calendar resource for an event pushed from the ERP:
// only the properties this system owns change, and every other line of the
// resource stays exactly as it stands.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace vrem::calendar::ics {

// What a resource whose structure the patcher cannot follow answers.
inline constexpr const char* kUnfollowable =
    "O evento está gravado na agenda numa forma que o Vrem não consegue alterar; nada foi mudado nele.";

// What a move answers that the series' recurrence rule cannot follow: its
// BY parts cannot name the same instances on their new days and times.
inline constexpr const char* kRuleCannotMove =
    "A repetição do evento não consegue ser levada para o novo dia ou horário sem mudar as suas datas; nada foi mudado "
    "nele.";

// The resource with the owned properties of its event replaced by the
// body's: the VEVENT that `to_gevent` reads, the first one that is no
// override. When the body moves the event, its series moves with it: every
// EXDATE and RDATE, and every RECURRENCE-ID of its overrides, by the same
// span of the series' wall clock (its DTSTART's zone), each value in its own
// form; an override that stood where its occurrence stood moves too, one
// moved on its own keeps its times. Its recurrence rules move too: UNTIL by
// the same span in its own form, and the weekdays, days of the month and of
// the year, weeks, months, hours, minutes and seconds its BY parts name by
// what the start's moved, so that the series keeps exactly its instances,
// each the same span later. A series that lasts by DURATION keeps it while
// the body keeps its length. Every other line is kept unchanged.
//
// Fails with kUnfollowable, and nothing is to be written, when the resource
// holds no such event, when a VEVENT or a component inside one (a VALARM)
// is never closed, is closed under another name or holds a VEVENT, or when a
// move cannot be carried to every time of its series (a value that does not
// read, a time the zone cannot place). Fails with kRuleCannotMove, and
// nothing is to be written, when a moved rule would not give the old
// instances moved (an nth weekday moved off its week, a day past a month's
// end, a BYSETPOS over moved days), as walking both rules over the series,
// or over a century where it has no end, shows.
Result<std::string> patch_resource(std::string_view text, const nlohmann::json& body);

}  // namespace vrem::calendar::ics
