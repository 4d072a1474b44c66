#pragma once
// The calendar's shared state, created once at start-up.
#include "mail/oauth/google_signin.hpp"

namespace vrem::commands::calendar {

struct CalState {
  // The calendar's own Google sign-in (no client until the setup hook applies one).
  vrem::mail::google::GoogleState google;
};

}  // namespace vrem::commands::calendar
