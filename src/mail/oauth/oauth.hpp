#pragma once
// The provider-neutral pieces of a browser sign-in, shared by the Google and
// the Microsoft flows: the one flow in progress with its cancel signal, the
// finished sign-ins waiting for their account, and the wait for the browser.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mail/oauth/grant.hpp"
#include "mail/oauth/loopback.hpp"
#include "shared/result.hpp"

namespace vrem::mail::oauth {

// Takes the authorization address and opens it in the user's browser.
using Opener = std::function<Status(const std::string& url)>;

struct SignInTimings {
  platform::Duration browser = std::chrono::minutes(5);  // waiting for the redirect
  loopback::Timings loopback{};
};

struct Pending {
  Grant grant;
  std::chrono::steady_clock::time_point stored;
};

// One-shot cancel signal of a flow; safe to fire from any thread.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  void fire();
  // Ends when fired (at once when it already was).
  asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The flow in progress and the finished sign-ins waiting for their account
// to be saved; shared by the Google and the Microsoft sign-in states.
class SignInBook {
 public:
  explicit SignInBook(std::string expired_message) : expired_message_(std::move(expired_message)) {}

  // A new flow id; the flow it replaces is cancelled.
  std::pair<std::uint64_t, std::shared_ptr<CancelSignal>> begin();
  void cancel();
  void finish(std::uint64_t flow);

  Result<std::string> put_pending(Grant grant);
  Result<Grant> pending(const std::string& session_id) const;
  void take_pending(const std::string& session_id);

  // How long a finished sign-in waits for its account to be saved.
  platform::Duration pending_life = std::chrono::seconds(900);

 private:
  std::string expired_message_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, Pending> pending_;
  std::mutex flow_mutex_;
  std::optional<std::pair<std::uint64_t, std::shared_ptr<CancelSignal>>> flow_;
  std::atomic<std::uint64_t> counter_{0};
};

// The browser step of a sign-in: the code, or the failure text.
struct BrowserTexts {
  std::string cancelled;
  std::string expired;
};
asio::awaitable<Result<std::string>> wait_for_browser(asio::ip::tcp::acceptor listener, std::string state,
                                                      std::shared_ptr<CancelSignal> signal, SignInTimings timings,
                                                      loopback::Describer describe, BrowserTexts texts);

// When an access token given for `lifetime_seconds` (one hour when not
// given) runs out, from now.
std::chrono::steady_clock::time_point expiry(std::optional<std::uint64_t> lifetime_seconds);

}  // namespace vrem::mail::oauth
