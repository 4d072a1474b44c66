/*
 * Tells whether an e-mail address is served by Google or Microsoft. provider_for_email asks the
 * preset table first; only an address unknown there has its domain's MX hosts looked up and
 * classified. The look-up blocks a pool thread while the coroutine waits on a channel for a
 * limited time. A timeout and a resolver failure both end as an empty host list, just like a
 * domain without MX records.
 */
#include "mail/accounts/detect.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <tuple>

#include "mail/accounts/dns.hpp"
#include "platform/async.hpp"
#include "platform/diag.hpp"
#include "shared/presets.hpp"
#include "shared/text.hpp"

namespace vrem::mail::detect {

namespace {

// One answer of the resolver: the hosts, or the set-up failure.
using Answer = Result<std::vector<std::string>>;
using AnswerChannel = asio::experimental::concurrent_channel<void(asio::error_code, Answer)>;

}  // namespace

std::optional<std::string> domain_of(std::string_view address) {
  address = shared::text::trim_unicode(address);
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto domain = shared::text::trim_unicode(address.substr(at + 1));
  if (domain.empty()) return std::nullopt;
  std::string lower = shared::text::ascii_lower(domain);
  if (lower.find('.') == std::string::npos || shared::text::has_white_space(lower)) return std::nullopt;
  return lower;
}

asio::awaitable<std::vector<std::string>> mx_hosts(std::string domain, DetectTimings timings) {
  auto resolver = dns::current_resolver();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timings.mx_lookup);
  // The resolver blocks; it runs on the blocking pool and hands its answer
  // over a channel, so that the wait here ends at the limit even when the
  // resolver does not.
  auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
  asio::post(platform::blocking_pool(), [channel, resolver, name = domain + ".", limit] {
    Answer answer = resolver->mx(name, limit);
    // The channel's single slot takes the answer even when nobody is waiting any more; a late one
    // is freed with the channel's last reference.
    channel->try_send(asio::error_code{}, std::move(answer));
  });
  // The channel is a parameter rather than a capture, so the coroutine's own frame keeps it alive.
  auto receive = [](std::shared_ptr<AnswerChannel> ch) -> asio::awaitable<Answer> {
    co_return co_await ch->async_receive(asio::use_awaitable);
  };
  auto got = co_await platform::within(timings.mx_lookup, receive(channel));
  // Two layers: the outer one is empty when time ran out, the inner one holds the resolver's
  // error.
  if (!got) co_return std::vector<std::string>{};
  if (!*got) {
    platform::diag("mail", "DNS indisponível: {}", got->error());
    co_return std::vector<std::string>{};
  }
  co_return std::move(**got);
}

asio::awaitable<std::optional<shared::mail::MailProvider>> provider_for_email(std::string address,
                                                                              DetectTimings timings) {
  using shared::mail::MailProvider;
  if (auto preset = shared::mail::preset_for_email(address)) {
    // Matched by label text, so renaming a preset's label turns its answer into none.
    if (preset->label == "Gmail") co_return MailProvider::Google;
    if (preset->label == "Outlook.com") co_return MailProvider::Microsoft;
    co_return std::nullopt;
  }
  auto domain = domain_of(address);
  if (!domain) co_return std::nullopt;
  auto hosts = co_await mx_hosts(std::move(*domain), timings);
  co_return shared::mail::provider_from_mx(hosts);
}

}  // namespace vrem::mail::detect
