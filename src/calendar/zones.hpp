// The time zones of calendar resources: the IANA zones of the system's zone
// data, and the zones a resource defines with its own VTIMEZONE components,
// read as RFC 5545 (section 3.6.5) defines them within an allowance of their
// own. Internal to the iCalendar layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "calendar/model.hpp"

namespace date {
class time_zone;
}

namespace vrem::calendar::ics::detail {

// One VTIMEZONE as read: its observances and the onsets found so far.
class DefinedZone;

// The offset (seconds east of UTC) a defined zone has in force at a UTC
// instant; none once the zone cost more than `steps` allowed.
std::optional<std::int32_t> offset_at(DefinedZone& zone, std::int64_t utc, std::int64_t& steps);

// The time zones a resource defines with VTIMEZONE components, by TZID; the
// zones of IANA names come from the system's zone data and never from here.
// Their reading has an allowance of its own, the same for every resource
// whatever else the view walked (a zone of a few observances takes some tens
// of steps a year).
class Zones {
 public:
  static constexpr std::int64_t kAllowance = 50'000;
  Zones();
  ~Zones();
  Zones(const Zones&) = delete;
  Zones& operator=(const Zones&) = delete;

  // The VTIMEZONE's text, from its BEGIN line to its END line.
  void define(std::string tzid, std::string text) { texts_.emplace(std::move(tzid), std::move(text)); }
  bool empty() const { return texts_.empty(); }

  // The zone defined under that TZID, read on first use; null when none is
  // or when the text holds no observance the reader can follow.
  DefinedZone* find(const std::string& tzid);
  // Wall-clock seconds in a defined zone as UTC; none once the zone cost
  // more than its allowance (the time cannot be placed, and `spent` says so).
  // A time skipped by a change takes the offset in force before the gap
  // (RFC 5545 section 3.3.5); a time that occurs twice, the earlier instant.
  std::optional<std::int64_t> to_utc(DefinedZone& zone, std::int64_t wall);
  // Whether some time was left unplaced for the allowance.
  bool spent() const { return spent_; }

 private:
  std::int64_t allowance_ = kAllowance;
  bool spent_ = false;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, std::unique_ptr<DefinedZone>, std::less<>> parsed_;
};

// The UTC instant of a wall-clock time in an IANA zone. A time skipped by a
// change takes the offset in force before the gap (RFC 5545 section 3.3.5);
// a time that occurs twice, the earlier instant. None only when the zone data
// cannot answer.
std::optional<model::Instant> iana_to_utc(const date::time_zone* zone, const model::Instant& local);

// The IANA zone of that name; null when the zone data has none.
const date::time_zone* iana_zone(const std::string& tzid);

// The UTC instant of a wall-clock time in a named zone: an IANA name by the
// system's zone data, else a zone the resource defines, else the wall-clock
// time itself (floating). None when the zone cannot place it.
std::optional<model::Instant> zoned(const model::Instant& local, const std::string* tzid, Zones* zones);

}  // namespace vrem::calendar::ics::detail
