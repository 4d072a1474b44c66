#include "platform/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/diag.hpp"
#include "platform/paths.hpp"
#include "platform/store_lock.hpp"
#include "shared/json.hpp"

namespace vrem::platform::store {
namespace fs = std::filesystem;

struct Store::Impl {
  mutable std::mutex mu;  // guards `data`, `ordered`, `pending` and `changes`
  std::mutex save_mu;     // one save (or reload) at a time, so the newest content lands last
  nlohmann::json data = nlohmann::json::object();
  // The values of `data` whose members are written in an order of their
  // own, as given; every other value is written with sorted members.
  std::map<std::string, nlohmann::ordered_json, std::less<>> ordered;
  // Keys changed since the last successful save, each with the number of
  // its latest change: what a reload must not overwrite.
  std::map<std::string, std::uint64_t, std::less<>> pending;
  std::uint64_t changes = 0;
  void touch(std::string key) { pending[std::move(key)] = ++changes; }
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<Store>> stores;
};

Registry& registry() {
  static Registry r;
  return r;
}

enum class LoadState { missing, loaded, unreadable };

// Whether every object in the value has its members in sorted order.
bool sorted_members(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (previous && !(*previous < k)) return false;
      previous = &k;
      if (!sorted_members(it.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (!sorted_members(e)) return false;
  }
  return true;
}

// Reads the file; `why` explains an unreadable one. The values written in
// an order of their own go to `ordered` as well.
LoadState load(const fs::path& path, nlohmann::json& out,
               std::map<std::string, nlohmann::ordered_json, std::less<>>& ordered, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return LoadState::missing;
    why = std::strerror(err);
    return LoadState::unreadable;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    why = "read error";
    return LoadState::unreadable;
  }
  // nlohmann's parser keeps its own stack, so a deep text cannot overflow
  // ours while it is read; a value nested past the reader's limit is refused
  // here, before any copy, comparison or write walks it recursively.
  bool too_deep = false;
  auto parsed = nlohmann::ordered_json::parse(
      buf.str(),
      [&too_deep](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using event_t = nlohmann::ordered_json::parse_event_t;
        // `depth` counts the containers already open around this one.
        if ((event == event_t::object_start || event == event_t::array_start) &&
            depth + 1 >= shared::json::max_depth)
          too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || parsed.is_discarded()) {
    why = "not JSON";
    return LoadState::unreadable;
  }
  if (!parsed.is_object()) {
    why = "not a JSON object";
    return LoadState::unreadable;
  }
  out = nlohmann::json(parsed);
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    if (!sorted_members(it.value())) ordered.insert_or_assign(it.key(), std::move(it.value()));
  return LoadState::loaded;
}

// Whether `file` is a temporary file of a save of store `name`:
// "vrem-<name>-<12 lower-case hex digits>.tmp", as paths::write_atomic names it.
bool is_save_temp(std::string_view file, std::string_view name) {
  constexpr std::string_view kPrefix = "vrem-", kSuffix = ".tmp";
  constexpr std::size_t kDigits = 12;
  if (file.size() != kPrefix.size() + name.size() + 1 + kDigits + kSuffix.size()) return false;
  if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) return false;
  file.remove_prefix(kPrefix.size());
  if (!file.starts_with(name) || file[name.size()] != '-') return false;
  for (char c : file.substr(name.size() + 1, kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary files that a save of store `name` left behind when
// the process ended in its middle (a save removes its own otherwise). Runs
// at the first open of the name in a process, before any save of it.
void remove_stale_temps(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!is_save_temp(file, name)) continue;
    std::error_code kind;
    if (!fs::is_regular_file(it->symlink_status(kind))) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) diag("store", "removed {} left by an interrupted save", file);
  }
}

}  // namespace

Store::Store(fs::path path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->data.find(key);
  if (it == impl_->data.end()) return std::nullopt;
  return *it;
}

void Store::read(std::string_view key, const std::function<void(const nlohmann::json*)>& use) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->data.find(key);
  use(it == impl_->data.end() ? nullptr : &*it);
}

void Store::set(std::string key, nlohmann::json value) {
  std::lock_guard lk(impl_->mu);
  if (auto it = impl_->ordered.find(key); it != impl_->ordered.end()) impl_->ordered.erase(it);
  impl_->touch(key);
  impl_->data[std::move(key)] = std::move(value);
}

void Store::set_ordered(std::string key, nlohmann::ordered_json value) {
  std::lock_guard lk(impl_->mu);
  impl_->touch(key);
  impl_->data[key] = nlohmann::json(value);
  impl_->ordered.insert_or_assign(std::move(key), std::move(value));
}

bool Store::remove(std::string_view key) {
  std::lock_guard lk(impl_->mu);
  impl_->touch(std::string(key));
  if (auto o = impl_->ordered.find(key); o != impl_->ordered.end()) impl_->ordered.erase(o);
  auto it = impl_->data.find(key);
  if (it == impl_->data.end()) return false;
  impl_->data.erase(it);
  return true;
}

bool Store::contains(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  return impl_->data.find(key) != impl_->data.end();
}

nlohmann::json Store::snapshot() const {
  std::lock_guard lk(impl_->mu);
  return impl_->data;
}

void Store::clear() {
  std::lock_guard lk(impl_->mu);
  for (const auto& [key, value] : impl_->data.items()) impl_->touch(key);
  impl_->data = nlohmann::json::object();
  impl_->ordered.clear();
}

Status Store::reload() {
  std::lock_guard save_lk(impl_->save_mu);
  nlohmann::json fresh = nlohmann::json::object();
  std::map<std::string, nlohmann::ordered_json, std::less<>> fresh_ordered;
  std::string why;
  if (load(path_, fresh, fresh_ordered, why) == LoadState::unreadable)
    return fail(fmt::format("Failed to reload store {}: {}", path_.filename().string(), why));
  std::lock_guard lk(impl_->mu);
  for (const auto& [key, number] : impl_->pending) {
    fresh_ordered.erase(key);
    if (auto o = impl_->ordered.find(key); o != impl_->ordered.end()) fresh_ordered.insert_or_assign(key, o->second);
    auto mine = impl_->data.find(key);
    if (mine != impl_->data.end()) fresh[key] = *mine;
    else if (auto theirs = fresh.find(key); theirs != fresh.end()) fresh.erase(theirs);
  }
  impl_->data = std::move(fresh);
  impl_->ordered = std::move(fresh_ordered);
  return {};
}

Status Store::save() {
  std::lock_guard save_lk(impl_->save_mu);
  std::string text;
  std::uint64_t upto = 0;
  {
    std::lock_guard lk(impl_->mu);
    // Invalid UTF-8 in a text would make dump() throw; it is written as U+FFFD.
    if (impl_->ordered.empty()) {
      text = impl_->data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      auto whole = nlohmann::ordered_json::object();
      for (const auto& [k, v] : impl_->data.items()) {
        auto o = impl_->ordered.find(k);
        whole[k] = o != impl_->ordered.end() ? o->second : nlohmann::ordered_json(v);
      }
      text = whole.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    upto = impl_->changes;
  }
  text += '\n';
  auto w = paths::write_atomic(path_, text, 0600);
  if (!w) return fail(fmt::format("Failed to save store {}: {}", path_.filename().string(), w.error()));
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->pending, [&](const auto& entry) { return entry.second <= upto; });
  return {};
}

Result<std::shared_ptr<Store>> open(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(fmt::format("invalid store name \"{}\"", name));
  auto dir = paths::data_dir();
  if (!dir) return fail(fmt::format("Failed to open store {}: {}", name, dir.error()));
  fs::path path = *dir / std::string(name);

  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  if (auto it = reg.stores.find(path); it != reg.stores.end()) return it->second;

  remove_stale_temps(*dir, name);
  std::shared_ptr<Store> store(new Store(path));
  std::string why;
  switch (load(path, store->impl_->data, store->impl_->ordered, why)) {
    case LoadState::missing:
    case LoadState::loaded:
      break;
    case LoadState::unreadable: {
      fs::path aside = path;
      aside += ".bad";
      if (std::rename(path.c_str(), aside.c_str()) == 0)
        diag("store", "{} unreadable ({}); kept as {} and opened empty", std::string(name), why,
             aside.filename().string());
      else
        diag("store", "{} unreadable ({}); could not keep it aside ({}); opened empty", std::string(name), why,
             std::strerror(errno));
      store->impl_->data = nlohmann::json::object();
      store->impl_->ordered.clear();
      break;
    }
  }
  reg.stores.emplace(path, store);
  return store;
}

std::shared_ptr<AsyncMutex> file_lock(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> locks;
  std::lock_guard lk(mu);
  auto it = locks.find(name);
  if (it == locks.end()) it = locks.emplace(std::string(name), std::make_shared<AsyncMutex>()).first;
  return it->second;
}

void reset_for_tests() {
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  reg.stores.clear();
}

}  // namespace vrem::platform::store
