#include "mail/imap/folders.hpp"

#include <array>
#include <utility>

#include "mail/imap/parse.hpp"
#include "shared/text.hpp"

namespace vrem::mail::folders {

using shared::mail::FolderRole;

namespace {

struct Known {
  std::string_view name;
  FolderRole role;
};

constexpr std::array<Known, 35> known_names{{
    {"sent", FolderRole::Sent},
    {"enviados", FolderRole::Sent},
    {"enviadas", FolderRole::Sent},
    {"sent mail", FolderRole::Sent},
    {"sent items", FolderRole::Sent},
    {"sent messages", FolderRole::Sent},
    {"itens enviados", FolderRole::Sent},
    {"mensagens enviadas", FolderRole::Sent},
    {"draft", FolderRole::Drafts},
    {"drafts", FolderRole::Drafts},
    {"rascunho", FolderRole::Drafts},
    {"rascunhos", FolderRole::Drafts},
    {"bin", FolderRole::Trash},
    {"lixo", FolderRole::Trash},
    {"trash", FolderRole::Trash},
    {"deleted", FolderRole::Trash},
    {"lixeira", FolderRole::Trash},
    {"deleted items", FolderRole::Trash},
    {"deleted messages", FolderRole::Trash},
    {"itens apagados", FolderRole::Trash},
    {"itens excluidos", FolderRole::Trash},
    {"itens excluídos", FolderRole::Trash},
    {"junk", FolderRole::Junk},
    {"spam", FolderRole::Junk},
    {"bulk mail", FolderRole::Junk},
    {"junk email", FolderRole::Junk},
    {"junk e-mail", FolderRole::Junk},
    {"lixo eletronico", FolderRole::Junk},
    {"lixo eletrônico", FolderRole::Junk},
    {"archive", FolderRole::Archive},
    {"archives", FolderRole::Archive},
    {"arquivo", FolderRole::Archive},
    {"arquivos", FolderRole::Archive},
    {"arquivados", FolderRole::Archive},
    {"arquivadas", FolderRole::Archive},
}};

bool is_inbox(std::string_view path) { return path.size() == 5 && shared::text::ascii_lower(path) == "inbox"; }

std::optional<FolderRole> special_use(imap::NameAttribute a) {
  switch (a) {
    case imap::NameAttribute::Archive: return FolderRole::Archive;
    case imap::NameAttribute::Drafts: return FolderRole::Drafts;
    case imap::NameAttribute::Junk: return FolderRole::Junk;
    case imap::NameAttribute::Sent: return FolderRole::Sent;
    case imap::NameAttribute::Trash: return FolderRole::Trash;
    default: return std::nullopt;
  }
}

}  // namespace

std::string last_segment(std::string_view path, std::optional<std::string_view> delimiter) {
  if (!delimiter || delimiter->empty()) return std::string(path);
  auto at = path.rfind(*delimiter);
  if (at == std::string_view::npos) return std::string(path);
  return std::string(path.substr(at + delimiter->size()));
}

FolderRole role_from_name(std::string_view path, std::string_view name) {
  if (is_inbox(path)) return FolderRole::Inbox;
  const std::string key = shared::text::to_lower(shared::text::trim(name));
  for (const auto& k : known_names)
    if (k.name == key) return k.role;
  return FolderRole::Other;
}

void sort(std::vector<shared::mail::MailFolder>& folders) { shared::mail::sort_folders(folders); }

shared::mail::MailFolder from_list(const imap::ListEntry& entry) {
  shared::mail::MailFolder f;
  f.path = imap::decode_mailbox(entry.name);
  f.name = last_segment(f.path, entry.delimiter);
  f.selectable = true;
  std::optional<FolderRole> attribute_role;
  for (const auto& a : entry.attributes) {
    if (a.kind == imap::NameAttribute::Noselect ||
        (a.kind == imap::NameAttribute::Other && shared::text::ascii_lower(a.text) == "\\nonexistent"))
      f.selectable = false;
    if (!attribute_role) attribute_role = special_use(a.kind);
  }
  if (is_inbox(f.path))
    f.role = FolderRole::Inbox;
  else if (attribute_role)
    f.role = *attribute_role;
  else
    f.role = role_from_name(f.path, f.name);
  f.unread = 0;
  return f;
}

}  // namespace vrem::mail::folders
