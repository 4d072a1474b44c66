/*
 * Supplies the non-template parts of the session cache: the error and log line its retry loop
 * uses, and the login that opens real sessions.
 */
#include "mail/imap/session_cache.hpp"

#include <fmt/format.h>

#include "platform/diag.hpp"

namespace vrem::mail::imap {

MailError operation_timeout(std::string_view host, std::chrono::steady_clock::duration limit) {
  // Rounds up, so a limit of 1500 ms reads as 2 s and 200 ms never as 0 s.
  auto secs = std::chrono::ceil<std::chrono::seconds>(limit).count();
  // The Connection kind makes `run_locked` drop the session and, if it was reused, retry once.
  return MailError{fmt::format("{}: o servidor {} não respondeu em {} s.", side_label(MailSide::Imap), host, secs),
                   std::nullopt, MailErrorKind::Connection};
}

void log_reconnect(std::string_view account_id) {
  platform::diag("mail", "sessão IMAP caiu ({}); reconectando", account_id);
}

SessionCache::SessionCache(ConnectOptions options, SessionTimings timings, SteadyNow now, WakeMark mark)
    : BasicSessionCache<Session>(
          [options = std::move(options)](const shared::mail::MailAccount& account,
                                         const auth::Auth& auth) -> asio::awaitable<std::expected<Session, MailError>> {
            // `options` lives in the closure, not the coroutine frame, so the cache must outlive a
            // login in progress.
            co_return co_await connect_login(account, auth, options);
          },
          timings, std::move(now), std::move(mark)) {}

}  // namespace vrem::mail::imap
