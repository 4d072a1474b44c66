#pragma once
// Folder records of a mail account and the display order of folder lists.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/codec.hpp"

namespace vrem::shared::mail {

enum class FolderRole { Inbox, Sent, Drafts, Trash, Junk, Archive, Other };
constexpr std::array<std::string_view, 7> json_enum_texts(FolderRole) {
  return {"inbox", "sent", "drafts", "trash", "junk", "archive", "other"};
}
// Position in a folder list: inbox, drafts, sent, archive, junk, trash, other.
constexpr int display_rank(FolderRole r) {
  constexpr std::array<int, 7> ranks{0, 2, 1, 5, 4, 3, 6};
  return ranks[static_cast<std::size_t>(r)];
}

struct MailFolder {
  std::string path;
  std::string name;
  FolderRole role = FolderRole::Other;
  bool selectable = false;
  std::uint32_t unread = 0;
  // On a list answered from the cache: the failure after which it answered
  // (on every folder of the list). Absent, and left out, on a server's list.
  std::optional<std::string> offline = std::nullopt;

  bool operator==(const MailFolder&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailFolder;
    return record<A>("MailFolder", field("path", &A::path), field("name", &A::name), field("role", &A::role),
                     field("selectable", &A::selectable), field("unread", &A::unread),
                     defaulted("offline", &A::offline).omit_when_absent());
  }
};

// Stable sort by display rank, then by the path lower-cased (full Unicode
// lower-casing), compared byte by byte.
void sort_folders(std::vector<MailFolder>& folders);

// The list as stored by the mail cache and answered to the interface.
std::string folders_to_json_text(const std::vector<MailFolder>& folders);
Result<std::vector<MailFolder>> folders_from_json_text(std::string_view text);

}  // namespace vrem::shared::mail
