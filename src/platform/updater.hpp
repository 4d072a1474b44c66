#pragma once
// The self-updater service: asks the release manifest for a newer release,
// downloads it, verifies its minisign signature against the configured public
// key and installs it over the executable. Nothing downloaded is installed
// unless its signature verifies.
//
// A release names its version in the signed part of its signature: the
// trusted comment holds the field "version:{version}" among its blank- or
// tab-separated fields (minisign -t "timestamp:… file:… version:0.3.88").
// Before anything is downloaded, the signature is read and its signer and
// trusted comment checked; the release is fetched only when that comment
// names the offered version and that version is newer than the running one,
// so that an older signed release offered under a newer number is refused.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/limits.hpp"
#include "platform/minisign.hpp"
#include "platform/updater_core.hpp"
#include "shared/result.hpp"

namespace vrem::platform::updater {

struct Options {
  std::string endpoint;         // the release manifest's address
  std::string public_key;       // minisign public key: the ".pub" text, its key line, or either in base64
  std::string current_version;  // the running version
  std::filesystem::path install_path{};  // empty: the installed program (paths::installed_program)
  std::string extra_ca_file{};           // tests only: a CA trusted on top of the system store
  // Each exchange ends when the server has sent nothing for this long.
  std::chrono::steady_clock::duration stall = limits::kUpdateStall;
};

// Whether a trusted comment names `version` (its field "version:{version}").
bool names_version(std::string_view trusted_comment, std::string_view version);

class Updater {
 public:
  // Fails when the endpoint is empty or the public key cannot be read.
  static Result<Updater> create(Options options);

  // The newer release the manifest offers, or nothing.
  asio::awaitable<Result<std::optional<Update>>> check() const;

  // Downloads the release, verifies it and installs it. `on_chunk` receives
  // the size of every received piece, `on_done` runs once the download ended.
  asio::awaitable<Status> download_and_install(const Update& update, std::function<void(std::size_t)> on_chunk,
                                               std::function<void()> on_done) const;

  // The two halves of download_and_install. download yields the release's
  // bytes only once their signature verified (the signature itself, and the
  // version it names, are checked before the transfer); install writes
  // verified bytes over the installed program. The release is read to at
  // most its announced length, and never past limits::kRelease.
  asio::awaitable<Result<std::string>> download(const Update& update, std::function<void(std::size_t)> on_chunk,
                                                std::function<void()> on_done) const;
  Status install(std::string_view verified) const;

  const Options& options() const { return options_; }

 private:
  Updater(Options options, minisign::PublicKey key) : options_(std::move(options)), key_(key) {}
  Options options_;
  minisign::PublicKey key_;
};

}  // namespace vrem::platform::updater
