/*
 * Keeps secrets in a map under its own mutex, and the process-wide keychain in a slot under
 * another. The slot starts empty and is filled with the Secret Service on first use, unless a
 * replacement was set earlier. Callers share ownership, so a keychain swapped out lives until its
 * last holder lets go.
 */
#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.hpp"

namespace vrem::platform::keychain {
namespace {

class MemoryKeychain final : public Keychain {
 public:
  Outcome<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lk(mu_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  Outcome<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Outcome<bool> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lk(mu_);
    return entries_.erase({std::string(service), std::string(account)}) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

std::mutex& current_mu() {
  static std::mutex mu;
  return mu;
}
// Use the returned reference only while holding current_mu(); it gives no protection itself.
std::shared_ptr<Keychain>& current() {
  static std::shared_ptr<Keychain> k;
  return k;
}

}  // namespace

std::shared_ptr<Keychain> make_memory() { return std::make_shared<MemoryKeychain>(); }

std::shared_ptr<Keychain> keychain() {
  std::lock_guard lk(current_mu());
  if (!current()) current() = make_secret_service();
  return current();
}

// Returns null when the slot was still empty. A null k empties it, so the next keychain() call
// makes a new Secret Service keychain.
std::shared_ptr<Keychain> set_keychain(std::shared_ptr<Keychain> k) {
  std::lock_guard lk(current_mu());
  return std::exchange(current(), std::move(k));
}

}  // namespace vrem::platform::keychain
