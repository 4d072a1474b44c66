/*
 * Orders versions, picks a release out of a manifest and swaps a file on disk, all without the
 * network. read_manifest parses both the offered and the running version and yields an Update only
 * when the first sorts higher. install_file first sweeps up what killed installs left, then writes
 * a locked copy beside the target and renames it into place. The sweep and the writer depend on
 * each other: both use the same name pattern, and the writer's lock tells the sweep which copies
 * are in use.
 */
#include "platform/updater_core.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>
#include <algorithm>
#include <tuple>

namespace vrem::platform::updater {
namespace {

// False for an empty string, which all_of alone would accept.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses leading zeros, so "0" is a number and "01" is not. A value too large for 64 bits is
// refused as well, not wrapped.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1.2.3." gives four and parse_version refuses it. The pieces are views
// into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// install_file writes names with this prefix and partial_copy_name looks for them; a change to the
// pattern must reach both.
constexpr std::string_view kPartialPrefix = ".vrem-update-";

// The name of a partial copy install_file writes: the prefix and 16
// lower-case hexadecimal digits.
bool partial_copy_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || name.size() != kPartialPrefix.size() + 16) return false;
  return std::all_of(name.begin() + kPartialPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the partial copies that installs killed while writing left in
// `dir`: regular files of that exact name, owned by this user, that no live
// install holds (each holds its lock on its copy until the rename; the
// kernel drops the lock of a process that died). Nothing else is touched,
// and a failure only leaves a file in place.
void remove_partial_copies(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // On success the stream owns dfd and closedir closes it, which is why only the failure path
  // closes it by hand.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  // The names are collected first so that no file is removed while the directory is still being
  // read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (partial_copy_name(e->d_name)) names.emplace_back(e->d_name);
  for (const auto& name : names) {
    // O_NOFOLLOW refuses a symbolic link under the name, and O_NONBLOCK keeps a pipe there from
    // blocking the open.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        // Still the file that was checked under that name.
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlinkat(dfd, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release sorts before the release itself.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers stay strings of any length, so the longer one counts as larger and no
      // conversion can overflow: rc.9 sorts before rc.10, where plain text order would reverse
      // them.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (xn != yn) {
      // A numeric identifier sorts before one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y); c != 0) {
      return c <=> 0;
    }
  }
  // When the shared identifiers are equal, the longer list is newer: alpha comes before alpha.1.
  return a.pre.size() <=> b.pre.size();
}

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  // Build metadata goes first because it may hold a dash: in "1.2.3+a-b" the dash must not start a
  // pre-release. After that the first dash splits, so "1.2.3-rc-1.4" has the identifiers "rc-1"
  // and "4".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (id.empty()) return fail(fmt::format("invalid version: {}", text));
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return fail(fmt::format("invalid version: {}", text));
  auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
  if (!ma || !mi || !pa) return fail(fmt::format("invalid version: {}", text));
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

Result<std::optional<Update>> read_manifest(std::string_view body, std::string_view current) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the next
  // line.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the release manifest is not a JSON object");
  // A missing key and a value that is not a string look the same to the callers.
  auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(doc, "version");
  if (!version) return fail("the release manifest has no \"version\"");
  // Some release tools prefix the version with "v".
  std::string_view offered_text = *version;
  if (offered_text.starts_with('v')) offered_text.remove_prefix(1);
  auto offered = parse_version(offered_text);
  if (!offered) return fail(offered.error());
  auto running = parse_version(current);
  if (!running) return fail(running.error());
  // Success with nothing inside means up to date. It returns before the platform entry is read, so
  // an old manifest that lacks this platform is no error.
  if (!(*offered > *running)) return std::optional<Update>{};

  Update u;
  u.current_version = std::string(current);
  // Stored without the "v", because names_version later compares this text exactly with the signed
  // field.
  u.version = std::string(offered_text);
  u.notes = text(doc, "notes").value_or("");
  u.pub_date = text(doc, "pub_date").value_or("");
  const nlohmann::json* entry = &doc;
  // Once "platforms" is present it alone counts; a missing entry fails and does not fall back to
  // the top-level "url".
  if (auto p = doc.find("platforms"); p != doc.end()) {
    if (!p->is_object()) return fail("\"platforms\" is not an object");
    auto e = p->find(std::string(platform_key()));
    if (e == p->end() || !e->is_object())
      return fail(fmt::format("the release has no entry for platform {}", platform_key()));
    entry = &*e;
  }
  auto url = text(*entry, "url");
  auto sig = text(*entry, "signature");
  if (!url) return fail("the release has no \"url\"");
  if (!sig) return fail("the release has no \"signature\"");
  u.url = *url;
  u.signature = *sig;
  return std::optional<Update>(std::move(u));
}

Status install_file(std::span<const std::uint8_t> bytes, const std::filesystem::path& target) {
  // The target must already exist, since its mode is copied to the new file.
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail(errno_text(fmt::format("cannot read {}", target.string())));
  auto dir = target.parent_path();
  remove_partial_copies(dir);
  std::random_device rd;
  std::filesystem::path tmp;
  int fd = -1;
  // Only a name already taken is worth another random one; any other error would repeat.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / fmt::format("{}{:016x}", kPartialPrefix, (std::uint64_t(rd()) << 32) | rd());
    // Created beside the target so that the rename stays within one file system.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno_text(fmt::format("cannot create a file in {}", dir.string())));
  // Held until the rename, so that another install does not take this copy
  // for a leftover.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // The reason is passed as finished text because close and unlink may overwrite errno.
  auto cleanup = [&](std::string why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(why));
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno_text("write failed"));
    }
    off += static_cast<std::size_t>(n);
  }
  // Set after the last write, since writing can clear set-id bits, and through fchmod because the
  // umask would trim a mode given to open.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return cleanup(errno_text("chmod failed"));
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return cleanup(errno_text("fsync failed"));
  // close can report a late write error. cleanup is not used here because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(errno_text("close failed"));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto why = errno_text("rename failed");
    ::unlink(tmp.c_str());
    return fail(why);
  }
  // Makes the rename itself durable. A failure is ignored because the new file is already in
  // place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vrem::platform::updater
