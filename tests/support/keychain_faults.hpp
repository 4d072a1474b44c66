#pragma once
// A keychain in front of another (the Secret Service peer, usually) whose
// item creation fails on demand: one chosen creation alone, or that creation
// and every write after it, as when the process is cut off at that point.
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain.hpp"

namespace vrem::test {

class FaultyKeychain final : public platform::keychain::Keychain {
 public:
  explicit FaultyKeychain(std::shared_ptr<platform::keychain::Keychain> inner) : inner_(std::move(inner)) {}

  struct Fault {
    std::string account;  // the item whose creation fails
    int nth = 1;          // its first, second, ... creation from now on
    bool cut = false;     // every write after it fails as well
  };
  // Replaces the fault to come; none lets every call through.
  void arm(std::optional<Fault> fault) {
    std::lock_guard lk(mu_);
    fault_ = std::move(fault);
    seen_ = 0;
    cut_ = false;
    struck_ = false;
  }
  // Whether the armed creation was reached.
  bool struck() const {
    std::lock_guard lk(mu_);
    return struck_;
  }

  platform::keychain::Outcome<void> set(std::string_view service, std::string_view account,
                                        std::string_view secret) override {
    {
      std::lock_guard lk(mu_);
      if (cut_) return std::unexpected(platform::keychain::Error::refused("cut off"));
      if (fault_ && account == fault_->account && ++seen_ == fault_->nth) {
        struck_ = true;
        cut_ = fault_->cut;
        return std::unexpected(platform::keychain::Error::refused("item creation failed"));
      }
    }
    return inner_->set(service, account, secret);
  }
  platform::keychain::Outcome<std::optional<std::string>> get(std::string_view service,
                                                              std::string_view account) override {
    return inner_->get(service, account);
  }
  platform::keychain::Outcome<bool> remove(std::string_view service, std::string_view account) override {
    {
      std::lock_guard lk(mu_);
      if (cut_) return std::unexpected(platform::keychain::Error::refused("cut off"));
    }
    return inner_->remove(service, account);
  }

 private:
  std::shared_ptr<platform::keychain::Keychain> inner_;
  mutable std::mutex mu_;
  std::optional<Fault> fault_;
  int seen_ = 0;
  bool cut_ = false;
  bool struck_ = false;
};

}  // namespace vrem::test
