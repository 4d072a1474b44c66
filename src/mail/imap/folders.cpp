/*
 * Turns the mailbox names and attributes of a server's LIST answer into sorted folder entries with
 * a role, an unread count and a selectable flag. from_listing drives the work: it builds an entry
 * per mailbox through from_list, takes the role away from folders that personal places outside the
 * user's own namespaces, then drops guessed roles that a server mark already claims. Two spellings
 * of a mailbox travel side by side: the name as sent, used for namespaces and unread counts, and
 * the decoded path, used for display and name lookup.
 */
#include "mail/imap/folders.hpp"

#include <array>
#include <unordered_map>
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

// Compared whole with a trimmed, lower-cased name, so an entry written with a capital letter or
// outer spaces would not match. An unaccented spelling needs an entry of its own, as "itens
// excluidos" has beside "itens excluídos".
constexpr Known known_names[] = {
    // English
    {"sent", FolderRole::Sent},
    {"sent mail", FolderRole::Sent},
    {"sent items", FolderRole::Sent},
    {"sent messages", FolderRole::Sent},
    {"draft", FolderRole::Drafts},
    {"drafts", FolderRole::Drafts},
    {"bin", FolderRole::Trash},
    {"trash", FolderRole::Trash},
    {"deleted", FolderRole::Trash},
    {"deleted items", FolderRole::Trash},
    {"deleted messages", FolderRole::Trash},
    {"junk", FolderRole::Junk},
    {"spam", FolderRole::Junk},
    {"bulk mail", FolderRole::Junk},
    {"junk email", FolderRole::Junk},
    {"junk e-mail", FolderRole::Junk},
    {"archive", FolderRole::Archive},
    {"archives", FolderRole::Archive},
    // Portuguese
    {"enviados", FolderRole::Sent},
    {"enviadas", FolderRole::Sent},
    {"itens enviados", FolderRole::Sent},
    {"mensagens enviadas", FolderRole::Sent},
    {"correio enviado", FolderRole::Sent},
    {"rascunho", FolderRole::Drafts},
    {"rascunhos", FolderRole::Drafts},
    {"lixo", FolderRole::Trash},
    {"lixeira", FolderRole::Trash},
    {"itens apagados", FolderRole::Trash},
    {"itens excluidos", FolderRole::Trash},
    {"itens excluídos", FolderRole::Trash},
    {"descartados", FolderRole::Trash},
    {"lixo eletronico", FolderRole::Junk},
    {"lixo eletrônico", FolderRole::Junk},
    {"arquivo", FolderRole::Archive},
    {"arquivos", FolderRole::Archive},
    {"arquivados", FolderRole::Archive},
    {"arquivadas", FolderRole::Archive},
    // Spanish
    {"enviado", FolderRole::Sent},
    {"elementos enviados", FolderRole::Sent},
    {"borrador", FolderRole::Drafts},
    {"borradores", FolderRole::Drafts},
    {"papelera", FolderRole::Trash},
    {"elementos eliminados", FolderRole::Trash},
    {"correo no deseado", FolderRole::Junk},
    {"archivo", FolderRole::Archive},
    {"archivados", FolderRole::Archive},
    // French
    {"envoyés", FolderRole::Sent},
    {"messages envoyés", FolderRole::Sent},
    {"éléments envoyés", FolderRole::Sent},
    {"brouillon", FolderRole::Drafts},
    {"brouillons", FolderRole::Drafts},
    {"corbeille", FolderRole::Trash},
    {"éléments supprimés", FolderRole::Trash},
    {"indésirables", FolderRole::Junk},
    {"courrier indésirable", FolderRole::Junk},
    {"pourriel", FolderRole::Junk},
    // German
    {"gesendet", FolderRole::Sent},
    {"gesendete objekte", FolderRole::Sent},
    {"gesendete elemente", FolderRole::Sent},
    {"entwurf", FolderRole::Drafts},
    {"entwürfe", FolderRole::Drafts},
    {"papierkorb", FolderRole::Trash},
    {"gelöschte objekte", FolderRole::Trash},
    {"gelöschte elemente", FolderRole::Trash},
    {"junk-e-mail", FolderRole::Junk},
    {"archiv", FolderRole::Archive},
    // Italian
    {"inviata", FolderRole::Sent},
    {"inviati", FolderRole::Sent},
    {"posta inviata", FolderRole::Sent},
    {"elementi inviati", FolderRole::Sent},
    {"bozze", FolderRole::Drafts},
    {"cestino", FolderRole::Trash},
    {"posta eliminata", FolderRole::Trash},
    {"elementi eliminati", FolderRole::Trash},
    {"posta indesiderata", FolderRole::Junk},
    {"archivio", FolderRole::Archive},
    // Dutch
    {"verzonden", FolderRole::Sent},
    {"verzonden items", FolderRole::Sent},
    {"verzonden berichten", FolderRole::Sent},
    {"concepten", FolderRole::Drafts},
    {"prullenbak", FolderRole::Trash},
    {"verwijderde items", FolderRole::Trash},
    {"verwijderde berichten", FolderRole::Trash},
    {"ongewenste e-mail", FolderRole::Junk},
    {"archief", FolderRole::Archive},
};

// The length test comes first, so "INBOX/Work" with its 10 characters is turned down without being
// lower-cased.
bool is_inbox(std::string_view path) { return path.size() == 5 && shared::text::ascii_lower(path) == "inbox"; }

// Attributes that name no role, such as Noselect, give none, which lets marked_role go on to the
// next attribute of the entry.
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
  // For "INBOX.Sent" with "." the last delimiter is at 5, so the text from 5 + 1 on, "Sent", is
  // returned. Adding the delimiter's size instead of 1 keeps this right for a delimiter of several
  // bytes.
  auto at = path.rfind(*delimiter);
  if (at == std::string_view::npos) return std::string(path);
  return std::string(path.substr(at + delimiter->size()));
}

FolderRole role_from_name(std::string_view path, std::string_view name) {
  if (is_inbox(path)) return FolderRole::Inbox;
  // " Sent Items " becomes "sent items" and gives Sent, while "Sent Old" equals no entry and ends
  // as Other.
  const std::string key = shared::text::to_lower(shared::text::trim(name));
  for (const auto& k : known_names)
    if (k.name == key) return k.role;
  return FolderRole::Other;
}

void sort(std::vector<shared::mail::MailFolder>& folders) { shared::mail::sort_folders(folders); }

namespace {

// The role the server's marks give, if any: the first special-use attribute.
std::optional<FolderRole> marked_role(const imap::ListEntry& entry) {
  for (const auto& a : entry.attributes)
    if (auto role = special_use(a.kind)) return role;
  return std::nullopt;
}

}  // namespace

shared::mail::MailFolder from_list(const imap::ListEntry& entry) {
  shared::mail::MailFolder f;
  f.path = imap::decode_mailbox(entry.name);
  // Split after decoding, so the display name is readable text. The spelling the server used stays
  // in the entry, which is where from_listing reads it for namespaces and unread counts.
  f.name = last_segment(f.path, entry.delimiter);
  f.selectable = true;
  for (const auto& a : entry.attributes) {
    // The nonexistent mark has no kind of its own here: it arrives as Other and is told by its
    // text, in any ASCII case. Either mark is enough, wherever it stands among the attributes.
    if (a.kind == imap::NameAttribute::Noselect ||
        (a.kind == imap::NameAttribute::Other && shared::text::ascii_lower(a.text) == "\\nonexistent"))
      f.selectable = false;
  }
  const auto attribute_role = marked_role(entry);
  // INBOX goes before the server's mark, so an inbox marked Archive stays Inbox. The name comes
  // last because it is a guess, which from_listing may take back.
  if (is_inbox(f.path))
    f.role = FolderRole::Inbox;
  else if (attribute_role)
    f.role = *attribute_role;
  else
    f.role = role_from_name(f.path, f.name);
  f.unread = 0;
  return f;
}

// With personal "" and shared "Shared/", the name "Shared/Team" is held by both, and length 7
// beats 0, so it is not personal. "Shared" matches the root with length 6 and is not personal
// either, while "Work" is held by "" alone and is.
bool personal(std::string_view name, const imap::Namespaces& namespaces) {
  if (is_inbox(name)) return true;
  // The namespace whose prefix is the longest one the name starts with holds
  // it; the name of a prefix without its delimiter ("Shared" of "Shared/")
  // is that namespace's root.
  std::size_t best = 0;
  bool best_personal = true;
  auto look = [&](const std::vector<imap::Namespace>& kind, bool is_personal) {
    for (const auto& ns : kind) {
      std::string_view prefix = ns.prefix;
      bool holds = name.starts_with(prefix);
      if (!holds && ns.delimiter && prefix.ends_with(*ns.delimiter)) {
        std::string_view root = prefix.substr(0, prefix.size() - ns.delimiter->size());
        // A prefix that is nothing but its delimiter has an empty root, which must not count as
        // holding a name.
        holds = !root.empty() && name == root;
        if (holds) prefix = root;
      }
      if (!holds) continue;
      // On equal length a namespace that is not personal wins, and a personal one never replaces
      // it, so the order of the three look calls below does not change the answer.
      if (prefix.size() > best || (prefix.size() == best && !is_personal)) {
        best = prefix.size();
        best_personal = is_personal;
      }
    }
  };
  look(namespaces.personal, true);
  look(namespaces.other_users, false);
  look(namespaces.shared, false);
  // A name outside every announced namespace is taken as the user's own.
  return best_personal;
}

std::vector<shared::mail::MailFolder> from_listing(const std::vector<imap::ListEntry>& entries,
                                                   const imap::Namespaces& namespaces,
                                                   const std::unordered_map<std::string, std::uint32_t>* unseen) {
  std::vector<shared::mail::MailFolder> out;
  out.reserve(entries.size());
  // Indexed by the numeric value of the role, so the array must grow if FolderRole gets a value
  // above 6.
  std::array<bool, 7> marked{};  // by role: a folder of the user's own carries the server's mark
  std::vector<bool> guessed(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.push_back(from_list(entries[i]));
    auto& f = out.back();
    // Looked up by the name as sent, since the map is keyed that way; f.path is decoded and could
    // miss. A folder absent from the map keeps 0.
    if (unseen && f.selectable)
      if (auto it = unseen->find(entries[i].name); it != unseen->end()) f.unread = it->second;
    // Leaving here keeps the inbox out of both marked and guessed, so the second pass cannot
    // demote it.
    if (f.role == FolderRole::Inbox) continue;
    if (!personal(entries[i].name, namespaces)) {
      // Another user's or a shared folder is no folder of this user's.
      f.role = FolderRole::Other;
      continue;
    }
    // A marked folder that cannot be opened holds nothing: the guesses stand.
    if (marked_role(entries[i]))
      marked[static_cast<std::size_t>(f.role)] = marked[static_cast<std::size_t>(f.role)] || f.selectable;
    else
      guessed[i] = f.role != FolderRole::Other;
  }
  // Needs a pass of its own because the marked folder may come after the guessed one. If "Sent
  // Items" is guessed as Sent and a later selectable "Outgoing" carries the Sent mark, "Sent
  // Items" becomes Other. Two marked folders of one role both keep it.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (guessed[i] && marked[static_cast<std::size_t>(out[i].role)]) out[i].role = FolderRole::Other;
  // Sorting must wait until here: guessed is indexed by the position in entries, which out shares
  // until it is reordered.
  sort(out);
  return out;
}

std::optional<std::string> first_of(const std::vector<shared::mail::MailFolder>& folders, FolderRole role) {
  // Unselectable folders are passed over even when they carry the role, so a caller gets a folder
  // that can be opened or none. The path returned is the decoded one.
  for (const auto& f : folders)
    if (f.role == role && f.selectable) return f.path;
  return std::nullopt;
}

}  // namespace vrem::mail::folders
