/*
 * Makes a uniquely named folder and deletes it when its owner is destroyed or assigned over,
 * unless the environment asks to keep it. An empty path_ means nothing is owned, so moves clear
 * the source. The member read and write go through the free helpers, which turn stream failures
 * into exceptions.
 */
#include "support/tmpdir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vrem::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrem-" + std::string(tag) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder " + pattern + ": " + std::strerror(errno));
  path_ = buf.data();
}

TempDir::~TempDir() { remove(); }

// A moved-from path has an unspecified value; without the clear, both objects could delete the
// folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  const char* keep = std::getenv("VREM_KEEP_TMP");
  // Unset, empty and "0" all mean delete; "1" or "no" keeps the folder.
  if (keep && *keep && std::string_view(keep) != "0") {
    std::cerr << "[tmpdir] kept " << path_.string() << "\n";
  } else {
    // The error_code overload reports failures without throwing filesystem_error, which would
    // terminate in this noexcept function.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  path_.clear();
}

fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
  // An absolute `relative` replaces path_ altogether.
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  write_file(p, content);
  return p;
}

std::string TempDir::read(const fs::path& relative) const { return read_file(path_ / relative); }

fs::path TempDir::make_dir(const fs::path& relative) const {
  fs::path p = path_ / relative;
  fs::create_directories(p);
  return p;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing here exposes a full disk; the destructor would swallow that error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vrem::test
