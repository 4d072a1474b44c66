// Rewrites an existing calendar resource for an event pushed from the ERP:
// only the properties this system owns change, and every other line of the
// resource stays exactly as it stands.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vrem::calendar::ics {

// The resource with the owned properties of its first VEVENT replaced by the
// body's; every other line is kept unchanged. A resource whose first VEVENT
// is never closed comes back unchanged (refolded): removing its owned lines
// with nowhere to put the new ones would leave an event without times.
std::string patch_resource(std::string_view text, const nlohmann::json& body);

}  // namespace vrem::calendar::ics
