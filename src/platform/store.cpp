#include "platform/store.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>
#include <nlohmann/json.hpp>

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
  // The values of `data` held as element texts (set_texts); `data` holds
  // null in their place.
  std::map<std::string, Texts, std::less<>> texts;
  // Keys changed since the last successful save, each with the number of
  // its latest change: what a reload must not overwrite.
  std::map<std::string, std::uint64_t, std::less<>> pending;
  std::uint64_t changes = 0;
  // What each key of `pending` held when it was last saved or read from the
  // file (nothing: the key was not there), for save_or_revert.
  struct Saved {
    std::optional<nlohmann::json> value;
    std::optional<nlohmann::ordered_json> ordered;
    std::optional<Texts> texts;
  };
  std::map<std::string, Saved, std::less<>> saved;
  // Marks `key` changed; the first change since the last save moves its
  // value away as the saved one (the caller then puts the new value in).
  void touch(const std::string& key) {
    auto [it, fresh] = pending.try_emplace(key, 0);
    it->second = ++changes;
    if (!fresh) return;
    Saved was;
    if (auto d = data.find(key); d != data.end()) was.value = std::move(*d);
    if (auto o = ordered.find(key); o != ordered.end()) was.ordered = std::move(o->second);
    if (auto t = texts.find(key); t != texts.end()) was.texts = std::move(t->second);
    saved.insert_or_assign(key, std::move(was));
  }
  // Drops the other forms of a key that is about to get a new value.
  void forms_go(std::string_view key) {
    if (auto o = ordered.find(key); o != ordered.end()) ordered.erase(o);
    if (auto t = texts.find(key); t != texts.end()) texts.erase(t);
  }
  // The value of `key` as JSON (element texts parsed), or nothing.
  std::optional<nlohmann::json> value(std::string_view key) const {
    auto it = data.find(key);
    if (it == data.end()) return std::nullopt;
    auto t = texts.find(key);
    if (t == texts.end()) return *it;
    auto out = nlohmann::json::array();
    for (const auto& item : t->second) out.push_back(nlohmann::json::parse(*item, nullptr, false));
    return out;
  }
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

// How a read of the file went: `failed` is an error of the file system (the
// content is unknown), `unreadable` a content read whole that is no JSON
// object.
enum class LoadState { missing, loaded, unreadable, failed };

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
  auto content = paths::read_file(path);
  if (!content) {
    why = std::move(content.error());
    return LoadState::failed;
  }
  if (!*content) return LoadState::missing;
  // nlohmann's parser keeps its own stack, so a deep text cannot overflow
  // ours while it is read; a value nested past the reader's limit is refused
  // here, before any copy, comparison or write walks it recursively.
  bool too_deep = false;
  auto parsed = nlohmann::ordered_json::parse(
      **content,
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
  return impl_->value(key);
}

void Store::read(std::string_view key, const std::function<void(const nlohmann::json*)>& use) const {
  std::lock_guard lk(impl_->mu);
  if (impl_->texts.find(key) != impl_->texts.end()) {
    auto parsed = impl_->value(key);
    use(parsed ? &*parsed : nullptr);
    return;
  }
  auto it = impl_->data.find(key);
  use(it == impl_->data.end() ? nullptr : &*it);
}

void Store::set(std::string key, nlohmann::json value) {
  std::lock_guard lk(impl_->mu);
  impl_->touch(key);
  impl_->forms_go(key);
  impl_->data[std::move(key)] = std::move(value);
}

void Store::set_ordered(std::string key, nlohmann::ordered_json value) {
  std::lock_guard lk(impl_->mu);
  impl_->touch(key);
  impl_->forms_go(key);
  impl_->data[key] = nlohmann::json(value);
  impl_->ordered.insert_or_assign(std::move(key), std::move(value));
}

void Store::set_texts(std::string key, Texts items) {
  std::lock_guard lk(impl_->mu);
  impl_->touch(key);
  impl_->forms_go(key);
  impl_->data[key] = nullptr;
  impl_->texts.insert_or_assign(std::move(key), std::move(items));
}

std::uint64_t Store::generation() const {
  std::lock_guard lk(impl_->mu);
  return impl_->changes;
}

bool Store::remove(std::string_view key) {
  std::lock_guard lk(impl_->mu);
  bool was = impl_->data.find(key) != impl_->data.end();
  impl_->touch(std::string(key));
  impl_->forms_go(key);
  if (auto it = impl_->data.find(key); it != impl_->data.end()) impl_->data.erase(it);
  return was;
}

bool Store::contains(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  return impl_->data.find(key) != impl_->data.end();
}

nlohmann::json Store::snapshot() const {
  std::lock_guard lk(impl_->mu);
  nlohmann::json out = impl_->data;
  for (const auto& [key, items] : impl_->texts) out[key] = *impl_->value(key);
  return out;
}

void Store::clear() {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> keys;
  for (const auto& [key, value] : impl_->data.items()) keys.push_back(key);
  for (const auto& key : keys) impl_->touch(key);
  impl_->data = nlohmann::json::object();
  impl_->ordered.clear();
  impl_->texts.clear();
}

Status Store::reload() {
  std::lock_guard save_lk(impl_->save_mu);
  nlohmann::json fresh = nlohmann::json::object();
  std::map<std::string, nlohmann::ordered_json, std::less<>> fresh_ordered;
  std::string why;
  if (auto state = load(path_, fresh, fresh_ordered, why); state == LoadState::unreadable || state == LoadState::failed)
    return fail(fmt::format("Failed to reload store {}: {}", path_.filename().string(), why));
  std::lock_guard lk(impl_->mu);
  for (const auto& [key, number] : impl_->pending) {
    // The file's value is now the saved one of a changed key.
    Impl::Saved was;
    if (auto theirs = fresh.find(key); theirs != fresh.end()) was.value = *theirs;
    if (auto o = fresh_ordered.find(key); o != fresh_ordered.end()) was.ordered = o->second;
    impl_->saved.insert_or_assign(key, std::move(was));
    fresh_ordered.erase(key);
    if (auto o = impl_->ordered.find(key); o != impl_->ordered.end()) fresh_ordered.insert_or_assign(key, o->second);
    auto mine = impl_->data.find(key);
    if (mine != impl_->data.end()) fresh[key] = *mine;
    else if (auto theirs = fresh.find(key); theirs != fresh.end()) fresh.erase(theirs);
  }
  std::erase_if(impl_->texts, [&](const auto& entry) { return !impl_->pending.contains(entry.first); });
  impl_->data = std::move(fresh);
  impl_->ordered = std::move(fresh_ordered);
  ++impl_->changes;
  return {};
}

Status Store::save() {
  std::lock_guard save_lk(impl_->save_mu);
  std::string text;
  std::uint64_t upto = 0;
  // With values held as element texts, the file is written in pieces that
  // point into them (kept alive by `held`), without a copy of the whole.
  std::deque<std::string> parts;
  std::vector<Texts> held;
  std::vector<std::string_view> pieces;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->texts.empty()) {
      constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
      auto add = [&](std::string part) { pieces.push_back(parts.emplace_back(std::move(part))); };
      std::string head = "{";
      bool first = true;
      for (const auto& [k, v] : impl_->data.items()) {
        head += first ? "\n  " : ",\n  ";
        first = false;
        head += nlohmann::json(k).dump(-1, ' ', false, kReplace);
        head += ": ";
        if (auto t = impl_->texts.find(k); t != impl_->texts.end()) {
          add(std::move(head) + "[");
          head.clear();
          const Texts& items = held.emplace_back(t->second);
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) pieces.push_back(",");
            pieces.push_back(*items[i]);
          }
          head = "]";
        } else if (auto o = impl_->ordered.find(k); o != impl_->ordered.end()) {
          head += o->second.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else {
          head += v.dump(-1, ' ', false, kReplace);
        }
      }
      add(std::move(head) + "\n}\n");
    } else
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
  if (pieces.empty()) {
    text += '\n';
    pieces.push_back(text);
  }
  auto w = paths::write_atomic(path_, std::span<const std::string_view>(pieces), 0600);
  if (!w) return fail(fmt::format("Failed to save store {}: {}", path_.filename().string(), w.error()));
  std::lock_guard lk(impl_->mu);
  for (auto it = impl_->pending.begin(); it != impl_->pending.end();) {
    // A key changed again while the file was written stays changed; its
    // saved value stays the older one (the users that revert hold the
    // store file's lock across their change and save, so none of theirs
    // lands in that window).
    if (it->second > upto) {
      ++it;
      continue;
    }
    impl_->saved.erase(it->first);
    it = impl_->pending.erase(it);
  }
  return {};
}

Status Store::save_or_revert() {
  auto saved = save();
  if (saved) return saved;
  std::lock_guard lk(impl_->mu);
  for (auto& [key, was] : impl_->saved) {
    if (was.value) impl_->data[key] = std::move(*was.value);
    else if (auto d = impl_->data.find(key); d != impl_->data.end()) impl_->data.erase(d);
    if (was.ordered) impl_->ordered.insert_or_assign(key, std::move(*was.ordered));
    else impl_->ordered.erase(key);
    if (was.texts) impl_->texts.insert_or_assign(key, std::move(*was.texts));
    else impl_->texts.erase(key);
  }
  ++impl_->changes;
  impl_->saved.clear();
  impl_->pending.clear();
  return saved;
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
    case LoadState::failed:
      // The file could not be read this time: the open fails and the next
      // one reads it again; nothing is set aside or replaced.
      return fail(fmt::format("Failed to open store {}: {}", name, why));
    case LoadState::unreadable: {
      auto aside = paths::move_aside(path, ".bad");
      if (!aside) return fail(fmt::format("Failed to open store {}: {} ({})", name, why, aside.error()));
      diag("store", "{} unreadable ({}); kept as {} and opened empty", std::string(name), why,
           aside->filename().string());
      store->impl_->data = nlohmann::json::object();
      store->impl_->ordered.clear();
      break;
    }
  }
  reg.stores.emplace(path, store);
  return store;
}

std::shared_ptr<Store> opened(std::string_view name) {
  auto dir = paths::data_dir_path();
  if (!dir) return nullptr;
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  if (auto it = reg.stores.find(*dir / std::string(name)); it != reg.stores.end()) return it->second;
  return nullptr;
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
