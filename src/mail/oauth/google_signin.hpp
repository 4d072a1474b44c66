#pragma once
// The Google sign-in state (client, pending sign-ins, token slots, the one
// flow in progress) and the browser sign-in flow.
#include <asio/awaitable.hpp>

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

#include "mail/oauth/google.hpp"
#include "mail/oauth/loopback.hpp"
#include "mail/oauth/token.hpp"
#include "shared/result.hpp"

namespace vrem::mail::google {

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

// The mail sign-in's scopes.
SignInScopes mail_scopes();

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

class GoogleState {
 public:
  GoogleState();  // no client until one is set
  GoogleState(const GoogleState&) = delete;
  GoogleState& operator=(const GoogleState&) = delete;

  void set_client(std::shared_ptr<const OAuthClient> client);  // also drops every token slot
  Result<std::shared_ptr<const OAuthClient>> client() const;
  bool has_client() const;

  std::pair<std::uint64_t, std::shared_ptr<CancelSignal>> begin() { return book_.begin(); }
  void cancel() { book_.cancel(); }
  void finish(std::uint64_t flow) { book_.finish(flow); }

  Result<std::string> put_pending(Grant grant) { return book_.put_pending(std::move(grant)); }
  Result<Grant> pending(const std::string& session_id) const { return book_.pending(session_id); }
  void take_pending(const std::string& session_id) { book_.take_pending(session_id); }
  void set_pending_life(platform::Duration life) { book_.pending_life = life; }

  std::shared_ptr<auth::TokenSlot> slot(const std::string& account_id);
  void seed(const std::string& account_id, auth::AccessToken token);
  void forget(const std::string& account_id);

 private:
  SignInBook book_{"O login com Google expirou; clique em “Entrar com Google” de novo."};
  mutable std::mutex client_mutex_;
  std::shared_ptr<const OAuthClient> client_;
  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<auth::TokenSlot>> slots_;
};

// The browser sign-in: a Grant, or the user's failure text.
asio::awaitable<Result<Grant>> sign_in(GoogleState& state, Opener opener, std::optional<std::string> login_hint,
                                       SignInScopes scopes, SignInTimings timings = {});

}  // namespace vrem::mail::google
