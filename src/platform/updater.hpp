#pragma once
// The self-updater service: asks the release manifest for a newer release,
// downloads it, verifies its minisign signature against the configured public
// key and installs it over the executable. Nothing downloaded is installed
// unless its signature verifies.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
};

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
  // bytes only once their signature verified; install writes verified bytes
  // over the installed program.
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
