#pragma once
// The mail command that tells an address's provider.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "shared/mail_account.hpp"

namespace vrem::commands::mail {

// "google", "microsoft" or null; never fails.
asio::awaitable<std::optional<shared::mail::MailProvider>> mail_detect_provider(std::string email);

}  // namespace vrem::commands::mail
