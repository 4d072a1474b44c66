/*
 * Orders mail folders for display, turns folder lists into JSON text and back, and builds the
 * requester line for a mail source. Sorting works on an index list, so the folders stay put until
 * their final order is known. The functions share no state and can be called in any order.
 */
#include "shared/mail.hpp"

#include <algorithm>

#include "shared/text.hpp"

namespace vrem::shared::mail {

void sort_folders(std::vector<MailFolder>& folders) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(folders.size());
  // Lowercasing once here spares the comparator doing it on each comparison; keys[i] belongs to
  // folders[i].
  for (std::size_t i = 0; i < folders.size(); ++i) keys.emplace_back(text::to_lower(folders[i].path), i);
  std::vector<std::size_t> order(folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ties keep their listed order. (Not std::stable_sort: libstdc++ 12's
  // version calls the deprecated get_temporary_buffer, which clang reports.)
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int ra = display_rank(folders[a].role), rb = display_rank(folders[b].role);
    if (ra != rb) return ra < rb;
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;  // byte order, shorter first on a common prefix
    return a < b;
  });
  // Moving starts only after the sort, because the comparator reads roles from folders.
  std::vector<MailFolder> sorted;
  sorted.reserve(folders.size());
  for (auto i : order) sorted.push_back(std::move(folders[i]));
  folders = std::move(sorted);
}

std::string folders_to_json_text(const std::vector<MailFolder>& folders) { return to_json_text(folders); }

Result<std::vector<MailFolder>> folders_from_json_text(std::string_view text) {
  return from_json_text<std::vector<MailFolder>>(text);
}

std::string requester_from(const MailAiSource& source) {
  auto name = text::trim_unicode(source.from.name);
  auto email = text::trim_unicode(source.from.email);
  // Name "Ann" with email E gives "Ann <E>"; a blank name, or one repeating the email in another
  // case, gives E alone.
  if (name.empty() || text::ascii_iequals(name, email)) return std::string(email);
  std::string out(name);
  out += " <";
  out += email;
  out += ">";
  return out;
}

}  // namespace vrem::shared::mail
