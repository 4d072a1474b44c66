/*
 * Keeps one browser sign-in current and holds finished grants until their account is saved. begin
 * hands out an id and a cancel signal, wait_for_browser races that signal against the redirect,
 * and put_pending files a grant under a random id for pending and take_pending. Flow and grants
 * have separate mutexes, so neither group of calls blocks the other.
 */
#include "mail/oauth/oauth.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/oauth/google.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::oauth {

using namespace asio::experimental::awaitable_operators;

struct CancelSignal::Impl {
  // Room for one message lets fire come before wait, which then ends at once; a second fire finds
  // the buffer full and is dropped.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel{platform::io(), 1};
};

CancelSignal::CancelSignal() : impl_(std::make_unique<Impl>()) {}
CancelSignal::~CancelSignal() = default;
void CancelSignal::fire() { impl_->channel.try_send(asio::error_code{}, true); }
asio::awaitable<void> CancelSignal::wait() {
  std::error_code ec;
  // The error lands in ec and is ignored, so a wait cancelled because the browser finished first
  // ends without throwing.
  co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

std::pair<std::uint64_t, std::shared_ptr<CancelSignal>> SignInBook::begin() {
  auto signal = std::make_shared<CancelSignal>();
  std::uint64_t id = ++counter_;
  std::lock_guard lock(flow_mutex_);
  if (flow_) flow_->second->fire();
  flow_ = std::pair{id, signal};
  return {id, signal};
}

void SignInBook::cancel() {
  std::lock_guard lock(flow_mutex_);
  if (flow_) flow_->second->fire();
  flow_.reset();
}

void SignInBook::finish(std::uint64_t flow) {
  std::lock_guard lock(flow_mutex_);
  // A replaced flow may finish late: if flow 1 ends after begin returned 2, the ids differ and
  // flow 2 stays in place.
  if (flow_ && flow_->first == flow) flow_.reset();
}

Result<std::string> SignInBook::put_pending(Grant grant) {
  auto id = google::random_urlsafe(24);
  if (!id) return fail(id.error());
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_, [&](const auto& e) { return now - e.second.stored >= pending_life; });
  pending_[*id] = Pending{std::move(grant), now};
  return *id;
}

Result<Grant> SignInBook::pending(const std::string& session_id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(session_id);
  // Age is tested here too, because expired entries are erased only when another grant is stored.
  // The grant is copied out and stays readable until take_pending.
  if (it == pending_.end() || std::chrono::steady_clock::now() - it->second.stored >= pending_life)
    return fail(expired_message_);
  return it->second.grant;
}

void SignInBook::take_pending(const std::string& session_id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(session_id);
}

asio::awaitable<Result<std::string>> wait_for_browser(asio::ip::tcp::acceptor listener, std::string state,
                                                      std::shared_ptr<CancelSignal> signal, SignInTimings timings,
                                                      loopback::Describer describe, BrowserTexts texts) {
  auto redirect = loopback::wait_for_code(std::move(listener), std::move(state), std::move(describe),
                                          timings.loopback);
  auto bounded = platform::within(timings.browser, std::move(redirect));
  auto cancelled = signal->wait();
  // The first to end cancels the other. Index 0 is the cancel signal; an empty outcome means the
  // browser time ran out, and otherwise it holds the loopback's own result.
  auto first = co_await (std::move(cancelled) || std::move(bounded));
  if (first.index() == 0) co_return fail(std::move(texts.cancelled));
  auto& outcome = std::get<1>(first);
  if (!outcome) co_return fail(std::move(texts.expired));
  co_return std::move(*outcome);
}

std::chrono::steady_clock::time_point expiry(std::optional<std::uint64_t> lifetime_seconds) {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t secs = lifetime_seconds.value_or(3600);
  auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  // Compared before adding, so a huge lifetime becomes the clock's maximum instead of overflowing.
  if (secs >= static_cast<std::uint64_t>(room.count())) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace vrem::mail::oauth
