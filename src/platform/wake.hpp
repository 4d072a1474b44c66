#pragma once
// What the desktop says when the machine may have lost its connections: a
// resume from sleep (logind's PrepareForSleep, where the system bus has it)
// and a change of the network (GLib's GNetworkMonitor). Long-lived
// connections read the count and check themselves when it moves.
#include <cstdint>

namespace vrem::platform {

// How many such signals came since the process started listening, which
// the first call does (it may wait on the system bus for a moment: call it
// from the blocking pool). The signals are delivered by the main loop of
// the window; without one the count stays where it is.
std::uint64_t wake_count();

}  // namespace vrem::platform
