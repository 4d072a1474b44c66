#pragma once
// Whether an address belongs to Google or Microsoft: from the built-in
// presets, else from the host names of the domain's DNS MX records. Every
// doubt answers none.
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "shared/mail_account.hpp"

namespace vrem::mail::detect {

struct DetectTimings {
  platform::Duration mx_lookup = std::chrono::seconds(5);  // the whole look-up
};

// ASCII lower case, trimmed, at least one ".", no white space; none otherwise.
std::optional<std::string> domain_of(std::string_view address);

// The exchange hosts of the MX records of "{domain}.", in answer order;
// empty when nothing could be learnt within the time limit. Writes
// "[mail] DNS indisponível: {}" when the resolver cannot be set up.
asio::awaitable<std::vector<std::string>> mx_hosts(std::string domain, DetectTimings timings = {});

// A preset answers alone (Gmail: Google, Outlook.com: Microsoft, any other:
// none) without a query; an address without a usable domain answers none.
asio::awaitable<std::optional<shared::mail::MailProvider>> provider_for_email(std::string address,
                                                                              DetectTimings timings = {});

}  // namespace vrem::mail::detect
