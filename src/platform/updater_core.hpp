#pragma once
// The self-updater's offline pieces: version order, the release manifest, and
// installing a verified file over the running executable.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"

namespace vrem::platform::updater {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release; build
// metadata is ignored in comparisons, as semantic versioning says.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};
Result<Version> parse_version(std::string_view text);

// A release offered by the manifest.
struct Update {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The platform key this build looks up under "platforms".
std::string_view platform_key();

// Reads a release manifest: "version", "notes", "pub_date", and either
// "platforms"[platform_key()] or top-level "url" and "signature". Yields
// nothing when the offered version is not greater than `current`.
Result<std::optional<Update>> read_manifest(std::string_view body, std::string_view current);

// Writes `bytes` over `target` atomically (a temporary file beside it, fsync,
// rename), keeping the mode of the file it replaces.
Status install_file(std::span<const std::uint8_t> bytes, const std::filesystem::path& target);

}  // namespace vrem::platform::updater
