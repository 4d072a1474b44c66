#pragma once
// The second identity (impersonation or paired login), held in memory only.
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.hpp"

#include "shared/user.hpp"

namespace vrem::commands::identity {

struct Secondary {
  std::string token;
  shared::UserInfo info;
  std::string password;  // a paired login's; empty for an impersonation
  bool impersonated = false;
};

struct DualSession {
  std::optional<Secondary> secondary;
  bool active = false;
};

// One DualSession behind a plain mutex, held only for a read or an update.
class DualState {
 public:
  class Guard {
   public:
    Guard(std::mutex& mu, DualSession& s) : lock_(mu), session_(&s) {}
    DualSession* operator->() const { return session_; }
    DualSession& operator*() const { return *session_; }

   private:
    std::unique_lock<std::mutex> lock_;
    DualSession* session_;
  };
  Guard lock() { return Guard(mu_, session_); }

 private:
  std::mutex mu_;
  DualSession session_;
};

// Which second identity is held, whether it is active, and whether it is an
// impersonation; all false without one.
inline shared::IdentityStatus identity_status(DualState& dual) {
  auto s = dual.lock();
  shared::IdentityStatus st;
  if (s->secondary) {
    st.has_secondary = true;
    st.secondary_active = s->active;
    st.impersonated = s->secondary->impersonated;
  }
  return st;
}

// A copy of the active second identity's profile; nothing when none is held,
// it is inactive, or no DualState is registered.
inline std::optional<shared::UserInfo> active_secondary_info(platform::shell::App& app) {
  auto dual = app.try_state<DualState>();
  if (!dual) return std::nullopt;
  auto s = dual->lock();
  if (s->secondary && s->active) return s->secondary->info;
  return std::nullopt;
}

}  // namespace vrem::commands::identity
