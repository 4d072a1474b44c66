/*
 * Updates the installed application in one command: updater_for turns the application's settings
 * into an updater, install_with checks, downloads and installs through it, and the row table
 * exposes install_app_update to the router. A failed step ends the command with a message for the
 * caller.
 */
#include "commands/updater.hpp"

#include "commands/rows.hpp"

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/shell.hpp"
#include "shared/version.hpp"

namespace vrem::commands::updater {

// Takes the Result unopened, so a failed creation is reported here and callers need not test it
// first.
asio::awaitable<Status> install_with(Result<platform::updater::Updater> updater) {
  if (!updater) co_return fail(fmt::format("Updater indisponível: {}", updater.error()));
  auto update = co_await updater->check();
  if (!update) co_return fail(fmt::format("Falha ao checar atualização: {}", update.error()));
  // The outer Result tells whether the check worked, the inner value whether it found a release;
  // finding none also counts as failure.
  if (!*update) co_return fail("Nenhuma atualização disponível.");
  // Refers into `update`, which the coroutine frame keeps alive across the download's co_await.
  const auto& u = **update;
  platform::diag("install_app_update", "baixando {} → {}", u.current_version, u.version);
  std::function<void(std::size_t)> on_chunk = [](std::size_t) {};
  std::function<void()> on_done = [] {};
  auto installed = co_await updater->download_and_install(u, std::move(on_chunk), std::move(on_done));
  if (!installed) co_return fail(fmt::format("Falha ao baixar/instalar: {}", installed.error()));
  platform::diag_line("install_app_update", "instalado");
  co_return Status{};
}

Result<platform::updater::Updater> updater_for(const platform::shell::App& app) {
  platform::updater::Options options;
  options.endpoint = app.updater().endpoint;
  options.public_key = app.updater().public_key;
  options.current_version = std::string(shared::kAppVersion);
  options.install_path = app.updater().install_path;
  return platform::updater::Updater::create(std::move(options));
}

asio::awaitable<Status> install_app_update(const platform::shell::App& app) {
  auto result = co_await install_with(updater_for(app));
  co_return result;
}

// ---- router rows -----------------------------------------------------------

namespace {
constexpr rows::Command kRows[] = {
    rows::task<&install_app_update>("install_app_update"),
};
}  // namespace

// The span views a static array, so it stays valid after the return.
std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::updater
