#pragma once
// The Microsoft sign-in state (client, pending sign-ins, each account's
// tokens, the one flow in progress) and the browser sign-in flow.
#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail/oauth/oauth.hpp"
#include "mail/oauth/microsoft.hpp"

namespace vrem::mail::microsoft {

class MicrosoftState {
 public:
  // An empty state over that client (none: Microsoft sign-in unavailable).
  explicit MicrosoftState(std::shared_ptr<const MsClient> client);
  MicrosoftState(const MicrosoftState&) = delete;
  MicrosoftState& operator=(const MicrosoftState&) = delete;

  Result<std::shared_ptr<const MsClient>> client() const;

  std::pair<std::uint64_t, std::shared_ptr<oauth::CancelSignal>> begin() { return book_.begin(); }
  void cancel() { book_.cancel(); }
  void finish(std::uint64_t flow) { book_.finish(flow); }
  Result<std::string> put_pending(oauth::Grant grant) { return book_.put_pending(std::move(grant)); }
  Result<oauth::Grant> pending(const std::string& session_id) const { return book_.pending(session_id); }
  void take_pending(const std::string& session_id) { book_.take_pending(session_id); }
  void set_pending_life(platform::Duration life) { book_.pending_life = life; }

  // The account's store; made from refresh_token when it has none.
  std::shared_ptr<MsTokens> tokens(const std::string& account_id, std::string refresh_token);
  void seed(const std::string& account_id, const oauth::Grant& grant);
  void forget(const std::string& account_id);

 private:
  std::shared_ptr<const MsClient> client_;
  oauth::SignInBook book_{"O login com Microsoft expirou; clique em “Entrar com Microsoft” de novo."};
  std::mutex tokens_mutex_;
  std::map<std::string, std::shared_ptr<MsTokens>> tokens_;
};

asio::awaitable<Result<oauth::Grant>> sign_in(MicrosoftState& state, oauth::Opener opener,
                                               std::optional<std::string> login_hint,
                                               oauth::SignInTimings timings = {});

}  // namespace vrem::mail::microsoft
