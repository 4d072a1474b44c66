#pragma once
// Settings store files: named JSON objects in the application data directory.
// One in-memory store per file and process, shared by every open of that
// name. Operations are safe from any thread; each holds a plain mutex briefly.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"

namespace vrem::platform::store {

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<nlohmann::json> get(std::string_view key) const;
  // Calls `use` with the value of `key` (nullptr when there is none) under
  // the store's lock: a large value read without a copy. `use` must not call
  // the store.
  void read(std::string_view key, const std::function<void(const nlohmann::json*)>& use) const;
  void set(std::string key, nlohmann::json value);
  // The same for a value whose objects keep their members in the order
  // given when the file is written (a stored form that fixes the order);
  // get and read see it as any other value. The order also survives a
  // reopen of the file.
  void set_ordered(std::string key, nlohmann::ordered_json value);
  // A list value held as the JSON texts of its elements (each one JSON
  // value), written into the file as they stand: a save serialises none of
  // them again, and changing one element costs that element. get, read and
  // snapshot parse them when asked (what a rare reader of the key pays).
  using Texts = std::vector<std::shared_ptr<const std::string>>;
  void set_texts(std::string key, Texts items);
  // A number that changes with every change of the content in memory (a
  // set, a removal, a reload, a revert), so that a user that keeps a view of
  // a value knows whether the view still holds.
  std::uint64_t generation() const;
  // Deleting a missing key is no error. Yields whether the key was there.
  bool remove(std::string_view key);
  bool contains(std::string_view key) const;
  // Every key and value: a copy of the whole object (keys in name order).
  nlohmann::json snapshot() const;
  // Removes every key.
  void clear();
  // Writes the whole object to the file atomically (mode 0600): on failure
  // the file keeps its previous content and the in-memory changes stay for
  // the next save. The error names the file and the reason.
  Status save();
  // The same, except that a failed save puts every key changed since the
  // last successful save back as the file holds it, so that memory is as
  // the disk is: what a command that answers the failure must leave.
  Status save_or_revert();
  // Reads the file again, waiting for a save in progress. A key changed in
  // memory since the last successful save (set, deleted or cleared, by any
  // user of the store) keeps its in-memory state, so that a reload never
  // loses a change that is about to be saved. A missing file reads as empty;
  // an unreadable one fails with its reason and changes nothing.
  Status reload();

  const std::filesystem::path& path() const { return path_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<Store>> open(std::string_view name);
  explicit Store(std::filesystem::path path);
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

// The store of file `name` (a plain file name such as "session.json") in the
// application data directory. A missing file opens empty; one whose content
// was read whole and is not a JSON object also opens empty, after being kept
// aside as "<name>.bad" (or "<name>.bad.1", ... : an earlier copy is never
// replaced). Fails when the store cannot be placed (an invalid name, no
// usable data directory) and when the file cannot be read (no access, too
// many open files, an I/O error): nothing is kept then, and the next open
// reads the file again.
Result<std::shared_ptr<Store>> open(std::string_view name);
// The store of file `name` when it is open already, as open would give it;
// null when it is not (nothing read, no folder made).
std::shared_ptr<Store> opened(std::string_view name);

// The lock of store file `name`, one per name and process: held by a user of
// the store from the read of the keys it changes to their save, so that such
// read-change-save sequences of one file follow each other
// (platform/store_lock.hpp).

// Forgets the shared stores, so that the next open reads the file again
// (tests that point XDG_DATA_HOME elsewhere or inspect what a save left).
void reset_for_tests();

}  // namespace vrem::platform::store
