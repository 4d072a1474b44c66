#pragma once
// The mail area's shared state, created once at start-up and shared by
// reference with every mail command until the process ends; each part guards
// itself. The session cache, the Google and Microsoft sign-in states, the
// outbox, the IDLE watchers and the mail cache cell join it with the
// features that own them, in this order around the new-mail lock:
//   sessions, google, microsoft, check_lock, outbox, idle, cache.
// The mail assistant's model runs read the vendors' addresses and their
// limits from here.
//
// The account list and the account secrets need no part here: their locks
// live with mail::accounts, because the rotated-token callback stores
// secrets without a state at hand.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/assistant/llm.hpp"
#include "mail/cache/cell.hpp"
#include "mail/imap/idle.hpp"
#include "mail/imap/session_cache.hpp"
#include "mail/oauth/google_oauth.hpp"
#include "mail/oauth/google_signin.hpp"
#include "mail/oauth/microsoft_signin.hpp"
#include "mail/send/in_flight.hpp"
#include "mail/send/outbox.hpp"
#include "mail/send/smtp.hpp"
#include "mail/service/limits.hpp"
#include "platform/async.hpp"

namespace vrem::commands::mail {

struct MailState {
  // `microsoft_client` null: Microsoft sign-in unavailable. `google_oauth`:
  // the configured Google endpoints and built-in client.
  explicit MailState(std::shared_ptr<const vrem::mail::microsoft::MsClient> microsoft_client = nullptr,
                     vrem::mail::google_oauth::Settings google_oauth = {},
                     providers::Endpoints llm_endpoints = {})
      : google_oauth(std::move(google_oauth)),
        microsoft(std::move(microsoft_client)),
        llm_endpoints(std::move(llm_endpoints)) {}
  MailState(const MailState&) = delete;
  MailState& operator=(const MailState&) = delete;
  ~MailState() {
    cache_sweep.abort();
    platform::TaskHandle removal;
    {
      std::lock_guard lock(removals_->mutex);
      removal = removals_->task;
    }
    removal.abort();  // not under the lock: the task takes it as it ends
  }

  // One IMAP session per account between commands, and the operation runner.
  vrem::mail::imap::SessionCache sessions;
  // The passwords and tokens the servers refused, per account, until a
  // secret is saved for the account again.
  vrem::mail::auth::RefusedLogins refused;
  // What decides the Google OAuth client in force, for the mail area's and
  // the calendar's sign-ins alike (fixed at start-up).
  const vrem::mail::google_oauth::Settings google_oauth;
  // The mail area's Google sign-in (no client until the setup hook applies one).
  vrem::mail::google::GoogleState google;
  vrem::mail::microsoft::MicrosoftState microsoft;
  // The new-mail lock: one new-mail pass at a time (one permit, free).
  platform::AsyncSemaphore check_lock;
  // Attachments staged for e-mails being written, until they are sent.
  vrem::mail::outbox::Outbox outbox;
  // How sends and the sending-side test reach SMTP servers and Graph
  // (the Graph root comes from the settings at start-up).
  vrem::mail::smtp::Options sending;
  // The sends in flight until delivered and filed (a quit waits for them),
  // and what an earlier run left in flight.
  vrem::mail::in_flight::Sends sends;

  // How the mail area's work that outlives its command tells the page (a
  // Sent copy filed after the send answered): set at start-up, cut off at
  // the quit, so that work outliving the window tells nobody.
  void set_announcer(std::function<void(std::string_view event, std::string_view payload)> announcer) {
    std::lock_guard lock(announcer_mutex_);
    announcer_ = std::move(announcer);
  }
  void announce(std::string_view event, std::string_view payload) {
    std::lock_guard lock(announcer_mutex_);
    if (announcer_) announcer_(event, payload);
  }
  // One IDLE watcher per account, started by the new-mail check.
  vrem::mail::idle::IdleWatchers idle;
  // The time-outs of the mail service's IMAP operations (shrunk by tests).
  vrem::mail::service::Timings service_timings;

  // The mail cache, opened on the first call; absent for the rest of the
  // process when it cannot be opened. Once open, the rows of accounts that
  // are no longer configured (a removal cut short) go in the background.
  asio::awaitable<std::optional<vrem::mail::cache::MailCache>> cache();
  vrem::mail::cache::CacheCell cache_cell;
  std::atomic<bool> cache_swept{false};
  platform::TaskHandle cache_sweep;
  // Takes out of the cache, in the background, the rows of the accounts
  // marked forgotten there (the deleted account `account_id` among them):
  // one removal runs at a time and takes up what was marked while it ran.
  // A failure is one "[mail] cache da conta {id} não apagado: {text}" line
  // for each account it was asked for; a quit leaves the rest to the next
  // start.
  void remove_in_background(vrem::mail::cache::MailCache cache, std::string account_id);
  // Whether no such removal runs now.
  bool removal_idle();

  // The vendors' addresses of the HTTP providers (fixed at start-up), and the
  // limits of the assistant's runs.
  providers::Endpoints llm_endpoints;
  vrem::mail::llm::Timings llm_timings;

 private:
  // Shared with the running removal, which may end after the state.
  struct Removals {
    std::mutex mutex;
    // Under mutex: the accounts asked for since the running removal last
    // looked, whether it runs, and its task.
    std::vector<std::string> asked;
    bool running = false;
    platform::TaskHandle task;
  };
  std::shared_ptr<Removals> removals_ = std::make_shared<Removals>();
  static asio::awaitable<void> run_removals(std::shared_ptr<Removals> removals, vrem::mail::cache::MailCache cache);

  std::mutex announcer_mutex_;
  std::function<void(std::string_view, std::string_view)> announcer_;
};

}  // namespace vrem::commands::mail
