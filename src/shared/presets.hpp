#pragma once
// Built-in knowledge of well-known mail services: server presets by address,
// the MX provider rule and the hosts that may be reached without encryption.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/mail_account.hpp"

namespace vrem::shared::mail {

struct MailPreset {
  std::string label;
  MailServer imap;
  MailServer smtp;
  bool app_password = false;
};

// The preset of the domain after the last "@" (trimmed, ASCII lower-cased,
// compared whole), or none.
std::optional<MailPreset> preset_for_email(std::string_view email);
// Microsoft when any host matches a Microsoft suffix, else Google when any
// matches a Google suffix, else none.
std::optional<MailProvider> provider_from_mx(const std::vector<std::string>& hosts);
// True for "localhost", "127.0.0.1" and "::1" (trimmed, ASCII case ignored).
bool plain_allowed(std::string_view host);
// (IMAP, SMTP) of Google and of Microsoft 365.
std::pair<MailServer, MailServer> google_servers();
std::pair<MailServer, MailServer> microsoft_servers();
// A server with security "tls".
MailServer server(std::string_view host, std::uint16_t port);

}  // namespace vrem::shared::mail
