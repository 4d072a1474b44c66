#pragma once
// One process of the product per data folder. Each process that reads or
// writes the application data directory first takes an advisory lock
// (flock) on the file "vrem.lock" inside it and keeps it until it ends; the
// kernel lets go of it when the holder dies, however it dies, so a crash
// never leaves the folder locked. Every store keeps a snapshot of its file
// in memory and writes it whole, so two processes on one folder would undo
// each other's saves: the second one is refused instead.
#include <optional>
#include <string>

namespace vrem::platform::data_lock {

struct Refusal {
  // Another process holds the folder (as opposed to a folder or lock file
  // that cannot be had at all).
  bool busy = false;
  std::string text;  // one line for the user: which folder, and why
};

// Takes the lock of the data folder for the rest of this process; taking
// it again is a no-op. A process that replaces itself through restart()
// below waits for the lock a few seconds, since its predecessor's last
// children may still hold it a moment; any other start is refused at once
// when the folder is held.
// The descriptor is closed on exec, so no child program keeps the folder.
std::optional<Refusal> acquire();

// Whether this process holds the lock.
bool held();

// The "NAME=VALUE" entry to add to the environment of an exec of this
// process into a new program image (a restart), so that the new image waits
// for the folder instead of being refused by its own predecessor.
std::string restart_marker();

}  // namespace vrem::platform::data_lock
