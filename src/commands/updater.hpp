#pragma once
// install_app_update: brings the installed application up to the newest
// release. The process keeps running the old code until it is restarted.
#include <asio/awaitable.hpp>

#include "platform/updater.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/result.hpp"

namespace vrem::platform::shell {
class App;
}

namespace vrem::commands::updater {

asio::awaitable<Status> install_app_update(const platform::shell::App& app);

// The self-updater of the application's configuration (its endpoint and
// public key), running version shared::kAppVersion.
Result<platform::updater::Updater> updater_for(const platform::shell::App& app);

// The command's body on explicit updater options.
asio::awaitable<Status> install_with(Result<platform::updater::Updater> updater);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::updater
