#pragma once
// The IMAP operations of the mail commands, each run on an account's session
// by SessionCache::run: the folder list, the checked selection, a page of
// summaries, a whole message, flag changes, the expunge of one message and
// APPEND. They set no time-out, never log in and never retry; every failure
// of the engine becomes MailError::from. Text arguments are taken by value:
// the runner may start an operation a second time on a new session.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/error.hpp"
#include "mail/imap/connection.hpp"
#include "mail/sync.hpp"
#include "shared/mail_folder.hpp"
#include "shared/mail_message.hpp"

namespace vrem::mail::ops {

template <class T>
using MailResult = std::expected<T, MailError>;

// A folder path as it travels to the server (modified UTF-7).
std::string wire(std::string_view path);

// LIST "" *, each answer a folder (folders::from_listing, with the
// session's namespaces), with RETURN (SPECIAL-USE) where the server offers
// SPECIAL-USE and LIST-EXTENDED. With count_unread, also the unseen count
// of each selectable folder: by LIST-STATUS (RFC 5819) where the server
// offers it (RETURN (SPECIAL-USE STATUS (UNSEEN)) with SPECIAL-USE), else
// by STATUS (UNSEEN) of every folder, the commands sent without waiting for
// each answer. The session's selected mailbox stays selected and is
// counted by NOOP and SEARCH UNSEEN, never by STATUS; the NOOP comes first,
// and a selection it is refused on or warned about (an untagged NO:
// Connection::selection_doubted) is examined anew before any count is
// asked. A count the server refuses (NO, BAD) leaves 0; a broken
// connection fails all.
asio::awaitable<MailResult<std::vector<shared::mail::MailFolder>>> list_folders(imap::Session& session,
                                                                                bool count_unread);

// ENABLE QRESYNC (RFC 7162) once per session, where the server offers it
// and before the session's first selection; a refusal is no failure.
asio::awaitable<MailResult<void>> enable_resync(imap::Session& session);

// The folder selected on the session: the session's own selection when it
// is this folder and serves the use (a read-write one serves both), brought
// up to date with a NOOP, whose answer carries what other clients changed
// since (EXISTS, EXPUNGE); otherwise, or when the NOOP is refused or warned
// about (Connection::selection_doubted), SELECT (`write`) or EXAMINE. The
// answer's `exists` is the folder's size as the server last said it.
asio::awaitable<MailResult<imap::SelectedMailbox>> open_folder(imap::Session& session, std::string path, bool write);

// The folder opened for writing (open_folder), then "A pasta mudou no
// servidor; recarregue a lista." when the UIDVALIDITY (0 when none) is not
// the expected one.
asio::awaitable<MailResult<imap::SelectedMailbox>> select_checked(imap::Session& session, std::string path,
                                                                  std::uint32_t uidvalidity);

// Whether open_folder would keep the session's selection for this folder
// and use, rather than open it.
bool keeps_selection(const imap::Session& session, std::string_view path, bool write);

// Whether a command's failure on the folder's selection says that a kept
// selection went stale (`kept`, and the server refused the command: its
// mailbox deleted, or replaced under the same name): the operations that
// work on a checked selection then open the folder anew, check its
// UIDVALIDITY again and send the command once more. A refusal that says
// the connection's own view went wrong (imap::breaks_session) is none: it
// fails the operation, for the session to be asked anew.
bool stale_selection(bool kept, const imap::ImapError& e);

// The sequence range of a page counted from the newest message; absent when
// the page is empty without asking (offset at or past the end, limit 0).
std::optional<std::pair<std::uint32_t, std::uint32_t>> page_range(std::uint32_t exists, std::uint32_t offset,
                                                                  std::uint32_t limit);

// The folder opened for reading (open_folder), then FETCH of the page's
// range; newest first, one summary per
// message of the range and per UID: a later response for a listed message
// brings its flags, and responses for other messages, or without an
// envelope for a message not listed yet, are dropped. Numbers after an
// EXPUNGE in the answer are read as renumbered by it, and the expunged
// message is not listed.
asio::awaitable<MailResult<shared::mail::MailPage>> list_messages(imap::Session& session, std::string account_id,
                                                                  std::string path, std::uint32_t offset,
                                                                  std::uint32_t limit);

// A page as list_messages gives it, on a server that keeps mod-sequences
// (CONDSTORE, QRESYNC: RFC 7162) asked of the server only where the local
// copy `known` cannot answer it. The folder is synchronised from the copy's
// state: EXAMINE with QRESYNC (its VANISHED and FETCH answers), or a UID
// FETCH of the flags changed since (CHANGEDSINCE, with VANISHED under
// QRESYNC), which on a kept selection also serves as its NOOP, after a
// NOOP of its own when the selection went unused for its recheck time
// (ConnectOptions::selection_recheck: a warning in that answer drops the
// selection, as a refusal does); with no
// state and rows cached, the flags of every message once. The range's UIDs
// come from the session's knowledge of the selection (one UID SEARCH per
// selection); the copy's summaries of them, with the flags the server now
// reports, are the page's, and the others are fetched by UID. The answer is
// the server's page all the same; its `sync` is what the copy must write
// (FolderSync) to stand for the server's state. Without CONDSTORE, or
// without `known`, list_messages itself, with no sync; a folder without
// mod-sequences (NOMODSEQ) or a server that refuses CHANGEDSINCE is listed
// by its numbers, with a sync that drops the state.
asio::awaitable<MailResult<mail::SyncedPage>> list_messages_synced(imap::Session& session, std::string account_id,
                                                                   std::string path, std::uint32_t offset,
                                                                   std::uint32_t limit,
                                                                   std::shared_ptr<mail::KnownFolder> known);

struct FullMessage {
  shared::mail::MailSummary summary;
  std::string raw;  // BODY[] as the server sent it
  // The message passed the reader's bounds and `raw` was rebuilt from its
  // sections: its header, every part's MIME header and the content of its
  // texts and small inline parts; the other parts are there empty.
  bool rebuilt = false;
};

// The checked selection (read-only will do without mark_seen), UID FETCH of
// the whole message and, with mark_seen for an unseen message, the \Seen
// STORE. The message is the response for
// its UID that carries the body, with the flags of the last response for the
// UID; the answer's other responses are not kept. A folder that refuses the
// STORE with NO (opened read-only, no write right) answers the message
// unmarked.
asio::awaitable<MailResult<FullMessage>> fetch_full(imap::Session& session, std::string account_id, std::string path,
                                                    std::uint32_t uidvalidity, std::uint32_t uid, bool mark_seen);

// A message opened again, whose text the caller holds (a message's text
// never changes under its UID and UIDVALIDITY): the checked selection, UID
// FETCH of its flags alone and, for an unseen message, the \\Seen STORE, as
// fetch_full does. The flags it has now; a UID the folder no longer holds
// ends as fetch_full's does.
asio::awaitable<MailResult<mail::FlagChange>> opened_again(imap::Session& session, std::string path,
                                                          std::uint32_t uidvalidity, std::uint32_t uid);

// The header a part left empty in a rebuilt message carries: the section
// that holds its content on the server.
inline constexpr std::string_view kLeftPartHeader = "X-Vrem-Left-Section";

// The checked selection (read-only will do), then UID FETCH of one section of a message
// (HEADER, 1.MIME, 2.1) alone; a section past the reader's bounds is refused.
asio::awaitable<MailResult<std::string>> fetch_section(imap::Session& session, std::string path,
                                                       std::uint32_t uidvalidity, std::uint32_t uid,
                                                       std::string section);

// UID STORE of one message; FETCH responses in the answer are dropped.
asio::awaitable<MailResult<void>> store(imap::Session& session, std::uint32_t uid, std::string change);

// The checked selection, then \Seen and \Flagged as given (absent: unchanged),
// in that order; the first failure ends it.
asio::awaitable<MailResult<void>> set_flags(imap::Session& session, std::string path, std::uint32_t uidvalidity,
                                            std::uint32_t uid, std::optional<bool> seen, std::optional<bool> flagged);

// \Deleted, then UID EXPUNGE (with UIDPLUS) or EXPUNGE, on the folder the
// caller selected. Without UIDPLUS the other messages marked \Deleted lose
// the mark for the EXPUNGE and get it back afterwards.
asio::awaitable<MailResult<void>> expunge_uid(imap::Session& session, std::uint32_t uid, bool uidplus);

// A UID set of the numbers: sorted, each run as a range ("1:3,7").
std::string uid_set(std::vector<std::uint32_t> uids);

// The session's namespaces (RFC 2342) where the server offers NAMESPACE,
// else, or when it refuses, one personal namespace "" holding every name.
asio::awaitable<MailResult<imap::Namespaces>> namespaces(imap::Session& session);

// Makes a folder for a special use (`use` like "\Trash") named `name` in
// the user's personal namespace, with that mark where the server offers
// CREATE-SPECIAL-USE (RFC 6154), and subscribes it; a folder of that name
// that exists already is taken as made. Its path, or the server's refusal.
asio::awaitable<MailResult<std::string>> create_special(imap::Session& session, std::string_view use,
                                                        std::string_view name);

// APPEND of one message as a literal; `mailbox` in wire form, flags like
// "(\Seen)" or empty; no internal date. The message is not copied: the
// caller keeps its bytes alive until the operation ends.
asio::awaitable<MailResult<void>> append(imap::Session& session, std::string mailbox, std::string flags,
                                         std::string_view message);

}  // namespace vrem::mail::ops
