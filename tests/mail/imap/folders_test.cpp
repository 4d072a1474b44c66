// Folder names, roles and order, the wire form of folder paths, and the
// sequence range of a message page.
#include "mail/imap/folders.hpp"

#include <gtest/gtest.h>

#include "mail/imap/ops.hpp"

namespace folders = vrem::mail::folders;
namespace ops = vrem::mail::ops;
namespace imap = vrem::mail::imap;
using vrem::shared::mail::FolderRole;
using vrem::shared::mail::MailFolder;

// The name is what follows the last delimiter, so a path ending in one, "Projetos/", has an empty
// name. The delimiter is matched as a whole string: "a::b::c" split at "::" gives "c".
TEST(Folders, LastSegment) {
  struct Row {
    const char* path;
    // A null delimiter (the server reports no hierarchy) and an empty one must give the same
    // answer: the whole path, "a/b", unsplit.
    std::optional<std::string_view> delimiter;
    const char* name;
  } rows[] = {
      {"INBOX.Sent", ".", "Sent"},
      {"Pastas/Lixo", "/", "Lixo"},
      {"a/b/c", "/", "c"},
      {"Projetos/", "/", ""},
      {"Sem delimitador", "/", "Sem delimitador"},
      {"a/b", std::nullopt, "a/b"},
      {"a/b", "", "a/b"},
      {"a::b::c", "::", "c"},
  };
  for (const auto& r : rows) EXPECT_EQ(folders::last_segment(r.path, r.delimiter), r.name) << r.path;
}

// The path is looked at first: "InBoX" is the inbox in whatever case, even with the name "x".
// Otherwise the name decides, trimmed and with case ignored, and it must match as a whole: "
// ITENS ENVIADOS\t" is Sent, while "Enviadas 2023" and "Sent Folder" stay Other. "lixo eletronico"
// and its accented form both give Junk, not the Trash that "lixo" alone would give.
TEST(Folders, RoleFromName) {
  struct Row {
    const char* path;
    const char* name;
    FolderRole role;
  } rows[] = {
      {"inbox", "inbox", FolderRole::Inbox},
      {"InBoX", "x", FolderRole::Inbox},
      {"INBOX.Sent", "Sent", FolderRole::Sent},
      {"Pastas/Lixo", "Lixo", FolderRole::Trash},
      {"x", "lixo", FolderRole::Trash},
      {"x", "lixo eletronico", FolderRole::Junk},
      {"Pastas/Lixo Eletrônico", "Lixo Eletrônico", FolderRole::Junk},
      {"Pastas/Itens Excluídos", "Itens Excluídos", FolderRole::Trash},
      {"x", "  ITENS ENVIADOS\t", FolderRole::Sent},
      {"x", "Rascunhos", FolderRole::Drafts},
      {"x", "Arquivadas", FolderRole::Archive},
      {"x", "Junk E-mail", FolderRole::Junk},
      {"Enviadas 2023", "Enviadas 2023", FolderRole::Other},
      {"Sent Folder", "Sent Folder", FolderRole::Other},
      {"inbox2", "inbox2", FolderRole::Other},
      {"a/inbox", "inbox", FolderRole::Other},  // only the whole path "inbox" is the inbox
  };
  for (const auto& r : rows) EXPECT_EQ(folders::role_from_name(r.path, r.name), r.role) << r.path << " / " << r.name;
}

// Three sources of a role compete here. The path INBOX beats even a Trash mark, a mark such as
// Sent beats a name that says nothing ("Caixa"), and the name is used when the marks carry no
// role, as with All on "Lixeira". Noselect and \NONEXISTENT both make a folder unselectable.
TEST(Folders, FromList) {
  using A = imap::NameAttribute;
  // The text matters for A::Other, whose kind alone does not tell which attribute the server sent;
  // \NONEXISTENT arrives that way.
  auto attr = [](A kind, std::string text = {}) { return imap::ListAttribute{kind, std::move(text)}; };
  struct Row {
    imap::ListEntry entry;
    const char* path;
    const char* name;
    FolderRole role;
    bool selectable;
  } rows[] = {
      {{{}, "/", "inbox"}, "inbox", "inbox", FolderRole::Inbox, true},
      {{{}, ".", "INBOX.Sent"}, "INBOX.Sent", "Sent", FolderRole::Sent, true},
      {{{attr(A::Trash)}, "/", "INBOX"}, "INBOX", "INBOX", FolderRole::Inbox, true},
      {{{}, "/", "Pastas/Lixo Eletr&APQ-nico"}, "Pastas/Lixo Eletrônico", "Lixo Eletrônico", FolderRole::Junk, true},
      {{{}, "/", "Pastas/Itens Exclu&AO0-dos"}, "Pastas/Itens Excluídos", "Itens Excluídos", FolderRole::Trash, true},
      {{{attr(A::Sent)}, "/", "Caixa"}, "Caixa", "Caixa", FolderRole::Sent, true},
      {{{attr(A::Flagged), attr(A::Junk), attr(A::Trash)}, "/", "Mix"}, "Mix", "Mix", FolderRole::Junk, true},
      {{{attr(A::All)}, "/", "Lixeira"}, "Lixeira", "Lixeira", FolderRole::Trash, true},
      {{{attr(A::Noselect)}, "/", "Pastas"}, "Pastas", "Pastas", FolderRole::Other, false},
      {{{attr(A::Other, "\\NONEXISTENT")}, "/", "Velha"}, "Velha", "Velha", FolderRole::Other, false},
      {{{}, std::nullopt, "a/b"}, "a/b", "a/b", FolderRole::Other, true},
      {{{}, "/", "Projetos/"}, "Projetos/", "", FolderRole::Other, true},
      {{{}, "/", "P&-D &Jjo!-"}, "P&D &Jjo!-", "P&D &Jjo!-", FolderRole::Other, true},  // invalid run kept
  };
  for (const auto& r : rows) {
    // The wire name has to be decoded before it is split and matched: "Pastas/Lixo Eletr&APQ-nico"
    // becomes "Pastas/Lixo Eletrônico", whose last segment is then recognised as Junk.
    auto f = folders::from_list(r.entry);
    EXPECT_EQ(f.path, r.path) << r.entry.name;
    EXPECT_EQ(f.name, r.name) << r.entry.name;
    EXPECT_EQ(f.role, r.role) << r.entry.name;
    EXPECT_EQ(f.selectable, r.selectable) << r.entry.name;
    // A LIST entry as built here carries no message count, so unread starts at zero.
    EXPECT_EQ(f.unread, 0u);
  }
}

// "ÉLÉMENTS SUPPRIMÉS" needs case folding beyond ASCII to be found. "Gesendet 2019" checks that a
// known name followed by more text gets no role.
TEST(Folders, RoleFromNameInTheLanguagesUsersRun) {
  struct Row {
    const char* name;
    FolderRole role;
  } rows[] = {
      {"Gesendet", FolderRole::Sent},          {"Gesendete Objekte", FolderRole::Sent},
      {"Papierkorb", FolderRole::Trash},       {"Entwürfe", FolderRole::Drafts},
      {"Archiv", FolderRole::Archive},         {"Éléments envoyés", FolderRole::Sent},
      {"Corbeille", FolderRole::Trash},        {"Brouillons", FolderRole::Drafts},
      {"Courrier indésirable", FolderRole::Junk}, {"Papelera", FolderRole::Trash},
      {"Elementos enviados", FolderRole::Sent}, {"Borradores", FolderRole::Drafts},
      {"Posta inviata", FolderRole::Sent},     {"Cestino", FolderRole::Trash},
      {"Bozze", FolderRole::Drafts},           {"Verzonden", FolderRole::Sent},
      {"Prullenbak", FolderRole::Trash},       {"Concepten", FolderRole::Drafts},
      {"Correio Enviado", FolderRole::Sent},   {"Descartados", FolderRole::Trash},
      {"ÉLÉMENTS SUPPRIMÉS", FolderRole::Trash}, {"Gesendet 2019", FolderRole::Other},
  };
  // The name also serves as the path; no row is "inbox", so the name alone settles the role.
  for (const auto& r : rows) EXPECT_EQ(folders::role_from_name(r.name, r.name), r.role) << r.name;
}

// A whole listing: the server's marks win over names, and only the user's
// own namespace gets roles by name; another user's or a public folder never
// takes one.
TEST(Folders, FromListingMarksFirstAndOwnNamespaceOnly) {
  using A = imap::NameAttribute;
  auto entry = [](std::string name, std::vector<A> marks = {}) {
    imap::ListEntry e;
    for (auto m : marks) e.attributes.push_back({m, {}});
    e.delimiter = "/";
    e.name = std::move(name);
    return e;
  };
  // The three lists are the personal, other users' and shared namespaces, each a prefix with its
  // delimiter. The empty personal prefix matches every path, so "Shared/" and "Public/" take their
  // folders away from it by being longer.
  const imap::Namespaces company{{{"", "/"}}, {{"Shared/", "/"}}, {{"Public/", "/"}}};
  std::vector<imap::ListEntry> entries{
      entry("INBOX"),          entry("Shared", {A::Noselect}), entry("Shared/info/Trash"),
      entry("Shared/info/Sent", {A::Sent}), entry("Public/Sent"), entry("Public"),
      entry("Papierkorb"),     entry("Lixo", {A::Trash}),        entry("Enviados"),
      entry("Gesendet"),       entry("Archive/Trash"),
  };
  // Roles need the whole listing, since a mark on one folder cancels guesses on others. The Trash
  // mark on "Lixo" takes the role from "Papierkorb", but the Sent mark on "Shared/info/Sent" lies
  // outside the personal namespace and so does not stop "Enviados" and "Gesendet" from being
  // guessed.
  auto list = folders::from_listing(entries, company);
  auto role_of = [&](std::string_view path) {
    for (const auto& f : list)
      if (f.path == path) return f.role;
    // Without this failure, a folder dropped from the list would pass the checks that expect
    // Other, because Other is also the fallback returned below.
    ADD_FAILURE() << path;
    return FolderRole::Other;
  };
  EXPECT_EQ(role_of("INBOX"), FolderRole::Inbox);
  EXPECT_EQ(role_of("Shared/info/Trash"), FolderRole::Other);
  EXPECT_EQ(role_of("Shared/info/Sent"), FolderRole::Other);
  EXPECT_EQ(role_of("Public/Sent"), FolderRole::Other);
  EXPECT_EQ(role_of("Lixo"), FolderRole::Trash);         // marked
  EXPECT_EQ(role_of("Papierkorb"), FolderRole::Other);   // a guess loses to the mark
  EXPECT_EQ(role_of("Archive/Trash"), FolderRole::Other);
  EXPECT_EQ(role_of("Enviados"), FolderRole::Sent);      // no mark: guessed, both of them
  EXPECT_EQ(role_of("Gesendet"), FolderRole::Sent);
  EXPECT_EQ(folders::first_of(list, FolderRole::Trash), "Lixo");
  // Two folders hold Sent; the first in the list is returned. A role that no folder holds gives
  // nullopt, as Drafts does next.
  EXPECT_EQ(folders::first_of(list, FolderRole::Sent), "Enviados");
  EXPECT_EQ(folders::first_of(list, FolderRole::Drafts), std::nullopt);

  // "INBOX." as the personal prefix, another user's namespace under "~".
  const imap::Namespaces isp{{{"INBOX.", "."}}, {{"~", "."}}, {}};
  // "INBOX" counts as personal although it lacks the dot of the prefix "INBOX.", and "Elsewhere",
  // which matches no prefix at all, is personal too.
  for (const auto& [name, own] : std::vector<std::pair<std::string, bool>>{
           {"INBOX", true}, {"INBOX.Trash", true}, {"~bob.Trash", false}, {"~bob", false}, {"Elsewhere", true}})
    EXPECT_EQ(folders::personal(name, isp), own) << name;
  // A personal namespace inside a shared one's prefix: the longest prefix decides.
  const imap::Namespaces nested{{{"", "/"}, {"Shared/mine/", "/"}}, {}, {{"Shared/", "/"}}};
  // This path matches "", "Shared/" and "Shared/mine/"; the last is the longest and personal.
  // "Shared/team/Trash" gets no further than "Shared/", which is shared.
  EXPECT_TRUE(folders::personal("Shared/mine/Trash", nested));
  EXPECT_FALSE(folders::personal("Shared/team/Trash", nested));
}

// The expected order of roles is Inbox, Drafts, Sent, Archive, Trash, Other, which is not
// alphabetical. Within Trash, "Lixo" precedes "Trash" by path although it was listed later.
TEST(Folders, SortByRoleThenLowerCasedPathStable) {
  auto folder = [](std::string path, FolderRole role) { return MailFolder{path, path, role, true, 0}; };
  std::vector<MailFolder> list{folder("INBOX", FolderRole::Inbox),     folder("Arquivo", FolderRole::Archive),
                               folder("Rascunhos", FolderRole::Drafts), folder("b", FolderRole::Other),
                               folder("A", FolderRole::Other),          folder("Trash", FolderRole::Trash),
                               folder("Sent", FolderRole::Sent),        folder("Lixo", FolderRole::Trash),
                               folder("ab", FolderRole::Other),         folder("a", FolderRole::Other)};
  folders::sort(list);
  std::vector<std::string> paths;
  for (auto& f : list) paths.push_back(f.path);
  // "A" and "a" are equal once lower-cased: they keep the LIST order.
  EXPECT_EQ(paths, (std::vector<std::string>{"INBOX", "Rascunhos", "Sent", "Arquivo", "Lixo", "Trash", "A", "a", "ab",
                                             "b"}));
}

// The wire form is IMAP's modified UTF-7: "&" is written "&-", and other encoded runs are Base64
// of UTF-16 with "," in place of "/", as in "&U,BTFw-". A tab is U+0009, hence "&AAk-". The "\x7f"
// literal is split from "b" because "b" is a hex digit and would be read as part of the escape.
TEST(Folders, WireBothWays) {
  struct Row {
    const char* path;
    const char* wire;
  } rows[] = {
      {"Itens Enviados", "Itens Enviados"},
      {"Lixo Eletrônico", "Lixo Eletr&APQ-nico"},
      {"P&D", "P&-D"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"a\x7f" "b", "a\x7f" "b"},
      {"tab\there", "tab&AAk-here"},
      {"nota 🎵", "nota &2DzftQ-"},  // beyond U+FFFF: a surrogate pair
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ops::wire(r.path), r.wire) << r.path;
    EXPECT_EQ(imap::decode_mailbox(r.wire), r.path) << r.wire;
  }
  // A run that is not modified Base64 of UTF-16 is kept as it stands.
  for (const char* bad : {"&Jjo!-", "&2D0-x", "ab&cd"}) EXPECT_EQ(imap::decode_mailbox(bad), bad);
}

// Offset counts back from the newest message, which has the highest sequence number, and the range
// is 1-based and inclusive. With 120 messages, offset 0 and limit 50 the top is 120 and the bottom
// 120 - 50 + 1 = 71; at offset 100 the top is 20 and the bottom stops at 1. An empty folder, a
// zero limit or an offset at or past the count gives no range.
TEST(Folders, PageRange) {
  using R = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    // These are unsigned, so rows such as 3 messages with limit 200, or offset 500 of 120, would
    // wrap round to huge numbers if subtracted without a check.
    std::uint32_t exists, offset, limit;
    R range;
  } rows[] = {
      {0, 0, 50, std::nullopt},  {0, 10, 50, std::nullopt},    {120, 0, 50, R{{71, 120}}},
      {120, 100, 50, R{{1, 20}}}, {120, 119, 1, R{{1, 1}}},     {120, 120, 50, std::nullopt},
      {120, 500, 50, std::nullopt}, {120, 0, 0, std::nullopt}, {3, 0, 200, R{{1, 3}}},
      {50, 0, 50, R{{1, 50}}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ops::page_range(r.exists, r.offset, r.limit), r.range) << r.exists << "/" << r.offset << "/" << r.limit;
}
