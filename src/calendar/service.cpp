/*
 * Applies the profile's choices to calendar lists and bounds the events of a CalDAV view. In
 * DavView, `add` gives each instance a rank within its resource and collects it, `trim` cuts the
 * collection back to the bound, and `take` does the last cut and restores the order of arrival.
 * One `budget_` serves all the `add` calls, so a limit lowered by one call holds for the resources
 * read after it.
 */
#include "calendar/service.hpp"

#include <algorithm>
#include <tuple>

#include "shared/text.hpp"

namespace vrem::calendar::service {

// The address matches in either ASCII case, the "classroom" prefix only in lower case; nullopt
// means that the calendar may be used.
std::optional<std::string> unfit_for_vrem(std::string_view calendar_id, std::string_view email) {
  if (shared::text::ascii_iequals(calendar_id, email))
    return "A agenda principal mistura o pessoal com o Vrem. Escolha ou crie uma agenda só para o Vrem.";
  if (calendar_id.starts_with("classroom"))
    return "Agendas do Google Sala de Aula são compartilhadas com a turma. Escolha ou crie uma agenda só para o "
           "Vrem.";
  return std::nullopt;
}

ics::ViewBudget view_budget() {
  ics::ViewBudget budget;
  budget.events = static_cast<std::size_t>(google_api::kMaxPages) * google_api::kPageSize;
  return budget;
}

namespace {

// The order in which the bound keeps instances: by rank, then start, then
// the calendar and the instance's id, all independent of the listing order.
bool kept_before(std::size_t rank_a, const shared::calendar::GoogleEvent& a, std::size_t rank_b,
                 const shared::calendar::GoogleEvent& b) {
  // A start is "%Y-%m-%d" or "%Y-%m-%dT%H:%M:%SZ": as text, in time order.
  return std::tie(rank_a, a.start, a.calendar_id, a.id) < std::tie(rank_b, b.start, b.calendar_id, b.id);
}

}  // namespace

// `bound_` keeps the full limit, because `trim` may lower `budget_.events` later. It is read from
// `budget_`, which therefore has to stay declared before it.
DavView::DavView() : budget_(view_budget()), bound_(budget_.events) {}

void DavView::add(std::string_view calendar_id, const std::vector<std::pair<std::string, std::string>>& resources,
                  std::optional<model::Instant> from, std::optional<model::Instant> to, std::string_view web_url) {
  for (const auto& [href, text] : resources) {
    const std::size_t resource = resources_++;
    std::size_t rank = 0;
    ics::each_instance(href, text, from, to, budget_, [&](const model::GEvent& e) {
      // Only instances that are kept take a rank, so a cancelled one leaves no gap in the
      // numbering.
      if (e.status != "cancelled") kept_.push_back({rank++, resource, google_api::layer_event(calendar_id, e, web_url)});
    });
    // Waiting for twice the bound means that more than `bound_` new entries pay for each linear
    // selection, instead of one running after every resource.
    if (kept_.size() > 2 * bound_) trim();
  }
  cut_ = cut_ || budget_.cut;
}

// Keeps the bound's worth of instances that come first, and walks no later
// resource further than the last rank kept: nothing past it could be kept.
void DavView::trim() {
  if (kept_.size() <= bound_) return;
  auto order = [](const Kept& a, const Kept& b) { return kept_before(a.rank, a.event, b.rank, b.event); };
  // This splits the kept from the dropped without sorting either part; `take` sorts what remains.
  std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(bound_), kept_.end(), order);
  kept_.resize(bound_);
  cut_ = true;
  std::size_t last = 0;
  for (const Kept& k : kept_) last = std::max(last, k.rank);
  // With a bound of 4 and resources of 3, 2 and 1 instances, the ranks in order are 0, 0, 0, 1, 1,
  // 2; the last one kept is 1, so later resources give at most 2 events.
  budget_.events = std::min(budget_.events, last + 1);
}

std::vector<shared::calendar::GoogleEvent> DavView::take() {
  // The collection may still hold up to twice the bound here, so `cut()` is final only after this
  // call.
  trim();
  std::sort(kept_.begin(), kept_.end(),
            [](const Kept& a, const Kept& b) { return std::tie(a.resource, a.rank) < std::tie(b.resource, b.rank); });
  std::vector<shared::calendar::GoogleEvent> out;
  out.reserve(kept_.size());
  for (Kept& k : kept_) out.push_back(std::move(k.event));
  kept_.clear();
  return out;
}

std::vector<GoogleCalendar> mark(std::vector<GoogleCalendar> calendars, const CalProfile& profile) {
  for (auto& c : calendars) {
    c.dedicated = c.id == profile.calendar_id;
    // The dedicated calendar is never marked as shown, even when the profile lists it.
    c.shown = !c.dedicated && std::find(profile.shown.begin(), profile.shown.end(), c.id) != profile.shown.end();
  }
  std::vector<GoogleCalendar> out;
  out.reserve(calendars.size());
  for (auto& c : calendars)
    if (c.dedicated) out.push_back(std::move(c));
  // The flag is read again on entries already moved from, so it has to survive the move.
  for (auto& c : calendars)
    if (!c.dedicated) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> layer_ids(const CalProfile& profile) {
  std::vector<std::string> out;
  for (const auto& id : profile.shown)
    if (id != profile.calendar_id) out.push_back(id);
  return out;
}

// An id that is no longer listed falls through to the search by name, and a calendar is created
// only when both find nothing. A failed listing ends the call first, so it never leads to a
// duplicate.
asio::awaitable<google_api::ApiResult<std::pair<std::string, std::vector<GoogleCalendar>>>> ensure_dedicated(
    const google_api::CalendarApi& api, std::string token, std::string calendar_id, std::string name) {
  auto listed = co_await api.calendars(token);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<GoogleCalendar> calendars;
  const GoogleCalendar* found = nullptr;
  for (const auto& [c, role] : *listed) calendars.push_back(c);
  if (!calendar_id.empty())
    for (const auto& c : calendars)
      if (c.id == calendar_id) {
        found = &c;
        break;
      }
  if (!found)
    for (std::size_t i = 0; i < listed->size(); ++i)
      if ((*listed)[i].first.name == name && (*listed)[i].second == "owner") {
        // `calendars` was filled from `listed` in order, so the same index names the same calendar
        // in both.
        found = &calendars[i];
        break;
      }
  if (found) {
    // `found` points into `calendars`, so the id is copied out before the vector is moved.
    std::string id = found->id;
    co_return std::pair{std::move(id), std::move(calendars)};
  }
  auto created = co_await api.create_calendar(std::move(token), name);
  if (!created) co_return std::unexpected(std::move(created.error()));
  GoogleCalendar fresh;
  fresh.id = *created;
  fresh.name = std::move(name);
  calendars.push_back(std::move(fresh));
  co_return std::pair{std::move(*created), std::move(calendars)};
}

}  // namespace vrem::calendar::service
