#pragma once
// The result of a finished browser sign-in, Google's and Microsoft's alike.
#include <chrono>
#include <string>

namespace vrem::mail::oauth {

struct Grant {
  std::string refresh_token;  // never empty
  std::string access_token;   // never empty
  std::chrono::steady_clock::time_point expires;  // when the access token runs out
  std::string email;  // the account's address, from the ID token
  std::string name;   // the display name from the ID token; empty when it has none
};

}  // namespace vrem::mail::oauth
