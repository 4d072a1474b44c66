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
#include "mail/oauth/oauth.hpp"
#include "mail/oauth/token.hpp"
#include "shared/result.hpp"

namespace vrem::mail::google {

// The mail sign-in's scopes.
SignInScopes mail_scopes();

class GoogleState {
 public:
  GoogleState();  // no client until one is set
  GoogleState(const GoogleState&) = delete;
  GoogleState& operator=(const GoogleState&) = delete;

  void set_client(std::shared_ptr<const OAuthClient> client);  // also drops every token slot
  Result<std::shared_ptr<const OAuthClient>> client() const;
  bool has_client() const;

  std::pair<std::uint64_t, std::shared_ptr<oauth::CancelSignal>> begin() { return book_.begin(); }
  void cancel() { book_.cancel(); }
  void finish(std::uint64_t flow) { book_.finish(flow); }

  Result<std::string> put_pending(oauth::Grant grant) { return book_.put_pending(std::move(grant)); }
  Result<oauth::Grant> pending(const std::string& session_id) const { return book_.pending(session_id); }
  void take_pending(const std::string& session_id) { book_.take_pending(session_id); }
  void set_pending_life(platform::Duration life) { book_.pending_life = life; }

  std::shared_ptr<auth::TokenSlot> slot(const std::string& account_id);
  void seed(const std::string& account_id, auth::AccessToken token);
  void forget(const std::string& account_id);

 private:
  oauth::SignInBook book_{"O login com Google expirou; clique em “Entrar com Google” de novo."};
  mutable std::mutex client_mutex_;
  std::shared_ptr<const OAuthClient> client_;
  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<auth::TokenSlot>> slots_;
};

// The browser sign-in: a Grant, or the user's failure text.
asio::awaitable<Result<oauth::Grant>> sign_in(GoogleState& state, oauth::Opener opener,
                                              std::optional<std::string> login_hint, SignInScopes scopes,
                                              oauth::SignInTimings timings = {});

}  // namespace vrem::mail::google
