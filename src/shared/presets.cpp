/*
 * Answers questions about mail services from tables built into the program, without any network
 * access. One path takes an address, isolates its domain and looks it up in the preset rows;
 * another takes MX host names that the caller has already obtained and compares their endings with
 * known suffixes. Input is trimmed and lower-cased before comparison, so the table entries must be
 * lower case. The tables are constant and hold views of literals, while results own their strings.
 */
#include "shared/presets.hpp"

#include <array>

#include "shared/text.hpp"

namespace vrem::shared::mail {

namespace {

// The Google and Microsoft hosts are named once because both the preset rows and the functions
// returning server pairs use them.
constexpr std::string_view google_imap = "imap.gmail.com";
constexpr std::string_view google_smtp = "smtp.gmail.com";
constexpr std::string_view microsoft_imap = "outlook.office365.com";
constexpr std::string_view microsoft_smtp = "smtp.office365.com";

struct PresetRow {
  std::string_view label;
  std::array<std::string_view, 6> domains;
  // Number of slots in use; the remaining ones are empty views. The lookup must stop here, or an
  // address such as "ana@", whose domain is empty, would match an unused slot.
  std::size_t domain_count;
  std::string_view imap_host;
  std::uint16_t imap_port;
  MailSecurity imap_security;
  std::string_view smtp_host;
  std::uint16_t smtp_port;
  MailSecurity smtp_security;
  bool app_password;
};

// The first matching row wins, so a domain should stand in one row only. The Outlook.com row fills
// all six slots; a seventh domain needs a larger array in PresetRow.
constexpr std::array<PresetRow, 6> rows{{
    {"Gmail", {"gmail.com", "googlemail.com"}, 2, google_imap, 993, MailSecurity::Tls, google_smtp, 465,
     MailSecurity::Tls, true},
    {"Outlook.com",
     {"outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.com.br", "hotmail.com.br"},
     6, microsoft_imap, 993, MailSecurity::Tls, microsoft_smtp, 587, MailSecurity::StartTls, false},
    {"iCloud", {"icloud.com", "me.com", "mac.com"}, 3, "imap.mail.me.com", 993, MailSecurity::Tls,
     "smtp.mail.me.com", 587, MailSecurity::StartTls, true},
    {"Yahoo", {"yahoo.com", "yahoo.com.br"}, 2, "imap.mail.yahoo.com", 993, MailSecurity::Tls,
     "smtp.mail.yahoo.com", 465, MailSecurity::Tls, true},
    {"Zoho", {"zoho.com", "zohomail.com"}, 2, "imap.zoho.com", 993, MailSecurity::Tls, "smtp.zoho.com", 465,
     MailSecurity::Tls, false},
    {"UOL", {"uol.com.br"}, 1, "imap.uol.com.br", 993, MailSecurity::Tls, "smtp.uol.com.br", 465,
     MailSecurity::Tls, false},
}};

// Microsoft 365 and the consumer service; Google's main domain and its
// second mail domain.
constexpr std::array<std::string_view, 2> microsoft_mx{".mail.protection.outlook.com", ".olc.protection.outlook.com"};
// Each suffix must begin with a dot, because matches() drops the first character to compare the
// bare domain.
constexpr std::array<std::string_view, 2> google_mx{".google.com", ".googlemail.com"};

// The dot keeps the match on a label boundary: for ".google.com", both "google.com" and
// "aspmx.l.google.com" match, but "notgoogle.com" does not.
bool matches(std::string_view host, std::string_view suffix) {
  return host == suffix.substr(1) || host.ends_with(suffix);
}

}  // namespace

std::optional<MailPreset> preset_for_email(std::string_view email) {
  // The last "@" is taken because a quoted local part may contain one itself.
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto domain = text::ascii_lower(text::trim_unicode(email.substr(at + 1)));
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.domain_count; ++i) {
      if (r.domains[i] == domain) {
        return MailPreset{std::string(r.label), MailServer{std::string(r.imap_host), r.imap_port, r.imap_security},
                          MailServer{std::string(r.smtp_host), r.smtp_port, r.smtp_security}, r.app_password};
      }
    }
  }
  return std::nullopt;
}

std::optional<MailProvider> provider_from_mx(const std::vector<std::string>& hosts) {
  std::vector<std::string> norm;
  norm.reserve(hosts.size());
  for (const auto& h : hosts) {
    // DNS names may be written with a final root dot, which would defeat the suffix test:
    // "ASPMX.L.GOOGLE.COM." becomes "aspmx.l.google.com".
    auto t = text::trim_unicode(h);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    norm.push_back(text::ascii_lower(t));
  }
  // All hosts are tested for Microsoft before any is tested for Google, so a mixed list gives
  // Microsoft whatever its order.
  for (const auto& h : norm)
    for (auto s : microsoft_mx)
      if (matches(h, s)) return MailProvider::Microsoft;
  for (const auto& h : norm)
    for (auto s : google_mx)
      if (matches(h, s)) return MailProvider::Google;
  return std::nullopt;
}

bool plain_allowed(std::string_view host) {
  auto h = text::ascii_lower(text::trim_unicode(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::pair<MailServer, MailServer> google_servers() {
  return {MailServer{std::string(google_imap), 993, MailSecurity::Tls},
          MailServer{std::string(google_smtp), 465, MailSecurity::Tls}};
}

// Port 587 starts in plain text and is upgraded by STARTTLS, while 993 uses TLS from the first
// byte; port and security mode must be changed together.
std::pair<MailServer, MailServer> microsoft_servers() {
  return {MailServer{std::string(microsoft_imap), 993, MailSecurity::Tls},
          MailServer{std::string(microsoft_smtp), 587, MailSecurity::StartTls}};
}

MailServer server(std::string_view host, std::uint16_t port) { return MailServer{std::string(host), port, MailSecurity::Tls}; }

}  // namespace vrem::shared::mail
