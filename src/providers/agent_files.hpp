#pragma once
// Small pieces shared by the command-line agent runs: text cutting, the
// private folders runs live in, the user's files rewritten in place, and one
// child run that feeds its input while both output streams are drained.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <optional>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shared/result.hpp"

namespace vrem::providers::agent_files {

// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n);
// `text` when at most `max_bytes` long; else its longest beginning of at most
// `max_bytes` bytes ending on a character boundary, followed by "...".
std::string clip_dots(std::string_view text, std::size_t max_bytes);
// The last line that is not blank, without its line break; "" when none.
std::string last_nonblank_line(std::string_view text);

// The line of a failed run's output that says why, at most `max_chars`
// characters: the last line that starts with "error:" (in any case) on
// standard error, else on standard output, else the last line of standard
// error, then of standard output, that is not blank and holds no line of
// `input` (agents echo their input, which may be long and private). An error
// line that says the agent has no sign-in keeps, in the same line, the
// advice that follows it on its stream (at most kAdviceChars more
// characters): how to sign in is what the user must do.
inline constexpr std::size_t kAdviceChars = 400;
std::string failure_line(std::string_view err, std::string_view out, std::string_view input,
                         std::size_t max_chars = 300);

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

// How long an agent run may write nothing at all before it counts as
// stopped; a run that keeps writing (long tool work) goes on.
struct Timings {
  platform::Duration stall = std::chrono::minutes(5);
};
// The bounds in force for every agent run of the process (tests shorten them).
Timings timings();
void set_timings(Timings t);

// The user's text for a run that wrote nothing for `bound`.
std::string stalled_message(std::string_view label, platform::Duration bound);

// Watches the child beside the work that reads it: once the child has
// written nothing for `bound`, it is killed (its streams then end, and so
// does the work) and `stalled` is set. Ends as well once `done` is set and
// `wake` cancelled, which the work does when it ends.
asio::awaitable<void> watch_silence(platform::process::Child& child, platform::Duration bound, const bool& done,
                                    bool& stalled, asio::steady_timer& wake);

// One finished child: how it ended and what it wrote; `written` is the
// outcome of writing its input; `stalled`: killed after the stall bound.
struct Finished {
  Status written;
  platform::process::Output output;
  bool stalled = false;
};

// Writes `input` to the child's standard input and closes it while both
// output streams are collected, then waits for the exit. The error is a
// failure to read or wait (its text). With a stall bound, a child that
// writes nothing for that long is killed and the run ends as stalled.
asio::awaitable<Result<Finished>> feed_and_collect(platform::process::Child& child, std::string input,
                                                   std::optional<platform::Duration> stall = std::nullopt);

}  // namespace vrem::providers::agent_files
