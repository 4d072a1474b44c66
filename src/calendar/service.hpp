// The calendar's rules shared by the commands: which calendars may never be
// the dedicated one, how the listed calendars are marked and ordered, which
// calendars the view draws, and finding or creating the dedicated calendar
// of a Calendar API connection.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/google_api.hpp"
#include "calendar/ics.hpp"
#include "calendar/store.hpp"
#include "shared/calendar.hpp"

namespace vrem::calendar::service {

using shared::calendar::GoogleCalendar;

// The refusal text when the calendar is the account's primary one (its id is
// the address, ASCII case aside) or a Classroom one (id beginning "classroom").
std::optional<std::string> unfit_for_vrem(std::string_view calendar_id, std::string_view email);

// `dedicated` and `shown` set from the profile; the dedicated calendar first,
// the others in their order.
std::vector<GoogleCalendar> mark(std::vector<GoogleCalendar> calendars, const CalProfile& profile);

// The profile's shown ids in order, without the dedicated calendar's.
std::vector<std::string> layer_ids(const CalProfile& profile);

// The budget of one calendar view: at most as many events as a Calendar API
// listing holds (kMaxPages pages of kPageSize), over all its calendars.
ics::ViewBudget view_budget();

// The events that one CalDAV calendar's resources (href, iCalendar text) show
// in the window, as the view draws them: recurring events as their instances,
// cancelled ones left out, in the resources' order, within what `budget`
// still allows (the events past it are left out and mark it cut).
std::vector<shared::calendar::GoogleEvent> dav_layer(std::string_view calendar_id,
                                                     const std::vector<std::pair<std::string, std::string>>& resources,
                                                     std::optional<model::Instant> from,
                                                     std::optional<model::Instant> to, std::string_view web_url,
                                                     ics::ViewBudget& budget);

// The dedicated calendar's id and the account's calendars (a created one at
// the end): the listed calendar with `calendar_id`, else the first one the
// user owns named `name`, else a new calendar of that name.
asio::awaitable<google_api::ApiResult<std::pair<std::string, std::vector<GoogleCalendar>>>> ensure_dedicated(
    const google_api::CalendarApi& api, std::string token, std::string calendar_id, std::string name);

}  // namespace vrem::calendar::service
