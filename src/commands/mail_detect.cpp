/*
 * Answers the provider lookup for an address by handing it whole to the account detection.
 */
#include "commands/mail_detect.hpp"

#include "mail/accounts/detect.hpp"

namespace vrem::commands::mail {

asio::awaitable<std::optional<shared::mail::MailProvider>> mail_detect_provider(std::string email) {
  co_return co_await vrem::mail::detect::provider_for_email(std::move(email));
}

}  // namespace vrem::commands::mail
