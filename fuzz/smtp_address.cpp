// seeds: fuzz/seeds/address
// suite: 100000
// links: vrem_mail
// Fuzz target: an address as a user types it or a received Reply-To gives
// it. What the builder accepts goes into a command as a path that holds no
// SMTP syntax: no blank, control or angle bracket, one "@", and a domain of
// letters, digits, hyphens and dots once in ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/send/smtp.hpp"
#include "mail/send/smtp_client.hpp"

namespace {

void check_path(const std::string& path, bool ascii) {
  auto at = path.rfind('@');
  if (at == std::string::npos || path.find('@') != at) std::abort();
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>') std::abort();
    if (ascii && u >= 0x80) std::abort();
  }
  std::string_view domain = std::string_view(path).substr(at + 1);
  if (ascii && !(domain.starts_with('[') && domain.ends_with(']')))
    for (char c : domain)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto box = vrem::mail::smtp::mailbox("", input);
  if (!box) return 0;
  auto utf8 = vrem::mail::smtp_client::utf8_address(box->email);
  if (!utf8) std::abort();  // accepted, so the envelope takes it
  check_path(*utf8, false);
  if (auto ascii = vrem::mail::smtp_client::ascii_address(box->email)) check_path(*ascii, true);
  return 0;
}
