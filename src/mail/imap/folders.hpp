#pragma once
// How an account's folders are shown: display names, roles and the order of
// the folder list, from the server's LIST answers.
#include <cstdint>
#include <optional>
#include <unordered_map>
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

// Whether a mailbox (its name as sent) lies in the user's personal
// namespace (RFC 2342): INBOX always; else the namespace with the longest
// prefix the name starts with decides, a name outside all of them is the
// user's own.
bool personal(std::string_view name, const imap::Namespaces& namespaces);

// A whole LIST answer as the folder list, sorted. Roles as from_list, but
// only the user's own folders get one: a folder of another user's or of a
// shared namespace is "other". A role that a selectable folder carries by
// the server's mark is given by name to no other folder. `unseen`, by name as sent:
// the unread count of each selectable folder found there.
std::vector<shared::mail::MailFolder> from_listing(
    const std::vector<imap::ListEntry>& entries, const imap::Namespaces& namespaces,
    const std::unordered_map<std::string, std::uint32_t>* unseen = nullptr);

// The path of the first selectable folder of the role, in the list's order.
std::optional<std::string> first_of(const std::vector<shared::mail::MailFolder>& folders,
                                    shared::mail::FolderRole role);

}  // namespace vrem::mail::folders
