#pragma once
// Small pieces shared by the command-line agent runs: text cutting, the
// private folders runs live in, the user's files rewritten in place, and one
// child run that feeds its input while both output streams are drained.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "shared/result.hpp"

namespace vrem::providers::agent_files {

// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n);
// `text` when at most `max_bytes` long; else its longest beginning of at most
// `max_bytes` bytes ending on a character boundary, followed by "...".
std::string clip_dots(std::string_view text, std::size_t max_bytes);
// The last line that is not blank, without its line break; "" when none.
std::string last_nonblank_line(std::string_view text);

// A folder kept for the process under the private temporary root, created
// 0700 when missing.
Result<std::filesystem::path> kept_folder(std::string_view name);

// Replaces the user's file at `path` (links followed, its mode kept; 0600 for
// a new file) atomically with `content`.
Status replace_user_file(const std::filesystem::path& path, std::string_view content);

// Removes the file at `path` (when set) as it goes away; errors ignored.
struct RemoveFile {
  std::filesystem::path path;
  RemoveFile() = default;
  RemoveFile(const RemoveFile&) = delete;
  RemoveFile& operator=(const RemoveFile&) = delete;
  ~RemoveFile();
};

// The member `key` of an object, or nullptr (also when `v` is no object).
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);

// Reads a whole regular file (links followed); an error, never an exception,
// when it cannot be read, and when a folder, a pipe or a device is in its
// place.
Result<std::string> read_file(const std::filesystem::path& path);

// One finished child: how it ended and what it wrote; `written` is the
// outcome of writing its input.
struct Finished {
  Status written;
  platform::process::Output output;
};

// Writes `input` to the child's standard input and closes it while both
// output streams are collected, then waits for the exit. The error is a
// failure to read or wait (its text).
asio::awaitable<Result<Finished>> feed_and_collect(platform::process::Child& child, std::string input);

}  // namespace vrem::providers::agent_files
