// seeds: fuzz/seeds/multistatus
// links: vrem_calendar
// Fuzz target: a CalDAV server's multistatus reply through the reader, and
// each answered item through what the clients do with it (calendar id, href
// key, colour, the event of its calendar data). Nothing may crash or hang,
// and the request bodies built from the server's hrefs and sync token must
// stay one well-formed document each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/caldav.hpp"
#include "calendar/ics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dav = vrem::calendar::caldav;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = dav::parse_multistatus(bytes);
  if (!reply) return 0;
  std::vector<std::string> hrefs;
  for (const auto& item : reply->items) {
    (void)dav::calendar_id_of(item.href);
    (void)dav::href_key(item.href);
    (void)dav::color(item.calendar_color);
    if (!item.calendar_data.empty()) (void)vrem::calendar::ics::to_gevent(item.href, item.calendar_data);
    hrefs.push_back(item.href);
  }
  if (!dav::parse_multistatus(dav::multiget_body(hrefs))) __builtin_trap();
  if (reply->sync_token && !dav::parse_multistatus(dav::sync_body(*reply->sync_token))) __builtin_trap();
  return 0;
}
