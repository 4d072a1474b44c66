#pragma once
// The shell's file dialogs as awaitables, and what their answers turn into.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "shared/result.hpp"

namespace vrem::platform::dialogs {

// Shows the dialog and waits, without a time limit, for the user's choice:
// the chosen entries (a file), or none when the user cancelled or the dialog
// went away without answering.
asio::awaitable<std::optional<std::vector<std::string>>> ask_open(shell::App& app, shell::OpenDialog options);
asio::awaitable<std::optional<std::string>> ask_save(shell::App& app, shell::SaveDialog options);
// The button pressed, or none when the box was closed without one.
asio::awaitable<std::optional<std::string>> ask_message(shell::App& app, shell::MessageDialog options);

// A chosen entry as a local path: a path stays as it is; a file URL with no
// host or the host "localhost" gives its decoded path; any other URL fails
// with "URL is not a valid path".
Result<std::filesystem::path> local_path(std::string_view entry);

// The path as the platform displays it (bytes that are not UTF-8 as U+FFFD).
std::string display(const std::filesystem::path& path);

}  // namespace vrem::platform::dialogs
