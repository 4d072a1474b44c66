// seeds: fuzz/seeds/ics
// links: vrem_calendar
// Fuzz target: a calendar resource as a CalDAV server may answer it, read
// the way the calendar view reads it. The input's first line is the view's
// window, two RFC 3339 times apart by one space (a time that does not read is
// no bound, as in the view command); the rest is the resource. Reading must
// never crash or hang, and every instance is named under the resource's href.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/ics.hpp"
#include "calendar/recurrence.hpp"
#include "calendar/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cal = vrem::calendar;
  constexpr std::string_view kHref = "/calendar/dav/x/events/r.ics";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto line_end = bytes.find('\n');
  const std::string_view window = line_end == std::string_view::npos ? std::string_view() : bytes.substr(0, line_end);
  const std::string_view text = line_end == std::string_view::npos ? bytes : bytes.substr(line_end + 1);
  const auto space = window.find(' ');
  const auto from = cal::model::parse_rfc3339(window.substr(0, space));
  const auto to = space == std::string_view::npos ? std::nullopt : cal::model::parse_rfc3339(window.substr(space + 1));

  for (const auto& e : cal::ics::instances(kHref, text, from, to))
    if (!e.id.starts_with(kHref)) __builtin_trap();
  (void)cal::ics::to_gevent(kHref, text);
  return 0;
}
