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
#include "calendar/recurrence.hpp"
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

// One CalDAV view, calendar by calendar: the events its resources show in the
// window, as the view draws them (recurring events as their instances,
// cancelled ones left out), within `view_budget` in all. What the bound
// leaves out never depends on the order in which calendars and resources
// come: each resource keeps its earliest instances, and the bound is shared
// out so that the resources with the most instances are cut first (every
// resource's first instance goes before any resource's second, and so on;
// of instances of the same rank, the earlier ones).
class DavView {
 public:
  DavView();
  // The resources (href, iCalendar text) of one calendar of the view.
  void add(std::string_view calendar_id, const std::vector<std::pair<std::string, std::string>>& resources,
           std::optional<model::Instant> from, std::optional<model::Instant> to, std::string_view web_url);
  // Whether something was left out for the bound.
  bool cut() const { return cut_; }
  // How many events were left out because their start does not read.
  std::size_t unreadable() const { return budget_.unreadable; }
  // The events kept: calendars and resources in the order they came, each
  // resource's instances in time order.
  std::vector<shared::calendar::GoogleEvent> take();

 private:
  struct Kept {
    std::size_t rank = 0;      // the instance's place among its resource's
    std::size_t resource = 0;  // the resource's place in the view
    shared::calendar::GoogleEvent event;
  };
  void trim();

  ics::ViewBudget budget_;
  std::size_t bound_;
  std::size_t resources_ = 0;
  std::vector<Kept> kept_;
  bool cut_ = false;
};

// The dedicated calendar's id and the account's calendars (a created one at
// the end): the listed calendar with `calendar_id`, else the first one the
// user owns named `name`, else a new calendar of that name.
asio::awaitable<google_api::ApiResult<std::pair<std::string, std::vector<GoogleCalendar>>>> ensure_dedicated(
    const google_api::CalendarApi& api, std::string token, std::string calendar_id, std::string name);

}  // namespace vrem::calendar::service
