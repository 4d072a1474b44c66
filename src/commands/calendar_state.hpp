#pragma once
// The calendar's shared state, created once at start-up.
namespace vrem::commands::calendar {

struct CalState {};

}  // namespace vrem::commands::calendar
