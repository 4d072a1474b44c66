#pragma once
// Generic-password entries addressed by service and account. Calls block
// (the Secret Service answers over D-Bus): run them on the blocking pool.
// Secrets never appear in error texts or diagnostics.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vrem::platform::keychain {

// Why a call failed.
enum class Fault : std::uint8_t {
  // The keychain cannot be addressed at all: no session bus, or no Secret
  // Service on it.
  unavailable,
  // The keychain answered and refused or failed the call (denied, no
  // collection, ...).
  refused,
  // The entry is there, in a keyring that is locked and was not unlocked
  // for the call.
  locked,
};

struct Error {
  Fault fault = Fault::refused;
  std::string text;  // the keychain's own description; never the secret

  static Error unavailable(std::string text) { return Error{Fault::unavailable, std::move(text)}; }
  static Error refused(std::string text) { return Error{Fault::refused, std::move(text)}; }
  static Error locked(std::string text) { return Error{Fault::locked, std::move(text)}; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Outcome = std::expected<T, Error>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Stores the secret, replacing any earlier one of the entry.
  virtual Outcome<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // The secret, or nothing when the entry does not exist.
  virtual Outcome<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Removes the entry; true when there was one.
  virtual Outcome<bool> remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service (through libsecret), default collection.
std::shared_ptr<Keychain> make_secret_service();
// Entries in this process's memory only.
std::shared_ptr<Keychain> make_memory();

// The process-wide keychain: the Secret Service unless replaced.
std::shared_ptr<Keychain> keychain();
// Replaces it (tests); returns the previous one. nullptr restores the default.
std::shared_ptr<Keychain> set_keychain(std::shared_ptr<Keychain> k);

}  // namespace vrem::platform::keychain
