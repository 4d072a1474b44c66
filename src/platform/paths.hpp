#pragma once
// Where the application keeps its files, and the safe ways to create them.
// The data directory is "$XDG_DATA_HOME/com.vrem.client" (default
// "~/.local/share/com.vrem.client"), mode 0700. Temporary names begin with
// "vrem-", are created exclusively (O_EXCL) with mode 0600, inside folders of
// mode 0700 owned by this user.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace vrem::platform::paths {

// The application data directory, created (with parents) when missing.
// Read from the environment at each call. Fails when no location is known
// (neither XDG_DATA_HOME nor HOME) or the folder cannot be created.
Result<std::filesystem::path> data_dir();
// The same folder's path as the environment names it now, neither made nor
// looked at.
Result<std::filesystem::path> data_dir_path();

// The installed program: the file this process was started from, which the
// self-updater writes over and a restart runs again. Read from
// /proc/self/exe once, at the first call (start-up makes that call early);
// once the updater has replaced the file the link reads "<path> (deleted)",
// and the path without that suffix is still the installed program. Fails
// only when the link cannot be read, with the system's reason.
Result<std::filesystem::path> installed_program();

// This process's private temporary folder "vrem-<pid>-XXXXXX" under the system
// temporary folder (TMPDIR, default /tmp), mode 0700, created on first use
// and removed with its contents at exit.
Result<std::filesystem::path> temp_root();
// Removes the temporary root with everything in it, for a quit; a later
// temp_root() makes a new one.
void remove_temp_root();
// Removes the temporary roots of this user's processes that no longer run
// (what a crash or a kill left behind), and the roots of earlier releases
// ("vrem-XXXXXX", no process id) that no live process of this user may
// still be using. Only this user's private folders, never through a link.
// Call it once this process holds the data folder.
void sweep_temp_leftovers();

// A fixed, reused folder under the system temporary folder (for working
// folders that outlive one task). Created 0700 when missing; an existing one
// must be a real folder (no link) owned by this user with no access for
// others, else this fails.
Result<std::filesystem::path> shared_temp_dir(std::string_view name);

// "vrem-<stem>-<12 random hex digits>".
std::string temp_name(std::string_view stem);

// Creates the file exclusively (O_EXCL, no link followed) with `mode`;
// returns an open descriptor (O_CLOEXEC) the caller closes.
Result<int> create_exclusive(const std::filesystem::path& path, unsigned mode = 0600);

// A new exclusive file temp_name(stem) in dir (default: temp_root()),
// holding `content`; returns its path.
Result<std::filesystem::path> write_temp_file(std::string_view stem, std::string_view content,
                                              const std::filesystem::path& dir = {});

// Replaces `path` with `content` atomically: a temporary file in the same
// folder is written, flushed to disk, given `mode` and renamed over the
// target, then the folder is flushed. A failure leaves the old file whole and
// removes the temporary file.
Status write_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);
// The same for content given in pieces, written one after the other (no
// copy of the whole).
Status write_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces, unsigned mode = 0600);

// Replaces a file of the user's (one they chose or one they keep) with
// `content`, so that a failure at any step leaves the old file exactly as it
// was and no partial file: a temporary file beside it is written, flushed,
// given the old file's mode (`new_mode` when there was none) and renamed
// over it, then the folder is flushed. Links are followed, so that a link
// stays a link to the replaced file. A failure answers the system's reason
// alone ("No space left on device"); the caller names the file.
Status replace_user_file(const std::filesystem::path& path, std::string_view content, unsigned new_mode);
// The mode a program's new file gets here: 0666 less this process's umask.
unsigned new_file_mode();

// The whole content of a file: nothing when it does not exist; an error
// with the system's reason when it cannot be opened or read (no access,
// too many open files, an I/O error), so that a caller never takes a file it
// could not read for an empty one.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Keeps `file` aside under the first free name of "<file><suffix>",
// "<file><suffix>.1", "<file><suffix>.2", ... (a rename that never replaces
// an earlier copy). Yields the name it took.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view suffix);
// Writes `content` to a new file (mode 0600) under the first free name of
// the same series. Yields the name it took.
Result<std::filesystem::path> write_aside(const std::filesystem::path& file, std::string_view suffix,
                                          std::string_view content);

// A seam for tests that make file steps fail as a full disk or a failing
// device would: when set, it is asked before each step of read_file and
// write_atomic with the step and the path it works on (the temporary file's
// for create, write and sync); a nonzero answer is the errno that step then
// fails with. An empty hook turns it off.
enum class FileStep { open, read, create, write, sync, rename };
using FaultHook = std::function<int(FileStep, const std::filesystem::path&)>;
void set_fault_hook(FaultHook hook);

// A temporary folder (temp_name(stem), 0700, under temp_root()) removed with
// its contents when the object goes away.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view stem);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace vrem::platform::paths
