#pragma once
// Process entry and start-up: the bridge switch, the shared state objects,
// the shell services, the setup hook and the command router.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/config.hpp"
#include "mail/oauth/google_oauth.hpp"
#include "platform/shell.hpp"
#include "shared/result.hpp"

namespace vrem::providers {
struct Endpoints;
}

namespace vrem::app {

// The exit status of bridge mode when the first argument (after the program
// path) is exactly "--agy-mcp-bridge"; nothing otherwise. Later arguments are
// never looked at.
std::optional<std::int32_t> agy_bridge_from_args(std::span<const char* const> argv);

// Whether the first argument is the bridge switch.
bool is_bridge_switch(std::span<const char* const> argv);

// Fills `app` as start-up does: the shell services in order, the shared
// state objects in order, the updater configuration, the setup hook and the
// router. Shared by the application, the tests and the IPC driver.
void assemble(platform::shell::App& app, const config::Settings& settings);

// The Google OAuth client settings of a configuration: its endpoints and
// built-in client.
mail::google_oauth::Settings google_oauth_settings(const config::Settings& settings);

// The vendor addresses of the language-model providers of a configuration.
providers::Endpoints provider_endpoints(const config::Settings& settings);

// The setup hook: restores the saved session, applies the Google OAuth
// client in force and sets the window icon.
Status setup_hook(platform::shell::App& app);

// Runs an assembled application until its event loop ends. A failed setup
// hook prints "Failed to setup app: {}", any other failure of the shell
// "error while running the application: {}"; both yield 101.
int run_app(platform::shell::App& app);

// How long a quit waits for the mail sends in flight.
inline constexpr std::chrono::milliseconds kSendsAtQuit{30000};

// Called once the event loop has ended: ends every agent still running,
// lets every mail send in flight end (delivered and filed, or refused;
// kSendsAtQuit at most, what is left then is told at the next start), lets
// a running calendar sync reach a safe point (waiting a few seconds at
// most), then removes the temporary files.
void wind_down(platform::shell::App& app, std::chrono::milliseconds sends_limit = kSendsAtQuit);

// Emits, once, what an earlier run left of its sends: "mail:unsent" for a
// mail that may not have left, "mail:sent-copy" for one whose Sent copy may
// be missing. Called before the page's first call is routed.
void tell_unfinished_sends(platform::shell::App& app);

// Takes the data folder for this process before anything reads or writes
// it (platform/data_lock.hpp). When another process holds it, a start with
// `hand_over` first asks the running window to come to the front and then
// ends with 0; otherwise the refusal is written to standard error and the
// process ends with 1. Yields the exit status, or nothing to go on; going on,
// the temporary folders of earlier processes that no longer run are removed.
std::optional<int> claim_data_folder(bool hand_over);

// Starts the application and returns the process exit status when its event
// loop ends. Fatal start-up failures print their text and yield 101.
int run(std::span<const char* const> argv);

}  // namespace vrem::app
