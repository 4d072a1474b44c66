#include "commands/mail/attachment.hpp"

#include "commands/rows.hpp"
#include "shared/text.hpp"

namespace vrem::commands::mail {

std::string safe_file_name(std::string_view name) {
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  name = shared::text::trim(name);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return "anexo";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace vrem::commands::mail
