#pragma once
// How much a peer on the network may make this process hold, and how long it
// may keep it waiting. A body read whole into memory is read against the
// bound of what it carries; a stream holds one event, line or frame at a time,
// against the bound of that piece. Past a bound the exchange ends with one
// clear text and what it held is freed.
//
// Waits are bounded by a stall time: an exchange ends when no byte has moved
// for that long, so a long transfer that keeps moving goes on.
#include <chrono>
#include <cstddef>

namespace vrem::platform::limits {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// ---- bodies read whole -------------------------------------------------------

// Any answer whose kind has no bound of its own below.
inline constexpr std::size_t kAnswer = 64 * kMiB;
// An ERP JSON answer (lists of records included).
inline constexpr std::size_t kErpAnswer = 64 * kMiB;
// The body of an answer outside 2xx, which goes into its error text.
inline constexpr std::size_t kErrorBody = 1 * kMiB;
// An answer shown in the API explorer.
inline constexpr std::size_t kExplorerBody = 64 * kMiB;
// A file fetched for the page, held and handed over whole.
inline constexpr std::size_t kPageFile = 256 * kMiB;
// A model's whole (not streamed) answer.
inline constexpr std::size_t kModelAnswer = 64 * kMiB;
// The release manifest.
inline constexpr std::size_t kManifest = 1 * kMiB;
// A release signature (a minisign signature is a few hundred bytes).
inline constexpr std::size_t kSignature = 16 * kKiB;
// A release: no larger than its announced length, and never larger than this.
inline constexpr std::size_t kRelease = 512 * kMiB;

// ---- one piece of a stream ---------------------------------------------------

// One server-sent event or NDJSON line of a model's streamed answer.
inline constexpr std::size_t kModelEvent = 16 * kMiB;
// One frame of an ERP job stream.
inline constexpr std::size_t kJobFrame = 1 * kMiB;

// ---- waits -------------------------------------------------------------------

// No byte from the ERP, or from the release server, for this long.
inline constexpr std::chrono::seconds kErpStall{60};
inline constexpr std::chrono::seconds kUpdateStall{60};
// A model may think for a while before its first token.
inline constexpr std::chrono::seconds kModelStall{120};

}  // namespace vrem::platform::limits
