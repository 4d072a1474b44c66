#pragma once
// How an account's folders are shown: display names, roles and the order of
// the folder list, from the server's LIST answers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/types.hpp"
#include "shared/mail_folder.hpp"

namespace vrem::mail::folders {

// The text after the last delimiter (the whole path without a delimiter or
// when it does not occur; empty when the path ends with it).
std::string last_segment(std::string_view path, std::optional<std::string_view> delimiter);

// "inbox" in any ASCII case is the inbox; otherwise the trimmed, lower-cased
// display name looked up among the known names of each role, whole text only.
shared::mail::FolderRole role_from_name(std::string_view path, std::string_view name);

// Role rank, then lower-cased path; stable.
void sort(std::vector<shared::mail::MailFolder>& folders);

// One LIST response as a folder: path decoded from modified UTF-7, role from
// INBOX, then the first special-use attribute, then the name; unread 0.
shared::mail::MailFolder from_list(const imap::ListEntry& entry);

}  // namespace vrem::mail::folders
