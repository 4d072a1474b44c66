// seeds: fuzz/seeds/seven_bit tests/data/send
// suite: 10000
// links: vrem_mail
// Fuzz target: any bytes forwarded as a message. The form that goes to a
// server without 8BITMIME holds only what a 7-bit message may: bytes below
// 128 but NUL, lines of at most 998 octets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/send/smtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrem::shared::mail::MailAccount account;
  account.email = "ana@example.org";
  vrem::shared::mail::OutgoingMail mail;
  mail.to = {{"Bob", "bob@example.org"}};
  mail.subject = "fwd";
  mail.body = "segue";
  std::vector<vrem::mail::outbox::OutgoingFile> files;
  files.push_back({"m.eml", "message/rfc822", std::string(reinterpret_cast<const char*>(data), size)});
  auto built = vrem::mail::smtp::build_message(account, mail, std::move(files));
  if (!built) return 0;
  const std::string& seven = built->eight_bit ? built->seven_bit : built->formatted;
  std::size_t line = 0;
  for (char c : seven) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      line = 0;
      continue;
    }
    if (u == 0 || u >= 0x80 || ++line > 998) std::abort();
  }
  return 0;
}
